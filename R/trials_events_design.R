# design_events(): an event-driven trial described in clinical terms turned
# into analysis times, expected events, information, means and
# correlations of the log-rank statistics, a group sequential design per
# hypothesis, and the trials the engine simulates.

#' An event-driven design from clinical terms
#'
#' Builds the design of an event-driven trial with several log-rank
#' hypotheses (endpoints in populations) from its enrollment, populations,
#' endpoints and analyses: the calendar time of every analysis, the
#' expected events, information and mean of each hypothesis' z statistic
#' there, the correlation of all statistics across hypotheses and
#' analyses, and a group sequential design ([design_sequential()]) in which
#' each hypothesis has its own information fractions (from its own events)
#' and spends its level over the analyses where it is tested. Pass it as
#' `design` to [graph_power()] (the trials are the normal approximation of
#' the log-rank statistics) and to [events_boundaries()] for the bounds
#' at every level a hypothesis can reach along a graph. As `sequential`
#' it gives [graph_test()], [graph_boundaries()] and [power_grid()] its
#' analyses: each hypothesis' information fractions and spending over the
#' analyses where it is tested; a grid then simulates the design's own
#' trials, as [graph_power()] does.
#'
#' @section Expected events:
#' A patient's observed event (event before dropout) has a piecewise
#' exponential distribution, or under the illness-death model a sum of
#' exponentials (for OS). The expected events by calendar time t are the
#' integral of its distribution over the piecewise-constant enrollment,
#' written out in closed form; the time of the d-th expected event is found
#' by root search. The mean of a z statistic is Schoenfeld's drift, `-log(HR)
#' * sqrt(I)`, with the hazard ratio averaged (log scale) over the expected
#' events where it varies between strata or in time (for OS under the
#' illness-death model this average is integrated numerically).
#'
#' @section Information:
#' `information = "schoenfeld"` (default, as in the field's group sequential
#' packages): `d * r * (1 - r)` for `d` events of both arms, `r` the share of
#' patients on treatment. `"events_by_arm"`: `1 / (1 / d_control + 1 /
#' d_treatment)` from the expected events of each arm (summed over strata
#' for a stratified test), the inverse variance of the estimated log hazard
#' ratio, which accounts for the better arm having fewer events; it is
#' smaller than Schoenfeld's under an effect.
#'
#' @section Correlations:
#' A log-rank score is, to first order, a sum over patients of (arm
#' indicator - r) times the patient's residual: its observed event minus
#' the pooled cumulative hazard of the test's risk sets at the end of its
#' follow-up. From this: one hypothesis at two analyses, `sqrt(d_k / d_l)`
#' (independent increments); one endpoint in two populations tested
#' stratified (each stratum its own risk sets), the shared events, `d_shared
#' / sqrt(d_1 d_2)`, e.g. `sqrt(d_S / d_F)` for a subgroup in the whole
#' population. An unstratified test pools strata with different prognosis
#' or effect, and its correlation with the subgroup's test differs from
#' `sqrt(d_S / d_F)` (higher or lower); PFS and OS of the illness-death
#' model are correlated through the joint law of the two times. These two
#' have no closed form: the moments of the residuals are estimated from
#' 40,000 simulated patients per arm and stratum on a fixed internal seed
#' (standard error of a correlation about 0.005; the same numbers at every
#' call), for the test actually used (`stratified` or not). Endpoints
#' modelled separately are independent. The design's `endpoint_corr` holds
#' the correlation of the PFS and OS times themselves (Meller et al. 2019).
#'
#' @section Analyses:
#' An analysis takes place at the later (or earlier) of its triggers, but
#' not before `follow_up` months after the last patient, `gap` months
#' after the previous analysis, nor before the previous analysis; the
#' table `analyses` says which of them set its time. An events trigger
#' that the trial never reaches (too few patients) is an error. The event
#' model (`$model`) is the plain list the patient-level simulation reads.
#'
#' @param enrollment From [enroll_piecewise()].
#' @param endpoints An endpoint from [endpoint_piecewise()] or
#'   [endpoint_illness_death()], or a list of them.
#' @param hypotheses A named list of [hypothesis_logrank()]s; the names are
#'   the hypotheses' names.
#' @param analyses A list of [analysis_events()] and [analysis_time()], in
#'   calendar order.
#' @param populations From [populations_nested()], [populations_disjoint()]
#'   or [populations_single()] (default).
#' @param ratio Allocation ratio treatment : control.
#' @param alpha One-sided overall level.
#' @param graph Optional graph (see [graph()]) over the hypotheses: each
#'   hypothesis' initial level is then `alpha` times its weight (else
#'   `alpha`), used for the power per hypothesis and the futility bounds.
#' @param information `"schoenfeld"` or `"events_by_arm"` (see above).
#' @param look_back Whether a hypothesis whose level grew may be rejected on
#'   the statistic of an earlier analysis at the bound of its new level (see
#'   [design_sequential()]); `FALSE` by default.
#' @return An object of class `varnel_event_design`: a list with `analyses`
#'   (time, patients enrolled, the trigger that set the time), `table`
#'   (per hypothesis and analysis: tested, events, information, fraction,
#'   mean of z, average hazard ratio), `corr` (the correlation of the
#'   stacked statistics, analysis by analysis), `power` (per hypothesis at
#'   its initial level: efficacy only, and with the futility bounds
#'   stopping), `design` ([design()] of each hypothesis' statistic at its
#'   own final analysis, the last where it is tested, with their
#'   correlation: its marginal power is that of the hypothesis tested once
#'   there at level `alpha`), `final_analysis` (that analysis, per
#'   hypothesis), `sequential` ([design_sequential()]), `model` (the event
#'   model), `alpha`, `levels` and `parts`, the checked arguments it was
#'   built from (the report's code writes them back as the
#'   `design_events()` call that rebuilds it).
#' @references Schoenfeld D (1981). The asymptotic properties of
#'   nonparametric tests for comparing survival distributions. *Biometrika*
#'   68(1), 316-319.
#'
#'   Meller M, Beyersmann J, Rufibach K (2019). Joint modeling of
#'   progression-free and overall survival and computation of correlation
#'   measures. *Statistics in Medicine* 38(22), 4270-4289.
#' @seealso [enroll_piecewise()], [events_boundaries()], [size_events()],
#'   [graph_power()].
#' @export
#' @examples
#' d <- design_events(
#'   enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = 700),
#'   endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
#'   hypotheses = list(OS = hypothesis_logrank("OS")),
#'   analyses = list(analysis_events(235, "OS"), analysis_events(335, "OS"))
#' )
#' d
design_events <- function(enrollment, endpoints, hypotheses, analyses, populations = populations_single(),
                          ratio = 1, alpha = 0.025, graph = NULL, information = "schoenfeld",
                          look_back = FALSE) {
  parts <- events_design_parts(enrollment, endpoints, hypotheses, analyses, populations, ratio, alpha,
                               graph, information)
  check_flag(look_back, "look_back")
  parts$look_back <- look_back
  build_events_design(parts)
}

