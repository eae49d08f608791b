# Group sequential boundaries of one hypothesis at one level, computed with
# mvtnorm and remembered per level.
#
# Why mvtnorm and not a group sequential library: the graphical procedure
# needs boundaries at levels that are not known in advance (every level a
# hypothesis can reach along the graph, down to tiny fractions of alpha),
# for user-written spending functions, and inside simulations where a
# boundary must never be recomputed per trial. mvtnorm is already a
# dependency, its bivariate and trivariate integrals (TVPACK) are accurate
# to about 1e-14, and the recursion below is a few lines. The tests compare
# the boundaries with those of rpact (getDesignGroupSequential()) within
# 1e-6; rpact is only suggested, for those tests and the validation
# vignette.
#
# The recursion: with z statistics Z_1, ..., Z_K of one hypothesis at
# information fractions t_1 < ... < t_K (independent increments, so
# corr(Z_k, Z_l) = sqrt(t_k / t_l) for k < l) and cumulative spending
# f(a, t_k), the boundary c_1 is the upper f(a, t_1) quantile and c_k
# solves P(Z_1 < c_1, ..., Z_{k-1} < c_{k-1}, Z_k >= c_k) =
# f(a, t_k) - f(a, t_{k-1}). An analysis with nothing to spend gets c_k =
# Inf and drops out of the later integrals. The nominal level of analysis
# k is P(Z_k >= c_k): a p-value below it crosses the boundary. At the first
# analysis with something to spend it is the increment itself, with no
# quantile in between, so one analysis at t = 1 tests at exactly `a`.

# Boundaries of a spending function at `level` for `fractions`: a list of
# the z boundaries `z` and the nominal levels `nominal` (0 where z is Inf).
gs_boundaries <- function(spending, fractions, level) {
  K <- length(fractions)
  z <- rep(Inf, K)
  nominal <- numeric(K)
  if (level <= 0) return(list(z = z, nominal = nominal))
  spent <- spent_at(spending, level, fractions)
  increment <- diff(c(0, spent))
  for (k in seq_len(K)) {
    if (!(increment[k] > 0)) next
    prior <- which(is.finite(z[seq_len(k - 1L)]))
    if (!length(prior)) {
      nominal[k] <- increment[k]
      z[k] <- stats::qnorm(increment[k], lower.tail = FALSE)
      next
    }
    z[k] <- gs_next_boundary(z[prior], fractions[c(prior, k)], increment[k], spent[k])
    nominal[k] <- stats::pnorm(z[k], lower.tail = FALSE)
  }
  list(z = z, nominal = nominal)
}

# The boundary c with P(no crossing of `previous`, Z >= c) = `increment`,
# bracketed by the quantiles of `increment` (the probability without the
# earlier analyses, an upper bound) and of the cumulative spending `spent`
# (a lower bound, since the earlier analyses cross with probability at most
# spent - increment).
gs_next_boundary <- function(previous, fractions, increment, spent) {
  corr <- sqrt(outer(fractions, fractions, pmin) / outer(fractions, fractions, pmax))
  k <- length(fractions)
  stay <- gs_orthant(previous, corr[-k, -k, drop = FALSE])
  excess <- function(c) stay - gs_orthant(c(previous, c), corr) - increment
  upper <- stats::qnorm(increment, lower.tail = FALSE)
  lower <- stats::qnorm(min(spent, 1), lower.tail = FALSE)
  at_upper <- excess(upper)
  if (at_upper >= 0) return(upper)
  at_lower <- excess(lower)
  if (at_lower <= 0) return(lower)
  stats::uniroot(excess, c(lower, upper), f.lower = at_lower, f.upper = at_upper,
                 tol = 1e-13, maxiter = 200L)$root
}

# P(Z <= upper) for standard normal Z with correlation `corr`: pnorm in one
# dimension, else the integrals of the parametric test (R/procedure_parametric.R).
gs_orthant <- function(upper, corr) {
  if (length(upper) == 1L) return(stats::pnorm(upper))
  as.numeric(mvn_orthant(upper, corr, effort = 2L))
}

# A per-hypothesis memory of boundaries: `get(level)` returns the
# boundaries of `spending` at `fractions` and `level`, computing them the
# first time a level (to the bit) is asked for.
boundary_cache <- function(spending, fractions) {
  store <- new.env(hash = TRUE, parent = emptyenv())
  list(
    spending = spending, fractions = fractions,
    get = function(level) {
      key <- sprintf("%a", level)
      found <- store[[key]]
      if (is.null(found)) {
        found <- gs_boundaries(spending, fractions, level)
        assign(key, found, envir = store)
      }
      found
    },
    size = function() length(ls(store, all.names = TRUE))
  )
}
