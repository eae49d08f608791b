# Simulated trials: one-sided z statistics, multivariate normal with unit
# variances, and their p-values.
#
# Reproducibility: the standard normal draws of a trial are taken from R's
# generator trial by trial (row-wise), so the p-values of trial i are the
# same whether the trials are drawn in one chunk or in many. The correlation
# is applied with a fixed order of operations, element by element, so no
# BLAS kernel (whose blocking may depend on the number of rows) can change a
# bit of the result.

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
