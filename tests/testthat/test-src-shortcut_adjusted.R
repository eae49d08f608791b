# Adjusted p-values of the shortcut test and the order of its steps, from the
# native routine graph_shortcut_adjusted(): the values of Algorithm 2 of
# Bretz et al. (2009) with the arithmetic of graph_delete(), bit for bit,
# on any number of threads.

G2 <- rbind(c(0, 1), c(1, 0))

# Graphs of the kinds whose arithmetic differs: dense and sparse, with
# weights left unused, with hypotheses of zero weight, with pairs that pass
# everything to each other (denominators 1 - G[i, j] * G[j, i] of 0), the
# equal-weight Holm graph, and entries outside [0, 1].
adjusted_graph <- function(kind, m) {
  switch(kind,
    dense = { g <- graph_random(m); list(w = unname(g$weights), G = unname(g$transitions)) },
    sparse = {
      g <- graph_random(m, sparsity = 0.6, complete = FALSE)
      list(w = unname(g$weights), G = unname(g$transitions))
    },
    zero_weights = {
      g <- random_graph(m)
      g$w[sample(m, max(1, m %/% 3))] <- 0
      g
    },
    pairs = {
      G <- matrix(0, m, m)
      if (m >= 2) {
        for (k in seq(1, m - 1, by = 2)) G[k, k + 1] <- G[k + 1, k] <- 1
        if (m %% 2 == 1) G[m, 1] <- 1
      }
      list(w = rep(1 / m, m), G = G)
    },
    holm = { g <- graph_bonferroni_holm(rep(1 / m, m)); list(w = unname(g$weights), G = unname(g$transitions)) },
    wild = random_graph(m, wild = TRUE)
  )
}

# P-values with ties, NA, 0 and 1 among continuous ones.
adjusted_pvalues <- function(n, m) {
  values <- c(0, 1, 0.001, 0.01, 0.025, 0.05, NA, runif(5, 0, 0.1))
  p <- matrix(runif(n * m, 0, 0.08), n, m)
  special <- sample(length(p), length(p) %/% 3)
  p[special] <- sample(values, length(special), replace = TRUE)
  p
}

test_that("hand-worked trials: ratios, the running maximum, the cap, NA, zero weights and zero denominators", {
  third <- 1 / 3
  pairs3 <- rbind(c(0, 1, 0), c(1, 0, 0), c(1, 0, 0))
  cases <- list(
    list("one hypothesis", 0.3, 1, matrix(0), 0.3, 1L),
    list("one hypothesis, NA", NA, 1, matrix(0), NA_real_, 1L),
    list("one hypothesis without weight, p = 0 (0 / 0)", 0, 0, matrix(0), 1, 1L),
    list("Holm", c(0.01, 0.04), c(.5, .5), G2, c(0.02, 0.04), 1:2),
    list("Holm, the second first", c(0.04, 0.01), c(.5, .5), G2, c(0.04, 0.02), 2:1),
    list("a tie goes to the first", c(0.02, 0.02), c(.5, .5), G2, c(0.04, 0.04), 1:2),
    list("capped at 1", c(0.8, 0.9), c(.5, .5), G2, c(1, 1), 1:2),
    list("NA last, its value NA", c(NA, 0.01), c(.5, .5), G2, c(NA, 0.02), 2:1),
    list("p = 0 with weight", c(0.3, 0), c(.5, .5), G2, c(0.3, 0), 2:1),
    list("no weight left: 1, in the hypotheses' order", c(0.01, 0.001), c(1, 0), matrix(0, 2, 2),
         c(0.01, 1), 1:2),
    list("zero denominator: row deleted", c(0.01, 0.2, 0.03), c(third, third, third), pairs3,
         c(0.03, 0.2, 0.09), c(1L, 3L, 2L))
  )
  for (case in cases) {
    res <- graph_shortcut_adjusted(matrix(case[[2]], 1), case[[3]], case[[4]], 1L, -1L)
    expect_equal(res$adjusted, matrix(case[[5]], 1), tolerance = 1e-14, label = case[[1]])
    expect_identical(res$sequence, matrix(case[[6]], 1), label = case[[1]])
  }
})

test_that("every kind of graph gives the step-by-step values bit for bit, for m = 1 to 100", {
  withr::local_seed(4711)
  kinds <- c("dense", "sparse", "zero_weights", "pairs", "holm", "wild")
  for (m in c(1, 2, 3, 5, 8, 20, 100)) {
    n <- if (m >= 100) 6 else 60
    for (kind in kinds) {
      g <- adjusted_graph(kind, m)
      p <- adjusted_pvalues(n, m)
      expect_identical(graph_shortcut_adjusted(p, g$w, g$G, 2L, -1L), adjusted_oracle(p, g$w, g$G),
                       label = sprintf("%s graph, m = %d", kind, m))
    }
  }
})

