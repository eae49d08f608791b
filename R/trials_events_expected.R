# Expected events, analysis times and the information of log-rank
# statistics by calendar time, in closed form: the observed-event
# distribution of a patient (event before dropout) is a piecewise
# exponential or a sum of exponentials, and its integral over
# piecewise-constant enrollment is written out. Only the drift of a
# log-rank statistic under hazards that are not proportional within a
# stratum (OS under the illness-death model, hazard ratios changing between
# pieces) is integrated numerically.

# Patients enrolled by calendar times `t`.
enrolled_by <- function(enrollment, t) {
  pieces <- enrollment_pieces(enrollment)
  out <- numeric(length(t))
  for (j in seq_len(nrow(pieces))) {
    out <- out + pieces$rate[j] * pmax(0, pmin(t, pieces$end[j]) - pieces$start[j])
  }
  out
}

# The enrollment pieces up to the last patient: start, end, rate.
enrollment_pieces <- function(enrollment) {
  start <- c(0, cumsum(enrollment$duration))[seq_along(enrollment$rate)]
  end <- start + enrollment$duration
  before <- c(0, cumsum(enrollment$rate * enrollment$duration))[seq_along(enrollment$rate)]
  last <- which(before + enrollment$rate * enrollment$duration >= enrollment$n_max * (1 - 1e-12))[1]
  keep <- seq_len(last)
  end[last] <- start[last] + (enrollment$n_max - before[last]) / enrollment$rate[last]
  data.frame(start = start[keep], end = end[keep], rate = enrollment$rate[keep])
}

# Time at which the last patient is enrolled.
accrual_end <- function(enrollment) {
  p <- enrollment_pieces(enrollment)
  p$end[nrow(p)]
}

# The observed-event distribution of one arm in one stratum: density f,
# distribution F and its integral G of the time from randomisation to an
# observed event (event before dropout), the event hazard h (without
# dropout) and the probability Q of being still at risk (no event, no
# dropout), each vectorised over u >= 0.
kernel_piecewise <- function(cuts, lambda, eta) {
  kappa <- lambda + eta
  width <- diff(c(cuts, Inf))
  full <- ifelse(is.finite(width), kappa * width, Inf)
  s_start <- exp(-c(0, cumsum(full))[seq_along(cuts)])
  b <- ifelse(kappa > 0, lambda / kappa * s_start, 0)
  piece_F <- ifelse(is.finite(width), b * -expm1(-kappa * ifelse(is.finite(width), width, 0)), b)
  a <- c(0, cumsum(piece_F))[seq_along(cuts)]
  piece_int <- function(p, x) {
    k <- kappa[p]
    tail <- ifelse(k > 0, x - (-expm1(-k * x)) / pmax(k, 1e-300), 0)
    a[p] * x + b[p] * tail
  }
  full_int <- ifelse(is.finite(width), piece_int(seq_along(cuts), ifelse(is.finite(width), width, 0)), 0)
  g_start <- c(0, cumsum(full_int))[seq_along(cuts)]
  locate <- function(u) findInterval(pmax(u, 0), cuts)
  list(
    f = function(u) {
      p <- locate(u)
      ifelse(u < 0, 0, lambda[p] * s_start[p] * exp(-kappa[p] * (u - cuts[p])))
    },
    F = function(u) {
      p <- locate(u)
      ifelse(u <= 0, 0, a[p] + b[p] * -expm1(-kappa[p] * (u - cuts[p])))
    },
    G = function(u) {
      p <- locate(u)
      ifelse(u <= 0, 0, g_start[p] + piece_int(p, u - cuts[p]))
    },
    h = function(u) lambda[locate(u)],
    Q = function(u) {
      p <- locate(u)
      s_start[p] * exp(-kappa[p] * (pmax(u, 0) - cuts[p]))
    },
    lambda = lambda
  )
}

# A density that is a sum of exponentials, sum_i a_i exp(-k_i u) (k_i > 0).
kernel_exponentials <- function(a, k, hazard, at_risk) {
  list(
    Q = at_risk,
    f = function(u) ifelse(u < 0, 0, colSums(a * exp(-outer(k, pmax(u, 0))))),
    F = function(u) ifelse(u <= 0, 0, colSums(a / k * -expm1(-outer(k, pmax(u, 0))))),
    G = function(u) {
      u <- pmax(u, 0)
      colSums(a / k * (matrix(u, length(k), length(u), byrow = TRUE) - -expm1(-outer(k, u)) / k))
    },
    h = hazard,
    lambda = NULL
  )
}