# Checked parts of an event-driven design.
events_design_parts <- function(enrollment, endpoints, hypotheses, analyses, populations, ratio, alpha,
                                graph, information) {
  if (!inherits(enrollment, "varnel_enrollment")) {
    varnel_abort(sprintf("`enrollment` must be made by enroll_piecewise(), not %s.", describe_type(enrollment)), "type")
  }
  if (inherits(endpoints, "varnel_event_endpoint")) endpoints <- list(endpoints)
  if (!is.list(endpoints) || !length(endpoints) || !all(vapply(endpoints, inherits, NA, "varnel_event_endpoint"))) {
    varnel_abort("`endpoints` must be endpoints made by endpoint_piecewise() or endpoint_illness_death().", "type")
  }
  endpoint_names <- unlist(lapply(endpoints, `[[`, "names"))
  if (anyDuplicated(endpoint_names)) {
    varnel_abort(sprintf("`endpoints` name \"%s\" twice.", endpoint_names[anyDuplicated(endpoint_names)]), "names")
  }
  if (!inherits(populations, "varnel_populations")) {
    varnel_abort("`populations` must be made by populations_nested(), populations_disjoint() or populations_single().", "type")
  }
  pop_names <- names(populations$populations)
  if (inherits(hypotheses, "varnel_logrank")) hypotheses <- list(H1 = hypotheses)
  if (!is.list(hypotheses) || !length(hypotheses) || !all(vapply(hypotheses, inherits, NA, "varnel_logrank"))) {
    varnel_abort("`hypotheses` must be a named list of hypothesis_logrank()s.", "type")
  }
  check_hypothesis_names(names(hypotheses), length(hypotheses), "names(hypotheses)")
  for (h in names(hypotheses)) {
    x <- hypotheses[[h]]
    if (!x$endpoint %in% endpoint_names) {
      varnel_abort(sprintf("`hypotheses$%s` tests endpoint \"%s\", which `endpoints` does not have (%s).",
                           h, x$endpoint, paste(endpoint_names, collapse = ", ")), "names")
    }
    if (!is.null(x$population) && !x$population %in% pop_names) {
      varnel_abort(sprintf("`hypotheses$%s` is in population \"%s\", which `populations` does not have (%s).",
                           h, x$population, paste(pop_names, collapse = ", ")), "names")
    }
  }
  has_whole <- max(lengths(populations$populations)) == length(populations$strata)
  needs_whole <- c(vapply(hypotheses, function(h) is.null(h$population), NA),
                   vapply(if (inherits(analyses, "varnel_analysis")) list(analyses) else analyses,
                          function(a) inherits(a, "varnel_analysis") && !is.na(a$endpoint) && is.null(a$population), NA))
  if (!has_whole && any(needs_whole)) {
    varnel_abort("The populations have no whole population (give `whole` to populations_disjoint()); name the population of every hypothesis and events trigger.", "names")
  }
  if (inherits(analyses, "varnel_analysis")) analyses <- list(analyses)
  if (!is.list(analyses) || !length(analyses) || !all(vapply(analyses, inherits, NA, "varnel_analysis"))) {
    varnel_abort("`analyses` must be a list of analysis_events() and analysis_time().", "type")
  }
  for (k in seq_along(analyses)) {
    a <- analyses[[k]]
    if (!is.na(a$endpoint) && !a$endpoint %in% endpoint_names) {
      varnel_abort(sprintf("`analyses[[%d]]` counts events of \"%s\", which `endpoints` does not have.", k, a$endpoint), "names")
    }
    if (!is.null(a$population) && !a$population %in% pop_names) {
      varnel_abort(sprintf("`analyses[[%d]]` counts events in population \"%s\", which `populations` does not have.", k, a$population), "names")
    }
  }
  check_number(ratio, "ratio", 0, Inf, open = TRUE)
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  information <- check_choice(information, "information", c("schoenfeld", "events_by_arm"))
  if (!is.null(graph)) {
    check_graph(graph)
    if (!identical(hypothesis_names(graph), names(hypotheses))) {
      varnel_abort(sprintf("The graph's hypotheses (%s) must be those of `hypotheses` (%s), in that order.",
                           paste(hypothesis_names(graph), collapse = ", "), paste(names(hypotheses), collapse = ", ")),
                   "names")
    }
  }
  list(enrollment = enrollment, endpoints = endpoints, hypotheses = hypotheses, analyses = analyses,
       populations = populations, ratio = ratio, alpha = alpha, graph = graph, information = information)
}

