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
    binary_unpooled = list(ep = endpoint_binary(control = 0.3, treatment = 0.45, statistic = "unpooled"), ratio = 1,
                           mean = 0.15 / sqrt((0.45 * 0.55 + 0.3 * 0.7) / n)),
    binary_2_to_1 = list(ep = endpoint_binary(control = 0.3, treatment = 0.45, statistic = "unpooled"), ratio = 2,
                         mean = 0.15 / sqrt(0.45 * 0.55 / (2 * n) + 0.3 * 0.7 / n)),
    binary_pooled_2_to_1 = list(ep = endpoint_binary(control = 0.3, treatment = 0.45), ratio = 2,
                                mean = 0.15 / sqrt(0.4 * 0.6 * (1 / (2 * n) + 1 / n))),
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

test_that("binary endpoints: the pooled statistic by default, checked against exact enumeration of the binomial outcomes", {
  # The probability that a one-sided z test of two rates rejects, summed
  # over every outcome (x_c, x_t) of the two binomial arms.
  exact_rejection <- function(pc, pt, nc, nt, alpha, pooled) {
    x <- outer(0:nc, 0:nt, function(a, b) a)
    y <- outer(0:nc, 0:nt, function(a, b) b)
    rc <- x / nc
    rt <- y / nt
    p <- (x + y) / (nc + nt)
    se <- if (pooled) sqrt(p * (1 - p) * (1 / nc + 1 / nt)) else sqrt(rc * (1 - rc) / nc + rt * (1 - rt) / nt)
    z <- (rt - rc) / se
    sum(outer(dbinom(0:nc, nc, pc), dbinom(0:nt, nt, pt)) * (!is.na(z) & z > qnorm(1 - alpha)))
  }
  expect_identical(endpoint_binary(0.1, 0.2)$statistic, "pooled")
  # Sizes at 2:1 and small rates: the design says alpha for both statistics;
  # the pooled test keeps it (up to the discreteness), the Wald test does not.
  sizes <- list(c(0.1, 30), c(0.05, 40), c(0.2, 25), c(0.1, 50), c(0.15, 20))
  for (k in sizes) {
    for (statistic in c("pooled", "unpooled")) {
      d <- design_trial(endpoint_binary(k[1], k[1], statistic = statistic), n = k[2], ratio = 2)
      expect_equal(unname(d$power), 0.025, tolerance = 1e-12)
    }
    expect_lte(exact_rejection(k[1], k[1], k[2], 2 * k[2], 0.025, pooled = TRUE), 0.025 + 0.001)
    expect_gte(exact_rejection(k[1], k[1], k[2], 2 * k[2], 0.025, pooled = FALSE), 0.045)
  }
  # Power under alternatives: the design's (mean (p_t - p_c) / s_0, standard
  # deviation s_1 / s_0) against the exact power, within the discreteness
  # of these small trials; and the simulated power of graph_power(), which
  # draws the statistics with that standard deviation, against the closed
  # form pnorm(((p_t - p_c) - z s_0) / s_1) within 4 Monte Carlo SEs.
  single <- graph(1, matrix(0, 1, 1), names = "H")
  powers <- list(c(0.1, 0.25, 60, 2), c(0.3, 0.45, 100, 1), c(0.2, 0.4, 50, 2), c(0.1, 0.3, 40, 0.5), c(0.05, 0.2, 80, 2))
  set.seed(8)
  for (k in powers) {
    nc <- k[3]
    nt <- k[3] * k[4]
    pbar <- (nc * k[1] + nt * k[2]) / (nc + nt)
    s0 <- sqrt(pbar * (1 - pbar) * (1 / nc + 1 / nt))
    s1 <- sqrt(k[1] * (1 - k[1]) / nc + k[2] * (1 - k[2]) / nt)
    closed <- pnorm((k[2] - k[1] - za * s0) / s1)
    d <- design_trial(endpoint_binary(k[1], k[2]), n = nc, ratio = k[4])
    expect_equal(unname(d$power), closed, tolerance = 1e-12)
    expect_equal(unname(d$sd), s1 / s0, tolerance = 1e-12)
    expect_lt(abs(d$power - exact_rejection(k[1], k[2], nc, nt, 0.025, pooled = TRUE)), 0.025)
    simulated <- graph_power(single, d, n_sim = 2e4, progress = FALSE)$table
    expect_lt(abs(simulated$estimate[1] - closed), 4 * simulated$se[1])
    # A larger trial: the design's power moves as sqrt(n) says, sd stays.
    expect_equal(unname(trial_design_at(d, 4 * nc)$power), pnorm((k[2] - k[1] - za * s0 / 2) / (s1 / 2)), tolerance = 1e-12)
  }
  expect_error(endpoint_binary(0.1, 0.2, statistic = "wald"), class = "varnel_error_value", regexp = "statistic")
  expect_output(print(endpoint_binary(0.1, 0.2, statistic = "unpooled")), "unpooled variance")
})

