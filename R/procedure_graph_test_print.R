# Printing the result of graph_test().

#' @export
print.varnel_test <- function(x, digits = 4, ...) {
  check_test_result(x, "x")
  invisible(result_guard(print_test_checked(x = x, digits = digits, ...), "x", "a test result", "printed"))
}

print_test_checked <- function(x, digits = 4, ...) {
  check_count(digits, "digits", min = 1, max = 15)
  kind <- if (x$test == "shortcut") "Shortcut test" else sprintf(
    "Closure test (%s)", paste(unique(x$tests), collapse = ", ")
  )
  names <- hypothesis_names(x$graph)
  if (!is.matrix(x$rejected)) {
    cat(sprintf("%s of a graph over %d hypotheses at alpha = %s\n\n", kind, length(names), format(x$alpha)))
    table <- data.frame(
      weight = format_number(x$graph$weights, digits),
      p = format_number(x$p, digits),
      adjusted_p = if (is.null(x$adjusted_p)) "" else format_number(x$adjusted_p, digits),
      rejected = x$rejected,
      row.names = names
    )
    print(table, right = TRUE)
    if (x$test == "shortcut" && !is.null(x$order)) {
      cat(sprintf("\nRejected in order: %s\n", if (length(x$order)) paste(x$order, collapse = ", ") else "none"))
    }
    if (!is.null(x$groups) && length(x$groups) > 1) {
      cat(sprintf("\nGroups: %s\n", paste(sprintf("{%s} %s", vapply(x$groups, paste, "", collapse = ", "), x$tests), collapse = "; ")))
    }
  } else {
    n <- nrow(x$rejected)
    cat(sprintf("%s of a graph over %d hypotheses at alpha = %s on %d trials\n\n", kind, length(names), format(x$alpha), n))
    table <- data.frame(
      weight = format_number(x$graph$weights, digits),
      rejected = colSums(x$rejected),
      share = format_number(colMeans(x$rejected), digits),
      row.names = names
    )
    print(table, right = TRUE)
    cat("\nThe decisions of each trial are in `$rejected`",
        if (!is.null(x$adjusted_p)) ", the adjusted p-values in `$adjusted_p`", ".\n", sep = "")
  }
  invisible(x)
}

# The parts of a graph_test() result that its print method reads.
check_test_result <- function(x, arg) {
  check_result_parts(x, arg, "a test result", c(
    rejected = "logical", adjusted_p = "?numeric", p = "numeric", alpha = "number", test = "string", order = "?character"
  ))
  check_graph(x$graph, sprintf("%s$graph", arg))
  invisible(x)
}