test_that("non-finite and signed-zero inputs follow the same arithmetic", {
  withr::local_seed(77)
  odd <- c(0, -0, 1, NA, NaN, Inf, -Inf, -0.5, 1.5, 1e300, 5e-324)
  for (m in c(2, 3, 6)) {
    for (rep in 1:20) {
      w <- sample(c(runif(m), odd), m)
      G <- matrix(sample(c(runif(m * m), odd), m * m, replace = TRUE), m, m)
      p <- matrix(sample(c(runif(10), odd), 8 * m, replace = TRUE), 8, m)
      expected <- adjusted_oracle(p, w, G)
      res <- graph_shortcut_adjusted(p, w, G, 1L, -1L)
      expect_true(identical(res, expected, num.eq = FALSE), label = sprintf("m = %d, draw %d", m, rep))
    }
  }
})

test_that("the result does not depend on the threads or the grain", {
  withr::local_seed(99)
  for (shape in list(c(1, 1), c(40, 3), c(333, 7), c(50, 30))) {
    n <- shape[1]
    m <- shape[2]
    g <- adjusted_graph("sparse", m)
    p <- adjusted_pvalues(n, m)
    expected <- graph_shortcut_adjusted(p, g$w, g$G, 1L, -1L)
    for (threads in c(2L, 3L, 8L)) {
      for (grain in c(-1L, 1L, 3L, n + 10L)) {
        expect_identical(graph_shortcut_adjusted(p, g$w, g$G, threads, grain), expected,
                         label = sprintf("n = %d, m = %d, threads = %d, grain = %d", n, m, threads, grain))
      }
    }
  }
})

test_that("valid graphs: every step is taken once, adjusted p-values rise along the steps within [p, 1] and fall below alpha where the shortcut test rejects", {
  withr::local_seed(5)
  for (m in c(2, 4, 9, 25)) {
    g <- graph_random(m, sparsity = 0.3)
    p <- matrix(runif(300 * m, 0, 0.1), 300, m)
    res <- graph_shortcut_adjusted(p, g$weights, g$transitions, 2L, -1L)
    for (r in seq_len(nrow(p))) {
      s <- res$sequence[r, ]
      expect_identical(sort(s), seq_len(m))
      expect_false(is.unsorted(res$adjusted[r, s]))
    }
    expect_true(all(res$adjusted <= 1))
    # weights summing to 1 may exceed it by a few ulps
    expect_true(all(res$adjusted >= p * (1 - 1e-12)))
    for (alpha in c(0.01, 0.025, 0.05)) {
      expect_identical(res$adjusted < alpha, graph_shortcut(p, alpha, g$weights, g$transitions))
    }
  }
})

test_that("graph_test() returns these adjusted p-values with names, and the order of rejection of one trial", {
  withr::local_seed(8)
  g <- graph_random(6, sparsity = 0.2)
  p <- adjusted_pvalues(50, 6)
  expected <- adjusted_oracle(p, unname(g$weights), unname(g$transitions))
  res <- graph_test(g, p, adjusted = TRUE, threads = 2)
  expect_identical(res$adjusted_p, `dimnames<-`(expected$adjusted, list(NULL, names(g$weights))))
  one <- c(0.001, 0.03, 0.004, 0.2, 0.012, 0.0005)
  single <- graph_test(g, one, alpha = 0.025)
  steps <- adjusted_oracle_row(one, unname(g$weights), unname(g$transitions))
  expect_identical(single$adjusted_p, stats::setNames(steps$adjusted, names(g$weights)))
  expect_identical(single$order, names(g$weights)[steps$sequence[steps$adjusted[steps$sequence] < 0.025]])
})

test_that("empty inputs give empty results", {
  empty <- function(n, m) list(adjusted = matrix(numeric(0), n, m), sequence = matrix(integer(0), n, m))
  expect_identical(graph_shortcut_adjusted(matrix(numeric(0), 0, 3), rep(1 / 3, 3), diag(3), 2L, -1L),
                   empty(0, 3))
  # no hypotheses: the default grain must not divide by m^3 = 0
  expect_identical(graph_shortcut_adjusted(matrix(numeric(0), 5, 0), numeric(0), matrix(0, 0, 0), 2L, -1L),
                   empty(5, 0))
})

test_that("checks come in the order G, w, num_threads, grain_size", {
  p <- matrix(0.01, 3, 2)
  cases <- c(bad_parallel_arguments(G2), list(
    list(w = 1, G = matrix(0, 2, 3), threads = 1L, grain = 1L, msg = boundary_messages$G),
    list(w = c(.5, .5), G = G2, threads = NA_integer_, grain = 5L, msg = boundary_messages$threads),
    list(w = c(.5, .5), G = G2, threads = NA_real_, grain = 5L, msg = boundary_messages$threads)
  ))
  for (case in cases) {
    expect_cpp_error(graph_shortcut_adjusted(p, case$w, case$G, case$threads, case$grain),
                     "Rcpp::exception", case$msg)
  }
  # negative grains select the default rule
  for (grain in c(-1L, -100L)) {
    expect_identical(graph_shortcut_adjusted(p, c(.5, .5), G2, 2L, grain)$sequence,
                     matrix(c(1L, 1L, 1L, 2L, 2L, 2L), 3, 2))
  }
})

