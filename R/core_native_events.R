# Thin entry points to the native routines of event-driven trials
# (src/simulate_events.cpp, src/test_events.cpp). Like R/core_native.R, they pass
# their arguments to .Call unchanged: conversion and the checks that keep the
# routines memory-safe happen in the compiled code.

#' Event-driven trials drawn patient by patient (native)
#'
#' Trials `first + 1, ..., first + n` of an event-driven model: enrollment,
#' arm, stratum, event and dropout times of every patient, the calendar time
#' of every analysis from its trigger, and the log-rank statistic of every
#' hypothesis at every analysis. Each trial draws from its own counters of a
#' Threefry generator keyed by `key`, so the results do not depend on
#' `num_threads` or `grain_size`. Arguments as made by
#' `event_native_model()`; no argument is checked beyond memory safety.
#'
#' @param key Four whole numbers in `[0, 2^32)`: the generator's key.
#' @param first Trials before the first one drawn.
#' @param n Number of trials.
#' @param enrollment Matrix of enrollment rates and piece durations (2 columns).
#' @param allocation `c(n_max, poisson, ratio, block)`.
#' @param strata Prevalences of the strata.
#' @param cuts Start times of the pieces of the hazards.
#' @param kind Per endpoint model: 0 one event time, 1 illness-death pair.
#' @param hazard Piecewise hazards by piece, arm and stratum, model by model.
#' @param dropout Dropout hazards, one column per endpoint.
#' @param hypotheses Matrix: endpoint (0-based), strata mask, stratified.
#' @param analyses Matrix of triggers: endpoint, strata mask, events, time,
#'   later (1) or earlier (0), minimum follow-up, minimum gap.
#' @param patients 1 to return every trial's patients too (at most 1000 trials).
#' @param num_threads Threads, at least 1.
#' @param grain_size Trials per task; negative for the default.
#' @return A list: `z` and `events` (`n` x (analyses x hypotheses)), `time`
#'   and `patients` (`n` x analyses), and with `patients = 1` also `trials`.
#' @keywords internal
#' @md
simulate_event_trials <- function(key, first, n, enrollment, allocation, strata, cuts, kind, hazard,
                                  dropout, hypotheses, analyses, patients, num_threads, grain_size) {
  .Call(`_varnel_simulate_event_trials`, key, first, n, enrollment, allocation, strata, cuts, kind, hazard,
        dropout, hypotheses, analyses, patients, num_threads, grain_size)
}

#' Group sequential boundaries by recursive integration (native)
#'
#' The efficacy boundaries of one spending function at `level` for each
#' column of `fractions` (the spending fractions) and `information`: exact
#' bivariate normal tails for two analyses, and the recursive numerical
#' integration of Jennison and Turnbull (2000, ch. 19) on a grid of
#' `6 * grid - 1` points for more.
#'
#' @param spending `c(type, parameter)`: the spending family (1 to 4) and its parameter.
#' @param level One-sided level.
#' @param fractions Matrix of spending fractions, one column per boundary set.
#' @param information Matrix of information, as `fractions`.
#' @param grid Grid points per unit of the integration.
#' @return A matrix of z boundaries, one column per set.
#' @keywords internal
#' @md
gs_boundary_sets <- function(spending, level, fractions, information, grid) {
  .Call(`_varnel_gs_boundary_sets`, spending, level, fractions, information, grid)
}

#' Graphs tested on simulated event-driven trials (native)
#'
#' The group sequential graphical procedure of every graph on the log-rank
#' statistics of simulated trials, with the boundaries of each trial's own
#' information (observed events), computed once per hypothesis and level
#' that trial reaches.
#'
#' @param z,events The statistics and events of the trials
#'   ([simulate_event_trials()]).
#' @param tested Logical hypotheses x analyses: tested there.
#' @param spending Matrix: the spending family and parameter of each hypothesis.
#' @param planned Planned events of each hypothesis at each analysis.
#' @param weights,alpha The graphs (weights and transitions, graph after
#'   graph) and the one-sided level.
#' @param observed 1: spending on the observed information; 0: planned.
#' @param grid Grid points per unit of the integration.
#' @param num_threads,grain_size As for [simulate_event_trials()].
#' @return A list: `analysis`, `n` x (hypotheses x graphs), the analysis at
#'   which each hypothesis is rejected (0: never).
#' @keywords internal
#' @md
test_event_trials <- function(z, events, tested, spending, planned, weights, alpha, observed, grid,
                              num_threads, grain_size) {
  .Call(`_varnel_test_event_trials`, z, events, tested, spending, planned, weights, alpha, observed, grid,
        num_threads, grain_size)
}
