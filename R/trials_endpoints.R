# Endpoints of a clinical trial: the effect of each treatment arm against
# the control on one endpoint, and the mean of its one-sided z statistic
# per square root of a control-arm patient. Every statistic below has mean
# sqrt(n) * theta, with n the patients in the control arm and theta fixed
# by the effect and the allocation ratio r = n_arm / n_control.

#' Endpoints of a clinical trial
#'
#' Describe the effect of each treatment arm against a shared control on
#' one endpoint. [design_trial()] turns endpoints, the allocation and a
#' sample size into the means and correlation of the one-sided z
#' statistics (a [design()]). Each effect may be one number (the same in
#' every arm) or one per arm (named by arm or in the arms' order). A
#' positive difference, or a hazard ratio below 1, favours the treatment.
#'
#' @section Means of the z statistics:
#' With `n` patients in the control arm and `n * r` in a treatment arm
#' (allocation ratio `r`), the z statistic of the comparison has mean:
#'
#' * continuous (two-sample z test of the difference of means `delta`,
#'   common standard deviation `sd`):
#'   `delta / (sd * sqrt(1 / (r n) + 1 / n))`;
#' * binary (difference of the rates, `treatment - control`), by default
#'   with the **pooled** (score) statistic
#'   `(p_t - p_c) / sqrt(p (1 - p) (1 / n_t + 1 / n_c))`, `p` the rate of
#'   both arms together, the test of confirmatory analyses of rates, which
#'   holds its level far better than the Wald statistic at unequal
#'   allocation and small rates. Under the alternative its difference of
#'   rates has the unpooled standard deviation
#'   `s_1 = sqrt(p_t (1 - p_t) / (r n) + p_c (1 - p_c) / n)` while it is
#'   divided by `s_0 = sqrt(pbar (1 - pbar) (1 / (r n) + 1 / n))`, with
#'   `pbar = (p_c + r p_t) / (1 + r)`: so its mean is `(p_t - p_c) / s_0`
#'   and its standard deviation `s_1 / s_0` (kept in the design as `sd` and
#'   used when trials are drawn), which gives the power
#'   `pnorm(((p_t - p_c) - z_{1-alpha} s_0) / s_1)` and the usual sample
#'   size `(z_{1-alpha} s_0 + z_{1-beta} s_1)^2 / (p_t - p_c)^2` (Fleiss,
#'   Tytun and Ury 1980). `statistic = "unpooled"` gives the Wald statistic
#'   `(p_t - p_c) / sqrt(p_t (1 - p_t) / n_t + p_c (1 - p_c) / n_c)`, of
#'   mean `(p_t - p_c) / s_1` and standard deviation 1, whose true size can
#'   be well above `alpha` at unequal allocation and small rates (about
#'   0.04 at nominal 0.025 in small 2:1 trials); use it only when the
#'   analysis will;
#' * time to event (log-rank test under proportional hazards, Schoenfeld
#'   1981): `-log(hazard_ratio) * sqrt(d r / (1 + r)^2)`, with `d` the
#'   expected number of events in the two arms of the comparison,
#'   `d = n (P_c + r P_t)`, `P` the probability that a patient's event is
#'   observed by the analysis. At 1:1 this is Schoenfeld's
#'   `d = 4 (z_{1-alpha} + z_{1-beta})^2 / log(hazard_ratio)^2` events.
#'
#' @section Events:
#' `event_prob` gives P directly (the same in both arms: give it when the
#' number of events is planned, e.g. `event_prob = 1` makes `2 n` the
#' events of a 1:1 comparison). Otherwise survival is exponential with the
#' control median `control_median` (hazard `log(2) / control_median`, and
#' `hazard_ratio` times it in the treatment arm), patients enter uniformly
#' over `accrual` time units and the analysis is `follow_up` units after the
#' last patient entered, without drop-out; a patient with hazard `h` then has
#' an event by the analysis with probability
#' `1 - (exp(-h f) - exp(-h (a + f))) / (h a)` (`1 - exp(-h f)` when
#' `accrual` is 0), the standard events formula (Lachin and Foulkes 1986;
#' Collett 2015, chapter 10), computed with `expm1()` so that it keeps its
#' precision when it is tiny (very long medians, very small hazard ratios,
#' very short durations). Both durations must be finite.
#'
#' @section Schoenfeld's formula at unequal allocation:
#' The mean of the log-rank statistic uses Schoenfeld's variance
#' `d r / (1 + r)^2`, which holds under the null hypothesis and for hazard
#' ratios near 1. At unequal allocation and a hazard ratio away from 1 the
#' log-rank statistic is more precise than that (the share of events in the
#' treatment arm is below `1 / (1 + 1 / r)` when the treatment works), so the
#' formula is conservative: it under-states power and over-sizes trials,
#' e.g. by about 10% at 2:1 allocation and hazard ratio 0.6. At 1:1 the
#' error is negligible. varnel keeps Schoenfeld's formula (the one trial
#' protocols and regulators expect); to size on the log-rank test's own
#' variance, simulate patients with [trial_simulator()].
#'
#' @param delta Difference of the means, treatment minus control (larger is
#'   better).
#' @param sd Common standard deviation of a patient's outcome, > 0.
#' @param control Response rate of the control arm, in (0, 1).
#' @param treatment Response rate of each treatment arm, in (0, 1).
#' @param statistic The statistic of the analysis of rates: `"pooled"`
#'   (the score statistic, the default) or `"unpooled"` (the Wald
#'   statistic); see "Means of the z statistics".
#' @param hazard_ratio Hazard ratio of each treatment arm against the
#'   control, > 0 (below 1 favours the treatment).
#' @param event_prob Probability that a patient has an event by the
#'   analysis, in (0, 1\]; give it or `control_median` and `follow_up`.
#' @param control_median Median time to event in the control arm
#'   (exponential survival), > 0.
#' @param accrual Duration of uniform accrual, >= 0 (same time unit).
#' @param follow_up Time from the last patient's entry to the analysis, > 0
#'   (or >= 0 when `accrual` is positive).
#' @return An object of class `varnel_endpoint`, for [design_trial()].
#' @references
#' Schoenfeld D (1981). The asymptotic properties of nonparametric tests for
#' comparing survival distributions. *Biometrika* 68(1), 316-319.
#' \doi{10.1093/biomet/68.1.316}
#'
#' Lachin JM, Foulkes MA (1986). Evaluation of sample size and power for
#' analyses of survival with allowance for nonuniform patient entry, losses
#' to follow-up, noncompliance, and stratification. *Biometrics* 42(3),
#' 507-519. \doi{10.2307/2531201}
#'
#' Collett D (2015). *Modelling Survival Data in Medical Research*, 3rd
#' edition. Chapman and Hall/CRC.
#'
#' Fleiss JL, Tytun A, Ury HK (1980). A simple approximation for
#' calculating sample sizes for comparing independent proportions.
#' *Biometrics* 36(2), 343-346. \doi{10.2307/2530286}
#'
#' Julious SA (2010). *Sample Sizes for Clinical Trials*. Chapman and
#' Hall/CRC.
#' @seealso [design_trial()], [graph_sample_size()].
#' @export
#' @examples
#' endpoint_continuous(delta = c(high = 5, low = 3), sd = 10)
#' endpoint_binary(control = 0.3, treatment = c(0.5, 0.45))
#' endpoint_survival(hazard_ratio = 0.7, event_prob = 0.6)
#' endpoint_survival(hazard_ratio = 0.7, control_median = 12, accrual = 18, follow_up = 12)
endpoint_continuous <- function(delta, sd = 1) {
  check_numeric(delta, "delta")
  check_effect_length(delta, "delta")
  check_number(sd, "sd", 0, Inf, open = TRUE)
  new_endpoint("continuous", list(delta = delta, sd = sd))
}

