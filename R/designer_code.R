# R code that rebuilds the designer's graphs and design and reruns its
# power comparison: the script a user downloads from the app, for trials
# given by marginal powers and correlations or by an event-driven design.

# Every number is written with 17 significant digits where fewer would not
# read back exactly, so the script rebuilds the same graphs bit for bit and
# set.seed(seed) repeats the app's simulation. An event-driven design
# comes with `events`, the code of its parts (see events_pieces()), and is
# written as its design_events() call; `simulation` is graph_power()'s.
designer_code <- function(graphs, design, n_sim, seed, success = NULL, events = NULL, simulation = "normal") {
  graphs <- check_graphs(graphs, "graphs")
  if (is.null(events)) check_design(design) else check_event_design(design)
  simulation <- check_choice(simulation, "simulation", c("normal", "patients"))
  check_count(n_sim, "n_sim", min = 1)
  check_count(seed, "seed", min = 0, max = .Machine$integer.max)
  # Every c(...) on one line of its own, however long: a call broken
  # across lines is easy to damage when the script is edited or pasted.
  literal <- function(x) {
    quoted <- encodeString(x, quote = "\"")
    if (length(x) == 1L) quoted else sprintf("c(%s)", paste(quoted, collapse = ", "))
  }
  number <- function(x) vapply(as.double(x), show_value, "")
  vector <- function(x) sprintf("c(%s)", paste(number(x), collapse = ", "))
  matrix_code <- function(G) {
    rows <- apply(G, 1, function(r) paste0("    ", vector(r)))
    sprintf("rbind(\n%s\n  )", paste(rows, collapse = ",\n"))
  }
  names <- hypothesis_names(graphs[[1]])
  graph_code <- vapply(names(graphs), function(label) {
    g <- graphs[[label]]
    sprintf(
      "  %s = graph(\n    weights = %s,\n    transitions = %s,\n    names = %s\n  )",
      literal(label), vector(g$weights), gsub("\n", "\n  ", matrix_code(g$transitions), fixed = TRUE),
      literal(names)
    )
  }, "")
  corr <- design$corr
  corr_code <- if (!is.null(events)) {
    NULL
  } else if (length(names) == 1L || all(corr == diag(length(names)))) {
    "NULL"
  } else if (length(unique(corr[upper.tri(corr)])) == 1L) {
    number(corr[1, 2])
  } else {
    matrix_code(unname(corr))
  }
  success_code <- if (length(success)) {
    items <- sprintf("    %s = %s", literal(names(success)), vapply(success, literal, ""))
    sprintf("list(\n%s\n  )", paste(items, collapse = ",\n"))
  } else {
    "NULL"
  }
  c(
    "# Rebuilds the graphs and the design of the varnel designer and reruns",
    "# its power comparison on the same trials.",
    "library(varnel)",
    "",
    "graphs <- list(",
    paste(graph_code, collapse = ",\n"),
    ")",
    "",
    if (is.null(events)) {
      sprintf(
        "trials <- design(\n  power = %s,\n  corr = %s,\n  alpha = %s,\n  names = %s\n)",
        vector(design$power), corr_code, number(design$alpha), literal(names)
      )
    } else {
      c(events_call_code(events), "print(trials)", "print(events_boundaries(trials, graphs[[1]]))")
    },
    "",
    sprintf("set.seed(%s)", format(seed, scientific = FALSE)),
    sprintf(
      "result <- graph_power(\n  graphs, trials, n_sim = %s,\n  success = %s%s\n)",
      format(n_sim, scientific = FALSE), success_code,
      if (simulation == "patients") ",\n  simulation = \"patients\"" else ""
    ),
    "print(result)",
    "plot(graphs[[1]])"
  )
}
