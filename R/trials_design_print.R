# Printing a design, and the one description of a correlation matrix that
# every printout uses.

#' @export
print.varnel_design <- function(x, ...) {
  check_design(x, "x")
  cat(sprintf("Design: %d hypotheses, one-sided alpha = %s\n", length(x$power), format(x$alpha)))
  tab <- data.frame(
    power = formatC(x$power, format = "f", digits = 3),
    noncentrality = formatC(x$noncentrality, format = "f", digits = 3),
    row.names = base::names(x$power)
  )
  # Statistics whose standard deviation is not 1 (the pooled binary one).
  if (!is.null(x$sd) && any(x$sd != 1)) tab$sd <- formatC(x$sd, format = "f", digits = 3)
  print(tab, right = TRUE)
  described <- describe_corr(x$corr)
  cat(sprintf("%s%s.\n", toupper(substr(described, 1, 1)), substring(described, 2)))
  off <- x$corr[upper.tri(x$corr)]
  if (length(off) && any(off != off[1])) print(round(x$corr, 3))
  invisible(x)
}

# The correlation of the z statistics in a few words.
describe_corr <- function(corr) {
  off <- corr[upper.tri(corr)]
  if (length(off) == 0L || all(off == 0)) return("independent z statistics")
  if (all(off == off[1])) return(sprintf("correlation %s between all pairs", format(off[1])))
  sprintf("correlations from %s to %s", format(min(off)), format(max(off)))
}
