# Argument checks shared by every exported function. Each receives the
# argument's name from its caller and either checks (check_*(), returning
# the argument invisibly) or converts (as_*(), returning the converted
# value); none does both, except check_choice() (the choice) and
# check_pvalues() (the p-values in the graph's order, shared by graph_test(),
# graph_steps() and the sequential test).


check_numeric <- function(x, arg, len = NULL, finite = TRUE) {
  if (!is.numeric(x) || is.object(x) && !is.matrix(x)) {
    varnel_abort(sprintf("`%s` must be numeric, not %s.", arg, describe_type(x)), "type")
  }
  if (!is.null(len) && length(x) != len) {
    varnel_abort(sprintf("`%s` must have length %d, not %d.", arg, len, length(x)), "type")
  }
  if (finite && any(!is.finite(x))) {
    i <- which(!is.finite(x))[1]
    varnel_abort(sprintf("`%s` must be finite; element %d is %s.", arg, i, show_value(x[i])), "value")
  }
  invisible(x)
}

# A single number in [lower, upper] (or the open interval when `open`).
check_number <- function(x, arg, lower = -Inf, upper = Inf, open = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || !is_plain_vector(x)) {
    varnel_abort(sprintf("`%s` must be a single number, not %s.", arg, describe_type(x)), "type")
  }
  bad <- is.na(x) || (if (open) x <= lower || x >= upper else x < lower || x > upper)
  if (bad) {
    interval <- if (open) sprintf("(%s, %s)", lower, upper) else sprintf("[%s, %s]", lower, upper)
    varnel_abort(sprintf("`%s` is %s; it must lie in %s.", arg, show_value(x), interval), "value")
  }
  invisible(x)
}

# A single whole number >= `min` (doubles such as 1e5 are accepted).
check_count <- function(x, arg, min = 1, max = 2^52) {
  if (!is.numeric(x) || length(x) != 1L || !is_plain_vector(x)) {
    varnel_abort(sprintf("`%s` must be a single whole number, not %s.", arg, describe_type(x)), "type")
  }
  if (is.na(x) || !is.finite(x) || x != round(x) || x < min) {
    varnel_abort(sprintf("`%s` is %s; it must be a whole number >= %s.", arg, show_value(x), min), "value")
  }
  if (x > max) {
    limit <- if (max == 2^52) "2^52" else format(max, scientific = FALSE)
    varnel_abort(sprintf("`%s` is %s; it must be at most %s.", arg, show_value(x), limit), "limit")
  }
  invisible(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x) || !is_plain_vector(x)) {
    varnel_abort(sprintf("`%s` must be TRUE or FALSE, not %s.", arg, describe_type(x)), "type")
  }
  invisible(x)
}

# A single string (not NA; not "" unless `empty`), e.g. a label or a path;
# returns it invisibly. `what` says what it is in the message ("string", "path").
check_string <- function(x, arg, what = "string", empty = TRUE) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || (!empty && !nzchar(x))) {
    varnel_abort(sprintf("`%s` must be a single %s, not %s.", arg, what, describe_type(x)), "type")
  }
  invisible(x)
}

# A package from Suggests that `what` (a function, or a feature) needs:
# refused with its name, and the Debian package that installs it, when it
# is not installed.
require_suggested <- function(package, what) {
  if (!requireNamespace(package, quietly = TRUE)) {
    varnel_abort(sprintf(
      "%s needs the package %s; install it (Debian: r-cran-%s).", what, package, tolower(package)
    ), "package")
  }
  invisible(TRUE)
}

# One of `choices`; returns the choice.
check_choice <- function(x, arg, choices) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    shown <- if (is.character(x) && length(x) == 1L) show_value(x) else describe_type(x)
    varnel_abort(sprintf(
      "`%s` is %s; it must be one of %s.", arg, shown,
      paste0("\"", choices, "\"", collapse = ", ")
    ), if (is.character(x) && length(x) == 1L) "value" else "type")
  }
  x
}

# A single colour that R's graphics devices know (a name from colors() or
# "#RRGGBB[AA]"), checked before anything is drawn.
check_color <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !is_plain_vector(x)) {
    varnel_abort(sprintf("`%s` must be a single colour (a name or \"#RRGGBB\"), not %s.", arg, describe_type(x)), "type")
  }
  known <- tryCatch({
    grDevices::col2rgb(x)
    TRUE
  }, error = function(e) FALSE)
  if (!known) {
    varnel_abort(sprintf("`%s` is %s, which is not a colour R knows (a name from colors() or \"#RRGGBB\").", arg, show_value(x)), "value")
  }
  invisible(x)
}

# Threads for the native routines: NULL means one per core, at most 8
# (beyond that the memory bandwidth of reading p-values limits the gain);
# else a whole number >= 1 (more than 1024 are taken as 1024).
as_thread_count <- function(threads, arg = "threads") {
  if (is.null(threads)) return(as.integer(min(RcppParallel::defaultNumThreads(), 8L)))
  check_count(threads, arg, min = 1)
  as.integer(min(threads, 1024L))
}

