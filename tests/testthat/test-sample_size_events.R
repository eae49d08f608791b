# graph_sample_size() on an event-driven design: the number of patients or
# events found on common random numbers (normal approximation and
# patient-level simulation) against the closed-form sizing of one
# hypothesis, constraints, reproducibility, and refusals.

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
    # its analyses are triggered by a fraction and a follow-up: no count
    list(args = list(solve = "events"), class = "varnel_error_value"),
    list(args = list(solve = "events", simulation = "patients"), class = "varnel_error_value"),
    list(args = list(simulation = "people"), class = "varnel_error_value"),
    list(args = list(test = "closure"), class = "varnel_error_value"),
    list(args = list(success = "H9"), class = "varnel_error_names")
  )
  for (case in refused) {
    expect_error(do.call(graph_sample_size, c(list(g, d, n_sim = 100), case$args)), class = case$class)
  }
  expect_error(graph_sample_size(graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)), names = c("A", "B")), d, n_sim = 100),
               class = "varnel_error_names")
})

test_that("patient-level sizing needs a design made by design_events()", {
  d <- design_trial(endpoint_continuous(delta = 0.5), n = 50)
  expect_error(graph_sample_size(graph(1, matrix(0, 1, 1), names = "H1"), d, n_sim = 100, simulation = "patients"),
               class = "varnel_error_value")
})

# OS with an interim and a final analysis by counts of events.
os_counts <- function(n_max = 700, events = c(235, 335)) {
  design_events(
    enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = n_max),
    endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
    hypotheses = list(OS = hypothesis_logrank("OS")),
    analyses = list(analysis_events(events[1], "OS"), analysis_events(events[2], "OS"))
  )
}

test_that("solved events of one hypothesis agree with the closed-form sizing, interims in proportion", {
  d <- os_counts()
  g <- graph(1, matrix(0, 1, 1), names = "OS")
  analytic <- 335 * size_events(d, power = 0.9, solve = "events")$size$value
  set.seed(94)
  found <- graph_sample_size(g, d, target = 0.9, success = "OS", n_sim = 20000, sizes = c(300, 340), solve = "events",
                             threads = 1L)
  row <- found$table
  expect_true(row$reached)
  expect_lte(row$lower, ceiling(analytic))
  expect_gte(row$upper, floor(analytic))
  expect_lt(abs(row$n - analytic) / analytic, 0.03)
  expect_gte(row$estimate, 0.9)
  expect_lt(row$estimate_below, 0.9)
  expect_match(found$unit, "OS events at analysis 2")
  # the design at n: the final count n, the interim's 235 / 335 of it
  sized <- found$sized$graph
  expect_identical(sized$parts$analyses[[2]]$events, row$n)
  expect_identical(sized$parts$analyses[[1]]$events, round(235 * row$n / 335))
  expect_identical(sized$model$enrollment$n_max, 700)
  # the curve rises with the events, on the same trials
  expect_lt(found$curve$estimate[1], found$curve$estimate[2])
})

test_that("a target beyond the design's constraints is reported with the closest design", {
  g <- graph(1, matrix(0, 1, 1), names = "OS")
  cases <- list(
    # 300 patients have about 240 events at most: 90% power needs ~335
    list(design = os_counts(n_max = 300, events = c(150, 200)), solve = "events", bound = "events 300 patients can have"),
    # the enrollment's pieces bring 5 * 3 + 15 * 3 = 60 patients
    list(design = design_events(
      enrollment = enroll_piecewise(c(5, 15), c(3, 3)),
      endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7),
      hypotheses = list(OS = hypothesis_logrank("OS")),
      analyses = list(analysis_events(20, "OS"), analysis_time(follow_up = 12))
    ), solve = "accrual", bound = "the 60 patients the enrollment's pieces bring")
  )
  for (case in cases) {
    set.seed(95)
    found <- graph_sample_size(g, case$design, target = 0.9, success = "OS", n_sim = 2000, sizes = integer(0),
                               solve = case$solve, threads = 1L)
    expect_false(found$table$reached, label = case$solve)
    expect_match(found$bound, case$bound, fixed = TRUE, label = case$solve)
    expect_s3_class(found$sized$graph, "varnel_event_design")
    expect_output(print(found), "Not reached within", fixed = TRUE)
  }
  # the closest design is the largest allowed: its events within reach
  expect_lt(found$max_n, 60 + 1)
})

test_that("patient-level sizing judges every size by graph_power() on the same trials", {
  d <- os_counts()
  g <- graph(1, matrix(0, 1, 1), names = "OS")
  analytic <- 335 * size_events(d, power = 0.9, solve = "events")$size$value
  set.seed(96)
  found <- graph_sample_size(g, d, target = 0.9, success = "OS", n_sim = 1500, sizes = integer(0), solve = "events",
                             threads = 1L, simulation = "patients")
  row <- found$table
  expect_true(row$reached)
  expect_identical(found$simulation, "patients")
  # 1500 trials: the interval holds the closed form, n within 10%
  expect_lte(row$lower, ceiling(analytic))
  expect_gte(row$upper, floor(analytic))
  expect_lt(abs(row$n - analytic) / analytic, 0.1)
  # the estimate at n is graph_power()'s on the design at n, from the one
  # generator state that every size starts from
  set.seed(96)
  seed <- sample.int(.Machine$integer.max, 1L)
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  direct <- graph_power(g, found$sized$graph, n_sim = 1500, success = list(target = "OS"), threads = 2L,
                        progress = FALSE, simulation = "patients")
  at_n <- direct$table[direct$table$measure == "target", ]
  expect_identical(c(at_n$estimate, at_n$se), c(row$estimate, row$se))
  expect_output(print(found), "patient by patient")
})
