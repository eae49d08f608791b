# Running a scenario grid on any `future` backend.
#
# The work is split into tasks: a scenario's trials in chunks of
# `chunk_size`. Each task gets its own L'Ecuyer-CMRG stream, made in the
# main process before anything is sent out, so the numbers depend on the
# seed, the scenarios and the chunking only, never on the plan, the number
# of workers or the order in which tasks finish (tallies add up exactly).

# One task per chunk of each scenario's trials.
grid_tasks <- function(plans, chunk_size) {
  per_scenario <- lapply(seq_along(plans), function(i) {
    lapply(chunk_sizes(plans[[i]]$n, chunk_size), function(n) {
      list(scenario = i, n = n, design = plans[[i]]$design, root = plans[[i]]$root, testers = plans[[i]]$testers,
           threads = plans[[i]]$threads)
    })
  })
  unlist(per_scenario, recursive = FALSE)
}

# Runs the tasks on the current future plan, in batches of tasks (balanced
# by trials, see grid_batches()); grid_batch_count() says how many: a
# future costs tens of milliseconds to send and collect on local workers,
# and seconds as a scheduler's job, so fewer, larger futures are faster.
# Each task sets its own stream, so the batches (which depend on the
# number of workers) do not change the numbers; `future.seed = TRUE`
# makes future hand each batch a proper L'Ecuyer-CMRG state and restore the
# worker's generator afterwards. A failing task returns its error instead
# of a tally; a worker that dies ends the call. future's search for globals
# is off (`future.globals = FALSE`): the batches, criteria and progress flag
# are passed as arguments, grid_worker() needs nothing else, and
# user-written success criteria carry the global variables they use with
# them (portable_criteria(), grid_globals.R). Returns one result per task.
run_grid_tasks <- function(tasks, streams, criteria, progress, batches = NULL) {
  for (k in seq_along(tasks)) tasks[[k]]$stream <- streams[[k]]
  count <- grid_batch_count(
    vapply(tasks, `[[`, numeric(1), "n"), batches,
    future::nbrOfWorkers(), inherits(future::plan("next"), "batchtools")
  )
  batches <- grid_batches(tasks, count)
  results <- tryCatch(
    future.apply::future_lapply(
      lapply(batches, function(batch) tasks[batch]), grid_worker,
      criteria = criteria, progress = progress,
      future.seed = TRUE, future.chunk.size = 1L, future.packages = "varnel", future.globals = FALSE,
      future.label = "varnel-grid-batch-%d"
    ),
    FutureError = function(e) lost_worker(e, tasks, batches)
  )
  unlist(results, recursive = FALSE)[order(unlist(batches))]
}

# How many batches (futures) the tasks go out in: `batches` when the user
# gives it, else one per worker. A plan of future.batchtools (`queued`)
# makes every future a job of a scheduler's queue, whose cost (submission,
# waiting for a slot, starting R, polling for the result) is seconds, and
# whose number of "workers" is only a limit on jobs in the queue (100 by
# default); there each batch gets at least `grid_job_trials` trials, so
# that a job's work outweighs its overhead. Never more batches than tasks.
grid_batch_count <- function(trials, batches, workers, queued) {
  if (is.null(batches)) {
    batches <- workers
    if (queued) batches <- min(batches, max(1, floor(sum(trials) / grid_job_trials)))
  }
  as.integer(min(batches, length(trials)))
}

# Trials per job on a scheduler, at least (see grid_batch_count()).
grid_job_trials <- 5e7

# The tasks split into at most `workers` batches of about equal numbers of
# trials: the largest task first, each to the batch with the fewest trials
# so far. Tasks of equal size are dealt out in turn, so consecutive
# scenarios (which often differ in one column, such as the correlation,
# and so in their cost per trial) land on different workers.
grid_batches <- function(tasks, workers) {
  count <- min(length(tasks), workers)
  trials <- vapply(tasks, `[[`, numeric(1), "n")
  load <- numeric(count)
  batch <- integer(length(tasks))
  for (k in order(trials, decreasing = TRUE)) {
    batch[k] <- which.min(load)
    load[batch[k]] <- load[batch[k]] + trials[k]
  }
  unname(split(seq_along(tasks), factor(batch, seq_len(count))))
}

