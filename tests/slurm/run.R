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
# * a job cancelled with scancel stops the grid with an error of class
#   varnel_error_scenario naming the rows that ran in it, and running the
#   grid again gives the same numbers as plan(sequential).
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
# `cancel`, it cancels the job of that name once it has run for a second,
# writes its id to `log`.cancelled and ends. Returns its process id.
watch_queue <- function(log, cancel = NULL) {
  # It ends with this R process, whatever happens to it.
  loop <- sprintf('kill -0 %d || exit 0; squeue -h -o "%%i|%%j|%%T|%%l|%%m" >> %s 2>/dev/null',
                  Sys.getpid(), shQuote(log))
  if (!is.null(cancel)) {
    loop <- paste0(loop, sprintf(
      '; id=$(squeue -h -n %s -t R -o %%i); if [ -n "$id" ]; then sleep 1; scancel "$id"; echo "$id" > %s; exit 0; fi',
      cancel, shQuote(paste0(log, ".cancelled"))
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

block("a job cancelled with scancel is reported with its rows; a rerun gives the same numbers", {
  # Four scenarios of one task each, in two jobs: rows 1 and 3, rows 2 and 4.
  heavy <- data.frame(power_H1 = c(0.6, 0.7, 0.8, 0.9), power_H2 = 0.7, corr = 0.5)
  run_heavy <- function() {
    set.seed(7)
    power_grid(graphs, heavy, n_sim = 4e6, chunk_size = 4e6, batches = 2)
  }
  plan(sequential)
  reference <- run_heavy()
  slurm_plan()
  after <- last_job()
  log <- file.path(work, "queue-cancel.log")
  watcher <- watch_queue(log, cancel = "varnel-grid-batch-2")
  lost <- tryCatch(run_heavy(), error = function(e) e)
  stop_watch(watcher)
  cancelled <- if (file.exists(paste0(log, ".cancelled"))) as.integer(readLines(paste0(log, ".cancelled")))
  check("the watcher cancelled the job of batch 2", length(cancelled) == 1L)
  check("the grid stopped with an error of class varnel_error_scenario",
        inherits(lost, "varnel_error_scenario"))
  check("the error names rows 2 and 4, in its message and its field `rows`",
        identical(lost$rows, c(2L, 4L)) && grepl("scenario rows 2, 4", conditionMessage(lost), fixed = TRUE))
  cat(conditionMessage(lost), "\n")
  done <- wait_completed(cancelled, after)
  check("sacct lists the cancelled job as CANCELLED",
        identical(done$state[done$id %in% cancelled], "CANCELLED"))

  slurm_plan()
  again <- run_heavy()
  check("running the grid again on Slurm gives identical() numbers to plan(sequential)",
        identical(again, reference))
})

plan(sequential)
# Nothing of these tests may stay in the queue (the job of batch 1 of the
# cancelled grid ends on its own).
for (i in seq_len(120)) {
  left <- system2("squeue", c("-h", "-o", "%i"), stdout = TRUE)
  if (!length(left)) break
  Sys.sleep(0.5)
}
check("the queue is empty at the end", length(left) == 0L)

cat(sprintf("%d passed, %d failed\n", passed, failed))
# future.batchtools keeps the lost future of the cancelled grid registered;
# its finalizer prints that future's error again when R exits, after the
# summary line. Messages after the summary are dropped.
sink(file(nullfile(), "w"), type = "message")
quit(status = if (failed > 0L) 1L else 0L)
