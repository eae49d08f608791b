# Scenario grids: reproducibility across future plans, the engine's numbers,
# scenario checks and faults.

# Two doses, primary endpoints A1, A2 and secondaries B1, B2: a primary
# passes half of its level to the other primary (parallel) or none of it
# (serial: all to its own secondary).
grid_graphs <- function() {
  h <- c("A1", "A2", "B1", "B2")
  list(parallel = graph_two_doses(names = h), serial = graph_two_doses(gamma = 0, names = h))
}

grid_scenarios <- function() {
  out <- data.frame(power_A1 = c(0.6, 0.8, 0.9), power = 0.7, corr = c(0, 0.5, 0.9))
  out$n_sim <- c(2500, 1000, 3000)
  out
}

# A small grid whose scenarios are split into several tasks each.
run_small_grid <- function(seed = 11, ...) {
  local_grid_seed(seed)
  power_grid(grid_graphs(), grid_scenarios(), chunk_size = 1000, success = list(primary = "A1", "any"), ...)
}


test_that("a seed gives the same grid on one core, two local processes and a PSOCK cluster", {
  skip_without_workers()
  reference <- with_plan(run_small_grid(), future::sequential)
  expect_s3_class(reference, "varnel_power_grid")
  expect_identical(unique(reference$graph), c("parallel", "serial", "serial - parallel"))
  expect_identical(run_small_grid(threads = 2L), reference)
  expect_false(identical(run_small_grid(seed = 12)$estimate, reference$estimate))

  expect_identical(with_plan(run_small_grid(), future::multisession, workers = 2), reference)

  expect_identical(with_plan(run_small_grid(), future::cluster, workers = shared_cluster()), reference)
})

test_that("a grid carries what repeats it: its arguments and the generator state of its streams", {
  grid <- run_small_grid(seed = 13)
  setup <- attr(grid, "setup")
  expect_identical(setup$success, list(primary = "A1", "any"))
  expect_identical(setup$chunk_size, 1000)
  # A fresh run from the recorded state, with nothing but the record.
  withr::with_preserve_seed({
    do.call(RNGkind, as.list(setup$stream$kind))
    assign(".Random.seed", setup$stream$seed, envir = globalenv())
    again <- do.call(power_grid, setup[setdiff(names(setup), "stream")])
  })
  expect_identical(again, grid)
})

test_that("success criteria reach the workers with the variables they use", {
  skip_without_workers()
  at_least <- 2
  success <- list(two = function(r) rowSums(r) >= at_least)
  run <- function() {
    local_grid_seed(5)
    power_grid(grid_graphs(), grid_scenarios(), chunk_size = 1000, success = success)
  }
  reference <- with_plan(run(), future::sequential)
  expect_identical(with_plan(run(), future::cluster, workers = shared_cluster()), reference)

  # Written at top level, as in a user's script: the function and the
  # variables it uses (directly and through another function) live in the
  # global environment, which is not sent to workers with the function.
  globals <- c("varnel_test_at_least", "varnel_test_count", "varnel_test_two")
  withr::defer(rm(list = globals, envir = globalenv()))
  evalq({
    varnel_test_at_least <- 2
    varnel_test_count <- function(r) rowSums(r)
    varnel_test_two <- function(r) varnel_test_count(r) >= varnel_test_at_least
  }, globalenv())
  success <- list(two = get("varnel_test_two", envir = globalenv()))
  # The same numbers; the grids differ only in the criterion they record.
  numbers <- function(grid) structure(grid, setup = NULL)
  expect_identical(numbers(with_plan(run(), future::cluster, workers = shared_cluster())), numbers(reference))
})

