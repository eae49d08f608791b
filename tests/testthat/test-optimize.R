# graph_optimize(): the search, the graph it returns and its validation.

small_search <- function(design, ..., seed = 1) {
  withr::local_seed(seed)
  args <- list(n_sim = 500, population = 6, offspring = 10, generations = 8, n_validate = 0, threads = 1)
  given <- list(...)
  args[names(given)] <- given
  do.call(graph_optimize, c(list(design), args))
}

d3 <- design(power = c(0.9, 0.6, 0.3), corr = 0.3, names = c("A", "B", "C"))

test_that("the same seed gives the same search, whatever the thread count", {
  a <- small_search(d3, n_validate = 2000, threads = 1)
  b <- small_search(d3, n_validate = 2000, threads = 2)
  expect_identical(a, b)
  c <- small_search(d3, n_validate = 2000, seed = 2)
  expect_false(identical(a$graph, c$graph))
})

test_that("the search estimate is the returned graph's objective on the search trials", {
  withr::local_seed(11)
  res <- graph_optimize(d3, n_sim = 800, population = 5, offspring = 8, generations = 5,
                        n_validate = 0, threads = 1)
  withr::local_seed(11)
  trials <- varnel:::draw_trials(varnel:::trial_key(), 0, 800, d3$noncentrality, varnel:::corr_root(d3$corr), names(d3$power))
  rejected <- varnel:::shortcut_reject(res$graph, trials, d3$alpha)
  expect_identical(res$search[["optimized"]], sum(rejected) / 800)
  expect_identical(res$search[["optimized"]], max(res$trace$best))
  expect_identical(res$search[["optimized"]], res$trace$best[nrow(res$trace)])
  expect_true(all(diff(res$trace$best) >= 0))
  expect_identical(res$trace$evaluations, as.integer(5 + 8 * (0:5)))
})

test_that("the result is a valid graph: forbidden transitions 0, fixed weights kept, rows complete", {
  no_c <- matrix(TRUE, 3, 3)
  diag(no_c) <- FALSE
  no_c[, "C" == c("A", "B", "C")] <- FALSE
  chain <- matrix(FALSE, 3, 3)
  chain[1, 2] <- chain[2, 3] <- TRUE
  cases <- list(
    list(allowed = NULL, weights = NULL),
    list(allowed = no_c, weights = c(NA, NA, 0.2)),
    list(allowed = chain, weights = c(A = 0.5, B = NA, C = NA)),
    list(allowed = matrix(FALSE, 3, 3), weights = c(0.3, 0.3, 0.3)),
    list(allowed = NULL, weights = c(0.6, 0.4, NA)),
    list(allowed = chain, weights = NULL, penalty = 0, generations = 0)
  )
  for (case in cases) {
    res <- do.call(small_search, c(list(d3, seed = 3), case))
    g <- res$graph
    expect_s3_class(g, "varnel_graph")
    expect_identical(as_graph(g), g)
    allowed <- if (is.null(case$allowed)) !diag(3) > 0 else case$allowed
    expect_true(all(g$transitions[!allowed] == 0))
    fixed <- if (is.null(case$weights)) rep(NA_real_, 3) else case$weights
    expect_identical(unname(g$weights[!is.na(fixed)]), unname(fixed[!is.na(fixed)]))
    if (anyNA(fixed)) expect_equal(sum(g$weights), 1, tolerance = 1e-12)
    complete <- rowSums(allowed) > 0
    expect_equal(unname(rowSums(g$transitions)[complete]), rep(1, sum(complete)), tolerance = 1e-12)
  }
})

test_that("all weight goes to the only hypothesis with power", {
  d <- design(noncentrality = c(H1 = 3, H2 = 0))
  for (seed in 1:3) {
    res <- small_search(d, n_sim = 2000, population = 10, offspring = 20, generations = 30, seed = seed)
    expect_identical(res$graph$weights, c(H1 = 1, H2 = 0))
    expect_identical(res$graph$transitions[1, 2], 1)
  }
})

