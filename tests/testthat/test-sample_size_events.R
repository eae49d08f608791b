# graph_sample_size() on an event-driven design: the number of patients
# found on common random numbers against the closed-form sizing of one
# hypothesis, reproducibility, and refusals.

os_trial <- function(n_max = 600) {
  design_events(
    enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = n_max),
    endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
    hypotheses = list(OS = hypothesis_logrank("OS")),
    analyses = list(analysis_events(fraction = 0.7, endpoint = "OS"), analysis_time(follow_up = 6))
  )
}

test_that("one hypothesis needs the patients of the closed-form sizing, within Monte Carlo error", {
  d <- os_trial()
  g <- graph(1, matrix(0, 1, 1), names = "OS")
  cases <- list(list(solve = "accrual"), list(solve = "patients"))
  for (case in cases) {
    analytic <- size_events(d, power = 0.9, solve = case$solve)$model$enrollment$n_max
    set.seed(91)
    found <- graph_sample_size(g, d, target = 0.9, success = "OS", n_sim = 20000, sizes = integer(0),
                               solve = case$solve, threads = 1L)
    row <- found$table
    expect_true(row$reached, label = case$solve)
    # the interval of sizes within 1.96 standard errors holds the closed form
    expect_lte(row$lower, ceiling(analytic), label = case$solve)
    expect_gte(row$upper, floor(analytic), label = case$solve)
    expect_lt(abs(row$n - analytic) / analytic, 0.05, label = case$solve)
    # the power at n is that of graph_power() on the design rebuilt at n
    expect_gte(row$estimate, 0.9)
    expect_lt(row$estimate_below, 0.9)
  }
  set.seed(91)
  again <- graph_sample_size(g, d, target = 0.9, success = "OS", n_sim = 20000, sizes = integer(0),
                             solve = "patients", threads = 1L)
  expect_identical(again$table, found$table)
})

test_that("a graph of two populations is sized on the probability of its success criterion", {
  d <- design_events(
    enrollment = enroll_piecewise(30, Inf, n_max = 500), populations = populations_nested(0.5),
    endpoints = endpoint_piecewise("OS", median = 12, hazard_ratio = c(S = 0.6, "not S" = 0.8)),
    hypotheses = list(S = hypothesis_logrank("OS", "S"), F = hypothesis_logrank("OS", "F", stratified = TRUE)),
    analyses = list(analysis_events(fraction = 0.6, endpoint = "OS"), analysis_time(follow_up = 9))
  )
  graphs <- list(holm = graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)), names = c("S", "F")),
                 fixed = graph(c(0, 1), rbind(c(0, 1), c(0, 0)), names = c("S", "F")))
  set.seed(92)
  found <- graph_sample_size(graphs, d, target = 0.8, success = "any", n_sim = 5000, sizes = c(200, 400))
  expect_true(all(found$table$reached))
  # at the sizes found, graph_power() on the design rebuilt there agrees
  for (i in seq_len(nrow(found$table))) {
    n <- found$table$n[i]
    parts <- d$parts
    rebuilt <- do.call(design_events, c(within(parts, enrollment$n_max <- n)[c(
      "enrollment", "endpoints", "hypotheses", "analyses", "populations", "ratio", "alpha", "information")]))
    set.seed(93)
    pw <- as.data.frame(graph_power(graphs[i], design = rebuilt, n_sim = 20000, success = "any", progress = FALSE))
    any <- pw[pw$measure == "any", ]
    expect_lt(abs(any$estimate - 0.8), 4 * sqrt(any$se^2 + found$table$se[i]^2) + 0.01)
  }
  expect_identical(found$curve$n, rep(c(200, 400), 2))
})

test_that("event-driven sizing refuses what it cannot do", {
  d <- os_trial()
  g <- graph(1, matrix(0, 1, 1), names = "OS")
  refused <- list(
    list(args = list(solve = "events"), class = "varnel_error_value"),
    list(args = list(test = "closure"), class = "varnel_error_value"),
    list(args = list(success = "H9"), class = "varnel_error_names")
  )
  for (case in refused) {
    expect_error(do.call(graph_sample_size, c(list(g, d, n_sim = 100), case$args)), class = case$class)
  }
  expect_error(graph_sample_size(graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)), names = c("A", "B")), d, n_sim = 100),
               class = "varnel_error_names")
})
