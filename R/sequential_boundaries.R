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
# Up to three analyses the crossing probabilities are mvtnorm's integrals
# (accurate to about 1e-14); with more, one recursion of the continuation
# densities over the analyses (gs_boundaries_grid()), since integrals in
# K dimensions cost more with every analysis and are Monte Carlo estimates
# beyond six. The method follows the design's number of analyses, so the
# boundaries of its first k analyses are the same numbers whoever asks.
gs_boundaries <- function(spending, fractions, level, method = gs_method(length(fractions))) {
  if (method == "grid") return(gs_boundaries_grid(spending, fractions, level))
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

gs_method <- function(K) if (K <= 3L) "integral" else "grid"

# The recursion of Armitage, McPherson and Rowe (1969) as Jennison and
# Turnbull (2000, ch. 19) compute it: with S_k = Z_k sqrt(t_k) a Brownian
# motion, the density of Z_k on the continuation region (-Inf, c_k) is
# the previous density integrated against the normal kernel of the
# increment, and the crossing probability at analysis k is the previous
# density integrated against the kernel's upper tail. The integrals use
# 10-point Gauss-Legendre panels on [-7, c_k] no wider than 1.5 and than
# twice the kernel's standard deviation on the z scale,
# sqrt((t_k - t_j) / t_k) (mass below -7 is about 1e-12 and almost none of
# it crosses later); nominal levels agree with a four times finer
# integration to about 1e-12 (relative) from 4 to 10 analyses, and with
# mvtnorm's integrals at four analyses to about 1e-11. Each boundary is a Newton
# root of the crossing probability (bracketed, as in gs_next_boundary()).
gs_boundaries_grid <- function(spending, fractions, level) {
  K <- length(fractions)
  z <- rep(Inf, K)
  nominal <- numeric(K)
  if (level <= 0) return(list(z = z, nominal = nominal))
  spent <- spent_at(spending, level, fractions)
  increment <- diff(c(0, spent))
  live <- which(increment > 0)
  nodes <- NULL
  before <- NA_real_
  for (i in seq_along(live)) {
    k <- live[i]
    now <- fractions[k]
    if (is.null(nodes)) {
      nominal[k] <- increment[k]
      z[k] <- stats::qnorm(increment[k], lower.tail = FALSE)
    } else {
      z[k] <- gs_grid_boundary(nodes, before, now, increment[k], spent[k])
      nominal[k] <- stats::pnorm(z[k], lower.tail = FALSE)
    }
    if (i < length(live)) {
      nodes <- gs_grid_density(nodes, before, now, fractions[live[i + 1L]], z[k])
    }
    before <- now
  }
  list(z = z, nominal = nominal)
}

# The density of Z at fraction `now` on (-Inf, upper), carried from the
# nodes of the previous analysis at `before` (the standard normal density
# at the first), as nodes `z` and weights times density `wh`.
gs_grid_density <- function(nodes, before, now, after, upper) {
  width <- min(1.5, 2 * sqrt((after - now) / now))
  if (!is.null(nodes)) width <- min(width, 2 * sqrt((now - before) / now))
  grid <- gs_grid_nodes(upper, width)
  density <- if (is.null(nodes)) stats::dnorm(grid$z) else {
    sd <- sqrt(now - before)
    kernel <- stats::dnorm(outer(grid$z * sqrt(now), nodes$z * sqrt(before), "-") / sd)
    as.vector(kernel %*% nodes$wh) * sqrt(now) / sd
  }
  list(z = grid$z, wh = grid$w * density)
}

# Gauss-Legendre nodes and weights on [-7, upper] in panels at most
# `width` wide.
gs_grid_nodes <- function(upper, width) {
  lowest <- min(-7, upper - 1)
  panels <- max(1L, ceiling((upper - lowest) / width))
  edges <- seq(lowest, upper, length.out = panels + 1L)
  half <- diff(edges) / 2
  middle <- edges[-1L] - half
  rule <- gauss_legendre_10
  list(z = as.vector(outer(rule$x, half) + rep(middle, each = length(rule$x))),
       w = as.vector(outer(rule$w, half)))
}

# The 10-point Gauss-Legendre rule on [-1, 1] (Golub and Welsch 1969).
gauss_legendre <- function(n) {
  i <- seq_len(n - 1L)
  jacobi <- matrix(0, n, n)
  jacobi[cbind(i, i + 1L)] <- jacobi[cbind(i + 1L, i)] <- i / sqrt(4 * i^2 - 1)
  e <- eigen(jacobi, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = 2 * e$vectors[1L, o]^2)
}
gauss_legendre_10 <- gauss_legendre(10L)

# The boundary c at `now` with P(no earlier crossing, Z >= c) =
# `increment`, from the continuation density `nodes` at `before`:
# safeguarded Newton steps within the bracket of gs_next_boundary().
gs_grid_boundary <- function(nodes, before, now, increment, spent) {
  sd <- sqrt(now - before)
  a <- nodes$z * sqrt(before) / sd
  b <- sqrt(now) / sd
  excess <- function(c) sum(nodes$wh * stats::pnorm(a - c * b)) - increment
  slope <- function(c) -b * sum(nodes$wh * stats::dnorm(a - c * b))
  upper <- stats::qnorm(increment, lower.tail = FALSE)
  lower <- stats::qnorm(min(spent, 1), lower.tail = FALSE)
  at_upper <- excess(upper)
  if (at_upper >= 0) return(upper)
  at_lower <- excess(lower)
  if (at_lower <= 0) return(lower)
  c <- upper
  for (step in seq_len(100L)) {
    value <- excess(c)
    if (value == 0) return(c)
    if (value > 0) lower <- c else upper <- c
    d <- slope(c)
    proposal <- c - value / d
    if (!is.finite(proposal) || proposal <= lower || proposal >= upper) proposal <- (lower + upper) / 2
    if (abs(proposal - c) < 1e-13 || upper - lower < 1e-13) return(proposal)
    c <- proposal
  }
  c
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
