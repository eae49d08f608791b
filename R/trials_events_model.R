# Event-driven trials in clinical terms: enrollment, populations, endpoints
# (piecewise exponential event times, PFS and OS from an illness-death
# model), analyses and log-rank hypotheses, and the plain list (the event
# model) that the expected-events code and the patient-level simulation
# both read.

#' Describe an event-driven trial in clinical terms
#'
#' Building blocks of [design_events()]:
#' * `enroll_piecewise()`: enrollment at piecewise-constant rates (patients
#'   per month), e.g. a ramp-up `rate = c(5, 15, 30)`, `duration = c(3, 3,
#'   Inf)`, stopped at `n_max` patients. Patients enter at fixed times
#'   (patient i at the time `i - 1/2` patients are expected) or, for the
#'   patient-level simulation, as a Poisson process (`arrivals`).
#' * `populations_nested()`: a subgroup with its prevalence inside the whole
#'   population (two strata, the subgroup and its complement);
#'   `populations_disjoint()`: disjoint strata with their prevalences, each
#'   a population, plus optionally their union; `populations_single()`: one
#'   population.
#' * `endpoint_piecewise()`: a time to event, piecewise exponential with
#'   pieces starting at `cuts`: the control arm's median (one piece) or
#'   hazards per month, and the hazard ratio of treatment against control;
#'   each may differ by stratum (a vector named by stratum, or a matrix
#'   `[piece, stratum]`). Dropout is an independent exponential time: an
#'   annual rate (probability of dropping out within 12 months) or a hazard
#'   per month, one number or one per arm (control, treatment).
#' * `endpoint_illness_death()`: progression-free and overall survival of
#'   the same patient from an illness-death model (Meller, Beyersmann and
#'   Rufibach 2019): stable -> progressed (hazard h01), stable -> dead
#'   (h02), progressed -> dead (h12), constant in time. PFS is the time to
#'   the first transition (hazard h01 + h02), OS the time to death. The
#'   hazards are solved from the medians: h01 + h02 = log(2) / PFS median,
#'   h02 is the share `death_share` of it (the share of PFS events that
#'   are deaths without progression), and h12 solves the OS median. The
#'   treatment arm's hazards are solved the same way from the medians
#'   divided by the hazard ratios: PFS hazards are proportional, OS
#'   hazards are not (the OS hazard ratio is a ratio of medians, and the
#'   log-rank's drift is computed from the model's hazard ratio over time).
#' * `analysis_events()`: an analysis triggered by the `events`-th event of
#'   an endpoint in a population (both arms), or at a `fraction` of the
#'   events that endpoint has in that population at the last analysis;
#'   optionally also by calendar `time` (months since the first patient),
#'   combined as the `"later"` or `"earlier"` of the two; never before
#'   `follow_up` months after the last patient was enrolled, nor within
#'   `gap` months of the previous analysis. `analysis_time()`: an analysis
#'   by calendar time or follow-up alone.
#' * `hypothesis_logrank()`: a one-sided log-rank test of an endpoint in a
#'   population (treatment better), stratified by the strata inside the
#'   population or not, tested at the analyses `analyses` (default: all)
#'   with an alpha-spending function and optionally a beta-spending
#'   function for non-binding futility bounds.
#'
#' @param rate Patients per month in each piece of enrollment.
#' @param duration Length in months of each piece; the last may be `Inf`.
#' @param n_max Maximum number of patients; `NULL` when the pieces are all
#'   finite (then all of them are enrolled).
#' @param arrivals `"fixed"` or `"poisson"` (used by the patient-level
#'   simulation only; the expected events are the same).
#' @param subgroup Prevalence of the subgroup in the whole population, in
#'   (0, 1).
#' @param names Names: of the subgroup and the whole population
#'   (`populations_nested()`), of the PFS and OS endpoints
#'   (`endpoint_illness_death()`).
#' @param prevalence Prevalences of the disjoint strata, named, summing to 1.
#' @param whole Name of the union of the disjoint strata as a population of
#'   its own, or `NULL`.
#' @param name Name of the endpoint or population.
#' @param median Median time to event on control, in months (one piece);
#'   give `median` or `hazard`.
#' @param hazard Control hazards per month, one per piece (or a matrix
#'   `[piece, stratum]`).
#' @param hazard_ratio Hazard ratio treatment / control: one number, one per
#'   piece, one per stratum (named) or a matrix `[piece, stratum]`.
#' @param cuts Start times (months since randomisation) of the pieces,
#'   beginning with 0.
#' @param dropout Annual dropout rate, in [0, 1): one number or one per arm
#'   (control, treatment).
#' @param dropout_hazard Dropout hazard per month instead of `dropout`.
#' @param pfs_median,os_median Control medians of PFS and OS in months (one
#'   number, or one per stratum, named).
#' @param pfs_hazard_ratio,os_hazard_ratio Treatment effects on PFS and OS
#'   (one number, or one per stratum, named).
#' @param death_share Share of PFS events that are deaths without
#'   progression, in (0, 0.5).
#' @param events Number of events that triggers the analysis.
#' @param endpoint Name of an endpoint.
#' @param population Name of a population (default: the whole population).
#' @param fraction Instead of `events`: a fraction of the events of
#'   `endpoint` in `population` at the last analysis.
#' @param time Calendar time trigger in months since the first patient.
#' @param combine `"later"` or `"earlier"` of the events and time triggers.
#' @param follow_up Minimum months after the last patient was enrolled.
#' @param gap Minimum months after the previous analysis.
#' @param analyses Indices of the analyses at which the hypothesis is tested
#'   (default all). It spends its level over these analyses only.
#' @param stratified Whether the log-rank test is stratified by the strata
#'   inside the population.
#' @param spending Alpha-spending function (see [spend_obrien_fleming()]).
#' @param futility Beta-spending function for non-binding futility bounds,
#'   or `NULL` for none.
#' @return Objects of classes `varnel_enrollment`, `varnel_populations`,
#'   `varnel_event_endpoint`, `varnel_analysis` and `varnel_logrank`.
#' @references Meller M, Beyersmann J, Rufibach K (2019). Joint modeling of
#'   progression-free and overall survival and computation of correlation
#'   measures. *Statistics in Medicine* 38(22), 4270-4289.
#'   \doi{10.1002/sim.8295}
#' @seealso [design_events()].
#' @export
#' @examples
#' enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = 700)
#' populations_nested(0.4)
#' endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05)
#' endpoint_illness_death(pfs_median = 6, os_median = 14,
#'                        pfs_hazard_ratio = 0.65, os_hazard_ratio = 0.75)
#' analysis_events(250, "OS", follow_up = 6)
#' hypothesis_logrank("OS", "F")
enroll_piecewise <- function(rate, duration = Inf, n_max = NULL, arrivals = "fixed") {
  check_numeric(rate, "rate")
  if (!length(rate) || any(rate < 0) || all(rate == 0)) {
    varnel_abort(sprintf("`rate` is %s; enrollment rates must be >= 0 with at least one > 0.",
                         paste(format(rate), collapse = ", ")), "value")
  }
  check_numeric(duration, "duration", len = length(rate), finite = FALSE)
  last <- length(duration)
  if (anyNA(duration) || any(duration <= 0) || any(!is.finite(duration[-last]))) {
    varnel_abort("`duration` must be positive, finite except for the last piece.", "value")
  }
  if (is.null(n_max)) {
    if (!is.finite(duration[last])) {
      varnel_abort("`n_max` is missing; it is needed when the last piece of enrollment has no end.", "type")
    }
    n_max <- sum(rate * duration)
  }
  check_number(n_max, "n_max", 0, Inf, open = TRUE)
  if (n_max > sum(rate * duration)) {
    varnel_abort(sprintf("`n_max` is %s but the enrollment pieces bring only %s patients.",
                         show_value(n_max), format(sum(rate * duration))), "value")
  }
  arrivals <- check_choice(arrivals, "arrivals", c("fixed", "poisson"))
  structure(list(rate = as.double(rate), duration = as.double(duration), n_max = as.double(n_max),
                 arrivals = arrivals), class = "varnel_enrollment")
}

