# Printing and drawing a power simulation: estimates with confidence
# intervals, and the power by analysis of a group sequential simulation.

#' @rdname graph_power
#' @param digits Decimals of the printed estimates and standard errors.
#' @export
print.varnel_power <- function(x, digits = 4, ...) {
  check_power_result(x, "x")
  invisible(result_guard(print_power_checked(x = x, digits = digits, ...), "x", "a power simulation", "printed"))
}

print_power_checked <- function(x, digits = 4, ...) {
  check_count(digits, "digits", min = 0, max = 15)
  cat(sprintf(
    "Power by simulation: %s trials, %s test, one-sided alpha = %s.\n",
    format(x$n_sim, big.mark = ",", scientific = FALSE), x$test, format(x$design$alpha)
  ))
  if (identical(x$simulation, "patients")) {
    cat("Trials simulated patient by patient; boundaries from each trial's observed information.\n")
  }
  if (is_simulator(x$design)) {
    cat(sprintf("Trials from %s.\n\n", x$design$label))
  } else if (!is.null(x$events$final_analysis)) {
    # A hypothesis of an event-driven design is described at its own final
    # analysis: one tested at the first analysis only has no statistic at
    # the last.
    at <- x$events$final_analysis[base::names(x$design$power)]
    cat(sprintf(
      "Marginal power, each hypothesis alone at alpha at its own final analysis:\n%s; %s there.\n\n",
      paste(sprintf("%s %s (analysis %d)", base::names(x$design$power), format(round(x$design$power, 3)), at),
            collapse = ", "),
      describe_corr(x$design$corr)
    ))
  } else {
    cat(sprintf(
      "Marginal power %s; %s.\n\n",
      paste(sprintf("%s %s", base::names(x$design$power), format(round(x$design$power, 3))), collapse = ", "),
      describe_corr(x$design$corr)
    ))
  }
  print(power_matrix(x$table, digits), quote = FALSE, right = TRUE)
  cat("\nEstimate (Monte Carlo standard error). any: at least one hypothesis rejected;\n")
  cat("all: every hypothesis rejected; expected: mean number of rejections.\n")
  if (!is.null(x$sequential)) {
    cat("power by analysis k: rejected by analysis k; stopped by analysis k: the trial stopped there\n")
    cat("or earlier; analyses: mean number of analyses run; information: mean information fraction\n")
    cat("at the analysis where the trial stopped.\n")
  }
  if (identical(x$simulation, "patients")) {
    cat("duration: mean calendar time of the last analysis run; `x$analyses`: time, patients and events by analysis.\n")
  }
  if (length(x$graphs) > 1L) cat("Differences are paired: the graphs were tested on the same trials.\n")
  invisible(x)
}

# The tidy table as a character matrix: one row per measure, one column
# per graph and per difference, cells "estimate (se)".
power_matrix <- function(table, digits) {
  labels <- ifelse(is.na(table$hypothesis), table$measure, paste(table$measure, table$hypothesis))
  columns <- unique(table$graph)
  rows <- unique(labels)
  estimate <- formatC(table$estimate, format = "f", digits = digits)
  signed <- grepl(difference_separator, table$graph, fixed = TRUE)
  estimate[signed] <- formatC(table$estimate[signed], format = "f", digits = digits, flag = "+")
  cells <- sprintf("%s (%s)", estimate, formatC(table$se, format = "f", digits = digits))
  out <- matrix("", length(rows), length(columns), dimnames = list(rows, columns))
  out[cbind(match(labels, rows), match(table$graph, columns))] <- cells
  out
}

