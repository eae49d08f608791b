# Trials from a simulator of the user's own (R/trials_simulator.R).

# Correlated normal statistics drawn in R: the trials a design describes.
normal_simulator <- function(mean, corr) {
  root <- chol(corr)
  function(n) {
    z <- matrix(rnorm(n * length(mean)), n) %*% root + rep(mean, each = n)
    pnorm(z, lower.tail = FALSE)
  }
}

test_that("a simulator of normal statistics gives the design's power within Monte Carlo error", {
  d <- design(power = c(0.8, 0.6), corr = 0.5)
  holm <- graph_bonferroni_holm(c(0.5, 0.5))
  fixed <- graph_fixed_sequence(2)
  sim <- trial_simulator(normal_simulator(d$noncentrality, d$corr), names = c("H1", "H2"))
  set.seed(3)
  by_sim <- graph_power(list(holm = holm, fixed = fixed), sim, n_sim = 20000, progress = FALSE)$table
  set.seed(4)
  by_design <- graph_power(list(holm = holm, fixed = fixed), d, n_sim = 20000, progress = FALSE)$table
  z <- (by_sim$estimate - by_design$estimate) / sqrt(by_sim$se^2 + by_design$se^2)
  expect_true(all(abs(z[is.finite(z)]) < 4))
  # The fixed sequence's first hypothesis has its marginal power exactly.
  first <- by_sim[by_sim$graph == "fixed" & by_sim$hypothesis %in% "H1", ]
  expect_lt(abs(first$estimate - 0.8) / first$se, 4)
})

test_that("a simulator's numbers repeat for a seed and chunk size, whatever the threads", {
  sim <- trial_simulator(normal_simulator(c(2, 2.5, 1), diag(3)), names = c("A", "B", "C"))
  g <- graph_bonferroni_holm(rep(1 / 3, 3), names = c("A", "B", "C"))
  run <- function(threads) {
    withr::with_seed(7, graph_power(g, sim, n_sim = 3000, chunk_size = 700, threads = threads, progress = FALSE))$table
  }
  expect_identical(run(1), run(2))
  # The session's generator advances by one draw and keeps its kind.
  set.seed(8)
  graph_power(g, sim, n_sim = 100, progress = FALSE)
  after <- runif(1)
  set.seed(8)
  sample.int(.Machine$integer.max, 1L)
  expect_identical(runif(1), after)
  expect_identical(RNGkind()[1], "Mersenne-Twister")
})

test_that("columns are matched by name, and simulators that misbehave are refused by name", {
  g <- graph_bonferroni_holm(c(0.5, 0.5))
  swapped <- trial_simulator(function(n) cbind(H2 = rep(1, n), H1 = rep(0, n)), names = c("H1", "H2"))
  res <- graph_power(g, swapped, n_sim = 10, progress = FALSE)$table
  expect_identical(res$estimate[res$measure == "power"], c(1, 0))
  bad <- list(
    failing = function(n) stop("no data"),
    shape = function(n) matrix(0.5, n, 3),
    range = function(n) matrix(2, n, 2),
    columns = function(n) cbind(a = runif(n), b = runif(n)),
    nan = function(n) matrix(NaN, n, 2)
  )
  for (label in names(bad)) {
    sim <- trial_simulator(bad[[label]], names = c("H1", "H2"), label = label)
    expect_error(graph_power(g, sim, n_sim = 10, progress = FALSE), sprintf("simulator \\(%s\\)", label),
                 class = "varnel_error_simulator", label = label)
  }
  expect_error(graph_power(g, trial_simulator(bad$shape, names = c("H1", "H2")), n_sim = 10, progress = FALSE),
               "10 x 3 double matrix", class = "varnel_error_simulator")
  expect_error(trial_simulator(1, names = "H1"), class = "varnel_error_type")
  expect_error(graph_power(g, trial_simulator(bad$failing, names = c("A", "B")), n_sim = 10), class = "varnel_error_names")
  expect_error(graph_power(g, trial_simulator(bad$failing, names = c("H1", "H2")), power = 0.8), class = "varnel_error_value")
})

test_that("a grid runs the simulators of its rows, and a seed repeats its numbers", {
  skip_if_not_installed("future")
  g <- graph_bonferroni_holm(c(0.5, 0.5))
  scenarios <- data.frame(label = c("weak", "strong"))
  scenarios$simulator <- list(
    trial_simulator(normal_simulator(c(1, 1.5), diag(2)), names = c("H1", "H2")),
    trial_simulator(normal_simulator(c(2.5, 3), diag(2)), names = c("H1", "H2"))
  )
  run <- function() withr::with_seed(5, power_grid(list(holm = g), scenarios, n_sim = 2000, chunk_size = 1000))
  one <- run()
  any_power <- one$estimate[one$measure == "any"]
  expect_lt(any_power[1], any_power[2])
  expect_identical(run(), one)
  expect_error(power_grid(list(holm = g), transform(scenarios, power = 0.8), n_sim = 10),
               class = "varnel_error_scenario")
})

test_that("a simulator is refused by graph_sample_size() as a simulator", {
  sim <- trial_simulator(function(n) matrix(runif(2 * n), n), names = c("H1", "H2"))
  expect_error(graph_sample_size(graph_bonferroni_holm(c(0.5, 0.5)), sim, 0.8), "a trial simulator",
               class = "varnel_error_type")
})
