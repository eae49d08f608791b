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
  if (!one) return(list(rejected = rejected, adjusted_p = steps$adjusted, order = NULL))
  rejected <- rejected[1, ]
  sequence <- hypothesis_names(graph)[steps$sequence[1, ]]
  list(
    rejected = rejected,
    adjusted_p = if (adjusted) steps$adjusted[1, ] else NULL,
    order = if (adjusted) sequence[sequence %in% names(rejected)[rejected]] else NULL
  )
}

# Adjusted p-values of the shortcut test (Bretz et al. 2009, Algorithm 2)
# and the n x m matrix of the hypotheses in the order of the steps: at each
# step a trial takes the hypothesis with the smallest p / w among those left,
# its adjusted p-value is the largest such ratio so far, and the trial's
# graph is updated by the rule of delete_rows(). Computed in the native
# routine, trial by trial on `threads` threads, with the same floating point
# operations as delete_rows().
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