#' Plot simulated power
#'
#' With `which = "measures"` (the default), bars of the simulated
#' probability of each measure: the power of each hypothesis, "any" (at
#' least one rejection), "all" and each success criterion, one bar per
#' graph within each group, with error bars of `level` confidence intervals
#' (normal approximation). The expected number of rejections is on another
#' scale and left out.
#'
#' With `which = "analyses"`, for a simulation of a group sequential design
#' (`graph_power(sequential = )`): the probability of rejecting each
#' hypothesis by each analysis (the measures `"power by analysis k"`, and
#' at the last analysis the power), one line per hypothesis and one panel
#' per graph, with the same error bars (shifted a little sideways so that
#' they do not hide each other). The x axis is the information fraction
#' when the analyses fall at fractions common to all hypotheses, else the
#' analysis. The curves rise as the trial goes on; how early they rise
#' shows how much power the graph spends at the interim analyses.
#'
#' Base graphics; works on any device.
#'
#' @param x A `varnel_power` result of [graph_power()].
#' @param level Confidence level of the error bars.
#' @param col Colours: of the graphs' bars, or with `which = "analyses"` of
#'   the hypotheses' lines.
#' @param main Title.
#' @param which What to draw: `"measures"` (bars of every measure) or
#'   `"analyses"` (the power by analysis of a sequential simulation; any
#'   other result is refused).
#' @param ... Passed on to [graphics::barplot()] with `which = "measures"`;
#'   ignored otherwise.
#' @param z,type Deprecated: `z`, the half-width of the error bars in
#'   standard errors, is now given as `level`; `type` is now `which`. They
#'   still work, with a warning.
#' @return `x`, invisibly.
#' @export
#' @examples
#' holm <- graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)))
#' fixed <- graph(c(1, 0), rbind(c(0, 1), c(0, 0)))
#' set.seed(1)
#' d <- design(power = c(0.9, 0.7))
#' pw <- graph_power(list(holm = holm, fixed_sequence = fixed), d, n_sim = 1e4)
#' plot(pw)
#'
#' # A group sequential design with analyses at a third, two thirds and all
#' # of the information: the power by analysis
#' set.seed(1)
#' gs <- graph_power(list(holm = holm, fixed_sequence = fixed), d, n_sim = 1e4,
#'                   sequential = design_sequential(c(1/3, 2/3, 1)))
#' plot(gs, which = "analyses")
plot.varnel_power <- function(x, level = 0.95, col = NULL, main = NULL, which = "measures", ...,
                              z = NULL, type = NULL) {
  check_power_result(x, "x")
  invisible(result_guard(
    plot_power_checked(x = x, level = level, col = col, main = main, which = which, ..., z = z, type = type),
    "x", "a power simulation", "drawn"
  ))
}

plot_power_checked <- function(x, level = 0.95, col = NULL, main = NULL, which = "measures", ...,
                               z = NULL, type = NULL) {
  z <- error_bar_z(level, z)
  arg <- "which"
  if (!is.null(type)) {
    warn_deprecated("type", "which")
    which <- type
    arg <- "type"
  }
  which <- check_choice(which, arg, c("measures", "analyses"))
  if (which == "analyses") {
    plot_power_by_analysis(x, z, col, main)
    return(invisible(x))
  }
  table <- x$table[x$table$graph %in% base::names(x$graphs) & x$table$measure %in% c("power", "any", "all", x$criteria), ]
  labels <- ifelse(table$measure == "power", table$hypothesis, table$measure)
  groups <- unique(labels)
  graphs <- base::names(x$graphs)
  estimate <- se <- matrix(NA_real_, length(graphs), length(groups), dimnames = list(graphs, groups))
  index <- cbind(match(table$graph, graphs), match(labels, groups))
  estimate[index] <- table$estimate
  se[index] <- table$se
  if (is.null(col)) col <- grDevices::hcl.colors(max(length(graphs), 2L), "Dark 3")[seq_along(graphs)]
  if (is.null(main)) {
    main <- sprintf("Power by simulation (%s trials)", format(x$n_sim, big.mark = ",", scientific = FALSE))
  }
  old <- graphics::par(mar = c(4.5, 4.5, 3, 1) + 0.1)
  on.exit(graphics::par(old))
  mids <- graphics::barplot(
    estimate, beside = TRUE, col = col, border = NA, ylim = c(0, 1.12), yaxt = "n",
    names.arg = rep("", length(groups)), ylab = "Probability of rejection", main = main, ...
  )
  graphics::axis(2, at = seq(0, 1, 0.2), las = 1)
  graphics::abline(h = 0)
  group_labels(groups, colMeans(mids), spacing = length(graphs) + 1)
  # A dotted line between the hypotheses' power and the other measures.
  n_hyp <- sum(table$measure == "power" & table$graph == graphs[1])
  if (n_hyp < length(groups)) {
    between <- mean(c(max(mids[, n_hyp]), min(mids[, n_hyp + 1])))
    graphics::segments(between, 0, between, 1, lty = 3, col = "grey50")
  }
  low <- pmax(estimate - z * se, 0)
  high <- pmin(estimate + z * se, 1)
  shown <- is.finite(low) & high > low
  cap <- 0.15 * min(diff(sort(mids)), 1)
  draw_error_bars(mids[shown], low[shown], high[shown], cap, "black")
  graphics::mtext(
    sprintf("power of each hypothesis, any, all%s; bars +/- %s SE", if (length(x$criteria)) ", success criteria" else "", format(round(z, 2))),
    side = 1, line = 2.8, cex = 0.8
  )
  graphics::legend("top", legend = graphs, fill = col, border = NA, horiz = TRUE, bty = "n", cex = 0.9)
  invisible(x)
}

