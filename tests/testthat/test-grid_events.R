# Grids of event-driven designs varied by row: each row's design against
# the same design written by hand, reproducibility (setup, workers,
# threads), and rows refused with their row and column.

# Two populations (a subgroup of 40%) and OS, an interim and a final
# analysis by events; two graphs.
grid_event_design <- function(hazard_ratio = 0.7, median = 12, rate = c(10, 30), n_max = 600,
                              events = c(200, 300)) {
  design_events(
    enrollment = enroll_piecewise(rate, c(3, Inf), n_max = n_max), populations = populations_nested(0.4),
    endpoints = endpoint_piecewise("OS", median = median, hazard_ratio = hazard_ratio, dropout = 0.05),
    hypotheses = list(S = hypothesis_logrank("OS", "S"), F = hypothesis_logrank("OS", "F", stratified = TRUE)),
    analyses = list(analysis_events(events[1], "OS"), analysis_events(events[2], "OS"))
  )
}

grid_event_graphs <- function() {
  list(holm = graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)), names = c("S", "F")),
       fixed = graph(c(0, 1), rbind(c(0, 1), c(0, 0)), names = c("S", "F")))
}

test_that("each column changes the design as the same design written by hand", {
  base <- grid_event_design()
  cases <- list(
    list(column = "hazard_ratio", value = 0.8, hand = grid_event_design(hazard_ratio = 0.8)),
    list(column = "hazard_ratio_OS", value = 0.6, hand = grid_event_design(hazard_ratio = 0.6)),
    list(column = "median", value = 9, hand = grid_event_design(median = 9)),
    list(column = "accrual_rate", value = 45, hand = grid_event_design(rate = c(15, 45))),
    list(column = "patients", value = 500, hand = grid_event_design(n_max = 500)),
    # the interim's count follows the final one's: 200 * 360 / 300
    list(column = "events", value = 360, hand = grid_event_design(events = c(240, 360)))
  )
  for (case in cases) {
    scenarios <- data.frame(x = case$value)
    names(scenarios) <- case$column
    built <- scenario_event_design(scenarios, 1L, base)
    expect_equal(built$mean, case$hand$mean, tolerance = 1e-12, label = case$column)
    expect_equal(built$corr, case$hand$corr, tolerance = 1e-12, label = case$column)
    expect_identical(built$analyses, case$hand$analyses, label = case$column)
  }
  # an illness-death endpoint: a plain column sets PFS and OS, a named one
  # only its own
  pfs_os <- function(pfs_hr, os_hr) {
    design_events(
      enrollment = enroll_piecewise(30, Inf, n_max = 500),
      endpoints = endpoint_illness_death(pfs_median = 6, os_median = 14, pfs_hazard_ratio = pfs_hr,
                                         os_hazard_ratio = os_hr, dropout = 0.05),
      hypotheses = list(PFS = hypothesis_logrank("PFS"), OS = hypothesis_logrank("OS")),
      analyses = list(analysis_events(300, "PFS"), analysis_events(250, "OS"))
    )
  }
  id <- pfs_os(0.7, 0.8)
  both <- scenario_event_design(data.frame(hazard_ratio = 0.75), 1L, id)
  expect_identical(both$parts$endpoints, pfs_os(0.75, 0.75)$parts$endpoints)
  os_only <- scenario_event_design(data.frame(hazard_ratio_OS = 0.9), 1L, id)
  expect_identical(os_only$parts$endpoints, pfs_os(0.7, 0.9)$parts$endpoints)
  expect_equal(os_only$mean, pfs_os(0.7, 0.9)$mean, tolerance = 1e-12)
})