test_that("arguments are converted pvals, w, G, grain_size, num_threads, failing with Rcpp's classes and messages", {
  p12 <- matrix(0.01, 1, 2)
  cases <- list(
    list(list(c(0.01, 0.04), c(.5, .5), G2, 1L, -1L), "Rcpp::not_a_matrix", "Not a matrix."),
    list(list(matrix("a", 1, 2), c(.5, .5), G2, 1L, -1L),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    list(list(p12, list(.5, .5), G2, 1L, -1L), "Rcpp::not_compatible", not_compatible("list", "double")),
    list(list(p12, c(.5, .5), as.data.frame(G2), 1L, -1L),
         "Rcpp::not_compatible", not_compatible("list", "double")),
    list(list(p12, c(.5, .5), c(0, 1, 1, 0), 1L, -1L), "Rcpp::not_a_matrix", "Not a matrix."),
    list(list(p12, c(.5, .5), G2, "a", 1:2), "Rcpp::not_compatible", single_value(2)),
    list(list(p12, c(.5, .5), G2, "a", 1L), "Rcpp::not_compatible", not_compatible("character", "integer")),
    list(list(p12, c(.5, .5), G2, NULL, 1L), "Rcpp::not_compatible", single_value(0)),
    # pvals is converted first, so its failure wins over the others
    list(list("p", "w", list(), "a", 1:2), "Rcpp::not_compatible", not_compatible("character", "double"))
  )
  for (case in cases) {
    expect_cpp_error(do.call(native, c("graph_shortcut_adjusted", case[[1]])), case[[2]], case[[3]])
  }
  expect_error(native("graph_shortcut_adjusted", p12, c(.5, .5), G2, 1L), "expecting 5")
  # integer, logical and raw inputs are converted without touching the caller's objects
  p_int <- matrix(c(0L, 1L), 1)
  before <- p_int
  res <- native("graph_shortcut_adjusted", p_int, c(TRUE, FALSE), matrix(as.raw(c(0, 1, 1, 0)), 2), 1, -1)
  expect_identical(res, list(adjusted = matrix(c(0, 1), 1), sequence = matrix(1:2, 1)))
  expect_identical(p_int, before)
})

test_that("fuzzed calls return well-formed results or R errors", {
  calls <- as.integer(Sys.getenv("VARNEL_FUZZ_CALLS", "1200"))
  seed <- as.integer(Sys.getenv("VARNEL_FUZZ_SEED", "20261216"))
  problems <- run_fuzz(calls, seed, "graph_shortcut_adjusted")
  expect_identical(problems, character(0))
})

test_that("graph_test(): a hypothesis is rejected exactly when its adjusted p-value lies below alpha", {
  # P-values at the levels the test reaches, give or take a few units in the
  # last place, where p < alpha * w and p / w < alpha can round apart.
  withr::local_seed(5)
  w3 <- runif(3)
  G3 <- matrix(runif(9), 3, 3)
  diag(G3) <- 0
  uneven <- graph(w3 / sum(w3), G3 / rowSums(G3))
  moved_any <- 0
  for (g in list(graph_two_doses(), graph_bonferroni_holm(rep(1 / 3, 3)), graph_random(5), uneven)) {
    m <- length(g$weights)
    w <- unname(g$weights)
    G <- unname(g$transitions)
    levels <- 0.025 * w
    second <- 0.025 * w + 0.025 * w[1] * G[1, ]
    wiggle <- 1 + (-8:8) * .Machine$double.eps
    near <- function(at, j) t(vapply(wiggle, function(f) { p <- runif(m, 0.2, 0.9); p[j] <- at[j] * f; p[1] <- if (j == 1) p[1] else 1e-4; p }, numeric(m)))
    p <- do.call(rbind, c(lapply(seq_len(m), near, at = levels), lapply(seq_len(m)[-1], near, at = second)))
    res <- graph_test(g, p, adjusted = TRUE, threads = 1)
    expect_identical(unname(res$rejected), unname(res$adjusted_p < 0.025))
    # Moved only where the two disagreed, and then by less than a unit in the last place of alpha.
    raw <- graph_shortcut_adjusted(p, w, G, 1L, -1L)$adjusted
    moved <- raw != res$adjusted_p
    moved_any <- moved_any + sum(moved)
    expect_true(all(abs(raw[moved] - 0.025) <= 8 * .Machine$double.eps * 0.025))
  }
  # Uneven weights round apart at the boundary: the rule has work to do.
  expect_gt(moved_any, 0)
})

test_that("the adjusted p-values and graph_delete() share the shortcut test's graph update", {
  withr::local_seed(6)
  g <- graph_random(6)
  w <- unname(g$weights)
  G <- unname(g$transitions)
  step <- graph_update_oracle(w, G, 2)
  deleted <- graph_delete(g, 2)
  expect_identical(unname(deleted$weights), step$w[-2])
  expect_identical(unname(deleted$transitions), step$G[-2, -2])
})
