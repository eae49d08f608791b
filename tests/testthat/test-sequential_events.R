# Spending over the analyses a hypothesis is tested at, the power of one
# hypothesis' sequential test and its beta-spending futility bounds.

test_that("spending over tested analyses spends nothing where a hypothesis is not tested", {
  of <- spend_obrien_fleming()
  t <- c(0.3, 0.6, 0.8, 1)
  cases <- list(
    list(tested = c(TRUE, FALSE, TRUE, FALSE), spent = spent_at(of, 0.025, c(0.3, 0.3, 1, 1) / c(0.8, 0.8, 1, 1) * c(1, 1, 0.8, 0.8) / c(0.8, 0.8, 0.8, 0.8))),
    list(tested = c(FALSE, TRUE, FALSE, TRUE), spent = c(0, spent_at(of, 0.025, 0.6), spent_at(of, 0.025, 0.6), 0.025))
  )
  # first case: tested at 0.3 and 0.8, so the fractions over the tested
  # analyses are 0.3 / 0.8 and 1
  cases[[1]]$spent <- c(spent_at(of, 0.025, 0.375), spent_at(of, 0.025, 0.375), 0.025, 0.025)
  for (cs in cases) {
    s <- spend_over_tested(of, t, cs$tested)
    expect_equal(spent_at(s, 0.025, t), cs$spent, tolerance = 1e-15)
    b <- gs_boundaries(s, t, 0.025)
    expect_identical(is.finite(b$z), cs$tested)
  }
  expect_identical(spend_over_tested(of, t, rep(TRUE, 4)), of)
})

test_that("the sequential power is the multivariate normal crossing probability", {
  expect_equal(sequential_power(1.96, 1, matrix(1)), stats::pnorm(1 - 1.96))
  corr <- matrix(c(1, sqrt(0.5), sqrt(0.5), 1), 2)
  z <- c(2.8, 1.98)
  mean <- c(2, 2 * sqrt(2))
  miss <- mvtnorm::pmvnorm(upper = z - mean, corr = corr, algorithm = mvtnorm::TVPACK())
  expect_equal(sequential_power(z, mean, corr), 1 - as.numeric(miss), tolerance = 1e-8)
  expect_equal(sequential_power(c(Inf, 1.96), mean, corr), stats::pnorm(mean[2] - 1.96))
  # with a futility bound at the first analysis the power can only drop
  expect_lt(sequential_power(z, mean, corr, lower = c(1, -Inf)), sequential_power(z, mean, corr))
})

test_that("futility bounds solve the beta spent at each analysis", {
  corr <- outer(sqrt(c(1 / 3, 2 / 3, 1)), sqrt(c(1 / 3, 2 / 3, 1)), function(a, b) pmin(a, b) / pmax(a, b))
  t <- c(1 / 3, 2 / 3, 1)
  z <- gs_boundaries(spend_obrien_fleming(), t, 0.025)$z
  mean <- 3 * sqrt(t)
  beta <- 1 - sequential_power(z, mean, corr)
  hsd <- spend_hwang_shih_decani(-2)
  b <- futility_bounds(hsd, z, mean, corr, t, beta)
  spent <- spent_at(hsd, beta, t)
  expect_equal(stats::pnorm(b[1] - mean[1]), spent[1], tolerance = 1e-8)
  second <- withr::with_seed(1, mvtnorm::pmvnorm(lower = c(b[1], -Inf), upper = c(z[1], b[2]), mean = mean[1:2],
                             corr = corr[1:2, 1:2], algorithm = mvtnorm::GenzBretz(abseps = 1e-9)))
  expect_equal(as.numeric(second), spent[2] - spent[1], tolerance = 1e-5)
  expect_identical(b[3], z[3])
  expect_identical(futility_bounds(hsd, c(Inf, 2), mean[1:2], corr[1:2, 1:2], t[1:2], beta)[1], -Inf)
})
