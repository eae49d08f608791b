# Group sequential pieces of event-driven designs: spending over the
# analyses where a hypothesis is tested, non-binding futility bounds by beta
# spending, and the power of one hypothesis' sequential test from the
# multivariate normal of its statistics.

# A spending function that spends only at the analyses `tested` (logical,
# one per analysis with fractions `fractions`): at fraction t it has spent
# f(a, t_s / t_last) for the latest tested analysis s with t_s <= t, t_last
# the fraction of the last tested analysis. Analyses not tested spend
# nothing (their boundary is Inf), and the level planned for them is not
# lost: the tested analyses spend the whole level over their own
# information fractions.
spend_over_tested <- function(spending, fractions, tested) {
  if (all(tested)) return(spending)
  at <- fractions[tested]
  last <- at[length(at)]
  force(spending)
  fn <- function(level, t) {
    idx <- findInterval(t, at * (1 - 1e-12))
    out <- numeric(length(t))
    hit <- idx > 0
    if (any(hit)) out[hit] <- spent_at(spending, level, pmin(1, at[idx[hit]] / last))
    out
  }
  new_spending(sprintf("%s at analyses %s", spending$label, paste(which(tested), collapse = ", ")), fn,
               list(type = "tested", base = spending, tested = which(tested)))
}

# P(lower < Z < upper) for Z normal with mean `mean` and correlation
# `corr`: pnorm in one dimension, else Miwa's algorithm (deterministic) on
# bounds centred and clipped to +-40.
mvn_rectangle <- function(lower, upper, mean, corr) {
  lo <- pmax(lower - mean, -40)
  hi <- pmin(upper - mean, 40)
  if (any(lo >= hi)) return(0)
  if (length(lo) == 1L) return(stats::pnorm(hi) - stats::pnorm(lo))
  as.numeric(mvtnorm::pmvnorm(lower = lo, upper = hi, corr = corr,
                              algorithm = mvtnorm::Miwa(steps = 256L, checkCorr = FALSE), keepAttr = FALSE))
}

# Power of a one-hypothesis group sequential test with efficacy bounds
# `z` (Inf: not tested there), statistics with means `mean` and
# correlation `corr`: P(some Z_k >= z_k). With futility bounds `lower`
# (-Inf: none) a crossing below stops the test: P(the efficacy bound is
# crossed first).
sequential_power <- function(z, mean, corr, lower = NULL) {
  keep <- is.finite(z)
  if (!any(keep)) return(0)
  z <- z[keep]
  mean <- mean[keep]
  corr <- corr[keep, keep, drop = FALSE]
  if (is.null(lower)) return(1 - mvn_rectangle(rep(-Inf, length(z)), z, mean, corr))
  lower <- lower[keep]
  total <- 0
  for (k in seq_along(z)) {
    prior <- seq_len(k - 1L)
    idx <- c(prior, k)
    total <- total + mvn_rectangle(c(lower[prior], z[k]), c(z[prior], Inf), mean[idx], corr[idx, idx, drop = FALSE])
  }
  total
}

# Non-binding futility bounds by beta spending: at each tested analysis but
# the last, b_k solves P(b_i <= Z_i < z_i for earlier tested i, Z_k < b_k) =
# the increment of `spending` at level `beta` (the type II error of the
# efficacy-only test), under the means `mean`; b_k is at most z_k, and at
# the last tested analysis b = z. The efficacy bounds do not depend on
# them. Returns -Inf where there is no futility bound (untested
# analyses).
futility_bounds <- function(spending, z, mean, corr, fractions, beta) {
  keep <- which(is.finite(z))
  out <- rep(-Inf, length(z))
  if (!length(keep)) return(out)
  t <- fractions[keep] / fractions[keep[length(keep)]]
  spent <- spent_at(spending, beta, pmin(1, t))
  increment <- diff(c(0, spent))
  b <- rep(-Inf, length(keep))
  zk <- z[keep]
  mk <- mean[keep]
  ck <- corr[keep, keep, drop = FALSE]
  for (k in seq_along(keep)) {
    if (k == length(keep)) {
      b[k] <- zk[k]
      break
    }
    prior <- seq_len(k - 1L)
    idx <- c(prior, k)
    prob <- function(c) mvn_rectangle(c(b[prior], -Inf), c(zk[prior], c), mk[idx], ck[idx, idx, drop = FALSE])
    if (!(increment[k] > 0)) next
    if (prob(zk[k]) <= increment[k]) {
      b[k] <- zk[k]
      next
    }
    lo <- mk[k] - 40
    b[k] <- stats::uniroot(function(c) prob(c) - increment[k], c(lo, zk[k]), tol = 1e-10)$root
  }
  out[keep] <- b
  out
}
