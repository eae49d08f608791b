# Testing trials with a closure plan: which intersections are rejected,
# which elementary hypotheses follow, and the adjusted p-values.
#
# The decisions are made natively (closure_decisions(), src/
# closure_decisions.cpp) from the plan's tables; the R versions below make
# the adjusted p-values and the intersection tables, decide the trials that
# need parametric integrals, and are the tests' oracle. They compute for all
# trials together: the loops run over hypotheses and intersections, and the
# parametric constants c depend only on the graph and `corr`, so they are
# found once, before any trial.

# The n x m rejection matrix of the closure test for a matrix of p-values
# (NA p-values are never rejected), decided natively on `threads` threads
# with the same operations as the R closure below; the few trials whose
# decision needs a parametric integral (a p-value inside the bracket of
# levels of an intersection nothing else rejects) are decided in R.
closure_reject <- function(plan, p, threads = 1L) {
  if (!is.matrix(p)) p <- matrix(p, ncol = plan$m)
  found <- closure_decisions(
    p, plan$member, plan$weights, plan$shares$share, plan$shares$own, plan$levels,
    plan$upper_levels, closure_group_of(plan), closure_kind_codes(plan), plan$gamma, plan$alpha,
    as.integer(threads), -1L
  )
  out <- found$rejected
  dimnames(out) <- list(rownames(p), plan$names)
  undecided <- which(found$undecided)
  if (length(undecided)) out[undecided, ] <- closure_reject_r(plan, p[undecided, , drop = FALSE])
  out
}

# The group of each hypothesis, and the code of each group's test in
# closure_decisions().
closure_group_of <- function(plan) {
  group <- integer(plan$m)
  for (k in seq_along(plan$groups)) group[plan$groups[[k]]] <- k
  group
}

closure_kind_codes <- function(plan) {
  codes <- c(bonferroni = 1L, truncated_holm = 1L, simes = 2L, hochberg = 3L, parametric = 4L,
             truncated_hommel = 5L, truncated_hochberg = 6L)
  unname(codes[plan$tests])
}

# The same in R, in chunks of rows: the oracle of the native decisions and
# the decider of the trials that need parametric integrals.
closure_reject_r <- function(plan, p) {
  p <- as_pvalue_matrix(p, plan$m)
  n <- nrow(p)
  out <- matrix(FALSE, n, plan$m, dimnames = list(rownames(p), plan$names))
  for (rows in chunk_rows(n, nrow(plan$member))) {
    rejected_j <- intersections_rejected(plan, p[rows, , drop = FALSE])
    out[rows, ] <- elementary_rejected(plan, rejected_j)
  }
  out
}

# NA p-values become Inf: they never fall below a level and add no weight
# to a Simes sum.
as_pvalue_matrix <- function(p, m) {
  if (!is.matrix(p)) p <- matrix(p, ncol = m)
  if (anyNA(p)) p[is.na(p)] <- Inf
  p
}

# n x K logical matrix: is intersection J rejected in trial r? Only the
# intersections containing j are compared with p_j: elsewhere its level is 0.
intersections_rejected <- function(plan, p) {
  n <- nrow(p)
  K <- nrow(plan$member)
  rejected <- matrix(FALSE, n, K)
  for (k in seq_along(plan$groups)) {
    idx <- plan$groups[[k]]
    for (j in idx) {
      if (plan$tests[k] == "parametric") next
      if (plan$tests[k] %in% fixed_level_tests) {
        rejected <- rejected | p[, j] < rep(plan$levels[, j], each = n)
      } else {
        within <- which(plan$member[, j])
        level <- plan$alpha * critical_weights(plan, p, k, j)[, within, drop = FALSE]
        rejected[, within] <- rejected[, within] | p[, j] < level
      }
    }
    if (plan$tests[k] == "parametric") rejected <- rejected | parametric_rejected(plan, p, idx)
  }
  rejected
}

