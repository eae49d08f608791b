# Deleting hypotheses from graphs: the update rule of the graphical
# procedure (Bretz et al. 2009, Algorithm 1), for one graph and for many
# graphs at once.

#' Delete hypotheses from a graph
#'
#' Removes hypotheses from a graph the way the graphical procedure does when
#' it rejects them (Bretz et al. 2009, Algorithm 1): deleting hypothesis k
#' passes its weight on along its transitions,
#' `w[j] <- w[j] + w[k] * G[k, j]`, and reconnects the others,
#' `G[i, j] <- (G[k, j] * G[i, k] + G[i, j]) * (1 / (1 - G[k, i] * G[i, k]))`
#' for `i != j` (0 on the diagonal and where the denominator is 0). These are
#' the operations of the shortcut test, in the same order, so the levels
#' after deletions are those at which [graph_test()] compares p-values.
#' Hypotheses are deleted one at a time in the order given.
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
  check_graph(graph)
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

# Deletes hypothesis j[r] from the graph of every trial r. `G` is n x m^2
# with column (l - 1) * m + i holding G[i, l]. The package's one graph
# update (src/graph_update.h): the shortcut test and its adjusted p-values
# (src/shortcut_adjusted.cpp) apply the same operations in the same order.
delete_rows <- function(w, G, j, m) {
  n <- nrow(w)
  every <- seq_len(n)
  cell <- function(i, l) G[cbind(rep(every, m), (l - 1) * m + i)]
  from_j <- matrix(cell(rep(j, m), rep(seq_len(m), each = n)), n, m)  # G[j, l]
  to_j <- matrix(cell(rep(seq_len(m), each = n), rep(j, m)), n, m)    # G[i, j]
  w_j <- w[cbind(every, j)]
  w <- w + w_j * from_j
  denominator <- 1 - to_j * from_j
  i_index <- rep(seq_len(m), times = m)
  l_index <- rep(seq_len(m), each = m)
  G <- (from_j[, l_index, drop = FALSE] * to_j[, i_index, drop = FALSE] + G) *
    (1 / denominator[, i_index, drop = FALSE])
  zero <- denominator[, i_index, drop = FALSE]
  G[!is.na(zero) & zero == 0] <- 0
  G[, i_index == l_index] <- 0
  # The deleted hypothesis keeps no weight and no transitions.
  w[cbind(every, j)] <- 0
  gone <- (i_index[col(G)] == j) | (l_index[col(G)] == j)
  G[gone] <- 0
  list(w = w, G = G)
}
