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

#' Group sequential boundaries from spent increments (native)
#'
#' The efficacy boundaries of each column of `increments` (the level spent
#' at each analysis) at the information in the same column of `information`:
#' the first boundary from its increment, the second from the bivariate
#' normal tail, later ones by the recursive numerical integration of
#' Jennison and Turnbull (2000, ch. 19) on Gauss-Legendre panels.
#'
#' @param increments Matrix of spent increments in `[0, 1)`, one column per
#'   boundary set.
#' @param information Matrix of information, as `increments`.
#' @return A list: `z` (the boundaries, `Inf` where nothing is spent) and
#'   `nominal` (their upper tail probabilities), matrices as `increments`.
#' @keywords internal
#' @md
gs_boundary_sets <- function(increments, information) {
  .Call(`_varnel_gs_boundary_sets`, increments, information)
}

#' Graphs tested on simulated event-driven trials (native)
#'
#' The group sequential graphical procedure of every graph on the log-rank
#' statistics of simulated trials, with the boundaries of each trial's own
#' information (observed events), computed once per hypothesis and level
#' that trial reaches, from the level spent that R tabulated.
#'
#' @param z,events The statistics and events of the trials
#'   ([simulate_event_trials()]).
#' @param tested Logical hypotheses x analyses: tested there.
#' @param planned Planned events of each hypothesis at each analysis.
#' @param weights,alpha The graphs (weights of every state, graph after
#'   graph) and the one-sided level.
#' @param observed 1: spending on the observed information; 0: planned.
#' @param levels Hypotheses x levels: every level `alpha * w` the graphs give
#'   each hypothesis, increasing, then `NA`.
#' @param spent Points x (levels x hypotheses): the level spent by each
#'   hypothesis at each of its levels, at every number of events (observed
#'   information) or analysis (planned).
#' @param look_back 1: a hypothesis whose level grew may be rejected on an
#'   earlier statistic at its new boundary there.
#' @param num_threads,grain_size As for [simulate_event_trials()].
#' @return A list: `analysis`, `n` x (hypotheses x graphs), the analysis at
#'   which each hypothesis is rejected (0: never).
#' @keywords internal
#' @md
test_event_trials <- function(z, events, tested, planned, weights, alpha, observed, levels, spent, look_back,
                              num_threads, grain_size) {
  .Call(`_varnel_test_event_trials`, z, events, tested, planned, weights, alpha, observed, levels, spent,
        look_back, num_threads, grain_size)
}