test_that("batches are runs of consecutive tasks with about equal trials, so a batch holds its own scenarios", {
  cases <- list(
    list(n = rep(100, 5), workers = 2, batches = list(1:2, 3:5)),
    list(n = c(10, 10, 10, 30), workers = 2, batches = list(1:3, 4L)),
    list(n = c(5, 20, 5, 5, 5), workers = 2, batches = list(1:2, 3:5)),
    list(n = c(7, 3), workers = 4, batches = list(1L, 2L)),
    list(n = c(7, 3, 2), workers = Inf, batches = list(1L, 2L, 3L)),
    list(n = 50, workers = 1, batches = list(1L)),
    # A small first task still gets a batch of its own when every later
    # batch needs a task.
    list(n = c(1, 1e6, 1e6), workers = 3, batches = list(1L, 2L, 3L)),
    list(n = rep(1, 12), workers = 4, batches = list(1:3, 4:6, 7:9, 10:12))
  )
  for (case in cases) {
    tasks <- lapply(case$n, function(n) list(n = n))
    expect_identical(grid_batches(tasks, case$workers), case$batches, info = paste(case$n, collapse = " "))
  }
  # Six scenarios of four tasks each in three batches: two whole scenarios
  # per batch (dealing tasks out in turn put a piece of every scenario into
  # every batch, so any lost batch named all six).
  tasks <- lapply(rep(1:6, each = 4), function(i) list(n = 1000, scenario = i))
  rows <- lapply(grid_batches(tasks, 3), function(b) unique(vapply(tasks[b], `[[`, integer(1), "scenario")))
  expect_identical(rows, list(1:2, 3:4, 5:6))
})

test_that("batches: one per worker, jobs of at least 5 x 10^7 trials on a scheduler, or as many as asked", {
  cases <- list(
    list(trials = rep(1e5, 16), batches = NULL, workers = 2, queued = FALSE, count = 2L),
    list(trials = rep(1e5, 3), batches = NULL, workers = 8, queued = FALSE, count = 3L),
    list(trials = rep(1e5, 16), batches = NULL, workers = 1, queued = FALSE, count = 1L),
    # A scheduler's queue (future.batchtools allows 100 jobs by default).
    list(trials = rep(1e5, 16), batches = NULL, workers = 100, queued = TRUE, count = 1L),
    list(trials = rep(1e6, 50), batches = NULL, workers = 100, queued = TRUE, count = 1L),
    list(trials = rep(1e6, 250), batches = NULL, workers = 100, queued = TRUE, count = 5L),
    list(trials = rep(1e6, 299), batches = NULL, workers = 100, queued = TRUE, count = 5L),
    list(trials = rep(1e7, 2000), batches = NULL, workers = 100, queued = TRUE, count = 100L),
    list(trials = rep(1e7, 2000), batches = NULL, workers = Inf, queued = TRUE, count = 400L),
    # The user's choice, within the number of tasks, whatever the plan.
    list(trials = rep(1e5, 16), batches = 4, workers = 100, queued = TRUE, count = 4L),
    list(trials = rep(1e5, 16), batches = 5, workers = 2, queued = FALSE, count = 5L),
    list(trials = rep(1e5, 3), batches = 10, workers = 2, queued = FALSE, count = 3L)
  )
  for (case in cases) {
    expect_identical(
      grid_batch_count(case$trials, case$batches, case$workers, case$queued), case$count,
      info = sprintf("%d tasks, batches %s, %s workers, queued %s",
                     length(case$trials), format(case$batches), case$workers, case$queued)
    )
  }
})

test_that("the number of batches does not change the numbers; a bad `batches` is refused", {
  reference <- with_plan(run_small_grid(), future::sequential)
  for (batches in c(1, 2, 5, 100)) {
    expect_identical(with_plan(run_small_grid(batches = batches), future::sequential), reference,
                     info = paste("batches", batches))
  }
  for (bad in list(0, 1.5, NA, "2", c(1, 2))) {
    expect_error(run_small_grid(batches = bad), class = "varnel_error",
                 info = paste(format(bad), collapse = " "))
  }
  expect_error(run_small_grid(batches = 0), "`batches` is 0", class = "varnel_error_value")
  expect_error(run_small_grid(batches = "2"), "`batches` must be a single whole number", class = "varnel_error_type")
})

