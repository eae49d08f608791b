# Simulated trials: one-sided z statistics, multivariate normal with unit
# variances, and their p-values.
#
# Reproducibility: the standard normal draws of a trial are taken from R's
# generator trial by trial (row-wise), so the p-values of trial i are the
# same whether the trials are drawn in one chunk or in many. The correlation
# is applied with a fixed order of operations, element by element, so no
# BLAS kernel (whose blocking may depend on the number of rows) can change a
# bit of the result.

#' Describe a trial design for simulation
#'
#' A design holds what is needed to simulate trials: the one-sided level
#' `alpha`, the mean of each z statistic (given directly as `noncentrality`
#' or as the marginal `power` of each hypothesis tested alone at level
#' `alpha`), and the correlation between the z statistics.
#'
#' Marginal power p is converted to noncentrality as
#' `qnorm(alpha, lower.tail = FALSE) + qnorm(p)` (the upper tail taken
#' directly, so that levels as small as 1e-300 keep their precision, where
#' `qnorm(1 - alpha)` would lose it); it must lie strictly between 0 and 1,
#' because power 0 or 1 needs an infinite noncentrality.
#'
#' @param power Marginal power of each hypothesis at level `alpha`, in
#'   (0, 1); a scalar is recycled to all hypotheses.
#' @param noncentrality Means of the z statistics; give exactly one of
#'   `power` and `noncentrality`.
#' @param corr Correlation of the z statistics: an m x m correlation matrix
#'   (symmetric, unit diagonal, positive semidefinite; singular matrices such
#'   as two identical endpoints are allowed), or a single number for equal
#'   correlation between all pairs. Defaults to independence.
#' @param alpha One-sided overall significance level, in (0, 1).
#' @param names Hypothesis names. Defaults to the names of `power` or
#'   `noncentrality`, else the row names of `corr`, else `H1`, `H2`, ...
#' @param m Number of hypotheses, needed only when every other argument is a
#'   scalar.
#' @return An object of class `varnel_design`: a list with `alpha`,
#'   `noncentrality` (named), `power` (named marginal power) and `corr`.
#' @seealso [graph_power()], [graph_optimize()], [power_grid()].
#' @export
#' @examples
#' d <- design(power = c(0.9, 0.8, 0.7, 0.6), corr = 0.5,
#'             names = c("A1", "B1", "A2", "B2"))
#' d
design <- function(power = NULL, noncentrality = NULL, corr = NULL, alpha = 0.025,
                   names = NULL, m = NULL) {
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  if (!is.null(m)) check_count(m, "m", min = 1)
  if (is.null(power) == is.null(noncentrality)) {
    varnel_abort(
      "Give exactly one of `power` and `noncentrality` (marginal power or the means of the z statistics).",
      "type"
    )
  }
  given <- if (is.null(power)) noncentrality else power
  arg <- if (is.null(power)) "noncentrality" else "power"
  check_numeric(given, arg)
  if (is.null(names)) names <- base::names(given)
  if (is.null(names) && is.matrix(corr)) names <- rownames(corr)
  m <- design_size(m, names, given, corr)
  if (is.null(names)) names <- paste0("H", seq_len(m))
  check_hypothesis_names(names, m, "names")
  given <- recycle_to(given, m, arg, names)
  if (is.null(power)) {
    noncentrality <- given
    power <- marginal_power(noncentrality, alpha)
  } else {
    bad <- which(given <= 0 | given >= 1)
    if (length(bad)) {
      varnel_abort(sprintf(
        "power[%d] is %s; marginal power must lie strictly between 0 and 1 (power 0 or 1 needs an infinite noncentrality).",
        bad[1], show_value(given[bad[1]])
      ), "value")
    }
    power <- given
    noncentrality <- critical_value(alpha) + stats::qnorm(power)
  }
  corr <- check_corr(if (is.null(corr)) diag(m) else corr, m, "corr")
  dimnames(corr) <- list(names, names)
  structure(list(
    alpha = alpha,
    noncentrality = stats::setNames(as.double(noncentrality), names),
    power = stats::setNames(as.double(power), names),
    corr = corr
  ), class = "varnel_design")
}

# The critical value of a one-sided z test at level alpha, and the power of
# such a test; upper tails are taken directly (1 - alpha rounds to 1 below
# alpha = 1e-16).
critical_value <- function(alpha) stats::qnorm(alpha, lower.tail = FALSE)
marginal_power <- function(noncentrality, alpha) stats::pnorm(noncentrality - critical_value(alpha))

