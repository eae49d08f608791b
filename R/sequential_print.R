# Printing and drawing group sequential designs, their boundaries and the
# result of a sequential graph_test().

#' @export
print.varnel_spending <- function(x, ...) {
  check_spending_result(x, "x")
  invisible(result_guard(print_spending_checked(x = x, ...), "x", "a spending function", "printed"))
}

print_spending_checked <- function(x, ...) {
  cat(sprintf("Alpha-spending function: %s\n", x$label))
  invisible(x)
}

#' @export
print.varnel_sequential <- function(x, ...) {
  x <- check_sequential(x, "x")
  cat(sprintf("Group sequential design with %d analyses\n", x$analyses))
  if (is.matrix(x$fractions)) {
    cat("Information fractions (per hypothesis):\n")
    print(x$fractions)
  } else {
    cat(sprintf("Information fractions: %s\n", paste(format(x$fractions, digits = 4), collapse = ", ")))
  }
  labels <- vapply(x$spending, `[[`, "", "label")
  given <- base::names(x$spending)
  cat(sprintf("Spending: %s\n", if (length(labels) == 1L) labels else {
    paste(sprintf("%s %s", if (is.null(given)) paste0("#", seq_along(labels)) else given, labels), collapse = "; ")
  }))
  invisible(x)
}

#' @export
print.varnel_sequential_test <- function(x, digits = 4, ...) {
  check_sequential_test_result(x, "x")
  invisible(result_guard(print_sequential_test_checked(x = x, digits = digits, ...), "x", "a sequential test result", "printed"))
}

print_sequential_test_checked <- function(x, digits = 4, ...) {
  check_count(digits, "digits", min = 1, max = 15)
  names <- hypothesis_names(x$graph)
  cat(sprintf(
    "Group sequential shortcut test of a graph over %d hypotheses at alpha = %s (%d of %d analyses done)\n",
    length(names), format(x$alpha), x$analyses_done, nrow(x$p)
  ))
  for (k in seq_len(x$analyses_done)) {
    steps <- x$steps[x$steps$analysis == k, ]
    fractions <- unique(x$steps$analysis)
    cat(sprintf("\nAnalysis %d\n", k))
    table <- data.frame(
      step = steps$step, hypothesis = steps$hypothesis,
      level = format_number(steps$level, digits),
      boundary_z = formatC(steps$boundary_z, format = "f", digits = 3),
      boundary_p = format(signif(steps$boundary_p, digits)),
      p = format(signif(steps$p, digits)),
      rejected = ifelse(steps$rejected, "yes", ""),
      stringsAsFactors = FALSE
    )
    print(table, right = TRUE, row.names = FALSE)
  }
  cat("\n")
  summary <- data.frame(
    weight = format_number(x$graph$weights, digits),
    rejected = ifelse(x$rejected, sprintf("at analysis %d", x$analysis), "no"),
    sequential_p = if (is.null(x$adjusted_p)) "" else format(signif(x$adjusted_p, digits)),
    row.names = names
  )
  print(summary, right = TRUE)
  if (!is.null(x$repeated_p)) cat("\nRepeated p-values per analysis are in `$repeated_p`, every comparison in `$steps`.\n")
  invisible(x)
}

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

#' @rdname plot.varnel_boundaries
#' @param observed Internal: observed z statistics to add.
#' @export
plot.varnel_sequential_test <- function(x, main = "Boundaries and observed z statistics", ...) {
  check_sequential_test_result(x, "x")
  invisible(result_guard(plot_sequential_test_checked(x = x, main = main, ...), "x", "a sequential test result", "drawn"))
}

plot_sequential_test_checked <- function(x, main = "Boundaries and observed z statistics", ...) {
  names <- hypothesis_names(x$graph)
  b <- graph_boundaries(x$graph, x$sequential, x$alpha)
  fractions <- tapply(b$fraction, list(b$analysis, b$hypothesis), `[`, 1)
  done <- seq_len(x$analyses_done)
  observed <- data.frame(
    hypothesis = rep(names, each = length(done)),
    fraction = as.vector(fractions[done, names, drop = FALSE]),
    z = as.vector(stats::qnorm(x$p[done, , drop = FALSE], lower.tail = FALSE)),
    rejected = as.vector(outer(done, names, function(k, h) !is.na(x$analysis[h]) & x$analysis[h] <= k)),
    stringsAsFactors = FALSE
  )
  plot.varnel_boundaries(b, main = main, observed = observed)
  invisible(x)
}

check_spending_result <- function(x, arg) {
  check_result_parts(x, arg, "a spending function", c(label = "string", fn = "function"))
  invisible(x)
}

# The parts of a sequential graph_test() result that its methods read.
check_sequential_test_result <- function(x, arg) {
  check_result_parts(x, arg, "a sequential test result", c(
    rejected = "logical", analysis = "numeric", steps = "data.frame", p = "matrix", alpha = "number",
    analyses_done = "count", adjusted_p = "?numeric", repeated_p = "?matrix"
  ))
  check_graph(x$graph, sprintf("%s$graph", arg))
  check_sequential(x$sequential, sprintf("%s$sequential", arg))
  check_result_columns(x$steps, sprintf("%s$steps", arg),
                       c("analysis", "step", "hypothesis", "level", "boundary_z", "boundary_p", "p", "rejected"))
  invisible(x)
}

check_boundaries_result <- function(x, arg) {
  if (!is.data.frame(x)) varnel_abort(sprintf("`%s` must be a table of boundaries (a data frame), not %s.", arg, describe_type(x)), "type")
  check_result_columns(x, arg, c("hypothesis", "level", "initial", "analysis", "fraction", "z", "nominal_p"))
  invisible(x)
}
