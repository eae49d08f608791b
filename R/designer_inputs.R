# The designer's text entries: numbers typed into its cells, p-values and
# success criteria typed as text, and where on the page an error of the
# package points (which cell holds the offending entry).

# One typed entry as a number: a decimal ("0.5", "1e-3"), a fraction
# ("1/3") or nothing (read as `empty`). Anything else is refused, naming
# the entry as `where`.
parse_entry <- function(text, where, empty = 0) {
  text <- trimws(if (is.null(text) || is.na(text)) "" else as.character(text))
  if (!nzchar(text)) return(empty)
  number <- "[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?"
  if (!grepl(sprintf("^%s(\\s*/\\s*%s)?$", number, number), text)) {
    varnel_abort(sprintf(
      "%s is %s; enter a number such as 0.5 or a fraction such as 1/3.", where, show_value(text)
    ), "type")
  }
  parts <- as.double(strsplit(text, "/", fixed = TRUE)[[1]])
  if (length(parts) == 2L) {
    if (parts[2] == 0) {
      varnel_abort(sprintf("%s is %s; a fraction needs a denominator other than 0.", where, show_value(text)), "value")
    }
    return(parts[1] / parts[2])
  }
  parts
}

# Numbers typed in one text field, separated by commas, semicolons or
# spaces (as p-values: "0.01, 0.04"); `arg` names the field.
parse_numbers <- function(text, arg) {
  items <- strsplit(trimws(if (is.null(text)) "" else text), "[,;[:space:]]+")[[1]]
  items <- items[nzchar(items)]
  if (!length(items)) varnel_abort(sprintf("`%s` is empty; enter one number per hypothesis.", arg), "type")
  vapply(seq_along(items), function(k) parse_entry(items[k], sprintf("`%s[%d]`", arg, k)), double(1))
}

# Success criteria typed one per line, each a set of hypotheses that must
# all be rejected ("H1 & H2"); blank lines are skipped. Returns a list of
# character vectors named as typed, for graph_power(success = ).
parse_success <- function(text, names) {
  lines <- trimws(strsplit(if (is.null(text)) "" else text, "\n", fixed = TRUE)[[1]])
  lines <- lines[nzchar(lines)]
  if (!length(lines)) return(NULL)
  criteria <- lapply(seq_along(lines), function(k) {
    hyps <- trimws(strsplit(lines[k], "&", fixed = TRUE)[[1]])
    unknown <- hyps[!hyps %in% names]
    if (length(unknown)) {
      varnel_abort(sprintf(
        "`success` line %d names %s, which is not a hypothesis of the graph (%s); write hypotheses joined by &.",
        k, show_value(unknown[1]), paste(names, collapse = ", ")
      ), "names")
    }
    hyps
  })
  stats::setNames(criteria, vapply(criteria, paste, "", collapse = " & "))
}

# The cells of the editor that an error message of the package points to:
# ids of the form w_<i> (weight), p_<i> (marginal power), t_<i>_<j>
# (transition from i to j) and n_<i> (a name), for hypotheses i, j in the
# order of `names`; a whole row of transitions for a row sum, the whole
# weight column for the weights' sum. Other messages point to no cell.
# Names are looked up as they are (a message may quote a name with double
# quotes inside as it is, or escaped), not parsed out of the message.
error_cells <- function(message, names) {
  m <- length(names)
  quotes <- lapply(names, function(name) unique(c(sprintf("\"%s\"", name), encodeString(name, quote = "\""))))
  says <- function(pattern, i, j = NULL) {
    texts <- if (is.null(j)) sprintf(pattern, quotes[[i]]) else
      as.vector(outer(quotes[[i]], quotes[[j]], function(a, b) sprintf(pattern, a, b)))
    any(vapply(texts, grepl, logical(1), x = message, fixed = TRUE))
  }
  pairs <- which(outer(seq_len(m), seq_len(m), `!=`), arr.ind = TRUE)
  for (k in seq_len(nrow(pairs))) {
    i <- pairs[k, 1]
    j <- pairs[k, 2]
    if (says("transitions[%s, %s]", i, j)) return(sprintf("t_%d_%d", i, j))
  }
  for (i in seq_len(m)) {
    if (says("transitions from %s", i)) return(sprintf("t_%d_%d", i, setdiff(seq_len(m), i)))
  }
  for (i in seq_len(m)) if (says("weights[%s]", i)) return(sprintf("w_%d", i))
  if (grepl("`weights` sum", message, fixed = TRUE)) return(sprintf("w_%d", seq_len(m)))
  hit <- regmatches(message, regexec("power\\[([0-9]+)\\]", message))[[1]]
  if (length(hit)) return(sprintf("p_%s", hit[2]))
  for (i in seq_len(m)) if (says("`names` repeats %s", i)) return(sprintf("n_%d", which(names == names[i])))
  hit <- regmatches(message, regexec("`names\\[([0-9]+)\\]` is empty", message))[[1]]
  if (length(hit)) return(sprintf("n_%s", hit[2]))
  character(0)
}

