# Expected events, analysis times and the illness-death model against
# closed forms written here independently, numerical integration and
# patient-level simulations.

# Events by calendar time t of exponential events (hazard lambda, dropout
# eta) among patients entering at rate a on [0, T]: a lambda / kappa (w -
# (exp(-kappa (t - w)) - exp(-kappa t)) / kappa), w = min(t, T).
exponential_events <- function(t, a, T, lambda, eta) {
  kappa <- lambda + eta
  w <- pmin(t, T)
  a * lambda / kappa * (w - (exp(-kappa * (t - w)) - exp(-kappa * t)) / kappa)
}

one_endpoint_model <- function(endpoint, enrollment, ratio = 1) {
  event_model_from_parts(enrollment, populations_single(), list(endpoint), list(analysis_time(time = 10)),
                         list(H = hypothesis_logrank(endpoint$names)), ratio)
}

test_that("expected events of an exponential endpoint match the closed form", {
  cases <- data.frame(rate = c(20, 35), n = c(400, 700), median = c(10, 14), hr = c(0.7, 1), dropout = c(0, 0.05))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    ep <- endpoint_piecewise("OS", median = cs$median, hazard_ratio = cs$hr, dropout = cs$dropout)
    model <- one_endpoint_model(ep, enroll_piecewise(cs$rate, Inf, n_max = cs$n))
    t <- c(5, cs$n / cs$rate, 30, 60)
    eta <- -log(1 - cs$dropout) / 12
    lambda <- log(2) / cs$median
    oracle <- exponential_events(t, cs$rate / 2, cs$n / cs$rate, lambda, eta) +
      exponential_events(t, cs$rate / 2, cs$n / cs$rate, lambda * cs$hr, eta)
    got <- expected_events_total(model, event_kernels(model), "OS", 1L, t)
    expect_equal(got, oracle, tolerance = 1e-10)
  }
})

test_that("piecewise hazards over a ramp-up match numerical integration", {
  ep <- endpoint_piecewise("PFS", hazard = c(0.1, 0.05, 0.08), hazard_ratio = c(0.6, 0.7, 0.9),
                           cuts = c(0, 4, 12), dropout_hazard = c(0.004, 0.006))
  enr <- enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = 500)
  model <- one_endpoint_model(ep, enr, ratio = 2)
  # the observed-event distribution by numerical integration of the density
  density <- function(u, lambda, eta) {
    cuts <- c(0, 4, 12)
    p <- findInterval(u, cuts)
    H <- cumsum(c(0, diff(cuts) * (lambda + eta)[1:2]))
    (lambda[p]) * exp(-(H[p] + (lambda + eta)[p] * (u - cuts[p])))
  }
  cdf <- function(v, lambda, eta) vapply(v, function(x) {
    ends <- sort(unique(c(0, c(4, 12)[c(4, 12) < x], max(x, 0))))
    sum(vapply(seq_len(length(ends) - 1L), function(i) {
      stats::integrate(density, ends[i], ends[i + 1L], lambda = lambda, eta = eta, rel.tol = 1e-11)$value
    }, 0))
  }, 0)
  entry_rate <- function(s) ifelse(s < 3, 5, ifelse(s < 6, 15, 30)) * (s < accrual_end(model$enrollment))
  arms <- list(list(c(0.1, 0.05, 0.08), 0.004, 1 / 3), list(c(0.06, 0.035, 0.072), 0.006, 2 / 3))
  for (t in c(8, 20, 40)) {
    oracle <- sum(vapply(arms, function(a) {
      a[[3]] * stats::integrate(function(s) entry_rate(s) * cdf(t - s, a[[1]], a[[2]]), 0, t,
                                subdivisions = 400L, rel.tol = 1e-9)$value
    }, 0))
    expect_equal(expected_events_total(model, event_kernels(model), "PFS", 1L, t), oracle, tolerance = 1e-6)
  }
  kernels <- event_kernels(model)
  d <- 123.4
  t <- time_of_events(model, kernels, "PFS", 1L, d)
  expect_equal(expected_events_total(model, kernels, "PFS", 1L, t), d, tolerance = 1e-9)
  expect_identical(time_of_events(model, kernels, "PFS", 1L, 1e4), Inf)
})

test_that("expected events agree with a patient-level simulation", {
  ep <- endpoint_piecewise("OS", hazard = c(0.06, 0.03), hazard_ratio = 0.75, cuts = c(0, 10), dropout = 0.1)
  enr <- enroll_piecewise(c(10, 40), c(5, Inf), n_max = 600)
  model <- one_endpoint_model(ep, enr)
  n <- 2e5
  withr::with_seed(3, {
    entry <- enrollment_quantile(model$enrollment, stats::runif(n))
    arm <- stats::runif(n) < 0.5
    u <- stats::rexp(n)
    # piecewise exponential by inversion of the cumulative hazard
    h1 <- ifelse(arm, 0.75, 1) * 0.06
    h2 <- ifelse(arm, 0.75, 1) * 0.03
    time <- ifelse(u < 10 * h1, u / h1, 10 + (u - 10 * h1) / h2)
    drop <- stats::rexp(n, -log(0.9) / 12)
  })
  for (t in c(15, 30)) {
    observed <- time <= pmin(drop, t - entry)
    estimate <- mean(observed) * 600
    se <- sd(observed) * 600 / sqrt(n)
    expect_lt(abs(expected_events_total(model, event_kernels(model), "OS", 1L, t) - estimate), 4 * se)
  }
})

test_that("the illness-death model has the medians it was solved from", {
  h <- illness_death_hazards(6, 15, 0.25)
  expect_equal(unname(h["h02"] / (h["h01"] + h["h02"])), 0.25)
  expect_equal(os_survival(15, h[["h01"]], h[["h02"]], h[["h12"]]), 0.5, tolerance = 1e-10)
  withr::with_seed(4, {
    n <- 2e5
    t01 <- stats::rexp(n, h[["h01"]])
    t02 <- stats::rexp(n, h[["h02"]])
    pfs <- pmin(t01, t02)
    os <- ifelse(t01 < t02, t01 + stats::rexp(n, h[["h12"]]), t02)
  })
  # the median of n draws has standard error 1 / (2 f(m) sqrt(n))
  se_pfs <- 1 / (2 * (log(2) / 6 * 0.5) * sqrt(n))
  expect_lt(abs(median(pfs) - 6), 4 * se_pfs)
  f_os <- (os_survival(15 - 0.01, h[["h01"]], h[["h02"]], h[["h12"]]) -
             os_survival(15 + 0.01, h[["h01"]], h[["h02"]], h[["h12"]])) / 0.02
  expect_lt(abs(median(os) - 15), 4 / (2 * f_os * sqrt(n)))
  # the observed OS events of the model (closed form) against the same draws
  ep <- endpoint_illness_death(pfs_median = 6, os_median = 15, death_share = 0.25, dropout = 0.1)
  model <- event_model_from_parts(enroll_piecewise(20, Inf, n_max = 400), populations_single(), list(ep),
                                  list(analysis_time(time = 10)), list(H = hypothesis_logrank("OS")), 1)
  k <- event_kernels(model)$OS[[1]][[1]]
  drop <- withr::with_seed(5, stats::rexp(n, -log(0.9) / 12))
  for (u in c(6, 24)) {
    observed <- os <= pmin(drop, u)
    expect_lt(abs(k$F(u) - mean(observed)), 4 * sd(observed) / sqrt(n))
  }
  expect_error(illness_death_hazards(10, 8, 0.2), class = "varnel_error_value")
})
