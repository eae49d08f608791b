# Printing and drawing the result of a sequential graph_test(): the
# comparisons of every analysis, and the boundaries with the observed z
# statistics.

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
