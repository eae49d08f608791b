# Scenario grids: the power of one or several graphs over many designs,
# power_grid(): its arguments, its scenarios and their plans.

#' Power of graphs over a grid of scenarios, on one core or many machines
#'
#' Simulates every scenario (row) of `scenarios` and tests each of its
#' trials with every graph of `graphs` (common random numbers: the graphs
#' of a scenario see the same trials, so their differences are estimated
#' precisely). The scenarios run through the `future` framework, so the
#' same call runs on one core, on local processes, on several machines or
#' on an HPC scheduler; only [future::plan()] changes.
#'
#' @section Scenario columns:
#' Each row of `scenarios` describes one design (see [design()]); the
#' graphs' hypotheses are called `H1`, ... below.
#' * `power` or `noncentrality`: the marginal power (or the mean of the z
#'   statistic) of each hypothesis, as a numeric column (one value for all
#'   hypotheses) or a list-column of vectors of length m (named vectors are
#'   matched by name).
#' * `power_H1`, `power_H2`, ... (or `noncentrality_H1`, ...): numeric
#'   columns for single hypotheses. They override the entry of `power` for
#'   their hypothesis, so `power = 0.6` with a varying `power_H1` varies the
#'   first hypothesis only. A grid uses either power or noncentrality
#'   columns, not both, and every hypothesis needs a value in every row.
#' * `corr` (optional, default independence): a numeric column of equal
#'   correlations, or a list-column of numbers or m x m correlation
#'   matrices.
#' * `alpha` (optional): one-sided level of the row, else the argument
#'   `alpha`.
#' * `n_sim` (optional): number of trials of the row, else the argument
#'   `n_sim`.
#' * `graph` (optional): the graphs to test in the row, as a character
#'   column of one name (`NA` for all) or a list-column of name vectors
#'   (`NULL` for all).
#' * `simulator` (instead of the effect, `corr` and `alpha` columns): a
#'   list-column of simulators of your own, made by [trial_simulator()];
#'   each task's trials are simulated in chunks whose streams come from
#'   the task's stream.
#'
#' @section Event-driven designs by row:
#' With an event-driven design ([design_events()]) as `sequential`, every
#' row simulates that design's trials (the normal approximation of its
#' log-rank statistics, as [graph_power()] does), changed by the row's
#' columns:
#' * `hazard_ratio`: the hazard ratio of every endpoint (both PFS and OS of
#'   an illness-death endpoint); `hazard_ratio_<endpoint>` of one endpoint;
#' * `median`, `median_<endpoint>`: the control arm's median (one piece);
#' * `accrual_rate`: the steady enrollment rate (the last piece's; earlier
#'   pieces, a ramp-up, are scaled with it);
#' * `patients`: the maximum number of patients (the rates fixed);
#' * `events`: the events of the last analysis triggered by a count, the
#'   other counts in proportion (as `graph_sample_size(solve = "events")`).
#'
#' Or a list-column `design` holds one event-driven design per row (then
#' `sequential` stays `NULL`; the columns above may change it further), and
#' the result's column `design` holds the list's names (else `"design
#' <row>"`). Each row's design is rebuilt and checked when the grid is
#' planned: its analysis times, events, information fractions, boundaries
#' and correlations are its own; a row that cannot be built (a hazard ratio
#' <= 0, more events than its patients can have) is reported with its row
#' number and column before anything is simulated. Such grids have no
#' `alpha` (each design holds its level) and no effect, `corr` or
#' `simulator` columns.
#'
#' Any other column (a label, the effect size the powers were computed
#' from, ...) is carried into the result unchanged. Every row is checked
#' before any simulation starts; bad rows are reported together, by row
#' number, in an error of class `varnel_error_scenario`.
#'
#' @section Reproducibility:
#' Each task (a scenario's trials in chunks of `chunk_size`) draws from its
#' own L'Ecuyer-CMRG random-number stream. The streams are derived in the
#' calling session from its random-number state, so after the same
#' [set.seed()], the same scenarios and the same `chunk_size` give the same
#' numbers bit for bit with `plan(sequential)`, with local worker
#' processes, on a cluster of machines or on a scheduler, whatever the
#' number of workers, `threads` or the order in which tasks finish. A
#' scenario of a single task (`n_sim <= chunk_size`) draws exactly the
#' trials that [graph_power()] draws with the same parameters from that
#' stream. Changing `chunk_size` changes the streams, and so the numbers
#' (within their Monte Carlo error).
#'
#' @section Progress and faults:
#' Progress is reported through \pkg{progressr} from every worker: wrap the
#' call in [progressr::with_progress()] or set
#' `progressr::handlers(global = TRUE)`.
#'
#' A scenario that fails while it runs (for example a success criterion
#' that errs on its trials) does not stop the others. With
#' `on_error = "stop"` the call then ends with an error of class
#' `varnel_error_scenario` that names the row; the results of the other
#' rows are kept in the error's field `result`. With `on_error = "keep"`
#' the call returns them, and the failed rows appear once each with missing
#' estimates and their error message in the column `error`.
#'
#' A batch (see below) is lost when its worker dies (killed, out of
#' memory), when the scheduler cancels or kills its job (`scancel`, a
#' walltime or memory limit, a failed node) or refuses to queue it (a bad
#' `partition`, a limit on jobs). Then:
#' * the batches that finished are kept;
#' * with `on_lost = "cancel"` (default) the call's other queued and
#'   running jobs are cancelled at once (`scancel` on Slurm; futures of
#'   local or cluster workers cannot be stopped from outside and end on
#'   their own, their results dropped); with `on_lost = "finish"` the call
#'   waits for them, so that their work is kept too;
#' * the call stops with an error of class `varnel_error_scenario` (with
#'   `on_error = "keep"` it returns the grid instead, the rows without
#'   results marked in the column `error`). The error's message carries
#'   the backend's own message (a scheduler's refusal reads as `sbatch`
#'   wrote it); its field `rows` names the scenario rows of the lost batch,
#'   `cancelled` those of the batches cancelled, `unfinished` every row
#'   without results, and `result` the grid of the finished rows.
#'
#' To finish the grid, run the same call again with `resume = TRUE`: it
#' computes only the tasks that have no result and gives numbers
#' `identical()` to those of an uninterrupted run, because every task keeps
#' the random-number stream it had in the call that stopped (the session's
#' seed is not needed again). The unfinished run is kept in the R session
#' until a call of the same grid completes; to resume in another session,
#' save the error (or the grid of `on_error = "keep"`), e.g.
#' `e <- tryCatch(power_grid(...), varnel_error_scenario = identity);
#' saveRDS(e, "grid.rds")`, and pass it as `resume = readRDS("grid.rds")`.
#' A call resumes only the run of the same grid: the graphs, scenarios,
#' `n_sim`, `alpha`, `success`, test, `chunk_size` and `sequential` must be
#' those of the call that stopped (functions count by their code); `threads`,
#' `batches` and the plan may change. Replace dead local workers first
#' (call [future::plan()] again); a scheduler needs nothing.
#'
#' For local or socket workers on Linux, set
#' `options(socketOptions = "no-delay")` before starting them, else each
#' message to a worker may wait about 40 ms for its TCP acknowledgement.
#'
#' @section Batches and schedulers:
#' The tasks go out in batches, one future each: runs of consecutive tasks
#' (in scenario order) with about equal numbers of trials, so that a batch
#' holds whole scenarios except where a large scenario is cut between two
#' batches. How many:
#' * `batches`, when given (at most one per task);
#' * else, on a plan of \pkg{future.batchtools} (Slurm, SGE, PBS, LSF, ...),
#'   where every future is a job of the scheduler's queue, one job per
#'   5 x 10^7 trials of the grid (rounded down, at least one), and no more
#'   than [future::nbrOfWorkers()] (future.batchtools' limit of jobs in
#'   the queue, 100 by default). A job costs seconds before it does any
#'   work (submission, a slot, starting R, polling for the result: about
#'   10 s for the first and 4 to 5 s for each further job on a loaded
#'   one-node cluster of 2 CPUs, often minutes on a busy queue), while
#'   5 x 10^7 trials of two hypotheses and two graphs take about 18 s of
#'   one core on the same loaded machine
#'   (more with more hypotheses or the closure test); so a grid of 50
#'   scenarios of 10^6 trials is one job, and one of 200 such scenarios
#'   four. Give `batches` to send out more jobs (a cluster with many
#'   free slots) or fewer (a busy queue);
#' * else one per worker ([future::nbrOfWorkers()]): local processes and
#'   clusters of machines start their workers once, so a future costs only
#'   tens of milliseconds.
#'
#' The batches never change the numbers. For Slurm, the package ships a
#' batchtools template, `system.file("templates", "slurm.tmpl", package =
#' "varnel")`: its resources are `walltime` (seconds), `memory` (MB),
#' `cores`, `partition`, `account`, `r_libs` (the jobs' R library path,
#' by default the session's [.libPaths()], so that jobs load the same
#' varnel), `rscript`, `setup` (shell lines such as `"module load R"`)
#' and `sbatch` (further `sbatch` options, for a site's own settings);
#' the comments at the top of the file describe them. A job that the
#' scheduler cancels or kills (`scancel`, a walltime or memory limit) is
#' reported like a worker that dies, naming its rows (each batch holds
#' consecutive scenarios, so a lost job names only its own); see "Progress
#' and faults" for what happens to the other jobs and how to resume.
#' future.batchtools keeps its registry (the jobs' files and results) in
#' `.future/` under the working directory, which must be on a file system
#' that the submitting machine and the nodes share; the submitting R
#' session must stay alive until the call returns (it submits the jobs,
#' waits for them and collects their results: run it in `screen`, `tmux`
#' or as a job itself on clusters that end login sessions). An interrupt of
#' the call cancels its jobs. batchtools finds a
#' user's jobs with `squeue --user=$USER`: where `USER` is unset (some
#' containers), set it, e.g. `Sys.setenv(USER = Sys.info()[["user"]])`.
#' `vignette("grids")` shows the whole path.
#'
#' @param graphs A graph (see [graph()]) or a named list of graphs over the
#'   same hypotheses.
#' @param scenarios A data frame with one row per scenario; see the section
#'   "Scenario columns".
#' @param n_sim Number of simulated trials per scenario, unless the row has
#'   its own `n_sim`.
#' @param alpha One-sided level of every scenario, unless the row has its
#'   own `alpha`.
#' @param success Optional success criteria, as for [graph_power()]: a
#'   named list of functions of the trials x hypotheses logical rejection
#'   matrix, each returning one `TRUE`/`FALSE` per trial, or of vectors of
#'   hypothesis names (all of them rejected).
#' @param test,groups,tests,test_corr The test, as for [graph_power()]:
#'   `"shortcut"` (default) or `"closure"` with `groups` and their `tests`;
#'   a parametric closure test assumes `test_corr`, by default each
#'   scenario's own correlation.
#' @param chunk_size Trials per task: the unit of work sent to a worker and
#'   of random-number streams. Larger scenarios are split into several
#'   tasks, so that one big scenario also spreads over the workers.
#' @param threads Threads of the native test inside each task (default 1,
#'   which does not oversubscribe the cores when every core runs a worker;
#'   `NULL` means one per core). The numbers do not depend on it.
#' @param sequential A group sequential design made by
#'   [design_sequential()], simulated and measured as in [graph_power()];
#'   or an event-driven design made by [design_events()], whose own trials
#'   (the stacked means and correlation of its log-rank statistics at its
#'   analyses, and its level) are then those of every row, exactly as
#'   [graph_power()] simulates it, each changed by the row's columns (see
#'   the section "Event-driven designs by row"): the rows then have no
#'   effect, `corr`, `alpha` or `simulator` columns (and `alpha` is not
#'   given).
#' @param simulation With event-driven designs (as `sequential` or the
#'   column `design` of `scenarios`):
#'   `"normal"` (default) draws its log-rank statistics from their normal
#'   approximation; `"patients"` simulates every trial patient by patient,
#'   exactly as [graph_power()] with `simulation = "patients"` does (a
#'   scenario of a single task gives the trials `graph_power()` draws from
#'   that task's stream), and adds the expected study `"duration"` of each
#'   graph to the measures.
#' @param on_error `"stop"` (default) or `"keep"`: what to do when a
#'   scenario fails while it runs; see the section "Progress and faults".
#' @param on_lost `"cancel"` (default) or `"finish"`: when a batch is lost
#'   (its worker died, or the scheduler cancelled, killed or refused its
#'   job), cancel the call's other queued and running jobs at once, or let
#'   them run to their end so that their work is kept; see the section
#'   "Progress and faults".
#' @param resume `FALSE` (default), `TRUE` to continue this session's
#'   unfinished run of the same call (if there is one), or the error (or
#'   grid) of an unfinished call: only the tasks without a result are
#'   computed, with the random-number streams of that call; see the section
#'   "Progress and faults".
#' @param batches Number of batches (futures, or scheduler jobs) the
#'   tasks go out in, or `NULL` (default) to choose: one per worker, or on
#'   a scheduler one job per 5 x 10^7 trials; see the section "Batches and
#'   schedulers". The numbers do not depend on it.
#' @return A data frame of class `varnel_power_grid`, one row per scenario,
#'   graph and measure: the column `scenario` (the row number in
#'   `scenarios`), the scenario columns, then `graph`, `measure` (`"power"`
#'   per hypothesis, `"any"`, `"all"`, `"expected"` number of rejections,
#'   and each success criterion), `hypothesis`, `estimate` and its Monte
#'   Carlo standard error `se`; with `on_error = "keep"` also `error`. Rows
#'   whose graph reads `"B - A"` hold the paired difference between two
#'   graphs on the same trials. It prints as a data frame and has a
#'   [plot()][plot.varnel_power_grid] method. Its attribute `setup` holds
#'   what repeats it: the arguments that decide its numbers (`graphs`,
#'   `scenarios`, `n_sim`, `alpha`, `success`, `test`, `groups`, `tests`,
#'   `test_corr`, `chunk_size`, `sequential`, `simulation`; not `alpha` with
#'   event-driven designs, which hold their own level) and `stream`, the kind and
#'   state (`.Random.seed`) of R's generator from which the tasks' streams
#'   were made.
#' @seealso [graph_power()] for one design, [design()] for the meaning of
#'   the scenario columns, [plot.varnel_power_grid()].
#' @export
#' @examples
#' holm <- graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)))
#' bonferroni <- graph(c(0.5, 0.5), matrix(0, 2, 2))
#' scenarios <- data.frame(power_H1 = c(0.6, 0.8), power_H2 = 0.7, corr = 0.3)
#' set.seed(1)
#' grid <- power_grid(list(Holm = holm, Bonferroni = bonferroni), scenarios,
#'                    n_sim = 5000, success = "any")
#' grid[grid$measure == "any", ]
#' \donttest{
#' # The same numbers from two local worker processes:
#' if (requireNamespace("future", quietly = TRUE)) {
#'   old <- future::plan(future::multisession, workers = 2)
#'   set.seed(1)
#'   again <- power_grid(list(Holm = holm, Bonferroni = bonferroni),
#'                       scenarios, n_sim = 5000, success = "any")
#'   future::plan(old)
#'   identical(grid$estimate, again$estimate)
#' }
#' }
#' \dontrun{
#' # On a Slurm cluster, with the package's template (see the section
#' # "Batches and schedulers"):
#' future::plan(future.batchtools::batchtools_slurm,
#'   template = system.file("templates", "slurm.tmpl", package = "varnel"),
#'   resources = list(walltime = 3600, memory = 2048))
#' set.seed(1)
#' power_grid(list(Holm = holm, Bonferroni = bonferroni), scenarios,
#'            n_sim = 1e7, success = "any", batches = 4)
#' }
power_grid <- function(graphs, scenarios, n_sim = 1e5, alpha = 0.025, success = NULL,
                       test = "shortcut", groups = NULL, tests = NULL, test_corr = NULL,
                       chunk_size = 1e5, threads = 1L, on_error = c("stop", "keep"),
                       sequential = NULL, batches = NULL, on_lost = c("cancel", "finish"),
                       resume = FALSE, simulation = "normal") {
  graphs <- check_graphs(graphs, "graphs")
  hyps <- hypothesis_names(graphs[[1]])
  check_count(n_sim, "n_sim", min = 1)
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  criteria <- portable_criteria(power_criteria(success, hyps))
  test <- check_choice(test, "test", c("shortcut", "closure"))
  check_test_size(length(hyps), test)
  check_count(chunk_size, "chunk_size", min = 1)
  threads <- as_thread_count(threads)
  events <- grid_event_setup(sequential, scenarios, alpha_given = !missing(alpha))
  staged <- if (is.null(sequential)) NULL else sequential_setup(sequential, hyps)
  setup <- grid_test_setup(test, threads, groups, tests, test_corr, staged, events, simulation)
  setup$events <- events
  if (identical(on_error, c("stop", "keep"))) on_error <- "stop"
  on_error <- check_choice(on_error, "on_error", c("stop", "keep"))
  if (!is.null(batches)) check_count(batches, "batches", min = 1)
  if (identical(on_lost, c("cancel", "finish"))) on_lost <- "cancel"
  on_lost <- check_choice(on_lost, "on_lost", c("cancel", "finish"))
  if (!(isTRUE(resume) || isFALSE(resume) || is.list(resume))) {
    varnel_abort(sprintf(
      "`resume` must be TRUE, FALSE, or the error or grid of an unfinished power_grid() call, not %s.",
      describe_type(resume)
    ), "type")
  }
  scenarios <- check_scenarios(scenarios, hyps, events = !is.null(setup$events))

  plans <- plan_scenarios(scenarios, graphs, n_sim, alpha, setup)
  tasks <- grid_tasks(plans, chunk_size)
  stream <- random_state()
  streams <- task_streams(length(tasks))
  key <- function() {
    parts <- list(graphs, scenarios, n_sim, alpha, success, test, groups, tests, test_corr, chunk_size, sequential)
    # Grids of the normal approximation keep the keys they always had.
    if (simulation == "patients") parts$simulation <- simulation
    do.call(grid_key, parts)
  }
  earlier <- if (!isFALSE(resume)) resume_state(resume, key(), length(tasks))
  # A resumed run repeats the streams of the call that stopped, and records
  # that call's generator state as the one that reproduces the grid.
  if (!is.null(earlier)) {
    streams <- earlier$streams
    if (!is.null(earlier$stream)) stream <- earlier$stream
  }
  done <- if (is.null(earlier)) list() else earlier$tallies
  todo <- if (length(done)) vapply(done, is.null, logical(1)) else rep(TRUE, length(tasks))
  progress <- progressr::progressor(steps = sum(vapply(tasks[todo], `[[`, numeric(1), "n")))
  results <- run_grid_tasks(tasks, streams, criteria, progress, batches, done, on_lost)
  failed <- failed_scenarios(tasks, results)
  grid <- grid_table(scenarios, plans, tasks, results, failed, hyps, criteria,
                     errors = on_error == "keep" || length(failed$rows) > 0L)
  # Everything that repeats the grid: the arguments as given and the state
  # of R's generator from which the tasks' streams were made.
  attr(grid, "setup") <- list(
    graphs = graphs, scenarios = scenarios, n_sim = n_sim, alpha = alpha, success = success, test = test,
    groups = groups, tests = tests, test_corr = test_corr, chunk_size = chunk_size, sequential = sequential,
    simulation = simulation, stream = stream
  )
  # Event-driven designs hold their own level: no `alpha` to pass again.
  if (!is.null(events)) attr(grid, "setup")$alpha <- NULL
  # A complete call forgets an unfinished run of the same grid it may have
  # left earlier, so that `resume = TRUE` never returns to an old seed.
  if (!is.null(earlier) || length(failed$rows) || length(ls(grid_runs))) {
    run <- remember_run(grid_run_state(if (is.null(earlier)) key() else earlier$key, streams, results, stream))
    if (length(failed$rows)) attr(grid, "varnel_grid_run") <- run
  }
  if (on_error == "stop" && length(failed$rows)) stop_unfinished_grid(grid, failed, attr(results, "loss"), tasks)
  grid
}