test_that("importance weights and success criteria reach the best value on the search trials", {
  # Powering only one hypothesis, the best any graph can do on the search
  # trials is to reject it whenever its p-value is at most alpha.
  d <- design(power = c(0.8, 0.8), names = c("H1", "H2"))
  withr::local_seed(4)
  trials <- varnel:::draw_trials(varnel:::trial_key(), 0, 1000, d$noncentrality, diag(2), c("H1", "H2"))
  best <- colMeans(trials <= d$alpha)
  objectives <- list(c(H2 = 1), function(r) r[, "H1"], "H1")
  favoured <- c("H2", "H1", "H1")
  for (k in seq_along(objectives)) {
    res <- small_search(d, objective = objectives[[k]], n_sim = 1000, generations = 20, offspring = 20, seed = 4)
    expect_identical(res$search[["optimized"]], best[[favoured[k]]])
    expect_gt(res$graph$weights[[favoured[k]]], 0.9)
  }
  expect_match(res$objective$label, "power to reject all of H1", fixed = TRUE)
})

test_that("validation: estimates, paired differences and Holm's known power", {
  # Holm with equal weights for two independent hypotheses:
  # P(reject H1) = P(p1 <= a/2) + P(a/2 < p1 <= a) P(p2 <= a/2).
  d <- design(noncentrality = c(H1 = 2.5, H2 = 2), alpha = 0.05)
  res <- small_search(d, n_validate = 20000, seed = 5)
  v <- res$validation
  holm <- v[v$graph == "reference", ]
  reject <- function(mu, level) stats::pnorm(mu - stats::qnorm(1 - level))
  power <- c(
    reject(2.5, 0.025) + (reject(2.5, 0.05) - reject(2.5, 0.025)) * reject(2, 0.025),
    reject(2, 0.025) + (reject(2, 0.05) - reject(2, 0.025)) * reject(2.5, 0.025)
  )
  z <- (holm$estimate[holm$measure == "power"] - power) / holm$se[holm$measure == "power"]
  expect_true(all(abs(z) < 4))
  expect_identical(res$reference, graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)), c("H1", "H2")))
  objective <- v[v$measure == "objective", ]
  expect_identical(objective$graph, c("reference", "optimized", "optimized - reference"))
  expect_equal(objective$estimate[3], objective$estimate[2] - objective$estimate[1], tolerance = 1e-12)
  expect_identical(objective[, c("estimate", "se")], v[v$measure == "expected", c("estimate", "se")], ignore_attr = TRUE)
  expect_true(objective$se[3] < objective$se[1])
})

test_that("a given reference and a search with nothing free", {
  fixed <- graph(c(0.7, 0.3, 0), rbind(c(0, 0, 1), c(0, 0, 1), c(0.5, 0.5, 0)), c("A", "B", "C"))
  res <- small_search(d3, weights = c(0.7, 0.3, 0), allowed = matrix(FALSE, 3, 3),
                      reference = fixed, n_validate = 1000)
  expect_identical(res$stopped, "nothing to search")
  expect_identical(res$reference, fixed)
  expect_identical(unname(res$graph$weights), c(0.7, 0.3, 0))
  expect_identical(nrow(res$trace), 1L)
})

test_that("print shows the graph, both estimates and the paired difference", {
  res <- small_search(d3, n_validate = 2000)
  expect_snapshot(print(res))
})

test_that("plot draws the trace and refuses an unknown panel", {
  res <- small_search(d3)
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path, 400, 300)
  expect_identical(plot(res, which = "trace"), res)
  grDevices::dev.off()
  expect_true(file.size(path) > 0)
  expect_error(plot(res, which = "graphs"), class = "varnel_error_value")
})

