# The weighted parametric test's numbers: the constants c of every
# intersection, and the multivariate normal probabilities behind them, each
# with an error bound that the decisions take into account.

# The bracket [c_lower, c_upper] of each intersection (rows of `w`, the
# group members' weights), a two-column matrix. A group's brackets are
# found once per R session: `cache` (the session's store,
# stored_constants()) keeps them with the weights, correlations, alpha and
# `search` they were found for, which are all they depend on, and a later
# plan with the same group (another call, scenario row, sample size or
# worker's task in this process) takes them as they are. The brackets not
# stored are found by new_constants() on `threads` threads.
parametric_constants <- function(w, corr, alpha, search = TRUE, cache = stored_constants(), threads = 1L) {
  w <- unname(w)
  corr <- unname(corr)
  key <- constants_key(w, corr, alpha, search)
  hit <- cache[[key]]
  if (!is.null(hit) && identical(hit$w, w) && identical(hit$corr, corr)) return(hit$brackets)
  brackets <- new_constants(w, corr, alpha, search, threads)
  store_constants(cache, key, list(w = w, corr = corr, brackets = brackets))
  brackets
}

# Brackets of the rows of `w`: natively (parametric_brackets(), Halley's
# method on one-dimensional integrals, rows on `threads` threads) where the
# members' correlation has one-factor structure, which every pair of tests
# and the equicorrelated and Dunnett structures have; the other rows by
# parametric_constant()'s search on the multivariate normal integrals of
# mvtnorm, once per distinct row.
new_constants <- function(w, corr, alpha, search, threads = 1L) {
  if (!search) return(t(apply(w, 1, parametric_constant, corr = corr, alpha = alpha, search = FALSE)))
  brackets <- parametric_brackets(w, corr, alpha, as.integer(threads))
  left <- which(is.na(brackets[, 1]))
  if (length(left)) {
    rows <- w[left, , drop = FALSE]
    exact <- do.call(paste, as.data.frame(matrix(sprintf("%a", rows), nrow(rows))))
    first <- which(!duplicated(exact))
    found <- t(apply(rows[first, , drop = FALSE], 1, parametric_constant, corr = corr, alpha = alpha))
    brackets[left, ] <- found[match(exact, exact[first]), , drop = FALSE]
  }
  brackets
}

# The brackets found in this session, a group at a time (see
# parametric_constants()): a graph's constants are found once, however many
# calls, scenario rows, sample sizes or workers' tasks test with it in this
# process. A bracket is a deterministic function of what is stored with
# it, so a stored one is the one a new search would find. The store is
# emptied before it would hold more than `max_stored_constants` brackets
# (some 100 bytes each with their weights at 8 hypotheses).
constant_store <- new.env(hash = TRUE, parent = emptyenv())
store_state <- new.env(parent = emptyenv())
store_state$rows <- 0
max_stored_constants <- 200000L

stored_constants <- function() constant_store

store_constants <- function(cache, key, entry) {
  rows <- nrow(entry$brackets)
  if (identical(cache, constant_store)) {
    if (store_state$rows + rows > max_stored_constants) forget_parametric_constants()
    store_state$rows <- store_state$rows + rows
  }
  assign(key, entry, envir = cache)
}

# Empties the store (for benchmarks of the search, and tests of it).
forget_parametric_constants <- function() {
  rm(list = ls(constant_store, all.names = TRUE), envir = constant_store)
  store_state$rows <- 0
  invisible(NULL)
}

# A short key for a group's constants: their sizes, alpha, `search` and
# checksums of the weights and correlations, exact in the last bit; the
# stored entry holds the weights and correlations themselves, which a hit
# must match.
constants_key <- function(w, corr, alpha, search) {
  k <- seq_along(w)
  paste("constants", search, paste(sprintf("%a", c(
    dim(w), alpha, sum(w), sum(w * k), sum(w * k * k), sum(corr), sum(corr * seq_along(corr))
  )), collapse = " "))
}