# The error of a grid that did not complete: the scenarios lost with a
# batch (and why), or the first scenario that failed, with the partial grid
# in the field `result` and how to compute only what is missing.
stop_unfinished_grid <- function(grid, failed, loss, tasks) {
  resume <- sprintf(
    "\nThe finished scenarios are in this error's field `result`. Run the same call again with `resume = TRUE` (in this session) or `resume = <this error>` to compute only %s; the numbers are those of an uninterrupted run.",
    show_rows(failed$rows)
  )
  errors <- failed$rows[!startsWith(failed$messages, "not computed:")]
  if (is.null(loss)) {
    varnel_abort(sprintf(
      "Scenario row %d failed while it ran: %s%s\nThe other rows' results are in this error's field `result`; use `on_error = \"keep\"` to return them.",
      failed$rows[1], failed$messages[1],
      if (length(failed$rows) > 1) sprintf(" (rows %s failed too)", paste(failed$rows[-1], collapse = ", ")) else ""
    ), "scenario", data = list(rows = failed$rows, result = grid))
  }
  lost <- lost_batches_message(loss, tasks)
  varnel_abort(paste0(
    lost$message,
    if (length(errors)) sprintf("\n%s failed too: %s", show_rows(errors), failed$messages[failed$rows == errors[1]]) else "",
    resume
  ), "scenario", data = list(
    rows = lost$rows, cancelled = lost$cancelled, unfinished = failed$rows, result = grid,
    cause = backend_message(loss$cause)
  ))
}

