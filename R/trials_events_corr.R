# Correlations of the log-rank z statistics of an event-driven design,
# across hypotheses and analyses.
#
# A log-rank score is, to first order, r(1 - r) times a sum over patients of
# (arm indicator - r) times the patient's martingale residual M = N - H
# (observed event minus cumulative hazard up to the patient's end of
# follow-up). Hence:
# * one endpoint, two analyses or two populations: the scores share the
#   events of the shared strata up to the earlier analysis, cov = r(1 - r)
#   times those events, and corr = d_shared(min) / sqrt(d_jk d_il): the
#   independent increments sqrt(d_k / d_l) for one hypothesis, sqrt(d_S /
#   d_F) for a subgroup within the whole population. This is exact for a
#   log-rank test of the whole population stratified by the subgroup, and
#   for the unstratified test under the null hypothesis (randomisation keeps
#   the share on treatment r in every risk set); under the alternative, when
#   the subgroup's prognosis or effect differs from the rest, the
#   unstratified test's correlation is lower than this.
# * PFS and OS of the illness-death model: corr = sum over shared patients
#   of E[M_PFS(t_k) M_OS(t_l)] / sqrt(d_PFS d_OS), whose expectations have
#   no closed form (the residuals depend on the joint law of the two times,
#   dropout and follow-up); they are estimated from 40,000 simulated patients
#   per arm and stratum on a fixed internal seed (standard error of the
#   correlation about 0.004).
# * endpoints modelled separately: independent event times, corr = 0.

# The stacked correlation of the K x m statistics (column (k - 1) * m + j
# is hypothesis j at analysis k) of design parts `x` (see
# events_design_numbers()).
events_corr <- function(model, kernels, x) {
  m <- length(x$names)
  K <- length(x$time)
  n <- K * m
  hyp <- rep(seq_len(m), K)
  an <- rep(seq_len(K), each = m)
  corr <- diag(n)
  pairs <- joint_pairs(model)
  joint <- list()
  for (a in seq_len(n - 1L)) for (b in (a + 1L):n) {
    j <- hyp[a]
    i <- hyp[b]
    k <- an[a]
    l <- an[b]
    ej <- model$hypotheses$endpoint[j]
    ei <- model$hypotheses$endpoint[i]
    shared <- intersect(model$populations[[j]], model$populations[[i]])
    value <- 0
    if (length(shared) && ej == ei) {
      first <- min(k, l)
      value <- sum(x$events[first, , shared, ej]) / sqrt(x$d[k, j] * x$d[l, i])
    } else if (length(shared) && paste(sort(c(ej, ei)), collapse = "\r") %in% pairs) {
      key <- paste(ej, ei, k, l, paste(shared, collapse = ","))
      if (is.null(joint[[key]])) {
        joint[[key]] <- residual_covariance(model, ej, ei, x$time[k], x$time[l], shared)
      }
      value <- joint[[key]] / sqrt(x$d[k, j] * x$d[l, i])
    }
    corr[a, b] <- corr[b, a] <- max(-1, min(1, value))
  }
  nearest_correlation(corr)
}

# Pairs of endpoint names modelled jointly (the illness-death endpoints).
joint_pairs <- function(model) {
  unlist(lapply(model$endpoints, function(e) {
    if (e$type == "illness_death") paste(sort(e$names), collapse = "\r")
  }))
}

# Sum over the strata `shared` of n_s E[M_a(t_a) M_b(t_b)] for the jointly
# modelled endpoints a and b, by simulating patients of the illness-death
# model on a fixed seed.
residual_covariance <- function(model, a, b, t_a, t_b, shared) {
  e <- model$endpoints[[which(vapply(model$endpoints, function(x) all(c(a, b) %in% x$names), NA))[1]]]
  r <- treatment_share(model$ratio)
  n_sim <- 40000L
  with_fixed_seed({
    total <- 0
    for (s in shared) for (arm in 1:2) {
      h01 <- e$h01[1, arm, s]
      h02 <- e$h02[1, arm, s]
      h12 <- e$h12[1, arm, s]
      entry <- enrollment_quantile(model$enrollment, stats::runif(n_sim))
      t01 <- stats::rexp(n_sim, h01)
      t02 <- stats::rexp(n_sim, h02)
      pfs <- pmin(t01, t02)
      os <- ifelse(t01 < t02, t01 + stats::rexp(n_sim, h12), t02)
      c_pfs <- stats::rexp(n_sim, e$dropout[[1]][1, arm])
      c_os <- stats::rexp(n_sim, e$dropout[[2]][1, arm])
      residual <- function(name, t) {
        pfs_end <- name == e$names[1]
        time <- if (pfs_end) pfs else os
        follow <- pmax(0, t - entry)
        x <- pmin(time, if (pfs_end) c_pfs else c_os, follow)
        event <- time <= pmin(if (pfs_end) c_pfs else c_os, follow)
        cumulative <- if (pfs_end) (h01 + h02) * x else -log(os_survival(x, h01, h02, h12))
        event - cumulative
      }
      weight <- model$strata[[s]] * model$enrollment$n_max * (if (arm == 2) r else 1 - r)
      total <- total + weight * mean(residual(a, t_a) * residual(b, t_b))
    }
    total
  })
}

# Entry times of patients at enrollment quantiles u in (0, 1) (the inverse
# of the enrollment's cumulative count, scaled to n_max).
enrollment_quantile <- function(enrollment, u) {
  pieces <- enrollment_pieces(enrollment)
  count <- u * enrollment$n_max
  before <- c(0, cumsum(pieces$rate * (pieces$end - pieces$start)))
  j <- pmin(findInterval(count, before), nrow(pieces))
  pieces$start[j] + (count - before[j]) / pieces$rate[j]
}

# A correlation matrix made positive semidefinite where estimated blocks
# left it slightly indefinite: negative eigenvalues set to 0 and the unit
# diagonal restored.
nearest_correlation <- function(corr) {
  e <- eigen(corr, symmetric = TRUE)
  if (min(e$values) >= -1e-12) return(corr)
  fixed <- e$vectors %*% (pmax(e$values, 0) * t(e$vectors))
  scale <- 1 / sqrt(diag(fixed))
  out <- fixed * outer(scale, scale)
  out <- (out + t(out)) / 2
  diag(out) <- 1
  out
}
