# Printing an alpha-spending function.

#' @export
print.varnel_spending <- function(x, ...) {
  cat(sprintf("Alpha-spending function: %s\n", x$label))
  invisible(x)
}