# Arguments that a method does not use are refused, not passed on to where
# they would be mistaken for another argument.
check_no_dots <- function(..., what) {
  extra <- list(...)
  if (length(extra)) {
    label <- base::names(extra)[1]
    label <- if (is.null(label) || !nzchar(label)) "an unnamed argument" else sprintf("`%s`", label)
    varnel_abort(sprintf("%s is not used when %s.", label, what), "type")
  }
}

# A correlation matrix (or a single equal correlation) checked for use in
# simulation; returns the m x m matrix.
check_corr <- function(corr, m, arg = "corr") {
  if (is.numeric(corr) && length(corr) == 1L && !is.matrix(corr)) {
    if (is.na(corr) || corr < -1 / max(m - 1, 1) || corr > 1) {
      varnel_abort(sprintf(
        "`%s` is %s; an equal correlation of %d hypotheses must lie in [%s, 1].",
        arg, show_value(corr), m, format(-1 / max(m - 1, 1), digits = 4)
      ), "corr")
    }
    out <- matrix(corr, m, m)
    diag(out) <- 1
    return(out)
  }
  if (!is.numeric(corr) || !is.matrix(corr)) {
    varnel_abort(sprintf(
      "`%s` must be a numeric correlation matrix or a single correlation, not %s.", arg, describe_type(corr)
    ), "corr")
  }
  if (nrow(corr) != m || ncol(corr) != m) {
    varnel_abort(sprintf("`%s` must be %d x %d, not %d x %d.", arg, m, m, nrow(corr), ncol(corr)), "corr")
  }
  corr <- matrix(as.double(corr), m, m)
  bad <- which(!is.finite(corr), arr.ind = TRUE)
  if (length(bad)) {
    varnel_abort(sprintf("`%s[%d, %d]` is %s; correlations must be finite.", arg, bad[1, 1], bad[1, 2], show_value(corr[bad[1, 1], bad[1, 2]])), "corr")
  }
  bad <- which(diag(corr) != 1)
  if (length(bad)) {
    varnel_abort(sprintf("`%s[%d, %d]` is %s; a correlation matrix has a unit diagonal.", arg, bad[1], bad[1], show_value(corr[bad[1], bad[1]])), "corr")
  }
  bad <- which(abs(corr - t(corr)) > 1e-12, arr.ind = TRUE)
  if (length(bad)) {
    varnel_abort(sprintf(
      "`%s` is not symmetric: `%s[%d, %d]` is %s but `%s[%d, %d]` is %s.",
      arg, arg, bad[1, 1], bad[1, 2], show_value(corr[bad[1, 1], bad[1, 2]]),
      arg, bad[1, 2], bad[1, 1], show_value(corr[bad[1, 2], bad[1, 1]])
    ), "corr")
  }
  bad <- which(abs(corr) > 1, arr.ind = TRUE)
  if (length(bad)) {
    varnel_abort(sprintf("`%s[%d, %d]` is %s; correlations must lie in [-1, 1].", arg, bad[1, 1], bad[1, 2], show_value(corr[bad[1, 1], bad[1, 2]])), "corr")
  }
  smallest <- min(eigen(corr, symmetric = TRUE, only.values = TRUE)$values)
  if (smallest < -1e-8) {
    varnel_abort(sprintf(
      "`%s` is not positive semidefinite (its smallest eigenvalue is %s).", arg, format(smallest, digits = 4)
    ), "corr")
  }
  corr
}

# P-values in the graph's order: a complete vector in [0, 1], or a matrix
# whose entries lie in [0, 1] or are NA.
check_pvalues <- function(p, names) {
  m <- length(names)
  if (!is.numeric(p) || (is.object(p) && !is.matrix(p))) {
    varnel_abort(sprintf("`p` must be a numeric vector or matrix of p-values, not %s.", describe_type(p)), "type")
  }
  one <- !is.matrix(p)
  given <- if (one) base::names(p) else colnames(p)
  size <- if (one) length(p) else ncol(p)
  if (size != m) {
    varnel_abort(sprintf(
      "`p` has %d %s but the graph has %d hypotheses.", size, if (one) "p-values" else "columns", m
    ), "type")
  }
  order <- seq_len(m)
  if (!is.null(given)) {
    unknown <- which(!given %in% names)
    if (length(unknown) || anyDuplicated(given)) {
      varnel_abort(sprintf(
        "The %s of `p` (%s) must be the graph's hypothesis names (%s).",
        if (one) "names" else "column names", paste(given, collapse = ", "), paste(names, collapse = ", ")
      ), "names")
    }
    order <- match(names, given)
  }
  if (one) {
    p <- stats::setNames(as.double(p[order]), names)
    bad <- which(is.na(p))
    if (length(bad)) {
      varnel_abort(sprintf("p[\"%s\"] is NA; a single trial needs every p-value.", names[bad[1]]), "value")
    }
  } else {
    p <- matrix(as.double(p[, order, drop = FALSE]), nrow(p), m, dimnames = list(rownames(p), names))
  }
  bad <- which(!is.na(p) & (p < 0 | p > 1))
  if (length(bad)) {
    where <- if (one) sprintf("p[\"%s\"]", names[bad[1]]) else {
      rc <- arrayInd(bad[1], dim(p))
      sprintf("p[%d, \"%s\"]", rc[1], names[rc[2]])
    }
    varnel_abort(sprintf("%s is %s; p-values must lie in [0, 1].", where, show_value(p[bad[1]])), "value")
  }
  p
}