# The test of every row. With `simulation = "patients"` the event-driven
# design of each row (`sequential`, changed by the row's columns, or the
# row's `design`) is simulated patient by patient, as graph_power()
# simulates it; its patient-level plan is made per row (patient_scenario()).
grid_test_setup <- function(test, threads, groups, tests, test_corr, staged, events, simulation) {
  simulation <- check_choice(simulation, "simulation", c("normal", "patients"))
  setup <- test_setup(test, threads, groups, tests, test_corr, staged)
  if (simulation == "normal") return(setup)
  if (is.null(events)) {
    varnel_abort(paste("`simulation = \"patients\"` needs event-driven designs (made by design_events()) as",
                       "`sequential` or as the column `design` of `scenarios`."), "value")
  }
  if (test != "shortcut") {
    varnel_abort("Trials simulated patient by patient are tested with the shortcut test; use `test = \"shortcut\"`.",
                 "value")
  }
  setup$simulation <- simulation
  setup
}

# Columns of the result that a scenario column may not shadow.
grid_result_columns <- c("scenario", "measure", "hypothesis", "estimate", "se", "error")

# Checks what concerns the whole table of scenarios (its type and column
# names); rows are checked by plan_scenarios(). Returns a plain data frame.
check_scenarios <- function(scenarios, hyps, events = FALSE) {
  if (!is.data.frame(scenarios) || nrow(scenarios) == 0L) {
    varnel_abort(sprintf(
      "`scenarios` must be a data frame with one row per scenario, not %s.",
      if (is.data.frame(scenarios)) "a data frame without rows" else describe_type(scenarios)
    ), "type")
  }
  scenarios <- as.data.frame(scenarios, stringsAsFactors = FALSE)
  columns <- names(scenarios)
  if (anyNA(columns) || any(!nzchar(columns)) || anyDuplicated(columns)) {
    varnel_abort("`scenarios` must have unique, non-empty column names.", "scenario")
  }
  clash <- intersect(columns, grid_result_columns)
  if (length(clash)) {
    varnel_abort(sprintf(
      "`scenarios` has a column \"%s\", a name the result uses for its own column; rename it.", clash[1]
    ), "scenario")
  }
  present <- c(power = FALSE, noncentrality = FALSE)
  for (family in names(present)) {
    prefixed <- columns[startsWith(columns, paste0(family, "_"))]
    unknown <- setdiff(substring(prefixed, nchar(family) + 2L), hyps)
    if (length(unknown)) {
      varnel_abort(sprintf(
        "`scenarios` has the column \"%s_%s\", but the graphs have no hypothesis \"%s\"; per-hypothesis columns are named %s.",
        family, unknown[1], unknown[1], paste0(family, "_", hyps[seq_len(min(3, length(hyps)))], collapse = ", ")
      ), "scenario")
    }
    present[family] <- family %in% columns || length(prefixed) > 0L
  }
  if (events) {
    # The event-driven designs set the trials of every row.
    effect <- columns[columns %in% c("power", "noncentrality", "corr", "alpha", "simulator") |
                        startsWith(columns, "power_") | startsWith(columns, "noncentrality_")]
    if (length(effect)) {
      varnel_abort(sprintf(
        "`scenarios` has the column \"%s\", but with event-driven designs the design sets the effects, correlations and level of every row; vary the design by its columns (%s) or a list-column `design`.",
        effect[1], paste0("`", grid_event_columns, "`", collapse = ", ")
      ), "scenario")
    }
    return(scenarios)
  }

  if (all(present)) {
    varnel_abort(
      "`scenarios` has both power and noncentrality columns; describe the effects with one kind only.",
      "scenario"
    )
  }
  if ("simulator" %in% columns) {
    if (any(present) || "corr" %in% columns || "alpha" %in% columns) {
      varnel_abort(
        "`scenarios` has a `simulator` column and effect, `corr` or `alpha` columns; a simulator holds its own trials and level.",
        "scenario"
      )
    }
    return(scenarios)
  }
  if (!any(present)) {
    varnel_abort(sprintf(
      "`scenarios` has no column for the effects: give `power` or `power_%s`, ... (or `noncentrality`, `noncentrality_%s`, ...).",
      hyps[1], hyps[1]
    ), "scenario")
  }
  scenarios
}