test_that("progress from the workers reaches the session and adds up to the trials", {
  skip_without_workers()
  withr::local_options(progressr.enable = TRUE)
  done <- 0
  with_plan(withCallingHandlers(
    run_small_grid(),
    progression = function(p) if (identical(p$type, "update")) done <<- done + p$amount
  ), future::cluster, workers = shared_cluster())
  expect_identical(done, sum(grid_scenarios()$n_sim))
})

test_that("a scenario's numbers are graph_power()'s, or the engine's, for the task streams", {
  graphs <- grid_graphs()
  scenarios <- grid_scenarios()
  success <- list(primary = "A1", "any")
  grid <- run_small_grid()
  rows_of <- function(i) {
    out <- grid[grid$scenario == i, c("graph", "measure", "hypothesis", "estimate", "se")]
    rownames(out) <- NULL
    structure(out, class = "data.frame")
  }
  # The grid's tasks: 3 + 1 + 3 chunks of at most 1000 trials, in row order.
  local_grid_seed(11)
  streams <- task_streams(7)
  set_stream <- function(k) assign(".Random.seed", streams[[k]], envir = globalenv())

  # Row 2 is a single task: graph_power() from its stream draws the same trials.
  set_stream(4)
  single <- graph_power(graphs, power = c(A1 = 0.8, A2 = 0.7, B1 = 0.7, B2 = 0.7), corr = 0.5,
                        n_sim = 1000, success = success, threads = 1L)
  expect_identical(rows_of(2), single$table)

  # Rows 1 and 3 are sums of their tasks' tallies.
  criteria <- power_criteria(success, names(graphs[[1]]$weights))
  tasks_of <- list(1:3, 4, 5:7)
  sizes_of <- list(c(1000, 1000, 500), 1000, c(1000, 1000, 1000))
  for (i in c(1, 3)) {
    d <- design(power = c(A1 = scenarios$power_A1[i], A2 = 0.7, B1 = 0.7, B2 = 0.7), corr = scenarios$corr[i])
    testers <- lapply(graphs, make_tester, alpha = 0.025, setup = test_setup())
    tally <- NULL
    for (k in seq_along(tasks_of[[i]])) {
      set_stream(tasks_of[[i]][k])
      tally <- tally_add(tally, simulate_tally(d, testers, criteria, sizes_of[[i]][k], chunk_size = 300))
    }
    expect_identical(rows_of(i), tally_table(tally, names(graphs), names(d$power), criteria))
  }
})

test_that("a grid runs the closure test as graph_power() does", {
  graphs <- grid_graphs()
  local_grid_seed(21)
  grid <- power_grid(graphs, data.frame(power = 0.7, corr = 0.6), n_sim = 800, test = "closure",
                     groups = list(c("A1", "A2"), c("B1", "B2")), tests = c("parametric", "bonferroni"))
  local_grid_seed(21)
  assign(".Random.seed", task_streams(1)[[1]], envir = globalenv())
  direct <- graph_power(graphs, power = 0.7, corr = 0.6, n_sim = 800, test = "closure",
                        groups = list(c("A1", "A2"), c("B1", "B2")), tests = c("parametric", "bonferroni"))
  got <- grid[, names(direct$table)]
  expect_identical(structure(got, class = "data.frame"), direct$table)
  expect_error(power_grid(graphs, data.frame(power = 0.7), groups = list("A1")), class = "varnel_error_value")
})

test_that("the grid's power agrees with the exact power of a Bonferroni split", {
  bonferroni <- graph(c(0.5, 0.5), matrix(0, 2, 2))
  local_grid_seed(3)
  grid <- power_grid(bonferroni, data.frame(noncentrality_H1 = c(2, 3), noncentrality = 2.5), n_sim = 20000)
  power <- grid[grid$measure == "power", ]
  exact <- stats::pnorm(c(2, 2.5, 3, 2.5) - stats::qnorm(1 - 0.025 / 2))
  expect_true(all(abs(power$estimate - exact) < 4 * power$se))
  expect_identical(power$hypothesis, c("H1", "H2", "H1", "H2"))
})

