# Simultaneous lower confidence bounds compatible with the shortcut test of
# a graph (Strassburger and Bretz 2008; Guilbaud 2008).

#' Simultaneous confidence bounds compatible with a graph
#'
#' One-sided lower confidence bounds for the effects `theta_j` whose null
#' hypotheses `theta_j <= 0` a graph tests with its shortcut test
#' (weighted Bonferroni), compatible with its decisions: a hypothesis is
#' rejected exactly when its confidence set `theta_j > L_j` lies above 0,
#' that is when `L_j >= 0`. Following Strassburger and Bretz (2008) and
#' Guilbaud (2008), with `R` the rejected hypotheses, `A` the others and
#' `w(A)` the weights of the graph once `R` is deleted:
#' * if some hypothesis is retained, `L_j = estimate_j - se_j * q(alpha *
#'   w_j(A))` for `j` in `A` (informative, at most 0), and `L_j = 0` for
#'   `j` in `R`;
#' * if all are rejected, `L_j = max(0, estimate_j - se_j * q(alpha * w_j))`
#'   with the initial weights `w`;
#'
#' where `q(a)` is the upper `a` quantile of the standard normal
#' distribution, or of Student's t with `df` degrees of freedom. A weight
#' of 0 gives `-Inf`. The p-values of the test are the upper tail
#' probabilities of `estimate / se`. The bounds hold simultaneously with
#' probability at least `1 - alpha` (for independent or dependent
#' estimates). With one hypothesis they are the usual one-sided bound.
#'
#' @param graph A `varnel_graph`.
#' @param estimate Estimates of the effects, one per hypothesis (names are
#'   matched to the graph's hypotheses).
#' @param se Their standard errors, positive (one per hypothesis, or one
#'   for all).
#' @param df Degrees of freedom of t statistics (one per hypothesis, or one
#'   for all); `Inf` (the default) for z statistics.
#' @param alpha One-sided overall level, in (0, 1).
#' @return A data frame with one row per hypothesis: `hypothesis`,
#'   `estimate`, `se`, `df`, `p` (the p-value tested), `rejected`, `level`
#'   (the level `alpha * w` the bound uses; `NA` where the bound is 0 by
#'   rejection) and `lower`, the lower confidence bound.
#' @references Strassburger K, Bretz F (2008). Compatible simultaneous lower
#'   confidence bounds for the Holm procedure and other Bonferroni-based
#'   closed tests. *Statistics in Medicine* 27(24), 4914-4927.
#'
#'   Guilbaud O (2008). Simultaneous confidence regions corresponding to
#'   Holm's step-down procedure and other closed-testing procedures.
#'   *Biometrical Journal* 50(5), 678-692.
#'
#'   Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical approach to
#'   sequentially rejective multiple test procedures. *Statistics in
#'   Medicine* 28(4), 586-604. \doi{10.1002/sim.3495}
#' @seealso [graph_test()]
#' @export
#' @examples
#' g <- graph_two_doses()
#' graph_ci(g, estimate = c(0.5, 0.3, 0.6, 0.1), se = 0.2)
#' graph_ci(g, estimate = c(0.5, 0.3, 0.6, 0.1), se = 0.2, df = 60)
graph_ci <- function(graph, estimate, se, df = Inf, alpha = 0.025) {
  check_graph(graph)
  names <- hypothesis_names(graph)
  m <- length(names)
  estimate <- per_hypothesis(estimate, "estimate", names, lower = -Inf, open = FALSE)
  se <- per_hypothesis(se, "se", names, lower = 0, open = TRUE, recycle = TRUE)
  df <- per_hypothesis(df, "df", names, lower = 0, open = TRUE, recycle = TRUE, finite = FALSE)
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  p <- stats::pt(estimate / se, df, lower.tail = FALSE)
  walk <- shortcut_walk(graph, p, alpha)
  rejected <- walk$rejected
  w <- if (all(rejected)) graph$weights else walk$weights
  level <- alpha * w
  lower <- estimate - se * stats::qt(level, df, lower.tail = FALSE)
  if (all(rejected)) {
    lower <- pmax(lower, 0)
  } else {
    lower[rejected] <- 0
    level[rejected] <- NA
  }
  data.frame(
    hypothesis = names, estimate = unname(estimate), se = unname(se), df = unname(df),
    p = unname(p), rejected = unname(rejected), level = unname(level), lower = unname(lower),
    stringsAsFactors = FALSE
  )
}

# One number per hypothesis (or one for all when `recycle`), in the graph's
# order when named, above `lower`.
per_hypothesis <- function(x, arg, names, lower, open, recycle = FALSE, finite = TRUE) {
  m <- length(names)
  if (!is.numeric(x) || !is_plain_vector(x) || !(length(x) == m || (recycle && length(x) == 1L))) {
    varnel_abort(sprintf(
      "`%s` must be a numeric vector of %d values (one per hypothesis)%s, not %s.",
      arg, m, if (recycle) " or a single value" else "", describe_type(x)
    ), "type")
  }
  if (length(x) == 1L && m > 1L) x <- rep(x, m)
  if (!is.null(base::names(x))) {
    if (!setequal(base::names(x), names) || anyDuplicated(base::names(x))) {
      varnel_abort(sprintf(
        "The names of `%s` (%s) must be the graph's hypothesis names (%s).",
        arg, paste(base::names(x), collapse = ", "), paste(names, collapse = ", ")
      ), "names")
    }
    x <- x[names]
  }
  bad <- which(is.na(x) | (finite & !is.finite(x)) | (if (open) x <= lower else x < lower))
  if (length(bad)) {
    varnel_abort(sprintf(
      "`%s[%d]` is %s; it must be %s%s.", arg, bad[1], show_value(x[bad[1]]),
      if (finite) "finite" else "a number", if (lower > -Inf) sprintf(" and above %s", lower) else ""
    ), "value")
  }
  stats::setNames(as.double(x), names)
}