# OS of the illness-death model with dropout hazard eta: density of an
# observed death h02 e^{-(lambda + eta) u} + h12 h01 / (lambda - h12)
# (e^{-(h12 + eta) u} - e^{-(lambda + eta) u}); lambda = h12 is moved by a
# relative 1e-7 (the limit differs from it by less than that).
kernel_os <- function(h01, h02, h12, eta) {
  lambda <- h01 + h02
  if (abs(lambda - h12) < 1e-7 * lambda) h12 <- h12 * (1 + 1e-7)
  b <- h12 * h01 / (lambda - h12)
  hazard <- function(u) {
    density <- h02 * exp(-lambda * u) + b * (exp(-h12 * u) - exp(-lambda * u))
    density / os_survival(u, h01, h02, h12)
  }
  at_risk <- function(u) os_survival(u, h01, h02, h12) * exp(-eta * u)
  kernel_exponentials(c(h02, b, -b), c(lambda + eta, h12 + eta, lambda + eta), hazard, at_risk)
}

# Kernels of every endpoint of an event model: a list by endpoint name of
# [[stratum]][[arm]].
event_kernels <- function(model) {
  out <- list()
  for (e in model$endpoints) {
    n_s <- dim(if (e$type == "single") e$hazard else e$h01)[3]
    if (e$type == "single") {
      out[[e$names]] <- lapply(seq_len(n_s), function(s) lapply(1:2, function(a) {
        kernel_piecewise(model$cuts, e$hazard[, a, s], e$dropout[, a])
      }))
      next
    }
    out[[e$names[1]]] <- lapply(seq_len(n_s), function(s) lapply(1:2, function(a) {
      kernel_piecewise(0, e$h01[1, a, s] + e$h02[1, a, s], e$dropout[[1]][1, a])
    }))
    out[[e$names[2]]] <- lapply(seq_len(n_s), function(s) lapply(1:2, function(a) {
      kernel_os(e$h01[1, a, s], e$h02[1, a, s], e$h12[1, a, s], e$dropout[[2]][1, a])
    }))
  }
  out
}

# Share of patients on treatment.
treatment_share <- function(ratio) ratio / (1 + ratio)

# Expected observed events of `endpoint` by calendar times `t`: an array
# [time, arm, stratum]. Patients entering at rate rho on [s, e) have
# rho (G(t - s) - G(t - min(e, t))) events by t.
expected_events_array <- function(model, kernels, endpoint, t) {
  pieces <- enrollment_pieces(model$enrollment)
  r <- treatment_share(model$ratio)
  share <- c(1 - r, r)
  strata <- model$strata
  out <- array(0, c(length(t), 2L, length(strata)))
  for (s in seq_along(strata)) for (a in 1:2) {
    G <- kernels[[endpoint]][[s]][[a]]$G
    total <- numeric(length(t))
    for (j in seq_len(nrow(pieces))) {
      total <- total + pieces$rate[j] * (G(t - pieces$start[j]) - G(t - pmin(pieces$end[j], t)))
    }
    out[, a, s] <- strata[[s]] * share[a] * total
  }
  out
}

# Expected events of `endpoint` in the strata `strata` (both arms) by `t`.
expected_events_total <- function(model, kernels, endpoint, strata, t) {
  x <- expected_events_array(model, kernels, endpoint, t)
  rowSums(matrix(x[, , strata, drop = FALSE], length(t)))
}

# Expected events once every patient is followed for ever.
events_limit <- function(model, kernels, endpoint, strata) {
  r <- treatment_share(model$ratio)
  sum(vapply(strata, function(s) {
    model$strata[[s]] * model$enrollment$n_max *
      ((1 - r) * kernels[[endpoint]][[s]][[1]]$F(1e6) + r * kernels[[endpoint]][[s]][[2]]$F(1e6))
  }, 0))
}

# The calendar time at which `d` events of `endpoint` in `strata` are
# expected (Inf when never).
time_of_events <- function(model, kernels, endpoint, strata, d) {
  if (d >= events_limit(model, kernels, endpoint, strata) * (1 - 1e-10)) return(Inf)
  f <- function(t) expected_events_total(model, kernels, endpoint, strata, t) - d
  upper <- accrual_end(model$enrollment) + 1
  while (f(upper) < 0) upper <- upper * 2
  stats::uniroot(f, c(0, upper), tol = 1e-10)$root
}

