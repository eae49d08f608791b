# Population and mutation operators of the evolutionary search.

test_that("a population replays R's uniforms cell by cell, individuals first", {
  lower <- c(0, -1, 5)
  upper <- c(1, 1, 5)  # equal bounds give the bound and still use draws
  withr::local_seed(99)
  expected <- matrix(0, 4, 3)
  for (i in 1:4) for (j in 1:3) expected[i, j] <- randcauchy_replay(lower[j], upper[j])
  after_expected <- runif(2)
  set.seed(99)
  pop <- esch_population_rcpp(4L, 3L, lower, upper)
  expect_identical(pop, expected)
  expect_identical(runif(2), after_expected)
  expect_identical(attributes(pop), list(dim = c(4L, 3L)))
  expect_true(all(pop[, 3] == 5))
  expect_true(all(pop[, 1] > 0 & pop[, 1] <= 1))
})

test_that("the same seed gives identical populations and mutations", {
  withr::local_seed(5)
  a <- esch_population_rcpp(10L, 4L, rep(0, 4), rep(1, 4))
  ma <- esch_mutation_rcpp(a[1, ], rep(0, 4), rep(1, 4))
  set.seed(5)
  b <- esch_population_rcpp(10L, 4L, rep(0, 4), rep(1, 4))
  mb <- esch_mutation_rcpp(b[1, ], rep(0, 4), rep(1, 4))
  expect_identical(a, b)
  expect_identical(ma, mb)
})

test_that("randcauchy folds the Cauchy variate as defined", {
  withr::local_preserve_seed()
  # Reversed bounds land between them; NaN bounds give NaN.
  set.seed(8)
  expected <- randcauchy_replay(3, 1)
  set.seed(8)
  v <- esch_population_rcpp(1L, 1L, 3, 1)
  expect_identical(v[1, 1], expected)
  expect_true(v[1, 1] >= 1 && v[1, 1] < 3)
  expect_true(is.nan(esch_population_rcpp(1L, 1L, NaN, 1)[1, 1]))
  # The fold, seen in a population between 0 and 1: each value comes from
  # the next uniform u whose z = tan((u - 0.5) * pi) lies in [-5, 5]. The
  # left half of the Cauchy (u < 0.5) fills (0, 0.5], mirrored; the right
  # half [0.5, 1]; u = 0.25 and 0.75 give about 0.1 and 0.6.
  set.seed(21)
  u <- runif(3000)
  u <- u[abs(tan((u - 0.5) * 3.141592653589793)) <= 5][1:2000]
  set.seed(21)
  f <- esch_population_rcpp(2000L, 1L, 0, 1)[, 1]
  left <- u < 0.5
  expect_true(all(f[left] > 0 & f[left] <= 0.5))
  expect_true(all(f[!left] >= 0.5 & f[!left] <= 1))
  expect_false(is.unsorted(f[left][order(u[left], decreasing = TRUE)]))
  expect_false(is.unsorted(f[!left][order(u[!left])]))
  near <- function(target) f[which.min(abs(u - target))]
  expect_lt(abs(near(0.25) - 0.1), 2e-3)
  expect_lt(abs(near(0.75) - 0.6), 2e-3)
  # just right of the middle: just above 0.5; just left of it: just above 0
  expect_lt(f[!left][which.min(u[!left])] - 0.5, 2e-3)
  expect_lt(f[left][which.max(u[left])], 2e-3)
})

test_that("sizes of zero draw nothing; negative sizes are refused", {
  withr::local_preserve_seed()
  for (dims in list(c(0L, 3L), c(3L, 0L), c(0L, 0L))) {
    set.seed(1)
    res <- esch_population_rcpp(dims[1], dims[2], c(0, 0, 0), c(1, 1, 1))
    expect_identical(attributes(res), list(dim = dims))
    expect_identical(typeof(res), "double")
    u <- runif(1)
    set.seed(1)
    expect_identical(runif(1), u)
  }
  expect_cpp_error(esch_population_rcpp(-1L, 2L, 0, 1), "Rcpp::exception", "population_size must be >= 0.")
  expect_cpp_error(esch_population_rcpp(2L, -1L, 0, 1), "Rcpp::exception", "n_params must be >= 0.")
  e <- testthat::capture_error(esch_population_rcpp(.Machine$integer.max, .Machine$integer.max, 0, 1))
  expect_s3_class(e, "error")
})

test_that("a mutation redraws one coordinate between its bounds", {
  cand <- c(a = 0.5, b = 0.25, c = 0.75)
  lower <- c(0, 10, 20)
  upper <- c(1, 11, 21)
  withr::local_seed(123)
  k <- as.integer(runif(1, 0, 3))
  value <- randcauchy_replay(lower[k + 1], upper[k + 1])
  after <- runif(1)
  set.seed(123)
  res <- esch_mutation_rcpp(cand, lower, upper)
  expected <- cand
  expected[k + 1] <- value
  expect_identical(res, expected)
  expect_identical(runif(1), after)
  expect_identical(cand, c(a = 0.5, b = 0.25, c = 0.75))
  # length 1 always mutates element 0 and still takes the index draw
  set.seed(4)
  invisible(runif(1, 0, 1))
  v <- randcauchy_replay(2, 3)
  set.seed(4)
  expect_identical(esch_mutation_rcpp(7, 2, 3), v)
})

test_that("short bounds and an empty candidate warn and stay inside the vectors", {
  withr::local_seed(2)
  warnings <- testthat::capture_warnings(pop <- esch_population_rcpp(2L, 2L, c(0, 0), 1))
  expect_identical(warnings, rep(subscript_warning(1, 1), 2))
  expect_true(all(is.nan(pop[, 2])))
  expect_false(anyNA(pop[, 1]))

  empty <- structure(numeric(0), names = character(0), note = "kept")
  res <- suppressWarnings(esch_mutation_rcpp(empty, numeric(0), numeric(0)))
  expect_identical(res, empty)
  expect_warning(esch_mutation_rcpp(numeric(0), 0, 1), subscript_warning(0, 0), fixed = TRUE)
})

test_that("a warning turned into an error closes the random-number scope", {
  e <- testthat::capture_error(
    withr::with_options(list(warn = 2), esch_population_rcpp(3L, 2L, 0, c(1, 1))))
  expect_s3_class(e, "error")
  withr::local_seed(77)
  a <- runif(5)
  set.seed(77)
  expect_identical(runif(5), a)
  # draws made before the failure stay consumed
  set.seed(77)
  testthat::capture_error(
    withr::with_options(list(warn = 2), esch_population_rcpp(1L, 2L, 0, c(1, 1))))
  expect_false(identical(runif(1), a[1]))
})