test_that("bad input is refused with the package's conditions", {
  no_hypotheses <- structure(list(alpha = 0.025, noncentrality = numeric(0), corr = matrix(0, 0, 0)),
                             class = "varnel_design")
  diagonal <- matrix(TRUE, 3, 3)
  cases <- list(
    list(args = list(design = list(alpha = 0.025)), class = "varnel_error_type"),
    list(args = list(design = no_hypotheses), class = "varnel_error_value"),
    list(args = list(allowed = matrix(TRUE, 2, 2)), class = "varnel_error_type"),
    list(args = list(allowed = diagonal), class = "varnel_error_graph"),
    list(args = list(allowed = 1 - diag(3)), class = "varnel_error_type"),
    list(args = list(weights = c(1.2, NA, NA)), class = "varnel_error_graph"),
    list(args = list(weights = c(0.6, 0.6, NA)), class = "varnel_error_graph"),
    list(args = list(weights = c(0.5, NA)), class = "varnel_error_type"),
    list(args = list(population = 1), class = "varnel_error_value"),
    list(args = list(offspring = 0), class = "varnel_error_value"),
    list(args = list(generations = -1), class = "varnel_error_value"),
    list(args = list(penalty = -1), class = "varnel_error_value"),
    list(args = list(objective = "most"), class = "varnel_error_value"),
    list(args = list(objective = list("expected")), class = "varnel_error_type"),
    list(args = list(objective = c(0.5, 0.5)), class = "varnel_error_names"),
    list(args = list(objective = c(A = 1, D = 1)), class = "varnel_error_names"),
    list(args = list(objective = c(A = -1)), class = "varnel_error_value"),
    list(args = list(objective = function(r) rowSums(r)), class = "varnel_error_criterion"),
    list(args = list(objective = function(r) r[1, ] > 0), class = "varnel_error_criterion"),
    list(args = list(reference = graph(c(0.5, 0.5), diag(0, 2))), class = "varnel_error_names"),
    list(args = list(n_validate = 0.5), class = "varnel_error_value"),
    list(args = list(progress = NA), class = "varnel_error_type")
  )
  base <- list(design = d3, n_sim = 100, population = 4, offspring = 4, generations = 1,
               n_validate = 0, threads = 1)
  # A criterion sees the distinct rejection patterns of the trials, whose
  # number depends on the draws.
  withr::local_seed(3)
  messages <- character(0)
  for (case in cases) {
    args <- base
    args[names(case$args)] <- case$args
    err <- expect_error(do.call(graph_optimize, args), class = case$class)
    messages <- c(messages, conditionMessage(err))
  }
  expect_snapshot(writeLines(messages))
})

test_that("an event-driven design is searched on trials simulated patient by patient", {
  d <- design_events(
    enrollment = enroll_piecewise(30, Inf, n_max = 400), populations = populations_nested(0.4),
    endpoints = endpoint_piecewise("OS", median = 12, hazard_ratio = c(S = 0.6, "not S" = 0.8)),
    hypotheses = list(S = hypothesis_logrank("OS", "S"), F = hypothesis_logrank("OS", "F", stratified = TRUE)),
    analyses = list(analysis_events(150, "OS"), analysis_events(240, "OS"))
  )
  a <- small_search(d, simulation = "patients", generations = 3, n_validate = 600)
  expect_identical(small_search(d, simulation = "patients", generations = 3, n_validate = 600, threads = 2), a)
  expect_identical(a$simulation, "patients")
  # The search trials are those graph_power() draws after the same seed:
  # the search's estimate is the found graph's expected rejections there.
  withr::local_seed(1)
  pw <- graph_power(a$graph, d, n_sim = 500, simulation = "patients", progress = FALSE)
  expect_identical(a$search[["optimized"]], pw$table$estimate[pw$table$measure == "expected"])
  expect_identical(a$validation$measure[1], "objective")
  expect_true("power by analysis 1" %in% a$validation$measure)
  expect_error(small_search(d3, simulation = "patients"), "event-driven", class = "varnel_error_value")
  expect_error(small_search(d), "patients", class = "varnel_error_value")
  expect_error(small_search(d, simulation = "exact"), class = "varnel_error_value")
})
