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
# in a fixed order. Measures whose value in a trial is a number fixed by
# the trial's category (the information fraction at the analysis where a
# group sequential trial stops) are tallied the same way: the counts of
# trials per category, and for every pair of graphs the joint counts of
# their categories, with the values entering at the end.

# Tests one chunk of p-values with every tester and tallies the measures:
# every trial is a pattern of its own (count 1).
tally_trials <- function(p, testers, criteria, weighted = list()) {
  rejected <- lapply(testers, function(test) test(p))
  tally_counted(rejected, rep(1, nrow(p)), criteria, weighted)
}

# Tallies the rejection patterns of a chunk counted natively (see
# tally_counted()), then lets R release what a chunk of many distinct
# patterns leaves behind.
tally_patterns <- function(rejected, counts, criteria, weighted = list()) {
  tally <- tally_counted(rejected, counts, criteria, weighted)
  release_pattern_garbage(length(counts))
  tally
}

# Tallies rejection patterns: `rejected` holds one logical matrix per graph
# (columns named by hypothesis), whose row r is the pattern of graph g in
# the `counts[r]` trials of joint pattern r. Every measure is a whole
# number per trial, so its sum over trials is the sum of its value on each
# pattern times the pattern's count, exact in doubles up to 2^53 in any
# order. Every measure but "expected" is an indicator, so its sum of
# squares is its sum, and a paired difference of indicators squares to
# their disagreement. `weighted` (a named list of weight vectors over the
# hypotheses) asks for the co-rejection counts that weighted sums of
# rejections need. A tester may put every trial in one of K categories,
# as the n x K indicators of attribute "category"; the tally then holds
# their counts per graph (K x graphs) and, per pair of graphs (a, b), the
# K x K counts of trials in category k under a and l under b.
tally_counted <- function(rejected, counts, criteria, weighted = list()) {
  outcomes <- lapply(rejected, pattern_outcome, criteria = criteria)
  m <- ncol(rejected[[1]])
  size <- m + 3L + ncol(outcomes[[1]]$success)
  s1 <- vapply(outcomes, outcome_sums, numeric(size), counts = counts, m = m, square = FALSE)
  s2 <- vapply(outcomes, outcome_sums, numeric(size), counts = counts, m = m, square = TRUE)
  pairs <- graph_pairs(length(outcomes))
  d2 <- vapply(
    seq_len(nrow(pairs)),
    function(k) disagreement_sums(outcomes[[pairs[k, 1]]], outcomes[[pairs[k, 2]]], counts, m),
    numeric(size)
  )
  dim(s1) <- dim(s2) <- c(size, length(outcomes))
  dim(d2) <- c(size, nrow(pairs))
  d1 <- s1[, pairs[, 2], drop = FALSE] - s1[, pairs[, 1], drop = FALSE]
  tally <- list(n = sum(counts), s1 = s1, s2 = s2, d1 = d1, d2 = d2)
  if (length(weighted)) tally[c("co", "cross")] <- co_rejections(outcomes, pairs, counts)
  if (!is.null(outcomes[[1]]$category)) {
    category <- lapply(outcomes, function(o) o$category)
    tally$category <- vapply(category, function(x) colSums(x * counts), numeric(ncol(category[[1]])))
    dim(tally$category) <- c(ncol(category[[1]]), length(outcomes))
    tally$joint <- lapply(seq_len(nrow(pairs)), function(k) crossprod(category[[pairs[k, 1]]] * counts, category[[pairs[k, 2]]]))
  }
  tally
}

# Tallies the patterns of a whole simulation counted natively (one row per
# distinct joint pattern, tens of thousands at m = 16) a slice of rows at a
# time, so that the R objects of a tally, which grow with its rows, stay
# those of one slice: a minor collection after each slice releases them
# (R's collector would otherwise let several slices' pile up). The tallies
# are whole numbers, so the slices add up to the tally of all rows at once.
tally_pattern_slices <- function(rejected, counts, criteria, weighted = list(), rows = pattern_slice_rows) {
  slices <- split(seq_along(counts), (seq_along(counts) - 1L) %/% rows)
  tally <- NULL
  for (k in seq_along(slices)) {
    r <- slices[[k]]
    part <- lapply(rejected, function(x) x[r, , drop = FALSE])
    tally <- tally_add(tally, tally_counted(part, counts[r], criteria, weighted))
    if (k < length(slices)) gc(verbose = FALSE, full = FALSE)
  }
  tally
}

