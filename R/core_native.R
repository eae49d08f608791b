# Thin entry points to the native routines, one per routine registered by
# R_init_varnel (src/registration.cpp), named as it is registered without
# the `_varnel_` prefix and in its order. They pass their arguments to
# .Call unchanged: argument conversion and every check happen in the
# compiled code, so the conditions users see come from one place.
# test-core_native.R checks that the routines, these entry points, the
# low-level help (core_lowlevel.R) and the fuzzer agree.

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

#' Shortcut test of a graph on several threads
#'
#' Computes exactly what [graph_shortcut()] computes, spreading the rows of
#' `pvals` over threads with RcppParallel.
#'
#' @param pvals,alpha,w,G As for [graph_shortcut()].
#' @param num_threads Number of threads, at least 1. Asking for more threads
#'   than the thread pool allows (by default, the number of cores) is
#'   allowed and runs as many as it allows.
#' @param grain_size Rows per chunk handed to a thread; a negative value
#'   chooses a grain from the number of hypotheses, rows and threads. 0 is
#'   an error.
#' @details
#' The result does not depend on the number of threads or the grain: every
#' row is tested on its own from the same levels and graph. Worker threads
#' touch no R object.
#' @return A logical `n` x `m` matrix, identical to that of
#'   [graph_shortcut()].
#' @examples
#' G <- rbind(c(0, 1), c(1, 0))
#' p <- matrix(runif(2000) / 20, ncol = 2)
#' r <- varnel:::graph_shortcut_parallel(p, 0.05, c(0.5, 0.5), G, 2L, -1L)
#' identical(r, varnel:::graph_shortcut(p, 0.05, c(0.5, 0.5), G))
#' @keywords internal
#' @md
graph_shortcut_parallel <- function(pvals, alpha, w, G, num_threads, grain_size) {
  .Call(`_varnel_graph_shortcut_parallel`, pvals, alpha, w, G, num_threads, grain_size)
}

#' Intersection weights of every intersection hypothesis
#'
#' For every non-empty intersection of the `m` hypotheses of a graph, the
#' weights that the graph gives its members once all other hypotheses have
#' been deleted from it.
#'
#' @param w Numeric vector of length `m`: the weights. Names are ignored.
#' @param G Numeric `m` x `m` transition matrix.
#' @details
#' Row `r` stands for the intersection whose indicators, read as a binary
#' number with H1 as the most significant digit, equal `2^m - r`: row 1 is
#' the intersection of all hypotheses and the last row is Hm alone. A row's
#' graph is the full graph with the missing hypotheses deleted one at a
#' time, highest number first; the deletion order is part of the result,
#' which is reproducible bit for bit. A weight that is `NA` or `NaN` shows
#' as indicator 0 and weight 0.
#'
#' At most 31 hypotheses are supported; the table has `2^m - 1` rows, so it
#' is meant for small `m`.
#' @return A numeric `(2^m - 1)` x `2m` matrix: columns `1..m` hold the
#'   indicators of the intersection, columns `m+1..2m` the weights (0 for
#'   hypotheses outside it). An empty `w` gives a 0 x 0 matrix.
#' @examples
#' G <- matrix(0.5, 3, 3) - diag(0.5, 3)
#' varnel:::calc_local_weights(c(0.5, 0.3, 0.2), G)
#' @keywords internal
#' @md
calc_local_weights <- function(w, G) {
  .Call(`_varnel_calc_local_weights`, w, G)
}

