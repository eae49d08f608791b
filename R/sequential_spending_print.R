# Printing an alpha-spending function.

#' @export
print.varnel_spending <- function(x, ...) {
  check_spending_result(x, "x")
  invisible(result_guard(print_spending_checked(x = x, ...), "x", "a spending function", "printed"))
}

print_spending_checked <- function(x, ...) {
  cat(sprintf("Alpha-spending function: %s\n", x$label))
  invisible(x)
}

check_spending_result <- function(x, arg) {
  check_result_parts(x, arg, "a spending function", c(label = "string", fn = "function"))
  invisible(x)
}
