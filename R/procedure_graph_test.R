# Testing p-values with a graph, graph_test(): checking the p-values and
# running the shortcut or the closure test; decisions, adjusted p-values
# and the order of rejection.

#' Test p-values with a graph
#'
#' Applies the graphical procedure of `graph` at one-sided level `alpha` to
#' the p-values of one trial (a vector) or of many trials (a matrix, one row
#' per trial).
#'
#' The **shortcut test** (`test = "shortcut"`) is the sequentially rejective
#' weighted Bonferroni procedure of Bretz et al. (2009): a hypothesis is
#' rejected when its p-value lies strictly below its current level
#' `alpha * w`, its level is passed on along the transitions and the graph is
#' updated ([graph_delete()]). It runs in the native routines, on `threads`
#' threads for a matrix; the result does not depend on the thread count.
#'
#' The **closure test** (`test = "closure"`) tests every intersection
#' hypothesis with its intersection weights ([graph_weights()]) and rejects an
#' elementary hypothesis when every intersection containing it is rejected.
#' The hypotheses are split into `groups`, each tested with one of `tests`
#' at level `alpha` times the group's weight in the intersection, and an
#' intersection is rejected when one of its groups is (Bretz et al. 2011):
#' * `"bonferroni"`: some `p_j < alpha * w_j`. The Bonferroni closure of a
#'   graph is the shortcut test.
#' * `"simes"`: the weighted Simes test (Benjamini and Hochberg 1997; Bretz
#'   et al. 2011; Lu 2016): some `p_j < alpha * sum(w_k : p_k <= p_j)`.
#' * `"hochberg"`: the weighted Hochberg test (Tamhane and Liu 2008; Xi and
#'   Bretz 2019): some `p_j < alpha * W * w_j / (w_j + sum(w_k : p_k > p_j))`
#'   with `W` the group's weight in the intersection. With equal weights
#'   this is `p_(i) < alpha / (k - i + 1)`, and the closure of the Holm
#'   graph with equal weights is Hochberg's (1988) step-up procedure. Its
#'   levels never exceed the weighted Simes test's, so it is valid where
#'   that test is (positively dependent p-values).
#' * [truncated_test()]: the truncated Holm, Hochberg or Hommel test with
#'   truncation parameter `gamma` (Dmitrienko, Tamhane and Wiens 2008;
#'   Dmitrienko and Tamhane 2011), given in a list, e.g.
#'   `tests = list("simes", truncated_test("holm", 0.5))`.
#' * `"parametric"`: the weighted parametric test for one-sided z tests with
#'   known correlation `corr` within the group (Bretz et al. 2011; Xi et al.
#'   2017): some `p_j < c * alpha * w_j`, with `c` such that the group's
#'   type I error is exactly `alpha` times its weight. `c` lies in
#'   `[1, sum(w) / max(w)]` for every correlation (1 for correlation -1,
#'   where the test is Bonferroni's; `sum(w) / max(w)` for correlation 1).
#'   Where the group's correlation has one-factor structure
#'   (`corr[i, j] = l_i * l_j`: every pair of tests, equicorrelated tests
#'   with a non-negative correlation, comparisons with a shared control),
#'   `c` is found natively from one-dimensional integrals (adaptive
#'   Gauss-Kronrod quadrature with an error bound, about 1e-15 here).
#'   The multivariate normal integrals (package mvtnorm) are exact to
#'   double precision for two tests, Genz's trivariate quadrature for three,
#'   Miwa's algorithm for four to six (non-singular), and otherwise the
#'   quasi-Monte Carlo method of Genz and Bretz on a fixed internal seed, so
#'   results are reproducible and the random number stream is untouched.
#'   Every integral carries an error bound, and decisions do not depend on
#'   integration error: `c` is bracketed, p-values outside the bracket are
#'   decided by it, and an intersection whose p-values fall inside is
#'   decided by comparing its probability with `alpha` times its weight,
#'   refining the integral while the two lie within its error bound (up to
#'   a precision of about 1e-15 for three tests and 1e-11 for four to six; for the
#'   Monte Carlo method the guarantee rests on its error estimate). For many
#'   trials (16 or more) `c` is found by root searches first; for fewer,
#'   the decisions use integrals directly.
#'
#' **Limits.** The closure test handles up to 16 hypotheses: it tests all
#' 2^m - 1 intersections (65,535 at 16, about 50 MB of tables, and each
#' trial compares its p-values with up to (2^m - 1) * m levels), and more
#' are refused with an error of class `varnel_error_limit`. The shortcut
#' test handles any number of hypotheses (up to 46,340, where its m x m
#' matrix outgrows R's integer indices).
#'
#' **Adjusted p-values** are the smallest level at which the same procedure
#' would reject each hypothesis, capped at 1 (Bretz et al. 2009, 2011). A
#' hypothesis is rejected exactly when its adjusted p-value is below
#' `alpha`, for the shortcut and the closure test: where the adjusted
#' p-value (a ratio such as `p / w`, or for the parametric test an
#' integral) and the decision (`p` compared with `alpha * w`) round to
#' different sides of the boundary, the adjusted p-value is set to `alpha`
#' for a hypothesis kept and to the largest number below `alpha` for one
#' rejected. The closure test's adjusted p-values are computed natively
#' on `threads` threads with the operations of the package's plain R
#' closure in the same order, so they are identical to it. For the
#' parametric test they
#' need one integral per trial and intersection, computed to an error below
#' 1e-8 where the integrator reaches it (always up to six tests in a
#' group), which is slow for many trials.
#'
#' `NA` p-values are allowed in a matrix: those hypotheses are never
#' rejected (adjusted p-value `NA`), and they lend no significance to
#' intersections.
#'
#' **Group sequential trials** (`sequential`, a [design_sequential()]): `p`
#' is then the K x m matrix of the p-values of one trial at each analysis
#' (rows; `NA` for analyses not done yet, or for a hypothesis not tested at
#' an analysis), and the shortcut test runs analysis by analysis as
#' Maurer and Bretz (2013) describe: at analysis k a hypothesis is rejected
#' when its p-value lies strictly below the nominal level of its group
#' sequential boundary at its current level `alpha * w`; rejected
#' hypotheses pass their levels along the graph as in the fixed design,
#' and the hypotheses whose levels grew are compared again at the same
#' analysis with the boundaries of their new levels (which they also use at
#' later analyses). Boundaries come from [graph_boundaries()]'s computation
#' and are computed once per level. With one analysis at `t = 1` the
#' decisions are those of the fixed design. The result (class
#' `varnel_sequential_test`) also holds `analysis` (the analysis at which
#' each hypothesis was rejected, `NA` if not), `steps` (every comparison:
#' analysis, step within it, hypothesis, its level, the z boundary and the
#' nominal p-value boundary, the p-value, the decision), `repeated_p` (the
#' repeated p-values of Jennison and Turnbull (1989): for hypothesis j at
#' analysis k, the smallest level at which j's own group sequential test
#' crosses at k) and `adjusted_p`, the sequential adjusted p-values: the
#' smallest overall level at which the whole procedure rejects the
#' hypothesis by the last analysis done, computed from the repeated
#' p-values (a hypothesis is rejected exactly when its sequential p-value
#' lies below `alpha`, up to the 1e-10 precision of the root searches;
#' repeated p-values are computed within \[1e-12, 0.5\], those above
#' reported as 1). Only the shortcut test is available for sequential
#' designs.
#'
#' @param graph A `varnel_graph`.
#' @param p The p-values: a numeric vector with one p-value per hypothesis,
#'   or an n x m matrix with one row per trial. Names (column names) are
#'   matched to the graph's hypothesis names; unnamed p-values are taken in
#'   the graph's order.
#' @param alpha One-sided overall level, in (0, 1).
#' @param test `"shortcut"` or `"closure"`.
#' @param groups For the closure test: a list of index or name vectors that
#'   partition the hypotheses (default: one group of all).
#' @param tests For the closure test: the test of each group, `"bonferroni"`,
#'   `"simes"`, `"hochberg"` or `"parametric"`, or in a list also
#'   [truncated_test()]s; one value applies to every group.
#' @param corr For parametric groups: the correlation matrix of the test
#'   statistics (m x m, in the graph's order or with the hypothesis names as
#'   dimnames; entries outside parametric groups may be `NA`), or a single
#'   correlation for all pairs.
#' @param adjusted Compute adjusted p-values? Default: `TRUE` for one trial,
#'   `FALSE` for a matrix.
#' @param intersections For the closure test of one trial: also return the
#'   table of intersections with their weights, p-values and decisions.
#' @param threads Threads for a matrix: the shortcut test, the closure
#'   test's decisions and adjusted p-values (default: one per core, at most
#'   8). Results are identical for any number.
#' @param sequential A group sequential design made by
#'   [design_sequential()], or `NULL` for the fixed design.
#' @return An object of class `varnel_test`: a list with
#'   * `rejected`: named logical vector (one trial) or n x m logical matrix;
#'   * `adjusted_p`: named numeric vector or n x m matrix, `NULL` when not
#'     computed;
#'   * `order`: for the shortcut test of one trial, the names of the rejected
#'     hypotheses in the order of rejection (each step rejects the hypothesis
#'     with the smallest `p / w`); `NULL` otherwise;
#'   * `intersections`: the intersection table when requested, else `NULL`;
#'   * `graph`, `alpha`, `p` (in the graph's order), `test`, `tests`,
#'     `groups` (the tests as labels, e.g. `"truncated Holm (gamma = 0.5)"`).
#' @references Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical
#'   approach to sequentially rejective multiple test procedures.
#'   *Statistics in Medicine* 28(4), 586-604. \doi{10.1002/sim.3495}
#'
#'   Bretz F, Posch M, Glimm E, Klinglmueller F, Maurer W, Rohmeyer K (2011).
#'   Graphical approaches for multiple comparison procedures using weighted
#'   Bonferroni, Simes, or parametric tests. *Biometrical Journal* 53(6),
#'   894-913. \doi{10.1002/bimj.201000239}
#'
#'   Benjamini Y, Hochberg Y (1997). Multiple hypotheses testing with
#'   weights. *Scandinavian Journal of Statistics* 24, 407-418.
#'
#'   Lu K (2016). Graphical approaches using a Bonferroni mixture of weighted
#'   Simes tests. *Statistics in Medicine* 35(22), 4041-4055.
#'
#'   Maurer W, Bretz F (2013). Multiple testing in group sequential trials
#'   using graphical approaches. *Statistics in Biopharmaceutical Research*
#'   5(4), 311-320. \doi{10.1080/19466315.2013.807748}
#'
#'   Jennison C, Turnbull BW (1989). Interim analyses: the repeated
#'   confidence interval approach. *Journal of the Royal Statistical
#'   Society, Series B* 51(3), 305-361.
#'
#'   Hochberg Y (1988). A sharper Bonferroni procedure for multiple tests of
#'   significance. *Biometrika* 75(4), 800-802.
#'
#'   Tamhane AC, Liu L (2008). On weighted Hochberg procedures.
#'   *Biometrika* 95(2), 279-294.
#'
#'   Xi D, Bretz F (2019). Symmetric graphs for equally weighted tests, with
#'   application to the Hochberg procedure. *Statistics in Medicine* 38(27),
#'   5268-5282.
#'
#'   Xi D, Glimm E, Maurer W, Bretz F (2017). A unified framework for
#'   weighted parametric multiple test procedures. *Biometrical Journal*
#'   59(5), 918-931.
#' @seealso [graph()], [graph_weights()], [graph_power()].
#' @export
#' @examples
#' g <- graph_two_doses()
#' p <- c(0.01, 0.02, 0.005, 0.3)
#' graph_test(g, p)
#' graph_test(g, p, test = "closure", tests = "simes")
#' graph_test(g, p, test = "closure", groups = list(1:2, 3:4),
#'            tests = c("parametric", "bonferroni"), corr = 0.5)
#'
#' # many trials at once
#' set.seed(1)
#' pm <- matrix(runif(20, 0, 0.05), 5, 4)
#' graph_test(g, pm, adjusted = TRUE, threads = 1)$adjusted_p
#'
#' # a group sequential trial: an interim analysis at half the information
#' s <- design_sequential(c(0.5, 1), spend_obrien_fleming())
#' pk <- rbind(c(0.0001, 0.04, 0.02, 0.3), c(NA, 0.01, 0.004, 0.2))
#' graph_test(g, pk, sequential = s)
graph_test <- function(graph, p, alpha = 0.025, test = "shortcut", groups = NULL,
                       tests = NULL, corr = NULL, adjusted = NULL, intersections = FALSE,
                       threads = NULL, sequential = NULL) {
  check_graph(graph)
  names <- hypothesis_names(graph)
  if (!is.null(sequential)) {
    check_number(alpha, "alpha", 0, 1, open = TRUE)
    test <- check_choice(test, "test", c("shortcut", "closure"))
    if (test != "shortcut" || !is.null(groups) || !is.null(tests) || !is.null(corr) || !isFALSE(intersections)) {
      varnel_abort("A sequential design is tested with the shortcut test only; leave `test`, `groups`, `tests`, `corr` and `intersections` at their defaults.", "value")
    }
    if (is.null(adjusted)) adjusted <- TRUE
    check_flag(adjusted, "adjusted")
    result <- sequential_test(graph, p, alpha, sequential, adjusted)
    return(structure(
      c(result, list(graph = graph, alpha = alpha, test = test, sequential = sequential)),
      class = c("varnel_sequential_test", "varnel_test")
    ))
  }
  p <- check_pvalues(p, names)
  one <- !is.matrix(p)
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  test <- check_choice(test, "test", c("shortcut", "closure"))
  check_test_size(length(names), test)
  if (is.null(adjusted)) adjusted <- one
  check_flag(adjusted, "adjusted")
  check_flag(intersections, "intersections")
  threads <- as_thread_count(threads)
  if (test == "shortcut") {
    if (!is.null(groups) || !is.null(tests) || !is.null(corr)) {
      varnel_abort("`groups`, `tests` and `corr` apply to the closure test; use `test = \"closure\"`.", "value")
    }
    if (intersections) {
      varnel_abort("`intersections = TRUE` needs the closure test; use `test = \"closure\"`.", "value")
    }
    result <- shortcut_test(graph, p, alpha, adjusted, threads)
  } else {
    if (intersections && !one) {
      varnel_abort("`intersections = TRUE` shows the intersections of one trial; give `p` as a vector.", "value")
    }
    # A root search costs a dozen integrals per intersection; without it,
    # each trial needs at most one per intersection.
    search <- !one && nrow(p) >= closure_search_trials
    plan <- closure_plan(graph, alpha, groups, tests, corr, search = search, threads = threads)
    result <- closure_test(plan, p, adjusted, intersections, threads)
    result$groups <- lapply(plan$groups, function(g) names[g])
    result$tests <- group_test_label(plan$tests, plan$gamma)
  }
  structure(c(result, list(graph = graph, alpha = alpha, p = p, test = test)), class = "varnel_test")
}

closure_test <- function(plan, p, adjusted, intersections, threads = 1L) {
  one <- !is.matrix(p)
  rows <- as_row(p)
  rejected <- closure_reject(plan, rows, threads)
  found <- NULL
  if (adjusted || intersections) found <- closure_adjusted_native(plan, rows, threads, intersections)
  # As for the shortcut test, adjusted p-values that round to the other side
  # of alpha than the decision are moved to the decision's side.
  adjusted_p <- if (adjusted) agree_with_decisions(found$adjusted, rejected, plan$alpha) else NULL
  table <- NULL
  if (intersections) {
    decided <- intersections_rejected(plan, as_pvalue_matrix(rows, plan$m))
    table <- closure_intersection_table(plan, found$intersections[1, ], decided)
  }
  list(
    rejected = if (one) rejected[1, ] else rejected,
    adjusted_p = if (one && adjusted) adjusted_p[1, ] else adjusted_p,
    order = NULL,
    intersections = table
  )
}
