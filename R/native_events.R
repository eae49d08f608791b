# Thin entry points to the native routines of event-driven trials
# (src/simulate_events.cpp, src/test_events.cpp). Like R/native.R, they pass
# their arguments to .Call unchanged: conversion and the checks that keep the
# routines memory-safe happen in the compiled code.

# Trials first + 1, ..., first + n of an event-driven model flattened by
# event_native_model(): list(z, events, time, patients), and with
# patients = 1 also `trials`, the patients of every trial.
simulate_event_trials <- function(key, first, n, enrollment, allocation, strata, cuts, kind, hazard,
                                  dropout, hypotheses, analyses, patients, num_threads, grain_size) {
  .Call(`_varnel_simulate_event_trials`, key, first, n, enrollment, allocation, strata, cuts, kind, hazard,
        dropout, hypotheses, analyses, patients, num_threads, grain_size)
}

# Group sequential boundaries of one spending function (c(type, parameter))
# at `level` for each column of `fractions` (spending fractions) and
# `information`, by recursive integration on a grid of 6 * grid - 1 points.
gs_boundary_sets <- function(spending, level, fractions, information, grid) {
  .Call(`_varnel_gs_boundary_sets`, spending, level, fractions, information, grid)
}

# Graphs tested on the statistics of simulated event-driven trials with the
# boundaries of each trial's information: the n x (m * graphs) analyses of
# the rejections (0: never).
test_event_trials <- function(z, events, tested, spending, planned, weights, alpha, observed, grid,
                              num_threads, grain_size) {
  .Call(`_varnel_test_event_trials`, z, events, tested, spending, planned, weights, alpha, observed, grid,
        num_threads, grain_size)
}
