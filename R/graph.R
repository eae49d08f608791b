# The graph object: initial weights and transitions of a graphical
# multiple testing procedure (Bretz et al. 2009), with hypothesis names.

#' Create a graph for a graphical multiple testing procedure
#'
#' A graph over m elementary null hypotheses holds the initial `weights` (the
#' shares of the overall level alpha given to each hypothesis) and the
#' `transitions` matrix: `transitions[i, j]` is the fraction of hypothesis
#' i's level that passes to hypothesis j once i is rejected (Bretz et al.
#' 2009).
#'
#' The graph must satisfy the conditions of the graphical procedure: all
#' entries finite, weights in \[0, 1\] summing to at most 1, transitions in
#' \[0, 1\] with a zero diagonal and rows summing to at most 1. Sums may
#' exceed 1 by a few units in the last place (as `1/3 + 1/3 + 1/3` can).
#' Every refusal is an error of class `varnel_error` whose message names the
#' offending hypothesis or entry.
#'
#' @param weights Numeric vector of the m initial weights.
#' @param transitions Numeric m x m matrix of transition fractions.
#' @param names Optional character vector of m unique, non-empty hypothesis
#'   names. Defaults to the names of `weights`, else `H1`, `H2`, ...
#' @return An object of class `varnel_graph`: a list with the named numeric
#'   vector `weights` and the numeric matrix `transitions` whose dimnames are
#'   the hypothesis names.
#' @references Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical
#'   approach to sequentially rejective multiple test procedures.
#'   *Statistics in Medicine* 28(4), 586-604. \doi{10.1002/sim.3495}
#' @seealso [graph_test()] to test p-values with a graph, [graph_power()] to
#'   simulate its power, and the standard graphs such as
#'   [graph_bonferroni_holm()].
#' @export
#' @examples
#' g <- graph(
#'   weights = c(0.5, 0.5, 0, 0),
#'   transitions = rbind(
#'     c(0, 0.5, 0.5, 0),
#'     c(0.5, 0, 0, 0.5),
#'     c(0, 1, 0, 0),
#'     c(1, 0, 0, 0)
#'   ),
#'   names = c("A1", "A2", "B1", "B2")
#' )
#' g
graph <- function(weights, transitions, names = NULL) {
  check_numeric(weights, "weights")
  m <- length(weights)
  if (m == 0L) {
    varnel_abort("`weights` must hold at least one hypothesis.", "type")
  }
  if (!is.numeric(transitions) || !is.matrix(transitions)) {
    varnel_abort(sprintf(
      "`transitions` must be a numeric matrix, not %s.", describe_type(transitions)
    ), "type")
  }
  if (!identical(dim(transitions), c(m, m))) {
    varnel_abort(sprintf(
      "`transitions` must be a %d x %d matrix to match the %d weights, not %d x %d.",
      m, m, m, nrow(transitions), ncol(transitions)
    ), "type")
  }
  names <- graph_names(names, weights, transitions)
  weights <- stats::setNames(as.double(weights), names)
  transitions <- matrix(as.double(transitions), m, m, dimnames = list(names, names))
  validate_graph(weights, transitions)
  new_graph(weights, transitions)
}

new_graph <- function(weights, transitions) {
  structure(list(weights = weights, transitions = transitions), class = "varnel_graph")
}

# Hypothesis names: given, else from the weights or the transitions' row
# names, else H1, H2, ...
graph_names <- function(names, weights, transitions) {
  m <- length(weights)
  if (is.null(names)) names <- base::names(weights)
  if (is.null(names)) names <- rownames(transitions)
  if (is.null(names)) return(paste0("H", seq_len(m)))
  check_hypothesis_names(names, m, "names")
  names
}

