# A design from clinical quantities: endpoints, treatment arms against a
# shared control, their allocation and the number of patients.

#' A trial design from endpoints, arms and the number of patients
#'
#' Builds the [design()] of a trial in which each of `k` treatment arms
#' (doses) is compared with one shared control arm on each of `e`
#' endpoints: `k * e` one-sided hypotheses, ordered endpoint by endpoint
#' (all arms of the first endpoint, then all arms of the second, ...). The
#' result is an ordinary `varnel_design` (so [graph_power()],
#' [graph_optimize()] and [power_grid()] take it) that also records the
#' clinical inputs (shown when printed) and can be rebuilt at any other
#' number of patients by [graph_sample_size()].
#'
#' @section Sample size:
#' `n` is the number of patients in the control arm; treatment arm `i` has
#' `ratio[i] * n` patients (not rounded), so the trial has
#' `n * (1 + sum(ratio))` patients. At 1:1 allocation `n` is the number of
#' patients per arm. The mean of every z statistic is `sqrt(n)` times a
#' constant given in [endpoint_continuous()].
#'
#' @section Correlation:
#' Two comparisons with the same control arm are correlated through it: on
#' one endpoint, arms `i` and `j` with allocation ratios `r_i`, `r_j` give
#' `sqrt(r_i r_j / ((1 + r_i) (1 + r_j)))`, 0.5 at equal allocation (Dunnett
#' 1955). This is exact for a continuous endpoint and holds under the null
#' hypothesis (equal variances in the arms) for binary and time-to-event
#' endpoints. Two endpoints of one comparison have the correlation
#' `endpoint_corr` you give (for continuous endpoints, the correlation of a
#' patient's two outcomes, the same in every arm); two statistics that differ
#' in both the arm and the endpoint have the product of the two
#' correlations. The whole matrix is the Kronecker product
#' `endpoint_corr %x% arm_corr`.
#'
#' @param endpoints One endpoint (from [endpoint_continuous()],
#'   [endpoint_binary()] or [endpoint_survival()]) or a named list of them.
#'   A single endpoint is named `"H"` unless given in a named list.
#' @param n Patients in the control arm, a number > 0.
#' @param ratio Allocation ratio of each treatment arm, `n_arm / n_control`
#'   (> 0); one number for all arms or one per arm. Its names, if any, name
#'   the arms.
#' @param endpoint_corr Correlation of the statistics of two endpoints of
#'   one comparison: one number for every pair of endpoints, or an `e x e`
#'   correlation matrix in the order of `endpoints`.
#' @param alpha One-sided overall significance level, in (0, 1).
#' @param arms Names of the treatment arms; by default the names of `ratio`
#'   or of the effects, else `1`, `2`, ...
#' @return A `varnel_design` (also of class `varnel_trial_design`) whose
#'   element `trial` records `n`, `ratio`, `endpoints`, `endpoint_corr`,
#'   `arms`, the total number of patients and `theta`, the mean of each z
#'   statistic per square root of a control-arm patient; with a pooled
#'   binary endpoint also `sd`, the standard deviation of each z statistic
#'   under the alternative (see [endpoint_binary()]), which the simulations
#'   and the marginal `power` use. Hypotheses are
#'   named after the endpoint and the arm: `"P1"` for endpoint `P` and arm
#'   `1`, `"P_high"` for arm `high`; with one arm, after the endpoint only.
#' @references Dunnett CW (1955). A multiple comparison procedure for
#'   comparing several treatments with a control. *Journal of the American
#'   Statistical Association* 50(272), 1096-1121.
#'   \doi{10.1080/01621459.1955.10501294}
#' @seealso [endpoint_continuous()] for the endpoints and their formulas,
#'   [graph_sample_size()].
#' @export
#' @examples
#' d <- design_trial(
#'   list(P = endpoint_binary(control = 0.3, treatment = c(0.5, 0.45)),
#'        S = endpoint_continuous(delta = c(5, 3), sd = 10)),
#'   n = 120, endpoint_corr = 0.4
#' )
#' d
#' design_trial(endpoint_survival(0.7, event_prob = 0.6), n = 200, ratio = 2)
design_trial <- function(endpoints, n, ratio = 1, endpoint_corr = 0, alpha = 0.025, arms = NULL) {
  endpoints <- check_endpoints(endpoints)
  check_number(n, "n", 0, Inf, open = TRUE)
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  check_numeric(ratio, "ratio")
  check_effect_length(ratio, "ratio")
  bad <- which(ratio <= 0)
  if (length(bad)) {
    varnel_abort(sprintf("`ratio[%d]` is %s; an allocation ratio must be > 0.", bad[1], show_value(ratio[bad[1]])), "value")
  }
  arms <- trial_arms(arms, ratio, endpoints)
  k <- length(arms)
  ratio <- recycle_to(ratio, k, "ratio", if (!is.null(base::names(ratio))) arms)
  e <- length(endpoints)
  endpoint_corr <- check_corr(endpoint_corr, e, "endpoint_corr")
  dimnames(endpoint_corr) <- list(base::names(endpoints), base::names(endpoints))
  effects <- lapply(base::names(endpoints), function(label) {
    endpoint <- endpoints[[label]]
    effect_arg <- endpoint_effect_name(endpoint)
    effect <- endpoint[[effect_arg]]
    recycle_to(effect, k, sprintf("endpoints$%s$%s", label, effect_arg), if (!is.null(base::names(effect))) arms)
  })
  theta <- unlist(Map(endpoint_theta, endpoints, effects, list(ratio)), use.names = FALSE)
  sd <- unlist(Map(endpoint_sd, endpoints, effects, list(ratio)), use.names = FALSE)
  names <- trial_hypotheses(base::names(endpoints), arms)
  check_built_names(names, base::names(endpoints), arms)
  theta <- stats::setNames(theta, names)
  corr <- kronecker(endpoint_corr, shared_control_corr(ratio))
  d <- design(noncentrality = sqrt(n) * theta, corr = corr, alpha = alpha, names = names)
  if (any(sd != 1)) {
    d$sd <- stats::setNames(sd, names)
    d$power <- marginal_power(d$noncentrality, alpha, sd)
  }
  d$trial <- list(
    n = n, total = n * (1 + sum(ratio)), ratio = stats::setNames(ratio, arms), arms = arms,
    endpoints = endpoints, endpoint_corr = endpoint_corr, theta = theta
  )
  class(d) <- c("varnel_trial_design", class(d))
  d
}