# The design of checked parts; `corr = FALSE` skips the correlations
# across hypotheses (the sizing search needs only each hypothesis' own).
build_events_design <- function(parts, corr = TRUE) {
  model <- event_model_from_parts(parts$enrollment, parts$populations, parts$endpoints, parts$analyses,
                                  parts$hypotheses, parts$ratio)
  attr(model$analyses, "fraction") <- vapply(parts$analyses, `[[`, 0, "fraction")
  kernels <- event_kernels(model)
  at <- analysis_times(model, kernels)
  never <- which(!is.finite(at$time))
  if (length(never)) {
    k <- never[1]
    varnel_abort(sprintf(
      "Analysis %d waits for %s events of %s, but only %s are expected from %s patients.",
      k, format(at$events[k], digits = 5), model$analyses$endpoint[k],
      format(events_limit(model, kernels, model$analyses$endpoint[k], model$analyses$population[[k]]), digits = 5),
      format(model$enrollment$n_max, digits = 5)
    ), "value", data = list(analysis = k))
  }
  model$analyses$events <- at$events
  attr(model$analyses, "fraction") <- NULL
  x <- events_design_numbers(model, kernels, at$time, parts$information)
  names <- x$names
  K <- length(at$time)
  m <- length(names)
  tested <- model$tested
  dimnames(tested) <- list(names, NULL)
  for (j in seq_len(m)) {
    if (any(diff(x$d[tested[j, ], j]) <= 0)) {
      varnel_abort(sprintf(
        "Hypothesis \"%s\" has no new events between two of its analyses; analyses must be apart in time.", names[j]
      ), "value")
    }
  }
  fractions <- x$info / matrix(x$info[K, ], K, m, byrow = TRUE)
  dimnames(fractions) <- list(NULL, names)
  spending <- lapply(seq_len(m), function(j) {
    spend_over_tested(parts$hypotheses[[j]]$spending, fractions[, j], tested[j, ])
  })
  names(spending) <- names
  sequential <- design_sequential(fractions, spending, look_back = isTRUE(parts$look_back))
  stacked <- if (corr) events_corr(model, kernels, x) else within_corr(x$info)
  dimnames(stacked) <- list(stacked_names(names, K), stacked_names(names, K))
  # Each hypothesis at its own final analysis (the last where it is
  # tested): a hypothesis tested at the first analysis only is not
  # described by its statistic at the last.
  last_tested <- vapply(seq_len(m), function(j) max(which(tested[j, ])), 0L)
  final <- (last_tested - 1L) * m + seq_len(m)
  final_corr <- stacked[final, final, drop = FALSE]
  dimnames(final_corr) <- list(names, names)
  final_mean <- x$mean[cbind(last_tested, seq_len(m))]
  levels <- parts$alpha * (if (is.null(parts$graph)) rep(1, m) else parts$graph$weights)
  names(levels) <- names
  out <- structure(list(
    analyses = data.frame(analysis = seq_len(K), time = at$time,
                          patients = enrolled_by(model$enrollment, at$time), set_by = at$reason),
    table = events_table(x, tested, fractions),
    corr = stacked,
    mean = stats::setNames(as.vector(t(x$mean)), stacked_names(names, K)),
    information = x$info, events = x$d,
    design = design(noncentrality = final_mean, corr = final_corr, alpha = parts$alpha, names = names),
    final_analysis = stats::setNames(last_tested, names),
    sequential = sequential, model = model, alpha = parts$alpha, levels = levels,
    accrual = accrual_end(model$enrollment), endpoint_corr = endpoint_time_corr(model),
    parts = parts
  ), class = "varnel_event_design")
  out$power <- events_power(out)
  out
}

