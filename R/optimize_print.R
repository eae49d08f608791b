# Printing and drawing a graph search.

#' @export
print.varnel_optimization <- function(x, digits = 4, ...) {
  check_optimization_result(x, "x")
  invisible(result_guard(print_optimization_checked(x = x, digits = digits, ...), "x", "a graph search", "printed"))
}

print_optimization_checked <- function(x, digits = 4, ...) {
  check_count(digits, "digits", min = 1, max = 15)
  m <- length(x$graph$weights)
  trace <- x$trace
  cat(sprintf("Graph search over %d hypotheses; objective: %s\n", m, x$objective$label))
  cat(sprintf(
    "%d generations, %d candidates judged on %s trials; stopped: %s.\n",
    max(trace$generation), max(trace$evaluations), count_label(x$settings$n_sim),
    switch(x$stopped,
      patience = sprintf("no gain in %d generations", x$settings$patience),
      generations = "generation limit",
      x$stopped
    )
  ))
  cat("\nBest graph:\n")
  cat(paste0("  ", format(x$graph, digits = 3)[-1]), sep = "\n")
  cat(sprintf(
    "\nObjective on the search trials: %s (biased upward by selection); reference: %s\n",
    formatC(x$search[["optimized"]], format = "f", digits = digits),
    formatC(x$search[["reference"]], format = "f", digits = digits)
  ))
  if (!is.null(x$validation)) {
    v <- x$validation[x$validation$measure == "objective", ]
    cat(sprintf("On %s fresh trials (estimate, standard error):\n", count_label(x$settings$n_validate)))
    labels <- c(
      optimized = "optimized", reference = "reference",
      "optimized - reference" = "optimized - reference (paired)"
    )
    tab <- data.frame(
      estimate = formatC(v$estimate, format = "f", digits = digits),
      se = formatC(v$se, format = "f", digits = digits),
      row.names = labels[v$graph]
    )
    print(tab[c(2, 1, 3), ], right = TRUE)
  }
  invisible(x)
}

count_label <- function(n) formatC(n, format = "d", big.mark = ",")

#' Plot a graph search
#'
#' Draws the best graph of a [graph_optimize()] result and the search's
#' trace: the best score and the median score of the population after
#' each generation's selection against the generation, with the reference's
#' score on the same trials as a dotted line.
#'
#' @param x A `varnel_optimization` from [graph_optimize()].
#' @param which `"graph"`, `"trace"`, or both (side by side).
#' @param ... Passed on to the graph's plot method.
#' @return `x`, invisibly.
#' @export
#' @examples
#' set.seed(2)
#' res <- graph_optimize(design(power = c(0.8, 0.5)), n_sim = 1000,
#'                       generations = 5, n_validate = 0, threads = 1)
#' plot(res, which = "trace")
plot.varnel_optimization <- function(x, which = c("graph", "trace"), ...) {
  check_optimization_result(x, "x")
  invisible(result_guard(plot_optimization_checked(x = x, which = which, ...), "x", "a graph search", "drawn"))
}

plot_optimization_checked <- function(x, which = c("graph", "trace"), ...) {
  if (!is.character(which) || length(which) == 0L || anyNA(which) || !all(which %in% c("graph", "trace"))) {
    varnel_abort("`which` must be \"graph\", \"trace\" or both.", "value")
  }
  which <- unique(which)
  if (length(which) == 2L) {
    old <- graphics::par(mfrow = c(1, 2))
    on.exit(graphics::par(old))
  }
  if ("graph" %in% which) plot(x$graph, ...)
  if ("trace" %in% which) plot_search_trace(x$trace, x$objective$label, x$search[["reference"]])
  invisible(x)
}

plot_search_trace <- function(trace, label, reference) {
  shown <- c(trace$best, trace$median, reference)
  shown <- shown[is.finite(shown)]
  ylim <- if (length(shown)) range(shown) else c(0, 1)
  # Room above the lines for the legend, so it covers none of them.
  ylim[2] <- ylim[2] + 0.3 * max(diff(ylim), 0.01)
  graphics::plot(
    trace$generation, trace$best, type = "n", ylim = ylim,
    xlab = "generation", ylab = "score on the search trials",
    main = "Search trace"
  )
  graphics::mtext(label, side = 3, line = 0.3, cex = 0.8)
  graphics::abline(h = reference, col = "#b2182b", lty = 3, lwd = 1.5)
  graphics::lines(trace$generation, trace$median, col = "grey55", lwd = 1.5, lty = 2)
  graphics::lines(trace$generation, trace$best, col = "#1f4e99", lwd = 2, type = "s")
  key <- function(cex, plot = TRUE) {
    graphics::legend(
      "top", c("best so far", "population median", "reference"),
      col = c("#1f4e99", "grey55", "#b2182b"), lty = c(1, 2, 3), lwd = c(2, 1.5, 1.5), bty = "n",
      horiz = TRUE, cex = cex, seg.len = 1.5, plot = plot
    )
  }
  # Shrunk to fit the plot's width in small figures.
  width <- key(0.8, plot = FALSE)$rect$w
  key(0.8 * min(1, 0.98 * diff(graphics::par("usr")[1:2]) / width))
}

# The parts of a graph_optimize() result that its methods read.
check_optimization_result <- function(x, arg) {
  check_result_parts(x, arg, "a graph search", c(
    trace = "data.frame", objective = "list", settings = "list", stopped = "string", search = "numeric",
    validation = "?data.frame"
  ))
  check_graph(x$graph, sprintf("%s$graph", arg))
  check_result_columns(x$trace, sprintf("%s$trace", arg), c("generation", "evaluations"))
  invisible(x)
}