#' How far a candidate graph is from a valid one
#'
#' Sums the amounts by which a candidate graph misses the constraints of a
#' valid graph: weights and transitions in \[0, 1\], weights summing to 1,
#' and every row of `G` summing to 1.
#'
#' @param w Numeric vector of `m` weights.
#' @param G Numeric matrix; its leading `m` x `m` block is read.
#' @details
#' The score is `|sum(w) - 1| + sum(penalty(w)) + sum(penalty(G)) +
#' sum(|rowSums(G) - 1|)`, where `penalty(x)` is `-x` below 0 and `x - 1`
#' above 1. Missing values are skipped. The additions are made in a fixed
#' order, so the score is reproducible bit for bit. An empty `w` scores 1.
#' A `G` too small for `m` gives a warning for each position past its end,
#' and that position counts as missing.
#' @return A single number: 0 for a valid graph.
#' @examples
#' G <- matrix(0.5, 3, 3) - diag(0.5, 3)
#' varnel:::graph_violation_score_cpp(c(0.1, 0.2, 0.7), G)
#' varnel:::graph_violation_score_cpp(c(0.5, 0.75), rbind(c(0, 1.5), c(-0.25, 0)))
#' @keywords internal
#' @md
graph_violation_score_cpp <- function(w, G) {
  .Call(`_varnel_graph_violation_score_cpp`, w, G)
}

#' Population and mutation operators of an ESCH search
#'
#' Random material for an evolutionary search of the ESCH kind: an initial
#' population of candidate parameter vectors, and the mutation of one
#' coordinate of a candidate.
#'
#' @param population_size Number of individuals (rows), at least 0.
#' @param n_params Number of parameters (columns), at least 0.
#' @param lower,upper Numeric vectors of bounds, one per parameter. They are
#'   not checked: reversed bounds give values between them, and a bound that
#'   is missing or past the end of its vector gives `NaN` (with a warning in
#'   the latter case).
#' @param candidate Numeric vector, one value per parameter.
#' @details
#' Every value is drawn as a standard Cauchy variate cut to \[-5, 5\],
#' folded to (0, 1\] (negative values to (0, 0.5\], the others to
#' \[0.5, 1\]) and mapped between the bounds. All random numbers come from
#' R's uniform generator, so `set.seed()` reproduces every population and
#' mutation bit for bit. The population is drawn individual by individual.
#' A mutation picks one coordinate uniformly at random and redraws it
#' between its bounds; the other coordinates and all attributes of the
#' candidate are kept.
#' @return `esch_population_rcpp()`: a `population_size` x `n_params`
#'   numeric matrix. `esch_mutation_rcpp()`: a mutated copy of `candidate`.
#' @examples
#' set.seed(1)
#' pop <- varnel:::esch_population_rcpp(5L, 3L, c(0, 0, 0), c(1, 1, 1))
#' varnel:::esch_mutation_rcpp(pop[1, ], c(0, 0, 0), c(1, 1, 1))
#' @keywords internal
#' @md
esch_population_rcpp <- function(population_size, n_params, lower, upper) {
  .Call(`_varnel_esch_population_rcpp`, population_size, n_params, lower, upper)
}

#' @rdname esch_population_rcpp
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

