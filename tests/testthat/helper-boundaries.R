# Oracles of the group sequential boundaries, in plain R: the recursion
# with mvtnorm's integrals (up to three analyses; the package's method
# before its boundaries were computed natively) and the recursion of the
# continuation densities on Gauss-Legendre panels in R (four or more).
# The native boundaries (src/gs_boundaries.h) are compared with them.

# Boundaries of a spending function at `level` for `fractions`: a list of
# the z boundaries `z` and the nominal levels `nominal` (0 where z is Inf),
# by mvtnorm's integrals up to three analyses and the R recursion beyond.
oracle_gs_boundaries <- function(spending, fractions, level, method = oracle_gs_method(length(fractions))) {
  if (method == "grid") return(oracle_gs_boundaries_grid(spending, fractions, level))
  K <- length(fractions)
  z <- rep(Inf, K)
  nominal <- numeric(K)
  if (level <= 0) return(list(z = z, nominal = nominal))
  spent <- varnel:::spent_at(spending, level, fractions)
  increment <- diff(c(0, spent))
  for (k in seq_len(K)) {
    if (!(increment[k] > 0)) next
    prior <- which(is.finite(z[seq_len(k - 1L)]))
    if (!length(prior)) {
      nominal[k] <- increment[k]
      z[k] <- stats::qnorm(increment[k], lower.tail = FALSE)
      next
    }
    z[k] <- oracle_gs_next_boundary(z[prior], fractions[c(prior, k)], increment[k], spent[k])
    nominal[k] <- stats::pnorm(z[k], lower.tail = FALSE)
  }
  list(z = z, nominal = nominal)
}

oracle_gs_method <- function(K) if (K <= 3L) "integral" else "grid"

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
# root of the crossing probability (bracketed, as in oracle_gs_next_boundary()).
oracle_gs_boundaries_grid <- function(spending, fractions, level) {
  K <- length(fractions)
  z <- rep(Inf, K)
  nominal <- numeric(K)
  if (level <= 0) return(list(z = z, nominal = nominal))
  spent <- varnel:::spent_at(spending, level, fractions)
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
      z[k] <- oracle_gs_grid_boundary(nodes, before, now, increment[k], spent[k])
      nominal[k] <- stats::pnorm(z[k], lower.tail = FALSE)
    }
    if (i < length(live)) {
      nodes <- oracle_gs_grid_density(nodes, before, now, fractions[live[i + 1L]], z[k])
    }
    before <- now
  }
  list(z = z, nominal = nominal)
}

# The density of Z at fraction `now` on (-Inf, upper), carried from the
# nodes of the previous analysis at `before` (the standard normal density
# at the first), as nodes `z` and weights times density `wh`.
oracle_gs_grid_density <- function(nodes, before, now, after, upper) {
  width <- min(1.5, 2 * sqrt((after - now) / now))
  if (!is.null(nodes)) width <- min(width, 2 * sqrt((now - before) / now))
  grid <- oracle_gs_grid_nodes(upper, width)
  density <- if (is.null(nodes)) stats::dnorm(grid$z) else {
    sd <- sqrt(now - before)
    kernel <- stats::dnorm(outer(grid$z * sqrt(now), nodes$z * sqrt(before), "-") / sd)
    as.vector(kernel %*% nodes$wh) * sqrt(now) / sd
  }
  list(z = grid$z, wh = grid$w * density)
}

# Gauss-Legendre nodes and weights on [-7, upper] in panels at most
# `width` wide.
oracle_gs_grid_nodes <- function(upper, width) {
  lowest <- min(-7, upper - 1)
  panels <- max(1L, ceiling((upper - lowest) / width))
  edges <- seq(lowest, upper, length.out = panels + 1L)
  half <- diff(edges) / 2
  middle <- edges[-1L] - half
  rule <- oracle_gauss_legendre_10
  list(z = as.vector(outer(rule$x, half) + rep(middle, each = length(rule$x))),
       w = as.vector(outer(rule$w, half)))
}

# The 10-point Gauss-Legendre rule on [-1, 1] (Golub and Welsch 1969).
oracle_gauss_legendre <- function(n) {
  i <- seq_len(n - 1L)
  jacobi <- matrix(0, n, n)
  jacobi[cbind(i, i + 1L)] <- jacobi[cbind(i + 1L, i)] <- i / sqrt(4 * i^2 - 1)
  e <- eigen(jacobi, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = 2 * e$vectors[1L, o]^2)
}
oracle_gauss_legendre_10 <- oracle_gauss_legendre(10L)

# The boundary c at `now` with P(no earlier crossing, Z >= c) =
# `increment`, from the continuation density `nodes` at `before`:
# safeguarded Newton steps within the bracket of oracle_gs_next_boundary().
oracle_gs_grid_boundary <- function(nodes, before, now, increment, spent) {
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
oracle_gs_next_boundary <- function(previous, fractions, increment, spent) {
  corr <- sqrt(outer(fractions, fractions, pmin) / outer(fractions, fractions, pmax))
  k <- length(fractions)
  stay <- oracle_gs_orthant(previous, corr[-k, -k, drop = FALSE])
  excess <- function(c) stay - oracle_gs_orthant(c(previous, c), corr) - increment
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
oracle_gs_orthant <- function(upper, corr) {
  if (length(upper) == 1L) return(stats::pnorm(upper))
  as.numeric(varnel:::mvn_orthant(upper, corr, effort = 2L))
}


# Boundaries with spending fractions s and information I of their own
# (observed information), by the mvtnorm recursion above.
oracle_boundaries <- function(spending, level, s, I) {
  spent <- varnel:::spent_at(spending, level, s)
  increment <- diff(c(0, spent))
  z <- rep(Inf, length(s))
  for (k in seq_along(s)) {
    if (!(increment[k] > 0)) next
    prior <- which(is.finite(z[seq_len(k - 1L)]))
    z[k] <- if (!length(prior)) qnorm(increment[k], lower.tail = FALSE) else {
      oracle_gs_next_boundary(z[prior], I[c(prior, k)] / I[k], increment[k], spent[k])
    }
  }
  z
}
