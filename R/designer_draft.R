# The designer's draft: a graph and the marginal powers of its hypotheses
# as the text typed in the editor's cells, which may not (yet) form a
# graph; its edits (add, rename, delete hypotheses, set a cell) and its
# conversion to a graph and a design through graph() and design().

# A draft from a graph: every number written with as many digits as it
# takes to read back exactly, or rounded to `digits` decimals (keeping
# sums, see round_keeping_sums()). `power` holds the marginal powers
# (recycled). The graph's layout (of the standard graphs) goes with the
# draft while its hypotheses stay the same.
draft_from_graph <- function(graph, power = 0.8, digits = NULL) {
  check_graph(graph)
  names <- hypothesis_names(graph)
  m <- length(names)
  power <- rep_len(as.double(power), m)
  weights <- graph$weights
  transitions <- graph$transitions
  if (!is.null(digits)) {
    weights <- round_keeping_sums(weights, digits)
    transitions <- t(apply(transitions, 1, round_keeping_sums, digits = digits))
    dim(transitions) <- c(m, m)
  }
  list(
    names = names,
    weights = entry_text(weights),
    power = entry_text(power),
    transitions = matrix(entry_text(transitions), m, m),
    layout = attr(graph, "layout")
  )
}

# Numbers in [0, 1] rounded to `digits` decimals with their sum rounded
# the same way (largest remainders get the last units), so that weights
# or transitions summing to 1 still sum to 1 and no sum grows above 1.
round_keeping_sums <- function(x, digits) {
  scale <- 10^digits
  units <- x * scale
  kept <- floor(units + 1e-9)
  total <- min(round(sum(units)), scale)
  short <- total - sum(kept)
  if (short > 0) {
    order <- order(units - kept, decreasing = TRUE)
    kept[order[seq_len(min(short, length(x)))]] <- kept[order[seq_len(min(short, length(x)))]] + 1
  }
  kept / scale
}

# Numbers as cell text that reads back exactly: short decimals as they
# are, others as a fraction with a denominator up to 12 when that is the
# same double (1/3), else with 15 to 17 significant digits.
entry_text <- function(x) {
  vapply(as.double(x), function(v) {
    shown <- show_value(v)
    if (nchar(shown) <= 6L || !is.finite(v)) return(shown)
    for (b in 2:12) {
      a <- round(v * b)
      if (a / b == v) return(sprintf("%d/%d", as.integer(a), b))
    }
    shown
  }, "")
}

# The standard graphs the editor starts from, by label, for m hypotheses
# where the graph allows it.
standard_graph_choices <- c(
  "Holm (equal weights)" = "holm", "Fixed sequence" = "fixed_sequence",
  "Fallback" = "fallback", "Two doses, two endpoints" = "two_doses",
  "Simple successive" = "simple_successive", "Empty (one hypothesis)" = "empty"
)

standard_graph <- function(which, m = 3) {
  which <- check_choice(which, "which", unname(standard_graph_choices))
  check_count(m, "m", min = 1, max = 26)
  switch(which,
    holm = graph_bonferroni_holm(rep(1 / m, m)),
    fixed_sequence = graph_fixed_sequence(m),
    fallback = graph_fallback(rep(1 / m, m)),
    two_doses = graph_two_doses(),
    simple_successive = graph_simple_successive(c(0.5, 0.5)),
    empty = graph(1, matrix(0, 1, 1), names = "H1")
  )
}

# A new hypothesis at the end, with weight 0, no transitions and power
# 0.8; named `name`, else the first free name of H1, H2, ...
draft_add <- function(draft, name = NULL) {
  m <- length(draft$names)
  if (is.null(name) || !nzchar(trimws(name))) {
    k <- 1L
    while (paste0("H", k) %in% draft$names) k <- k + 1L
    name <- paste0("H", k)
  }
  transitions <- matrix("0", m + 1L, m + 1L)
  transitions[seq_len(m), seq_len(m)] <- draft$transitions
  list(
    names = c(draft$names, trimws(name)),
    weights = c(draft$weights, "0"),
    power = c(draft$power, "0.8"),
    transitions = transitions,
    layout = NULL
  )
}