# n x K: does the parametric test of group `idx` reject intersection J in
# trial r? Certainly when some p_j < c_lower * alpha * w_j, certainly not
# when every p_j >= c_upper * alpha * w_j. In between, the exact rule
# "some p_j < c * alpha * w_j" is the same as F(t * w) < alpha * sum(w)
# with t = min p_j / w_j, since F increases with t; union_below() decides
# that beyond the integration error, so no decision depends on it.
parametric_rejected <- function(plan, p, idx) {
  n <- nrow(p)
  certain <- reachable <- matrix(FALSE, n, nrow(plan$member))
  for (j in idx) {
    certain <- certain | p[, j] < rep(plan$levels[, j], each = n)
    reachable <- reachable | p[, j] < rep(plan$upper_levels[, j], each = n)
  }
  open <- which(reachable & !certain, arr.ind = TRUE)
  if (nrow(open)) certain[open] <- parametric_decide(plan, p, idx, open)
  certain
}

# The decisions of the cells (rows of `open`: trial, intersection).
parametric_decide <- function(plan, p, idx, open) {
  corr <- plan$corr[idx, idx, drop = FALSE]
  vapply(seq_len(nrow(open)), function(i) {
    w <- plan$weights[open[i, 2], idx]
    pos <- which(w > 0)
    t <- min(p[open[i, 1], idx[pos]] / w[pos])
    union_below(plan$cache, t * w[pos], corr[pos, pos, drop = FALSE], plan$alpha * sum(w[pos]))
  }, logical(1))
}

# An elementary hypothesis is rejected when every intersection that
# contains it is rejected: when the count of retained intersections
# containing it, one matrix product (exact: whole numbers), is 0.
elementary_rejected <- function(plan, rejected_j) {
  unname((!rejected_j) %*% plan$member == 0)
}

# n x K matrix of intersection p-values: the smallest level at which each
# intersection would be rejected (Inf when it never is). NA p-values are Inf.
intersection_pvalues <- function(plan, p) {
  n <- nrow(p)
  K <- nrow(plan$member)
  q <- matrix(Inf, n, K)
  for (k in seq_along(plan$groups)) {
    idx <- plan$groups[[k]]
    q <- pmin(q, if (plan$tests[k] == "parametric") {
      parametric_pvalues(plan, p, idx)
    } else if (plan$tests[k] %in% fixed_level_tests) {
      fixed_pvalues(plan, p, k)
    } else {
      critical_pvalues(plan, p, k)
    })
  }
  q
}

# p / w with 0 / 0 (a p-value of 0 without weight) counted as never.
ratio <- function(p, w) {
  r <- p / w
  r[is.nan(r)] <- Inf
  r
}

# min over the group's members of p_j / w_j(J).
bonferroni_pvalues <- function(plan, p, idx) {
  n <- nrow(p)
  q <- matrix(Inf, n, nrow(plan$member))
  for (j in idx) q <- pmin(q, ratio(p[, j], rep(plan$weights[, j], each = n)))
  q
}

# min over the group's members of p_j / c_j(J), for tests with fixed
# critical weights (Bonferroni, truncated Holm).
fixed_pvalues <- function(plan, p, k) {
  idx <- plan$groups[[k]]
  n <- nrow(p)
  critical <- fixed_critical(plan, k)
  q <- matrix(Inf, n, nrow(plan$member))
  for (b in seq_along(idx)) q <- pmin(q, ratio(p[, idx[b]], rep(critical[, b], each = n)))
  q
}

# min over the group's members of p_j / c_j(J), for tests whose critical
# weights depend on the order of the p-values (Simes, Hochberg, ...).
critical_pvalues <- function(plan, p, k) {
  q <- matrix(Inf, nrow(p), nrow(plan$member))
  for (j in plan$groups[[k]]) q <- pmin(q, ratio(p[, j], critical_weights(plan, p, k, j)))
  q
}

# P(some P_j <= t * w_j) / sum(w_j) with t = min p_j / w_j: the level at
# which the parametric test of the group would just reject. Each distinct t
# needs its own integral, refined until its error is below
# parametric_pvalue_tolerance (on the p-value).
parametric_pvalue_tolerance <- 1e-8

parametric_pvalues <- function(plan, p, idx) {
  t <- bonferroni_pvalues(plan, p, idx)
  w <- plan$weights[, idx, drop = FALSE]
  corr <- plan$corr[idx, idx, drop = FALSE]
  for (J in which(rowSums(w > 0) > 1)) {
    pos <- which(w[J, ] > 0)
    values <- unique(t[is.finite(t[, J]), J])
    tolerance <- parametric_pvalue_tolerance * sum(w[J, pos])
    level <- vapply(values, function(x) {
      union_within(plan$cache, x * w[J, pos], corr[pos, pos, drop = FALSE], tolerance)
    }, numeric(1)) / sum(w[J, pos])
    hit <- is.finite(t[, J])
    t[hit, J] <- level[match(t[hit, J], values)]
  }
  t
}