# The correlation of the z statistics of k arms compared with one control
# on one endpoint: sqrt(r_i r_j / ((1 + r_i)(1 + r_j))).
shared_control_corr <- function(ratio) {
  s <- sqrt(ratio / (1 + ratio))
  corr <- outer(s, s)
  diag(corr) <- 1
  corr
}

check_endpoints <- function(endpoints) {
  if (inherits(endpoints, "varnel_endpoint")) return(list(H = endpoints))
  if (!is.list(endpoints) || is.object(endpoints) || length(endpoints) == 0L) {
    varnel_abort(sprintf(
      "`endpoints` must be an endpoint (endpoint_continuous(), endpoint_binary(), endpoint_survival()) or a named list of them, not %s.",
      describe_type(endpoints)
    ), "type")
  }
  labels <- base::names(endpoints)
  for (k in seq_along(endpoints)) {
    if (!inherits(endpoints[[k]], "varnel_endpoint")) {
      varnel_abort(sprintf(
        "`endpoints[[%d]]` must be made by endpoint_continuous(), endpoint_binary() or endpoint_survival(), not %s.",
        k, describe_type(endpoints[[k]])
      ), "type")
    }
  }
  if (is.null(labels) || anyNA(labels) || any(!nzchar(labels))) {
    varnel_abort("`endpoints` must be a named list: the names label the endpoints in the hypotheses' names.", "names")
  }
  if (anyDuplicated(labels)) {
    varnel_abort(sprintf("`endpoints` names the endpoint \"%s\" twice.", labels[anyDuplicated(labels)]), "names")
  }
  endpoints
}

# The arms' names: given, or from the names of `ratio` or of an effect
# vector, else 1, 2, ...; their number is the longest of these.
trial_arms <- function(arms, ratio, endpoints) {
  effects <- lapply(endpoints, function(ep) ep[[endpoint_effect_name(ep)]])
  k <- max(length(ratio), lengths(effects), length(arms))
  if (!is.null(arms)) {
    if (!is.character(arms) || anyNA(arms) || any(!nzchar(arms)) || anyDuplicated(arms)) {
      varnel_abort("`arms` must be distinct, non-empty names of the treatment arms.", "names")
    }
    return(arms)
  }
  for (x in c(list(ratio), effects)) {
    if (length(x) == k && !is.null(base::names(x))) return(base::names(x))
  }
  as.character(seq_len(k))
}

