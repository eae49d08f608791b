# Tallies of simulated trials: for each graph and each measure the sum and
# the sum of squares over trials, and the same for the paired differences
# of two graphs, from which estimates and Monte Carlo standard errors
# follow.
#
# Every measure is a whole number per trial (an indicator, or a count of
# rejections), so the tallies are sums of whole numbers held exactly in
# doubles (up to 2^53). Adding chunk tallies in any order therefore gives
# the same bits: results do not depend on chunking, threads or workers.
# Weighted sums of rejections (importance weights) are no whole numbers;
# for them the tallies hold the counts of co-rejections of every pair of
# hypotheses (whole numbers again), and the weights enter only at the end,
# in a fixed order.

# Tests one chunk of p-values with every tester and tallies the measures,
# without an n x K matrix of measures: every measure but "expected" is an
# indicator, so its sum of squares is its sum, and a paired difference of
# indicators squares to their disagreement; the number of rejections enters
# through its frequencies (and the joint frequencies of two graphs).
# `weighted` (a named list of weight vectors over the hypotheses) asks for
# the co-rejection counts that weighted sums of rejections need.
tally_trials <- function(p, testers, criteria, weighted = list()) {
  outcomes <- lapply(testers, function(test) trial_outcome(test(p), criteria))
  m <- ncol(outcomes[[1]]$rejected)
  q <- m + 3L + ncol(outcomes[[1]]$success)
  s1 <- vapply(outcomes, outcome_sums, numeric(q), m = m, square = FALSE)
  s2 <- vapply(outcomes, outcome_sums, numeric(q), m = m, square = TRUE)
  pairs <- graph_pairs(length(outcomes))
  d2 <- vapply(
    seq_len(nrow(pairs)),
    function(k) disagreement_sums(outcomes[[pairs[k, 1]]], outcomes[[pairs[k, 2]]], m),
    numeric(q)
  )
  dim(d2) <- c(nrow(s1), nrow(pairs))
  d1 <- s1[, pairs[, 2], drop = FALSE] - s1[, pairs[, 1], drop = FALSE]
  dimnames(s1) <- dimnames(s2) <- dimnames(d1) <- NULL
  tally <- list(n = nrow(p), s1 = s1, s2 = s2, d1 = d1, d2 = d2)
  if (length(weighted)) tally[c("co", "cross")] <- co_rejections(outcomes, pairs)
  tally
}

# For each graph, how often hypotheses i and k are both rejected (m x m,
# whole numbers); for each pair of graphs (a, b), how often i is rejected
# by a and k by b.
co_rejections <- function(outcomes, pairs) {
  r <- lapply(outcomes, function(o) o$rejected + 0)
  list(
    co = lapply(r, crossprod),
    cross = lapply(seq_len(nrow(pairs)), function(k) crossprod(r[[pairs[k, 1]]], r[[pairs[k, 2]]]))
  )
}

# What a chunk's tallies need from one graph's rejection matrix.
trial_outcome <- function(rejected, criteria) {
  success <- vapply(
    base::names(criteria),
    function(label) evaluate_criterion(criteria[[label]], label, rejected),
    logical(nrow(rejected))
  )
  dim(success) <- c(nrow(rejected), length(criteria))
  # Measures a tester adds of its own (whole numbers per trial, e.g. the
  # rejections by each analysis of a group sequential trial).
  extra <- attr(rejected, "measures")
  if (!is.null(extra)) success <- cbind(success + 0, extra)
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
    sum(freq * if (square) k * k else k), colSums(if (square) outcome$success^2 else outcome$success)
  )
}

# Sums of squared paired differences (b - a) of every measure.
disagreement_sums <- function(a, b, m) {
  c(
    colSums(a$rejected != b$rejected),
    count_disagreements(a$count, b$count, m),
    colSums((a$success - b$success)^2)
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

graph_pairs <- function(g) {
  if (g < 2) return(matrix(integer(0), 0, 2))
  pairs <- t(utils::combn(g, 2))
  pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
}

tally_add <- function(a, b) {
  if (is.null(a)) return(b)
  out <- list(n = a$n + b$n, s1 = a$s1 + b$s1, s2 = a$s2 + b$s2, d1 = a$d1 + b$d1, d2 = a$d2 + b$d2)
  if (!is.null(a$co)) {
    out$co <- Map(`+`, a$co, b$co)
    out$cross <- Map(`+`, a$cross, b$cross)
  }
  out
}

# The measures in the order of the tallies' rows: power per hypothesis,
# "any", "all", "expected", the success criteria, the weighted sums.
# `added` (a data frame of measure and hypothesis) labels the measures the
# testers add, after the criteria.
measure_labels <- function(names, criteria, weighted = list(), added = NULL) {
  labels <- data.frame(
    measure = c(rep("power", length(names)), "any", "all", "expected", base::names(criteria)),
    hypothesis = c(names, rep(NA_character_, 3L + length(criteria))),
    stringsAsFactors = FALSE
  )
  rbind(labels, added[, c("measure", "hypothesis")],
        data.frame(measure = base::names(weighted), hypothesis = rep(NA_character_, length(weighted)),
                   stringsAsFactors = FALSE))
}

# Sums and sums of squares of weighted sums of rejections v'r, per graph
# and per pair of graphs, from the co-rejection counts C: sum(v'r) is
# v'diag(C), sum((v'r)^2) is v'Cv, and a paired difference squares to
# v'C_b v + v'C_a v - 2 v'X v with X the cross counts. Rows: one per
# weighted measure.
weighted_tallies <- function(tally, weighted) {
  quadratic <- function(v, C) sum(outer(v, v) * C)
  rows <- function(f, along) {
    values <- lapply(weighted, function(v) vapply(along, function(x) f(v, x), numeric(1)))
    matrix(unlist(values), length(weighted), length(along), byrow = TRUE)
  }
  s1 <- rows(function(v, C) sum(v * diag(C)), tally$co)
  pairs <- graph_pairs(length(tally$co))
  d2 <- rows(function(v, k) {
    quadratic(v, tally$co[[pairs[k, 2]]]) + quadratic(v, tally$co[[pairs[k, 1]]]) -
      2 * quadratic(v, tally$cross[[k]])
  }, seq_len(nrow(pairs)))
  list(
    s1 = s1, s2 = rows(quadratic, tally$co),
    d1 = s1[, pairs[, 2], drop = FALSE] - s1[, pairs[, 1], drop = FALSE], d2 = d2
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
tally_table <- function(tally, graph_labels, hyp_names, criteria, weighted = list(), added = NULL) {
  labels <- measure_labels(hyp_names, criteria, weighted, added)
  if (length(weighted)) {
    extra <- weighted_tallies(tally, weighted)
    for (part in c("s1", "s2", "d1", "d2")) tally[[part]] <- rbind(tally[[part]], extra[[part]])
  }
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
