# power_grid() on a real Slurm scheduler, through future.batchtools and the
# package's template (inst/templates/slurm.tmpl). Run by tests/slurm/run.sh
# (`make slurm-test`), which starts a one-node cluster, points SLURM_CONF at
# it and stops it afterwards; not part of `make test`, which needs no
# scheduler. The last line reads "N passed, N failed".
#
# What is checked:
# * the same seed gives identical() grids on Slurm and with plan(sequential),
#   whatever the number of jobs;
# * the jobs are real Slurm jobs: squeue shows them running, under the names
#   of their batches and with the template's resources, and the job
#   completion log (sacct --completion) has them completed;
# * without `batches`, a small grid goes out as one job;
# * a job cancelled with scancel (tests/slurm/cancel.R, in a process of its
#   own) stops the grid with an error of class varnel_error_scenario naming
#   only the row that ran in it; the call's other running job is cancelled,
#   the finished row is kept, `resume = TRUE` on Slurm computes only the
#   missing rows and gives identical() numbers to plan(sequential), no
#   registry is left behind and nothing is printed when R exits;
# * a bad partition is reported with sbatch's own message, as a job that
#   never ran.
suppressPackageStartupMessages({
  library(varnel)
  library(future)
  library(future.batchtools)
})

passed <- 0L
failed <- 0L
check <- function(what, ok) {
  if (isTRUE(ok)) {
    passed <<- passed + 1L
    cat("ok   ", what, "\n", sep = "")
  } else {
    failed <<- failed + 1L
    cat("FAIL ", what, "\n", sep = "")
  }
}
# Runs one group of checks; an unexpected error counts as a failure.
block <- function(title, code) {
  cat("--", title, "\n")
  tryCatch(code, error = function(e) check(sprintf("%s: unexpected error: %s", title, conditionMessage(e)), FALSE))
}

if (!nzchar(Sys.getenv("SLURM_CONF")) || system2("squeue", "-h", stdout = FALSE, stderr = FALSE) != 0L) {
  stop("no Slurm cluster to talk to; run this through tests/slurm/run.sh (make slurm-test)")
}
template <- system.file("templates", "slurm.tmpl", package = "varnel")
# This directory (tests/slurm), for the scripts run as child processes.
tests <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
check("the package ships its Slurm template", nzchar(template) && file.exists(template))

# future.batchtools keeps its registries (job files, logs, results) in
# .future/ under the working directory, which the jobs share.
work <- tempfile("varnel-slurm-")
dir.create(work)
setwd(work)

slurm_plan <- function() {
  plan(batchtools_slurm, template = template,
       resources = list(walltime = 600, memory = 1024, cores = 1))
}

# A background shell that writes the queue to `log` every 0.2 s; with
# `cancel`, it cancels the job of that name once it has run `wait` seconds
# and writes its id to `log`.cancelled. Returns its process id.
watch_queue <- function(log, cancel = NULL, wait = 1) {
  # It ends with this R process, whatever happens to it.
  loop <- sprintf('kill -0 %d || exit 0; squeue -h -o "%%i|%%j|%%T|%%l|%%m" >> %s 2>/dev/null',
                  Sys.getpid(), shQuote(log))
  if (!is.null(cancel)) {
    loop <- paste0(loop, sprintf(
      '; if [ ! -e %s ]; then id=$(squeue -h -n %s -t R -o %%i); if [ -n "$id" ]; then sleep %g; scancel "$id"; echo "$id" > %s; fi; fi',
      shQuote(paste0(log, ".cancelled")), cancel, wait, shQuote(paste0(log, ".cancelled"))
    ))
  }
  pid_file <- tempfile()
  script <- sprintf("(while :; do %s; sleep 0.2; done) >/dev/null 2>&1 & echo $! > %s", loop, shQuote(pid_file))
  system2("bash", c("-c", shQuote(script)))
  as.integer(readLines(pid_file))
}
stop_watch <- function(pid) invisible(tools::pskill(pid))

read_queue <- function(log) {
  lines <- if (file.exists(log)) readLines(log) else character()
  fields <- strsplit(lines, "|", fixed = TRUE)
  data.frame(
    id = vapply(fields, `[`, "", 1), name = vapply(fields, `[`, "", 2),
    state = vapply(fields, `[`, "", 3), limit = vapply(fields, `[`, "", 4),
    memory = vapply(fields, `[`, "", 5), stringsAsFactors = FALSE
  )
}