#' Simulated trials drawn natively: z statistics or p-values
#'
#' Draws trials of one-sided z statistics, multivariate normal with unit
#' variances, correlation `t(root) %*% root` and means `mean`, on threads,
#' from a counter-based generator keyed by `key`.
#'
#' @param key Four whole numbers in \[0, 2^32): the generator's key (R's
#'   generator draws it, see `trial_key()`).
#' @param first Index of the first trial, a whole number in \[0, 2^53):
#'   trial `first + i - 1` is row `i` of the result.
#' @param n Number of trials, at least 0.
#' @param mean Numeric vector of the `m` means (finite).
#' @param root Numeric `m` x `m` square root of the correlation (finite),
#'   as made by `corr_root()`.
#' @param pvalues 1 for p-values `pnorm(z, lower.tail = FALSE)`, 0 for the z
#'   statistics.
#' @param num_threads Number of threads, at least 1.
#' @param grain_size Trials per task of the thread pool; a negative value
#'   chooses one; 0 is an error.
#' @details
#' The generator is Threefry-4x64-20 (Salmon et al. 2011) from the sitmo
#' package: trial t takes its numbers from the counters (j, t, 0, 0), so
#' every trial depends on the key and its own index only, and the result is
#' the same, bit for bit, for any number of threads, grain or split of the
#' trials into calls. Standard normals are drawn by the ziggurat method of
#' Boost.Random (Marsaglia and Tsang 2000), exact up to the 53-bit
#' resolution of its uniforms, and multiplied by `root` column by column in
#' a fixed order.
#' @return An `n` x `m` numeric matrix.
#' @references Salmon JK, Moraes MA, Dror RO, Shaw DE (2011). Parallel random
#'   numbers: as easy as 1, 2, 3. *Proceedings of the International
#'   Conference for High Performance Computing, Networking, Storage and
#'   Analysis (SC11)*. \doi{10.1145/2063384.2063405}
#'
#'   Marsaglia G, Tsang WW (2000). The ziggurat method for generating random
#'   variables. *Journal of Statistical Software* 5(8).
#'   \doi{10.18637/jss.v005.i08}
#' @examples
#' z <- varnel:::simulate_normal_trials(c(1, 2, 3, 4), 0, 1000, c(0, 0), diag(2), 0L, 1L, -1L)
#' colMeans(z)
#' @keywords internal
#' @md
simulate_normal_trials <- function(key, first, n, mean, root, pvalues, num_threads, grain_size) {
  .Call(`_varnel_simulate_normal_trials`, key, first, n, mean, root, pvalues, num_threads, grain_size)
}

#' Simulated trials drawn, tested and counted by rejection pattern
#'
#' Draws the trials of [simulate_normal_trials()], tests each with the
#' shortcut procedure of every graph (as [graph_shortcut()] does) and counts
#' the distinct joint rejection patterns. The p-values are not formed: each
#' level the procedure meets is compared on the z scale through two cut
#' points, between which (a band about 2e-9 wide) the p-value is computed,
#' so every decision is that of the p-value.
#'
#' @inheritParams simulate_normal_trials
#' @param alpha Overall significance level.
#' @param w Numeric `m` x `g` matrix: the weights of `g` graphs, one per
#'   column.
#' @param G Numeric vector (typically an `m` x `m` x `g` array) of the `g`
#'   transition matrices, one after the other.
#' @details
#' A trial's joint pattern has `m * g` bits: column `(j - 1) * m + k` of
#' `patterns` is `TRUE` when graph `j` rejects hypothesis `k`. The rows are
#' the distinct patterns met, in increasing order of the pattern read as a
#' binary number (hypothesis 1 of graph 1 the least significant bit). Up to
#' 12 bits the counts are kept in an array indexed by the pattern, beyond in
#' a hash table. Counts are whole numbers, so the result is the same, bit
#' for bit, for any number of threads and grain, and the tables of calls
#' over consecutive trials add up to that of one call.
#' @return A list: `patterns`, a logical matrix with `m * g` columns and one
#'   row per distinct pattern, and `counts`, the number of trials of each.
#' @examples
#' G <- rbind(c(0, 1), c(1, 0))
#' varnel:::simulate_shortcut_patterns(c(1, 2, 3, 4), 0, 1e4, c(2, 3), diag(2), 0.025,
#'                                     cbind(c(0.5, 0.5)), G, 1L, -1L)
#' @keywords internal
#' @md
simulate_shortcut_patterns <- function(key, first, n, mean, root, alpha, w, G, num_threads, grain_size) {
  .Call(`_varnel_simulate_shortcut_patterns`, key, first, n, mean, root, alpha, w, G, num_threads, grain_size)
}

