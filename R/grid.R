# Scenario grids: the power of one or several graphs over many designs, run
# on any `future` backend.
#
# The work is split into tasks: a scenario's trials in chunks of
# `chunk_size`. Each task gets its own L'Ecuyer-CMRG stream, made in the
# main process before anything is sent out, so the numbers depend on the
# seed, the scenarios and the chunking only, never on the plan, the number
# of workers or the order in which tasks finish (tallies add up exactly).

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
#' estimates and their error message in the column `error`. A worker
#' process that dies (killed, out of memory) takes the results of the call
#' with it: the call stops with an error of class `varnel_error_scenario`
#' naming the rows that were running on that worker; restart the workers
#' (call [future::plan()] again) and run the grid again, which gives the
#' same numbers.
#'
#' The tasks are sent to the workers in one batch per worker (as many as
#' [future::nbrOfWorkers()]), balanced by their numbers of trials, with
#' consecutive tasks dealt to different workers; on a scheduler with no
#' fixed number of workers every task is a job of its own. The batches do
#' not change the numbers. For local or socket workers
#' on Linux, set `options(socketOptions = "no-delay")` before starting them,
#' else each message to a worker may wait about 40 ms for its TCP
#' acknowledgement.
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
#' @param on_error `"stop"` (default) or `"keep"`: what to do when a
#'   scenario fails while it runs; see the section "Progress and faults".
#' @return A data frame of class `varnel_power_grid`, one row per scenario,
#'   graph and measure: the column `scenario` (the row number in
#'   `scenarios`), the scenario columns, then `graph`, `measure` (`"power"`
#'   per hypothesis, `"any"`, `"all"`, `"expected"` number of rejections,
#'   and each success criterion), `hypothesis`, `estimate` and its Monte
#'   Carlo standard error `se`; with `on_error = "keep"` also `error`. Rows
#'   whose graph reads `"B - A"` hold the paired difference between two
#'   graphs on the same trials. It prints as a data frame and has a
#'   [plot()][plot.varnel_power_grid] method.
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
power_grid <- function(graphs, scenarios, n_sim = 1e5, alpha = 0.025, success = NULL,
                       test = "shortcut", groups = NULL, tests = NULL, test_corr = NULL,
                       chunk_size = 1e5, threads = 1L, on_error = c("stop", "keep")) {
  graphs <- check_graphs(graphs, "graphs")
  hyps <- hypothesis_names(graphs[[1]])
  check_count(n_sim, "n_sim", min = 1)
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  criteria <- portable_criteria(power_criteria(success, hyps))
  test <- check_choice(test, "test", c("shortcut", "closure"))
  check_count(chunk_size, "chunk_size", min = 1)
  check_threads(threads)
  threads <- resolve_threads(threads)
  # Arguments that do not fit the test are refused once, not once per row.
  power_test_setup(test, threads, groups, tests, test_corr, diag(length(hyps)))
  test <- list(kind = test, threads = threads, groups = groups, tests = tests, corr = test_corr)
  if (identical(on_error, c("stop", "keep"))) on_error <- "stop"
  on_error <- check_choice(on_error, "on_error", c("stop", "keep"))
  scenarios <- check_scenarios(scenarios, hyps)

  plans <- plan_scenarios(scenarios, graphs, n_sim, alpha, test)
  tasks <- grid_tasks(plans, chunk_size)
  streams <- task_streams(length(tasks))
  progress <- progressr::progressor(steps = sum(vapply(tasks, `[[`, numeric(1), "n")))
  results <- run_grid_tasks(tasks, streams, criteria, progress)
  failed <- failed_scenarios(tasks, results)
  grid <- grid_table(scenarios, plans, tasks, results, failed, hyps, criteria,
                     errors = on_error == "keep" || length(failed$rows) > 0L)
  if (on_error == "stop" && length(failed$rows)) {
    varnel_abort(sprintf(
      "Scenario row %d failed while it ran: %s%s\nThe other rows' results are in this error's field `result`; use `on_error = \"keep\"` to return them.",
      failed$rows[1], failed$messages[1],
      if (length(failed$rows) > 1) sprintf(" (rows %s failed too)", paste(failed$rows[-1], collapse = ", ")) else ""
    ), "scenario", data = list(rows = failed$rows, result = grid))
  }
  grid
}