# Checks every row and returns one plan per row: its design, the root of
# its correlation matrix and the testers of its graphs (made once here
# rather than in every task: this also checks the test against the row), its
# number of trials and the labels of its graphs. All bad rows are reported
# together, before anything is simulated.
plan_scenarios <- function(scenarios, graphs, n_sim, alpha, setup) {
  plans <- lapply(seq_len(nrow(scenarios)), function(i) {
    tryCatch(plan_scenario(scenarios, i, graphs, n_sim, alpha, setup), error = function(e) e)
  })
  bad <- which(vapply(plans, inherits, logical(1), "error"))
  if (length(bad)) {
    messages <- vapply(plans[bad], conditionMessage, character(1))
    if (length(bad) == nrow(scenarios) && length(unique(messages)) == 1L) {
      varnel_abort(sprintf("No row of `scenarios` can be run (nothing was simulated): %s", messages[1]),
                   "scenario", data = list(rows = bad))
    }
    shown <- seq_len(min(length(bad), 5L))
    lines <- sprintf("* row %d: %s", bad[shown], messages[shown])
    varnel_abort(sprintf(
      "%s of `scenarios` cannot be run (nothing was simulated):\n%s%s",
      if (length(bad) == 1L) "One row" else sprintf("%d rows", length(bad)),
      paste(lines, collapse = "\n"),
      if (length(bad) > length(shown)) sprintf("\n* and %d more rows", length(bad) - length(shown)) else ""
    ), "scenario", data = list(rows = bad))
  }
  plans
}

