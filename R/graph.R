# The graph object: initial weights and transitions of a graphical
# multiple testing procedure (Bretz et al. 2009), with hypothesis names;
# its construction, and the checks of graphs users pass in.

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
#' \[0, 1\] with a zero diagonal and rows summing to at most 1. Entries and
#' sums may exceed 1 by up to 1e-12 (as
#' `1/3 + 1/3 + 1/3` can, or the updates of [graph_delete()]); that one
#' tolerance is used by every check of a graph.
#'
#' Names are matched, never taken by position: `names`, the names of
#' `weights` and the row and column names of `transitions`, where given,
#' must name the same hypotheses (in any order), and the weights and
#' transitions are put in the order of the first of them.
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
  check_numeric(weights, "weights", finite = FALSE)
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
  order <- graph_name_order(names, weights, transitions)
  weights <- stats::setNames(as.double(weights)[order$weights], order$names)
  transitions <- matrix(
    as.double(transitions[order$rows, order$columns, drop = FALSE]), m, m,
    dimnames = list(order$names, order$names)
  )
  validate_graph(weights, transitions)
  new_graph(weights, transitions)
}

new_graph <- function(weights, transitions) {
  structure(list(weights = weights, transitions = transitions), class = "varnel_graph")
}

# Hypothesis names and where each hypothesis sits in `weights` and in the
# rows and columns of `transitions`. The names are `names` if given, else
# those of the weights, else the transitions' row or column names, else H1,
# H2, ... Every name set that is given must hold the same hypotheses: they
# are matched by name (any order), never by position, and names that differ
# are refused.
graph_name_order <- function(names, weights, transitions) {
  m <- length(weights)
  given <- list(
    "names(weights)" = base::names(weights),
    "rownames(transitions)" = rownames(transitions),
    "colnames(transitions)" = colnames(transitions)
  )
  given <- given[!vapply(given, is.null, logical(1))]
  for (arg in base::names(given)) check_hypothesis_names(given[[arg]], m, arg)
  if (!is.null(names)) {
    check_hypothesis_names(names, m, "names")
    given <- c(list(names = names), given)
  }
  if (!length(given)) {
    names <- paste0("H", seq_len(m))
    return(list(names = names, weights = seq_len(m), rows = seq_len(m), columns = seq_len(m)))
  }
  names <- given[[1]]
  for (arg in base::names(given)[-1]) {
    if (!setequal(given[[arg]], names)) {
      varnel_abort(sprintf(
        "`%s` (%s) and `%s` (%s) must name the same hypotheses; they are matched by name.",
        base::names(given)[1], paste(names, collapse = ", "), arg, paste(given[[arg]], collapse = ", ")
      ), "names")
    }
  }
  position <- function(arg) if (is.null(given[[arg]])) seq_len(m) else match(names, given[[arg]])
  list(
    names = names,
    weights = position("names(weights)"),
    rows = position("rownames(transitions)"),
    columns = position("colnames(transitions)")
  )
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

# The one tolerance of every check of a graph: entries and sums that are
# mathematically at most 1 may round above it (1/3 + 1/3 + 1/3, or a chain
# of graph_delete() updates, each adding a few units in the last place).
# A value above 1 by at most 1e-12 counts as 1: far beyond any rounding of
# graphs of up to thousands of hypotheses, far below any level that
# matters.
graph_tolerance <- 1e-12

# The one check of a graph's initial weights, wherever they are given:
# numbers in [0, 1] summing to at most 1 (within graph_tolerance).
# Entries are shown by name when `labels` are given. With `free_na`, NA
# marks a weight left free (as in the graph search); the fixed ones are
# checked. Returns the weights as plain doubles (without names).
check_weights <- function(weights, arg = "weights", labels = NULL, free_na = FALSE) {
  if (free_na && is.logical(weights) && all(is.na(weights))) weights <- as.double(weights)
  check_numeric(weights, arg, finite = FALSE)
  m <- length(weights)
  if (m == 0L) {
    varnel_abort(sprintf("`%s` must hold at least one weight.", arg), "type")
  }
  where <- function(i) {
    if (is.null(labels)) sprintf("`%s[%d]`", arg, i) else sprintf("`%s[\"%s\"]`", arg, labels[i])
  }
  given <- if (free_na) !is.na(weights) else rep(TRUE, m)
  bad <- which(given & !is.finite(weights))
  if (length(bad)) {
    varnel_abort(sprintf("%s is %s; weights must be finite.", where(bad[1]), show_value(weights[bad[1]])), "graph")
  }
  tol <- graph_tolerance
  bad <- which(given & (weights < 0 | weights > 1 + tol))
  if (length(bad)) {
    varnel_abort(sprintf("%s is %s; weights must lie in [0, 1].", where(bad[1]), show_value(weights[bad[1]])), "graph")
  }
  total <- sum(weights[given])
  if (total > 1 + tol) {
    varnel_abort(sprintf(
      "`%s` sum%s to %s; weights must sum to at most 1.", arg, if (free_na) " (where fixed)" else "",
      show_value(total)
    ), "graph")
  }
  as.double(weights)
}

# Checks the conditions of a graph; `prefix` says where the weights and
# transitions come from (e.g. "graph$" for an object a user passed).
validate_graph <- function(weights, transitions, prefix = "") {
  names <- base::names(weights)
  m <- length(weights)
  tol <- graph_tolerance
  where_g <- function(rc) sprintf("`%stransitions[\"%s\", \"%s\"]`", prefix, names[rc[1]], names[rc[2]])
  check_weights(weights, paste0(prefix, "weights"), labels = names)
  bad <- which(!is.finite(transitions), arr.ind = TRUE)
  if (length(bad)) {
    varnel_abort(sprintf(
      "%s is %s; transitions must be finite.", where_g(bad[1, ]), show_value(transitions[bad[1, 1], bad[1, 2]])
    ), "graph")
  }
  bad <- which(transitions < 0 | transitions > 1 + tol, arr.ind = TRUE)
  if (length(bad)) {
    varnel_abort(sprintf(
      "%s is %s; transitions must lie in [0, 1].", where_g(bad[1, ]), show_value(transitions[bad[1, 1], bad[1, 2]])
    ), "graph")
  }
  bad <- which(diag(transitions) != 0)
  if (length(bad)) {
    varnel_abort(sprintf(
      "%s is %s; the diagonal of transitions must be 0.", where_g(c(bad[1], bad[1])),
      show_value(transitions[bad[1], bad[1]])
    ), "graph")
  }
  sums <- rowSums(transitions)
  bad <- which(sums > 1 + tol)
  if (length(bad)) {
    varnel_abort(sprintf(
      "The %stransitions from \"%s\" sum to %s; each row must sum to at most 1.",
      prefix, names[bad[1]], show_value(sums[bad[1]])
    ), "graph")
  }
  invisible(TRUE)
}

# A graph passed to an exported function, which the user may have edited by
# hand since graph() made it: the class, the parts' types and sizes, the
# names and the conditions of a graph are all checked again (m numbers and
# an m x m matrix: cheap next to any use of the graph).
check_graph <- function(graph, arg = "graph") {
  if (!is_graph(graph)) {
    varnel_abort(sprintf("`%s` must be a varnel_graph, not %s.", arg, describe_type(graph)), "type")
  }
  w <- graph$weights
  G <- graph$transitions
  if (!is.numeric(w) || !is_plain_vector(w) || length(w) == 0L) {
    varnel_abort(sprintf(
      "`%s$weights` must be a non-empty numeric vector, not %s; build graphs with graph().",
      arg, describe_type(w)
    ), "graph")
  }
  m <- length(w)
  if (!is.numeric(G) || !is.matrix(G) || !identical(dim(G), c(m, m))) {
    varnel_abort(sprintf(
      "`%s$transitions` must be a %d x %d numeric matrix to match its %d weights, not %s; build graphs with graph().",
      arg, m, m, m, describe_type(G)
    ), "graph")
  }
  names <- base::names(w)
  check_hypothesis_names(names, m, sprintf("names(%s$weights)", arg))
  if (!identical(rownames(G), names) || !identical(colnames(G), names)) {
    varnel_abort(sprintf(
      "The dimnames of `%s$transitions` must both be the names of its weights (%s); build graphs with graph().",
      arg, paste(names, collapse = ", ")
    ), "graph")
  }
  validate_graph(w, G, prefix = sprintf("%s$", arg))
  invisible(graph)
}

# Checks that `graph` is a varnel_graph (or a named list of them over the same
# hypotheses when `list_ok`); returns a named list of graphs.
check_graphs <- function(graph, arg = "graph", list_ok = TRUE) {
  if (is_graph(graph)) return(list(graph = check_graph(graph, arg)))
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
  # " - " labels the paired differences of two graphs ("b - a").
  clash <- grep(difference_separator, labels, fixed = TRUE)
  if (length(clash)) {
    varnel_abort(sprintf(
      "`%s` has a graph named %s; \"%s\" is kept for the differences of two graphs, so graph names may not contain it.",
      arg, show_value(labels[clash[1]]), difference_separator
    ), "names")
  }
  for (k in seq_along(graph)) {
    check_graph(graph[[k]], sprintf("%s[[\"%s\"]]", arg, labels[k]))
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
#' @param names Optional hypothesis names, as in [graph()]; for a graph,
#'   new names for its hypotheses in their order.
#' @param ... Not used; anything given here is refused.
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
as_graph.varnel_graph <- function(x, names = NULL, ...) {
  check_no_dots(..., what = "`x` is a graph")
  check_graph(x, "x")
  if (is.null(names)) return(x)
  # New names rename the hypotheses in the graph's order.
  graph(unname(x$weights), unname(x$transitions), names = names)
}

#' @export
as_graph.list <- function(x, names = NULL, ...) {
  check_no_dots(..., what = "`x` is a list")
  if (all(c("weights", "transitions") %in% base::names(x))) {
    return(graph(x$weights, x$transitions, names))
  }
  if (all(c("w", "G") %in% base::names(x))) {
    return(graph(x$w, x$G, names))
  }
  varnel_abort(
    "`x` must be a list with elements `weights` and `transitions` (or `w` and `G`).",
    "type"
  )
}

#' @rdname is_graph
#' @export
as_graph.numeric <- function(x, transitions, names = NULL, ...) {
  check_no_dots(..., what = "`x` is a weight vector")
  graph(x, transitions, names)
}

#' @export
as_graph.default <- function(x, ...) {
  varnel_abort(sprintf(
    "`x` must be a graph, a list of weights and transitions, or a weight vector, not %s.",
    describe_type(x)
  ), "type")
}

hypothesis_names <- function(graph) base::names(graph$weights)

group_indices <- function(g, names, arg) {
  m <- length(names)
  if (is.character(g) && length(g) > 0L) {
    unknown <- which(is.na(g) | !g %in% names)
    if (length(unknown)) {
      varnel_abort(sprintf(
        "`%s` names %s, which is not a hypothesis of the graph (%s).",
        arg, show_value(g[unknown[1]]), paste(names, collapse = ", ")
      ), "names")
    }
    return(match(g, names))
  }
  if (is.numeric(g) && length(g) > 0L && !is.object(g)) {
    bad <- which(is.na(g) | g != round(g) | g < 1 | g > m)
    if (length(bad)) {
      varnel_abort(sprintf(
        "`%s` holds %s; indices must be whole numbers from 1 to %d.", arg, show_value(g[bad[1]]), m
      ), "value")
    }
    return(as.integer(g))
  }
  varnel_abort(sprintf(
    "`%s` must be a non-empty vector of hypothesis indices or names, not %s.", arg, describe_type(g)
  ), "type")
}

# Separates the two graph labels of a paired difference, "b - a".
difference_separator <- " - "

difference_label <- function(later, earlier) {
  if (!length(later)) return(character(0))
  paste0(later, difference_separator, earlier)
}

# Whether all level is passed on: weights and every row of transitions sum
# to 1 (within rounding).
graph_incomplete <- function(graph) {
  m <- length(graph$weights)
  tol <- graph_tolerance
  list(
    weights = abs(sum(graph$weights) - 1) > tol,
    rows = which(abs(rowSums(graph$transitions) - 1) > tol & m > 1)
  )
}