#' Group sequential trials drawn, tested and counted by outcome
#'
#' Draws trials of `K * m` z statistics (hypothesis `j` at analysis `k` in
#' column `(k - 1) * m + j`) as [simulate_normal_trials()] does, tests each
#' with the group sequential graphical procedure of every graph, and counts
#' the distinct joint outcomes: the analysis at which each hypothesis is
#' rejected.
#'
#' @inheritParams simulate_normal_trials
#' @param mean Numeric vector of the `K * m` means, analysis by analysis.
#' @param root Square root of the `K * m` x `K * m` correlation.
#' @param m Number of hypotheses, 1 to 16.
#' @param nominal Numeric vector (typically an array 2^m x m x K x g) of
#'   nominal p-value levels: element `[s + 1, j, k, g]` is the level of
#'   hypothesis `j` at analysis `k` in state `s` of graph `g` (the state is
#'   the set of hypotheses not yet rejected, bit `j - 1` for hypothesis `j`).
#' @param known Logical 2^m x g matrix: the states whose levels are given.
#' @details
#' In state `s` at analysis `k` every hypothesis of `s` whose p-value lies
#' strictly below its nominal level is rejected; the state loses them and
#' the comparison is repeated at the same analysis until nothing more is
#' rejected. The p-values are met on the z scale as in
#' [simulate_shortcut_patterns()]. A trial that reaches a state not in
#' `known` is not counted, and the state is flagged in `missing`: the
#' caller supplies it and runs the same trials again.
#' @return A list: `analysis`, an integer matrix with `m * g` columns and
#'   one row per distinct joint outcome (column `(g - 1) * m + j`: the
#'   analysis at which graph `g` rejects hypothesis `j`, 0 for never);
#'   `counts`, the trials of each; `missing`, a logical 2^m x g matrix of
#'   the states met but not given.
#' @examples
#' nominal <- array(0, c(2, 1, 2, 1))
#' nominal[2, 1, , 1] <- c(0.0015, 0.0245)
#' varnel:::simulate_sequential_patterns(c(1, 2, 3, 4), 0, 1e4, c(2, 2.8),
#'   chol(matrix(c(1, sqrt(0.5), sqrt(0.5), 1), 2)), 1L, nominal, cbind(c(FALSE, TRUE)), 1L, -1L)
#' @keywords internal
#' @md
simulate_sequential_patterns <- function(key, first, n, mean, root, m, nominal, known, num_threads, grain_size) {
  .Call(`_varnel_simulate_sequential_patterns`, key, first, n, mean, root, m, nominal, known, num_threads, grain_size)
}

#' The closure test's decisions from the tables of a closure plan
#'
#' Tests every row of `pvals` with the closure test whose intersections
#' (rows of `member`, 2^m - 1 of them) have the weights, group weights and
#' levels given, on `num_threads` threads.
#'
#' @param pvals Numeric n x m matrix of p-values (`NA` counts as `Inf`).
#' @param member Logical (2^m - 1) x m matrix: the members of each
#'   intersection.
#' @param weights,share,own Numeric matrices of the same shape: the
#'   intersection weights `w_j(J)`, the weight of each member's group in `J`,
#'   and the weight `v_j(J)` of a member of a truncated test's group with its
#'   whole group present (0 outside `J`).
#' @param lower,upper Numeric matrices of the same shape: the levels of the
#'   members of groups with fixed levels (`lower`, already times `alpha`),
#'   and the bracket of levels of parametric groups.
#' @param group Integer vector: the group (1-based) of each hypothesis.
#' @param kind Integer vector: the test of each group, 1 fixed levels
#'   (Bonferroni, truncated Holm), 2 Simes, 3 Hochberg, 4 parametric, 5
#'   truncated Hommel, 6 truncated Hochberg.
#' @param gamma Numeric vector: the truncation parameter of each group.
#' @param alpha Significance level.
#' @param num_threads Number of threads (>= 1).
#' @param grain_size Trials per task, or -1 for the default.
#' @details
#' An intersection is rejected when a group rejects it, and a hypothesis
#' when every intersection containing it is; the critical weights are those
#' of the R closure (`critical_weights()`), computed with the same
#' operations in the same order, so the decisions are identical. A trial
#' whose decision depends on a parametric group's integral (a p-value
#' between `lower` and `upper` in an intersection nothing else rejects)
#' is flagged in `undecided` and decided by the caller in R. The result does
#' not depend on the thread count or the grain. At most 16 hypotheses.
#' @return A list: `rejected`, an n x m logical matrix, and `undecided`, a
#'   logical vector of length n.
#' @examples
#' plan <- varnel:::closure_plan(graph_bonferroni_holm(c(0.5, 0.5)), 0.05, NULL, "simes", NULL)
#' varnel:::closure_decisions(rbind(c(0.04, 0.045), c(0.01, 0.5)), plan$member, plan$weights,
#'   plan$shares$share, plan$shares$own, plan$levels, plan$upper_levels, c(1L, 1L), 2L, 1, 0.05,
#'   1L, -1L)
#' @keywords internal
#' @md
closure_decisions <- function(pvals, member, weights, share, own, lower, upper, group, kind, gamma, alpha, num_threads, grain_size) {
  .Call(`_varnel_closure_decisions`, pvals, member, weights, share, own, lower, upper, group, kind, gamma, alpha, num_threads, grain_size)
}

