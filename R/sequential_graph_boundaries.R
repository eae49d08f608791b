# graph_boundaries(): the group sequential boundaries of every hypothesis
# of a graph at every level it can reach.

#' Group sequential boundaries of a graph's hypotheses
#'
#' The boundaries each hypothesis of `graph` uses in the group sequential
#' design `sequential`, at its initial level `alpha * w` and at every other
#' level it can reach as hypotheses are rejected and their levels pass
#' along the graph (the levels `alpha` times its intersection weights, see
#' [graph_weights()]).
#'
#' The boundary of analysis k at level a is the z value c_k with
#' P(Z_1 < c_1, ..., Z_{k-1} < c_{k-1}, Z_k >= c_k) = f(a, t_k) - f(a, t_{k-1})
#' for the spending function f, where the z statistics of one hypothesis
#' have independent increments, corr(Z_k, Z_l) = sqrt(t_k / t_l) for
#' k < l (Lan and DeMets 1983). They are computed by this recursion, with
#' the second boundary from the bivariate normal tail (Genz's algorithm,
#' accurate to about 1e-15) and later ones by the recursion of Armitage,
#' McPherson and Rowe (1969) over the densities of the continuation regions
#' (Jennison and Turnbull 2000, ch. 19) with Gauss-Legendre panels, whose
#' cost grows linearly with the number of analyses (nominal levels accurate
#' to about 1e-11 relative), each with a root search to 1e-13, rather than
#' taken from a group sequential package, because the procedure needs them
#' at levels known only as the graph is walked, for spending functions of
#' the user's own, and remembered per level within a call. They agree with
#' mvtnorm's multivariate normal integrals within 1e-8 and with
#' `rpact::getDesignGroupSequential()` to better than 1e-6 (see the
#' validation vignette). An analysis where nothing is spent has boundary
#' `Inf`.
#'
#' @param graph A `varnel_graph`.
#' @param sequential A design made by [design_sequential()].
#' @param alpha One-sided overall level, in (0, 1).
#' @return A data frame of class `varnel_boundaries` with one row per
#'   hypothesis, level and analysis: `hypothesis`, `level`, `initial`
#'   (whether it is the hypothesis' initial level), `analysis`, `fraction`,
#'   `z` (the boundary) and `nominal_p` (the nominal p-value boundary
#'   `P(Z >= z)`). It has a [plot()][plot.varnel_boundaries] method.
#' @references Lan KKG, DeMets DL (1983). Discrete sequential boundaries for
#'   clinical trials. *Biometrika* 70(3), 659-663.
#'
#'   Armitage P, McPherson CK, Rowe BC (1969). Repeated significance tests
#'   on accumulating data. *Journal of the Royal Statistical Society A*
#'   132(2), 235-244.
#'
#'   Jennison C, Turnbull BW (2000). *Group Sequential Methods with
#'   Applications to Clinical Trials*. Chapman & Hall/CRC, chapter 19.
#'
#'   Maurer W, Bretz F (2013). Multiple testing in group sequential trials
#'   using graphical approaches. *Statistics in Biopharmaceutical Research*
#'   5(4), 311-320. \doi{10.1080/19466315.2013.807748}
#' @seealso [design_sequential()], [graph_test()].
#' @export
#' @examples
#' b <- graph_boundaries(graph_two_doses(), design_sequential(c(0.5, 1)))
#' b[b$hypothesis == "H1", ]
graph_boundaries <- function(graph, sequential, alpha = 0.025) {
  check_graph(graph)
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  alpha <- as.vector(unname(alpha))
  names <- hypothesis_names(graph)
  splan <- sequential_plan(sequential, names)
  weights <- closure_plan(graph, NULL, NULL, NULL, NULL, need_levels = FALSE)$weights
  rows <- lapply(seq_along(names), function(j) {
    levels <- sort(unique(alpha * weights[weights[, j] > 0, j]))
    initial <- alpha * graph$weights[[j]]
    if (initial == 0) levels <- c(0, levels)
    do.call(rbind, lapply(levels, function(level) {
      b <- splan$caches[[j]]$get(level)
      data.frame(hypothesis = names[j], level = level, initial = level == initial,
                 analysis = seq_len(splan$K), fraction = splan$fractions[, j],
                 z = b$z, nominal_p = b$nominal, stringsAsFactors = FALSE)
    }))
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  class(out) <- c("varnel_boundaries", "data.frame")
  out
}