# Jobs in the completion log (sacct --completion) with ids above `after`.
completed_jobs <- function(after) {
  lines <- system2("sacct", c("--completion", "-n", "-P", "-o", "JobID,JobName,State"), stdout = TRUE)
  fields <- strsplit(lines, "|", fixed = TRUE)
  out <- data.frame(
    id = as.integer(vapply(fields, `[`, "", 1)), name = vapply(fields, `[`, "", 2),
    state = vapply(fields, `[`, "", 3), stringsAsFactors = FALSE
  )
  out[!is.na(out$id) & out$id > after, , drop = FALSE]
}
last_job <- function() {
  jobs <- completed_jobs(0L)
  max(c(0L, jobs$id))
}
# The completion log is written when a job ends; wait for `ids` to be in it.
wait_completed <- function(ids, after, seconds = 60) {
  for (i in seq_len(seconds * 4)) {
    jobs <- completed_jobs(after)
    if (all(ids %in% jobs$id)) return(jobs)
    Sys.sleep(0.25)
  }
  completed_jobs(after)
}

graphs <- list(Holm = graph_bonferroni_holm(c(0.5, 0.5)), Fixed = graph_fixed_sequence(2))
scenarios <- data.frame(
  label = letters[1:6], power_H1 = c(0.5, 0.6, 0.7, 0.8, 0.9, 0.6), power_H2 = 0.7,
  corr = c(0, 0.3, 0.5, 0.7, 0.9, 0), n_sim = c(4e5, 3e5, 4e5, 2e5, 4e5, 1e5)
)
run_grid <- function(...) {
  set.seed(2026)
  power_grid(graphs, scenarios, chunk_size = 1e5, success = list(both = c("H1", "H2")), ...)
}

block("a grid on Slurm equals the serial grid; its jobs are visible", {
  plan(sequential)
  reference <- run_grid()
  slurm_plan()
  after <- last_job()
  log <- file.path(work, "queue-3.log")
  watcher <- watch_queue(log)
  grid <- run_grid(batches = 3)
  stop_watch(watcher)
  check("three jobs: identical() to plan(sequential)", identical(grid, reference))
  queue <- read_queue(log)
  running <- unique(queue[queue$state == "RUNNING", c("id", "name")])
  check("squeue showed the three batches running as jobs named varnel-grid-batch-1 to -3",
        setequal(running$name, sprintf("varnel-grid-batch-%d", 1:3)) && nrow(running) == 3L)
  check("the jobs had the template's walltime (10 min) and memory (1024 MB)",
        nrow(queue) > 0 && all(queue$limit == "10:00") && all(queue$memory %in% c("1G", "1024M")))
  done <- wait_completed(as.integer(running$id), after)
  done <- done[done$id %in% as.integer(running$id), ]
  check("sacct lists the three jobs as COMPLETED", nrow(done) == 3L && all(done$state == "COMPLETED"))
})

block("without `batches`, a small grid is one job", {
  plan(sequential)
  reference <- run_grid()
  slurm_plan()
  after <- last_job()
  grid <- run_grid()
  check("one job: identical() to plan(sequential)", identical(grid, reference))
  done <- completed_jobs(after)
  for (i in seq_len(60)) {
    if (nrow(done)) break
    Sys.sleep(0.5)
    done <- completed_jobs(after)
  }
  check("sacct lists one job, varnel-grid-batch-1", identical(done$name, "varnel-grid-batch-1"))
})

