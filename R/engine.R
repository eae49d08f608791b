# The simulation engine shared by graph_power(), graph_optimize() and
# power_grid(): test simulated trials with one or several graphs and add up
# what is needed for each measure and its Monte Carlo standard error.
#
# Every measure is a whole number per trial (an indicator, or a count of
# rejections), so the tallies are sums of whole numbers held exactly in
# doubles (up to 2^53). Adding chunk tallies in any order therefore gives
# the same bits: results do not depend on chunking, threads or workers.

# The native shortcut test of `graph` on a matrix of p-values, on `threads`
# threads (the result does not depend on the thread count).
shortcut_reject <- function(graph, p, alpha, threads = 1L) {
  rejected <- graph_shortcut_parallel(
    p, alpha, unname(graph$weights), unname(graph$transitions),
    as.integer(threads), -1L
  )
  colnames(rejected) <- hypothesis_names(graph)
  rejected
}

# A function(p) returning the n x m logical rejection matrix of `graph` for
# the test described by `test` (a list made by test_setup()).
make_tester <- function(graph, alpha, test) {
  if (test$kind == "shortcut") {
    threads <- test$threads
    return(function(p) shortcut_reject(graph, p, alpha, threads))
  }
  closure_tester(graph, alpha, test$groups, test$tests, test$corr, corr_arg = "test_corr")
}

# The test of a simulation: the shortcut test on `threads` threads, or the
# closure test with groups, their tests and the correlation within groups.
test_setup <- function(kind = "shortcut", threads = 1L, groups = NULL, tests = NULL, corr = NULL) {
  list(kind = kind, threads = threads, groups = groups, tests = tests, corr = corr)
}

# Success criteria: a named list of functions of the rejection matrix. The
# shorthands "any", "all" and a character vector of hypothesis names ("all
# of these") become such functions.
as_criteria <- function(success, names, arg = "success") {
  if (is.null(success)) return(list())
  if (is.function(success)) success <- list(success = success)
  if (is.character(success)) success <- list(success)
  if (!is.list(success)) {
    varnel_abort(sprintf(
      "`%s` must be a named list of functions, \"any\", \"all\" or hypothesis names, not %s.",
      arg, describe_type(success)
    ), "type")
  }
  labels <- base::names(success)
  if (is.null(labels)) labels <- rep("", length(success))
  out <- vector("list", length(success))
  for (k in seq_along(success)) {
    s <- success[[k]]
    if (is.character(s)) {
      if (!nzchar(labels[k])) labels[k] <- if (length(s) == 1L) s else paste(s, collapse = "&")
      out[[k]] <- shorthand_criterion(s, names, sprintf("%s[[%d]]", arg, k))
    } else if (is.function(s)) {
      if (!nzchar(labels[k]) || is.na(labels[k])) {
        varnel_abort(sprintf("`%s[[%d]]` is a function without a name; name every criterion.", arg, k), "names")
      }
      out[[k]] <- s
    } else {
      varnel_abort(sprintf(
        "`%s[[%d]]` must be a function or a character shorthand, not %s.", arg, k, describe_type(s)
      ), "type")
    }
  }
  if (anyDuplicated(labels)) {
    varnel_abort(sprintf("`%s` names the criterion \"%s\" twice.", arg, labels[anyDuplicated(labels)]), "names")
  }
  stats::setNames(out, labels)
}

shorthand_criterion <- function(s, names, arg) {
  if (identical(s, "any")) return(function(r) rowSums(r) > 0)
  if (identical(s, "all")) return(function(r) rowSums(r) == ncol(r))
  unknown <- setdiff(s, names)
  if (length(unknown) || anyNA(s)) {
    varnel_abort(sprintf(
      "`%s` names %s, which is not a hypothesis; use \"any\", \"all\" or names among %s.",
      arg, show_value(unknown[1]), paste(names, collapse = ", ")
    ), "names")
  }
  force(s)
  function(r) rowSums(r[, s, drop = FALSE]) == length(s)
}

# Evaluates criterion `label` on a rejection matrix and checks its result.
evaluate_criterion <- function(fn, label, rejected) {
  value <- tryCatch(fn(rejected), error = function(e) {
    varnel_abort(sprintf(
      "The success criterion \"%s\" failed: %s", label, conditionMessage(e)
    ), "criterion", data = list(parent = e))
  })
  n <- nrow(rejected)
  if (!is.logical(value) || length(value) != n || anyNA(value)) {
    varnel_abort(sprintf(
      "The success criterion \"%s\" must return one TRUE or FALSE per trial (%d), but returned %s%s.",
      label, n, describe_type(value), if (is.logical(value) && anyNA(value)) " with NA" else ""
    ), "criterion")
  }
  as.vector(value)
}

