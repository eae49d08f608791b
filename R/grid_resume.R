# Resuming a scenario grid: the finished work of a call that did not
# complete (a lost scheduler job or worker, a scenario that failed) is kept
# with the streams of all its tasks, so that running the same call again
# computes only the tasks without a result and adds up to the numbers of an
# uninterrupted run (each task's tally depends only on its stream).

# Unfinished runs of this session, by the key of their call (grid_key()),
# so that `resume = TRUE` finds the run of the same call. A call that
# completes removes its entry.
grid_runs <- new.env(parent = emptyenv())

# What a rerun needs: the key of the call, the stream of every task and the
# tally of every finished task (NULL for the others).
grid_run_state <- function(key, streams, results, stream = NULL) {
  list(key = key, streams = streams, tallies = lapply(results, `[[`, "tally"), stream = stream)
}

# A fingerprint of everything that decides a grid's numbers except the
# seed: graphs, scenarios, trials, level, criteria, test, chunk size and
# sequential design (not threads, batches or the plan, which never change
# them). Functions (criteria, simulators, spending functions) count by
# their code; environments are left out, so that the key is the same in a
# new session.
grid_key <- function(...) {
  path <- tempfile("varnel-key-")
  on.exit(unlink(path))
  con <- file(path, "wb")
  serialize(portable_value(list(...)), con, version = 2L)
  close(con)
  unname(tools::md5sum(path))
}

portable_value <- function(x) {
  if (is.function(x)) {
    if (!is.primitive(x)) x <- utils::removeSource(x)
    return(paste(deparse(x), collapse = "\n"))
  }
  if (is.environment(x) || typeof(x) %in% c("externalptr", "weakref", "bytecode")) return(NULL)
  attrs <- attributes(x)
  if (is.list(x)) {
    x <- lapply(x, portable_value)
    attributes(x) <- NULL
  }
  attrs <- Filter(Negate(is.null), lapply(attrs, portable_value))
  if (length(attrs)) attributes(x) <- attrs
  x
}

# The earlier run to resume: with `resume = TRUE` this session's unfinished
# run of the same call (NULL when there is none); with an object (the error
# of the call, or its grid returned with `on_error = "keep"`) the run it
# carries, which must be of the same call.
resume_state <- function(resume, key, count) {
  if (isFALSE(resume) || is.null(resume)) return(NULL)
  if (isTRUE(resume)) return(grid_runs[[key]])
  run <- if (inherits(resume, "condition")) attr(resume$result, "varnel_grid_run") else attr(resume, "varnel_grid_run")
  if (is.null(run)) {
    varnel_abort(sprintf(
      "`resume` must be TRUE, FALSE, or the error or grid of an unfinished power_grid() call, not %s.",
      if (inherits(resume, "varnel_power_grid")) "a grid without missing results" else describe_type(resume)
    ), "type")
  }
  if (!identical(run$key, key) || length(run$streams) != count) {
    varnel_abort(
      "`resume` comes from a different grid: its graphs, scenarios, `n_sim`, `alpha`, `success`, test, `chunk_size` or `sequential` differ from this call's. Resume with the arguments of the call that stopped.",
      "value"
    )
  }
  run
}

# Keeps an unfinished run for `resume = TRUE`, or forgets the call's run
# once it is complete.
remember_run <- function(run) {
  if (all(vapply(run$tallies, is.null, logical(1)) == FALSE)) {
    if (exists(run$key, envir = grid_runs, inherits = FALSE)) rm(list = run$key, envir = grid_runs)
  } else {
    assign(run$key, run, envir = grid_runs)
  }
  invisible(run)
}
