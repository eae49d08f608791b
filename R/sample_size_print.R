# Printing and drawing sample-size searches.

#' @rdname graph_sample_size
#' @param x A `varnel_sample_size` result.
#' @param digits Decimals of the printed estimates and standard errors.
#' @param ... Ignored.
#' @export
print.varnel_sample_size <- function(x, digits = 4, ...) {
  check_sample_size_result(x, "x")
  invisible(result_guard(print_sample_size_checked(x = x, digits = digits, ...), "x", "a sample-size search", "printed"))
}

print_sample_size_checked <- function(x, digits = 4, ...) {
  check_count(digits, "digits", min = 0, max = 15)
  measure <- if (x$measure == "expected") "expected number of rejections" else sprintf("probability of \"%s\"", x$measure)
  cat(sprintf(
    "Sample size by simulation: %s trials shared by every graph and size, %s test, one-sided alpha = %s.\n",
    format(x$n_sim, big.mark = ",", scientific = FALSE), x$test, format(x$alpha)
  ))
  cat(sprintf("Smallest n with %s >= %s; n counts %s.\n\n", measure, format(x$target), x$unit))
  t <- x$table
  f <- function(e, s) ifelse(is.na(e), "", sprintf("%s (%s)", formatC(e, format = "f", digits = digits), formatC(s, format = "f", digits = digits)))
  shown <- data.frame(
    n = ifelse(t$reached, format(t$n, scientific = FALSE), sprintf("> %s", format(x$max_n, scientific = FALSE))),
    check.names = FALSE, row.names = t$graph
  )
  if (any(!is.na(t$total))) shown$total <- ifelse(t$reached, format(round(t$total, 1), scientific = FALSE), "")
  shown[["at n"]] <- f(t$estimate, t$se)
  shown[["at n-1"]] <- f(t$estimate_below, t$se_below)
  shown[["at n+1"]] <- f(t$estimate_above, t$se_above)
  shown[["interval"]] <- ifelse(
    t$reached, sprintf("%s-%s", format(t$lower, scientific = FALSE), format(t$upper, scientific = FALSE)), ""
  )
  print(shown, right = TRUE)
  cat("\nEstimate (Monte Carlo standard error) at n, n - 1 and n + 1 on the same trials;\n")
  cat(sprintf("interval: the sizes these trials cannot rule out as the answer (estimates within %s SE).\n", format(round(x$z, 2))))
  print_sized_constraints(x)
  if (!is.null(x$saving)) {
    s <- x$saving
    best <- s$best[1]
    others <- s[s$graph != best, , drop = FALSE]
    cat(sprintf("Best: %s. ", best))
    cat(paste(sprintf(
      "%s needs %s more (%s%%)", others$graph, format(others$extra_n, scientific = FALSE),
      formatC(others$percent, format = "f", digits = 1)
    ), collapse = "; "), ".\n", sep = "")
  }
  if (!is.null(x$curve)) {
    cat("\nPower curve on the same trials:\n")
    curve <- x$curve
    wide <- matrix(
      f(curve$estimate, curve$se), ncol = length(x$graphs),
      dimnames = list(format(unique(curve$n), scientific = FALSE), base::names(x$graphs))
    )
    print(wide, quote = FALSE, right = TRUE)
  }
  invisible(x)
}

#' Plot a sample-size search
#'
#' The power curve of each graph (the measure against the sample size, on
#' the same trials) with error bars of `level` confidence intervals (normal
#' approximation),
#' the target as a horizontal line and each graph's sample size as a
#' vertical line. Base graphics.
#'
#' @param x A `varnel_sample_size` result of [graph_sample_size()] with a
#'   curve.
#' @param level Confidence level of the error bars.
#' @param col Colours of the graphs.
#' @param main Title.
#' @param ... Passed on to [graphics::plot()].
#' @param z Deprecated: the half-width of the error bars in standard
#'   errors, now given as `level`. It still works, with a warning.
#' @return `x`, invisibly.
#' @export
#' @examples
#' d <- design_trial(endpoint_continuous(delta = c(0.5, 0.4)), n = 50)
#' holm <- graph_bonferroni_holm(c(0.5, 0.5), names = c("H1", "H2"))
#' fixed <- graph_fixed_sequence(2, names = c("H1", "H2"))
#' set.seed(1)
#' ss <- graph_sample_size(list(holm = holm, fixed = fixed), d, n_sim = 1e4, threads = 1)
#' plot(ss)
plot.varnel_sample_size <- function(x, level = 0.95, col = NULL, main = NULL, ..., z = NULL) {
  check_sample_size_result(x, "x")
  invisible(result_guard(plot_sample_size_checked(x = x, level = level, col = col, main = main, ..., z = z),
                         "x", "a sample-size search", "drawn"))
}