stacked_names <- function(names, K) paste0(rep(names, K), "@", rep(seq_len(K), each = length(names)))

# Events, information, average hazard ratio and mean of z per analysis and
# hypothesis, and the expected events per analysis, arm, stratum and
# endpoint (for the correlations).
events_design_numbers <- function(model, kernels, times, information) {
  hyp <- model$hypotheses
  m <- nrow(hyp)
  K <- length(times)
  endpoint_names <- unique(hyp$endpoint)
  events <- array(0, c(K, 2L, length(model$strata), length(endpoint_names)),
                  dimnames = list(NULL, NULL, NULL, endpoint_names))
  for (e in endpoint_names) events[, , , e] <- expected_events_array(model, kernels, e, times)
  d <- info <- theta <- matrix(0, K, m)
  for (j in seq_len(m)) {
    e <- hyp$endpoint[j]
    s <- model$populations[[j]]
    sub <- events[, , s, e, drop = FALSE]
    dim(sub) <- c(K, 2L, length(s))
    d[, j] <- rowSums(matrix(sub, K))
    info[, j] <- logrank_information(sub, model$ratio, information, hyp$stratified[j])
    for (k in seq_len(K)) {
      full <- events[k, , , e, drop = FALSE]
      dim(full) <- c(1L, 2L, length(model$strata))
      theta[k, j] <- mean_log_hazard_ratio(model, kernels, e, s, times[k], full)
    }
  }
  list(names = hyp$name, time = times, events = events, d = d, info = info, theta = theta,
       mean = theta * sqrt(info))
}

# The stacked correlation of each hypothesis with itself only (independent
# increments in its information `d`), the others set to 0.
within_corr <- function(d) {
  K <- nrow(d)
  m <- ncol(d)
  n <- K * m
  hyp <- rep(seq_len(m), K)
  an <- rep(seq_len(K), each = m)
  out <- diag(n)
  for (a in seq_len(n)) for (b in seq_len(n)) {
    if (hyp[a] == hyp[b]) out[a, b] <- sqrt(d[min(an[a], an[b]), hyp[a]] / d[max(an[a], an[b]), hyp[a]])
  }
  out
}

