# Correlations of the log-rank z statistics of an event-driven design,
# across hypotheses and analyses.
#
# To first order a log-rank score is a sum over the patients of its
# population of (arm indicator - r) times the patient's residual R = N -
# L(X): the observed event N minus the pooled cumulative hazard L of the
# test's risk sets at the patient's end of follow-up X (the pooled hazard of
# both arms in the patient's stratum for a stratified test, of the whole
# population for an unstratified one; r the share on treatment). Two
# scores share the patients of their common strata, so their correlation is
# sum E[R_1 R_2] / sqrt(sum E[R_1^2] sum E[R_2^2]). Hence:
# * one hypothesis at two analyses: independent increments, sqrt(I_k /
#   I_l) (the square root of the information fraction), exactly;
# * one endpoint in two populations tested stratified (or in disjoint
#   strata): the residuals of a stratum are the same in both tests, and the
#   correlation is the shared events over sqrt(d_1 d_2) exactly, e.g.
#   sqrt(d_S / d_F) for a subgroup within the whole population;
# * an unstratified test of a population made of strata with different
#   prognosis or effect: its residuals use the pooled hazard of the whole
#   population, which differs from each stratum's; sqrt(d_S / d_F) is then
#   wrong (higher or lower);
# * PFS and OS of the illness-death model: the two residuals of a patient
#   are correlated through the joint law of the two times.
# The last two have no closed form: E[R_1 R_2] and E[R^2] are estimated
# from 40,000 simulated patients per arm and stratum (entry, event and
# dropout times of every endpoint) on a fixed internal seed, with L
# integrated numerically from the model's at-risk probabilities and
# densities (standard error of a correlation about 0.005). Endpoints
# modelled separately are independent.

