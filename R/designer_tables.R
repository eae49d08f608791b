# The tables the designer shows: power per graph and measure, the graph
# search's validation, and the test of observed p-values; plain data frames
# of text, one row per measure or hypothesis.

# Power results as "estimate (se)" per measure (rows) and graph or paired
# difference (columns), as print() shows them.
power_display <- function(result, digits = 4) {
  cells <- power_matrix(result$table, digits)
  data.frame(measure = rownames(cells), cells, row.names = NULL, check.names = FALSE)
}

# The search's objective and measures re-estimated on fresh trials.
search_display <- function(result, digits = 4) {
  v <- result$validation
  if (is.null(v)) {
    return(data.frame(graph = c("optimized", "reference"), objective = format_number(result$search, digits)))
  }
  power_display(list(table = v), digits)
}

# A test of one trial's p-values: weight, p-value, adjusted p-value and
# the decision of each hypothesis.
test_display <- function(result, digits = 4) {
  data.frame(
    hypothesis = hypothesis_names(result$graph),
    weight = format_number(result$graph$weights, digits),
    p = format_number(result$p, digits),
    adjusted_p = format_number(result$adjusted_p, digits),
    rejected = ifelse(result$rejected, "rejected", "not rejected"),
    row.names = NULL
  )
}