draft_rename <- function(draft, i, name) {
  draft$names[draft_index(draft, i)] <- trimws(name)
  draft
}

# Removes hypothesis i with its row and column of transitions; the level
# it held is not passed on (edit the weights after).
draft_delete <- function(draft, i) {
  i <- draft_index(draft, i)
  if (length(draft$names) == 1L) {
    varnel_abort("A graph needs at least one hypothesis; this is the last one.", "value")
  }
  list(
    names = draft$names[-i], weights = draft$weights[-i], power = draft$power[-i],
    transitions = draft$transitions[-i, -i, drop = FALSE],
    layout = if (!is.null(draft$layout)) draft$layout[-i, , drop = FALSE]
  )
}

# Sets one cell: `column` is "weight", "power" or the index of the
# hypothesis a transition goes to.
draft_set <- function(draft, i, column, value) {
  i <- draft_index(draft, i)
  value <- if (is.null(value)) "" else as.character(value)
  if (identical(column, "weight")) {
    draft$weights[i] <- value
  } else if (identical(column, "power")) {
    draft$power[i] <- value
  } else {
    draft$transitions[i, draft_index(draft, column)] <- value
  }
  draft
}

draft_index <- function(draft, i) {
  if (is.character(i) && length(i) == 1L && i %in% draft$names) return(match(i, draft$names))
  i <- suppressWarnings(as.integer(i))
  if (length(i) != 1L || is.na(i) || i < 1L || i > length(draft$names)) {
    varnel_abort(sprintf("There is no hypothesis %s in the graph.", show_value(i)), "names")
  }
  i
}

# The draft's graph, through graph() and its checks. Returns a list with
# `value` (the graph, or NULL when the draft is not one), `error` (the
# message of the package's error) and `cells` (the ids of the cells it
# points to, see error_cells()).
draft_graph <- function(draft) {
  attempt(function() {
    names <- draft$names
    quoted <- encodeString(names, quote = "\"")
    where_w <- sprintf("`weights[%s]`", quoted)
    weights <- vapply(seq_along(names), function(i) parse_entry(draft$weights[i], where_w[i]), double(1))
    m <- length(names)
    transitions <- matrix(0, m, m)
    for (i in seq_len(m)) for (j in seq_len(m)[-i]) {
      where <- sprintf("`transitions[%s, %s]`", quoted[i], quoted[j])
      transitions[i, j] <- parse_entry(draft$transitions[i, j], where)
    }
    g <- graph(weights, transitions, names = names)
    if (!is.null(draft$layout)) attr(g, "layout") <- draft$layout
    g
  }, draft$names)
}

# The design of the draft's marginal powers with correlation `corr` (one
# number for all pairs, a matrix, or the text of the correlation field,
# see parse_corr()) and level `alpha`, through design().
draft_design <- function(draft, corr, alpha) {
  attempt(function() {
    power <- vapply(seq_along(draft$names), function(i) {
      parse_entry(draft$power[i], sprintf("`power[%d]`", i), empty = NA_real_)
    }, double(1))
    if (anyNA(power)) {
      varnel_abort(sprintf("`power[%d]` is empty; enter a marginal power.", which(is.na(power))[1]), "type")
    }
    if (is.character(corr)) corr <- parse_corr(corr, draft$names)
    if (!is.matrix(corr)) field_number(corr, "Correlation", -1, 1)
    field_number(alpha, "alpha", 0, 1, open = TRUE)
    if (length(power) == 1L) corr <- NULL
    design(power = power, corr = corr, alpha = alpha, names = draft$names)
  }, draft$names)
}

# Runs `make`; a varnel_error becomes a value with its message and the
# cells it points to (other errors are not the user's and propagate).
attempt <- function(make, names) {
  tryCatch(
    list(value = make(), error = NULL, cells = character(0)),
    varnel_error = function(e) {
      message <- conditionMessage(e)
      list(value = NULL, error = message, cells = error_cells(message, names))
    }
  )
}