# A design passed to an exported function, which the user may have edited
# by hand since design() made it: alpha, the means, the marginal powers and
# the correlation are checked again, and must still agree with each other.
check_design <- function(design, arg = "design") {
  if (!inherits(design, "varnel_design")) {
    varnel_abort(sprintf("`%s` must be a varnel_design made by design(), not %s.", arg, describe_type(design)), "type")
  }
  part <- function(name) sprintf("%s$%s", arg, name)
  check_number(design$alpha, part("alpha"), 0, 1, open = TRUE)
  check_numeric(design$noncentrality, part("noncentrality"))
  m <- length(design$noncentrality)
  if (m == 0L) varnel_abort(sprintf("`%s` has no hypotheses.", part("noncentrality")), "value")
  names <- base::names(design$noncentrality)
  check_hypothesis_names(names, m, sprintf("names(%s)", part("noncentrality")))
  check_numeric(design$power, part("power"), len = m)
  if (!identical(base::names(design$power), names)) {
    varnel_abort(sprintf("`%s` must carry the names of `%s`.", part("power"), part("noncentrality")), "names")
  }
  implied <- marginal_power(design$noncentrality, design$alpha)
  if (any(abs(implied - design$power) > 1e-9)) {
    varnel_abort(sprintf(
      "`%s` no longer agrees with its `alpha` and `noncentrality`; make a new design with design() instead of editing one.",
      part("power")
    ), "value")
  }
  check_corr(design$corr, m, part("corr"))
  if (!identical(dimnames(design$corr), list(names, names))) {
    varnel_abort(sprintf("The dimnames of `%s` must both be the hypothesis names (%s).", part("corr"), paste(names, collapse = ", ")), "names")
  }
  invisible(design)
}

design_size <- function(m, names, given, corr) {
  sizes <- c(
    if (!is.null(m)) m,
    if (!is.null(names)) length(names),
    if (length(given) != 1L) length(given),
    if (is.matrix(corr)) nrow(corr)
  )
  if (length(sizes) == 0L) {
    varnel_abort("The number of hypotheses is unknown: give `names`, `m`, or vectors of length m.", "type")
  }
  if (any(sizes != sizes[1])) {
    varnel_abort(sprintf(
      "The design's sizes disagree (%s); `power`/`noncentrality`, `corr` and `names` must describe the same hypotheses.",
      paste(sizes, collapse = " vs ")
    ), "type")
  }
  sizes[1]
}

# Recycles a scalar to m values; a named vector is put in the order of
# `names`.
recycle_to <- function(x, m, arg, names) {
  if (length(x) == 1L) return(rep(as.double(x), m))
  if (length(x) != m) {
    varnel_abort(sprintf("`%s` must have length 1 or %d, not %d.", arg, m, length(x)), "type")
  }
  if (!is.null(base::names(x)) && !is.null(names)) {
    missing <- setdiff(names, base::names(x))
    if (length(missing)) {
      varnel_abort(sprintf(
        "`%s` has no value for hypothesis \"%s\"; its names must match the hypotheses.", arg, missing[1]
      ), "names")
    }
    x <- x[names]
  }
  as.double(x)
}

