# Event-driven trials simulated patient by patient through the engine
# (simulate_event_power(), R/power.R; R/engine_events.R):
# 10^5 trials of one endpoint with an interim, 10^5 trials of PFS and OS in
# a subgroup and the whole population with a graph and spending on observed
# information, against the normal approximation of the same designs and the
# plain R implementation the tests use as their oracle (extrapolated from a
# few trials), and the peak memory of 10^6 against 10^4 trials. Results in
# bench/README.md. Run from the repository root after `make install`;
# `Rscript bench/events.R one` times the one-endpoint design alone
# (simulate_event_power() three times, CPU and elapsed), nothing else.

suppressPackageStartupMessages(library(varnel))
ns <- asNamespace("varnel")
source("tests/testthat/helper-events.R")

threads <- 2L
timed <- function(expr) unname(system.time(expr)[["elapsed"]])

one <- event_model_os()
g1 <- graph(c(H1 = 1), matrix(0, 1, 1))
pfs_os <- event_model_pfs_os()
g4 <- graph(c(PFS_S = 0.2, PFS_F = 0.8, OS_S = 0, OS_F = 0),
            rbind(c(0, 0.5, 0.5, 0), c(0.5, 0, 0, 0.5), c(0, 0, 0, 1), c(0, 0, 1, 0)))
planned4 <- cbind(c(180, 450, 120, 300), c(200, 500, 135, 330))

# The plain R implementation of one trial (the tests' oracle): patients
# drawn natively, analysis times, log-rank statistics by the R oracle.
r_trial <- function(model, native, t) {
  drawn <- ns$draw_event_trials(c(1, 2, 3, 4), t, 1, native, patients = TRUE)
  pt <- drawn$trials[[1]]
  times <- oracle_event_times(pt, model)
  for (k in seq_along(times)) for (h in seq_len(nrow(model$hypotheses))) {
    oracle_logrank(oracle_event_data(pt, model, h, times[k]), model$hypotheses$stratified[h])
  }
}

if (identical(commandArgs(TRUE), "one")) {
  for (run in 1:3) {
    set.seed(1)
    t <- system.time(ns$simulate_event_power(one, g1, n_sim = 1e5, threads = threads, planned = matrix(c(235, 335), 1)))
    cat(sprintf("one endpoint, 10^5 trials, %d threads: %.2f s elapsed, %.2f s CPU\n", threads, t[["elapsed"]],
                t[["user.self"]] + t[["sys.self"]]))
  }
  quit(save = "no")
}

rows <- list()
for (case in list(list(name = "one endpoint, 700 patients, 2 analyses", model = one, graph = g1,
                       planned = matrix(c(235, 335), 1)),
                  list(name = "PFS/OS x subgroup/all, 900 patients, 4 hypotheses", model = pfs_os, graph = g4,
                       planned = planned4))) {
  set.seed(1)
  native_s <- timed(r <- ns$simulate_event_power(case$model, case$graph, n_sim = 1e5, threads = threads,
                                                 planned = case$planned))
  model <- ns$check_event_model(case$model)
  native <- ns$event_native_model(model)
  draw_s <- timed(ns$draw_event_trials(c(1, 2, 3, 4), 0, 1e5, native, threads = threads))
  r_s <- timed(for (t in 0:9) r_trial(model, native, t)) / 10 * 1e5
  rows[[length(rows) + 1]] <- data.frame(design = case$name, trials = 1e5, threads = threads,
                                         patient_level_s = native_s, drawing_only_s = draw_s,
                                         plain_R_extrapolated_s = round(r_s))
}

# The normal approximation of the one-endpoint design: the same graph and
# boundaries with z drawn from the planned information.
set.seed(1)
normal_s <- timed(graph_power(g1, n_sim = 1e5, power = c(H1 = 0.9), threads = threads,
                              sequential = design_sequential(c(235, 335) / 335)))
print(do.call(rbind, rows))
cat(sprintf("normal approximation, one endpoint, 10^5 trials: %.2f s\n", normal_s))

# Peak memory (VmHWM) of 10^4 and 10^6 trials of the one-endpoint design,
# each in a fresh R process.
peak <- function(n) {
  callr::r(function(n) {
    suppressPackageStartupMessages(library(varnel))
    source("tests/testthat/helper-events.R")
    set.seed(1)
    varnel:::simulate_event_power(event_model_os(), graph(c(H1 = 1), matrix(0, 1, 1)), n_sim = n, threads = 2L,
                                  planned = matrix(c(235, 335), 1))
    status <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", status[grepl("^VmHWM", status)])) / 1024
  }, list(n), libpath = .libPaths())
}
mem <- c(`1e4` = peak(1e4), `1e6` = peak(1e6))
cat(sprintf("peak memory: 10^4 trials %.1f MB, 10^6 trials %.1f MB, difference %.1f MB\n", mem[1], mem[2], mem[2] - mem[1]))
