# The sample-size search: closed forms, exactness on the shared trials,
# bivariate normal probabilities, several graphs, designs as functions of
# n, refusals.

za <- qnorm(0.975)
zb <- qnorm(0.8)
single <- graph(1, matrix(0, 1, 1), names = "H")

test_that("a single hypothesis needs the closed-form sample size", {
  cases <- list(
    continuous = list(d = design_trial(endpoint_continuous(0.5, sd = 1.2), n = 1),
                      n = 2 * (za + zb)^2 * 1.2^2 / 0.5^2),
    continuous_2_to_1 = list(d = design_trial(endpoint_continuous(0.5, sd = 1.2), n = 1, ratio = 2),
                             n = (za + zb)^2 * 1.2^2 * (1 + 1 / 2) / 0.5^2),
    binary = list(d = design_trial(endpoint_binary(0.3, 0.45, statistic = "unpooled"), n = 1),
                  n = (za + zb)^2 * (0.3 * 0.7 + 0.45 * 0.55) / 0.15^2),
    # Schoenfeld: 4 (za + zb)^2 / log(HR)^2 events; every patient an event.
    survival = list(d = design_trial(endpoint_survival(0.7, event_prob = 1), n = 1),
                    n = 4 * (za + zb)^2 / log(0.7)^2 / 2)
  )
  set.seed(5)
  for (label in names(cases)) {
    k <- cases[[label]]
    ss <- graph_sample_size(single, k$d, target = 0.8, success = "H", n_sim = 2e4, sizes = integer(0), threads = 1)
    t <- ss$table
    # The exact power at n is pnorm(sqrt(n / n80) * (za + zb) - za), with
    # n80 the closed-form size for 80%. At the size found it reaches the
    # target, and one patient fewer falls short, each within 4 Monte Carlo
    # SEs of the estimate at 2 x 10^4 trials.
    exact <- function(n) pnorm(sqrt(n / k$n) * (za + zb) - za)
    se <- sqrt(0.8 * 0.2 / 2e4)
    expect_gt(exact(t$n), 0.8 - 4 * se, label = sprintf("%s: power at %s", label, t$n))
    expect_lt(exact(t$n - 1), 0.8 + 4 * se, label = sprintf("%s: power at %s - 1", label, t$n))
    expect_gte(t$estimate, 0.8)
    expect_lt(t$estimate_below, 0.8)
    expect_true(t$lower <= t$n && t$n <= t$upper)
  }
})

test_that("the Monte Carlo interval holds the exact sample size as often as its z says", {
  # One hypothesis, delta = sd = 1: the power at n per arm is
  # pnorm(sqrt(n / 2) - za), 0.8997 at 21 and 0.9126 at 22, so the answer
  # for 90% is 22, while estimates at 21 reach 90% in about 4 runs in 10.
  # A size is ruled out only when its estimate is clearly below the target
  # or the one a patient below is clearly above; so, z = 1.96, the interval
  # holds 22 at least 95% of the time (each side errs at most 2.5%).
  d <- design_trial(endpoint_continuous(delta = 1, sd = 1), n = 10)
  exact_n <- min(which(pnorm(sqrt(seq_len(40) / 2) - za) >= 0.9))
  expect_identical(exact_n, 22L)
  held <- vapply(1:30, function(seed) {
    set.seed(seed)
    t <- graph_sample_size(single, d, 0.9, success = "H", n_sim = 2e4, sizes = integer(0), threads = 1)$table
    t$lower <= exact_n && exact_n <= t$upper
  }, logical(1))
  # At least 95% of 30: 28.5; both ends err rarely here, so allow one miss.
  expect_gte(sum(held), 29)
})

# The measure on every shared trial at n, tested without narrowing.
oracle_estimate <- function(seed, n_sim, design, n, decide) {
  set.seed(seed)
  root <- corr_root(design$corr)
  y <- draw_trials(trial_key(), 0, n_sim, c(0, 0), root, pvalues = FALSE)
  mu <- sqrt(n) * design$trial$theta
  p <- pnorm(sweep(y, 2, mu, "+"), lower.tail = FALSE)
  mean(decide(p))
}