# What future_lapply() sends to the workers: a function whose environment is
# the base namespace, so that future's search for globals does not walk the
# package's namespace for every future (which costs about 0.1 s each); the
# worker finds the batch runner in its own copy of the package.
grid_worker <- function(batch, criteria, progress) {
  run <- get("run_grid_batch", envir = asNamespace("varnel"), inherits = FALSE)
  run(batch, criteria, progress)
}
environment(grid_worker) <- baseenv()

run_grid_batch <- function(batch, criteria, progress) {
  lapply(batch, function(task) {
    assign(".Random.seed", task$stream, envir = globalenv())
    run_grid_task(task, criteria, progress)
  })
}

# One task, in a worker, once its stream is set: its trials drawn and
# tested in the engine's default chunks, as graph_power() does (the
# numbers do not depend on the chunks).
run_grid_task <- function(task, criteria, progress) {
  tryCatch({
    tally <- simulate_tally(
      task$design, task$testers, criteria, task$n, NULL,
      step = function(k) progress(amount = k), root = task$root, threads = task$threads
    )
    list(tally = tally)
  }, error = function(e) list(error = conditionMessage(e)))
}

# The label of the lost future (which future puts in its message) names
# its batch, and so the scenarios that were running there.
lost_worker <- function(e, tasks, batches) {
  found <- regmatches(conditionMessage(e), regexpr("varnel-grid-batch-[0-9]+", conditionMessage(e)))
  k <- if (length(found)) as.integer(sub("varnel-grid-batch-", "", found)) else NA_integer_
  rows <- if (!is.na(k) && k <= length(batches)) {
    unique(vapply(tasks[batches[[k]]], `[[`, integer(1), "scenario"))
  }
  varnel_abort(sprintf(
    "The future backend failed while it ran %s, and the results of this call were lost: %s\nIf a worker died or a scheduler's job was cancelled, restart the workers (call future::plan() again) and run the grid again; the same seed gives the same numbers.",
    if (is.null(rows)) "the grid" else sprintf("scenario row%s %s", if (length(rows) > 1L) "s" else "", paste(rows, collapse = ", ")),
    conditionMessage(e)
  ), "scenario", data = list(rows = rows, parent = e))
}

failed_scenarios <- function(tasks, results) {
  failed <- which(vapply(results, function(r) !is.null(r$error), logical(1)))
  rows <- vapply(tasks[failed], `[[`, integer(1), "scenario")
  first <- !duplicated(rows)
  list(rows = rows[first], messages = vapply(results[failed[first]], `[[`, character(1), "error"))
}

# The tidy result: each scenario's task tallies added up and tabled, next
# to the scenario's columns.
grid_table <- function(scenarios, plans, tasks, results, failed, hyps, criteria, errors) {
  task_rows <- vapply(tasks, `[[`, integer(1), "scenario")
  tables <- lapply(seq_along(plans), function(i) {
    if (i %in% failed$rows) {
      return(data.frame(
        graph = NA_character_, measure = NA_character_, hypothesis = NA_character_,
        estimate = NA_real_, se = NA_real_, error = failed$messages[failed$rows == i],
        stringsAsFactors = FALSE
      ))
    }
    tally <- Reduce(tally_add, lapply(results[task_rows == i], `[[`, "tally"), NULL)
    table <- tally_table(tally, plans[[i]]$graphs, hyps, criteria, added = plans[[i]]$added)
    table$error <- rep(NA_character_, nrow(table))
    table
  })
  rows <- rep(seq_along(tables), vapply(tables, nrow, integer(1)))
  out <- data.frame(scenario = rows)
  carried <- scenarios[rows, setdiff(names(scenarios), "graph"), drop = FALSE]
  for (column in names(carried)) out[[column]] <- carried[[column]]
  table <- do.call(rbind, tables)
  if (!errors) table$error <- NULL
  for (column in names(table)) out[[column]] <- table[[column]]
  rownames(out) <- NULL
  class(out) <- c("varnel_power_grid", "data.frame")
  out
}