events_table <- function(x, tested, fractions) {
  K <- nrow(x$d)
  m <- ncol(x$d)
  data.frame(
    hypothesis = rep(x$names, each = K), analysis = rep(seq_len(K), m), time = rep(x$time, m),
    tested = as.vector(t(tested)), events = as.vector(x$d), information = as.vector(x$info),
    fraction = as.vector(fractions), hazard_ratio = exp(-as.vector(x$theta)), mean_z = as.vector(x$mean),
    stringsAsFactors = FALSE
  )
}

# Power of each hypothesis alone at its initial level: efficacy only, and
# with its non-binding futility bounds stopping it.
events_power <- function(d) {
  names <- names(d$levels)
  K <- nrow(d$events)
  m <- length(names)
  splan <- sequential_plan(d$sequential, names)
  rows <- lapply(seq_len(m), function(j) {
    idx <- (seq_len(K) - 1L) * m + j
    b <- splan$caches[[j]]$get(d$levels[[j]])
    mean <- d$mean[idx]
    corr <- d$corr[idx, idx, drop = FALSE]
    efficacy <- sequential_power(b$z, mean, corr)
    futility <- d$parts$hypotheses[[j]]$futility
    with_futility <- if (is.null(futility)) efficacy else {
      lower <- futility_bounds(futility, b$z, mean, corr, splan$fractions[, j], 1 - efficacy)
      sequential_power(b$z, mean, corr, lower)
    }
    data.frame(hypothesis = names[j], level = d$levels[[j]], power = efficacy, power_futility = with_futility,
               row.names = NULL)
  })
  do.call(rbind, rows)
}

# Correlation of the PFS and OS times of each illness-death endpoint (per
# arm and stratum, Pearson's on the times, from 40,000 patients of the model
# drawn on a fixed seed); NULL without such an endpoint.
endpoint_time_corr <- function(model) {
  rows <- list()
  for (e in model$endpoints) {
    if (e$type != "illness_death") next
    for (s in seq_along(model$strata)) for (arm in 1:2) {
      value <- with_fixed_seed({
        n <- 40000L
        t01 <- exponential_times(n, e$h01[1, arm, s])
        t02 <- exponential_times(n, e$h02[1, arm, s])
        pfs <- pmin(t01, t02)
        os <- ifelse(t01 < t02, t01 + exponential_times(n, e$h12[1, arm, s]), t02)
        stats::cor(pfs, os)
      })
      rows[[length(rows) + 1L]] <- data.frame(endpoints = paste(e$names, collapse = "/"),
                                              stratum = names(model$strata)[s],
                                              arm = c("control", "treatment")[arm], corr = value)
    }
  }
  if (length(rows)) do.call(rbind, rows) else NULL
}

