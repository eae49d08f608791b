# Printing a trial design made by design_trial().

#' @export
print.varnel_trial_design <- function(x, ...) {
  check_design(x, "x")
  t <- x$trial
  arms <- if (length(t$arms) == 1L) "1 treatment arm" else sprintf("%d treatment arms (%s)", length(t$arms), paste(t$arms, collapse = ", "))
  cat(sprintf("Trial: %s against a shared control, %d endpoint%s.\n", arms, length(t$endpoints),
              if (length(t$endpoints) == 1L) "" else "s"))
  cat(sprintf(
    "n = %s patients in the control arm, allocation %s (arm : control), %s patients in all.\n",
    format(t$n, scientific = FALSE), paste(format(t$ratio), collapse = ", "), format(round(t$total, 1), scientific = FALSE)
  ))
  for (label in base::names(t$endpoints)) cat(sprintf("  %s: %s\n", label, format(t$endpoints[[label]])))
  if (length(t$endpoints) > 1L) cat(sprintf("Endpoints' %s.\n", describe_corr(t$endpoint_corr)))
  NextMethod()
}