# Hypothesis names: endpoint then arm ("P1", "P_high"); with one arm, the
# endpoint alone.
trial_hypotheses <- function(endpoints, arms) {
  if (length(arms) == 1L) return(endpoints)
  sep <- if (all(grepl("^[0-9]+$", arms))) "" else "_"
  as.vector(outer(arms, endpoints, function(a, ep) paste(ep, a, sep = sep)))
}

# A trial design as it arrives at a function: its clinical parts are a
# list that can be edited by hand (`d$trial$ratio[] <- -1`), so they are
# checked again by making the design anew from them with the same checks as
# design_trial() (and each endpoint with its constructor's), and the
# result must be the design received.
#' @export
check_design_parts.varnel_trial_design <- function(design, arg) {
  t <- design$trial
  parts <- c("n", "ratio", "arms", "endpoints", "endpoint_corr", "theta")
  if (!is.list(t) || is.object(t) || !all(parts %in% base::names(t))) {
    varnel_abort(sprintf(
      "`%s$trial` is damaged (it must hold %s); make the design with design_trial().",
      arg, paste(parts, collapse = ", ")
    ), "type")
  }
  rebuilt <- withCallingHandlers(
    {
      endpoints <- t$endpoints
      if (is.list(endpoints) && !is.object(endpoints)) endpoints[] <- lapply(endpoints, remake_endpoint)
      design_trial(endpoints, t$n, ratio = unname(t$ratio), endpoint_corr = unname(t$endpoint_corr),
                   alpha = design$alpha, arms = t$arms)
    },
    varnel_error = function(e) {
      varnel_abort(sprintf(
        "`%s$trial` no longer describes a trial (was it edited?): %s Make the design with design_trial().",
        arg, conditionMessage(e)
      ), sub("^varnel_error_", "", class(e)[1]))
    }
  )
  same <- function(a, b) isTRUE(all.equal(unname(a), unname(b), tolerance = 1e-12))
  if (!same(rebuilt$noncentrality, design$noncentrality) || !same(rebuilt$corr, design$corr) ||
      !same(rebuilt$trial$theta, t$theta) || !same(rebuilt$trial$total, t$total)) {
    varnel_abort(sprintf(
      "`%s` no longer agrees with its trial: `%s$trial` gives other means, correlations or patients than the design holds (was it edited?); make the design with design_trial().",
      arg, arg
    ), "value")
  }
  invisible(design)
}

# An endpoint made again by its constructor from its parts (so a part
# edited by hand meets the constructor's checks).
remake_endpoint <- function(endpoint) {
  if (!inherits(endpoint, "varnel_endpoint") || !is.list(endpoint)) return(endpoint)
  make <- switch(as.character(endpoint$type)[1],
    continuous = endpoint_continuous, binary = endpoint_binary, survival = endpoint_survival,
    varnel_abort(sprintf("an endpoint has the unknown type %s.", describe_value(endpoint$type)), "type")
  )
  parts <- unclass(endpoint)
  parts$type <- NULL
  extra <- setdiff(base::names(parts), base::names(formals(make)))
  if (length(extra) || is.null(base::names(parts)) || any(!nzchar(base::names(parts)))) {
    varnel_abort(sprintf(
      "a %s endpoint has the part %s, which its constructor does not make.",
      endpoint$type, if (length(extra)) sprintf("`%s`", extra[1]) else "without a name"
    ), "type")
  }
  do.call(make, parts)
}

# Hypothesis names built from endpoint and arm names can collide ("P" with
# arm "11" and "P1" with arm "1" both give "P11"): refused naming what the
# user gave, not the built names.
check_built_names <- function(names, endpoints, arms) {
  dup <- which(duplicated(names))
  if (!length(dup)) return(invisible(names))
  clash <- names[dup[1]]
  pairs <- expand.grid(arm = arms, endpoint = endpoints, stringsAsFactors = FALSE)
  pairs <- pairs[names == clash, ]
  varnel_abort(sprintf(
    "The endpoints' names and the arms build the hypothesis name \"%s\" twice (%s); rename an endpoint in `endpoints` or name the arms with `arms`.",
    clash, paste(sprintf("endpoint \"%s\" with arm \"%s\"", pairs$endpoint, pairs$arm), collapse = " and ")
  ), "names")
}
