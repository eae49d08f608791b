# Printing, subsetting and drawing a scenario grid.

#' @export
print.varnel_power_grid <- function(x, ...) {
  check_grid_result(x, "x")
  invisible(result_guard(print_power_grid_checked(x = x, ...), "x", "a power grid", "printed"))
}

print_power_grid_checked <- function(x, ...) {
  scenarios <- length(unique(x$scenario))
  graphs <- grid_graph_labels(x)
  plural <- function(n, word) sprintf("%d %s%s", n, word, if (n == 1L) "" else "s")
  cat(if (length(graphs)) {
    sprintf(
      "Power grid: %s x %s (%s); estimates with Monte Carlo se\n",
      plural(scenarios, "scenario"), plural(length(graphs), "graph"), paste(graphs, collapse = ", ")
    )
  } else {
    sprintf("Power grid: %s, none with results\n", plural(scenarios, "scenario"))
  })
  if ("error" %in% names(x) && any(!is.na(x$error))) {
    failed <- unique(x$scenario[!is.na(x$error)])
    cat(sprintf("Failed scenario rows (see column `error`): %s\n", paste(failed, collapse = ", ")))
  }
  print(structure(x, class = "data.frame"), ...)
  invisible(x)
}

# Subsets keep the class (and so print and plot) while they keep the
# columns that make a grid; a selection of other columns is a data frame.
#' @export
`[.varnel_power_grid` <- function(x, ...) {
  out <- NextMethod()
  core <- c("scenario", "graph", "measure", "hypothesis", "estimate", "se")
  if (is.data.frame(out) && !all(core %in% names(out))) class(out) <- "data.frame"
  out
}

# The graphs of a grid, without the rows of paired differences "B - A".
grid_graph_labels <- function(x) {
  labels <- unique(x$graph[!is.na(x$graph)])
  pairs <- outer(labels, labels, difference_label)
  setdiff(labels, pairs)
}

#' Plot a scenario grid
#'
#' Draws a measure of a [power_grid()] result against a scenario column,
#' one line per graph, with confidence intervals from the Monte Carlo
#' standard errors as error bars. Other scenario columns that vary give one
#' panel per combination of their values (subset the grid first to show
#' fewer).
#'
#' @param x A `varnel_power_grid` from [power_grid()].
#' @param by The scenario column on the horizontal axis. Defaults to the
#'   first scenario column that varies.
#' @param measure The measure to draw: `"power"` (with `hypothesis`),
#'   `"any"`, `"all"`, `"expected"`, a success criterion, or a measure of a
#'   group sequential design (`"power by analysis k"` with `hypothesis`,
#'   `"stopped by analysis k"`, `"analyses"`, `"information"`). Defaults to
#'   the first success criterion, else `"any"`.
#' @param hypothesis For measures given per hypothesis (`"power"`, `"power
#'   by analysis k"`, and `"information"` with fractions per hypothesis):
#'   the hypothesis, by name. Defaults to the first.
#' @param level Confidence level of the error bars (normal approximation).
#' @param legend Position of the legend (see [graphics::legend()]).
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [power_grid()].
#' @export
#' @examples
#' holm <- graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)))
#' bonferroni <- graph(c(0.5, 0.5), matrix(0, 2, 2))
#' scenarios <- data.frame(power_H1 = c(0.5, 0.6, 0.7, 0.8), power_H2 = 0.7)
#' set.seed(1)
#' grid <- power_grid(list(Holm = holm, Bonferroni = bonferroni), scenarios,
#'                    n_sim = 2000)
#' plot(grid, by = "power_H1", measure = "power", hypothesis = "H2")
plot.varnel_power_grid <- function(x, by = NULL, measure = NULL, hypothesis = NULL,
                                   level = 0.95, legend = "bottomright", ...) {
  check_grid_result(x, "x")
  invisible(result_guard(plot_power_grid_checked(x = x, by = by, measure = measure, hypothesis = hypothesis, level = level, legend = legend, ...), "x", "a power grid", "drawn"))
}

plot_power_grid_checked <- function(x, by = NULL, measure = NULL, hypothesis = NULL,
                                   level = 0.95, legend = "bottomright", ...) {
  columns <- grid_scenario_columns(x)
  if (is.null(by)) by <- grid_default_by(x, columns)
  by <- check_choice(by, "by", columns)
  measures <- unique(x$measure[!is.na(x$measure)])
  # Measures given per hypothesis ("power", and a sequential design's
  # "power by analysis k") take `hypothesis`.
  per_hypothesis <- unique(x$measure[!is.na(x$hypothesis)])
  if (is.null(measure)) {
    criteria <- setdiff(measures, c("power", "any", "all", "expected", per_hypothesis, grid_sequential_measures(measures)))
    measure <- if (length(criteria)) criteria[1] else "any"
  }
  measure <- check_choice(measure, "measure", measures)
  by_hypothesis <- measure %in% per_hypothesis
  if (by_hypothesis) {
    hyps <- unique(x$hypothesis[!is.na(x$hypothesis) & x$measure %in% measure])
    hypothesis <- check_choice(if (is.null(hypothesis)) hyps[1] else hypothesis, "hypothesis", hyps)
  }
  z <- error_bar_z(level)
  graphs <- grid_graph_labels(x)
  keep <- x$measure %in% measure & x$graph %in% graphs &
    (!by_hypothesis | x$hypothesis %in% hypothesis)
  data <- as.data.frame(structure(x, class = "data.frame")[keep, , drop = FALSE])
  panels <- grid_panels(data, by, setdiff(columns, by))
  if (anyDuplicated(data.frame(panels, data[[by]], data$graph))) {
    varnel_abort(sprintf(
      "Several scenarios of `x` share a value of `%s` within a panel (they differ only in list-columns such as `corr`); subset `x` before plotting.",
      by
    ), "value")
  }
  ylab <- switch(if (by_hypothesis && !measure %in% c("power", "information")) "by hypothesis" else measure,
    power = sprintf("Power of %s", hypothesis),
    "by hypothesis" = sprintf("%s, %s", measure, hypothesis),
    any = "P(at least one rejection)",
    all = "P(all rejected)",
    expected = "Expected number of rejections",
    analyses = "Expected number of analyses",
    information = "Expected information fraction at stopping",
    duration = "Expected study duration (months)",
    sprintf("P(%s)", measure)
  )
  draw_grid_panels(data, by, panels, graphs, ylab, z, legend, ...)
  invisible(x)
}