#' @rdname enroll_piecewise
#' @export
populations_nested <- function(subgroup, names = c("S", "F")) {
  check_number(subgroup, "subgroup", 0, 1, open = TRUE)
  check_population_names(names, 2L, "names")
  strata <- c(subgroup, 1 - subgroup)
  base::names(strata) <- c(names[1], paste("not", names[1]))
  new_populations(strata, stats::setNames(list(1L, 1:2), names), "nested")
}

#' @rdname enroll_piecewise
#' @export
populations_disjoint <- function(prevalence, whole = NULL) {
  check_numeric(prevalence, "prevalence")
  check_population_names(base::names(prevalence), length(prevalence), "names(prevalence)")
  if (any(prevalence <= 0) || abs(sum(prevalence) - 1) > 1e-9) {
    varnel_abort("`prevalence` must be positive and sum to 1.", "value")
  }
  pops <- as.list(seq_along(prevalence))
  base::names(pops) <- base::names(prevalence)
  if (!is.null(whole)) {
    check_population_names(whole, 1L, "whole")
    pops[[whole]] <- seq_along(prevalence)
  }
  new_populations(prevalence / sum(prevalence), pops, "disjoint")
}

#' @rdname enroll_piecewise
#' @export
populations_single <- function(name = "F") {
  check_population_names(name, 1L, "name")
  new_populations(stats::setNames(1, name), stats::setNames(list(1L), name), "single")
}

