# Sizing event-driven designs: the accrual duration, the number of
# patients or the number of events at which every hypothesis reaches its
# target power at its initial level, within the user's constraints.

#' Size an event-driven design
#'
#' Solves one quantity of an event-driven design ([design_events()]) so
#' that each hypothesis with a target reaches `power` at its initial level
#' (as designs are usually specified; the power along the graph is then
#' at least this, see [graph_power()]):
#' * `"accrual"`: the accrual duration, the enrollment rates fixed (the
#'   number of patients is what the rates bring in that time);
#' * `"patients"`: the number of patients, the accrual duration fixed (the
#'   rates scaled);
#' * `"events"`: the events that trigger the analyses (every trigger given
#'   as a count, scaled by one factor), the patients fixed.
#' The power of each hypothesis is the multivariate normal probability
#' that its statistics cross its efficacy bounds (futility bounds are
#' non-binding and ignored). The smallest value meeting every target is
#' found by root search on the smallest excess of power over target.
#'
#' Constraints: `max_patients` caps the patients; the minimum follow-up
#' after the last patient and the minimum gap between analyses are those
#' of the analyses ([analysis_events()]), which no design violates. When
#' the targets cannot be met within `max_patients` (or the events cannot be
#' reached by the patients), the result is the closest design, at the
#' constraint, with `met = FALSE` and a warning that says so.
#'
#' @param design A design made by [design_events()].
#' @param power Target power: one number for every hypothesis, or a vector
#'   named by hypothesis (`NA`: no target).
#' @param solve `"accrual"`, `"patients"` or `"events"`.
#' @param max_patients Maximum number of patients (`Inf`: none).
#' @return The sized `varnel_event_design`, with `size`: a list of
#'   `solve`, `value` (accrual months, patients, or the factor on the
#'   events), `met`, `target` and `achieved` (power per hypothesis).
#' @seealso [design_events()].
#' @export
#' @examples
#' d <- design_events(
#'   enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = 600),
#'   endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
#'   hypotheses = list(OS = hypothesis_logrank("OS")),
#'   analyses = list(analysis_events(fraction = 0.7, endpoint = "OS"), analysis_time(follow_up = 6))
#' )
#' sized <- size_events(d, power = 0.9)
#' sized$size$value
size_events <- function(design, power = 0.9, solve = "accrual", max_patients = Inf) {
  check_event_design(design)
  solve <- check_choice(solve, "solve", c("accrual", "patients", "events"))
  check_number(max_patients, "max_patients", 0, Inf, open = FALSE)
  names <- names(design$levels)
  target <- size_targets(power, names)
  parts <- design$parts
  change <- size_change(parts, solve, max_patients)
  shortfall <- function(x) {
    d <- tryCatch(build_events_design(change$apply(x), corr = FALSE), varnel_error = function(e) NULL)
    if (is.null(d)) return(-1)
    min(d$power$power[!is.na(target)] - target[!is.na(target)])
  }
  at_upper <- shortfall(change$upper)
  met <- at_upper >= 0
  value <- if (!met) change$upper else {
    at_lower <- shortfall(change$lower)
    if (at_lower >= 0) change$lower else {
      stats::uniroot(shortfall, c(change$lower, change$upper), f.lower = at_lower, f.upper = at_upper,
                     tol = 1e-10 * change$upper)$root
    }
  }
  out <- build_events_design(change$apply(value))
  if (!met) {
    warning(sprintf(
      "The target power cannot be reached %s; the closest design (%s = %s) is returned.",
      change$limit, solve, format(value, digits = 6)
    ), call. = FALSE)
  }
  out$size <- list(solve = solve, value = value, met = met, target = target,
                   achieved = stats::setNames(out$power$power, names))
  out
}

size_targets <- function(power, names) {
  if (!is.numeric(power) || !length(power)) varnel_abort("`power` must be numeric.", "type")
  if (length(power) == 1L && is.null(base::names(power))) power <- stats::setNames(rep(power, length(names)), names)
  if (is.null(base::names(power)) || !all(base::names(power) %in% names)) {
    varnel_abort(sprintf("`power` must be one number or named by hypothesis (%s).", paste(names, collapse = ", ")), "names")
  }
  out <- stats::setNames(rep(NA_real_, length(names)), names)
  out[base::names(power)] <- power
  if (all(is.na(out)) || any(out <= 0 | out >= 1, na.rm = TRUE)) {
    varnel_abort("`power` must hold targets strictly between 0 and 1.", "value")
  }
  out
}

# How the solved quantity changes the design's parts: `apply(x)` gives the
# parts at value x, searched within [lower, upper]; `limit` describes the
# constraint at `upper`.
size_change <- function(parts, solve, max_patients) {
  enr <- parts$enrollment
  capacity <- sum(enr$rate * enr$duration)
  if (solve == "accrual") {
    patients_at <- function(t) {
      start <- c(0, cumsum(enr$duration))[seq_along(enr$rate)]
      sum(enr$rate * pmax(0, pmin(t - start, enr$duration)))
    }
    cap <- min(max_patients, capacity, 50 * enr$n_max)
    upper <- stats::uniroot(function(t) patients_at(t) - cap, c(0, sum(enr$duration[is.finite(enr$duration)]) + cap / min(enr$rate[enr$rate > 0])),
                            tol = 1e-12)$root
    return(list(
      lower = upper * 1e-3, upper = upper,
      limit = if (is.finite(max_patients)) sprintf("with at most %s patients", format(max_patients)) else "with the enrollment's capacity",
      apply = function(x) {
        parts$enrollment$n_max <- patients_at(x)
        parts
      }
    ))
  }
  if (solve == "patients") {
    cap <- min(max_patients, 50 * enr$n_max)
    return(list(
      lower = 1, upper = cap,
      limit = if (is.finite(max_patients)) sprintf("with at most %s patients", format(max_patients)) else "with 50 times the patients",
      apply = function(x) {
        parts$enrollment$rate <- enr$rate * x / enr$n_max
        parts$enrollment$n_max <- x
        parts
      }
    ))
  }
  counted <- which(vapply(parts$analyses, function(a) !is.na(a$events), NA))
  if (!length(counted)) varnel_abort("`solve = \"events\"` needs analyses triggered by a number of events.", "value")
  model <- event_model_from_parts(enr, parts$populations, parts$endpoints, parts$analyses, parts$hypotheses, parts$ratio)
  kernels <- event_kernels(model)
  room <- vapply(counted, function(k) {
    events_limit(model, kernels, model$analyses$endpoint[k], model$analyses$population[[k]]) / model$analyses$events[k]
  }, 0)
  list(
    lower = 1e-3, upper = min(room) * (1 - 1e-6),
    limit = sprintf("with the events %s patients can have", format(enr$n_max)),
    apply = function(x) {
      for (k in counted) parts$analyses[[k]]$events <- parts$analyses[[k]]$events * x
      parts
    }
  )
}