test_that("scenario columns: list-columns, a subset of graphs and carried columns", {
  graphs <- grid_graphs()
  scenarios <- data.frame(label = c("low", "high"))
  scenarios$power <- list(c(B2 = 0.5, B1 = 0.5, A2 = 0.7, A1 = 0.8), 0.9)
  scenarios$corr <- list(0.3, diag(4))
  scenarios$graph <- list("serial", NULL)
  scenarios$alpha <- c(0.05, 0.025)
  local_grid_seed(5)
  grid <- power_grid(graphs, scenarios, n_sim = 500)
  expect_identical(unique(grid$graph[grid$scenario == 1]), "serial")
  expect_identical(unique(grid$graph[grid$scenario == 2]), c("parallel", "serial", "serial - parallel"))
  expect_identical(unique(grid$label), c("low", "high"))
  expect_identical(names(grid)[1:5], c("scenario", "label", "power", "corr", "alpha"))
  # expand.grid() makes factors of strings
  by_graph <- power_grid(graphs, expand.grid(power = 0.8, graph = c("serial", "parallel")), n_sim = 200)
  expect_identical(unique(by_graph$graph), c("serial", "parallel"))
})

test_that("bad scenarios are reported by row before anything is simulated", {
  graphs <- grid_graphs()
  calls <- new.env()
  calls$n <- 0
  counting <- list(counted = function(r) {
    calls$n <- calls$n + 1
    rowSums(r) > 0
  })
  cases <- list(
    list(data.frame(power = c(0.8, 0.8), corr = c(0.2, 1.5)), "row 2: `corr` is 1.5"),
    list(data.frame(power = c(0.8, 1), power_A1 = 0.5), "row 2: `power` is 1 for hypothesis \"A2\""),
    list(data.frame(power = 0.8, power_B1 = c(0.5, 0)), "row 2: `power_B1` is 0; marginal power"),
    list(data.frame(noncentrality = c(2, Inf)), "row 2: `noncentrality` is Inf for hypothesis \"A1\""),
    list(data.frame(power_A1 = 0.8, power_A2 = 0.7), "no power for hypothesis \"B1\""),
    list(data.frame(power = 0.8, n_sim = c(100, 0)), "row 2: `n_sim` is 0"),
    list(data.frame(power = 0.8, alpha = c(0.025, NA)), "row 2: `alpha` is NA"),
    list(data.frame(power = 0.8, graph = c("serial", "nope")), "`graph` names \"nope\""),
    list(data.frame(power = 0.8, power_a1 = 0.7), "no hypothesis \"a1\""),
    list(data.frame(power = 0.8, noncentrality_A1 = 2), "both power and noncentrality"),
    list(data.frame(label = "x"), "no column for the effects"),
    list(data.frame(power = 0.8, estimate = 1), "a column \"estimate\""),
    list(data.frame(power = 0.8)[0, , drop = FALSE], "a data frame without rows")
  )
  for (case in cases) {
    e <- expect_error(power_grid(graphs, case[[1]], n_sim = 100, success = counting), class = "varnel_error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE)
  }
  expect_identical(calls$n, 0)
  expect_error(power_grid(graphs, list(power = 0.8)), class = "varnel_error_type")
  expect_error(power_grid(graphs, data.frame(power = 0.8), on_error = "skip"), class = "varnel_error_value")

  all_bad <- data.frame(power = c(0.8, 1, 0.8, 1.2), corr = c(0.2, 0, 2, 0))
  expect_snapshot(power_grid(graphs, all_bad), error = TRUE)
})

test_that("a scenario failing inside a worker is named; the other rows are kept", {
  skip_without_workers()
  # A criterion sees the distinct rejection patterns of a chunk: one for
  # the single trial of row 2, several for the 500 trials of the others. It
  # fails on row 2 only.
  fragile <- list(criterion = function(r) if (nrow(r) == 1) stop("no criterion for one pattern") else rowSums(r) > 0)
  sturdy <- list(criterion = function(r) rowSums(r) > 0)
  scenarios <- data.frame(power = c(0.6, 0.7, 0.8), n_sim = c(500, 1, 500))
  run <- function(success = fragile, ...) {
    local_grid_seed(9)
    power_grid(grid_graphs(), scenarios, success = success, ...)
  }
  with_plan({
    e <- expect_error(run(), class = "varnel_error_scenario")
    kept <- run(on_error = "keep")
  }, future::cluster, workers = shared_cluster())
  expect_match(conditionMessage(e), "Scenario row 2 failed while it ran: The success criterion \"criterion\" failed: no criterion for one pattern", fixed = TRUE)
  expect_identical(e$rows, 2L)
  expect_identical(e$result, kept)
  failed <- kept[kept$scenario == 2, ]
  expect_identical(nrow(failed), 1L)
  expect_identical(failed$error, "The success criterion \"criterion\" failed: no criterion for one pattern")
  expect_true(is.na(failed$estimate))
  expect_true(all(is.na(kept$error[kept$scenario != 2])))
  # The other rows are those of a run where nothing fails.
  intact <- run(sturdy, on_error = "keep")
  others <- function(grid) {
    out <- grid[grid$scenario != 2, names(grid) != "error"]
    rownames(out) <- NULL
    out
  }
  expect_identical(others(kept), others(intact))
})

# A criterion that kills the worker process running the single trial of a
# row of n_sim = 1 (never the test's own process).
deadly_criterion <- function() {
  main <- Sys.getpid()
  list(deadly = function(r) {
    if (nrow(r) == 1 && Sys.getpid() != main) tools::pskill(Sys.getpid(), tools::SIGKILL)
    rowSums(r) > 0
  })
}

test_that("a worker that dies stops the grid with an error naming its scenarios", {
  skip_without_workers()
  scenarios <- data.frame(power = 0.7, n_sim = c(500, 1, 500))
  # A worker of its own, as this test kills it.
  doomed <- parallelly::makeClusterPSOCK(1L, verbose = FALSE)
  withr::defer(try(parallel::stopCluster(doomed), silent = TRUE))
  with_plan({
    e <- expect_error(power_grid(grid_graphs(), scenarios, success = deadly_criterion()),
                      class = "varnel_error_scenario")
  }, future::cluster, workers = doomed)
  # One worker runs all three rows in one batch.
  expect_match(conditionMessage(e), "The worker of batch 1 of 1 (scenario rows 1, 2, 3) was lost while it ran", fixed = TRUE)
  expect_match(conditionMessage(e), "call future::plan() again", fixed = TRUE)
  expect_identical(e$rows, 1:3)
  expect_identical(e$unfinished, 1:3)
})

test_that("a lost batch names its own scenarios, keeps finished ones, and a rerun computes only the lost ones", {
  skip_without_workers()
  graphs <- grid_graphs()
  scenarios <- data.frame(power = c(0.6, 0.7, 0.8), n_sim = c(500, 1, 500))
  success <- deadly_criterion()
  run <- function(...) {
    local_grid_seed(4)
    power_grid(graphs, scenarios, success = success, batches = 2, ...)
  }
  # The criterion does not kill the test's own process: plan(sequential)
  # gives the grid of a run where nothing is lost.
  reference <- with_plan(run(), future::sequential)
  trials_run <- function(code) {
    done <- 0
    withr::with_options(list(progressr.enable = TRUE), withCallingHandlers(
      code, progression = function(p) if (identical(p$type, "update")) done <<- done + p$amount
    ))
    done
  }

  # Batch 1 holds row 1, batch 2 rows 2 and 3; the worker of batch 2 dies.
  doomed <- parallelly::makeClusterPSOCK(2L, verbose = FALSE)
  withr::defer(try(parallel::stopCluster(doomed), silent = TRUE))
  e <- with_plan(
    expect_error(run(on_lost = "finish"), class = "varnel_error_scenario"),
    future::cluster, workers = doomed
  )
  expect_identical(e$rows, 2:3)
  expect_identical(e$unfinished, 2:3)
  expect_match(conditionMessage(e), "batch 2 of 2 (scenario rows 2, 3) was lost", fixed = TRUE)
  expect_match(conditionMessage(e), "resume = TRUE", fixed = TRUE)
  kept <- e$result[e$result$scenario == 1, names(reference)]
  expect_identical(unclass(kept), unclass(reference[reference$scenario == 1, names(reference)]))
  expect_match(e$result$error[e$result$scenario == 2], "^not computed: batch 2 was lost")

  # Resumed (from this session's record, on another plan, without the
  # seed): only rows 2 and 3 run, and the grid is the uninterrupted one.
  withr::with_seed(99, {
    expect_identical(trials_run(again <- with_plan(run(resume = TRUE), future::sequential)), 501)
  })
  expect_identical(again, reference)
  # The run is complete: resume = TRUE now starts afresh.
  expect_identical(trials_run(with_plan(run(resume = TRUE), future::sequential)), 1001)
  # The error itself resumes too (as after saveRDS() in another session),
  # but only the same grid.
  saved <- withr::local_tempfile(fileext = ".rds")
  saveRDS(e, saved)
  expect_identical(with_plan(run(resume = readRDS(saved)), future::sequential), reference)
  expect_error(power_grid(graphs, scenarios[1:2, ], success = success, resume = e), "different grid",
               class = "varnel_error_value")
  expect_error(power_grid(graphs, scenarios, success = success, n_sim = 10, batches = 1, resume = e),
               class = "varnel_error_value")
  expect_error(run(resume = reference), class = "varnel_error_type")
  expect_error(run(resume = "yes"), class = "varnel_error_type")
  expect_error(run(on_lost = "wait"), class = "varnel_error_value")
})

test_that("on_error = \"keep\" returns a grid with lost rows marked, which resumes", {
  skip_without_workers()
  scenarios <- data.frame(power = c(0.6, 0.7), n_sim = c(400, 1))
  success <- deadly_criterion()
  run <- function(...) {
    local_grid_seed(6)
    power_grid(grid_graphs(), scenarios, success = success, batches = 2, ...)
  }
  reference <- with_plan(run(), future::sequential)
  doomed <- parallelly::makeClusterPSOCK(2L, verbose = FALSE)
  withr::defer(try(parallel::stopCluster(doomed), silent = TRUE))
  kept <- with_plan(run(on_error = "keep", on_lost = "finish"), future::cluster, workers = doomed)
  expect_identical(unique(kept$scenario[!is.na(kept$error)]), 2L)
  expect_identical(with_plan(run(resume = kept), future::sequential), reference)
})

test_that("a backend that cannot start a batch is reported in its own words, as refused, not as a dead worker's rows", {
  skip_without_workers()
  stopped <- parallelly::makeClusterPSOCK(1L, verbose = FALSE)
  e <- with_plan({
    parallel::stopCluster(stopped)
    expect_error(run_small_grid(), class = "varnel_error_scenario")
  }, future::cluster, workers = stopped)
  expect_match(conditionMessage(e), "The future backend refused batch 1 of 1 (scenario rows 1, 2, 3), so it never ran:\nClusterFuture", fixed = TRUE)
  expect_no_match(conditionMessage(e), "failed while it ran", fixed = TRUE)
  expect_identical(e$rows, 1:3)
})

# A future.batchtools plan without a scheduler (jobs forked on this
# machine): a job killed on its "node" expires as a cancelled Slurm job
# does. Run in a child process, whose output at exit is what matters.
test_that("a lost batchtools job is cleaned up: the rerun is identical and nothing is printed at exit", {
  skip_without_workers()
  skip_if_not_installed("future.batchtools")
  skip_on_os(c("windows", "mac"))
  script <- withr::local_tempfile(fileext = ".R")
  out <- withr::local_tempfile(fileext = ".rds")
  writeLines(c(
    "library(varnel)",
    "graphs <- list(Holm = graph_bonferroni_holm(c(0.5, 0.5)))",
    "scenarios <- data.frame(power_H1 = c(0.6, 0.7, 0.8), power_H2 = 0.7, n_sim = c(500, 1, 500))",
    "main <- Sys.getpid()",
    "once <- tempfile()",
    "# Kills the first job that runs the single trial of row 2, and no other.",
    "deadly <- list(deadly = function(r) {",
    "  if (nrow(r) == 1 && Sys.getpid() != main && !file.exists(once) && file.create(once)) tools::pskill(Sys.getpid(), tools::SIGKILL)",
    "  rowSums(r) > 0",
    "})",
    "set.seed(3); reference <- power_grid(graphs, scenarios, success = deadly)",
    "setwd(tempdir())",
    "future::plan(future.batchtools::batchtools_multicore, workers = 2)",
    "set.seed(3)",
    "e <- tryCatch(power_grid(graphs, scenarios, success = deadly, batches = 2, on_lost = 'finish'), error = identity)",
    "again <- power_grid(graphs, scenarios, success = deadly, resume = TRUE)",
    "future::plan(future::sequential)",
    sprintf("saveRDS(list(e = e, same = identical(again, reference), registries = list.files('.future', pattern = 'batch', recursive = TRUE, include.dirs = TRUE)), %s)", deparse(out)),
    "cat('THE END\\n')"
  ), script)
  env <- c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  log <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE, stderr = TRUE,
                                  env = sprintf("%s=%s", names(env), shQuote(env)), timeout = 600))
  expect_true(file.exists(out), label = paste(log, collapse = "\n"))
  skip_if_not(file.exists(out))
  got <- readRDS(out)
  expect_s3_class(got$e, "varnel_error_scenario")
  expect_identical(got$e$rows, 2:3)
  expect_true(got$same)
  expect_identical(got$registries, character(0))
  after <- log[-seq_len(match("THE END", log))]
  expect_identical(after, character(0), label = paste(log, collapse = "\n"))
  expect_false(any(grepl("BatchtoolsExpiration", log)))
})