# Rows of a slice: a slice's tally allocates a few MB (16 hypotheses), which
# a minor collection after each slice releases before the next.
pattern_slice_rows <- 8192L

# Distinct patterns of a chunk from which its tally ends with a full
# garbage collection (the closure and group sequential passes, which tally
# chunk by chunk).
large_pattern_count <- 16384L

# A chunk with tens of thousands of distinct patterns (a chunk of 2^18
# trials at m = 16 has about 43,000) leaves tens of MB of R objects: the
# patterns of each graph and the temporaries of their tallies. R's
# generational collector promotes those alive at a minor collection, and
# they pile up over chunks until a full one: at m = 16 the peak memory of
# 10^7 trials was 60 MB above that of 10^5. One full collection after such
# a chunk bounds it (14 MB; bench/README.md, "Many hypotheses") at a cost
# of about 8% of the time at m = 16; chunks with fewer patterns (m <= 14)
# leave little and skip it. The tallies do not depend on it. (The shortcut
# path no longer tallies chunk by chunk: it counts all its chunks into one
# native table and tallies that once, in slices, with no collection.)
release_pattern_garbage <- function(patterns) {
  if (patterns >= large_pattern_count) gc(verbose = FALSE, full = TRUE)
  invisible()
}

# For each graph, how many trials reject both hypotheses i and k (m x m,
# whole numbers); for each pair of graphs (a, b), how many reject i under a
# and k under b.
co_rejections <- function(outcomes, pairs, counts) {
  r <- lapply(outcomes, function(o) o$rejected + 0)
  list(
    co = lapply(r, function(x) crossprod(x * counts, x)),
    cross = lapply(seq_len(nrow(pairs)), function(k) crossprod(r[[pairs[k, 1]]] * counts, r[[pairs[k, 2]]]))
  )
}

# What the tallies need from one graph's patterns. Success criteria are
# evaluated once per distinct pattern of the graph (a matrix of the
# distinct rows), and their values spread back to the rows.
pattern_outcome <- function(rejected, criteria) {
  success <- matrix(FALSE, nrow(rejected), length(criteria))
  if (length(criteria)) {
    key <- pattern_keys(rejected)
    distinct <- !duplicated(key)
    unique_rows <- rejected[distinct, , drop = FALSE]
    row <- match(key, key[distinct])
    for (j in seq_along(criteria)) {
      label <- base::names(criteria)[j]
      success[, j] <- evaluate_criterion(criteria[[j]], label, unique_rows)[row]
    }
  }
  # Measures a tester adds of its own, one row per row of `rejected` (whole
  # numbers per trial, e.g. the rejections by each analysis of a group
  # sequential trial).
  extra <- attr(rejected, "measures")
  if (!is.null(extra)) success <- cbind(success + 0, extra)
  list(rejected = rejected, count = rowSums(rejected), success = success, category = attr(rejected, "category"))
}

# One key per row of a logical matrix, equal for equal rows: the row read
# as a binary number (exact up to 52 columns), else the row as a string.
pattern_keys <- function(rejected) {
  m <- ncol(rejected)
  if (m <= 52L) return(as.vector((rejected + 0) %*% 2^(seq_len(m) - 1)))
  do.call(paste0, as.data.frame(unname(rejected + 0L)))
}

# Sums (or sums of squares) of the measures of one graph over the trials,
# in the order of measure_labels().
outcome_sums <- function(outcome, counts, m, square) {
  k <- as.double(outcome$count)
  c(
    colSums(outcome$rejected * counts), sum(counts[k > 0]), sum(counts[k == m]),
    sum(counts * if (square) k * k else k), colSums((if (square) outcome$success^2 else outcome$success) * counts)
  )
}