#' Closure power in one native pass
#'
#' Draws trials `first`, ..., `first + n - 1` as [simulate_normal_trials()]
#' does (their p-values, bit for bit), decides each with the closure test of
#' every graph as [closure_decisions()] does, and counts the distinct joint
#' rejection patterns as [simulate_shortcut_patterns()] does.
#' @inheritParams simulate_shortcut_patterns
#' @param member Logical (2^m - 1) x m matrix: the members of each
#'   intersection (the rows of a closure plan).
#' @param weights,share,own,lower,upper Numeric (2^m - 1) x (m * g)
#'   matrices: the tables of [closure_decisions()] of the `g` graphs side by
#'   side (graph `k` in columns `(k - 1) * m + 1:m`).
#' @param group Integer m x g matrix: the group of each hypothesis under
#'   each graph, numbers into `kind` and `gamma` (shared by the graphs).
#' @param kind,gamma The test and truncation parameter of each group, as
#'   for [closure_decisions()].
#' @param alpha Numeric vector: the significance level of each graph.
#' @details
#' A trial whose decision under some graph depends on a parametric group's
#' integral is not counted: its index in the call and its p-values are
#' returned, in increasing order of the trials, for the caller to decide.
#' A graph whose groups are all fixed or parametric decides on the trials'
#' z statistics, against cut points of its levels on the z scale; a p-value
#' is computed only for a z within about 1e-9 of a cut, so the decisions
#' are those of the p-values.
#' Counts are whole numbers and every trial is decided on its own, so the
#' result is the same, bit for bit, for any number of threads and grain,
#' and calls over consecutive trials add up to one call. At most 16
#' hypotheses.
#' @return A list: `patterns`, a logical matrix with `m * g` columns and one
#'   row per distinct joint pattern, `counts`, the trials of each, and the
#'   trials left to the caller: `trials` (their indices, from 0) and
#'   `pvalues` (their p-values, a row each).
#' @examples
#' plan <- varnel:::closure_plan(graph_bonferroni_holm(c(0.5, 0.5)), 0.025, NULL, "simes", NULL)
#' varnel:::simulate_closure_patterns(c(1, 2, 3, 4), 0, 1e4, c(2, 3), diag(2), plan$member,
#'   plan$weights, plan$shares$share, plan$shares$own, plan$levels, plan$upper_levels,
#'   cbind(c(1L, 1L)), 2L, 1, 0.025, 1L, -1L)
#' @keywords internal
#' @md
simulate_closure_patterns <- function(key, first, n, mean, root, member, weights, share, own, lower, upper, group, kind, gamma, alpha, num_threads, grain_size) {
  .Call(`_varnel_simulate_closure_patterns`, key, first, n, mean, root, member, weights, share, own, lower, upper, group, kind, gamma, alpha, num_threads, grain_size)
}

