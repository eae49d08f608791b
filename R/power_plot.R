# Drawing a power simulation: estimates with confidence intervals.

#' Plot simulated power
#'
#' Bars of the simulated probability of each measure: the power of each
#' hypothesis, "any" (at least one rejection), "all" and each success
#' criterion, one bar per graph within each group, with error bars of
#' plus and minus `z` standard errors (by default about 95% confidence
#' intervals). The expected number of rejections is on another scale and
#' left out. Base graphics; works on any device.
#'
#' @param x A `varnel_power` result of [graph_power()].
#' @param z Half-width of the error bars in standard errors.
#' @param col Colours of the graphs' bars.
#' @param main Title.
#' @param ... Passed on to [graphics::barplot()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' holm <- graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)))
#' fixed <- graph(c(1, 0), rbind(c(0, 1), c(0, 0)))
#' set.seed(1)
#' d <- design(power = c(0.9, 0.7))
#' pw <- graph_power(list(holm = holm, fixed_sequence = fixed), d, n_sim = 1e4)
#' plot(pw)
plot.varnel_power <- function(x, z = stats::qnorm(0.975), col = NULL, main = NULL, ...) {
  check_number(z, "z", 0, Inf)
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
