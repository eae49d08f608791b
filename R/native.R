# Thin entry points to the native routines. They pass their arguments to
# .Call unchanged: argument conversion and every check happen in the
# compiled code, so the conditions users see come from one place.

#' Shortcut test of a graph on every row of a p-value matrix
#'
#' Applies the sequentially rejective Bonferroni (shortcut) procedure of a
#' graph at level `alpha` to every row of `pvals`, typically one row
#' per simulated trial.
#'
#' @param pvals numeric matrix, `n` x `m`: one row of `m`
#'   p-values per test situation.
#' @param alpha overall significance level, a single number.
#' @param w numeric vector of length `m`: the initial weights.
#' @param G numeric `m` x `m` transition matrix; `G[i, j]` is the
#'   fraction of the level of hypothesis `i` that passes to `j` when
#'   `i` is rejected.
#' @details
#' Each row starts from the local levels `alpha * w`. The first hypothesis
#' whose p-value lies strictly below its level is rejected, its level is passed
#' on along its row of `G`, the graph is updated, and the scan starts
#' again, until no p-value qualifies or all hypotheses are rejected. Values are
#' not checked for range: `NA` and `NaN` p-values are never rejected.
#' The results do not depend on the platform's floating point contraction: every
#' product and sum is rounded on its own, in the order of the definition.
#'
#' Pass all simulated trials in one call: the rows of a call share their
#' intermediate results (up to about 1 MB of memory), which makes one call with
#' many rows much faster than a call per row and gives the same result, bit for
#' bit.
#' @return A logical `n` x `m` matrix, `TRUE` where the hypothesis is
#'   rejected in that row.
#' @references
#' Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical approach to
#' sequentially rejective multiple test procedures. \emph{Statistics in
#' Medicine}, 28(4), 586--604.
#' @examples
#' G <- rbind(c(0, 0, 1), c(0, 0, 1), c(0.5, 0.5, 0))
#' p <- rbind(c(0.04, 0.08, 0.03), c(0.2, 0.01, 0.5))
#' varnel:::graph_shortcut(p, 0.1, c(0.5, 0.5, 0), G)
#' @keywords internal
#' @md
graph_shortcut <- function(pvals, alpha, w, G) {
  .Call(`_varnel_graph_shortcut`, pvals, alpha, w, G)
}

graph_shortcut_parallel <- function(pvals, alpha, w, G, num_threads, grain_size) {
  .Call(`_varnel_graph_shortcut_parallel`, pvals, alpha, w, G, num_threads, grain_size)
}

calc_local_weights <- function(w, G) {
  .Call(`_varnel_calc_local_weights`, w, G)
}

graph_violation_score_cpp <- function(w, G) {
  .Call(`_varnel_graph_violation_score_cpp`, w, G)
}

esch_population_rcpp <- function(population_size, n_params, lower, upper) {
  .Call(`_varnel_esch_population_rcpp`, population_size, n_params, lower, upper)
}

esch_mutation_rcpp <- function(candidate, lower, upper) {
  .Call(`_varnel_esch_mutation_rcpp`, candidate, lower, upper)
}

#' Adjusted p-values of the shortcut test on every row of a p-value matrix
#'
#' Computes the adjusted p-values of the sequentially rejective Bonferroni
#' (shortcut) procedure of a graph (Bretz et al. 2009, Algorithm 2) for every
#' row of `pvals`, with the order in which the procedure takes the
#' hypotheses, spreading the rows over threads with RcppParallel.
#'
#' @param pvals numeric matrix, `n` x `m`: one row of `m` p-values per
#'   trial. `NA` and `NaN` count as never significant.
#' @param w numeric vector of length `m`: the initial weights.
#' @param G numeric `m` x `m` transition matrix.
#' @param num_threads number of threads, at least 1. Asking for more threads
#'   than the thread pool allows is allowed and runs as many as it allows.
#' @param grain_size rows per chunk handed to a thread; a negative value
#'   chooses a grain from the number of hypotheses, rows and threads. 0 is an
#'   error.
#' @details
#' Each row takes `m` steps. A step picks, among the hypotheses not yet
#' picked, the first with the smallest ratio `p / w` (a missing p-value, and
#' a ratio that is not a number such as `0 / 0`, count as `Inf`); when no
#' ratio left is finite it picks the first hypothesis left. The adjusted p-value of the picked hypothesis is the
#' largest ratio so far, capped at 1. The picked hypothesis is then deleted
#' from the graph by the update of [graph_delete()], with the same floating
#' point operations in the same order, every product, sum and quotient
#' rounded on its own. Values are not checked for range.
#'
#' Each row is computed on its own, so the result is the same, bit for bit,
#' for any number of threads and any grain.
#' @return A list of two `n` x `m` matrices: `adjusted`, the adjusted
#'   p-values (`NA` where the p-value is `NA` or `NaN`), and `sequence`, the
#'   hypotheses (1-based column numbers) in the order of the steps.
#' @references
#' Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical approach to
#' sequentially rejective multiple test procedures. \emph{Statistics in
#' Medicine}, 28(4), 586--604.
#' @examples
#' G <- rbind(c(0, 0, 1), c(0, 0, 1), c(0.5, 0.5, 0))
#' p <- rbind(c(0.04, 0.08, 0.03), c(0.2, 0.01, 0.5))
#' varnel:::graph_shortcut_adjusted(p, c(0.5, 0.5, 0), G, 1L, -1L)
#' @keywords internal
#' @md
graph_shortcut_adjusted <- function(pvals, w, G, num_threads, grain_size) {
  .Call(`_varnel_graph_shortcut_adjusted`, pvals, w, G, num_threads, grain_size)
}