test_that("two hypotheses with Holm: exact on the shared trials and within 4 SE of mvtnorm", {
  d <- design_trial(endpoint_continuous(c(0.5, 0.35), sd = 1), n = 1)
  holm <- graph_bonferroni_holm(c(0.5, 0.5), names = c("H1", "H2"))
  a <- 0.025
  holm_any <- function(p) pmin(p[, 1], p[, 2]) <= a / 2
  holm_all <- function(p) holm_any(p) & pmax(p[, 1], p[, 2]) <= a
  exact <- function(n, success) {
    mu <- sqrt(n) * d$trial$theta
    c1 <- qnorm(1 - a) - mu
    c2 <- qnorm(1 - a / 2) - mu
    both_above_c1 <- mvtnorm::pmvnorm(lower = c1, upper = c(Inf, Inf), corr = d$corr)
    if (success == "any") return(1 - mvtnorm::pmvnorm(upper = c2, corr = d$corr)[1])
    both_above_c1[1] - mvtnorm::pmvnorm(lower = c1, upper = c2, corr = d$corr)[1]
  }
  for (success in c("any", "all")) {
    seed <- if (success == "any") 21 else 22
    set.seed(seed)
    ss <- graph_sample_size(holm, d, target = 0.8, success = success, n_sim = 4e4, sizes = integer(0), threads = 1)
    t <- ss$table
    decide <- if (success == "any") holm_any else holm_all
    expect_identical(t$estimate, oracle_estimate(seed, 4e4, d, t$n, decide))
    expect_identical(t$estimate_below, oracle_estimate(seed, 4e4, d, t$n - 1, decide))
    expect_lt(abs(t$estimate - exact(t$n, success)), 4 * t$se)
    # The bisection is exact on these trials: n - 1 falls short, n reaches.
    expect_lt(t$estimate_below, 0.8)
    expect_gte(t$estimate, 0.8)
  }
})

test_that("several graphs are searched on the same trials as each alone", {
  d <- design_trial(list(P = endpoint_binary(0.3, c(0.5, 0.45)), S = endpoint_continuous(c(5, 3), sd = 10)),
                    n = 100, endpoint_corr = 0.4)
  hyps <- names(d$noncentrality)
  graphs <- list(two_doses = graph_two_doses(names = hyps), holm = graph_bonferroni_holm(rep(0.25, 4), names = hyps))
  crit <- list(pair = function(r) (r[, "P1"] & r[, "S1"]) | (r[, "P2"] & r[, "S2"]))
  set.seed(3)
  both <- graph_sample_size(graphs, d, target = 0.7, success = crit, n_sim = 1e4, sizes = c(100, 150, 200), threads = 1)
  set.seed(3)
  alone <- graph_sample_size(graphs["holm"], d, target = 0.7, success = crit, n_sim = 1e4, sizes = c(100, 150, 200), threads = 1)
  expect_identical(both$table[2, -1], `rownames<-`(alone$table[1, -1], 2L))
  expect_identical(both$curve[both$curve$graph == "holm", -1], `rownames<-`(alone$curve[, -1], 4:6))
  best <- which.min(both$table$n)
  expect_identical(both$saving$extra_n, both$table$n - both$table$n[best])
  expect_identical(both$table$total, both$table$n * 3)
  # The curve at a size equals graph_power() on the same trials at that size.
  set.seed(3)
  pw <- graph_power(graphs, design = trial_design_at(d, 150), n_sim = 1e4, success = crit, threads = 1, progress = FALSE)
  est <- pw$table$estimate[pw$table$measure == "pair" & pw$table$graph %in% names(graphs)]
  expect_identical(both$curve$estimate[both$curve$n == 150], est)
  # Threads and the closure test with Bonferroni tests change nothing.
  set.seed(3)
  closure <- graph_sample_size(graphs, d, target = 0.7, success = crit, n_sim = 1e4, sizes = c(100, 150, 200),
                               test = "closure", threads = 2)
  expect_identical(closure$table, both$table)
  expect_output(print(both), "Best: two_doses|Best: holm")
  expect_output(print(both), "Power curve on the same trials")
})

test_that("a design given as a function of n gives the trial design's answer", {
  d <- design_trial(endpoint_continuous(c(0.5, 0.35)), n = 1)
  holm <- graph_bonferroni_holm(c(0.5, 0.5), names = c("H1", "H2"))
  as_function <- function(n) design(noncentrality = sqrt(n) * d$trial$theta, corr = d$corr)
  set.seed(8)
  a <- graph_sample_size(holm, d, success = "all", n_sim = 5000, sizes = c(20, 60), threads = 1)
  set.seed(8)
  b <- graph_sample_size(holm, as_function, success = "all", n_sim = 5000, sizes = c(20, 60), threads = 1)
  expect_identical(b$table[c("n", "estimate", "se", "lower", "upper")], a$table[c("n", "estimate", "se", "lower", "upper")])
  expect_true(is.na(b$table$total))
  expect_output(print(b), "n counts n")
})

test_that("the expected number of rejections, an arm that harms and an unreachable target", {
  d <- design_trial(endpoint_continuous(c(0.5, -0.1)), n = 1)
  holm <- graph_bonferroni_holm(c(0.5, 0.5), names = c("H1", "H2"))
  set.seed(4)
  ss <- graph_sample_size(holm, d, target = 0.8, success = "H1", n_sim = 5000, sizes = integer(0), threads = 1)
  # H1 is rejected when p1 <= alpha/2, or p2 <= alpha/2 and p1 <= alpha.
  h1 <- function(p) p[, 1] <= 0.0125 | (p[, 2] <= 0.0125 & p[, 1] <= 0.025)
  expect_identical(ss$table$estimate, oracle_estimate(4, 5000, d, ss$table$n, h1))
  expect_lt(ss$table$estimate_below, 0.8)
  d2 <- design_trial(endpoint_continuous(c(0.5, 0.4)), n = 1)
  set.seed(4)
  ex <- graph_sample_size(holm, d2, target = 1.5, success = "expected", n_sim = 5000, sizes = integer(0), threads = 1)
  expect_gte(ex$table$estimate, 1.5)
  expect_lt(ex$table$estimate_below, 1.5)
  set.seed(4)
  never <- graph_sample_size(holm, d2, target = 0.99, success = "all", n_sim = 2000, max_n = 20, sizes = integer(0), threads = 1)
  expect_false(never$table$reached)
  expect_true(is.na(never$table$n))
  expect_output(print(never), "> 20")
})