#' Adjusted p-values of the closure test (native)
#'
#' @description
#' The adjusted p-values of the closure test for every row of `pvals`, from
#' the tables of a closure plan, on `num_threads` threads.
#' @param pvals Numeric n x m matrix of p-values (`NA` counts as `Inf`; its
#'   adjusted p-value is `NA`).
#' @param member Logical (2^m - 1) x m matrix: the members of each
#'   intersection.
#' @param weights,share,own Numeric matrices of the same shape: the
#'   intersection weights `w_j(J)`, the weight of each member's group in `J`,
#'   and the weight `v_j(J)` of a member of a truncated test's group with its
#'   whole group present (0 outside `J`).
#' @param group Integer vector: the group (1-based) of each hypothesis.
#' @param kind Integer vector: the test of each group, 1 fixed levels
#'   (Bonferroni, truncated Holm), 2 Simes, 3 Hochberg, 4 parametric, 5
#'   truncated Hommel, 6 truncated Hochberg.
#' @param gamma Numeric vector: the truncation parameter of each group (1
#'   for the tests that are not truncated).
#' @param extra Numeric n x (2^m - 1) matrix of intersection p-values made
#'   in R (those of the parametric groups, which need integrals), or a 0 x 0
#'   matrix when no group is parametric.
#' @param intersections `TRUE` to return the n x (2^m - 1) intersection
#'   p-values too.
#' @param num_threads Number of threads (>= 1).
#' @param grain_size Trials per task, or -1 for the default.
#' @details
#' The p-value of an intersection is the smallest over its groups of
#' `min(p_j / c_j)` (`c_j` the critical weight of the group's test; `p / 0`
#' never rejects), or the value in `extra` when smaller; the adjusted p-value
#' of a hypothesis is the largest p-value of the intersections containing
#' it, capped at 1. The operations are those of the R closure
#' (`intersection_pvalues()`, `closure_adjusted()`) in the same order, so the
#' results are identical to it; they do not depend on the thread count or
#' the grain. At most 16 hypotheses.
#' @return A list: `adjusted`, an n x m numeric matrix, and `intersections`,
#'   the n x (2^m - 1) intersection p-values (not capped) or `NULL`.
#' @examples
#' plan <- varnel:::closure_plan(graph_bonferroni_holm(c(0.5, 0.5)), 0.05, NULL, "simes", NULL)
#' varnel:::closure_adjusted_pvalues(rbind(c(0.04, 0.045), c(0.01, 0.5)), plan$member,
#'   plan$weights, plan$shares$share, plan$shares$own, c(1L, 1L), 2L, 1, matrix(0, 0, 0),
#'   FALSE, 1L, -1L)
#' @keywords internal
#' @md
closure_adjusted_pvalues <- function(pvals, member, weights, share, own, group, kind, gamma, extra, intersections, num_threads, grain_size) {
  .Call(`_varnel_closure_adjusted_pvalues`, pvals, member, weights, share, own, group, kind, gamma, extra, intersections, num_threads, grain_size)
}

