# Long runs of the designer (power simulations, graph searches) in a
# background R process (callr), so that the app answers other controls
# while they run: starting one, reading its progress, collecting its result
# or its error, and cancelling it.

# Starts `graph_power()` or `graph_optimize()` ("power" or "optimize") with
# the named list `args` after set.seed(seed), in a new R process that
# loads varnel from the libraries of this session. Progress goes to a file
# that job_poll() reads.
job_start <- function(kind, args, seed) {
  kind <- check_choice(kind, "kind", c("power", "optimize"))
  check_count(seed, "seed", min = 0, max = .Machine$integer.max)
  progress_file <- tempfile("varnel-progress-")
  require_suggested("callr", "Background runs")
  process <- callr::r_bg(job_body,
    args = list(kind = kind, args = args, seed = seed, progress_file = progress_file),
    libpath = .libPaths(), stdout = NULL, stderr = NULL, supervise = TRUE
  )
  list(kind = kind, process = process, progress_file = progress_file)
}

# Runs in the background process: it sees only what it is given and
# exported functions, through `::`.
job_body <- function(kind, args, seed, progress_file) {
  report <- function(config, state, progression, ...) {
    cat(state$step, config$max_steps, "\n", file = progress_file)
  }
  handler <- progressr::make_progression_handler(
    "varnel_file", list(initiate = report, update = report, finish = report),
    intrusiveness = 0, interval = 0, enable = TRUE
  )
  options(progressr.enable = TRUE)
  progressr::handlers(handler)
  run <- if (kind == "power") varnel::graph_power else varnel::graph_optimize
  set.seed(seed)
  progressr::with_progress(do.call(run, c(args, list(progress = TRUE))))
}

# The state of a job: "running" (with `progress`, the share done in
# [0, 1]), "done" (with `result`) or "failed" (with `error`, the message).
job_poll <- function(job) {
  if (job$process$is_alive()) return(list(state = "running", progress = job_progress(job)))
  outcome <- tryCatch(
    list(state = "done", result = job$process$get_result(), progress = 1),
    error = function(e) {
      cause <- if (inherits(e$parent, "condition")) e$parent else e
      list(state = "failed", error = conditionMessage(cause), progress = job_progress(job))
    }
  )
  unlink(job$progress_file)
  outcome
}

job_progress <- function(job) {
  if (!file.exists(job$progress_file)) return(0)
  line <- tryCatch(readLines(job$progress_file, warn = FALSE), error = function(e) character(0))
  numbers <- suppressWarnings(as.double(strsplit(trimws(line[length(line)][1]), " +")[[1]]))
  if (length(numbers) != 2L || anyNA(numbers) || numbers[2] <= 0) return(0)
  min(max(numbers[1] / numbers[2], 0), 1)
}

# Stops the job's process (its threads go with it); its result is dropped.
job_cancel <- function(job) {
  if (job$process$is_alive()) job$process$kill()
  unlink(job$progress_file)
  invisible(TRUE)
}
