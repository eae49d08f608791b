# Designs from clinical quantities: the means of the z statistics from the
# textbook formulas, the shared-control correlation, names, refusals.

za <- qnorm(0.975)

test_that("each endpoint gives the mean of its z statistic from the textbook formula", {
  n <- 80
  cases <- list(
    continuous = list(ep = endpoint_continuous(delta = 0.4, sd = 1.5), ratio = 1,
                      mean = 0.4 / (1.5 * sqrt(2 / n))),
    continuous_2_to_1 = list(ep = endpoint_continuous(delta = 0.4, sd = 1.5), ratio = 2,
                             mean = 0.4 / (1.5 * sqrt(1 / (2 * n) + 1 / n))),
    binary_unpooled = list(ep = endpoint_binary(control = 0.3, treatment = 0.45), ratio = 1,
                           mean = 0.15 / sqrt((0.45 * 0.55 + 0.3 * 0.7) / n)),
    binary_2_to_1 = list(ep = endpoint_binary(control = 0.3, treatment = 0.45), ratio = 2,
                         mean = 0.15 / sqrt(0.45 * 0.55 / (2 * n) + 0.3 * 0.7 / n)),
    survival_events = list(ep = endpoint_survival(0.7, event_prob = 0.6), ratio = 1,
                           mean = -log(0.7) * sqrt(0.6 * 2 * n / 4)),
    survival_2_to_1 = list(ep = endpoint_survival(0.7, event_prob = 0.6), ratio = 2,
                           mean = -log(0.7) * sqrt(0.6 * 3 * n * 2 / 9))
  )
  for (label in names(cases)) {
    k <- cases[[label]]
    d <- design_trial(k$ep, n = n, ratio = k$ratio)
    expect_equal(unname(d$noncentrality), k$mean, tolerance = 1e-12, label = label)
    expect_equal(d$trial$total, n * (1 + k$ratio), label = label)
  }
})

test_that("the events formula with uniform accrual and exponential survival", {
  # Control median 12: hazard log(2) / 12; accrual 18, follow-up 12.
  h <- log(2) / 12
  p <- function(h) 1 - (exp(-h * 12) - exp(-h * 30)) / (h * 18)
  # The same by numerical integration over the entry time.
  integrated <- integrate(function(u) 1 - exp(-h * (30 - u)), 0, 18)$value / 18
  expect_equal(p(h), integrated, tolerance = 1e-8)
  d <- design_trial(endpoint_survival(0.75, control_median = 12, accrual = 18, follow_up = 12), n = 150)
  events <- 150 * (p(h) + p(0.75 * h))
  expect_equal(unname(d$noncentrality), -log(0.75) * sqrt(events / 4), tolerance = 1e-12)
  d0 <- design_trial(endpoint_survival(0.75, control_median = 12, accrual = 0, follow_up = 12), n = 150)
  events0 <- 150 * (2 - exp(-h * 12) - exp(-0.75 * h * 12))
  expect_equal(unname(d0$noncentrality), -log(0.75) * sqrt(events0 / 4), tolerance = 1e-12)
})

test_that("several arms and endpoints: names, order, Kronecker correlation", {
  d <- design_trial(
    list(P = endpoint_binary(0.3, c(0.5, 0.45)), S = endpoint_continuous(c(5, 3), sd = 10)),
    n = 100, ratio = c(1, 2), endpoint_corr = 0.4
  )
  expect_identical(names(d$noncentrality), c("P1", "P2", "S1", "S2"))
  c12 <- sqrt(2 / (2 * 3))
  arm <- matrix(c(1, c12, c12, 1), 2)
  expect_equal(unname(d$corr), kronecker(matrix(c(1, 0.4, 0.4, 1), 2), arm), tolerance = 1e-15)
  expect_equal(unname(d$noncentrality[3:4]), c(5, 3) / (10 * sqrt(1 / (c(1, 2) * 100) + 1 / 100)), tolerance = 1e-12)
  named <- design_trial(endpoint_continuous(c(high = 5, low = 3), sd = 10), n = 50)
  expect_identical(names(named$noncentrality), c("H_high", "H_low"))
  by_name <- design_trial(endpoint_continuous(c(low = 3, high = 5), sd = 10), n = 50, arms = c("high", "low"))
  expect_identical(by_name$noncentrality, named$noncentrality)
  one_arm <- design_trial(list(A = endpoint_continuous(1), B = endpoint_continuous(2)), n = 5, endpoint_corr = 0.3)
  expect_identical(names(one_arm$noncentrality), c("A", "B"))
  expect_s3_class(d, "varnel_design")
  expect_silent(check_design(d))
})