test_that("a grid prints as a data frame and plots against a scenario column", {
  local_grid_seed(1)
  scenarios <- data.frame(power_A1 = c(0.6, 0.8), power = 0.7, corr = c(0, 0))
  grid <- power_grid(grid_graphs(), scenarios, n_sim = 2000)
  expect_snapshot(print(grid[grid$measure %in% c("any", "all"), ], digits = 3))
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path)
  withr::defer(grDevices::dev.off())
  expect_identical(plot(grid), grid)
  expect_silent(plot(grid, by = "power_A1", measure = "power", hypothesis = "B1"))
  expect_error(plot(grid, by = "nope"), class = "varnel_error_value")
  expect_error(plot(grid, measure = "power", hypothesis = "C"), class = "varnel_error_value")
})

test_that("grids without results print: every row failed, or no row at all", {
  holm <- graph_bonferroni_holm(c(0.5, 0.5))
  failing <- list(s = function(r) stop("boom"))
  grid <- withr::with_seed(1, power_grid(list(Holm = holm), data.frame(power_H1 = c(0.5, 0.6), power_H2 = 0.7),
                                         n_sim = 100, success = failing, on_error = "keep"))
  expect_output(print(grid), "2 scenarios, none with results")
  expect_output(print(grid), "Failed scenario rows .*: 1, 2")
  expect_output(print(grid[0, ]), "0 scenarios, none with results")
})

