# Designs and simulated trials.

test_that("design() converts marginal power to noncentrality and back", {
  d <- design(power = c(0.9, 0.5, 0.2), alpha = 0.025)
  expect_equal(d$noncentrality, stats::setNames(qnorm(0.975) + qnorm(c(0.9, 0.5, 0.2)), c("H1", "H2", "H3")))
  d2 <- design(noncentrality = d$noncentrality, alpha = 0.025)
  expect_equal(d2$power, d$power)
  expect_identical(dimnames(d$corr), list(names(d$power), names(d$power)))
})

test_that("design() takes names from its arguments and recycles scalars", {
  expect_identical(names(design(power = c(a = 0.8, b = 0.7))$power), c("a", "b"))
  d <- design(power = 0.8, corr = 0.3, names = c("x", "y", "z"))
  expect_identical(unname(d$power), rep(0.8, 3))
  expect_identical(d$corr[1, 2], 0.3)
  d <- design(power = c(b = 0.7, a = 0.8), names = c("a", "b"))
  expect_identical(d$power, c(a = 0.8, b = 0.7))
})

test_that("design() refuses bad input with a classed error naming the argument", {
  cases <- list(
    list(args = list(), class = "varnel_error_type", msg = "exactly one"),
    list(args = list(power = 0.8, noncentrality = 2), class = "varnel_error_type", msg = "exactly one"),
    list(args = list(power = 0.8), class = "varnel_error_type", msg = "number of hypotheses"),
    list(args = list(power = c(0.8, 1)), class = "varnel_error_value", msg = "power\\[2\\] is 1.*infinite"),
    list(args = list(power = c(0, 0.8)), class = "varnel_error_value", msg = "power\\[1\\] is 0"),
    list(args = list(power = c(0.8, NA)), class = "varnel_error_value", msg = "finite"),
    list(args = list(power = "a", m = 2), class = "varnel_error_type", msg = "`power` must be numeric"),
    list(args = list(power = 0.8, m = 2, alpha = 1), class = "varnel_error_value", msg = "`alpha` is 1"),
    list(args = list(power = c(0.8, 0.8), corr = diag(3)), class = "varnel_error_type", msg = "disagree"),
    list(args = list(power = 0.8, m = 2, corr = matrix(c(1, 0.5, 0.4, 1), 2)), class = "varnel_error_corr", msg = "not symmetric"),
    list(args = list(power = 0.8, m = 2, corr = matrix(c(2, 0, 0, 1), 2)), class = "varnel_error_corr", msg = "unit diagonal"),
    list(args = list(power = 0.8, m = 2, corr = matrix(c(1, NA, NA, 1), 2)), class = "varnel_error_corr", msg = "finite"),
    list(args = list(power = 0.8, m = 3, corr = -0.9), class = "varnel_error_corr", msg = "equal correlation"),
    list(args = list(power = 0.8, m = 3, corr = matrix(c(1, .9, -.9, .9, 1, .9, -.9, .9, 1), 3)), class = "varnel_error_corr", msg = "positive semidefinite"),
    list(args = list(power = 0.8, names = c("a", "a")), class = "varnel_error_names", msg = "repeats"),
    list(args = list(power = c(a = 0.8, c = 0.7), names = c("a", "b")), class = "varnel_error_names", msg = "\"b\"")
  )
  for (case in cases) {
    expect_error(do.call(design, case$args), case$msg, class = case$class)
  }
})

test_that("corr_root() factors positive definite and singular correlations", {
  for (corr in list(
    diag(3),
    matrix(c(1, 0.5, 0.2, 0.5, 1, 0.3, 0.2, 0.3, 1), 3),
    matrix(1, 3, 3),                                   # three identical endpoints
    matrix(c(1, 1, 0, 1, 1, 0, 0, 0, 1), 3),          # two identical, one apart
    matrix(c(1, -1, -1, 1), 2)                        # perfectly opposite
  )) {
    r <- corr_root(corr)
    expect_equal(crossprod(r), corr, tolerance = 1e-12)
  }
})

test_that("draws do not depend on how trials are split into chunks or threads", {
  d <- design(power = c(0.8, 0.6, 0.7), corr = 0.4)
  root <- corr_root(d$corr)
  key <- c(11, 2^32 - 1, 0, 123456789)
  whole <- draw_trials(key, 0, 1000, d$noncentrality, root)
  parts <- rbind(
    draw_trials(key, 0, 1, d$noncentrality, root),
    draw_trials(key, 1, 333, d$noncentrality, root, threads = 2L),
    draw_trials(key, 334, 666, d$noncentrality, root, threads = 7L)
  )
  expect_identical(parts, whole)
  for (grain in c(1L, 13L, 4096L)) {
    expect_identical(simulate_normal_trials(key, 0, 1000, d$noncentrality, root, 1L, 2L, grain), whole)
  }
  # p-values are the upper tail of the z statistics, bit for bit.
  z <- draw_trials(key, 0, 1000, d$noncentrality, root, pvalues = FALSE)
  expect_identical(pnorm(z, lower.tail = FALSE), whole)
  # Another key, or other trials, give other numbers.
  expect_false(any(draw_trials(key + c(1, 0, 0, 0), 0, 10, d$noncentrality, root) == whole[1:10, ]))
  expect_false(any(draw_trials(key, 10, 10, d$noncentrality, root) == whole[1:10, ]))
})