new_populations <- function(strata, populations, kind) {
  structure(list(strata = strata, populations = populations, kind = kind), class = "varnel_populations")
}

check_population_names <- function(x, len, arg) {
  if (!is.character(x) || length(x) != len || anyNA(x) || any(x == "") || anyDuplicated(x)) {
    varnel_abort(sprintf("`%s` must be %d distinct non-empty names.", arg, len), "names")
  }
  invisible(x)
}

#' @rdname enroll_piecewise
#' @export
endpoint_piecewise <- function(name, median = NULL, hazard = NULL, hazard_ratio = 1, cuts = 0,
                               dropout = 0, dropout_hazard = NULL) {
  check_population_names(name, 1L, "name")
  check_cuts(cuts)
  if (is.null(median) == is.null(hazard)) {
    varnel_abort("Give exactly one of `median` and `hazard` for the control arm's event times.", "type")
  }
  if (!is.null(median)) {
    check_numeric(median, "median")
    if (any(median <= 0)) varnel_abort("`median` must be > 0.", "value")
    if (length(cuts) > 1L) varnel_abort("With several `cuts`, give the control `hazard` of each piece, not `median`.", "type")
    hazard <- log(2) / median
  }
  check_numeric(hazard, "hazard")
  if (any(hazard < 0)) varnel_abort("`hazard` must be >= 0.", "value")
  check_numeric(hazard_ratio, "hazard_ratio")
  if (any(hazard_ratio <= 0)) varnel_abort("`hazard_ratio` must be > 0.", "value")
  structure(list(type = "single", names = name, cuts = as.double(cuts), hazard = hazard,
                 hazard_ratio = hazard_ratio, dropout = as_dropout_hazard(dropout, dropout_hazard)),
            class = "varnel_event_endpoint")
}

#' @rdname enroll_piecewise
#' @export
endpoint_illness_death <- function(pfs_median, os_median, pfs_hazard_ratio = 1, os_hazard_ratio = 1,
                                   death_share = 0.2, dropout = 0, dropout_hazard = NULL,
                                   names = c("PFS", "OS")) {
  check_population_names(names, 2L, "names")
  for (arg in c("pfs_median", "os_median", "pfs_hazard_ratio", "os_hazard_ratio")) {
    x <- get(arg)
    check_numeric(x, arg)
    if (any(x <= 0)) varnel_abort(sprintf("`%s` must be > 0.", arg), "value")
  }
  check_number(death_share, "death_share", 0, 0.5, open = TRUE)
  # every pair of medians the design will use must have a model
  for (i in seq_len(max(length(pfs_median), length(os_median)))) {
    pfs <- pfs_median[[min(i, length(pfs_median))]]
    os <- os_median[[min(i, length(os_median))]]
    if (!is.null(names(pfs_median)) && all(names(pfs_median) %in% names(os_median)) && length(pfs_median) == length(os_median)) {
      os <- os_median[[names(pfs_median)[i]]]
    }
    illness_death_hazards(pfs, os, death_share)
  }
  structure(list(type = "illness_death", names = names, cuts = 0, pfs_median = pfs_median,
                 os_median = os_median, pfs_hazard_ratio = pfs_hazard_ratio,
                 os_hazard_ratio = os_hazard_ratio, death_share = death_share,
                 dropout = as_dropout_hazard(dropout, dropout_hazard)),
            class = "varnel_event_endpoint")
}

