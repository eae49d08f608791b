# Printing a group test made by truncated_test().

#' @export
print.varnel_group_test <- function(x, ...) {
  cat(group_test_label(paste0("truncated_", x$test), x$gamma), "\n", sep = "")
  invisible(x)
}