check_hypothesis_names <- function(names, m, arg) {
  if (!is.character(names) || length(names) != m) {
    varnel_abort(sprintf(
      "`%s` must be a character vector of %d hypothesis names, not %s.",
      arg, m, describe_type(names)
    ), "type")
  }
  empty <- which(is.na(names) | !nzchar(names))
  if (length(empty)) {
    varnel_abort(sprintf("`%s[%d]` is empty; hypothesis names must be non-empty.", arg, empty[1]), "names")
  }
  dup <- which(duplicated(names))
  if (length(dup)) {
    varnel_abort(sprintf("`%s` repeats %s; hypothesis names must be unique.", arg, show_value(names[dup[1]])), "names")
  }
  invisible(names)
}

# Sums of m terms that are mathematically at most 1 may round above it.
sum_tolerance <- function(m) 4 * max(m, 1) * .Machine$double.eps

validate_graph <- function(weights, transitions) {
  names <- base::names(weights)
  m <- length(weights)
  bad <- which(!is.finite(weights))
  if (length(bad)) {
    varnel_abort(sprintf("weights[\"%s\"] is %s; weights must be finite.", names[bad[1]], show_value(weights[bad[1]])), "graph")
  }
  bad <- which(!is.finite(transitions), arr.ind = TRUE)
  if (length(bad)) {
    varnel_abort(sprintf(
      "transitions[\"%s\", \"%s\"] is %s; transitions must be finite.",
      names[bad[1, 1]], names[bad[1, 2]], show_value(transitions[bad[1, 1], bad[1, 2]])
    ), "graph")
  }
  bad <- which(weights < 0 | weights > 1)
  if (length(bad)) {
    varnel_abort(sprintf("weights[\"%s\"] is %s; weights must lie in [0, 1].", names[bad[1]], show_value(weights[bad[1]])), "graph")
  }
  if (sum(weights) > 1 + sum_tolerance(m)) {
    varnel_abort(sprintf("The weights sum to %s; they must sum to at most 1.", show_value(sum(weights))), "graph")
  }
  bad <- which(transitions < 0 | transitions > 1, arr.ind = TRUE)
  if (length(bad)) {
    varnel_abort(sprintf(
      "transitions[\"%s\", \"%s\"] is %s; transitions must lie in [0, 1].",
      names[bad[1, 1]], names[bad[1, 2]], show_value(transitions[bad[1, 1], bad[1, 2]])
    ), "graph")
  }
  bad <- which(diag(transitions) != 0)
  if (length(bad)) {
    varnel_abort(sprintf(
      "transitions[\"%s\", \"%s\"] is %s; the diagonal of transitions must be 0.",
      names[bad[1]], names[bad[1]], show_value(transitions[bad[1], bad[1]])
    ), "graph")
  }
  sums <- rowSums(transitions)
  bad <- which(sums > 1 + sum_tolerance(m))
  if (length(bad)) {
    varnel_abort(sprintf(
      "The transitions from \"%s\" sum to %s; each row must sum to at most 1.",
      names[bad[1]], show_value(sums[bad[1]])
    ), "graph")
  }
  invisible(TRUE)
}

#' Test whether an object is a graph, or turn one into a graph
#'
#' `is_graph()` tells whether `x` is a `varnel_graph`. `as_graph()` turns a
#' graph, a list with elements `weights` and `transitions` (or `w` and `G`),
#' or a weight vector with a transition matrix into a validated
#' `varnel_graph`.
#'
#' @param x A `varnel_graph`; a list with elements `weights`/`transitions`
#'   or `w`/`G`; or a numeric weight vector.
#' @param transitions The transition matrix when `x` is a weight vector.
#' @param ... Passed on to [graph()] (for example `names`).
#' @return `is_graph()`: `TRUE` or `FALSE`. `as_graph()`: a `varnel_graph`.
#' @export
#' @examples
#' g <- as_graph(list(w = c(0.5, 0.5), G = rbind(c(0, 1), c(1, 0))))
#' is_graph(g)
#' is_graph(list(w = 1))
#' as_graph(c(a = 0.7, b = 0.3), rbind(c(0, 1), c(1, 0)))
is_graph <- function(x) inherits(x, "varnel_graph")

#' @rdname is_graph
#' @export
as_graph <- function(x, ...) UseMethod("as_graph")

#' @export
as_graph.varnel_graph <- function(x, ...) {
  graph(x$weights, x$transitions, ...)
}