plan_scenario <- function(scenarios, i, graphs, n_sim, alpha, setup) {
  hyps <- hypothesis_names(graphs[[1]])
  if (!is.null(setup$events)) {
    # Each row's own event-driven design: its trials and its analyses.
    event_design <- scenario_event_design(scenarios, i, setup$events$base)
    if (identical(setup$simulation, "patients")) {
      return(patient_scenario(scenarios, i, graphs, n_sim, setup, event_design_plan(event_design, hyps)))
    }
    design <- event_design_trials(event_design, hyps)$design
    setup$sequential <- sequential_setup(event_design, hyps)
  } else {
    design <- scenario_design(scenarios, i, hyps, alpha)
  }
  if ("n_sim" %in% names(scenarios)) {
    n_sim <- scenario_cell(scenarios$n_sim, i)
    check_count(n_sim, "n_sim", min = 1)
  }
  check_tally_limit(n_sim, length(hyps))
  used <- scenario_graphs(scenarios, i, names(graphs))
  testers <- lapply(graphs[used], make_tester, alpha = design$alpha, setup = setup, corr = design$corr)
  added <- NULL
  if (!is.null(setup$sequential)) {
    if (is_simulator(design)) varnel_abort("A simulator's trials cannot be simulated as a sequential design.", "scenario")
    design <- sequential_stack(design, setup$sequential$plan)
    added <- sequential_measures(setup$sequential$plan)
  }
  root <- if (is_simulator(design)) NULL else design_root(design)
  list(design = design, root = root, testers = testers, n = as.double(n_sim), graphs = used, added = added,
       threads = setup$threads)
}

