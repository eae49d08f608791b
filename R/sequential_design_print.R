# Printing a group sequential design.

#' @export
print.varnel_sequential <- function(x, ...) {
  x <- check_sequential(x, "x")
  cat(sprintf("Group sequential design with %d analyses\n", x$analyses))
  if (is.matrix(x$fractions)) {
    cat("Information fractions (per hypothesis):\n")
    print(x$fractions)
  } else {
    cat(sprintf("Information fractions: %s\n", paste(format(x$fractions, digits = 4), collapse = ", ")))
  }
  labels <- vapply(x$spending, `[[`, "", "label")
  given <- base::names(x$spending)
  cat(sprintf("Spending: %s\n", if (length(labels) == 1L) labels else {
    paste(sprintf("%s %s", if (is.null(given)) paste0("#", seq_along(labels)) else given, labels), collapse = "; ")
  }))
  invisible(x)
}