test_that("equal allocation gives correlation 0.5 and the formula holds for unequal ratios", {
  expect_equal(shared_control_corr(c(1, 1, 1))[1, 2], 0.5)
  r <- c(1, 2, 0.5)
  corr <- shared_control_corr(r)
  for (i in 1:3) for (j in 1:3) if (i != j) {
    expect_equal(corr[i, j], sqrt(r[i] * r[j] / ((1 + r[i]) * (1 + r[j]))), tolerance = 1e-15)
  }
})

test_that("simulated shared-control statistics have the formula's correlation", {
  # Patient-level trials: a control arm of 60 and arms of 60 and 120
  # patients (ratios 1 and 2); continuous outcomes and binary outcomes
  # (rate 0.4 everywhere, Wald statistics). The SE of a sample correlation
  # is about (1 - rho^2) / sqrt(N).
  set.seed(11)
  N <- 20000
  nc <- 60
  ratio <- c(1, 2)
  expected <- shared_control_corr(ratio)[1, 2]
  ni <- nc * ratio
  control <- rnorm(N, sd = 1 / sqrt(nc))
  arm1 <- rnorm(N, sd = 1 / sqrt(ni[1]))
  arm2 <- rnorm(N, sd = 1 / sqrt(ni[2]))
  z1 <- (arm1 - control) / sqrt(1 / ni[1] + 1 / nc)
  z2 <- (arm2 - control) / sqrt(1 / ni[2] + 1 / nc)
  se <- (1 - expected^2) / sqrt(N)
  expect_lt(abs(cor(z1, z2) - expected), 4 * se)
  pc <- rbinom(N, nc, 0.4) / nc
  p1 <- rbinom(N, ni[1], 0.4) / ni[1]
  p2 <- rbinom(N, ni[2], 0.4) / ni[2]
  wald <- function(p, n) (p - pc) / sqrt(p * (1 - p) / n + pc * (1 - pc) / nc)
  expect_lt(abs(cor(wald(p1, ni[1]), wald(p2, ni[2])) - expected), 4 * se)
  d <- design_trial(endpoint_continuous(c(0, 0)), n = nc, ratio = ratio)
  expect_equal(d$corr[1, 2], expected)
})

test_that("trial designs work with graph_power() and print their clinical inputs", {
  d <- design_trial(
    list(P = endpoint_binary(0.3, c(0.5, 0.45)), S = endpoint_continuous(c(5, 3), sd = 10)),
    n = 100, endpoint_corr = 0.4
  )
  set.seed(1)
  pw <- graph_power(graph_two_doses(names = names(d$noncentrality)), design = d, n_sim = 2000, threads = 1, progress = FALSE)
  expect_s3_class(pw, "varnel_power")
  out <- capture.output(print(d))
  expect_match(out[1], "2 treatment arms .* 2 endpoints")
  expect_true(any(grepl("binary, rates 0.50, 0.45 against control 0.3 \\(unpooled variance\\)", out)))
  expect_true(any(grepl("n = 100 patients in the control arm", out)))
  expect_true(any(grepl("^Design: 4 hypotheses", out)))
  expect_output(print(endpoint_survival(0.7, control_median = 10, accrual = 5, follow_up = 3)), "control median 10")
  expect_identical(trial_design_at(d, 100)$noncentrality, d$noncentrality)
})