# Adjusted p-values of the closure test: for each hypothesis the largest
# p-value of the intersections containing it, capped at 1; NA where the
# p-value is NA.
closure_adjusted <- function(plan, p) {
  p <- as.matrix(p)
  missing <- is.na(p)
  p <- as_pvalue_matrix(p, plan$m)
  adjusted <- matrix(0, nrow(p), plan$m, dimnames = list(rownames(p), plan$names))
  for (rows in chunk_rows(nrow(p), nrow(plan$member))) {
    q <- intersection_pvalues(plan, p[rows, , drop = FALSE])
    out <- matrix(0, length(rows), plan$m)
    for (J in seq_len(ncol(q))) {
      idx <- which(plan$member[J, ])
      out[, idx] <- pmax(out[, idx], q[, J])
    }
    adjusted[rows, ] <- pmin(out, 1)
  }
  adjusted[missing] <- NA
  adjusted
}

# The intersections of one trial: weights, p-value and decision.
intersection_table <- function(plan, p, rejected_j) {
  p <- as_pvalue_matrix(p, plan$m)
  w <- plan$weights
  data.frame(
    intersection = rownames(w),
    w,
    p = pmin(as.vector(intersection_pvalues(plan, p)), 1),
    rejected = as.vector(rejected_j),
    row.names = NULL, check.names = FALSE, stringsAsFactors = FALSE
  )
}

# The engine's closure pass: trials first + 1, ..., first + n under `key`
# (as draw_trials() draws them) tested with the closure plan of every graph
# of `plans` and counted by joint rejection pattern in one native pass
# (simulate_closure_patterns()). Trials that a parametric group must decide
# by an integral come back as p-values and are tested here by
# closure_reject(), as every trial was before; they join the patterns with
# a count of 1 each. A list as draw_patterns() gives: `rejected` (one
# logical matrix per graph, columns named by hypothesis) and `counts`.
closure_patterns <- function(plans, key, first, n, mean, root, threads = 1L) {
  m <- plans[[1]]$m
  kinds <- lapply(plans, closure_kind_codes)
  offset <- cumsum(c(0L, lengths(kinds)))
  group <- vapply(seq_along(plans), function(g) closure_group_of(plans[[g]]) + offset[g], integer(m))
  dim(group) <- c(m, length(plans))
  side_by_side <- function(table) {
    out <- do.call(cbind, lapply(plans, function(plan) unname(table(plan))))
    dim(out) <- c(nrow(plans[[1]]$member), m * length(plans))
    out
  }
  out <- simulate_closure_patterns(
    key, first, n, unname(mean), root, unname(plans[[1]]$member),
    side_by_side(function(plan) plan$weights), side_by_side(function(plan) plan$shares$share),
    side_by_side(function(plan) plan$shares$own), side_by_side(function(plan) plan$levels),
    side_by_side(function(plan) plan$upper_levels), group, unlist(kinds),
    as.double(unlist(lapply(plans, function(plan) plan$gamma))),
    vapply(plans, function(plan) plan$alpha, numeric(1)), as.integer(threads), -1L
  )
  open <- out$pvalues
  rejected <- lapply(seq_along(plans), function(g) {
    r <- out$patterns[, (g - 1L) * m + seq_len(m), drop = FALSE]
    if (nrow(open)) r <- rbind(r, unname(closure_reject(plans[[g]], open, threads)))
    colnames(r) <- plans[[g]]$names
    r
  })
  list(rejected = rejected, counts = c(out$counts, rep(1, nrow(open))))
}

#' @noRd
closure_tester <- function(graph, alpha, groups = NULL, tests = NULL, corr = NULL, corr_arg = "corr",
                           threads = 1L) {
  plan <- closure_plan(graph, alpha, groups, tests, corr, search = TRUE, corr_arg = corr_arg, threads = threads)
  closure_plan_test(plan, threads)
}

# The test of a plan on a matrix of p-values, function(p).
closure_plan_test <- function(plan, threads = 1L) {
  force(plan)
  force(threads)
  function(p) closure_reject(plan, p, threads)
}