# The measures a group sequential design adds that are no success criteria.
grid_sequential_measures <- function(measures) {
  measures[grepl("^(power|stopped) by analysis [0-9]+$", measures) | measures %in% c("analyses", "information", "duration")]
}

grid_scenario_columns <- function(x) {
  columns <- setdiff(names(x), c(grid_result_columns, "graph"))
  columns[vapply(columns, function(column) is.atomic(x[[column]]), logical(1))]
}

grid_default_by <- function(x, columns) {
  varies <- vapply(columns, function(column) length(unique(x[[column]])) > 1L, logical(1))
  if (!any(varies)) {
    varnel_abort("`x` has no scenario column that varies; give `by`.", "value")
  }
  columns[varies][1]
}

# Panel labels: the other scenario columns that vary for a value of `by`
# (a column that follows `by`, such as a power computed from it, needs no
# panel of its own), as "name = value".
grid_panels <- function(data, by, others) {
  follows_by <- function(column) nrow(unique(data[c(by, column)])) == length(unique(data[[by]]))
  varies <- others[vapply(others, function(column) !follows_by(column), logical(1))]
  if (!length(varies)) return(rep("", nrow(data)))
  parts <- lapply(varies, function(column) paste(column, "=", format(data[[column]], digits = 4, trim = TRUE)))
  labels <- do.call(paste, c(parts, sep = ", "))
  if (length(unique(labels)) > 16L) {
    varnel_abort(sprintf(
      "Plotting against the chosen column needs %d panels (one per value of %s); subset `x` to at most 16.",
      length(unique(labels)), paste0("`", varies, "`", collapse = ", ")
    ), "value")
  }
  labels
}

draw_grid_panels <- function(data, by, panels, graphs, ylab, z, legend, ...) {
  labels <- unique(panels)
  x_values <- data[[by]]
  numeric_by <- is.numeric(x_values)
  levels <- if (numeric_by) NULL else unique(x_values)
  position <- if (numeric_by) x_values else match(x_values, levels)
  span <- diff(range(position))
  if (span == 0) span <- 1
  dodge <- (match(data$graph, graphs) - (length(graphs) + 1) / 2) * span * 0.008
  low <- data$estimate - z * data$se
  high <- data$estimate + z * data$se
  ylim <- range(c(low, high), finite = TRUE)
  colours <- rep_len(grDevices::palette.colors(9L, "Okabe-Ito")[-1L], length(graphs))
  old <- graphics::par(mfrow = panel_layout(length(labels)), mar = c(4.5, 4.5, if (any(nzchar(labels))) 2.5 else 1, 1))
  on.exit(graphics::par(old))
  for (label in labels) {
    graphics::plot(
      if (numeric_by) range(position) else c(0.6, length(levels) + 0.4), ylim, type = "n", xlab = by, ylab = ylab, main = label,
      xaxt = if (numeric_by) "s" else "n", ...
    )
    if (!numeric_by) graphics::axis(1, at = seq_along(levels), labels = levels)
    for (g in seq_along(graphs)) {
      rows <- which(panels == label & data$graph == graphs[g])
      rows <- rows[order(position[rows])]
      at <- position[rows] + dodge[rows]
      graphics::lines(at, data$estimate[rows], col = colours[g], lwd = 2)
      graphics::points(at, data$estimate[rows], col = colours[g], pch = 15 + g %% 4)
      draw_error_bars(at, low[rows], high[rows], span * 0.006, colours[g])
    }
    if (label == labels[1]) {
      graphics::legend(legend, legend = graphs, col = colours, lwd = 2, pch = 15 + seq_along(graphs) %% 4, bg = "white")
    }
  }
}

# Rows and columns for n panels, about as many columns as the device's
# width over its height allows.
panel_layout <- function(n) {
  size <- graphics::par("din")
  columns <- min(n, max(1L, round(sqrt(n * size[1] / size[2]))))
  c(ceiling(n / columns), columns)
}

# The columns of a power_grid() result that its methods read.
check_grid_result <- function(x, arg) {
  check_result_parts(x, arg, "a power grid", c())
  if (!is.data.frame(x)) varnel_abort(sprintf("`%s` must be a power grid (a data frame), not %s.", arg, describe_type(x)), "type")
  check_result_columns(x, arg, c("scenario", "graph", "measure", "hypothesis", "estimate", "se"))
  invisible(x)
}
