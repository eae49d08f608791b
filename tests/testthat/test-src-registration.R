# The call boundary: argument conversion, its order, and the conditions that
# reach R.

G2 <- rbind(c(0, 1), c(1, 0))
p2 <- matrix(c(0.01, 0.04), 1)

test_that("each routine converts its arguments in its own order, failing with Rcpp's classes and messages", {
  p12 <- matrix(0.01, 1, 2)
  cases <- list(
    # graph_shortcut: pvals, alpha, w, G
    list("graph_shortcut", list(c(0.01, 0.04), 0.05, c(.5, .5), G2),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list("graph_shortcut", list(p2, c(0.05, 0.1), c(.5, .5), G2),
         "Rcpp::not_compatible", single_value(2)),
    list("graph_shortcut", list(p2, NULL, c(.5, .5), G2),
         "Rcpp::not_compatible", single_value(0)),
    list("graph_shortcut", list(p2, "0.05", c(.5, .5), G2),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    list("graph_shortcut", list(p2, 0.05, c(.5, .5), as.data.frame(G2)),
         "Rcpp::not_compatible", not_compatible("list", "double")),
    list("graph_shortcut", list(p2, 0.05, c(.5, .5), matrix("a", 2, 2)),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    list("graph_shortcut", list(p2, 0.05, list(.5, .5), G2),
         "Rcpp::not_compatible", not_compatible("list", "double")),
    list("graph_shortcut", list(p2, 0.05, sum, G2),
         "Rcpp::not_compatible", not_compatible("builtin", "double")),
    list("graph_shortcut", list(p2, 0.05, c(.5, .5), globalenv()),
         "Rcpp::not_compatible", not_compatible("environment", "double")),
    # pvals is converted first, so its failure wins over a bad alpha
    list("graph_shortcut", list("p", "a", c(.5, .5), G2),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    # graph_shortcut_parallel: the first four left to right, then grain_size,
    # then num_threads
    list("graph_shortcut_parallel", list(p12, 0.05, c(.5, .5), G2, "a", 1:2),
         "Rcpp::not_compatible", single_value(2)),
    list("graph_shortcut_parallel", list(p12, 0.05, c(.5, .5), G2, "a", 1L),
         "Rcpp::not_compatible", not_compatible("character", "integer")),
    list("graph_shortcut_parallel", list(p12, 0.05, "w", list(), "a", 1:2),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    list("graph_shortcut_parallel", list(1, 0.05, "w", list(), "a", 1:2),
         "Rcpp::not_a_matrix", "Not a matrix."),
    # calc_local_weights: G, then w
    list("calc_local_weights", list("a", 1:3), "Rcpp::not_a_matrix", "Not a matrix."),
    list("calc_local_weights", list("a", diag(2)),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    # graph_violation_score_cpp: G, then w
    list("graph_violation_score_cpp", list("a", c(1, 2)), "Rcpp::not_a_matrix", "Not a matrix."),
    list("graph_violation_score_cpp", list("a", diag(2)),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    list("graph_violation_score_cpp", list(c(1, 2), list(1)),
         "Rcpp::not_compatible", not_compatible("list", "double")),
    # esch_population_rcpp: upper, lower, n_params, population_size
    list("esch_population_rcpp", list(1:2, 1L, 0, "a"),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    list("esch_population_rcpp", list(1:2, 1L, 0, 1), "Rcpp::not_compatible", single_value(2)),
    list("esch_population_rcpp", list(1L, "a", 0, 1),
         "Rcpp::not_compatible", not_compatible("character", "integer")),
    # closure_decisions: pvals, member, the five tables, group, kind, gamma,
    # alpha, num_threads, grain_size, left to right
    list("closure_decisions", list(1, "a", 1, 1, 1, 1, 1, "g", 1L, 1, 0.05, 1L, -1L),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list("closure_decisions", list(matrix(0.01), matrix(TRUE), diag(1), diag(1), diag(1), diag(1), diag(1),
                                   "g", "k", 1, 0.05, 1L, -1L),
         "Rcpp::not_compatible", not_compatible("character", "integer")),
    list("closure_decisions", list(matrix(0.01), matrix(TRUE), diag(1), diag(1), diag(1), diag(1), diag(1),
                                   1L, 1L, 1, 1:2, "a", -1L),
         "Rcpp::not_compatible", single_value(2)),
    # simulate_closure_patterns: the trial's key, first, n, mean, root, then
    # member, the five tables, group, kind, gamma, alpha, num_threads,
    # grain_size, left to right
    list("simulate_closure_patterns", list("k", 0, 1L, 1, diag(1), 1, 1, 1, 1, 1, 1, "g", 1L, 1, 0.05, 1L, -1L),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    list("simulate_closure_patterns", list(c(1, 2, 3, 4), 0, 1L, 1, diag(1), TRUE, 1, 1, 1, 1, 1, "g", 1L, 1, 0.05, 1L, -1L),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list("simulate_closure_patterns", list(c(1, 2, 3, 4), 0, 1L, 1, diag(1), matrix(TRUE), diag(1), diag(1), diag(1),
                                           diag(1), diag(1), matrix("g"), "k", 1, 0.05, 1L, -1L),
         "Rcpp::not_compatible", not_compatible("character", "integer")),
    list("simulate_closure_patterns", list(c(1, 2, 3, 4), 0, 1L, 1, diag(1), matrix(TRUE), diag(1), diag(1), diag(1),
                                           diag(1), diag(1), matrix(1L), 1L, 1, "a", 1:2, -1L),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    # closure_adjusted_pvalues: pvals, member, the three tables, group, kind,
    # gamma, extra, intersections, num_threads, grain_size, left to right
    list("closure_adjusted_pvalues", list(1, "a", 1, 1, 1, "g", 1L, 1, 1, TRUE, 1L, -1L),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list("closure_adjusted_pvalues", list(matrix(0.01), matrix(TRUE), diag(1), diag(1), diag(1),
                                          "g", "k", 1, matrix(0, 0, 0), TRUE, 1L, -1L),
         "Rcpp::not_compatible", not_compatible("character", "integer")),
    list("closure_adjusted_pvalues", list(matrix(0.01), matrix(TRUE), diag(1), diag(1), diag(1),
                                          1L, 1L, 1, 1, c(TRUE, FALSE), "a", -1L),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list("closure_adjusted_pvalues", list(matrix(0.01), matrix(TRUE), diag(1), diag(1), diag(1),
                                          1L, 1L, 1, matrix(0, 0, 0), c(TRUE, FALSE), "a", -1L),
         "Rcpp::not_compatible", single_value(2)),
    # simulate_shortcut_counts: table (checked after the conversions), the
    # trial arguments, alpha, w, G, num_threads, grain_size, left to right
    list("simulate_shortcut_counts", list("t", c(1, 2, 3, 4), 0, 1L, 1, diag(1), "a", "w", 1, 1L, -1L),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    list("simulate_shortcut_counts", list("t", c(1, 2, 3, 4), 0, 1L, 1, diag(1), 0.05, matrix(0.5), 1, 1L, -1L),
         "Rcpp::exception", "table must be a table of pattern counts."),
    # normal_union_probabilities: x, then corr
    list("normal_union_probabilities", list(0.01, "a"), "Rcpp::not_a_matrix", "Not a matrix."),
    list("normal_union_probabilities", list(matrix(0.01), matrix("a")),
         "Rcpp::not_compatible", not_compatible("character", "double")),
    # parametric_brackets: weights, corr, alpha, num_threads
    list("parametric_brackets", list(0.5, "a", 1:2, "t"), "Rcpp::not_a_matrix", "Not a matrix."),
    list("parametric_brackets", list(matrix(0.5), list(), 1:2, "t"),
         "Rcpp::not_compatible", not_compatible("list", "double")),
    list("parametric_brackets", list(matrix(0.5), diag(1), 1:2, "t"), "Rcpp::not_compatible", single_value(2)),
    list("parametric_brackets", list(matrix(0.5), diag(1), 0.025, "t"),
         "Rcpp::not_compatible", not_compatible("character", "integer")),
    # esch_mutation_rcpp: upper, lower, candidate
    list("esch_mutation_rcpp", list("a", 0, list()),
         "Rcpp::not_compatible", not_compatible("list", "double"))
  )
  for (case in cases) {
    expect_cpp_error(do.call(native, c(case[[1]], case[[2]])), case[[3]], case[[4]])
  }
})

test_that("accepted argument types are converted without touching the caller's objects", {
  p_int <- matrix(c(0L, 1L), 1)
  before <- p_int
  expect_identical(native("graph_shortcut", p_int, 0.05, c(.5, .5), G2),
                   matrix(c(TRUE, FALSE), 1))
  expect_identical(p_int, before)
  expect_identical(typeof(p_int), "integer")

  # a 1 x 1 matrix, a named number, an integer and a logical all work as alpha
  for (alpha in list(matrix(0.05), c(a = 0.05), 1L, TRUE)) {
    expect_identical(dim(native("graph_shortcut", p2, alpha, c(.5, .5), G2)), c(1L, 2L))
  }
  # raw and logical matrices are numeric matrices after coercion
  expect_identical(native("graph_shortcut", matrix(as.raw(0:1), 1), 0.05, c(.5, .5), G2),
                   matrix(c(TRUE, FALSE), 1))
  expect_identical(native("graph_shortcut", matrix(c(FALSE, TRUE), 1), 0.05, c(.5, .5), G2),
                   matrix(c(TRUE, FALSE), 1))
})

test_that("a coercion warning under options(warn = 2) leaves R in a sound state", {
  pc <- matrix(complex(real = 0.01, imaginary = 1), 1, 2)
  expect_warning(native("graph_shortcut", pc, 0.05, c(.5, .5), G2), "imaginary")
  e <- testthat::capture_error(
    withr::with_options(list(warn = 2), native("graph_shortcut", pc, 0.05, c(.5, .5), G2)))
  expect_s3_class(e, "error")
  # the random-number scope was closed: a seeded draw replays exactly
  withr::local_preserve_seed()
  set.seed(11)
  a <- runif(3)
  set.seed(11)
  native("graph_shortcut", p2, 0.05, c(.5, .5), G2)
  expect_identical(runif(3), a)
})

test_that("every call opens and closes the random-number scope", {
  # Without a random-number state, a routine that opens the scope stores one.
  withr::local_preserve_seed()
  has_seed <- function() exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  drop_seed <- function() if (has_seed()) rm(".Random.seed", envir = globalenv())
  drop_seed()
  expect_false(has_seed())
  native("graph_shortcut", p2, 0.05, c(.5, .5), G2)
  expect_true(has_seed())
  # failed calls close it too
  drop_seed()
  testthat::capture_error(native("graph_shortcut", p2, 0.05, 1, G2))
  expect_true(has_seed())
})

test_that("registered routines reject wrong argument counts before running", {
  expect_error(native("graph_shortcut", p2, 0.05, c(.5, .5)), "expecting 4")
  expect_error(native("graph_shortcut", p2, 0.05, c(.5, .5), G2, 1), "expecting 4")
})

test_that("only registered routines are reachable", {
  expect_error(.Call("R_init_varnel", PACKAGE = "varnel"))
  expect_error(.Call("graph_shortcut", PACKAGE = "varnel"))
})
