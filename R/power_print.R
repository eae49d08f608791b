# Printing a power simulation.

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
  if (is_simulator(x$design)) {
    cat(sprintf("Trials from %s.\n\n", x$design$label))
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
