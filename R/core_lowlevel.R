#' The low-level interface: the native routines
#'
#' The C++ routines behind the package, for people who call them in tight
#' loops. They are kept internal and reached with `varnel:::`; they **skip
#' all of the validation** of the exported functions (the compiled code only
#' refuses arguments it cannot read), take bare weight vectors and
#' transition matrices instead of graph objects, and return unnamed results.
#' Prefer [graph_test()] and [graph_weights()] unless the checks cost too
#' much.
#'
#' * `varnel:::graph_shortcut(pvals, alpha, w, G)`: the shortcut test of
#'   every row of the n x m matrix `pvals`; an n x m logical matrix. A
#'   p-value must lie strictly below its level; `NA` is never rejected.
#' * `varnel:::graph_shortcut_parallel(pvals, alpha, w, G, num_threads,
#'   grain_size)`: the same on `num_threads` threads (`grain_size = -1` picks
#'   the rows per task); identical results for any thread count.
#' * `varnel:::graph_shortcut_adjusted(pvals, w, G, num_threads,
#'   grain_size)`: the adjusted p-values of the shortcut test of every row
#'   (n x m, `NA` where the p-value is) and the hypotheses in the order of
#'   its steps (n x m integer), as a list; identical results for any thread
#'   count.
#' * `varnel:::calc_local_weights(w, G)`: the intersection weight table,
#'   (2^m - 1) x 2m: membership indicators, then weights (m <= 31).
#' * `varnel:::graph_violation_score_cpp(w, G)`: how far `(w, G)` is from a
#'   valid graph (0 when valid).
#' * `varnel:::esch_population_rcpp(population_size, n_params, lower,
#'   upper)` and `varnel:::esch_mutation_rcpp(candidate, lower, upper)`: the
#'   random initial population and the mutation of the evolutionary (ESCH)
#'   search; they draw from R's random number generator.
#' * `varnel:::simulate_normal_trials(key, first, n, mean, root, pvalues,
#'   num_threads, grain_size)`: trials `first`, ..., `first + n - 1` of
#'   correlated normal z statistics (or their p-values) drawn from a
#'   counter-based generator keyed by `key`; identical for any thread count.
#' * `varnel:::simulate_shortcut_patterns(key, first, n, mean, root, alpha,
#'   w, G, num_threads, grain_size)`: the same trials tested with the
#'   shortcut test of every graph (weights in the columns of `w`, transitions
#'   one after the other in `G`), as counts of the distinct joint rejection
#'   patterns.
#' * `varnel:::simulate_sequential_patterns(key, first, n, mean, root, m,
#'   nominal, known, num_threads, grain_size)`: trials of a group sequential
#'   design tested with the group sequential procedure of every graph (its
#'   nominal levels per state, hypothesis, analysis and graph in `nominal`),
#'   as counts of the distinct joint outcomes (the analysis at which each
#'   hypothesis is rejected).
#' * `varnel:::simulate_event_trials(key, first, n, enrollment, allocation,
#'   strata, cuts, kind, hazard, dropout, hypotheses, analyses, patients,
#'   num_threads, grain_size)`: event-driven trials drawn patient by patient,
#'   with the log-rank statistic of every hypothesis at every analysis.
#' * `varnel:::gs_boundary_sets(increments, information)`: group sequential
#'   boundaries from the level spent at each analysis, by recursive
#'   integration; every boundary of the package comes from it.
#' * `varnel:::test_event_trials(z, events, tested, planned, weights, alpha,
#'   observed, levels, spent, look_back, num_threads, grain_size)`: graphs
#'   tested on such trials with the boundaries of each trial's information.
#' * `varnel:::closure_decisions(pvals, member, weights, share, own, lower,
#'   upper, group, kind, gamma, alpha, num_threads, grain_size)`: the closure
#'   test of every row of `pvals` from the tables of a closure plan (its
#'   intersections, weights and levels, its groups' tests); the rejections
#'   (n x m logical) and the trials whose parametric integrals R must decide,
#'   as a list; identical results for any thread count.
#' * `varnel:::simulate_closure_patterns(key, first, n, mean, root, member,
#'   weights, share, own, lower, upper, group, kind, gamma, alpha,
#'   num_threads, grain_size)`: trials drawn as `simulate_normal_trials()`
#'   draws them, decided with the closure test of every graph (the tables of
#'   `closure_decisions()` side by side) and counted by joint rejection
#'   pattern; the trials a parametric integral must decide come back with
#'   their p-values.
#' * `varnel:::closure_adjusted_pvalues(pvals, member, weights, share, own,
#'   group, kind, gamma, extra, intersections, num_threads, grain_size)`: the
#'   closure test's adjusted p-values of every row of `pvals` from the same
#'   tables (and, when asked, the intersection p-values), with the
#'   parametric groups' intersection p-values given from R; identical to
#'   the R closure for any thread count.
#' * `varnel:::simulate_shortcut_counts(table, key, first, n, mean, root,
#'   alpha, w, G, num_threads, grain_size)` and
#'   `varnel:::shortcut_counts_list(table)`: the counts of
#'   `simulate_shortcut_patterns()` added to a table kept natively from call
#'   to call (its memory bounded by the distinct patterns), and that table
#'   as the list `simulate_shortcut_patterns()` returns.
#' * `varnel:::normal_union_probabilities(x, corr)`: P(some P_j <= x_j) for
#'   each row of thresholds `x`, for normal tests with one-factor correlation,
#'   with an error bound (n x 2).
#' * `varnel:::parametric_brackets(weights, corr, alpha, num_threads)`: the
#'   certified bracket of the weighted parametric test's constant for each
#'   row of `weights` (n x 2), rows on `num_threads` threads.
#'
#' The first six are the package's original routines, whose names and
#' behaviour are fixed; the others were added after them.
#' Each routine has its own help page, e.g. `?varnel:::graph_shortcut`.
#'
#' @name varnel_low_level
#' @keywords internal
#' @examples
#' G <- rbind(c(0, 0, 1), c(0, 0, 1), c(0.5, 0.5, 0))
#' p <- rbind(c(0.04, 0.08, 0.03), c(0.2, 0.01, 0.5))
#' varnel:::graph_shortcut(p, alpha = 0.1, w = c(0.5, 0.5, 0), G = G)
#' varnel:::calc_local_weights(c(0.5, 0.5, 0), G)
NULL