test_that("an event-driven design as `sequential` gives every row its own trials, as graph_power() draws them", {
  d <- design_events(
    enrollment = enroll_piecewise(30, Inf, n_max = 600), populations = populations_nested(0.4),
    endpoints = endpoint_piecewise("OS", median = 12, hazard_ratio = c(S = 0.65, "not S" = 0.8)),
    hypotheses = list(S = hypothesis_logrank("OS", "S"), F = hypothesis_logrank("OS", "F", stratified = TRUE)),
    analyses = list(analysis_events(250, "OS"), analysis_events(380, "OS"))
  )
  graphs <- list(holm = graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)), names = c("S", "F")),
                 fixed = graph(c(0, 1), rbind(c(0, 1), c(0, 0)), names = c("S", "F")))
  local_grid_seed(41)
  grid <- power_grid(graphs, data.frame(label = "as designed"), n_sim = 3000, success = "any", sequential = d)
  local_grid_seed(41)
  assign(".Random.seed", task_streams(1)[[1]], envir = globalenv())
  direct <- graph_power(graphs, design = d, n_sim = 3000, success = "any", threads = 1L, progress = FALSE)
  expect_identical(structure(grid[, names(direct$table)], class = "data.frame"), direct$table)
  expect_identical(grid$label, rep("as designed", nrow(grid)))
  expect_identical(attr(grid, "setup")$sequential, d)

  refused <- list(
    list(scenarios = data.frame(power = 0.8), class = "varnel_error_scenario"),
    list(scenarios = data.frame(noncentrality_S = 2), class = "varnel_error_scenario"),
    list(scenarios = data.frame(corr = 0.5), class = "varnel_error_scenario"),
    list(scenarios = data.frame(n_sim = 100), alpha = 0.05, class = "varnel_error_value")
  )
  for (case in refused) {
    args <- list(graphs, case$scenarios, n_sim = 100, sequential = d)
    if (!is.null(case$alpha)) args$alpha <- case$alpha
    expect_error(do.call(power_grid, args), class = case$class)
  }
})

