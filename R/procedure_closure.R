# The closure test of a graph: every intersection hypothesis H_J is tested
# with the weights w(J) that the graph gives its members once the other
# hypotheses are deleted (the weights of graph_weights(), computed by the
# native routine calc_local_weights()), and an
# elementary hypothesis is rejected when every intersection containing it is
# rejected (Bretz et al. 2011).
#
# The hypotheses are split into groups, each with its own test; an
# intersection is rejected at level alpha when one of its groups rejects at
# level alpha * (the group's weight in J), so the groups are combined by
# Bonferroni. Within a group g of J (members j, weights w_j):
#   bonferroni  some p_j < alpha * w_j
#   simes       some p_j < alpha * sum(w_k : p_k <= p_j)        (weighted Simes)
#   hochberg, truncated Holm, Hochberg and Hommel: see procedure_closure_groups.R
#   parametric  some p_j < c * alpha * w_j, with c such that
#               P(some P_j < c * alpha * w_j) = alpha * sum(w_j)
#               under the null with the group's known correlation.
# A p-value must lie strictly below its level, as in the native shortcut, so
# the Bonferroni closure and the shortcut reject the same hypotheses.
#
# This file holds the plan of a closure test (what depends on the graph
# only) and its arguments. Below it, procedure_closure_groups.R has the
# group tests and their critical weights and procedure_parametric.R the
# parametric test's integrals; above it, procedure_closure_decide.R tests
# trials with a plan and procedure_graph_weights.R shows the weights.

# From this many trials on, graph_test() narrows the parametric constants
# by root searches before testing.
closure_search_trials <- 16L

# Validates the arguments of a closure test and precomputes what depends on
# the graph only: the weights of every intersection, the groups' members, and the levels
# alpha * w_j(J) (times c for parametric groups) of every intersection.
# `search` narrows the parametric constants by root searches, which pays
# off when many trials are tested with the plan (closure_levels()); the
# searches run on `threads` threads. The plan's cache holds its
# multivariate normal integrals. `corr_arg` is what the caller calls the
# correlation (`test_corr` in a simulation, where `corr` is that of the
# simulated statistics).
closure_plan <- function(graph, alpha, groups, tests, corr, need_levels = TRUE, search = TRUE,
                         corr_arg = "corr", threads = 1L) {
  check_graph(graph)
  names <- hypothesis_names(graph)
  m <- length(names)
  check_test_size(m, "closure")
  if (need_levels) check_number(alpha, "alpha", 0, 1, open = TRUE)
  groups <- check_groups(groups, names)
  tests <- check_tests(tests, groups)
  corr <- check_group_corr(corr, names, groups, tests$kind, corr_arg)
  table <- calc_local_weights(unname(graph$weights), unname(graph$transitions))
  member <- table[, seq_len(m), drop = FALSE] == 1
  weights <- table[, m + seq_len(m), drop = FALSE]
  weights[!member] <- 0
  dimnames(member) <- dimnames(weights) <- list(intersection_labels(member, names), names)
  plan <- list(
    names = names, m = m, member = member, weights = weights,
    groups = groups, tests = tests$kind, gamma = tests$gamma, corr = corr, alpha = alpha,
    cache = new.env(hash = TRUE)
  )
  plan$shares <- group_shares(plan)
  if (need_levels) {
    levels <- closure_levels(plan, search, threads)
    plan$levels <- levels$lower
    plan$upper_levels <- levels$upper
  }
  plan
}

# Intersections named by their members, e.g. "H1,H3". The names of all
# 2^m subsets are built once each, a hypothesis at a time (those holding
# H_j are those without it with ", H_j" added), and looked up by each
# row's bit mask: a paste per intersection would take most of a test of
# one trial at 16 hypotheses.
intersection_labels <- function(member, names) {
  m <- length(names)
  by_set <- character(2^m)
  for (j in seq_len(m)) {
    without <- by_set[seq_len(2^(j - 1))]
    by_set[2^(j - 1) + seq_len(2^(j - 1))] <- paste0(without, c("", ",")[nzchar(without) + 1L], names[j])
  }
  by_set[as.vector(member %*% 2^(seq_len(m) - 1)) + 1]
}

# Groups: NULL (one group of all hypotheses) or a list of index or name
# vectors that together hold every hypothesis exactly once. Returns a list
# of sorted integer indices.
check_groups <- function(groups, names) {
  m <- length(names)
  if (is.null(groups)) return(list(seq_len(m)))
  if (!is.list(groups) || is.object(groups) || length(groups) == 0L) {
    varnel_abort(sprintf(
      "`groups` must be a list of index or name vectors, not %s.", describe_type(groups)
    ), "type")
  }
  out <- vector("list", length(groups))
  for (k in seq_along(groups)) {
    out[[k]] <- group_indices(groups[[k]], names, sprintf("groups[[%d]]", k))
  }
  all <- unlist(out)
  if (anyDuplicated(all)) {
    varnel_abort(sprintf(
      "`groups` puts \"%s\" in more than one group; the groups must partition the hypotheses.",
      names[all[anyDuplicated(all)]]
    ), "value")
  }
  missing <- setdiff(seq_len(m), all)
  if (length(missing)) {
    varnel_abort(sprintf(
      "`groups` leaves out %s; the groups must partition the hypotheses.",
      paste0("\"", names[missing], "\"", collapse = ", ")
    ), "value")
  }
  out <- lapply(out, sort)
  labels <- base::names(groups)
  if (!is.null(labels)) {
    if (anyNA(labels) || any(!nzchar(labels)) || anyDuplicated(labels)) {
      varnel_abort("`groups` must have unique, non-empty names or none.", "names")
    }
    base::names(out) <- labels
  }
  out
}