test_that("set.seed() repeats the key, which takes four uniforms of R's stream", {
  withr::local_seed(42)
  key <- trial_key()
  after <- runif(1)
  withr::local_seed(42)
  u <- runif(5)
  expect_identical(key, floor(u[1:4] * 2^32))
  expect_identical(after, u[5])
  expect_true(all(key == round(key) & key >= 0 & key < 2^32))
})

test_that("native standard normals pass Kolmogorov-Smirnov and have the first four moments", {
  # 10^6 draws here (10^7 in bench/normals.R). With n draws the standard
  # errors of the mean, variance, skewness and excess kurtosis are about
  # sqrt(1 / n), sqrt(2 / n), sqrt(6 / n) and sqrt(24 / n); 4 of them are
  # allowed. The KS test at level 10^-4 rejects a shift of the mean by 0.005
  # (or a change of the standard deviation by 0.007) with power above 0.99.
  n <- 5e5
  z <- as.vector(simulate_normal_trials(c(20261216, 1, 2, 3), 0, n, c(0, 0), diag(2), 0L, 2L, -1L))
  N <- length(z)
  expect_gt(suppressWarnings(ks.test(z, "pnorm")$p.value), 1e-4)
  centred <- z - mean(z)
  moments <- c(
    mean = mean(z), variance = mean(centred^2) - 1,
    skewness = mean(centred^3) / mean(centred^2)^1.5,
    kurtosis = mean(centred^4) / mean(centred^2)^2 - 3
  )
  se <- sqrt(c(1, 2, 6, 24) / N)
  expect_true(all(abs(moments) < 4 * se), label = paste(format(moments / se, digits = 3), collapse = " "))
  # Neighbouring draws of a trial, and of consecutive trials, are uncorrelated.
  zz <- matrix(z, ncol = 2)
  expect_lt(abs(cor(zz[, 1], zz[, 2])), 4 / sqrt(n))
  expect_lt(abs(cor(zz[-1, 1], zz[-n, 1])), 4 / sqrt(n))
})

test_that("simulated z statistics have the design's means and correlation, singular ones too", {
  d <- design(noncentrality = c(1, 2, 0), corr = matrix(c(1, 0.6, 1, 0.6, 1, 0.6, 1, 0.6, 1), 3))
  n <- 20000
  z <- draw_trials(c(3, 1, 4, 1), 0, n, d$noncentrality, corr_root(d$corr), pvalues = FALSE)
  # Standard errors: 1 / sqrt(n) = 0.007 for the means, at most
  # (1 - rho^2) / sqrt(n) = 0.0045 for the correlations; allow 4 of them.
  expect_true(all(abs(colMeans(z) - c(1, 2, 0)) < 4 / sqrt(n)))
  expect_true(all(abs(apply(z, 2, sd) - 1) < 4 * sqrt(0.5 / n)))
  expect_true(all(abs(cor(z)[upper.tri(diag(3))] - c(0.6, 1, 0.6)) < 4 * (1 - 0.36) / sqrt(n)))
  # Identical endpoints stay identical (up to the rounding of the root and
  # of the mean added to one of them).
  expect_equal(z[, 1] - 1, z[, 3], tolerance = 1e-12)
})

test_that("tiny levels keep their precision: quantiles come from the upper tail", {
  for (alpha in c(1e-17, 1e-100)) {
    d <- design(power = 0.8, alpha = alpha, m = 2)
    expect_identical(unname(d$noncentrality), rep(qnorm(alpha, lower.tail = FALSE) + qnorm(0.8), 2))
    expect_equal(unname(d$power), c(0.8, 0.8), tolerance = 1e-12)
  }
  # A fixed sequence of independent tests: P(H1) = 0.9, P(H2) = 0.9 * 0.8.
  set.seed(5)
  res <- graph_power(graph_fixed_sequence(2), power = c(0.9, 0.8), alpha = 1e-17, n_sim = 4000, progress = FALSE)
  est <- res$table[res$table$measure == "power", ]
  expect_true(all(abs(est$estimate - c(0.9, 0.72)) < 4 * est$se))
})

test_that("designs edited by hand are refused on entry", {
  d <- design(power = c(0.8, 0.7), corr = 0.3)
  edits <- list(
    list(function(d) { d$alpha <- 2; d }, "varnel_error_value"),
    list(function(d) { d$alpha <- 0.05; d }, "varnel_error_value"),
    list(function(d) { d$noncentrality[1] <- NA; d }, "varnel_error_value"),
    list(function(d) { d$power <- d$power[1]; d }, "varnel_error_type"),
    list(function(d) { d$corr[1, 2] <- 2; d }, "varnel_error_corr"),
    list(function(d) { dimnames(d$corr) <- NULL; d }, "varnel_error_names"),
    list(function(d) { d$noncentrality <- unname(d$noncentrality); d }, "varnel_error_type")
  )
  g <- graph_bonferroni_holm(c(0.5, 0.5))
  for (k in seq_along(edits)) {
    bad <- edits[[k]][[1]](d)
    expect_error(graph_power(g, design = bad, n_sim = 10, progress = FALSE), class = edits[[k]][[2]], label = k)
    expect_error(graph_optimize(bad, n_sim = 10, generations = 1), class = edits[[k]][[2]], label = k)
    expect_error(print(bad), class = edits[[k]][[2]], label = k)
  }
})