# The measures of one graph on a chunk of trials: an n x K matrix of whole
# numbers, columns: each hypothesis' rejection, "any", "all", "expected"
# (the number of rejections), then each success criterion.
trial_measures <- function(rejected, criteria) {
  count <- rowSums(rejected)
  m <- ncol(rejected)
  extra <- vapply(
    base::names(criteria),
    function(label) as.double(evaluate_criterion(criteria[[label]], label, rejected)),
    numeric(nrow(rejected))
  )
  dim(extra) <- c(nrow(rejected), length(criteria))
  cbind(rejected + 0, count > 0, count == m, count, extra)
}

measure_labels <- function(names, criteria) {
  data.frame(
    measure = c(rep("power", length(names)), "any", "all", "expected", base::names(criteria)),
    hypothesis = c(names, rep(NA_character_, 3L + length(criteria))),
    stringsAsFactors = FALSE
  )
}

# Sums of the measures and of their squares for each graph, and the same
# for the paired differences of each pair of graphs (later minus earlier).
tally_chunk <- function(measures) {
  g <- length(measures)
  pairs <- graph_pairs(g)
  s1 <- vapply(measures, colSums, numeric(ncol(measures[[1]])))
  s2 <- vapply(measures, function(x) colSums(x * x), numeric(ncol(measures[[1]])))
  d1 <- d2 <- matrix(0, ncol(measures[[1]]), nrow(pairs))
  for (k in seq_len(nrow(pairs))) {
    d <- measures[[pairs[k, 2]]] - measures[[pairs[k, 1]]]
    d1[, k] <- colSums(d)
    d2[, k] <- colSums(d * d)
  }
  list(n = nrow(measures[[1]]), s1 = s1, s2 = s2, d1 = d1, d2 = d2)
}

graph_pairs <- function(g) {
  if (g < 2) return(matrix(integer(0), 0, 2))
  pairs <- t(utils::combn(g, 2))
  pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
}

tally_add <- function(a, b) {
  if (is.null(a)) return(b)
  list(n = a$n + b$n, s1 = a$s1 + b$s1, s2 = a$s2 + b$s2, d1 = a$d1 + b$d1, d2 = a$d2 + b$d2)
}

# Tests one chunk of p-values with every tester and tallies the measures:
# the same whole numbers as tally_chunk(trial_measures(...)), computed
# without the n x K matrix of measures. Every measure but "expected" is an
# indicator, so its sum of squares is its sum, and a paired difference of
# indicators squares to their disagreement; the number of rejections enters
# through its frequencies (and the joint frequencies of two graphs).
tally_trials <- function(p, testers, criteria) {
  outcomes <- lapply(testers, function(test) trial_outcome(test(p), criteria))
  m <- ncol(outcomes[[1]]$rejected)
  s1 <- vapply(outcomes, outcome_sums, numeric(m + 3L + length(criteria)), m = m, square = FALSE)
  s2 <- vapply(outcomes, outcome_sums, numeric(m + 3L + length(criteria)), m = m, square = TRUE)
  pairs <- graph_pairs(length(outcomes))
  d2 <- vapply(
    seq_len(nrow(pairs)),
    function(k) disagreement_sums(outcomes[[pairs[k, 1]]], outcomes[[pairs[k, 2]]], m),
    numeric(m + 3L + length(criteria))
  )
  dim(d2) <- c(nrow(s1), nrow(pairs))
  d1 <- s1[, pairs[, 2], drop = FALSE] - s1[, pairs[, 1], drop = FALSE]
  dimnames(s1) <- dimnames(s2) <- dimnames(d1) <- NULL
  list(n = nrow(p), s1 = s1, s2 = s2, d1 = d1, d2 = d2)
}

# What a chunk's tallies need from one graph's rejection matrix.
trial_outcome <- function(rejected, criteria) {
  success <- vapply(
    base::names(criteria),
    function(label) evaluate_criterion(criteria[[label]], label, rejected),
    logical(nrow(rejected))
  )
  dim(success) <- c(nrow(rejected), length(criteria))
  list(rejected = rejected, count = rowSums(rejected), success = success)
}