# The correlation is needed only inside parametric groups: there it must be
# known (no NA) and form a correlation matrix. Entries between groups or in
# other groups may be NA. A single number is an equal correlation. Returns
# the m x m matrix in the graph's order (NULL when no group is parametric).
check_group_corr <- function(corr, names, groups, tests, arg = "corr") {
  parametric <- which(tests == "parametric")
  if (!length(parametric)) return(NULL)
  m <- length(names)
  if (is.null(corr)) {
    varnel_abort(sprintf("`%s` is needed for the parametric test; give the correlation of the test statistics.", arg), "corr")
  }
  if (is.numeric(corr) && length(corr) == 1L && !is.matrix(corr)) {
    if (is.na(corr) || corr < -1 || corr > 1) {
      varnel_abort(sprintf("`%s` is %s; a correlation must lie in [-1, 1].", arg, show_value(corr)), "corr")
    }
    corr <- matrix(corr, m, m, dimnames = list(names, names))
    diag(corr) <- 1
  }
  if (!is.numeric(corr) || !is.matrix(corr) || !identical(dim(corr), c(m, m))) {
    varnel_abort(sprintf(
      "`%s` must be a %d x %d numeric correlation matrix or a single correlation, not %s.",
      arg, m, m, describe_type(corr)
    ), "corr")
  }
  corr <- align_corr_names(corr, names, arg)
  for (k in parametric) {
    idx <- groups[[k]]
    block <- corr[idx, idx, drop = FALSE]
    bad <- which(is.na(block), arr.ind = TRUE)
    if (length(bad)) {
      varnel_abort(sprintf(
        "`%s[\"%s\", \"%s\"]` is NA; the parametric test of group %d needs every correlation within the group.",
        arg, names[idx[bad[1, 1]]], names[idx[bad[1, 2]]], k
      ), "corr")
    }
    label <- sprintf("%s[c(%s), c(%s)]", arg, paste0("\"", names[idx], "\"", collapse = ", "),
                     paste0("\"", names[idx], "\"", collapse = ", "))
    check_corr(unname(block), length(idx), label)
  }
  corr
}

# A correlation matrix with dimnames is put in the order of the graph's
# hypotheses; without dimnames its order is taken as the graph's.
align_corr_names <- function(corr, names, arg = "corr") {
  rn <- rownames(corr)
  cn <- colnames(corr)
  if (is.null(rn) && is.null(cn)) {
    dimnames(corr) <- list(names, names)
    return(corr)
  }
  for (dn in list(rn, cn)) {
    if (is.null(dn) || !setequal(dn, names) || anyDuplicated(dn)) {
      varnel_abort(sprintf(
        "The dimnames of `%s` must both be the hypothesis names (%s).", arg, paste(names, collapse = ", ")
      ), "names")
    }
  }
  corr[names, names, drop = FALSE]
}

# Levels of every intersection (rows) and hypothesis (columns) for the
# groups tested by comparing each p-value with a fixed level: alpha * c_j
# for Bonferroni and truncated Holm; 0 (never reached) for non-members and
# groups whose levels depend on the p-values (Simes, Hochberg, ...). For
# parametric groups the constant c is only known to lie in a bracket
# [c_lower, c_upper], so there are two levels: p_j below c_lower * alpha * w_j
# rejects for certain, and a group whose p-values all lie at or above
# c_upper * alpha * w_j certainly does not reject; the cells in between are
# decided by parametric_rejected(). With `search`, the bracket is narrowed
# around the root of every intersection (worth it for many trials);
# without, it is Bonferroni's [1, sum(w) / max(w)] and every cell in it is
# decided by one integral.
closure_levels <- function(plan, search = TRUE, threads = 1L) {
  lower <- upper <- matrix(0, nrow(plan$weights), plan$m)
  for (k in seq_along(plan$groups)) {
    idx <- plan$groups[[k]]
    w <- plan$weights[, idx, drop = FALSE]
    if (plan$tests[k] %in% fixed_level_tests) {
      lower[, idx] <- upper[, idx] <- plan$alpha * fixed_critical(plan, k)
    }
    if (plan$tests[k] == "parametric") {
      bracket <- parametric_constants(w, plan$corr[idx, idx, drop = FALSE], plan$alpha, search, threads = threads)
      lower[, idx] <- bracket[, 1] * plan$alpha * w
      upper[, idx] <- bracket[, 2] * plan$alpha * w
    }
  }
  list(lower = lower, upper = upper)
}