test_that("a row simulates its own design exactly as graph_power() does, and the grid repeats from its setup", {
  base <- grid_event_design()
  graphs <- grid_event_graphs()
  scenarios <- data.frame(hazard_ratio = c(0.65, 0.8), events = c(300, 360))
  local_grid_seed(51)
  grid <- power_grid(graphs, scenarios, n_sim = 4000, success = "any", sequential = base)
  expect_s3_class(grid, "varnel_power_grid")
  # one task per row: row 2 draws from the second task's stream
  local_grid_seed(51)
  streams <- task_streams(2)
  assign(".Random.seed", streams[[2]], envir = globalenv())
  by_hand <- grid_event_design(hazard_ratio = 0.8, events = c(240, 360))
  direct <- graph_power(graphs, design = by_hand, n_sim = 4000, success = "any", threads = 1L, progress = FALSE)
  row2 <- grid[grid$scenario == 2, ]
  expect_identical(structure(row2[, names(direct$table)], class = "data.frame", row.names = seq_len(nrow(row2))),
                   direct$table)
  # a smaller hazard ratio gives more power
  any <- grid[grid$measure == "any" & grid$graph == "holm", ]
  expect_gt(any$estimate[1], any$estimate[2])

  setup <- attr(grid, "setup")
  expect_identical(setup$scenarios, scenarios)
  do.call(RNGkind, as.list(setup$stream$kind))
  assign(".Random.seed", setup$stream$seed, envir = globalenv())
  again <- do.call(power_grid, setup[setdiff(names(setup), "stream")])
  expect_identical(again$estimate, grid$estimate)

  # the same numbers from a list-column of the designs, labelled by name
  listed <- data.frame(hazard_ratio = c(0.65, 0.8))
  listed$design <- list(low = grid_event_design(hazard_ratio = 0.65), high = grid_event_design(events = c(240, 360)))
  names(listed$design) <- c("low", "high")
  local_grid_seed(51)
  from_list <- power_grid(graphs, listed, n_sim = 4000, success = "any")
  expect_identical(from_list$estimate, grid$estimate)
  expect_identical(unique(from_list$design), c("low", "high"))
  expect_output(print(from_list), "2 scenarios x 2 graphs")

  # threads and worker processes leave the numbers as they are
  local_grid_seed(51)
  expect_identical(power_grid(graphs, scenarios, n_sim = 4000, success = "any", sequential = base,
                              threads = 2L)$estimate, grid$estimate)
  skip_without_workers()
  local_grid_seed(51)
  on_cluster <- with_plan(power_grid(graphs, scenarios, n_sim = 4000, success = "any", sequential = base),
                          future::cluster, workers = shared_cluster())
  expect_identical(on_cluster$estimate, grid$estimate)
})

test_that("rows that cannot be built are refused with their row and column before anything runs", {
  base <- grid_event_design()
  graphs <- grid_event_graphs()
  rows <- list(
    list(scenarios = data.frame(hazard_ratio = c(0.7, -1)), message = "row 2: `hazard_ratio` is -1"),
    list(scenarios = data.frame(median_PFS = c(9, 12)), message = "row 1: `median_PFS` is 9: the design has no endpoint \"PFS\""),
    list(scenarios = data.frame(events = c(300, 300.5)), message = "row 2: `events` is 300.5: a number of events must be a whole number"),
    list(scenarios = data.frame(events = c(300, 5000)), message = "row 2: the design with `events` = 5000 cannot be built: Analysis 1 waits"),
    list(scenarios = data.frame(patients = c(600, NA)), message = "row 2: `patients` is NA")
  )
  for (case in rows) {
    expect_error(power_grid(graphs, case$scenarios, n_sim = 100, sequential = base), regexp = case$message,
                 fixed = TRUE, class = "varnel_error_scenario")
  }
  not_design <- data.frame(label = c("a", "b"))
  not_design$design <- list(base, "d2")
  expect_error(power_grid(graphs, not_design, n_sim = 100), "row 2: `design` must hold designs",
               class = "varnel_error_scenario")
  # without an event-driven design the columns are labels, as before
  holm <- graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)))
  labelled <- withr::with_seed(1, power_grid(holm, data.frame(hazard_ratio = 0.7, design = "A", power = 0.8),
                                             n_sim = 100))
  expect_identical(unique(labelled$hazard_ratio), 0.7)
  expect_identical(unique(labelled$design), "A")
  refused <- list(
    list(args = list(scenarios = data.frame(hazard_ratio = 0.7)), class = "varnel_error_scenario"),
    list(args = list(scenarios = data.frame(hazard_ratio = 0.7), sequential = base, alpha = 0.05),
         class = "varnel_error_value"),
    list(args = list(scenarios = data.frame(power = 0.8, hazard_ratio = 0.7), sequential = base),
         class = "varnel_error_scenario"),
    list(args = list(scenarios = not_design[1, ], sequential = design_sequential(c(0.5, 1))),
         class = "varnel_error_type")
  )
  for (case in refused) {
    expect_error(do.call(power_grid, c(list(graphs, n_sim = 100), case$args)), class = case$class)
  }
})
