# The cost of a Slurm job for power_grid(), on the one-node cluster of
# tools/slurm.sh (2 CPUs). Not run by `make bench` (it needs root and the
# cluster); run it from the repository root with the package in .lib:
#   bash tools/slurm.sh start && eval "$(bash tools/slurm.sh env)"
#   USER=${USER:-$(id -un)} R_LIBS=.lib Rscript bench/slurm.R [rounds]
#   bash tools/slurm.sh stop
#
# 1. Overhead per job: a grid of 8 scenarios of 1,000 trials each (a few ms
#    of work) sent out as 1, 2, 4 and 8 jobs with varnel's template. The
#    time of one job is the whole round trip of a job (writing the
#    registry, sbatch, waiting for a slot, starting R and loading the
#    package, polling for the result, reading it); the slope over 1 to 8
#    jobs is what each further job adds to a call. Measured with
#    batchtools' default scheduler.latency (1 s of sleep after each
#    submission) and with scheduler.latency = 0.1.
# 2. A grid with work: 20 scenarios of 10^6 trials (2 x 10^7 trials), in 2
#    jobs on Slurm and with plan(sequential).
# Cases alternate within each round; the tables give medians.
suppressPackageStartupMessages({
  library(varnel)
  library(future)
  library(future.batchtools)
})
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[1]) else 3L
if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = Sys.info()[["user"]])

template <- system.file("templates", "slurm.tmpl", package = "varnel")
work <- tempfile("varnel-bench-slurm-")
dir.create(work)
setwd(work)

graphs <- list(Holm = graph_bonferroni_holm(c(0.5, 0.5)), Fixed = graph_fixed_sequence(2))
tiny <- data.frame(power_H1 = seq(0.55, 0.9, length.out = 8), power_H2 = 0.7, corr = 0.5)
large <- data.frame(power_H1 = seq(0.5, 0.9, length.out = 20), power_H2 = 0.7, corr = 0.5)

timed <- function(scenarios, n_sim, ...) {
  set.seed(1)
  elapsed <- system.time(grid <- power_grid(graphs, scenarios, n_sim = n_sim, ...))[["elapsed"]]
  list(grid = grid, elapsed = elapsed)
}
slurm <- function(latency) {
  plan(batchtools_slurm, template = template, scheduler.latency = latency,
       resources = list(walltime = 600, memory = 1024))
}

jobs <- c(1, 2, 4, 8)
cases <- c(sprintf("latency 1 s, %d jobs", jobs), sprintf("latency 0.1 s, %d jobs", jobs),
           "2e7 trials, serial", "2e7 trials, Slurm, 2 jobs")
times <- matrix(NA_real_, rounds, length(cases), dimnames = list(NULL, cases))
same <- TRUE
for (r in seq_len(rounds)) {
  plan(sequential)
  reference <- timed(tiny, 1000)$grid
  for (latency in c(1, 0.1)) {
    slurm(latency)
    for (k in jobs) {
      run <- timed(tiny, 1000, batches = k)
      same <- same && identical(run$grid, reference)
      times[r, sprintf("latency %s s, %d jobs", format(latency), k)] <- run$elapsed
    }
  }
  plan(sequential)
  one_core <- timed(large, 1e6)
  times[r, "2e7 trials, serial"] <- one_core$elapsed
  slurm(1)
  run <- timed(large, 1e6, batches = 2)
  same <- same && identical(run$grid, one_core$grid)
  times[r, "2e7 trials, Slurm, 2 jobs"] <- run$elapsed
  plan(sequential)
  cat(sprintf("round %d: %s\n", r, paste(sprintf("%.1f", times[r, ]), collapse = " ")))
}

med <- apply(times, 2, stats::median)
cat("\n| case | median time (s) |\n|---|---|\n")
cat(sprintf("| %s | %.1f |\n", cases, med), sep = "")
for (latency in c("1", "0.1")) {
  t <- med[sprintf("latency %s s, %d jobs", latency, jobs)]
  slope <- unname(stats::coef(stats::lm(t ~ jobs))[2])
  cat(sprintf("scheduler.latency %s s: one job %.1f s; each further job adds %.2f s (slope over 1-8 jobs)\n",
              latency, t[1], slope))
}
cat(sprintf("2e7 trials: Slurm / serial = %.2f\n",
            med["2e7 trials, Slurm, 2 jobs"] / med["2e7 trials, serial"]))
cat(sprintf("identical() to plan(sequential) in every case: %s\n", same))