check_cuts <- function(cuts) {
  check_numeric(cuts, "cuts")
  if (!length(cuts) || cuts[1] != 0 || is.unsorted(cuts, strictly = TRUE)) {
    varnel_abort("`cuts` must increase strictly and start at 0.", "value")
  }
  invisible(cuts)
}

# Dropout hazards per month (control, treatment) from an annual rate or
# hazards.
as_dropout_hazard <- function(dropout, dropout_hazard) {
  if (!is.null(dropout_hazard)) {
    check_numeric(dropout_hazard, "dropout_hazard")
    if (!length(dropout_hazard) %in% 1:2 || any(dropout_hazard < 0)) {
      varnel_abort("`dropout_hazard` must be one or two (control, treatment) hazards >= 0.", "value")
    }
    return(rep_len(as.double(dropout_hazard), 2L))
  }
  check_numeric(dropout, "dropout")
  if (!length(dropout) %in% 1:2 || any(dropout < 0 | dropout >= 1)) {
    varnel_abort("`dropout` must be one or two (control, treatment) annual rates in [0, 1).", "value")
  }
  rep_len(-log1p(-as.double(dropout)) / 12, 2L)
}

#' @rdname enroll_piecewise
#' @export
analysis_events <- function(events = NULL, endpoint, population = NULL, fraction = NULL, time = NA,
                            combine = "later", follow_up = NA, gap = NA) {
  check_population_names(endpoint, 1L, "endpoint")
  if (!is.null(population)) check_population_names(population, 1L, "population")
  if (is.null(events) == is.null(fraction)) {
    varnel_abort("Give exactly one of `events` and `fraction` for an events-triggered analysis.", "type")
  }
  if (!is.null(events)) check_number(events, "events", 0, Inf, open = TRUE)
  if (!is.null(fraction)) check_number(fraction, "fraction", 0, 1, open = TRUE)
  new_analysis(endpoint, population, if (is.null(events)) NA_real_ else events,
               if (is.null(fraction)) NA_real_ else fraction, time, combine, follow_up, gap)
}

#' @rdname enroll_piecewise
#' @export
analysis_time <- function(time = NA, follow_up = NA, gap = NA) {
  if (is.na(time) && is.na(follow_up)) {
    varnel_abort("Give `time` or `follow_up` for a calendar analysis.", "type")
  }
  new_analysis(NA_character_, NULL, NA_real_, NA_real_, time, "later", follow_up, gap)
}

new_analysis <- function(endpoint, population, events, fraction, time, combine, follow_up, gap) {
  for (arg in c("time", "follow_up", "gap")) {
    x <- get(arg)
    if (!(length(x) == 1L && is.na(x))) check_number(x, arg, 0, Inf)
  }
  combine <- check_choice(combine, "combine", c("later", "earlier"))
  structure(list(endpoint = endpoint, population = population, events = events, fraction = fraction,
                 time = as.double(time), combine = combine, follow_up = as.double(follow_up),
                 gap = as.double(gap)), class = "varnel_analysis")
}

#' @rdname enroll_piecewise
#' @export
hypothesis_logrank <- function(endpoint, population = NULL, analyses = NULL, stratified = FALSE,
                               spending = spend_obrien_fleming(), futility = NULL) {
  check_population_names(endpoint, 1L, "endpoint")
  if (!is.null(population)) check_population_names(population, 1L, "population")
  if (!is.null(analyses)) {
    check_numeric(analyses, "analyses")
    if (!length(analyses) || any(analyses < 1 | analyses != round(analyses)) || anyDuplicated(analyses)) {
      varnel_abort("`analyses` must be distinct analysis numbers >= 1.", "value")
    }
    analyses <- sort(as.integer(analyses))
  }
  check_flag(stratified, "stratified")
  check_spending(spending)
  if (!is.null(futility)) check_spending(futility, "futility")
  structure(list(endpoint = endpoint, population = population, analyses = analyses,
                 stratified = stratified, spending = spending, futility = futility),
            class = "varnel_logrank")
}