test_that("clinical inputs are refused with classed errors naming them", {
  cases <- list(
    list(quote(endpoint_continuous(delta = "a")), "varnel_error_type", "delta"),
    list(quote(endpoint_continuous(delta = 1, sd = 0)), "varnel_error_value", "sd"),
    list(quote(endpoint_binary(control = 1, treatment = 0.5)), "varnel_error_value", "control"),
    list(quote(endpoint_binary(control = 0.2, treatment = c(0.5, 1.2))), "varnel_error_value", "treatment\\[2\\]"),
    list(quote(endpoint_survival(hazard_ratio = -1, event_prob = 0.5)), "varnel_error_value", "hazard_ratio\\[1\\]"),
    list(quote(endpoint_survival(hazard_ratio = 0.7)), "varnel_error_type", "event_prob"),
    list(quote(endpoint_survival(0.7, event_prob = 0.5, follow_up = 3)), "varnel_error_type", "accrual"),
    list(quote(endpoint_survival(0.7, control_median = 10)), "varnel_error_type", "follow_up"),
    list(quote(endpoint_survival(0.7, control_median = 10, accrual = 0, follow_up = 0)), "varnel_error_value", "accrual"),
    list(quote(design_trial(endpoint_continuous(1), n = 0)), "varnel_error_value", "`n`"),
    list(quote(design_trial(endpoint_continuous(1), n = 10, ratio = c(1, -1))), "varnel_error_value", "ratio\\[2\\]"),
    list(quote(design_trial(endpoint_continuous(c(1, 2, 3)), n = 10, ratio = c(1, 2))), "varnel_error_type", "ratio"),
    list(quote(design_trial(list(endpoint_continuous(1)), n = 10)), "varnel_error_names", "named list"),
    list(quote(design_trial(list(A = 1), n = 10)), "varnel_error_type", "endpoints\\[\\[1\\]\\]"),
    list(quote(design_trial(list(A = endpoint_continuous(1), B = endpoint_continuous(1)), n = 10, endpoint_corr = 2)), "varnel_error_corr", "endpoint_corr"),
    list(quote(design_trial(endpoint_continuous(c(a = 1, b = 2)), n = 10, arms = c("a", "c"))), "varnel_error_names", "\"c\"")
  )
  for (k in cases) expect_error(eval(k[[1]]), regexp = k[[3]], class = k[[2]])
})

test_that("a missing treatment rate and built names that collide are refused naming what the user gave", {
  expect_error(endpoint_binary(0.3), "`treatment` is missing", class = "varnel_error_type")
  expect_error(
    design_trial(list(P = endpoint_continuous(rep(0.5, 11)), P1 = endpoint_continuous(0.5)), n = 10),
    "endpoint \"P\" with arm \"11\" and endpoint \"P1\" with arm \"1\"", class = "varnel_error_names"
  )
  expect_s3_class(design_trial(list(P = endpoint_continuous(rep(0.5, 11)), P1 = endpoint_continuous(0.5)), n = 10,
                               arms = paste0("a", 1:11)), "varnel_trial_design")
})

test_that("hand-edited trial designs and endpoints are checked again wherever they are used", {
  g <- graph_bonferroni_holm(c(0.5, 0.5))
  dT <- design_trial(endpoint_continuous(c(0.5, 0.4)), n = 50)
  dS <- design_trial(endpoint_survival(0.7, event_prob = 0.5), n = 50, ratio = c(1, 1))
  edit <- function(d, f) f(d)
  cases <- list(
    ratio = list(edit(dT, function(d) { d$trial$ratio[] <- -1; d }), "varnel_error_value"),
    n = list(edit(dT, function(d) { d$trial$n <- -5; d }), "varnel_error_value"),
    theta = list(edit(dT, function(d) { d$trial$theta[1] <- 9; d }), "varnel_error_value"),
    total = list(edit(dT, function(d) { d$trial$total <- 1; d }), "varnel_error_value"),
    sd = list(edit(dT, function(d) { d$trial$endpoints$H$sd <- 0; d }), "varnel_error_value"),
    event_prob = list(edit(dS, function(d) { d$trial$endpoints$H$event_prob <- 2; d }), "varnel_error_value"),
    endpoint_part = list(edit(dT, function(d) { d$trial$endpoints$H$extra <- 1; d }), "varnel_error_type"),
    damaged = list(edit(dT, function(d) { d$trial <- list(1); d }), "varnel_error_type")
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    expect_error(print(case[[1]]), "`x", class = case[[2]], label = label)
    expect_error(graph_power(g, case[[1]], n_sim = 10, progress = FALSE), "`design", class = case[[2]], label = label)
    expect_error(graph_sample_size(g, case[[1]], 0.8, n_sim = 100), class = case[[2]], label = label)
  }
  bad_endpoint <- endpoint_survival(0.7, event_prob = 0.5)
  bad_endpoint$event_prob <- 2
  expect_error(print(bad_endpoint), "`event_prob`", class = "varnel_error_value")
})
