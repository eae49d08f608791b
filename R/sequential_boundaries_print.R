# Drawing the group sequential boundaries of graph_boundaries().

#' Plot group sequential boundaries
#'
#' Draws the z boundaries of each hypothesis across the information
#' fractions of its analyses, one panel per hypothesis and one line per
#' level it can reach (its initial level solid and thick, the others
#' thinner, labelled by level). For the result of a sequential
#' [graph_test()], the observed z statistics `qnorm(p, lower.tail = FALSE)`
#' are added as points (filled where the hypothesis was rejected). Infinite
#' boundaries (analyses where nothing is spent) are left out.
#'
#' @param x A `varnel_boundaries` from [graph_boundaries()], or a
#'   `varnel_sequential_test` from [graph_test()].
#' @param main Title.
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @export
#' @examples
#' b <- graph_boundaries(graph_two_doses(), design_sequential(c(1/3, 2/3, 1)))
#' plot(b)
plot.varnel_boundaries <- function(x, main = "Group sequential boundaries", observed = NULL, ...) {
  check_boundaries_result(x, "x")
  invisible(result_guard(plot_boundaries_checked(x = x, main = main, observed = observed, ...), "x", "a table of boundaries", "drawn"))
}

plot_boundaries_checked <- function(x, main = "Group sequential boundaries", observed = NULL, ...) {
  hyps <- unique(x$hypothesis)
  finite <- c(x$z[is.finite(x$z)], if (!is.null(observed)) observed$z[is.finite(observed$z)])
  # With no finite boundary (nothing is spent at any level drawn) the
  # panels stay empty on the usual scale.
  ylim <- if (length(finite)) range(finite) else c(0, 4)
  ylim <- c(max(ylim[1], -1), min(ylim[2], 8))
  if (ylim[1] >= ylim[2]) ylim <- ylim[1] + c(-0.5, 0.5)
  cols <- ceiling(sqrt(length(hyps)))
  old <- graphics::par(mfrow = c(ceiling(length(hyps) / cols), cols), mar = c(4, 4, 2.5, 1), oma = c(0, 0, 2, 0))
  on.exit(graphics::par(old))
  for (h in hyps) {
    rows <- x[x$hypothesis == h, ]
    graphics::plot(NA, xlim = c(0, 1.22), ylim = ylim, xlab = "information fraction", ylab = "z boundary", main = h)
    levels <- unique(rows$level)
    if (!any(is.finite(rows$z))) {
      graphics::text(0.61, mean(ylim), "no finite boundary: nothing is spent", col = "grey40")
    }
    palette <- grDevices::hcl.colors(max(length(levels), 2L), "Dark 3")
    for (i in seq_along(levels)) {
      r <- rows[rows$level == levels[i] & is.finite(rows$z), ]
      if (!nrow(r)) next
      initial <- r$initial[1]
      graphics::lines(r$fraction, r$z, type = "b", pch = 16, cex = 0.7, col = palette[i], lwd = if (initial) 2.5 else 1)
      graphics::text(max(r$fraction) + 0.01, r$z[nrow(r)], format(signif(levels[i], 3)), pos = 4, cex = 0.7, col = palette[i])
    }
    if (!is.null(observed)) {
      o <- observed[observed$hypothesis == h & is.finite(observed$z), ]
      graphics::points(o$fraction, pmin(o$z, ylim[2]), pch = ifelse(o$rejected, 19, 1), cex = 1.2)
    }
  }
  graphics::mtext(main, outer = TRUE, font = 2, line = 0.8)
  graphics::mtext(sprintf("lines: boundaries at each reachable level (labelled), thick: initial level%s",
                          if (!is.null(observed)) "; points: observed z, filled once rejected" else ""),
                  outer = TRUE, cex = 0.75, line = -0.3)
  invisible(x)
}

check_boundaries_result <- function(x, arg) {
  if (!is.data.frame(x)) varnel_abort(sprintf("`%s` must be a table of boundaries (a data frame), not %s.", arg, describe_type(x)), "type")
  check_result_columns(x, arg, c("hypothesis", "level", "initial", "analysis", "fraction", "z", "nominal_p"))
  invisible(x)
}