# Sums (or sums of squares) of the measures of one graph, in the order of
# measure_labels(). The number of rejections k in 0..m enters through its
# frequencies.
outcome_sums <- function(outcome, m, square) {
  freq <- tabulate(outcome$count + 1, m + 1L)
  k <- as.double(0:m)
  c(
    colSums(outcome$rejected), sum(freq[-1L]), freq[m + 1L],
    sum(freq * if (square) k * k else k), colSums(outcome$success)
  )
}

# Sums of squared paired differences (b - a) of every measure.
disagreement_sums <- function(a, b, m) {
  c(
    colSums(a$rejected != b$rejected),
    count_disagreements(a$count, b$count, m),
    colSums(a$success != b$success)
  )
}

# Sums of the squared paired differences of "any", "all" and the number of
# rejections, from the joint frequencies of the counts (ka, kb) when their
# table is small (one pass over the trials), else trial by trial.
count_disagreements <- function(ka, kb, m, joint = m <= 255) {
  if (!joint) {
    d <- kb - ka
    return(c(sum((ka > 0) != (kb > 0)), sum((ka == m) != (kb == m)), sum(d * d)))
  }
  freq <- matrix(tabulate(ka * (m + 1) + kb + 1, (m + 1L)^2), m + 1L)
  ka <- col(freq) - 1
  kb <- row(freq) - 1
  c(sum(freq[(ka > 0) != (kb > 0)]), sum(freq[(ka == m) != (kb == m)]), sum(freq * (kb - ka)^2))
}

# Mean and its standard error from the sum and sum of squares of n values.
mean_se <- function(s1, s2, n) {
  estimate <- s1 / n
  variance <- if (n > 1) pmax(s2 - s1 * estimate, 0) / (n - 1) else NA_real_ * s1
  list(estimate = estimate, se = sqrt(variance / n))
}

# The tidy table of a tally: one row per graph (or pair "B - A") and
# measure, with columns graph, measure, hypothesis, estimate, se.
tally_table <- function(tally, graph_labels, hyp_names, criteria) {
  labels <- measure_labels(hyp_names, criteria)
  k <- nrow(labels)
  one <- function(label, s1, s2) {
    est <- mean_se(s1, s2, tally$n)
    data.frame(graph = label, labels, estimate = est$estimate, se = est$se, stringsAsFactors = FALSE)
  }
  rows <- lapply(seq_along(graph_labels), function(j) one(graph_labels[j], tally$s1[, j], tally$s2[, j]))
  pairs <- graph_pairs(length(graph_labels))
  diffs <- lapply(seq_len(nrow(pairs)), function(q) {
    label <- difference_label(graph_labels[pairs[q, 2]], graph_labels[pairs[q, 1]])
    one(label, tally$d1[, q], tally$d2[, q])
  })
  out <- do.call(rbind, c(rows, diffs))
  rownames(out) <- NULL
  out
}

# Splits n trials into chunks of at most `size`; returns the chunk sizes.
chunk_sizes <- function(n, size) {
  full <- n %/% size
  rest <- n - full * size
  c(rep(size, full), if (rest > 0) rest)
}

# Simulates n trials of `design` in chunks and tallies them for every
# tester. `step` is called after each chunk with the number of trials done
# (for progress). Draws come from R's generator trial by trial, so the
# result depends on the seed only, not on `chunk_size`. `root` (from
# corr_root()) may be given when it is already known, e.g. computed once per
# scenario of a grid rather than once per task.
simulate_tally <- function(design, testers, criteria, n, chunk_size, step = NULL,
                           root = corr_root(design$corr)) {
  names <- base::names(design$noncentrality)
  tally <- NULL
  for (size in chunk_sizes(n, chunk_size)) {
    p <- draw_pvalues(size, design$noncentrality, root, names)
    tally <- tally_add(tally, tally_trials(p, testers, criteria))
    if (!is.null(step)) step(size)
  }
  tally
}

# Threads for the native test: NULL means one per core, at most 8 (beyond
# that the memory bandwidth of reading p-values limits the gain).
resolve_threads <- function(threads, arg = "threads") {
  if (is.null(threads)) return(as.integer(min(RcppParallel::defaultNumThreads(), 8L)))
  check_count(threads, arg, min = 1)
  as.integer(min(threads, 1024L))
}

# Tallies are exact while every sum stays below 2^53: the sum of squared
# rejection counts per trial reaches n_sim * m^2.
check_tally_limit <- function(n_sim, m) {
  if (n_sim * max(m, 1)^2 > 2^53) {
    varnel_abort(sprintf(
      "`n_sim` is %s; with %d hypotheses at most %s trials can be tallied exactly.",
      format(n_sim), m, format(floor(2^53 / m^2))
    ), "limit")
  }
}