# Labels under the bar groups: on one line when they fit, else alternately
# on two lines, shrunk if even that is too tight or if the outer labels
# would run past the edges of the figure.
group_labels <- function(labels, at, spacing) {
  widths <- graphics::strwidth(labels, units = "user")
  widest <- max(widths)
  stagger <- widest > 0.95 * spacing
  edges <- graphics::grconvertX(c(0, 1), from = "ndc", to = "user")
  room <- c(at[1] - edges[1], edges[2] - at[length(at)])
  cex <- min(1, 0.95 * spacing * (if (stagger) 2 else 1) / widest,
             1.9 * room / widths[c(1, length(widths))])
  line <- if (stagger) rep_len(c(0.2, 1.1), length(labels)) else rep(0.5, length(labels))
  graphics::mtext(labels, side = 1, at = at, line = line, cex = cex)
}

# The power by analysis of a sequential simulation: one panel per graph,
# one line per hypothesis through its probability of rejection by each
# analysis (the last one its power), error bars of +/- z SE dodged
# sideways per hypothesis, and the hypotheses' legend in a strip of its own
# under the panels, where it covers nothing.
plot_power_by_analysis <- function(x, z, col, main) {
  if (is.null(x$sequential)) {
    varnel_abort(
      "`which` is \"analyses\", but `x` is not a simulation of a group sequential design; run graph_power() with `sequential = design_sequential(...)`, or use which = \"measures\".",
      "type"
    )
  }
  graphs <- base::names(x$graphs)
  table <- x$table
  hyps <- table$hypothesis[table$measure == "power" & table$graph == graphs[1]]
  splan <- sequential_plan(x$sequential, hyps)
  K <- splan$K
  m <- length(hyps)
  measures <- c(sprintf("power by analysis %d", seq_len(K - 1L)), "power")
  shown <- table[table$graph %in% graphs & table$measure %in% measures & !is.na(table$hypothesis), ]
  estimate <- se <- array(NA_real_, c(K, m, length(graphs)))
  index <- cbind(match(shown$measure, measures), match(shown$hypothesis, hyps), match(shown$graph, graphs))
  estimate[index] <- shown$estimate
  se[index] <- shown$se
  common <- splan$common
  at <- if (common) splan$fractions[, 1] else seq_len(K)
  pad <- if (common) 0.1 * max(1 - at[1], 0.5) else 0.3
  xlim <- c(at[1] - pad, at[K] + pad)
  dodge <- min(0.012, 0.05 / m) * diff(xlim) * (seq_len(m) - (m + 1) / 2)
  if (is.null(col)) col <- grDevices::hcl.colors(max(m, 2L), "Dark 3")[seq_len(m)]
  col <- rep_len(col, m)
  pch <- rep_len(c(16, 17, 15, 18, 1, 2, 0, 5), m)
  if (is.null(main)) {
    main <- sprintf("Power by analysis (%s trials)", format(x$n_sim, big.mark = ",", scientific = FALSE))
  }

  n_cols <- if (length(graphs) <= 3L) length(graphs) else ceiling(sqrt(length(graphs)))
  n_rows <- ceiling(length(graphs) / n_cols)
  legend_cols <- ceiling(m / ceiling(m / 6))
  old <- graphics::par(c("mfrow", "mar", "omi", "cex", "mex"))
  on.exit(graphics::par(old))
  graphics::par(mfrow = c(1, 1), mar = c(if (common) 5 else 4.2, 4.2, 2.2, 2.2), omi = c(0, 0, 0.6, 0))
  cells <- rbind(matrix(seq_len(n_rows * n_cols), n_rows, n_cols, byrow = TRUE), n_rows * n_cols + 1L)
  graphics::layout(cells, heights = c(rep(1, n_rows), graphics::lcm(0.9 + 0.5 * ceiling(m / legend_cols))))
  # layout() shrinks the text for the legend's row too; shrink it for the
  # panels only
  shrink <- if (n_rows * n_cols == 1L) 1 else if (n_rows == 1L) 0.83 else 0.7
  graphics::par(cex = shrink, mex = shrink)
  for (g in seq_len(n_rows * n_cols)) {
    if (g > length(graphs)) {
      graphics::plot.new()
      next
    }
    graphics::plot(NA, xlim = xlim, ylim = c(0, 1), xaxt = "n", yaxt = "n", main = graphs[g],
                   xlab = "", ylab = "cumulative power")
    graphics::abline(v = at, col = "grey90")
    graphics::axis(2, at = seq(0, 1, 0.2), las = 1)
    if (common) {
      graphics::axis(1, at = at, labels = format(round(at, 3), drop0trailing = TRUE))
      graphics::axis(1, at = at, labels = sprintf("analysis %d", seq_len(K)), tick = FALSE, line = 0.9,
                     cex.axis = 0.75, col.axis = "grey35")
      graphics::title(xlab = "information fraction", line = 3.4)
    } else {
      graphics::axis(1, at = at, labels = seq_len(K))
      graphics::title(xlab = "analysis", line = 2.6)
    }
    for (j in seq_len(m)) {
      p <- estimate[, j, g]
      graphics::lines(at + dodge[j], p, col = col[j], lwd = 2)
      graphics::points(at + dodge[j], p, col = col[j], pch = pch[j], cex = 1.1)
      low <- pmax(p - z * se[, j, g], 0)
      high <- pmin(p + z * se[, j, g], 1)
      bars <- is.finite(low) & high > low
      draw_error_bars((at + dodge[j])[bars], low[bars], high[bars], 0.004 * diff(xlim), col[j])
    }
  }
  graphics::par(mar = c(0, 0, 0, 0), cex = 1, mex = 1)
  graphics::plot.new()
  graphics::legend("center", legend = hyps, col = col, pch = pch, lwd = 2, ncol = legend_cols, bty = "n",
                   cex = max(shrink, 0.83))
  graphics::mtext(main, outer = TRUE, font = 2, line = 1.6, cex = 1.2)
  graphics::mtext(sprintf("probability of rejecting each hypothesis by each analysis (at the last: its power); bars +/- %s SE",
                          format(round(z, 2))), outer = TRUE, cex = 0.75, line = 0.4)
  invisible(x)
}

# The parts of a graph_power() result that its methods read, checked
# before printing or drawing (results are lists that can be edited).
check_power_result <- function(x, arg) {
  what <- "a power simulation"
  check_result_parts(x, arg, what, c(table = "data.frame", graphs = "list", n_sim = "count", test = "string",
                                     criteria = "?character"))
  check_result_columns(x$table, sprintf("%s$table", arg), c("graph", "measure", "hypothesis", "estimate", "se"))
  for (label in base::names(x$graphs)) {
    if (!is.null(x$graphs[[label]])) check_graph(x$graphs[[label]], sprintf("%s$graphs$%s", arg, label))
  }
  if (!inherits(x$design, "varnel_simulator")) check_design(x$design, sprintf("%s$design", arg))
  if (!is.null(x$sequential)) check_sequential(x$sequential, sprintf("%s$sequential", arg))
  invisible(x)
}