#' Shortcut rejection patterns counted into a table kept natively
#'
#' Draws, tests and counts trials as [simulate_shortcut_patterns()] does,
#' but adds the counts to a table kept in native memory between calls
#' instead of returning them: a simulation of many chunks passes the table
#' from call to call and turns it into R objects once, with
#' `shortcut_counts_list()`. The table holds one entry per distinct joint
#' pattern, so its memory is bounded by the patterns possible (`2^(m * g)`),
#' not by the number of trials.
#'
#' @inheritParams simulate_shortcut_patterns
#' @param table `NULL` for a new table, or a table returned by an earlier
#'   call with the same `m * g`; its counts are added to in place.
#' @return `simulate_shortcut_counts()`: the table (an external pointer),
#'   `table` itself when one was given. `shortcut_counts_list()`: the list
#'   that [simulate_shortcut_patterns()] returns for all the trials counted
#'   into the table; a table whose counts add up the calls over consecutive
#'   trials gives the list of one call over all of them.
#' @examples
#' G <- rbind(c(0, 1), c(1, 0))
#' counts <- NULL
#' for (first in c(0, 5000)) {
#'   counts <- varnel:::simulate_shortcut_counts(counts, c(1, 2, 3, 4), first, 5000, c(2, 3),
#'                                               diag(2), 0.025, cbind(c(0.5, 0.5)), G, 1L, -1L)
#' }
#' varnel:::shortcut_counts_list(counts)
#' @keywords internal
#' @md
simulate_shortcut_counts <- function(table, key, first, n, mean, root, alpha, w, G, num_threads, grain_size) {
  .Call(`_varnel_simulate_shortcut_counts`, table, key, first, n, mean, root, alpha, w, G, num_threads, grain_size)
}

#' @rdname simulate_shortcut_counts
#' @keywords internal
shortcut_counts_list <- function(table) {
  .Call(`_varnel_shortcut_counts_list`, table)
}

#' P(some P_j <= x_j) for normal tests with one-factor correlation
#'
#' For each row of `x`, the probability that some null p-value of a one-sided
#' z test falls at or below its threshold, when the tests' correlation `corr`
#' has one-factor structure (`corr[i, j] = l_i * l_j`, `|l_j| <= 1`: every
#' pair of tests, equicorrelated tests with a non-negative correlation,
#' comparisons with a shared control), as a one-dimensional integral by
#' adaptive Gauss-Kronrod quadrature, with a bound on its absolute error.
#' @param x Numeric n x d matrix: the thresholds (0 leaves a test out, 1 or
#'   more makes the union certain).
#' @param corr Numeric d x d correlation matrix (at most 16 tests).
#' @return An n x 2 matrix: the probability and its error bound, `NA` in
#'   rows whose members' correlation is not one-factor (or whose entries are
#'   not finite non-negative numbers, or below 1e-280).
#' @examples
#' varnel:::normal_union_probabilities(rbind(c(0.025, 0.025), c(0.01, 0.02)), diag(2))
#' @keywords internal
#' @md
normal_union_probabilities <- function(x, corr) {
  .Call(`_varnel_normal_union_probabilities`, x, corr)
}

#' Brackets of the weighted parametric test's constants
#'
#' For each row of `weights` (the members' weights of one intersection; 0
#' for non-members), the bracket `[c_lower, c_upper]` of the constant c
#' solving `P(some P_j < c * alpha * w_j) = alpha * sum(w)` for normal tests
#' with correlation `corr`, found by Halley's method (Newton's where a
#' test has correlation 1 with the others; safeguarded by secant and
#' bisection steps) on the integrals of [normal_union_probabilities()]; the
#' bracket's ends come from a precise integral whose error bound they
#' clear, so the exact c lies in the bracket whatever the integration
#' error. Rows are found on `num_threads` threads.
#' @param weights Numeric n x d matrix of non-negative weights.
#' @param corr Numeric d x d correlation matrix (at most 16 tests).
#' @param alpha Number in (0, 1).
#' @param num_threads Number of threads, at least 1 (capped at the thread
#'   pool's limit). Rows are found on their own, so the brackets do not
#'   depend on it.
#' @return An n x 2 matrix of brackets, `c(1, 1)` for rows with fewer than
#'   two members, `NA` where the members' correlation is not one-factor.
#' @examples
#' varnel:::parametric_brackets(rbind(c(0.5, 0.5), c(0.2, 0.3)), diag(2) * 0.5 + 0.5, 0.025)
#' @keywords internal
#' @md
parametric_brackets <- function(weights, corr, alpha, num_threads = 1L) {
  .Call(`_varnel_parametric_brackets`, weights, corr, alpha, num_threads)
}
