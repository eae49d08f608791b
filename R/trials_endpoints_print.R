# Printing and formatting an endpoint of a trial design.

#' @export
format.varnel_endpoint <- function(x, ...) {
  check_endpoint_result(x, "x")
  result_guard(format_endpoint_checked(x = x, ...), "x", "an endpoint", "formatted")
}

format_endpoint_checked <- function(x, ...) {
  show <- function(v) paste(format(v), collapse = ", ")
  switch(x$type,
    continuous = sprintf("continuous, difference of means %s, SD %s", show(x$delta), format(x$sd)),
    binary = sprintf("binary, rates %s against control %s (%s variance)", show(x$treatment), format(x$control),
                     binary_statistic(x)),
    survival = if (!is.null(x$event_prob)) {
      sprintf("time to event, hazard ratio %s, event probability %s", show(x$hazard_ratio), format(x$event_prob))
    } else {
      sprintf("time to event, hazard ratio %s, control median %s, accrual %s, follow-up %s",
              show(x$hazard_ratio), format(x$control_median), format(x$accrual), format(x$follow_up))
    }
  )
}

#' @export
print.varnel_endpoint <- function(x, ...) {
  check_endpoint_result(x, "x")
  invisible(result_guard(print_endpoint_checked(x = x, ...), "x", "an endpoint", "printed"))
}

print_endpoint_checked <- function(x, ...) {
  cat("Endpoint:", format(x), "\n")
  invisible(x)
}

# An endpoint is checked by making it again with its constructor.
check_endpoint_result <- function(x, arg) {
  withCallingHandlers(remake_endpoint(x), varnel_error = function(e) {
    varnel_abort(sprintf("`%s` is not an endpoint as the package made it (was it edited?): %s", arg, conditionMessage(e)),
                 sub("^varnel_error_", "", class(e)[1]))
  })
  invisible(x)
}