test_that("an event-driven design is simulated patient by patient by the same switch as in graph_power()", {
  d <- design_events(
    enrollment = enroll_piecewise(30, Inf, n_max = 500), populations = populations_nested(0.4),
    endpoints = endpoint_piecewise("OS", median = 12, hazard_ratio = c(S = 0.65, "not S" = 0.8)),
    hypotheses = list(S = hypothesis_logrank("OS", "S"), F = hypothesis_logrank("OS", "F", stratified = TRUE)),
    analyses = list(analysis_events(200, "OS"), analysis_events(300, "OS"))
  )
  graphs <- list(holm = graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)), names = c("S", "F")),
                 fixed = graph(c(0, 1), rbind(c(0, 1), c(0, 0)), names = c("S", "F")))
  run <- function(...) {
    local_grid_seed(43)
    power_grid(graphs, data.frame(label = c("a", "b"), n_sim = c(400, 900)), success = "any", sequential = d,
               simulation = "patients", chunk_size = 500, ...)
  }
  grid <- run()
  expect_identical(attr(grid, "setup")$simulation, "patients")
  expect_true("duration" %in% grid$measure)
  # Row 1 is one task: the trials graph_power() draws from that task's stream.
  local_grid_seed(43)
  assign(".Random.seed", task_streams(3)[[1]], envir = globalenv())
  direct <- graph_power(graphs, design = d, n_sim = 400, success = "any", simulation = "patients",
                        threads = 1L, progress = FALSE)
  first <- grid[grid$scenario == 1, names(direct$table)]
  expect_identical(structure(first, class = "data.frame", row.names = seq_len(nrow(first))), direct$table)
  # Whatever the threads and the workers.
  expect_identical(run(threads = 2L), grid)
  if (requireNamespace("future", quietly = TRUE) && !nzchar(Sys.getenv("VARNEL_SKIP_WORKERS"))) {
    expect_identical(with_plan(run(), future::multisession, workers = 2), grid)
  }
  for (case in list(list(args = list(sequential = NULL), class = "varnel_error_value"),
                    list(args = list(test = "closure"), class = "varnel_error_value"),
                    list(args = list(simulation = "exact"), class = "varnel_error_value"))) {
    args <- modifyList(list(graphs, data.frame(n_sim = 10), sequential = d, simulation = "patients"), case$args)
    expect_error(do.call(power_grid, args), class = case$class)
  }
})
