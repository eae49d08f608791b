# Adjusted p-values of the closure test, computed natively
# (closure_adjusted_pvalues(), src/closure_adjusted.cpp) from a closure
# plan. The native routine makes the operations of the R closure
# (intersection_pvalues() and closure_adjusted() in
# procedure_closure_decide.R, the tests' oracle) in the same order, so the
# numbers are the same bit for bit; the parametric groups' intersection
# p-values need integrals and are made in R, a chunk of trials at a time,
# and handed to the routine.

# The closure test of a matrix of p-values: a list of the n x m adjusted
# p-values (`adjusted`; NA where a p-value is NA), capped at 1, and with
# `intersections` the n x K intersection p-values (`intersections`, not
# capped; else NULL).
closure_adjusted_native <- function(plan, p, threads = 1L, intersections = FALSE) {
  if (!is.matrix(p)) p <- matrix(p, ncol = plan$m)
  parametric <- which(plan$tests == "parametric")
  K <- nrow(plan$member)
  # Without parametric groups the routine needs no memory per trial beyond
  # its result, so all trials go in one call; with them, the intersection
  # p-values made in R are bounded by chunks.
  pieces <- if (length(parametric)) chunk_rows(nrow(p), K) else list(seq_len(nrow(p)))
  adjusted <- matrix(0, nrow(p), plan$m, dimnames = list(rownames(p), plan$names))
  table <- if (intersections) matrix(0, nrow(p), K) else NULL
  for (rows in pieces) {
    found <- closure_adjusted_pvalues(
      p[rows, , drop = FALSE], plan$member, plan$weights, plan$shares$share, plan$shares$own,
      closure_group_of(plan), closure_kind_codes(plan), plan$gamma,
      parametric_intersection_pvalues(plan, p[rows, , drop = FALSE], parametric),
      intersections, as.integer(threads), -1L
    )
    adjusted[rows, ] <- found$adjusted
    if (intersections) table[rows, ] <- found$intersections
  }
  list(adjusted = adjusted, intersections = table)
}

# n x K: the smallest intersection p-value of the parametric groups `groups`
# (Inf where none rejects), or a 0 x 0 matrix when there are none.
parametric_intersection_pvalues <- function(plan, p, groups) {
  if (!length(groups)) return(matrix(0, 0, 0))
  p <- as_pvalue_matrix(p, plan$m)
  q <- matrix(Inf, nrow(p), nrow(plan$member))
  for (k in groups) q <- pmin(q, parametric_pvalues(plan, p, plan$groups[[k]]))
  q
}

# The intersections of one trial: weights, p-value (capped at 1) and
# decision, from the native intersection p-values `q` (a vector).
closure_intersection_table <- function(plan, q, rejected_j) {
  data.frame(
    intersection = rownames(plan$weights),
    plan$weights,
    p = pmin(q, 1),
    rejected = as.vector(rejected_j),
    row.names = NULL, check.names = FALSE, stringsAsFactors = FALSE
  )
}