plot_sample_size_checked <- function(x, level = 0.95, col = NULL, main = NULL, ..., z = NULL) {
  z <- error_bar_z(level, z)
  if (is.null(x$curve)) {
    varnel_abort("`x` has no power curve; run graph_sample_size() with `sizes` NULL or a vector of sizes.", "value")
  }
  graphs <- base::names(x$graphs)
  if (is.null(col)) col <- grDevices::hcl.colors(max(length(graphs), 2L), "Dark 3")[seq_along(graphs)]
  if (is.null(main)) {
    main <- sprintf("Sample size by simulation (%s trials)", format(x$n_sim, big.mark = ",", scientific = FALSE))
  }
  curve <- x$curve
  ylab <- if (x$measure == "expected") "Expected number of rejections" else sprintf("Probability of \"%s\"", x$measure)
  high <- if (x$measure == "expected") max(curve$estimate + z * curve$se, x$target) else 1
  old <- graphics::par(mar = c(4.5, 4.5, 3, 1) + 0.1)
  on.exit(graphics::par(old))
  graphics::plot(
    range(curve$n), c(min(curve$estimate - z * curve$se, x$target), high), type = "n",
    xlab = sprintf("n (%s)", x$unit), ylab = ylab, main = main, las = 1, ...
  )
  graphics::abline(h = x$target, lty = 2, col = "grey40")
  width <- diff(range(curve$n))
  for (k in seq_along(graphs)) {
    part <- curve[curve$graph == graphs[k], ]
    graphics::lines(part$n, part$estimate, col = col[k], lwd = 2)
    graphics::points(part$n, part$estimate, col = col[k], pch = 19, cex = 0.6)
    draw_error_bars(part$n, part$estimate - z * part$se, part$estimate + z * part$se, 0.004 * width, col[k])
    n <- x$table$n[x$table$graph == graphs[k]]
    if (is.finite(n)) graphics::abline(v = n, lty = 3, col = col[k])
  }
  labels <- sprintf("%s: n = %s", graphs, ifelse(x$table$reached, format(x$table$n, scientific = FALSE), "not reached"))
  graphics::legend("bottomright", legend = labels, col = col, lwd = 2, bty = "n", cex = 0.9)
  graphics::mtext(sprintf("target %s (dashed); bars +/- %s SE", format(x$target), format(round(z, 2))),
                  side = 3, line = 0.3, cex = 0.8)
  invisible(x)
}

# What limits an event-driven search: the constraint that the graphs
# without a size met (their closest design is in `sized`), and the analyses
# of the sized designs whose time a minimum follow-up or gap set.
print_sized_constraints <- function(x) {
  if (is.null(x$sized)) return(invisible())
  if (identical(x$simulation, "patients")) cat("Trials simulated patient by patient.\n")
  short <- x$table$graph[!x$table$reached]
  if (length(short)) {
    cat(sprintf("Not reached within %s (n <= %s) by %s; the closest design, at n = %s, is in `$sized`.\n",
                x$bound, format(x$max_n, scientific = FALSE), paste(short, collapse = ", "),
                format(x$max_n, scientific = FALSE)))
  }
  for (g in base::names(x$sized)) {
    a <- x$sized[[g]]$analyses
    floor <- a$analysis[a$set_by %in% c("follow_up", "gap")]
    if (length(floor)) {
      cat(sprintf("%s: analysis %s at its minimum %s.\n", g, paste(floor, collapse = ", "),
                  paste(unique(sub("_", "-", a$set_by[a$analysis %in% floor])), collapse = " / ")))
    }
  }
  invisible()
}

# The parts of a graph_sample_size() result that its methods read.
check_sample_size_result <- function(x, arg) {
  check_result_parts(x, arg, "a sample-size search", c(
    table = "data.frame", curve = "?data.frame", graphs = "list", measure = "string", n_sim = "count",
    test = "string", alpha = "number", target = "number", unit = "string", max_n = "number", z = "number"
  ))
  check_result_columns(x$table, sprintf("%s$table", arg), c("graph", "n", "reached", "estimate", "se", "lower", "upper"))
  if (!is.null(x$curve)) check_result_columns(x$curve, sprintf("%s$curve", arg), c("graph", "n", "estimate", "se"))
  invisible(x)
}
