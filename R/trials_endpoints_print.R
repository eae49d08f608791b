# Printing and formatting an endpoint of a trial design.

#' @export
format.varnel_endpoint <- function(x, ...) {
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
  cat("Endpoint:", format(x), "\n")
  invisible(x)
}