#' @rdname endpoint_continuous
#' @export
endpoint_binary <- function(control, treatment, statistic = c("pooled", "unpooled")) {
  if (missing(treatment)) {
    varnel_abort("`treatment` is missing: give the response rate of each treatment arm (one, or one per arm).", "type")
  }
  check_number(control, "control", 0, 1, open = TRUE)
  check_numeric(treatment, "treatment")
  check_effect_length(treatment, "treatment")
  check_open_unit(treatment, "treatment", "a response rate")
  statistic <- if (identical(statistic, c("pooled", "unpooled"))) "pooled" else check_choice(statistic, "statistic", c("pooled", "unpooled"))
  new_endpoint("binary", list(control = control, treatment = treatment, statistic = statistic))
}

#' @rdname endpoint_continuous
#' @export
endpoint_survival <- function(hazard_ratio, event_prob = NULL, control_median = NULL,
                              accrual = 0, follow_up = NULL) {
  check_numeric(hazard_ratio, "hazard_ratio")
  check_effect_length(hazard_ratio, "hazard_ratio")
  bad <- which(hazard_ratio <= 0)
  if (length(bad)) {
    varnel_abort(sprintf("`hazard_ratio[%d]` is %s; a hazard ratio must be > 0.", bad[1], show_value(hazard_ratio[bad[1]])), "value")
  }
  if (is.null(event_prob) == is.null(control_median)) {
    varnel_abort(
      "Give either `event_prob` or `control_median` with `follow_up` (and `accrual`) for the events of a survival endpoint.",
      "type"
    )
  }
  if (!is.null(event_prob)) {
    check_number(event_prob, "event_prob", 0, 1)
    if (event_prob == 0) varnel_abort("`event_prob` is 0; with no events there is no information.", "value")
    if (!is.null(follow_up) || !identical(accrual, 0)) {
      varnel_abort("`accrual` and `follow_up` are not used with `event_prob`; give one of the two descriptions of the events.", "value")
    }
    return(new_endpoint("survival", list(hazard_ratio = hazard_ratio, event_prob = event_prob)))
  }
  check_number(control_median, "control_median", 0, Inf, open = TRUE)
  check_number(accrual, "accrual", 0, Inf)
  if (is.null(follow_up)) varnel_abort("`follow_up` is missing; it is needed with `control_median`.", "type")
  check_number(follow_up, "follow_up", 0, Inf)
  # An endless accrual or follow-up has no analysis time (the events formula
  # would turn it into every patient having an event).
  for (arg in c("accrual", "follow_up")) {
    value <- get(arg)
    if (is.infinite(value)) {
      varnel_abort(sprintf(
        "`%s` is Inf; give the durations of accrual and follow-up as finite numbers (or the events as `event_prob`).",
        arg
      ), "value")
    }
  }
  if (accrual + follow_up == 0) {
    varnel_abort("`accrual` and `follow_up` are both 0; the analysis would see no follow-up time.", "value")
  }
  new_endpoint("survival", list(
    hazard_ratio = hazard_ratio, control_median = control_median, accrual = accrual, follow_up = follow_up
  ))
}