# Brackets the c solving F(c) = P(some P_j < c * alpha * w_j) = alpha * sum(w).
# F(1) <= alpha * sum(w) by Bonferroni's inequality and F(sum(w) / max(w))
# >= alpha * sum(w) because the event of the largest weight alone has that
# probability, so c lies in [1, sum(w) / max(w)] for every correlation,
# singular ones included; with one positive weight c = 1. The root search
# runs on estimates of F (without their error bounds, which cost a second
# integral); the returned ends are points where the estimate is further
# from the target than its error bound, so the true c lies between them.
# Where F is within its error of the target at an end of Bonferroni's
# bracket (at 1 for strongly negative correlations, where the events are
# almost disjoint; at sum(w) / max(w) for identical tests), that end is the
# root: no sign change is needed.
parametric_constant <- function(w, corr, alpha, search = TRUE) {
  pos <- which(w > 0)
  if (length(pos) < 2L) return(c(1, 1))
  w <- w[pos]
  corr <- corr[pos, pos, drop = FALSE]
  upper <- sum(w) / max(w)
  if (!search) return(c(1, upper))
  target <- alpha * sum(w)
  estimate <- function(c) union_probability(c * alpha * w, corr, bound = FALSE) - target
  excess <- function(c) union_probability(c * alpha * w, corr) - target
  at_lower <- estimate(1)
  at_upper <- estimate(upper)
  root <- if (at_lower >= 0) {
    1
  } else if (at_upper <= 0) {
    upper
  } else {
    stats::uniroot(estimate, c(1, upper), f.lower = at_lower, f.upper = at_upper, tol = 1e-9 * upper)$root
  }
  step <- first_step(excess, root, (at_upper - at_lower) / (upper - 1), upper)
  c(
    bracket_end(excess, root, -1, 1, upper, step),
    bracket_end(excess, root, 1, 1, upper, step)
  )
}

# The first step from the root towards the ends of its bracket: far enough
# that F, rising at about `slope` (the secant over Bonferroni's bracket),
# moves beyond the error bound and the miss of the estimate at the root, so
# that one integral per end usually settles it.
first_step <- function(excess, root, slope, upper) {
  at_root <- excess(root)
  step <- 4 * (attr(at_root, "error") + abs(at_root)) / slope
  if (!is.finite(step) || step <= 0) return(1e-9 * upper)
  max(step, 1e-9 * upper)
}

# Steps from `root` in `direction` until the estimated excess has the sign
# of that side beyond its error bound; the steps grow eightfold, and the
# end of Bonferroni's bracket is always a valid end.
bracket_end <- function(excess, root, direction, lower, upper, step = 1e-9 * upper) {
  for (i in 1:8) {
    c <- root + direction * step
    if (c <= lower) return(lower)
    if (c >= upper) return(upper)
    e <- excess(c)
    if (direction * e > attr(e, "error")) return(c)
    step <- step * 8
  }
  if (direction < 0) lower else upper
}

# P(some P_j <= x_j) for null p-values of one-sided z tests with correlation
# `corr`, with an error bound in attribute "error" (NA without `bound`,
# where the bound would cost a second integral). `effort` (1 to
# mvn_efforts) sets the integrator's precision. Events with x_j <= 0 are
# empty; tests with correlation 1 are the same test, so their events merge
# into the largest. One test, and two with correlation -1 (disjoint events
# when x_1 + x_2 <= 1), have closed forms; the rest is an orthant
# probability of the multivariate normal.
union_probability <- function(x, corr, effort = 1L, bound = TRUE) {
  if (any(x >= 1)) return(with_error(1, 0))
  keep <- x > 0
  if (!any(keep)) return(with_error(0, 0))
  merged <- merge_identical(x[keep], corr[keep, keep, drop = FALSE])
  x <- merged$x
  corr <- merged$corr
  if (length(x) == 1L) return(with_error(x, 0))
  if (length(x) == 2L && corr[1, 2] <= -1) return(with_error(min(x[1] + x[2], 1), 0))
  inside <- mvn_orthant(stats::qnorm(x, lower.tail = FALSE), corr, effort, bound)
  with_error(min(max(1 - inside, 0), 1), attr(inside, "error"))
}

with_error <- function(value, error) structure(as.numeric(value), error = error)

# Keeps one test of every set with correlation 1, with the largest x.
merge_identical <- function(x, corr) {
  keep <- rep(TRUE, length(x))
  for (j in seq_along(x)) {
    if (!keep[j]) next
    same <- which(keep & seq_along(x) > j & corr[j, ] >= 1)
    if (length(same)) {
      x[j] <- max(x[c(j, same)])
      keep[same] <- FALSE
    }
  }
  list(x = x[keep], corr = corr[keep, keep, drop = FALSE])
}