test_that("the events formula keeps its precision when events are rare, and endless durations are refused", {
  # With every exponent tiny, P = h f + h a / 2 - h^2 (f^2 + f a + a^2 / 3) / 2
  # + O(h^3): the first-order terms and one correction are exact to rounding.
  rare <- function(h, a, f) h * f + h * a / 2 - h^2 * (f^2 + f * a + a^2 / 3) / 2
  cases <- list(
    list(h = log(2) / 12, a = 1e-300, f = 0),
    list(h = log(2) / 1e12, a = 18, f = 12),
    list(h = log(2) / 1e15, a = 18, f = 12),
    list(h = log(2) / 12 * 1e-300, a = 18, f = 12),
    list(h = log(2) / 1e9, a = 0, f = 12)
  )
  for (k in cases) {
    expect_equal(varnel:::event_probability(k$h, k$a, k$f), rare(k$h, k$a, k$f), tolerance = 1e-13,
                 label = sprintf("h = %g, a = %g, f = %g", k$h, k$a, k$f))
  }
  # Near x = h a = 1e-3, where the series hands over to the closed form,
  # and for common values: against numerical integration over entry times.
  for (a in c(0.999e-3, 1.001e-3, 18)) {
    h <- 1
    integrated <- integrate(function(u) -expm1(-h * (a + 2 - u)), 0, a, rel.tol = 1e-12)$value / a
    expect_equal(varnel:::event_probability(h, a, 2), integrated, tolerance = 1e-11)
  }
  # The designs: a control median of 10^12 months and a hazard ratio of
  # 10^-300 (the treatment arm has almost no events).
  d <- design_trial(endpoint_survival(0.7, control_median = 1e12, accrual = 18, follow_up = 12), n = 100)
  h <- log(2) / 1e12
  expect_equal(unname(d$noncentrality), -log(0.7) * sqrt(100 * (rare(h, 18, 12) + rare(0.7 * h, 18, 12)) / 4), tolerance = 1e-12)
  d <- design_trial(endpoint_survival(1e-300, control_median = 12, accrual = 18, follow_up = 12), n = 100)
  pc <- 1 - (exp(-log(2) / 12 * 12) - exp(-log(2) / 12 * 30)) / (log(2) / 12 * 18)
  expect_equal(unname(d$noncentrality), -log(1e-300) * sqrt(100 * pc / 4), tolerance = 1e-12)
  expect_equal(unname(design_trial(endpoint_survival(0.7, control_median = 12, accrual = 1e-300, follow_up = 0), n = 100)$noncentrality),
               -log(0.7) * sqrt(100 * (rare(log(2) / 12, 1e-300, 0) * 1.7) / 4), tolerance = 1e-12)
  for (call in list(quote(endpoint_survival(0.7, control_median = 12, accrual = Inf, follow_up = 12)),
                    quote(endpoint_survival(0.7, control_median = 12, accrual = 18, follow_up = Inf)),
                    quote(endpoint_survival(0.7, control_median = 12, accrual = Inf, follow_up = 0)))) {
    expect_error(eval(call), class = "varnel_error_value", regexp = "is Inf")
  }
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
  expect_true(any(grepl("binary, rates 0.50, 0.45 against control 0.3 \\(pooled variance\\)", out)))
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
    list(quote(endpoint_survival(0.7, event_prob = 0.5, follow_up = 3)), "varnel_error_value", "accrual"),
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