new_endpoint <- function(type, parts) structure(c(list(type = type), parts), class = "varnel_endpoint")

check_effect_length <- function(x, arg) {
  if (length(x) == 0L || !is_plain_vector(x)) {
    varnel_abort(sprintf("`%s` must be a vector with one value or one per arm, not %s.", arg, describe_type(x)), "type")
  }
  invisible(x)
}

check_open_unit <- function(x, arg, what) {
  bad <- which(x <= 0 | x >= 1)
  if (length(bad)) {
    varnel_abort(sprintf("`%s[%d]` is %s; %s must lie strictly between 0 and 1.", arg, bad[1], show_value(x[bad[1]]), what), "value")
  }
  invisible(x)
}

# The effect vector of an endpoint (the part that varies by arm).
endpoint_effect_name <- function(endpoint) {
  switch(endpoint$type, continuous = "delta", binary = "treatment", survival = "hazard_ratio")
}

# Probability that a patient with exponential hazard `h` has an event by
# the analysis, with uniform accrual over `a` and follow-up `f` after the
# last entry: 1 - exp(-h f) g(h a), g(x) = (1 - exp(-x)) / x the mean of
# exp(-h u) over the entry times. Written as (1 - g) + g (1 - exp(-h f))
# with expm1(), and 1 - g by its series for small x, so that it keeps its
# digits when every term is tiny (long medians, small hazard ratios, short
# durations) instead of losing them in 1 - (a number near 1).
event_probability <- function(h, a, f) {
  after <- -expm1(-h * f)
  if (a == 0) return(after)
  x <- h * a
  short <- if (x < 1e-3) x / 2 - x^2 / 6 + x^3 / 24 - x^4 / 120 else 1 + expm1(-x) / x
  short + (1 - short) * after
}
# Mean of each arm's z statistic per square root of a control-arm patient,
# for effects `effect` (one per arm, already recycled) and allocation
# ratios `ratio`.
endpoint_theta <- function(endpoint, effect, ratio) {
  switch(endpoint$type,
    continuous = effect / (endpoint$sd * sqrt(1 / ratio + 1)),
    binary = (effect - endpoint$control) / binary_null_sd(endpoint, effect, ratio),
    survival = {
      events <- endpoint_events(endpoint, effect, ratio)
      -log(effect) * sqrt(events * ratio / (1 + ratio)^2)
    }
  )
}

# The standard deviation of each arm's z statistic under the alternative:
# 1 but for the pooled binary statistic, whose difference of rates has the
# unpooled standard deviation while it is divided by the pooled one.
endpoint_sd <- function(endpoint, effect, ratio) {
  if (endpoint$type != "binary" || binary_statistic(endpoint) == "unpooled") return(rep(1, length(effect)))
  binary_unpooled_sd(endpoint, effect, ratio) / binary_null_sd(endpoint, effect, ratio)
}

# Endpoints made before the choice of statistic used the unpooled one.
binary_statistic <- function(endpoint) if (is.null(endpoint$statistic)) "unpooled" else endpoint$statistic

# Standard deviations of the difference of rates per square root of a
# control-arm patient: unpooled, sqrt(p_t (1 - p_t) / r + p_c (1 - p_c)),
# and the one the statistic divides by (pooled: that of the common rate
# (p_c + r p_t) / (1 + r), sqrt(p (1 - p) (1 / r + 1))).
binary_unpooled_sd <- function(endpoint, effect, ratio) {
  pc <- endpoint$control
  sqrt(effect * (1 - effect) / ratio + pc * (1 - pc))
}

binary_null_sd <- function(endpoint, effect, ratio) {
  if (binary_statistic(endpoint) == "unpooled") return(binary_unpooled_sd(endpoint, effect, ratio))
  pooled <- (endpoint$control + ratio * effect) / (1 + ratio)
  sqrt(pooled * (1 - pooled) * (1 / ratio + 1))
}

# Expected events of each comparison per control-arm patient: P_c + r P_t.
endpoint_events <- function(endpoint, hazard_ratio, ratio) {
  if (!is.null(endpoint$event_prob)) return(endpoint$event_prob * (1 + ratio))
  h <- log(2) / endpoint$control_median
  pc <- event_probability(h, endpoint$accrual, endpoint$follow_up)
  pt <- vapply(hazard_ratio, function(hr) event_probability(h * hr, endpoint$accrual, endpoint$follow_up), numeric(1))
  pc + ratio * pt
}