#' Boundaries of an event-driven design at every reachable level
#'
#' The efficacy bounds of each hypothesis of an event-driven design at
#' every level it can reach along `graph` (its initial level `alpha * w`
#' and the levels `alpha` times its closure weights), with the non-binding
#' futility bounds of its beta-spending function (computed at each level
#' from the type II error of the efficacy-only test at that level), on the
#' z scale, as nominal p-values and as the approximate hazard ratio at the
#' bound, `exp(-z / sqrt(I))`. Analyses where a hypothesis is not tested
#' have no bound (`Inf`).
#'
#' @param design A design made by [design_events()].
#' @param graph A graph over the design's hypotheses; defaults to the
#'   design's graph, else each hypothesis at its full level `alpha`.
#' @return A data frame of class `varnel_event_boundaries`, one row per
#'   hypothesis, level and analysis: `hypothesis`, `level`, `initial`,
#'   `analysis`, `time`, `events`, `fraction`, `z`, `nominal_p`,
#'   `hazard_ratio` (`NA` where not tested), `futility_z`,
#'   `futility_hazard_ratio` (`NA`: no futility bound), `power`
#'   (cumulative probability of crossing the efficacy bound by this
#'   analysis at that level). Printing shows one table per hypothesis.
#' @seealso [design_events()], [graph_boundaries()].
#' @export
#' @examples
#' d <- design_events(
#'   enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = 700),
#'   endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
#'   hypotheses = list(OS = hypothesis_logrank("OS", futility = spend_hwang_shih_decani(-2))),
#'   analyses = list(analysis_events(235, "OS"), analysis_events(335, "OS"))
#' )
#' events_boundaries(d)
events_boundaries <- function(design, graph = NULL) {
  check_event_design(design)
  names <- names(design$levels)
  if (is.null(graph)) graph <- design$parts$graph
  m <- length(names)
  K <- nrow(design$events)
  if (is.null(graph)) {
    reach <- lapply(seq_len(m), function(j) design$levels[[j]])
    initial <- design$levels
  } else {
    check_graph(graph)
    if (!setequal(hypothesis_names(graph), names)) {
      varnel_abort(sprintf("The graph's hypotheses (%s) must be the design's (%s).",
                           paste(hypothesis_names(graph), collapse = ", "), paste(names, collapse = ", ")), "names")
    }
    graph_names <- hypothesis_names(graph)
    weights <- closure_plan(graph, NULL, NULL, NULL, NULL, need_levels = FALSE)$weights
    reach <- lapply(names, function(h) {
      j <- match(h, graph_names)
      sort(unique(c(design$alpha * graph$weights[[j]], design$alpha * weights[weights[, j] > 0, j])))
    })
    initial <- design$alpha * graph$weights[match(names, graph_names)]
  }
  splan <- sequential_plan(design$sequential, names)
  rows <- list()
  for (j in seq_len(m)) {
    idx <- (seq_len(K) - 1L) * m + j
    mean <- design$mean[idx]
    corr <- design$corr[idx, idx, drop = FALSE]
    info <- design$information[, j]
    futility <- design$parts$hypotheses[[j]]$futility
    for (level in reach[[j]]) {
      b <- splan$caches[[j]]$get(level)
      lower <- rep(-Inf, K)
      if (!is.null(futility) && level > 0) {
        lower <- futility_bounds(futility, b$z, mean, corr, splan$fractions[, j], 1 - sequential_power(b$z, mean, corr))
      }
      power <- vapply(seq_len(K), function(k) {
        z <- b$z
        z[seq_len(K) > k] <- Inf
        sequential_power(z, mean, corr)
      }, 0)
      rows[[length(rows) + 1L]] <- data.frame(
        hypothesis = names[j], level = level, initial = level == initial[[j]], analysis = seq_len(K),
        time = design$analyses$time, events = design$events[, j], fraction = splan$fractions[, j],
        z = b$z, nominal_p = b$nominal, hazard_ratio = ifelse(is.finite(b$z), exp(-b$z / sqrt(info)), NA),
        futility_z = ifelse(is.finite(lower), lower, NA),
        futility_hazard_ratio = ifelse(is.finite(lower), exp(-lower / sqrt(info)), NA), power = power,
        stringsAsFactors = FALSE
      )
    }
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  class(out) <- c("varnel_event_boundaries", "data.frame")
  out
}

check_event_design <- function(design, arg = "design") {
  if (!inherits(design, "varnel_event_design")) {
    varnel_abort(sprintf("`%s` must be a design made by design_events(), not %s.", arg, describe_type(design)), "type")
  }
  invisible(design)
}

# The trials of an event-driven design for the engine, in the order of the
# graph's hypotheses `names`: the design at the last analysis carrying the
# stacked means and correlation, and the sequential design.
event_design_trials <- function(design, names) {
  check_event_design(design)
  have <- names(design$levels)
  if (!setequal(have, names) || length(have) != length(names)) {
    varnel_abort(sprintf("`design` has hypotheses %s but the graph has %s; they must be the same names.",
                         paste(have, collapse = ", "), paste(names, collapse = ", ")), "names")
  }
  K <- nrow(design$events)
  order <- stacked_names(names, K)
  base <- design$design
  base$noncentrality <- base$noncentrality[names]
  base$power <- base$power[names]
  base$corr <- base$corr[names, names, drop = FALSE]
  corr <- design$corr[order, order, drop = FALSE]
  base$stacked <- list(alpha = base$alpha, noncentrality = design$mean[order], corr = corr, power = base$power)
  list(design = base, sequential = design$sequential)
}