# The plan of row i of a grid simulated patient by patient: the trials of
# the event-driven design, the testers of the row's graphs, its number of
# trials.
patient_scenario <- function(scenarios, i, graphs, n_sim, setup, plan) {
  setup$patients <- plan$setup
  setup$plan <- plan
  if ("n_sim" %in% names(scenarios)) {
    n_sim <- scenario_cell(scenarios$n_sim, i)
    check_count(n_sim, "n_sim", min = 1)
  }
  check_tally_limit(n_sim, length(hypothesis_names(graphs[[1]])))
  used <- scenario_graphs(scenarios, i, names(graphs))
  testers <- lapply(graphs[used], make_tester, alpha = setup$plan$alpha, setup = setup)
  list(design = setup$plan$trials, root = NULL, testers = testers, n = as.double(n_sim), graphs = used,
       added = setup$plan$added, threads = setup$threads, patients = setup$plan)
}

# The trials of row i: the row's simulator (a list-column `simulator` of
# trial_simulator() objects), or the design its effect, `corr` and `alpha`
# columns describe.
scenario_design <- function(scenarios, i, hyps, alpha) {
  columns <- names(scenarios)
  if ("simulator" %in% columns) return(check_simulator(scenario_cell(scenarios$simulator, i), hyps, "simulator"))
  family <- if ("power" %in% columns || any(startsWith(columns, "power_"))) "power" else "noncentrality"
  effect <- scenario_effect(scenarios, i, family, hyps)
  if ("alpha" %in% columns) alpha <- scenario_cell(scenarios$alpha, i)
  corr <- if ("corr" %in% columns) scenario_cell(scenarios$corr, i)
  args <- list(corr = corr, alpha = alpha, names = hyps)
  args[[family]] <- effect
  do.call(design, args)
}