# Sums of squared paired differences (b - a) of every measure.
disagreement_sums <- function(a, b, counts, m) {
  ka <- as.double(a$count)
  kb <- as.double(b$count)
  c(
    colSums((a$rejected != b$rejected) * counts),
    sum(counts[(ka > 0) != (kb > 0)]), sum(counts[(ka == m) != (kb == m)]), sum(counts * (kb - ka)^2),
    colSums((a$success - b$success)^2 * counts)
  )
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
  if (!is.null(a$category)) {
    out$category <- a$category + b$category
    out$joint <- Map(`+`, a$joint, b$joint)
  }
  # Whole-number sums a path adds of its own (the analyses of trials
  # simulated patient by patient, the moments of their statistics), lists
  # of arrays.
  if (!is.null(a$extra)) out$extra <- Map(`+`, a$extra, b$extra)
  if (!is.null(a$moments)) out$moments <- Map(`+`, a$moments, b$moments)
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

# Sums, sums of squares and paired sums of squared differences of the
# measures fixed by the category of a trial: column j of `values`
# (categories x measures) holds the value of measure j in each category.
# With n_g the counts per category of graph g, the sum is v'n_g and the sum
# of squares (v^2)'n_g; a paired difference (b - a) squares to
# sum_kl (v_l - v_k)^2 J_kl, with J the joint counts (category k under a,
# l under b). Whole numbers times the values, summed in a fixed order.
category_tallies <- function(tally, values) {
  rows <- function(f, along) {
    out <- lapply(seq_len(ncol(values)), function(j) vapply(along, function(x) f(values[, j], x), numeric(1)))
    matrix(unlist(out), ncol(values), length(along), byrow = TRUE)
  }
  graphs <- seq_len(ncol(tally$category))
  pairs <- graph_pairs(length(graphs))
  s1 <- rows(function(v, g) sum(v * tally$category[, g]), graphs)
  list(
    s1 = s1, s2 = rows(function(v, g) sum(v * v * tally$category[, g]), graphs),
    d1 = s1[, pairs[, 2], drop = FALSE] - s1[, pairs[, 1], drop = FALSE],
    d2 = rows(function(v, q) sum(outer(v, v, `-`)^2 * tally$joint[[q]]), seq_len(nrow(pairs)))
  )
}

# Mean and its standard error from the sum and sum of squares of n values.
mean_se <- function(s1, s2, n) {
  estimate <- s1 / n
  variance <- if (n > 1) pmax(s2 - s1 * estimate, 0) / (n - 1) else NA_real_ * s1
  list(estimate = estimate, se = sqrt(variance / n))
}

# The tidy table of a tally: one row per graph (or pair "B - A") and
# measure, with columns graph, measure, hypothesis, estimate, se. The
# attribute "values" of `added` (if any; categories x q) gives the values
# per category of its last q measures (category_tallies()).
tally_table <- function(tally, graph_labels, hyp_names, criteria, weighted = list(), added = NULL) {
  labels <- measure_labels(hyp_names, criteria, weighted, added)
  values <- attr(added, "values")
  if (!is.null(values)) {
    extra <- category_tallies(tally, values)
    for (part in c("s1", "s2", "d1", "d2")) tally[[part]] <- rbind(tally[[part]], extra[[part]])
  }
  if (length(weighted)) {
    extra <- weighted_tallies(tally, weighted)
    for (part in c("s1", "s2", "d1", "d2")) tally[[part]] <- rbind(tally[[part]], extra[[part]])
  }
  # One data frame built at once (a grid makes one per scenario): the
  # graphs' columns, then the pairs'.
  pairs <- graph_pairs(length(graph_labels))
  pair_labels <- difference_label(graph_labels[pairs[, 2]], graph_labels[pairs[, 1]])
  columns <- length(graph_labels) + nrow(pairs)
  est <- mean_se(c(tally$s1, tally$d1), c(tally$s2, tally$d2), tally$n)
  data.frame(
    graph = rep(c(graph_labels, pair_labels), each = nrow(labels)),
    measure = rep(labels$measure, columns), hypothesis = rep(labels$hypothesis, columns),
    estimate = est$estimate, se = est$se, stringsAsFactors = FALSE
  )
}