# A correlation matrix (or a single equal correlation) checked for use in
# simulation; returns the m x m matrix.
check_corr <- function(corr, m, arg = "corr") {
  if (is.numeric(corr) && length(corr) == 1L && !is.matrix(corr)) {
    if (is.na(corr) || corr < -1 / max(m - 1, 1) || corr > 1) {
      varnel_abort(sprintf(
        "`%s` is %s; an equal correlation of %d hypotheses must lie in [%s, 1].",
        arg, show_value(corr), m, format(-1 / max(m - 1, 1), digits = 4)
      ), "corr")
    }
    out <- matrix(corr, m, m)
    diag(out) <- 1
    return(out)
  }
  if (!is.numeric(corr) || !is.matrix(corr)) {
    varnel_abort(sprintf(
      "`%s` must be a numeric correlation matrix or a single correlation, not %s.", arg, describe_type(corr)
    ), "corr")
  }
  if (nrow(corr) != m || ncol(corr) != m) {
    varnel_abort(sprintf("`%s` must be %d x %d, not %d x %d.", arg, m, m, nrow(corr), ncol(corr)), "corr")
  }
  corr <- matrix(as.double(corr), m, m)
  bad <- which(!is.finite(corr), arr.ind = TRUE)
  if (length(bad)) {
    varnel_abort(sprintf("`%s[%d, %d]` is %s; correlations must be finite.", arg, bad[1, 1], bad[1, 2], show_value(corr[bad[1, 1], bad[1, 2]])), "corr")
  }
  bad <- which(diag(corr) != 1)
  if (length(bad)) {
    varnel_abort(sprintf("`%s[%d, %d]` is %s; a correlation matrix has a unit diagonal.", arg, bad[1], bad[1], show_value(corr[bad[1], bad[1]])), "corr")
  }
  bad <- which(abs(corr - t(corr)) > 1e-12, arr.ind = TRUE)
  if (length(bad)) {
    varnel_abort(sprintf(
      "`%s` is not symmetric: `%s[%d, %d]` is %s but `%s[%d, %d]` is %s.",
      arg, arg, bad[1, 1], bad[1, 2], show_value(corr[bad[1, 1], bad[1, 2]]),
      arg, bad[1, 2], bad[1, 1], show_value(corr[bad[1, 2], bad[1, 1]])
    ), "corr")
  }
  bad <- which(abs(corr) > 1, arr.ind = TRUE)
  if (length(bad)) {
    varnel_abort(sprintf("`%s[%d, %d]` is %s; correlations must lie in [-1, 1].", arg, bad[1, 1], bad[1, 2], show_value(corr[bad[1, 1], bad[1, 2]])), "corr")
  }
  smallest <- min(eigen(corr, symmetric = TRUE, only.values = TRUE)$values)
  if (smallest < -1e-8) {
    varnel_abort(sprintf(
      "`%s` is not positive semidefinite (its smallest eigenvalue is %s).", arg, format(smallest, digits = 4)
    ), "corr")
  }
  corr
}

# A square root R of a positive semidefinite correlation matrix, with
# t(R) %*% R equal to `corr`, from a pivoted Cholesky factorisation (which
# also handles singular matrices, e.g. two identical endpoints).
corr_root <- function(corr) {
  m <- nrow(corr)
  if (isTRUE(all.equal(corr, diag(m), check.attributes = FALSE, tolerance = 0))) {
    return(diag(m))
  }
  r <- suppressWarnings(chol(unname(corr), pivot = TRUE))
  rank <- attr(r, "rank")
  if (rank < m) r[(rank + 1):m, ] <- 0
  r <- r[, order(attr(r, "pivot")), drop = FALSE]
  attributes(r) <- list(dim = c(m, m))
  r
}

# n trials of p-values: z = x %*% root + mean with x standard normal, drawn
# trial by trial, and p = P(Z > z).
draw_pvalues <- function(n, mean, root, names = NULL) {
  m <- length(mean)
  x <- matrix(stats::rnorm(n * m), n, m, byrow = TRUE)
  z <- apply_root(x, root)
  for (j in seq_len(m)) z[, j] <- z[, j] + mean[j]
  p <- stats::pnorm(z, lower.tail = FALSE)
  dim(p) <- c(n, m)
  if (!is.null(names)) colnames(p) <- names
  p
}

# x %*% root, one column at a time, summing k = 1, ..., m in turn and
# skipping zero factors (which add exactly nothing).
apply_root <- function(x, root) {
  m <- ncol(x)
  z <- x
  for (j in seq_len(m)) {
    ks <- which(root[, j] != 0)
    if (length(ks) == 1L && ks == j && root[j, j] == 1) next
    acc <- numeric(nrow(x))
    for (k in ks) acc <- acc + x[, k] * root[k, j]
    z[, j] <- acc
  }
  z
}

#' @export
print.varnel_design <- function(x, ...) {
  check_design(x, "x")
  cat(sprintf("Design: %d hypotheses, one-sided alpha = %s\n", length(x$power), format(x$alpha)))
  tab <- data.frame(
    power = formatC(x$power, format = "f", digits = 3),
    noncentrality = formatC(x$noncentrality, format = "f", digits = 3),
    row.names = base::names(x$power)
  )
  print(tab, right = TRUE)
  off <- x$corr[upper.tri(x$corr)]
  if (length(off) && all(off == 0)) {
    cat("Independent z statistics.\n")
  } else if (length(off) && all(off == off[1])) {
    cat(sprintf("Equal correlation %s between all pairs.\n", format(off[1])))
  } else if (length(off)) {
    cat("Correlation:\n")
    print(round(x$corr, 3))
  }
  invisible(x)
}