#' @export
as_graph.list <- function(x, ...) {
  if (all(c("weights", "transitions") %in% names(x))) {
    return(graph(x$weights, x$transitions, ...))
  }
  if (all(c("w", "G") %in% names(x))) {
    return(graph(x$w, x$G, ...))
  }
  varnel_abort(
    "`x` must be a list with elements `weights` and `transitions` (or `w` and `G`).",
    "type"
  )
}

#' @rdname is_graph
#' @export
as_graph.numeric <- function(x, transitions, ...) {
  graph(x, transitions, ...)
}

#' @export
as_graph.default <- function(x, ...) {
  varnel_abort(sprintf(
    "`x` must be a graph, a list of weights and transitions, or a weight vector, not %s.",
    describe_type(x)
  ), "type")
}

# Checks that `graph` is a varnel_graph (or a named list of them over the same
# hypotheses when `list_ok`); returns a named list of graphs.
check_graphs <- function(graph, arg = "graph", list_ok = TRUE) {
  if (is_graph(graph)) return(list(graph = graph))
  if (!list_ok || !is.list(graph) || is.object(graph) || length(graph) == 0L) {
    varnel_abort(sprintf(
      "`%s` must be a varnel_graph%s, not %s.", arg,
      if (list_ok) " or a named list of them" else "", describe_type(graph)
    ), "type")
  }
  labels <- base::names(graph)
  if (is.null(labels) || anyNA(labels) || any(!nzchar(labels)) || anyDuplicated(labels)) {
    varnel_abort(sprintf("`%s` must be a list with unique, non-empty names.", arg), "names")
  }
  for (k in seq_along(graph)) {
    if (!is_graph(graph[[k]])) {
      varnel_abort(sprintf(
        "`%s[[\"%s\"]]` must be a varnel_graph, not %s.", arg, labels[k], describe_type(graph[[k]])
      ), "type")
    }
    hyps <- base::names(graph[[k]]$weights)
    first <- base::names(graph[[1]]$weights)
    if (!identical(hyps, first)) {
      varnel_abort(sprintf(
        "`%s[[\"%s\"]]` has hypotheses %s but `%s[[\"%s\"]]` has %s; all graphs must share the same hypotheses in the same order.",
        arg, labels[k], paste(hyps, collapse = ", "), arg, labels[1], paste(first, collapse = ", ")
      ), "names")
    }
  }
  graph
}

hypothesis_names <- function(graph) base::names(graph$weights)

#' Print or format a graph
#'
#' Shows the weights and the transitions of a graph in one aligned table
#' with the hypothesis names as labels, followed by a line saying whether
#' the graph is complete: its weights sum to 1 and every row of its
#' transitions sums to 1, the condition under which the procedure passes all
#' of its level on (Bretz et al. 2009).
#'
#' @param x A `varnel_graph`.
#' @param digits Significant digits of the numbers shown.
#' @param ... Ignored.
#' @return `format()`: a character vector, one element per line. `print()`:
#'   `x`, invisibly.
#' @export
#' @examples
#' g <- graph_bonferroni_holm(c(0.5, 0.25, 0.25))
#' g
#' format(g, digits = 2)
format.varnel_graph <- function(x, digits = 4, ...) {
  check_count(digits, "digits", min = 1)
  names <- hypothesis_names(x)
  m <- length(names)
  numbers <- function(v) format_number(v, digits)
  table <- rbind(
    c("", "weight", names),
    cbind(names, numbers(x$weights), matrix(numbers(x$transitions), m, m))
  )
  width <- apply(nchar(table), 2, max)
  table[] <- sprintf("%*s", rep(width, each = m + 1), table)
  table[, 1] <- sprintf("%-*s", width[1], trimws(table[, 1]))
  lines <- apply(table, 1, function(row) {
    paste0(row[1], "  ", row[2], "  | ", paste(row[-(1:2)], collapse = "  "))
  })
  c(
    sprintf("A graph over %d hypotheses (weights | transitions):", m),
    sub("\\s+$", "", lines),
    completeness_line(x, digits)
  )
}