# Columns of the result that a scenario column may not shadow.
grid_result_columns <- c("scenario", "measure", "hypothesis", "estimate", "se", "error")

# Checks what concerns the whole table of scenarios (its type and column
# names); rows are checked by plan_scenarios(). Returns a plain data frame.
check_scenarios <- function(scenarios, hyps) {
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
  if (all(present)) {
    varnel_abort(
      "`scenarios` has both power and noncentrality columns; describe the effects with one kind only.",
      "scenario"
    )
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
plan_scenarios <- function(scenarios, graphs, n_sim, alpha, test) {
  plans <- lapply(seq_len(nrow(scenarios)), function(i) {
    tryCatch(plan_scenario(scenarios, i, graphs, n_sim, alpha, test), error = function(e) e)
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

plan_scenario <- function(scenarios, i, graphs, n_sim, alpha, test) {
  hyps <- hypothesis_names(graphs[[1]])
  columns <- names(scenarios)
  family <- if ("power" %in% columns || any(startsWith(columns, "power_"))) "power" else "noncentrality"
  effect <- scenario_effect(scenarios, i, family, hyps)
  if ("alpha" %in% names(scenarios)) alpha <- scenario_cell(scenarios$alpha, i)
  corr <- if ("corr" %in% names(scenarios)) scenario_cell(scenarios$corr, i)
  args <- list(corr = corr, alpha = alpha, names = hyps)
  args[[family]] <- effect
  design <- do.call(design, args)
  if ("n_sim" %in% names(scenarios)) {
    n_sim <- scenario_cell(scenarios$n_sim, i)
    check_count(n_sim, "n_sim", min = 1)
  }
  check_tally_limit(n_sim, length(hyps))
  used <- scenario_graphs(scenarios, i, names(graphs))
  setup <- power_test_setup(test$kind, test$threads, test$groups, test$tests, test$corr, design$corr)
  testers <- lapply(graphs[used], make_tester, alpha = design$alpha, test = setup)
  list(design = design, root = corr_root(design$corr), testers = testers, n = as.double(n_sim), graphs = used)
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

# One task per chunk of each scenario's trials.
grid_tasks <- function(plans, chunk_size) {
  per_scenario <- lapply(seq_along(plans), function(i) {
    lapply(chunk_sizes(plans[[i]]$n, chunk_size), function(n) {
      list(scenario = i, n = n, design = plans[[i]]$design, root = plans[[i]]$root, testers = plans[[i]]$testers)
    })
  })
  unlist(per_scenario, recursive = FALSE)
}

# `count` L'Ecuyer-CMRG streams (Inversion normals), one per task: the
# start is set from one draw of the session's generator (so set.seed()
# repeats a grid and consecutive grids differ), then each task takes the
# next stream. The session's generator kind is left as it was.
task_streams <- function(count) {
  start <- sample.int(.Machine$integer.max, 1L)
  old_kind <- RNGkind()
  old_seed <- get(".Random.seed", envir = globalenv())
  on.exit({
    suppressWarnings(RNGkind(old_kind[1], old_kind[2], old_kind[3]))
    assign(".Random.seed", old_seed, envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG", "Inversion")
  set.seed(start)
  stream <- get(".Random.seed", envir = globalenv())
  streams <- vector("list", count)
  for (k in seq_len(count)) {
    stream <- parallel::nextRNGStream(stream)
    streams[[k]] <- stream
  }
  streams
}

# Runs the tasks on the current future plan, in one batch of tasks per
# worker (balanced by trials, see grid_batches()): a future costs tens of milliseconds to send
# and collect, and more on a busy machine, so fewer, larger futures are
# faster. Each task sets its own stream, so the batches (which depend on
# the number of workers) do not change the numbers; `future.seed = TRUE`
# makes future hand each batch a proper L'Ecuyer-CMRG state and restore the
# worker's generator afterwards. A failing task returns its error instead
# of a tally; a worker that dies ends the call. The search for globals stays
# on (about 10 ms per batch): it finds what user-written success criteria
# use from the calling environment. Returns one result per task.
run_grid_tasks <- function(tasks, streams, criteria, progress) {
  for (k in seq_along(tasks)) tasks[[k]]$stream <- streams[[k]]
  batches <- grid_batches(tasks, future::nbrOfWorkers())
  results <- tryCatch(
    future.apply::future_lapply(
      lapply(batches, function(batch) tasks[batch]), grid_worker,
      criteria = criteria, progress = progress,
      future.seed = TRUE, future.chunk.size = 1L, future.packages = "varnel",
      future.label = "varnel-grid-batch-%d"
    ),
    FutureError = function(e) lost_worker(e, tasks, batches)
  )
  unlist(results, recursive = FALSE)[order(unlist(batches))]
}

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
# tested in chunks of about 1 MB of p-values, as graph_power() does (the
# numbers do not depend on the chunks).
run_grid_task <- function(task, criteria, progress) {
  tryCatch({
    rows <- default_chunk_size(length(task$design$noncentrality))
    tally <- simulate_tally(
      task$design, task$testers, criteria, task$n, min(rows, task$n),
      step = function(k) progress(amount = k), root = task$root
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
    "The future backend failed while it ran %s, and the results of this call were lost: %s\nIf a worker died, restart the workers (call future::plan() again) and run the grid again; the same seed gives the same numbers.",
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
    table <- tally_table(tally, plans[[i]]$graphs, hyps, criteria)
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

#' @export
print.varnel_power_grid <- function(x, ...) {
  scenarios <- length(unique(x$scenario))
  graphs <- grid_graph_labels(x)
  plural <- function(n, word) sprintf("%d %s%s", n, word, if (n == 1L) "" else "s")
  cat(if (length(graphs)) {
    sprintf(
      "Power grid: %s x %s (%s); estimates with Monte Carlo se\n",
      plural(scenarios, "scenario"), plural(length(graphs), "graph"), paste(graphs, collapse = ", ")
    )
  } else {
    sprintf("Power grid: %s, none with results\n", plural(scenarios, "scenario"))
  })
  if ("error" %in% names(x) && any(!is.na(x$error))) {
    failed <- unique(x$scenario[!is.na(x$error)])
    cat(sprintf("Failed scenario rows (see column `error`): %s\n", paste(failed, collapse = ", ")))
  }
  print(structure(x, class = "data.frame"), ...)
  invisible(x)
}

# Subsets keep the class (and so print and plot) while they keep the
# columns that make a grid; a selection of other columns is a data frame.
#' @export
`[.varnel_power_grid` <- function(x, ...) {
  out <- NextMethod()
  core <- c("scenario", "graph", "measure", "hypothesis", "estimate", "se")
  if (is.data.frame(out) && !all(core %in% names(out))) class(out) <- "data.frame"
  out
}

# The graphs of a grid, without the rows of paired differences "B - A".
grid_graph_labels <- function(x) {
  labels <- unique(x$graph[!is.na(x$graph)])
  pairs <- outer(labels, labels, difference_label)
  setdiff(labels, pairs)
}

#' Plot a scenario grid
#'
#' Draws a measure of a [power_grid()] result against a scenario column,
#' one line per graph, with confidence intervals from the Monte Carlo
#' standard errors as error bars. Other scenario columns that vary give one
#' panel per combination of their values (subset the grid first to show
#' fewer).
#'
#' @param x A `varnel_power_grid` from [power_grid()].
#' @param by The scenario column on the horizontal axis. Defaults to the
#'   first scenario column that varies.
#' @param measure The measure to draw: `"power"` (with `hypothesis`),
#'   `"any"`, `"all"`, `"expected"` or a success criterion. Defaults to the
#'   first success criterion, else `"any"`.
#' @param hypothesis For `measure = "power"`: the hypothesis, by name.
#'   Defaults to the first.
#' @param level Confidence level of the error bars (normal approximation).
#' @param legend Position of the legend (see [graphics::legend()]).
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [power_grid()].
#' @export
#' @examples
#' holm <- graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)))
#' bonferroni <- graph(c(0.5, 0.5), matrix(0, 2, 2))
#' scenarios <- data.frame(power_H1 = c(0.5, 0.6, 0.7, 0.8), power_H2 = 0.7)
#' set.seed(1)
#' grid <- power_grid(list(Holm = holm, Bonferroni = bonferroni), scenarios,
#'                    n_sim = 2000)
#' plot(grid, by = "power_H1", measure = "power", hypothesis = "H2")
plot.varnel_power_grid <- function(x, by = NULL, measure = NULL, hypothesis = NULL,
                                   level = 0.95, legend = "bottomright", ...) {
  columns <- grid_scenario_columns(x)
  if (is.null(by)) by <- grid_default_by(x, columns)
  by <- check_choice(by, "by", columns)
  measures <- unique(x$measure[!is.na(x$measure)])
  if (is.null(measure)) {
    criteria <- setdiff(measures, c("power", "any", "all", "expected"))
    measure <- if (length(criteria)) criteria[1] else "any"
  }
  measure <- check_choice(measure, "measure", measures)
  if (measure == "power") {
    hyps <- unique(x$hypothesis[!is.na(x$hypothesis)])
    hypothesis <- check_choice(if (is.null(hypothesis)) hyps[1] else hypothesis, "hypothesis", hyps)
  }
  check_number(level, "level", 0, 1, open = TRUE)
  graphs <- grid_graph_labels(x)
  keep <- x$measure %in% measure & x$graph %in% graphs &
    (measure != "power" | x$hypothesis %in% hypothesis)
  data <- as.data.frame(structure(x, class = "data.frame")[keep, , drop = FALSE])
  panels <- grid_panels(data, by, setdiff(columns, by))
  if (anyDuplicated(data.frame(panels, data[[by]], data$graph))) {
    varnel_abort(sprintf(
      "Several scenarios of `x` share a value of `%s` within a panel (they differ only in list-columns such as `corr`); subset `x` before plotting.",
      by
    ), "value")
  }
  ylab <- switch(measure,
    power = sprintf("Power of %s", hypothesis),
    any = "P(at least one rejection)",
    all = "P(all rejected)",
    expected = "Expected number of rejections",
    sprintf("P(%s)", measure)
  )
  draw_grid_panels(data, by, panels, graphs, ylab, stats::qnorm((1 - level) / 2, lower.tail = FALSE), legend, ...)
  invisible(x)
}

grid_scenario_columns <- function(x) {
  columns <- setdiff(names(x), c(grid_result_columns, "graph"))
  columns[vapply(columns, function(column) is.atomic(x[[column]]), logical(1))]
}

grid_default_by <- function(x, columns) {
  varies <- vapply(columns, function(column) length(unique(x[[column]])) > 1L, logical(1))
  if (!any(varies)) {
    varnel_abort("`x` has no scenario column that varies; give `by`.", "value")
  }
  columns[varies][1]
}

# Panel labels: the other scenario columns that vary for a value of `by`
# (a column that follows `by`, such as a power computed from it, needs no
# panel of its own), as "name = value".
grid_panels <- function(data, by, others) {
  follows_by <- function(column) nrow(unique(data[c(by, column)])) == length(unique(data[[by]]))
  varies <- others[vapply(others, function(column) !follows_by(column), logical(1))]
  if (!length(varies)) return(rep("", nrow(data)))
  parts <- lapply(varies, function(column) paste(column, "=", format(data[[column]], digits = 4, trim = TRUE)))
  labels <- do.call(paste, c(parts, sep = ", "))
  if (length(unique(labels)) > 16L) {
    varnel_abort(sprintf(
      "Plotting against the chosen column needs %d panels (one per value of %s); subset `x` to at most 16.",
      length(unique(labels)), paste0("`", varies, "`", collapse = ", ")
    ), "value")
  }
  labels
}

draw_grid_panels <- function(data, by, panels, graphs, ylab, z, legend, ...) {
  labels <- unique(panels)
  x_values <- data[[by]]
  numeric_by <- is.numeric(x_values)
  levels <- if (numeric_by) NULL else unique(x_values)
  position <- if (numeric_by) x_values else match(x_values, levels)
  span <- diff(range(position))
  if (span == 0) span <- 1
  dodge <- (match(data$graph, graphs) - (length(graphs) + 1) / 2) * span * 0.008
  low <- data$estimate - z * data$se
  high <- data$estimate + z * data$se
  ylim <- range(c(low, high), finite = TRUE)
  colours <- rep_len(grDevices::palette.colors(9L, "Okabe-Ito")[-1L], length(graphs))
  old <- graphics::par(mfrow = panel_layout(length(labels)), mar = c(4.5, 4.5, if (any(nzchar(labels))) 2.5 else 1, 1))
  on.exit(graphics::par(old))
  for (label in labels) {
    graphics::plot(
      if (numeric_by) range(position) else c(0.6, length(levels) + 0.4), ylim, type = "n", xlab = by, ylab = ylab, main = label,
      xaxt = if (numeric_by) "s" else "n", ...
    )
    if (!numeric_by) graphics::axis(1, at = seq_along(levels), labels = levels)
    for (g in seq_along(graphs)) {
      rows <- which(panels == label & data$graph == graphs[g])
      rows <- rows[order(position[rows])]
      at <- position[rows] + dodge[rows]
      graphics::lines(at, data$estimate[rows], col = colours[g], lwd = 2)
      graphics::points(at, data$estimate[rows], col = colours[g], pch = 15 + g %% 4)
      draw_error_bars(at, low[rows], high[rows], span * 0.006, colours[g])
    }
    if (label == labels[1]) {
      graphics::legend(legend, legend = graphs, col = colours, lwd = 2, pch = 15 + seq_along(graphs) %% 4, bg = "white")
    }
  }
}

# Vertical bars from `low` to `high` with short caps of half-width `cap`
# (segments rather than arrows, which warn when a bar is shorter than the
# device's resolution).
draw_error_bars <- function(at, low, high, cap, colour) {
  graphics::segments(at, low, at, high, col = colour)
  graphics::segments(at - cap, low, at + cap, low, col = colour)
  graphics::segments(at - cap, high, at + cap, high, col = colour)
}

# Rows and columns for n panels, about as many columns as the device's
# width over its height allows.
panel_layout <- function(n) {
  size <- graphics::par("din")
  columns <- min(n, max(1L, round(sqrt(n * size[1] / size[2]))))
  c(ceiling(n / columns), columns)
}

# Success criteria that travel to other R processes. A function defined at
# top level has the global environment as its own, which is not sent with
# it: a variable it uses from there would be missing on a worker. Such a
# function gets an environment of its own holding the global variables it
# uses (and, in turn, those of the functions among them), taken as they are
# when the grid starts.
portable_criteria <- function(criteria) {
  lapply(criteria, portable_function, seen = character(0))
}

portable_function <- function(fn, seen) {
  if (!is.function(fn) || !identical(environment(fn), globalenv())) return(fn)
  used <- setdiff(codetools::findGlobals(fn), seen)
  used <- used[vapply(used, exists, logical(1), envir = globalenv(), inherits = FALSE)]
  env <- new.env(parent = globalenv())
  for (name in used) {
    value <- get(name, envir = globalenv(), inherits = FALSE)
    assign(name, portable_function(value, c(seen, used)), envir = env)
  }
  environment(fn) <- env
  fn
}
