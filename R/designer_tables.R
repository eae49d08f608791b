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

# What the search maximised and how it compares, in one sentence above
# its table.
search_summary <- function(result, digits = 4) {
  sprintf(
    paste(
      "The search maximised the %s: %s for the graph it found, %s for the reference, on the search's trials",
      "(biased upward); below, both re-estimated on fresh trials, then the graph found."
    ),
    result$objective$label, format_number(result$search[["optimized"]], digits),
    format_number(result$search[["reference"]], digits)
  )
}

# A graph as a table: its weights and transitions rounded to `digits`
# decimals as "Use found graph" puts them into the editor.
graph_display <- function(graph, digits = 4) {
  draft <- draft_from_graph(graph, digits = digits)
  cells <- draft$transitions
  diag(cells) <- "-"
  colnames(cells) <- paste("to", draft$names)
  data.frame(hypothesis = draft$names, weight = draft$weights, cells, row.names = NULL, check.names = FALSE)
}

# What the measures of the power table mean, shown under it.
measure_help <- paste(
  "power H: the probability of rejecting hypothesis H;",
  "any: of rejecting at least one hypothesis;",
  "all: of rejecting every hypothesis;",
  "expected: the expected number of rejected hypotheses;",
  "a success criterion (A & B): of rejecting all of its hypotheses.",
  "Numbers in brackets are Monte Carlo standard errors;",
  "a column \"b - a\" is the paired difference of two graphs on the same trials."
)

# An event-driven design's analyses: month, patients enrolled and what set
# the time.
events_analyses_display <- function(design) {
  a <- design$analyses
  data.frame(analysis = a$analysis, month = formatC(a$time, format = "f", digits = 2),
             patients = formatC(a$patients, format = "f", digits = 1), set_by = a$set_by)
}

# Each hypothesis at each analysis: tested or not, expected events (both
# arms), information fraction, average hazard ratio (hr) and mean of z.
events_hypotheses_display <- function(design) {
  t <- design$table
  data.frame(hypothesis = t$hypothesis, analysis = t$analysis, tested = ifelse(t$tested, "yes", "no"),
             events = formatC(t$events, format = "f", digits = 1), fraction = formatC(t$fraction, format = "f", digits = 3),
             hr = formatC(t$hazard_ratio, format = "f", digits = 3),
             mean_z = formatC(t$mean_z, format = "f", digits = 3))
}

# The boundaries of events_boundaries() at every level a hypothesis can
# reach along the graph (initial level starred), with the power of the
# hypothesis alone at that level by each analysis.
events_boundaries_display <- function(bounds) {
  shown <- function(v, d) ifelse(is.na(v) | !is.finite(v), "-", formatC(v, format = "f", digits = d))
  out <- data.frame(
    hypothesis = bounds$hypothesis,
    level = paste0(format_number(bounds$level, 4), ifelse(bounds$initial, "*", "")),
    analysis = bounds$analysis, events = formatC(bounds$events, format = "f", digits = 1), z = shown(bounds$z, 4),
    p = ifelse(is.finite(bounds$z), vapply(bounds$nominal_p, function(p) format(signif(p, 4)), ""), "-"),
    hr = shown(bounds$hazard_ratio, 4), futility_z = shown(bounds$futility_z, 4),
    power = formatC(bounds$power, format = "f", digits = 4)
  )
  # A design without futility bounds shows no column of dashes for them.
  if (all(is.na(bounds$futility_z))) out$futility_z <- NULL
  out
}