test_that("the same seed repeats the search, and the plot draws", {
  d <- design_trial(endpoint_binary(0.3, c(0.5, 0.45)), n = 1)
  holm <- graph_bonferroni_holm(c(0.5, 0.5), names = c("H1", "H2"))
  fixed <- graph_fixed_sequence(2, names = c("H1", "H2"))
  run <- function() {
    set.seed(9)
    graph_sample_size(list(holm = holm, fixed = fixed), d, n_sim = 3000, threads = 1)
  }
  a <- run()
  expect_identical(a, run())
  expect_identical(nrow(a$curve), 2L * length(unique(a$curve$n)))
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  expect_identical(plot(a), a)
  grDevices::dev.off()
  unlink(path)
  a$curve <- NULL
  expect_error(plot(a), class = "varnel_error_value")
})

test_that("bad arguments and misbehaving designs are refused with classed errors", {
  d <- design_trial(endpoint_continuous(c(0.5, 0.4)), n = 1)
  holm <- graph_bonferroni_holm(c(0.5, 0.5), names = c("H1", "H2"))
  other <- graph_bonferroni_holm(c(0.5, 0.5), names = c("A", "B"))
  fixed <- design(power = c(0.8, 0.7), names = c("H1", "H2"))
  run <- function(...) graph_sample_size(holm, n_sim = 100, threads = 1, sizes = integer(0), ...)
  cases <- list(
    list(quote(run(design = d, target = 1)), "varnel_error_value", "target"),
    list(quote(run(design = d, success = "expected", target = 2)), "varnel_error_value", "target"),
    list(quote(run(design = d, success = list(a = "H1", b = "H2"))), "varnel_error_criterion", "one criterion"),
    list(quote(run(design = d, success = "H9")), "varnel_error_names", "H9"),
    list(quote(run(design = d, success = list(bad = function(r) 1))), "varnel_error_criterion", "bad"),
    list(quote(run(design = fixed)), "varnel_error_type", "design_trial"),
    list(quote(run(design = 3)), "varnel_error_type", "design"),
    list(quote(graph_sample_size(other, d, n_sim = 100)), "varnel_error_names", "design"),
    list(quote(graph_sample_size(holm, d, n_sim = 1)), "varnel_error_value", "n_sim"),
    list(quote(run(design = d, max_n = 0)), "varnel_error_value", "max_n"),
    list(quote(graph_sample_size(holm, d, n_sim = 100, sizes = c(10, 2.5))), "varnel_error_value", "sizes"),
    list(quote(run(design = function(n) stop("no data"))), "varnel_error_value", "no data"),
    list(quote(run(design = function(n) list(n))), "varnel_error_type", "design"),
    list(quote(run(design = function(n) design(noncentrality = c(1, 1) * sqrt(n), corr = min(n / 100, 0.9)))),
         "varnel_error_value", "correlation"),
    list(quote(run(design = function(n) design(noncentrality = c(3, 3) / n))), "varnel_error_value", "decrease")
  )
  for (k in cases) expect_error(eval(k[[1]]), regexp = k[[3]], class = k[[2]])
})

test_that("sizes of the search and empty criteria are refused before any work", {
  g <- graph_bonferroni_holm(c(0.5, 0.5))
  d <- design_trial(endpoint_continuous(c(0.5, 0.5)), n = 10)
  cases <- list(
    list(quote(graph_sample_size(g, d, 0.8, z = Inf)), "varnel_error_value", "`z`"),
    list(quote(graph_sample_size(g, d, 0.8, n_sim = 1e12)), "varnel_error_limit", "`n_sim`"),
    list(quote(graph_sample_size(g, d, 0.8, n_sim = 2^31)), "varnel_error_limit", "`n_sim`"),
    list(quote(graph_sample_size(g, d, 0.8, success = character(0))), "varnel_error_names", "`success`"),
    list(quote(graph_power(g, d, n_sim = 10, success = character(0))), "varnel_error_names", "`success`"),
    list(quote(graph_power(g, d, n_sim = 10, success = list(a = character(0)))), "varnel_error_names", "`success\\[\\[1\\]\\]`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[3]], class = case[[2]], label = deparse(case[[1]]))
  }
})