# Calendar times of the analyses. An analysis is at the later (or earlier)
# of its events trigger and its calendar time, then no earlier than
# `follow_up` after the last patient, `gap` after the previous analysis, nor
# before the previous analysis. An events trigger given as a fraction
# counts events at the last analysis, so the times are iterated until
# they settle. Returns the times and, per analysis, the trigger that set it.
analysis_times <- function(model, kernels) {
  an <- model$analyses
  K <- nrow(an)
  last_patient <- accrual_end(model$enrollment)
  times <- rep(NA_real_, K)
  events <- an$events
  fraction <- attr(an, "fraction")
  if (is.null(fraction)) fraction <- rep(NA_real_, K)
  for (iteration in 1:50) {
    old <- times
    reason <- character(K)
    for (k in seq_len(K)) {
      if (!is.na(fraction[k])) {
        t_last <- if (is.na(times[K])) Inf else times[K]
        events[k] <- if (is.finite(t_last)) fraction[k] * expected_events_total(model, kernels, an$endpoint[k], an$population[[k]], t_last) else NA
      }
      by_events <- if (!is.na(an$endpoint[k]) && !is.na(events[k])) {
        time_of_events(model, kernels, an$endpoint[k], an$population[[k]], events[k])
      } else NA
      given <- c(events = by_events, time = an$time[k])
      given <- given[!is.na(given)]
      t <- if (!length(given)) 0 else if (an$combine[k] == "later") max(given) else min(given)
      reason[k] <- if (length(given)) names(given)[which(given == t)[1]] else "start"
      floor <- c(follow_up = if (!is.na(an$follow_up[k])) last_patient + an$follow_up[k] else -Inf,
                 gap = if (k > 1 && !is.na(an$gap[k])) times[k - 1] + an$gap[k] else -Inf,
                 previous = if (k > 1) times[k - 1] else -Inf)
      if (max(floor) > t) {
        reason[k] <- names(floor)[which.max(floor)]
        t <- max(floor)
      }
      times[k] <- t
    }
    if (!anyNA(old) && isTRUE(all(abs(times - old) <= 1e-9 * pmax(1, abs(times))))) break
    if (all(is.na(fraction)) && iteration >= 1L) break
  }
  list(time = times, events = events, reason = reason)
}

# Information of a log-rank statistic from expected events per arm and
# stratum `e` (array [time, arm, stratum] restricted to the population):
# "schoenfeld": r (1 - r) d over both arms; "events_by_arm": the inverse
# variance of the log hazard ratio estimate, 1 / (1 / d_control + 1 /
# d_treatment), summed over strata when the test is stratified (which
# accounts for fewer events on the better arm).
logrank_information <- function(e, ratio, method, stratified) {
  r <- treatment_share(ratio)
  n_t <- dim(e)[1]
  if (method == "schoenfeld") return(r * (1 - r) * rowSums(matrix(e, n_t)))
  if (stratified) {
    return(rowSums(matrix(vapply(seq_len(dim(e)[3]), function(s) {
      1 / (1 / e[, 1, s] + 1 / e[, 2, s])
    }, numeric(n_t)), n_t)))
  }
  d0 <- rowSums(matrix(e[, 1, , drop = FALSE], n_t))
  d1 <- rowSums(matrix(e[, 2, , drop = FALSE], n_t))
  1 / (1 / d0 + 1 / d1)
}

# The event-weighted mean of -log(hazard ratio) for `endpoint` in `strata`
# at calendar time t (Schoenfeld's drift of the log-rank statistic is this
# times sqrt(information)). Strata whose hazard ratio is constant in time
# weigh it by their expected events; otherwise the log hazard ratio over
# time since randomisation is integrated against the density of observed
# events, enrolled(t - u) times the arms' observed-event density.
mean_log_hazard_ratio <- function(model, kernels, endpoint, strata, t, events) {
  r <- treatment_share(model$ratio)
  num <- 0
  for (s in strata) {
    k0 <- kernels[[endpoint]][[s]][[1]]
    k1 <- kernels[[endpoint]][[s]][[2]]
    d_s <- sum(events[1, , s])
    if (d_s <= 0) next
    if (!is.null(k0$lambda) && !is.null(k1$lambda)) {
      ratio <- k1$lambda / k0$lambda
      ratio <- ratio[is.finite(ratio) & k0$lambda > 0]
      if (length(ratio) && max(ratio) - min(ratio) <= 1e-12 * max(ratio)) {
        num <- num + d_s * -log(ratio[1])
        next
      }
    }
    w <- function(u) enrolled_by(model$enrollment, t - u) * ((1 - r) * k0$f(u) + r * k1$f(u))
    lhr <- function(u) -log(k1$h(u) / k0$h(u))
    mass <- stats::integrate(w, 0, t, subdivisions = 500L, rel.tol = 1e-9)$value
    value <- stats::integrate(function(u) w(u) * lhr(u), 0, t, subdivisions = 500L, rel.tol = 1e-9)$value
    num <- num + d_s * value / mass
  }
  num / sum(events[1, , strata])
}