block("a cancelled job loses its own rows only; the others are cancelled, finished work kept, and a rerun computes the rest", {
  # tests/slurm/cancel.R runs the grid in a child process; this watcher
  # cancels the job of batch 2 once it has run for three seconds.
  after <- last_job()
  log <- file.path(work, "queue-cancel.log")
  out <- file.path(work, "cancel.rds")
  watcher <- watch_queue(log, cancel = "varnel-grid-batch-2", wait = 3)
  output <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c(shQuote(file.path(tests, "cancel.R")), shQuote(template), shQuote(out)),
    stdout = TRUE, stderr = TRUE
  ))
  stop_watch(watcher)
  if (!file.exists(out)) cat(output, sep = "\n")
  got <- readRDS(out)
  lost <- got$lost
  cancelled <- if (file.exists(paste0(log, ".cancelled"))) as.integer(readLines(paste0(log, ".cancelled")))
  check("the watcher cancelled the job of batch 2", length(cancelled) == 1L)
  check("the grid stopped with an error of class varnel_error_scenario", inherits(lost, "varnel_error_scenario"))
  cat(conditionMessage(lost), "\n")
  check("the error names row 2 only, the row of the cancelled job, in its message and its field `rows`",
        identical(lost$rows, 2L) &&
          grepl("job of batch 2 of 3 (scenario row 2) was lost while it ran", conditionMessage(lost), fixed = TRUE))
  check("the error carries Slurm's own words and no advice to restart workers",
        grepl("CANCELLED", conditionMessage(lost), fixed = TRUE) &&
          !grepl("restart|plan\\(\\) again", conditionMessage(lost)))
  check("the job of batch 3, still running, was cancelled by power_grid() (field `cancelled`)",
        identical(lost$cancelled, 3L) && !any(grepl("^varnel-grid-batch.*[|](RUNNING|PENDING)$", got$queue_after)))
  result <- lost$result
  kept <- result[result$scenario == 1, setdiff(names(result), "error")]
  check("the finished row 1 is kept in the error's field `result`, as in plan(sequential)",
        identical(unclass(kept), unclass(got$reference[got$reference$scenario == 1, names(kept)])) &&
          all(is.na(result$estimate[result$scenario != 1])))
  queue <- read_queue(log)
  third <- as.integer(unique(queue$id[queue$name == "varnel-grid-batch-3"]))
  done <- wait_completed(c(cancelled, third), after)
  states <- done$state[match(c(cancelled, third), done$id)]
  check("sacct lists the jobs of batches 2 and 3 as CANCELLED, not COMPLETED",
        length(third) == 1L && identical(states, c("CANCELLED", "CANCELLED")))
  if (!identical(states, c("CANCELLED", "CANCELLED"))) print(list(cancelled = cancelled, third = third, done = done))
  check("resume = TRUE on Slurm ran only rows 2 and 3 (4.8e8 trials), identical() to plan(sequential)",
        identical(got$trials, 4.8e8) && identical(got$again, got$reference))
  check("no batchtools registry of the call is left in .future/", length(got$registries) == 0L)
  end <- match("THE END", output)
  check("nothing is printed after the script's end (no \"Error : BatchtoolsExpiration\" at exit)",
        !is.na(end) && end == length(output) && !any(grepl("BatchtoolsExpiration", output, fixed = TRUE)))
  if (is.na(end) || end < length(output)) cat(output, sep = "\n")
})

block("a bad partition fails with sbatch's own message", {
  plan(batchtools_slurm, template = template, resources = list(walltime = 600, memory = 1024, partition = "nope"))
  refused <- tryCatch(run_grid(batches = 2), error = function(e) e)
  check("the grid stopped with an error of class varnel_error_scenario", inherits(refused, "varnel_error_scenario"))
  message <- conditionMessage(refused)
  cat(message, "\n")
  check("the message is sbatch's (\"invalid partition\") and says the job never ran",
        grepl("sbatch: error: invalid partition specified: nope", message, fixed = TRUE) &&
          grepl("The scheduler refused batch 1 of 2 (scenario rows 1, 2, 3), so it never ran", message, fixed = TRUE))
  check("no talk of rows that failed while they ran, of dead workers or of batchtools' troubleshooting dump",
        !grepl("failed while it ran|restart|TROUBLESHOOTING", message))
  check("advice to check the plan's resources", grepl("`partition`", message, fixed = TRUE))
})

plan(sequential)
# Nothing of these tests may stay in the queue.
for (i in seq_len(120)) {
  left <- system2("squeue", c("-h", "-o", "%i"), stdout = TRUE)
  if (!length(left)) break
  Sys.sleep(0.5)
}
check("the queue is empty at the end", length(left) == 0L)

cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0L) 1L else 0L)
