# graph_weights(): the weights the graph gives the members of every
# intersection hypothesis, the weights its closure test uses.

#' Weights of every intersection hypothesis of a graph
#'
#' The weights that the graph gives to the members of every intersection
#' hypothesis once the other hypotheses are deleted (Bretz et al. 2011): the
#' weights the closure test uses. Computed by the native routine
#' `calc_local_weights()` (see [varnel_low_level]);
#' the graph may have up to 16 hypotheses.
#'
#' @param graph A `varnel_graph`.
#' @return A numeric matrix with one row per intersection (2^m - 1 rows,
#'   named by their members, e.g. `"H1,H3"`) and 2m columns: the membership
#'   indicators (0/1), named by the hypotheses, then the weights, named
#'   `w_` and the hypothesis name.
#' @references Bretz F, Posch M, Glimm E, Klinglmueller F, Maurer W, Rohmeyer
#'   K (2011). Graphical approaches for multiple comparison procedures using
#'   weighted Bonferroni, Simes, or parametric tests. *Biometrical Journal*
#'   53(6), 894-913. \doi{10.1002/bimj.201000239}
#' @seealso [graph_test()] for the closure test.
#' @export
#' @examples
#' graph_weights(graph_two_doses())
graph_weights <- function(graph) {
  plan <- closure_plan(graph, NULL, NULL, NULL, NULL, need_levels = FALSE)
  out <- cbind(plan$member + 0, plan$weights)
  colnames(out) <- c(plan$names, paste0("w_", plan$names))
  out
}
