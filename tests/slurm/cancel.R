# A grid on Slurm whose job of batch 2 is cancelled with scancel (by the
# watcher that tests/slurm/run.R starts), then resumed on Slurm. It runs in
# a process of its own, because what R prints when it exits is part of the
# test: `Rscript tests/slurm/cancel.R TEMPLATE OUT` (from run.R). It saves
# the reference grid (plan(sequential)), the error, the queue seen right
# after the error, the resumed grid and the trials the rerun simulated to
# OUT, then prints "THE END"; nothing may follow.
suppressPackageStartupMessages({
  library(varnel)
  library(future)
  library(future.batchtools)
})
args <- commandArgs(trailingOnly = TRUE)
template <- args[1]
out <- args[2]
# future.batchtools keeps its registries in .future/ here.
setwd(dirname(out))

graphs <- list(Holm = graph_bonferroni_holm(c(0.5, 0.5)), Fixed = graph_fixed_sequence(2))
# Three scenarios of one task each, in three jobs: row 1 is small and
# finishes first; row 2 is cancelled while it runs; row 3 starts when row 1
# ends (the node runs two jobs at a time) and is still running when the
# grid learns of the loss. That takes batchtools several seconds after the
# cancellation (about 5 s here), so row 3 is three times row 2: on a fast
# machine a row as long as row 2 could end first and be kept.
heavy <- data.frame(power_H1 = c(0.6, 0.7, 0.8), power_H2 = 0.7, corr = 0.5, n_sim = c(1e5, 1.2e8, 3.6e8))
run_heavy <- function(...) {
  set.seed(7)
  power_grid(graphs, heavy, chunk_size = 3.6e8, batches = 3, ...)
}
plan(sequential)
reference <- run_heavy()

plan(batchtools_slurm, template = template, resources = list(walltime = 600, memory = 1024, cores = 1))
lost <- tryCatch(run_heavy(), error = function(e) e)
queue_after <- system2("squeue", c("-h", "-o", shQuote("%j|%T")), stdout = TRUE)

# The rerun, on Slurm: the trials it simulates, from progress updates.
trials <- 0
options(progressr.enable = TRUE)
again <- withCallingHandlers(
  run_heavy(resume = TRUE),
  progression = function(p) if (identical(p$type, "update")) trials <<- trials + p$amount
)
plan(sequential)
registries <- list.files(".future", pattern = "varnel-grid-batch", recursive = TRUE, include.dirs = TRUE)
saveRDS(list(reference = reference, lost = lost, queue_after = queue_after, again = again, trials = trials,
             registries = registries), out)
cat("THE END\n")