# ---------------------------------------------------------------------------
# The event model: the plain list shared with the patient-level simulation.

# Per-stratum values of an endpoint parameter `x` as a matrix [piece,
# stratum]: a number, one per piece (unnamed), one per stratum (named by
# stratum), or a matrix [piece, stratum].
by_piece_stratum <- function(x, pieces, strata, arg) {
  n_p <- length(pieces)
  n_s <- length(strata)
  if (is.matrix(x)) {
    if (nrow(x) != n_p || ncol(x) != n_s) {
      varnel_abort(sprintf("`%s` must be %d x %d ([piece, stratum]).", arg, n_p, n_s), "type")
    }
    if (!is.null(colnames(x))) {
      if (!setequal(colnames(x), strata)) varnel_abort(sprintf("The columns of `%s` must be the strata (%s).", arg, paste(strata, collapse = ", ")), "names")
      x <- x[, strata, drop = FALSE]
    }
    return(unname(x))
  }
  if (!is.null(names(x))) {
    missing <- setdiff(strata, names(x))
    if (length(missing)) varnel_abort(sprintf("`%s` has no value for stratum \"%s\".", arg, missing[1]), "names")
    return(matrix(x[strata], n_p, n_s, byrow = TRUE))
  }
  if (length(x) == 1L) return(matrix(x, n_p, n_s))
  if (length(x) == n_p) return(matrix(x, n_p, n_s))
  varnel_abort(sprintf("`%s` must have length 1 or %d (one per piece), or be named by stratum.", arg, n_p), "type")
}

# Hazards of a piecewise endpoint on the common cuts: arrays [piece, arm, stratum].
piecewise_hazards <- function(endpoint, cuts, strata) {
  own <- endpoint$cuts
  h0 <- by_piece_stratum(endpoint$hazard, own, strata, "hazard")
  hr <- by_piece_stratum(endpoint$hazard_ratio, own, strata, "hazard_ratio")
  piece <- findInterval(cuts, own)
  out <- array(0, c(length(cuts), 2L, length(strata)))
  out[, 1, ] <- h0[piece, , drop = FALSE]
  out[, 2, ] <- h0[piece, , drop = FALSE] * hr[piece, , drop = FALSE]
  out
}

# Transition hazards of the illness-death model solved from the medians of
# PFS and OS: lambda = h01 + h02 = log(2) / PFS median, h02 = share *
# lambda, and h12 from S_OS(OS median) = 1/2.
illness_death_hazards <- function(pfs_median, os_median, share) {
  lambda <- log(2) / pfs_median
  h01 <- (1 - share) * lambda
  h02 <- share * lambda
  excess <- function(log_h12) os_survival(os_median, h01, h02, exp(log_h12)) - 0.5
  lo <- log(1e-8)
  hi <- log(1e3 * lambda)
  if (os_median <= pfs_median || excess(lo) <= 0 || excess(hi) >= 0) {
    varnel_abort(sprintf(
      "No illness-death model has PFS median %s, OS median %s and death share %s: the OS median must exceed the PFS median and be reachable.",
      format(pfs_median), format(os_median), format(share)), "value")
  }
  h12 <- exp(stats::uniroot(excess, c(lo, hi), tol = 1e-12)$root)
  c(h01 = h01, h02 = h02, h12 = h12)
}

# OS survival of the illness-death model with constant hazards: stable
# e^{-lambda t} plus progressed and alive h01 (e^{-h12 t} - e^{-lambda t})
# / (lambda - h12).
os_survival <- function(t, h01, h02, h12) {
  lambda <- h01 + h02
  d <- lambda - h12
  progressed <- if (abs(d) < 1e-12 * lambda) h01 * t * exp(-lambda * t) else
    h01 * (exp(-h12 * t) - exp(-lambda * t)) / d
  exp(-lambda * t) + progressed
}

