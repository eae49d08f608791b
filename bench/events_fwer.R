# The family-wise error rate of the 4-hypothesis PFS/OS design
# (tests/testthat/helper-events.R: PFS and OS in a subgroup S and the whole
# population, a graph, O'Brien-Fleming spending on observed information),
# simulated patient by patient at 10^6 trials under the global null and
# under partial nulls: the probability of rejecting at least one true null
# hypothesis must be at most alpha = 0.025 within Monte Carlo error. The
# test suite runs the same check at 6000 trials (test-engine_events.R).
# Takes minutes. Results in bench/README.md. Run from the repository root
# after `make install`: Rscript bench/events_fwer.R [n_sim] [threads] [scenarios, e.g. 2,3]

suppressPackageStartupMessages(library(varnel))
ns <- asNamespace("varnel")
source("tests/testthat/helper-events.R")

args <- commandArgs(trailingOnly = TRUE)
n_sim <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
threads <- if (length(args) >= 2) as.integer(args[2]) else 2L
chosen <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else NULL
alpha <- 0.025

g4 <- graph(c(PFS_S = 0.2, PFS_F = 0.8, OS_S = 0, OS_F = 0),
            rbind(c(0, 0.5, 0.5, 0), c(0.5, 0, 0, 0.5), c(0, 0, 0, 1), c(0, 0, 1, 0)))

# Hazard ratios (S, not S) per endpoint; `nulls`: the true null hypotheses
# (columns PFS_S, PFS_F, OS_S, OS_F). A hypothesis of the whole population
# is a true null only when neither stratum has an effect. In the
# illness-death model OS is a true null only when the death hazards are the
# same in both arms and do not depend on progression (h12 = h02): with the
# helper's h12 above h02, a treatment that delays progression delays death.
scenarios <- list(
  list(name = "global null", pfs = c(1, 1), os = c(1, 1), nulls = 1:4, os_null = FALSE),
  list(name = "no effect in S (PFS_S, OS_S null)", pfs = c(1, 0.6), os = c(1, 0.7), nulls = c(1, 3),
       os_null = FALSE),
  list(name = "PFS effect, no OS effect, h12 = h02 (OS_S, OS_F null)", pfs = c(0.6, 0.8), os = c(1, 1),
       nulls = 3:4, os_null = TRUE)
)

if (!is.null(chosen)) scenarios <- scenarios[chosen]
rows <- list()
for (sc in scenarios) {
  model <- event_model_pfs_os(hr_pfs = sc$pfs, hr_os = sc$os)
  if (sc$os_null) model$endpoints[[1]]$h12 <- model$endpoints[[1]]$h02
  set.seed(2026)
  seconds <- system.time(
    r <- ns$simulate_event_power(model, g4, alpha = alpha, n_sim = n_sim, threads = threads,
                                 information = "observed",
                                 success = list(fwer = function(x) rowSums(x[, sc$nulls, drop = FALSE]) > 0))
  )[["elapsed"]]
  fwer <- r$table[r$table$measure == "fwer", ]
  rows[[length(rows) + 1]] <- data.frame(
    scenario = sc$name, trials = n_sim, fwer = fwer$estimate, se = fwer$se,
    z_vs_alpha = (fwer$estimate - alpha) / fwer$se, at_most_alpha = fwer$estimate <= alpha + 3 * fwer$se,
    seconds = round(seconds, 1)
  )
  print(rows[[length(rows)]])
}
out <- do.call(rbind, rows)
print(out, digits = 5)
