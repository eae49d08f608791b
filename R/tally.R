# Tallies of simulated trials: for each graph and each measure the sum and
# the sum of squares over trials, and the same for the paired differences
# of two graphs, from which estimates and Monte Carlo standard errors
# follow.
#
# Every measure is a whole number per trial (an indicator, or a count of
# rejections), so the tallies are sums of whole numbers held exactly in
# doubles (up to 2^53). Adding chunk tallies in any order therefore gives
# the same bits: results do not depend on chunking, threads or workers.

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

measure_labels <- function(names, criteria) {
  data.frame(
    measure = c(rep("power", length(names)), "any", "all", "expected", base::names(criteria)),
    hypothesis = c(names, rep(NA_character_, 3L + length(criteria))),
    stringsAsFactors = FALSE
  )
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