# Tallies are exact sums of whole numbers up to 2^53 (see R/engine.R).
scenario_cell <- function(column, i) if (is.list(column)) column[[i]] else column[i]

# The effect of every hypothesis in row i: the `power` (or `noncentrality`)
# column, overridden by the per-hypothesis columns.
scenario_effect <- function(scenarios, i, family, hyps) {
  effect <- stats::setNames(rep(NA_real_, length(hyps)), hyps)
  source <- stats::setNames(rep(sprintf("`%s`", family), length(hyps)), hyps)
  if (family %in% names(scenarios)) {
    given <- scenario_cell(scenarios[[family]], i)
    check_numeric(given, family, finite = FALSE)
    effect[] <- recycle_to(given, length(hyps), family, hyps)
  }
  for (h in hyps) {
    column <- paste0(family, "_", h)
    if (!column %in% names(scenarios)) next
    given <- scenario_cell(scenarios[[column]], i)
    check_numeric(given, column, len = 1L, finite = FALSE)
    effect[h] <- given
    source[h] <- sprintf("`%s`", column)
  }
  missing <- which(is.na(effect))
  if (length(missing)) {
    varnel_abort(sprintf(
      "no %s for hypothesis \"%s\"; give a `%s` or `%s_%s` value.",
      family, hyps[missing[1]], family, family, hyps[missing[1]]
    ), "scenario")
  }
  bad <- which(!is.finite(effect) | family == "power" & (effect <= 0 | effect >= 1))
  if (length(bad)) {
    h <- hyps[bad[1]]
    varnel_abort(sprintf(
      "%s is %s%s; %s.", source[h], show_value(effect[[h]]),
      if (source[h] == sprintf("`%s`", family)) sprintf(" for hypothesis \"%s\"", h) else "",
      if (family == "power") "marginal power must lie strictly between 0 and 1 (power 0 or 1 needs an infinite noncentrality)" else "noncentralities must be finite"
    ), "scenario")
  }
  effect
}

# The graphs tested in row i: those named by its `graph` cell, or all.
scenario_graphs <- function(scenarios, i, graph_labels) {
  if (!"graph" %in% names(scenarios)) return(graph_labels)
  chosen <- scenario_cell(scenarios$graph, i)
  if (is.factor(chosen)) chosen <- as.character(chosen)
  if (is.null(chosen) || length(chosen) == 1L && is.na(chosen)) return(graph_labels)
  if (!is.character(chosen) || anyNA(chosen) || length(chosen) == 0L) {
    varnel_abort(sprintf(
      "`graph` must name graphs among %s, not %s.", paste(graph_labels, collapse = ", "), describe_type(chosen)
    ), "scenario")
  }
  unknown <- setdiff(chosen, graph_labels)
  if (length(unknown)) {
    varnel_abort(sprintf(
      "`graph` names %s, which is not among the graphs (%s).",
      show_value(unknown[1]), paste(graph_labels, collapse = ", ")
    ), "scenario")
  }
  graph_labels[graph_labels %in% chosen]
}
