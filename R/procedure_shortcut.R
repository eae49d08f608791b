# The shortcut test of a graph (the sequentially rejective weighted
# Bonferroni procedure) through the native routines: decisions for many
# trials on threads, adjusted p-values and the order of the steps.

# The native shortcut test of `graph` on a matrix of p-values, on `threads`
# threads (the result does not depend on the thread count).
shortcut_reject <- function(graph, p, alpha, threads = 1L) {
  rejected <- graph_shortcut_parallel(
    p, alpha, unname(graph$weights), unname(graph$transitions),
    as.integer(threads), -1L
  )
  colnames(rejected) <- hypothesis_names(graph)
  rejected
}

shortcut_test <- function(graph, p, alpha, adjusted, threads) {
  one <- !is.matrix(p)
  rejected <- shortcut_reject(graph, as_row(p), alpha, threads)
  steps <- if (adjusted) shortcut_adjusted(graph, as_row(p), threads) else NULL
  if (adjusted) steps$adjusted <- agree_with_decisions(steps$adjusted, rejected, alpha)
  if (!one) return(list(rejected = rejected, adjusted_p = steps$adjusted, order = NULL))
  rejected <- rejected[1, ]
  sequence <- hypothesis_names(graph)[steps$sequence[1, ]]
  list(
    rejected = rejected,
    adjusted_p = if (adjusted) steps$adjusted[1, ] else NULL,
    order = if (adjusted) sequence[sequence %in% names(rejected)[rejected]] else NULL
  )
}

# Adjusted p-values that agree with the decisions at `alpha`. The test
# compares p with the levels alpha * w, the adjusted p-values are ratios
# p / w compared with alpha, and the two can round to different sides of
# the boundary; there the adjusted p-value is moved to the nearest value on
# the decision's side: alpha for a hypothesis kept, the largest double
# below alpha for one rejected. A hypothesis is then rejected exactly when
# its adjusted p-value lies below alpha.
agree_with_decisions <- function(adjusted, rejected, alpha) {
  below <- !is.na(adjusted) & adjusted < alpha
  adjusted[rejected & !below] <- alpha * (1 - .Machine$double.eps / 2)
  adjusted[!rejected & below] <- alpha
  adjusted
}

# Adjusted p-values of the shortcut test (Bretz et al. 2009, Algorithm 2)
# and the n x m matrix of the hypotheses in the order of the steps: at each
# step a trial takes the hypothesis with the smallest p / w among those left,
# its adjusted p-value is the largest such ratio so far, and the trial's
# graph is updated by the package's graph update (delete_rows(),
# src/graph_update.h). Computed in the native routine, trial by trial on
# `threads` threads, with the same floating point operations as
# delete_rows().
shortcut_adjusted <- function(graph, p, threads = 1L) {
  out <- shortcut_steps(graph, p, threads)
  dimnames(out$adjusted) <- list(rownames(p), hypothesis_names(graph))
  out
}

# The steps of every trial (row of `p`), unnamed: `adjusted` (NA where the
# p-value is NA) and `sequence`.
shortcut_steps <- function(graph, p, threads = 1L) {
  graph_shortcut_adjusted(p, graph$weights, graph$transitions, threads, -1L)
}