# Illness-death hazards on the common cuts: arrays [piece, arm, stratum] of
# h01, h02, h12.
illness_death_arrays <- function(endpoint, cuts, strata) {
  one <- function(x, arg) by_piece_stratum(x, 0, strata, arg)[1, ]
  pfs <- one(endpoint$pfs_median, "pfs_median")
  os <- one(endpoint$os_median, "os_median")
  pfs_hr <- one(endpoint$pfs_hazard_ratio, "pfs_hazard_ratio")
  os_hr <- one(endpoint$os_hazard_ratio, "os_hazard_ratio")
  out <- lapply(c("h01", "h02", "h12"), function(x) array(0, c(length(cuts), 2L, length(strata))))
  names(out) <- c("h01", "h02", "h12")
  for (s in seq_along(strata)) {
    arms <- list(illness_death_hazards(pfs[s], os[s], endpoint$death_share),
                 illness_death_hazards(pfs[s] / pfs_hr[s], os[s] / os_hr[s], endpoint$death_share))
    for (a in 1:2) for (h in names(out)) out[[h]][, a, s] <- arms[[a]][[h]]
  }
  out
}

# The event model of a trial (see the help of design_events()): enrollment,
# allocation, strata, common cuts, endpoints with hazards per piece, arm and
# stratum, hypotheses, populations, analyses and where each hypothesis is
# tested.
event_model_from_parts <- function(enrollment, populations, endpoints, analyses, hypotheses, ratio) {
  strata <- populations$strata
  cuts <- sort(unique(unlist(lapply(endpoints, `[[`, "cuts"))))
  ends <- lapply(endpoints, function(e) {
    dropout <- matrix(e$dropout, length(cuts), 2L, byrow = TRUE)
    if (e$type == "single") {
      return(list(type = "single", names = e$names, hazard = piecewise_hazards(e, cuts, names(strata)),
                  dropout = dropout))
    }
    h <- illness_death_arrays(e, cuts, names(strata))
    list(type = "illness_death", names = e$names, h01 = h$h01, h02 = h$h02, h12 = h$h12,
         dropout = list(dropout, dropout))
  })
  endpoint_names <- unlist(lapply(ends, `[[`, "names"))
  whole <- names(populations$populations)[which.max(lengths(populations$populations))]
  hyp_names <- names(hypotheses)
  K <- length(analyses)
  hyp_pop <- vapply(hypotheses, function(h) if (is.null(h$population)) whole else h$population, "")
  tested <- matrix(FALSE, length(hypotheses), K, dimnames = list(hyp_names, NULL))
  for (j in seq_along(hypotheses)) {
    at <- hypotheses[[j]]$analyses
    if (is.null(at)) at <- seq_len(K)
    if (any(at > K)) varnel_abort(sprintf("`hypotheses$%s$analyses` refers to analysis %d but there are %d.", hyp_names[j], max(at), K), "value")
    tested[j, at] <- TRUE
  }
  an_pop <- lapply(analyses, function(a) {
    if (is.na(a$endpoint)) return(integer(0))
    populations$populations[[if (is.null(a$population)) whole else a$population]]
  })
  list(
    enrollment = list(rate = enrollment$rate, duration = enrollment$duration, n_max = enrollment$n_max,
                      arrivals = enrollment$arrivals),
    ratio = ratio, allocation = if (ratio == round(ratio)) "blocked" else "bernoulli",
    block = if (ratio == round(ratio)) as.integer(2 * (1 + ratio)) else 4L,
    strata = strata, cuts = cuts, endpoints = ends,
    hypotheses = data.frame(name = hyp_names, endpoint = vapply(hypotheses, `[[`, "", "endpoint"),
                            stratified = vapply(hypotheses, `[[`, NA, "stratified"), stringsAsFactors = FALSE),
    populations = unname(lapply(hyp_pop, function(p) populations$populations[[p]])),
    analyses = data.frame(
      endpoint = vapply(analyses, `[[`, "", "endpoint"),
      population = I(an_pop),
      events = vapply(analyses, `[[`, 0, "events"),
      time = vapply(analyses, `[[`, 0, "time"),
      combine = vapply(analyses, `[[`, "", "combine"),
      follow_up = vapply(analyses, `[[`, 0, "follow_up"),
      gap = vapply(analyses, `[[`, 0, "gap"),
      stringsAsFactors = FALSE
    ),
    tested = unname(tested)
  )
}
