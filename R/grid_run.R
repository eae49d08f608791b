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

# Runs the tasks on the current future plan, in batches of tasks (see
# grid_batches()); grid_batch_count() says how many: a future costs tens of
# milliseconds to send and collect on local workers, and seconds as a
# scheduler's job, so fewer, larger futures are faster. Each task sets its
# own stream, so the batches do not change the numbers; each batch's future
# gets the stream of its first task as its seed, which makes future restore
# the worker's generator afterwards without drawing from the session's.
# `done` holds the tallies of tasks finished by an earlier run of the same
# grid (see grid_resume.R); only the others are sent out.
#
# Each batch is one future, watched on its own (collect_batches()), so that
# a batch that is lost (its worker died, its job was cancelled or killed by
# the scheduler, or the scheduler refused it) costs only its own tasks: the
# batches that finished are kept, and the others are cancelled (`on_lost =
# "cancel"`) or waited for (`"finish"`). The search for globals stays off;
# what user-written success criteria use from the calling environment
# travels with them (portable_criteria()). Returns one result per task: a
# tally, a task's error (`error`), or the reason it was not computed
# (`lost`); the attribute "loss" describes the lost batch, if any.
run_grid_tasks <- function(tasks, streams, criteria, progress, batches = NULL, done = list(),
                           on_lost = "cancel") {
  results <- vector("list", length(tasks))
  reused <- which(!vapply(done, is.null, logical(1)))
  results[reused] <- lapply(done[reused], function(tally) list(tally = tally))
  todo <- setdiff(seq_along(tasks), reused)
  if (!length(todo)) return(results)
  for (k in todo) tasks[[k]]$stream <- streams[[k]]
  count <- grid_batch_count(
    vapply(tasks[todo], `[[`, numeric(1), "n"), batches,
    future::nbrOfWorkers(), inherits(future::plan("next"), "batchtools")
  )
  groups <- lapply(grid_batches(tasks[todo], count), function(b) todo[b])
  outcome <- collect_batches(groups, tasks, criteria, progress, on_lost)
  for (b in seq_along(groups)) results[groups[[b]]] <- outcome$results[[b]]
  attr(results, "loss") <- outcome$loss
  results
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

# The tasks (in scenario order) cut into `count` runs of consecutive tasks
# with about equal numbers of trials: cut k falls on the task boundary
# nearest to k / count of all trials, leaving a task for every later batch.
# A batch so holds whole scenarios, but for a scenario cut at its ends, and
# a batch that is lost takes only its own scenarios with it (dealing tasks
# out in turn would put a piece of every scenario into every batch).
grid_batches <- function(tasks, count) {
  trials <- vapply(tasks, `[[`, numeric(1), "n")
  count <- min(length(tasks), count)
  ends <- cumsum(trials)
  cuts <- integer(0)
  last <- 0L
  for (k in seq_len(count - 1L)) {
    allowed <- seq.int(last + 1L, length(tasks) - (count - k))
    cut <- allowed[which.min(abs(ends[allowed] - k * ends[length(ends)] / count))]
    cuts <- c(cuts, cut)
    last <- cut
  }
  unname(split(seq_along(tasks), findInterval(seq_along(tasks) - 1L, cuts) + 1L))
}

# What each future evaluates: a function whose environment is the base
# namespace, so that future's search for globals does not walk the
# package's namespace; the worker finds the batch runner in its own copy of
# the package.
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

# Sends out one future per batch and collects them as they resolve. A batch
# is lost when its future cannot be launched or its value cannot be had;
# then the batches that have already resolved are still collected, and the
# others are cancelled (their scheduler jobs killed) or, with `on_lost =
# "finish"`, waited for. Whatever ends the call early (a loss, an
# interrupt) cancels the futures still out, so that no job of the call
# keeps running for nothing. Returns the task results of each batch and a
# description of the loss (NULL when nothing was lost).
collect_batches <- function(groups, tasks, criteria, progress, on_lost) {
  n <- length(groups)
  futures <- vector("list", n)
  results <- vector("list", n)
  state <- rep("waiting", n)   # waiting, running, done, lost; at the end cancelled or unsent
  loss <- NULL
  on.exit(for (b in which(state == "running")) discard_future(futures[[b]]), add = TRUE)

  causes <- vector("list", n)
  lose <- function(b, cause, launched) {
    if (is.null(loss)) loss <<- list(batch = b, cause = cause, launched = launched, batches = n)
    causes[[b]] <<- cause
    state[b] <<- "lost"
    if (launched) discard_future(futures[[b]])
  }
  # Collects every running batch that has resolved; a failure to collect
  # loses that batch.
  sweep <- function() {
    for (b in which(state == "running")) {
      if (!isTRUE(tryCatch(future::resolved(futures[[b]]), error = function(e) TRUE))) next
      value <- tryCatch(list(ok = future::value(futures[[b]])), error = function(e) e)
      if (inherits(value, "error")) {
        lose(b, value, launched = TRUE)
      } else {
        results[[b]] <<- value$ok
        state[b] <<- "done"
      }
    }
  }
  stopping <- function() !is.null(loss) && on_lost == "cancel"

  for (b in seq_len(n)) {
    sweep()
    if (stopping()) break
    launched <- tryCatch(launch_batch(tasks[groups[[b]]], b, criteria, progress), error = function(e) e)
    if (!inherits(launched, "error")) {
      futures[[b]] <- launched
      state[b] <- "running"
      next
    }
    # Launching waits for a free worker and may so meet the failure of an
    # earlier batch; the condition names its future.
    culprit <- Find(function(k) identical(futures[[k]], attr(launched, "future")), which(state == "running"))
    if (is.null(culprit)) {
      discard_future(attr(launched, "future"))
      lose(b, launched, launched = FALSE)
      break
    }
    lose(culprit, launched, launched = TRUE)
    if (stopping()) break
    launched <- tryCatch(launch_batch(tasks[groups[[b]]], b, criteria, progress), error = function(e) e)
    if (inherits(launched, "error")) {
      discard_future(attr(launched, "future"))
      lose(b, launched, launched = FALSE)
      break
    }
    futures[[b]] <- launched
    state[b] <- "running"
  }
  wait <- 0.01
  while (any(state == "running") && !stopping()) {
    before <- sum(state == "running")
    sweep()
    if (sum(state == "running") < before) {
      wait <- 0.01
    } else {
      Sys.sleep(wait)
      wait <- min(wait * 1.5, if (any(vapply(futures, inherits, logical(1), "BatchtoolsFuture"))) 1 else 0.1)
    }
  }
  if (!is.null(loss)) sweep()
  for (b in which(state == "running")) discard_future(futures[[b]])
  state[state == "running"] <- "cancelled"
  state[state == "waiting"] <- "unsent"

  lost_task <- function(b) {
    list(lost = if (state[b] == "lost") {
      sprintf("batch %d was lost: %s", b, first_line(backend_message(causes[[b]])))
    } else {
      sprintf("batch %d was %s after batch %d was lost", b, if (state[b] == "unsent") "not sent" else "cancelled", loss$batch)
    })
  }
  out <- lapply(seq_len(n), function(b) {
    if (state[b] == "done") results[[b]] else rep(list(lost_task(b)), length(groups[[b]]))
  })
  if (!is.null(loss)) {
    loss$state <- state
    loss$groups <- groups
    loss$queued <- inherits(future::plan("next"), "batchtools")
  }
  list(results = out, loss = loss)
}

# One batch as a future. Its seed is its first task's stream (each task
# sets its own): future then leaves the session's and the worker's
# generators as they were.
launch_batch <- function(batch, b, criteria, progress) {
  future::future(
    quote(grid_worker(batch, criteria, progress)), substitute = FALSE,
    globals = list(grid_worker = grid_worker, batch = batch, criteria = criteria, progress = progress),
    packages = "varnel", seed = batch[[1]]$stream, label = sprintf("varnel-grid-batch-%d", b)
  )
}

# Cancels a future of the call that is no longer wanted, or cleans up after
# one that failed. A job of future.batchtools is killed (scancel on Slurm),
# taken off future.batchtools' list of running futures and its registry
# deleted: otherwise the registry of a failed job stays, and its finalizer
# reports the job's error again when R exits. Futures of other backends
# cannot be stopped from outside; a running one ends on its own and its
# result is dropped. Never fails: a cleanup must not hide the fault that
# asked for it.
discard_future <- function(f) {
  if (!inherits(f, "BatchtoolsFuture")) return(invisible(FALSE))
  reg <- f$config$reg
  if (is.null(reg) || is.null(reg$file.dir)) return(invisible(FALSE))
  batchtools <- asNamespace("batchtools")
  old <- options(batchtools.verbose = FALSE, batchtools.progress = FALSE)
  on.exit(options(old))
  if (!is.null(f$config$jobid)) {
    try(suppressMessages(suppressWarnings(batchtools$killJobs(ids = f$config$jobid, reg = reg))), silent = TRUE)
  }
  unregister <- get0("unregisterFuture", envir = asNamespace("future.batchtools"), inherits = FALSE)
  if (is.function(unregister)) try(unregister(f), silent = TRUE)
  unlink(reg$file.dir, recursive = TRUE)
  invisible(TRUE)
}

# The error for a grid that lost a batch: what was lost (the batch's
# scenario rows), what became of the other batches, the backend's own
# message (a scheduler's refusal reads as the scheduler wrote it), and how
# to compute only what is missing.
lost_batches_message <- function(loss, tasks) {
  rows_of <- function(batches) {
    unique(vapply(tasks[unlist(loss$groups[batches])], `[[`, integer(1), "scenario"))
  }
  lost <- which(loss$state == "lost")
  lost_rows <- rows_of(lost)
  cancelled <- which(loss$state == "cancelled")
  unsent <- which(loss$state == "unsent")
  cause <- backend_message(loss$cause)
  what <- sprintf("batch%s %s of %d (%s)", if (length(lost) > 1L) "es" else "", paste(lost, collapse = ", "),
                  loss$batches, show_rows(lost_rows))
  head <- if (!loss$launched) {
    sprintf("The %s refused %s, so it never ran:\n%s",
            if (loss$queued) "scheduler" else "future backend", what, cause)
  } else {
    sprintf("The %s of %s %s lost while it ran (%s):\n%s",
            if (loss$queued) "scheduler's job" else "worker", what, if (length(lost) > 1L) "were" else "was",
            if (loss$queued) "cancelled, killed or failed on its node" else "the worker died or its connection broke",
            cause)
  }
  others <- function(batches, what) {
    if (!length(batches)) return("")
    sprintf("\n%s %s (%s) %s %s.",
            if (length(batches) == 1L) "Batch" else "Batches", paste(batches, collapse = ", "),
            show_rows(setdiff(rows_of(batches), lost_rows)), if (length(batches) == 1L) "was" else "were", what)
  }
  advice <- if (!loss$launched && loss$queued) {
    "\nCheck the plan's resources (such as `partition`, `account`, `walltime`)."
  } else if (!loss$queued) {
    "\nA worker that died must be replaced first: call future::plan() again."
  } else ""
  list(
    rows = lost_rows, cancelled = setdiff(rows_of(c(cancelled, unsent)), lost_rows),
    message = paste0(head, others(cancelled, "cancelled"), others(unsent, "not sent"), advice)
  )
}

first_line <- function(text) sub("\n.*$", "", text)

# A backend's error in its own words: without future.batchtools'
# troubleshooting appendix, and for a scheduler's command that failed (a
# refused `sbatch`) the command's output first, as the scheduler wrote it.
backend_message <- function(cause) {
  text <- conditionMessage(cause)
  text <- sub("\nTROUBLESHOOTING INFORMATION:.*$", "", text)
  command <- regmatches(text, regexec(
    "(?s)Command '([^']+)' produced exit code ([0-9]+)\\. Output: '(.*)'", text, perl = TRUE
  ))[[1]]
  if (length(command)) {
    text <- sprintf("%s\n(%s exited with code %s; %s)", trimws(command[4]), command[2], command[3],
                    first_line(sub("\\. The reason was:.*$", "", text)))
  }
  trimws(text)
}

show_rows <- function(rows) {
  if (!length(rows)) return("no scenario rows")
  sprintf("scenario row%s %s", if (length(rows) > 1L) "s" else "", paste(rows, collapse = ", "))
}

# The rows with a task that failed or was not computed, each with the
# message of its first such task.
failed_scenarios <- function(tasks, results) {
  failed <- which(vapply(results, function(r) is.null(r$tally), logical(1)))
  rows <- vapply(tasks[failed], `[[`, integer(1), "scenario")
  first <- !duplicated(rows)
  list(rows = rows[first], messages = vapply(results[failed[first]], function(r) {
    if (is.null(r$error)) paste("not computed:", r$lost) else r$error
  }, character(1)))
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
    table <- if (is.null(plans[[i]]$patients)) {
      tally_table(tally, plans[[i]]$graphs, hyps, criteria, added = plans[[i]]$added)
    } else {
      event_tally_results(tally, plans[[i]]$graphs, hyps, criteria, plans[[i]]$patients)$table
    }
    table$error <- rep(NA_character_, nrow(table))
    table
  })
  rows <- rep(seq_along(tables), vapply(tables, nrow, integer(1)))
  out <- data.frame(scenario = rows)
  carried <- scenarios[rows, setdiff(names(scenarios), "graph"), drop = FALSE]
  for (column in names(carried)) out[[column]] <- carried[[column]]
  # A list-column of event-driven designs is carried as their labels.
  labels <- grid_design_labels(scenarios)
  if (!is.null(labels)) out$design <- labels[rows]
  table <- do.call(rbind, tables)
  if (!errors) table$error <- NULL
  for (column in names(table)) out[[column]] <- table[[column]]
  rownames(out) <- NULL
  class(out) <- c("varnel_power_grid", "data.frame")
  out
}