# Numbers as short as they can be shown at `digits` significant digits,
# each on its own (a 0 stays "0", not "0.0000").
format_number <- function(v, digits) {
  out <- vapply(v, function(a) format(signif(a, shown_digits(a, digits)), digits = 15), character(1))
  out[v == 0] <- "0"
  out
}

# More digits where rounding would show a fraction just below 1 as "1".
shown_digits <- function(a, digits) {
  while (digits < 15 && is.finite(a) && a != 1 && signif(a, digits) == 1) digits <- digits + 1
  digits
}

#' @rdname format.varnel_graph
#' @export
print.varnel_graph <- function(x, digits = 4, ...) {
  writeLines(format(x, digits = digits))
  invisible(x)
}

# Whether all level is passed on: weights and every row of transitions sum
# to 1 (within rounding).
graph_incomplete <- function(graph) {
  m <- length(graph$weights)
  tol <- sum_tolerance(m)
  list(
    weights = abs(sum(graph$weights) - 1) > tol,
    rows = which(abs(rowSums(graph$transitions) - 1) > tol & m > 1)
  )
}

completeness_line <- function(graph, digits) {
  gaps <- graph_incomplete(graph)
  if (!gaps$weights && !length(gaps$rows)) {
    return("The graph is complete: the weights and every row of the transitions sum to 1.")
  }
  why <- c(
    if (gaps$weights) sprintf("the weights sum to %s", format_number(sum(graph$weights), digits)),
    if (length(gaps$rows)) sprintf(
      "the transitions from %s sum to less than 1",
      paste(hypothesis_names(graph)[gaps$rows], collapse = ", ")
    )
  )
  sprintf("The graph is not complete: %s.", paste(why, collapse = "; "))
}

#' Delete hypotheses from a graph
#'
#' Removes hypotheses from a graph the way the graphical procedure does when
#' it rejects them (Bretz et al. 2009, Algorithm 1): deleting hypothesis k
#' passes its weight on along its transitions,
#' `w[j] <- w[j] + w[k] * G[k, j]`, and reconnects the others,
#' `G[i, j] <- (G[i, j] + G[i, k] * G[k, j]) / (1 - G[i, k] * G[k, i])`
#' for `i != j` (0 on the diagonal and where the denominator is 0). These are
#' the formulas of the closure weights. Hypotheses are deleted one at a time
#' in the order given.
#'
#' @param graph A `varnel_graph`.
#' @param hypotheses Names or indices of the hypotheses to delete; at least
#'   one hypothesis must remain.
#' @return The `varnel_graph` over the remaining hypotheses.
#' @export
#' @examples
#' g <- graph_two_doses()
#' graph_delete(g, "H1")
#' graph_delete(g, c(1, 3))
graph_delete <- function(graph, hypotheses) {
  if (!is_graph(graph)) {
    varnel_abort(sprintf("`graph` must be a varnel_graph, not %s.", describe_type(graph)), "type")
  }
  names <- hypothesis_names(graph)
  idx <- group_indices(hypotheses, names, "hypotheses")
  if (anyDuplicated(idx)) {
    varnel_abort(sprintf(
      "`hypotheses` names \"%s\" twice; each hypothesis can be deleted once.", names[idx[anyDuplicated(idx)]]
    ), "value")
  }
  if (length(idx) == length(names)) {
    varnel_abort("`hypotheses` deletes every hypothesis; at least one must remain.", "value")
  }
  # The update rule that the shortcut's adjusted p-values apply to many
  # trials at once, here for one graph.
  m <- length(names)
  w <- matrix(graph$weights, 1)
  G <- matrix(graph$transitions, 1)
  for (k in idx) {
    out <- delete_rows(w, G, k, m)
    w <- out$w
    G <- out$G
  }
  keep <- setdiff(seq_len(m), idx)
  new_graph(
    stats::setNames(w[1, keep], names[keep]),
    matrix(G, m, m, dimnames = list(names, names))[keep, keep, drop = FALSE]
  )
}
