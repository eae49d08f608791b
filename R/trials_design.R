# Trial designs: the one-sided level, the means of the z statistics (or
# the marginal powers they give) and their correlation.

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

marginal_power <- function(noncentrality, alpha, sd = 1) stats::pnorm((noncentrality - critical_value(alpha)) / sd)

# The standard deviation of each z statistic under the design: 1, unless
# design_trial() set it otherwise (the pooled binary statistic).
design_sd <- function(design) {
  if (is.null(design$sd)) rep(1, length(design$noncentrality)) else unname(design$sd)
}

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
  if (!is.null(design$sd)) {
    check_numeric(design$sd, part("sd"), len = m)
    if (any(!is.finite(design$sd) | design$sd <= 0)) {
      varnel_abort(sprintf("`%s` must hold positive, finite standard deviations.", part("sd")), "value")
    }
  }
  implied <- marginal_power(design$noncentrality, design$alpha, design_sd(design))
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
  check_design_parts(design, arg)
  invisible(design)
}

# The parts a kind of design adds to the common ones, checked by its own
# method where it is made (a trial design by design_trial()'s file).
check_design_parts <- function(design, arg) UseMethod("check_design_parts")

#' @export
check_design_parts.default <- function(design, arg) invisible(design)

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
