# Printing a power simulation.

#' @rdname graph_power
#' @param digits Decimals of the printed estimates and standard errors.
#' @export
print.varnel_power <- function(x, digits = 4, ...) {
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