# The whole number in a numeric field of the page, named by its label
# (`field`, e.g. "Trials"): the page sends NA for text that is not a
# number and NULL for an empty field. Returns the number.
field_count <- function(value, field, min, max) {
  if (is.null(value) || length(value) != 1L || is.na(value) || !is.numeric(value)) {
    varnel_abort(sprintf("%s is empty or not a number; enter a whole number from %s to %s.",
                         field, show_count(min), show_count(max)), "type")
  }
  if (!is.finite(value) || value != round(value) || value < min) {
    varnel_abort(sprintf("%s is %s; enter a whole number from %s to %s.",
                         field, show_value(value), show_count(min), show_count(max)), "value")
  }
  if (value > max) {
    varnel_abort(sprintf("%s is %s; the designer takes at most %s.", field, show_value(value), show_count(max)), "limit")
  }
  value
}

# A number in a numeric field, between `lower` and `upper` (excluded when
# `open`), named by the field's label.
field_number <- function(value, field, lower, upper, open = FALSE) {
  range <- sprintf(if (open) "strictly between %s and %s" else "from %s to %s", lower, upper)
  if (is.null(value) || length(value) != 1L || is.na(value) || !is.numeric(value)) {
    varnel_abort(sprintf("%s is empty or not a number; enter a number %s.", field, range), "type")
  }
  outside <- if (open) value <= lower || value >= upper else value < lower || value > upper
  if (!is.finite(value) || outside) {
    varnel_abort(sprintf("%s is %s; enter a number %s.", field, show_value(value), range), "value")
  }
  value
}

show_count <- function(x) format(x, big.mark = ",", scientific = FALSE)

# The correlation field: one number for every pair of test statistics, or
# the matrix, one row per line (numbers separated by spaces or commas).
# Returns the number, or the matrix with `names` as dimnames; design()
# checks the values.
parse_corr <- function(text, names) {
  m <- length(names)
  lines <- trimws(strsplit(if (is.null(text)) "" else as.character(text), "\n", fixed = TRUE)[[1]])
  lines <- lines[nzchar(lines)]
  if (!length(lines)) varnel_abort("Correlation is empty; enter one number for every pair, or the matrix.", "type")
  rows <- lapply(seq_along(lines), function(k) {
    items <- strsplit(lines[k], "[,;[:space:]]+")[[1]]
    items <- items[nzchar(items)]
    vapply(seq_along(items), function(j) {
      parse_entry(items[j], if (length(lines) == 1L && length(items) == 1L) "Correlation" else
        sprintf("Correlation row %d, column %d", k, j))
    }, double(1))
  })
  if (length(rows) == 1L && length(rows[[1]]) == 1L) return(rows[[1]])
  widths <- lengths(rows)
  if (length(rows) != m || any(widths != m)) {
    varnel_abort(sprintf(
      "Correlation has %d row%s of %s numbers; enter one number for every pair, or a %d x %d matrix (one row per line, in the order %s).",
      length(rows), if (length(rows) == 1L) "" else "s", paste(unique(widths), collapse = "/"), m, m,
      paste(names, collapse = ", ")
    ), "corr")
  }
  matrix(unlist(rows), m, m, byrow = TRUE, dimnames = list(names, names))
}

# The success criteria's text after hypothesis `old` is renamed `new`:
# every mention of `old` between the & signs becomes `new`.
success_rename <- function(text, old, new) {
  if (is.null(text) || !nzchar(text) || identical(old, new)) return(text)
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  renamed <- vapply(lines, function(line) {
    parts <- strsplit(line, "&", fixed = TRUE)[[1]]
    if (!length(parts)) return(line)
    hit <- trimws(parts) == old
    parts[hit] <- sub(old, new, parts[hit], fixed = TRUE)
    paste(parts, collapse = "&")
  }, "", USE.NAMES = FALSE)
  paste(renamed, collapse = "\n")
}