# A vector of p-values (one trial) as a one-row matrix; a matrix as it is.
as_row <- function(p) if (is.matrix(p)) p else matrix(p, 1, dimnames = list(NULL, base::names(p)))
# Results are lists that users can edit by hand; before a method prints or
# draws one, the parts it reads are checked here. `parts` maps each part's
# name to its kind (a leading "?" marks a part that may be NULL); `what`
# names the result ("a power simulation").
result_part_kinds <- list(
  data.frame = list(ok = is.data.frame, want = "a data frame"),
  string = list(ok = function(v) is.character(v) && length(v) == 1L && !is.na(v), want = "a single string"),
  number = list(ok = function(v) is.numeric(v) && length(v) == 1L && !is.na(v), want = "a single number"),
  count = list(ok = function(v) is.numeric(v) && length(v) == 1L && is.finite(v) && v >= 0 && v == round(v),
               want = "a single whole number"),
  numeric = list(ok = function(v) is.numeric(v), want = "numeric"),
  logical = list(ok = function(v) is.logical(v), want = "logical"),
  character = list(ok = function(v) is.character(v), want = "character"),
  matrix = list(ok = is.matrix, want = "a matrix"),
  list = list(ok = function(v) is.list(v), want = "a list"),
  `function` = list(ok = is.function, want = "a function")
)

check_result_parts <- function(x, arg, what, parts) {
  if (!is.list(x)) {
    varnel_abort(sprintf("`%s` must be %s made by the package, not %s.", arg, what, describe_type(x)), "type")
  }
  for (name in base::names(parts)) {
    kind <- parts[[name]]
    optional <- startsWith(kind, "?")
    kind <- sub("^[?]", "", kind)
    value <- x[[name]]
    if (is.null(value) && optional) next
    if (!result_part_kinds[[kind]]$ok(value)) {
      varnel_abort(sprintf(
        "`%s$%s` must be %s, not %s; `%s` is not %s as the package made it (was it edited?).",
        arg, name, result_part_kinds[[kind]]$want, describe_type(value), arg, what
      ), "value")
    }
  }
  invisible(x)
}

# The columns a method reads from a result's table.
check_result_columns <- function(table, arg, columns) {
  missing <- setdiff(columns, base::names(table))
  if (length(missing)) {
    varnel_abort(sprintf(
      "`%s` has no column `%s`; it needs %s (was it edited?).",
      arg, missing[1], paste0("`", columns, "`", collapse = ", ")
    ), "value")
  }
  invisible(table)
}

# How many hypotheses each test handles, the bounds of the native routines
# (src/limits.h). The closure test tests all 2^m - 1 intersections and
# keeps tables of m numbers for each (about 50 MB at 16 hypotheses, and a
# trial's test compares up to (2^m - 1) * m p-values), each intersection a
# 32-bit mask (max_closure_test_hypotheses); the shortcut test only keeps
# the m x m transitions, indexed by 32-bit integers (max_hypotheses).
closure_max_hypotheses <- 16L
shortcut_max_hypotheses <- 46340L

# Refuses a graph of `m` hypotheses that `test` ("shortcut" or "closure")
# cannot handle, naming the limit and the alternative; checked once, before
# any work, by every function that tests graphs.
check_test_size <- function(m, test) {
  if (test == "closure" && m > closure_max_hypotheses) {
    varnel_abort(sprintf(paste(
      "The closure test handles at most %d hypotheses: it tests all 2^m - 1 intersections",
      "(%s at m = %d, twice as many for each hypothesis more); the graph has %d.",
      "The shortcut test (`test = \"shortcut\"`) handles any number of hypotheses."
    ), closure_max_hypotheses, format(2^closure_max_hypotheses - 1, big.mark = ","), closure_max_hypotheses, m), "limit")
  }
  if (m > shortcut_max_hypotheses) {
    varnel_abort(sprintf(
      "The %s test handles at most %s hypotheses (an m x m matrix indexed by 32-bit integers); the graph has %d.",
      test, format(shortcut_max_hypotheses, big.mark = ","), m
    ), "limit")
  }
  invisible(m)
}