# Efforts of the integrators, from fast to precise. Errors (absolute, on
# the probability):
#   2 dimensions       Genz's bivariate method (TVPACK), accurate to double
#                      precision at every effort: 1e-14 is taken;
#   3 dimensions       Genz's trivariate method (TVPACK), deterministic
#                      adaptive quadrature to the tolerance below; exact
#                      on singular matrices too, where the Monte Carlo
#                      method misses by more than its error estimate;
#   4 to 6, non-singular   Miwa's deterministic algorithm on two grids,
#                      `steps` and twice as many; the finer value is used
#                      and the difference, which shrinks at least fourfold
#                      per doubling, bounds its grid error, plus the
#                      method's own floor (mvn_miwa_floor);
#   otherwise          the randomised quasi-Monte Carlo method of Genz and
#                      Bretz on a fixed seed; its error estimate (99%
#                      confidence) is doubled for safety.
mvn_efforts <- 3L

mvn_tvpack_abseps <- c(1e-11, 1e-13, 1e-15)

mvn_miwa_steps <- c(128L, 512L, 2048L)

# Miwa's values stop improving near 1e-12: on fine grids they differ from
# the one-dimensional integrals of one-factor correlations (exact to about
# 1e-15) by up to 2.3e-12 in 5 tests while the two grids agree to 1e-14, so
# the grids' difference alone understates the error there.
mvn_miwa_floor <- 1e-11

mvn_genz_bretz <- list(c(25000, 1e-6), c(250000, 1e-8), c(2500000, 1e-9))

# P(Z <= upper) for standard normal Z with correlation `corr`, with an
# error bound in attribute "error" (NA for Miwa's method without `bound`:
# its coarser grid is left out, the value is the same).
mvn_orthant <- function(upper, corr, effort = 1L, bound = TRUE) {
  d <- length(upper)
  pmvnorm <- function(algorithm) {
    as.numeric(mvtnorm::pmvnorm(upper = upper, corr = corr, algorithm = algorithm, keepAttr = FALSE))
  }
  if (d == 2L) return(with_error(pmvnorm(mvtnorm::TVPACK()), 1e-14))
  if (d == 3L) {
    abseps <- mvn_tvpack_abseps[effort]
    return(with_error(pmvnorm(mvtnorm::TVPACK(abseps = abseps)), abseps))
  }
  if (d <= 6L && min(eigen(corr, symmetric = TRUE, only.values = TRUE)$values) > 1e-6) {
    steps <- mvn_miwa_steps[effort]
    fine <- pmvnorm(mvtnorm::Miwa(steps = 2L * steps, checkCorr = FALSE))
    if (!bound) return(with_error(fine, NA_real_))
    coarse <- pmvnorm(mvtnorm::Miwa(steps = steps, checkCorr = FALSE))
    return(with_error(fine, abs(fine - coarse) + mvn_miwa_floor))
  }
  settings <- mvn_genz_bretz[[effort]]
  inside <- with_fixed_seed(mvtnorm::pmvnorm(
    upper = upper, corr = corr,
    algorithm = mvtnorm::GenzBretz(maxpts = settings[1], abseps = settings[2], releps = 0)
  ))
  with_error(as.numeric(inside), 2 * attr(inside, "error"))
}

# Integrals of one closure plan, remembered by their exact arguments, so
# the decisions and the adjusted p-values of a trial share them and a
# refinement is done once.
union_cached <- function(cache, x, corr, effort) {
  key <- paste(sprintf("%a", c(x, corr)), collapse = " ")
  hit <- cache[[key]]
  if (!is.null(hit) && attr(hit, "effort") >= effort) return(hit)
  value <- union_probability(x, corr, effort)
  attr(value, "effort") <- effort
  assign(key, value, envir = cache)
  value
}

# Is P(some P_j <= x_j) < target? The integral is refined while its
# estimate lies within its error bound of the target, so the answer is that
# of the exact integral unless the two agree to the finest precision
# (about 1e-15 up to three tests and 1e-11 up to six; for the Monte Carlo
# integrator, the precision of its error estimate).
union_below <- function(cache, x, corr, target) {
  for (effort in seq_len(mvn_efforts)) {
    value <- union_cached(cache, x, corr, effort)
    if (abs(value - target) > attr(value, "error")) break
  }
  value < target
}

# P(some P_j <= x_j) to within `tolerance` where the integrators reach it.
union_within <- function(cache, x, corr, tolerance) {
  for (effort in seq_len(mvn_efforts)) {
    value <- union_cached(cache, x, corr, effort)
    if (attr(value, "error") <= tolerance) break
  }
  value
}