# The stacked correlation of the K x m statistics (column (k - 1) * m + j
# is hypothesis j at analysis k) of design numbers `x` (see
# events_design_numbers()).
events_corr <- function(model, kernels, x) {
  m <- length(x$names)
  K <- length(x$time)
  n <- K * m
  hyp <- rep(seq_len(m), K)
  an <- rep(seq_len(K), each = m)
  corr <- diag(n)
  pairs <- joint_pairs(model)
  hyps <- model$hypotheses
  exact <- function(j, i) {
    ej <- hyps$endpoint[j]
    ei <- hyps$endpoint[i]
    if (ej != ei) return(FALSE)
    pj <- model$populations[[j]]
    pi <- model$populations[[i]]
    j == i || (hyps$stratified[j] || length(pj) == 1L) && (hyps$stratified[i] || length(pi) == 1L)
  }
  simulated <- NULL
  for (a in seq_len(n - 1L)) for (b in (a + 1L):n) {
    j <- hyp[a]
    i <- hyp[b]
    k <- an[a]
    l <- an[b]
    ej <- hyps$endpoint[j]
    ei <- hyps$endpoint[i]
    shared <- intersect(model$populations[[j]], model$populations[[i]])
    value <- 0
    if (j == i) {
      value <- sqrt(x$info[min(k, l), j] / x$info[max(k, l), j])
    } else if (!length(shared)) {
      value <- 0
    } else if (exact(j, i)) {
      value <- sum(x$events[min(k, l), , shared, ej]) / sqrt(x$d[k, j] * x$d[l, i])
    } else if (ej == ei || paste(sort(c(ej, ei)), collapse = "\r") %in% pairs) {
      if (is.null(simulated)) simulated <- residual_moments(model, kernels, x$time)
      value <- simulated$cross(j, k, i, l) / sqrt(simulated$square(j, k) * simulated$square(i, l))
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

# Moments of the patients' log-rank residuals, by simulating 40,000
# patients per stratum and arm on a fixed seed: `cross(j, k, i, l)` is the
# expected sum over the patients shared by hypotheses j and i of R_jk R_il
# (hypothesis j at analysis k), `square(j, k)` the expected sum of R_jk^2
# over j's population.
residual_moments <- function(model, kernels, times) {
  hyps <- model$hypotheses
  m <- nrow(hyps)
  K <- length(times)
  n_sim <- 40000L
  r <- treatment_share(model$ratio)
  strata <- seq_along(model$strata)
  # the pooled cumulative hazard of each test: endpoint and strata pooled
  pooled <- lapply(seq_len(m), function(j) {
    groups <- if (hyps$stratified[j]) as.list(model$populations[[j]]) else list(model$populations[[j]])
    cumulative <- lapply(groups, function(g) pooled_cumulative_hazard(model, kernels, hyps$endpoint[j], g, max(times)))
    list(groups = groups, cumulative = cumulative)
  })
  blocks <- with_fixed_seed(lapply(strata, function(s) lapply(1:2, function(arm) {
    p <- draw_patients(model, s, arm, n_sim)
    res <- matrix(0, n_sim, m * K)
    for (j in seq_len(m)) {
      if (!s %in% model$populations[[j]]) next
      g <- which(vapply(pooled[[j]]$groups, function(x) s %in% x, NA))
      L <- pooled[[j]]$cumulative[[g]]
      e <- hyps$endpoint[j]
      for (k in seq_len(K)) {
        follow <- pmax(0, times[k] - p$entry)
        x <- pmin(p$time[[e]], p$dropout[[e]], follow)
        event <- p$time[[e]] <= pmin(p$dropout[[e]], follow) & follow > 0
        res[, (k - 1L) * m + j] <- event - L(x)
      }
    }
    weight <- model$strata[[s]] * model$enrollment$n_max * (if (arm == 2) r else 1 - r)
    weight * crossprod(res) / n_sim
  })))
  total <- Reduce(`+`, lapply(blocks, function(b) b[[1]] + b[[2]]))
  list(cross = function(j, k, i, l) total[(k - 1L) * m + j, (l - 1L) * m + i],
       square = function(j, k) total[(k - 1L) * m + j, (k - 1L) * m + j])
}

# The pooled cumulative hazard of `endpoint` in the strata `group` (both
# arms): the hazard of the pooled risk set, sum of pi_s w_a f_sa(u) over sum
# of pi_s w_a Q_sa(u) (f the observed-event density, Q the probability of
# being at risk; the number enrolled by t - u is common to all and
# cancels), integrated by the trapezoidal rule on 4,000 steps up to
# `horizon`. Returns a function of the follow-up time.
pooled_cumulative_hazard <- function(model, kernels, endpoint, group, horizon) {
  r <- treatment_share(model$ratio)
  u <- seq(0, horizon, length.out = 4001L)
  num <- den <- numeric(length(u))
  for (s in group) for (arm in 1:2) {
    w <- model$strata[[s]] * (if (arm == 2) r else 1 - r)
    k <- kernels[[endpoint]][[s]][[arm]]
    num <- num + w * k$f(u)
    den <- den + w * k$Q(u)
  }
  hazard <- ifelse(den > 0, num / den, 0)
  cumulative <- c(0, cumsum(diff(u) * (hazard[-1] + hazard[-length(u)]) / 2))
  stats::approxfun(u, cumulative, rule = 2)
}

# Simulated patients of stratum s and arm `arm`: entry times, and per
# endpoint the event and dropout times.
draw_patients <- function(model, s, arm, n) {
  entry <- enrollment_quantile(model$enrollment, stats::runif(n))
  time <- dropout <- list()
  for (e in model$endpoints) {
    if (e$type == "single") {
      time[[e$names]] <- piecewise_draw(model$cuts, e$hazard[, arm, s], n)
      dropout[[e$names]] <- piecewise_draw(model$cuts, e$dropout[, arm], n)
      next
    }
    t01 <- exponential_times(n, e$h01[1, arm, s])
    t02 <- exponential_times(n, e$h02[1, arm, s])
    progressed <- t01 < t02
    pfs <- pmin(t01, t02)
    time[[e$names[1]]] <- pfs
    time[[e$names[2]]] <- ifelse(progressed, pfs + exponential_times(n, e$h12[1, arm, s]), pfs)
    dropout[[e$names[1]]] <- exponential_times(n, e$dropout[[1]][1, arm])
    dropout[[e$names[2]]] <- exponential_times(n, e$dropout[[2]][1, arm])
  }
  list(entry = entry, time = time, dropout = dropout)
}

# n exponential times of hazard `rate`; a hazard of 0 (no dropout, or a
# transition that cannot happen) gives times that never come.
exponential_times <- function(n, rate) {
  if (rate > 0) stats::rexp(n, rate) else rep(Inf, n)
}

# n piecewise exponential times (hazards `lambda` on pieces starting at
# `cuts`) by inverting the cumulative hazard at unit exponentials.
piecewise_draw <- function(cuts, lambda, n) {
  target <- stats::rexp(n)
  width <- diff(c(cuts, Inf))
  at_cut <- c(0, cumsum(ifelse(is.finite(width), lambda * width, Inf)))[seq_along(cuts)]
  p <- findInterval(target, at_cut)
  ifelse(lambda[p] > 0, cuts[p] + (target - at_cut[p]) / pmax(lambda[p], 1e-300), Inf)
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
