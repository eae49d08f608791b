# Population and mutation operators of the evolutionary search.

population <- function(size, n_params, lower, upper) {
  native("esch_population_rcpp", size, n_params, lower, upper)
}
mutation <- function(candidate, lower, upper) native("esch_mutation_rcpp", candidate, lower, upper)

test_that("a population replays R's uniforms cell by cell, individuals first", {
  lower <- c(0, -1, 5)
  upper <- c(1, 1, 5)  # equal bounds give the bound and still use draws
  set.seed(99)
  expected <- matrix(0, 4, 3)
  for (i in 1:4) for (j in 1:3) expected[i, j] <- randcauchy_replay(lower[j], upper[j])
  after_expected <- runif(2)
  set.seed(99)
  pop <- population(4L, 3L, lower, upper)
  expect_identical(pop, expected)
  expect_identical(runif(2), after_expected)
  expect_identical(attributes(pop), list(dim = c(4L, 3L)))
  expect_true(all(pop[, 3] == 5))
  expect_true(all(pop[, 1] > 0 & pop[, 1] <= 1))
})

test_that("the same seed gives identical populations and mutations", {
  set.seed(5)
  a <- population(10L, 4L, rep(0, 4), rep(1, 4))
  ma <- mutation(a[1, ], rep(0, 4), rep(1, 4))
  set.seed(5)
  b <- population(10L, 4L, rep(0, 4), rep(1, 4))
  mb <- mutation(b[1, ], rep(0, 4), rep(1, 4))
  expect_identical(a, b)
  expect_identical(ma, mb)
})

test_that("randcauchy folds the Cauchy variate as defined", {
  # Reversed bounds land between them; NaN bounds give NaN.
  set.seed(8)
  expected <- randcauchy_replay(3, 1)
  set.seed(8)
  v <- population(1L, 1L, 3, 1)
  expect_identical(v[1, 1], expected)
  expect_true(v[1, 1] >= 1 && v[1, 1] < 3)
  expect_true(is.nan(population(1L, 1L, NaN, 1)[1, 1]))
  # the fold of z: u = 0.5 gives exactly the middle, 0.25 and 0.75 about 0.1 and 0.6
  fold <- function(u) {
    z <- tan((u - 0.5) * 3.141592653589793)
    (if (z < 0) -z else z + 5) / 10
  }
  expect_identical(fold(0.5) * 10, 5)
  expect_equal(fold(0.25), 0.1)
  expect_equal(fold(0.75), 0.6)
})

test_that("sizes of zero draw nothing; negative sizes are refused", {
  for (dims in list(c(0L, 3L), c(3L, 0L), c(0L, 0L))) {
    set.seed(1)
    res <- population(dims[1], dims[2], c(0, 0, 0), c(1, 1, 1))
    expect_identical(attributes(res), list(dim = dims))
    expect_identical(typeof(res), "double")
    u <- runif(1)
    set.seed(1)
    expect_identical(runif(1), u)
  }
  expect_cpp_error(population(-1L, 2L, 0, 1), "Rcpp::exception", "population_size must be >= 0.")
  expect_cpp_error(population(2L, -1L, 0, 1), "Rcpp::exception", "n_params must be >= 0.")
  e <- catch_error(population(.Machine$integer.max, .Machine$integer.max, 0, 1))
  expect_s3_class(e, "error")
})

test_that("a mutation redraws one coordinate between its bounds", {
  cand <- c(a = 0.5, b = 0.25, c = 0.75)
  lower <- c(0, 10, 20)
  upper <- c(1, 11, 21)
  set.seed(123)
  k <- as.integer(runif(1, 0, 3))
  value <- randcauchy_replay(lower[k + 1], upper[k + 1])
  after <- runif(1)
  set.seed(123)
  res <- mutation(cand, lower, upper)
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
  expect_identical(mutation(7, 2, 3), v)
})

test_that("short bounds and an empty candidate warn and stay inside the vectors", {
  set.seed(2)
  warnings <- collect_warnings(pop <- population(2L, 2L, c(0, 0), 1))
  expect_identical(warnings, rep(subscript_warning(1, 1), 2))
  expect_true(all(is.nan(pop[, 2])))
  expect_false(anyNA(pop[, 1]))

  empty <- structure(numeric(0), names = character(0), note = "kept")
  res <- suppressWarnings(mutation(empty, numeric(0), numeric(0)))
  expect_identical(res, empty)
  expect_warning(mutation(numeric(0), 0, 1), subscript_warning(0, 0), fixed = TRUE)
})

test_that("a warning turned into an error closes the random-number scope", {
  old <- options(warn = 2)
  e <- catch_error(population(3L, 2L, 0, c(1, 1)))
  options(old)
  expect_s3_class(e, "error")
  set.seed(77)
  a <- runif(5)
  set.seed(77)
  expect_identical(runif(5), a)
  # draws made before the failure stay consumed
  set.seed(77)
  old <- options(warn = 2)
  catch_error(population(1L, 2L, 0, c(1, 1)))
  options(old)
  expect_false(identical(runif(1), a[1]))
})

test_that("conversion order of the operators", {
  expect_cpp_error(population(1:2, 1L, 0, "a"), "Rcpp::not_compatible", not_compatible("character", "double"))
  expect_cpp_error(population(1:2, 1L, 0, 1), "Rcpp::not_compatible", single_value(2))
  expect_cpp_error(population(1L, "a", 0, 1), "Rcpp::not_compatible", not_compatible("character", "integer"))
  expect_cpp_error(mutation("a", 0, list()), "Rcpp::not_compatible", not_compatible("list", "double"))
})
