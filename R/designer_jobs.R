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

# The most trials a run of the designer takes: more is refused before
# anything starts (graph_power() in R takes more).
designer_max_trials <- 1e8

# Everything a power run or a search needs, from the page's fields, checked
# before it starts so that errors show at once, each naming its field:
# the graphs (see run_graphs()), the design, trials, seed and criteria.
run_settings <- function(compare, current, design, label, n_sim, seed, success, names) {
  if (is.null(design$value)) varnel_abort(design$error, "value")
  graphs <- check_graphs(run_graphs(compare, current$value, current$error, label), "graphs")
  list(
    graphs = graphs, design = design$value,
    n_sim = field_count(n_sim, "Trials", 1, designer_max_trials),
    seed = field_count(seed, "Seed", 0, .Machine$integer.max),
    success = parse_success(success, names)
  )
}

# The graphs a power run simulates: those of the comparison and the
# current graph under its label, unless it is one of them already. An
# invalid current graph is refused, never left out without a word.
run_graphs <- function(compare, current, current_error, label) {
  if (is.null(current)) {
    varnel_abort(sprintf("The current graph has an error; correct it first. %s", current_error), "graph")
  }
  label <- trimws(if (is.null(label)) "" else label)
  if (!nzchar(label)) label <- "current"
  if (any(vapply(compare, same_graph, logical(1), current))) return(compare)
  if (label %in% names(compare)) {
    varnel_abort(sprintf(
      "The current graph differs from the compared graph %s of the same label; add it again under that label to replace it, or give it another label.",
      show_value(label)
    ), "names")
  }
  c(compare, stats::setNames(list(current), label))
}

same_graph <- function(a, b) {
  identical(hypothesis_names(a), hypothesis_names(b)) && identical(unname(a$weights), unname(b$weights)) &&
    identical(unname(a$transitions), unname(b$transitions))
}

# What "Run power" will simulate, in words, for the line under the
# comparison's buttons.
compare_text <- function(compare, current, label) {
  label <- trimws(if (is.null(label)) "" else label)
  if (!nzchar(label)) label <- "current"
  if (!length(compare)) {
    return(sprintf("Run power simulates the current graph (%s); add graphs to compare several on the same trials.",
                   show_value(label)))
  }
  listed <- paste(encodeString(names(compare), quote = "\""), collapse = ", ")
  if (is.null(current)) {
    return(sprintf("Compared on the same trials: %s; the current graph has an error and must be corrected first.", listed))
  }
  if (any(vapply(compare, same_graph, logical(1), current))) {
    return(sprintf("Compared on the same trials: %s.", listed))
  }
  sprintf("Compared on the same trials: %s and the current graph as %s.", listed, show_value(label))
}

# The designer's runs as a plain list that the server keeps in its
# reactive state and changes only through the functions below: `job` (the
# job going on, or NULL), its `progress`, the `status` shown ("idle",
# "running", "done", "failed", "cancelled"), the last result of each kind
# (`power`, `optimize`) and the message of each kind's error output
# (`errors`). A field that is NULL stays in the list (set as
# `runs[field] <- list(NULL)`).
runs_idle <- function() {
  list(job = NULL, progress = 0, status = "idle", power = NULL, optimize = NULL, errors = list())
}

# A run refused before it started: no result of an earlier run stays
# under its message, and no "Finished." above it.
runs_refused <- function(runs, kind, message) {
  runs[kind] <- list(NULL)
  runs$errors[kind] <- list(message)
  if (is.null(runs$job)) runs$status <- "idle"
  runs
}

runs_started <- function(runs, kind, job) {
  runs$errors[kind] <- list(NULL)
  runs$job <- job
  runs$progress <- 0
  runs$status <- "running"
  runs
}

# The job's state read by job_poll(): its progress while it runs, else its
# result or its error (which clears the result of the earlier run).
runs_polled <- function(runs, polled) {
  runs$progress <- polled$progress
  if (polled$state == "running") return(runs)
  kind <- runs$job$kind
  runs["job"] <- list(NULL)
  runs$status <- polled$state
  if (polled$state == "failed") {
    runs[kind] <- list(NULL)
    runs$errors[kind] <- list(polled$error)
  } else {
    runs[kind] <- list(polled$result)
  }
  runs
}

runs_cancelled <- function(runs) {
  runs["job"] <- list(NULL)
  runs$status <- "cancelled"
  runs
}

# The hypotheses changed: results and messages of earlier runs go.
runs_forget <- function(runs) {
  runs[c("power", "optimize")] <- list(NULL)
  runs$errors <- list()
  if (is.null(runs$job)) runs$status <- "idle"
  runs
}

# An entry changed: the messages of earlier runs were about other entries
# and go; their results stay until the next run.
runs_edited <- function(runs) {
  runs$errors <- list()
  runs
}
