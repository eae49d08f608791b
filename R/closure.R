# The closure test of a graph: every intersection hypothesis H_J is tested
# with the weights w(J) that the graph gives its members once the other
# hypotheses are deleted (the closure weights of the native routine), and an
# elementary hypothesis is rejected when every intersection containing it is
# rejected (Bretz et al. 2011).
#
# The hypotheses are split into groups, each with its own test; an
# intersection is rejected at level alpha when one of its groups rejects at
# level alpha * (the group's weight in J), so the groups are combined by
# Bonferroni. Within a group g of J (members j, weights w_j):
#   bonferroni  some p_j < alpha * w_j
#   simes       some p_j < alpha * sum(w_k : p_k <= p_j)        (weighted Simes)
#   parametric  some p_j < c * alpha * w_j, with c such that
#               P(some P_j < c * alpha * w_j) = alpha * sum(w_j)
#               under the null with the group's known correlation.
# A p-value must lie strictly below its level, as in the native shortcut, so
# the Bonferroni closure and the shortcut reject the same hypotheses.
#
# Everything is computed for all trials together: the loops run over
# hypotheses and intersections, and the parametric constants c depend only
# on the graph and `corr`, so they are found once, before any trial.

closure_tests <- c("bonferroni", "simes", "parametric")

# The closure test handles at most this many hypotheses: its work and memory
# grow as 2^m.
closure_max_hypotheses <- 16L

#' @noRd
closure_tester <- function(graph, alpha, groups = NULL, tests = NULL, corr = NULL, corr_arg = "corr") {
  plan <- closure_plan(graph, alpha, groups, tests, corr, corr_arg = corr_arg)
  function(p) closure_reject(plan, p)
}

# Validates the arguments of a closure test and precomputes what depends on
# the graph only: the closure weights, the groups' members, and the levels
# alpha * w_j(J) (times c for parametric groups) of every intersection.
# `corr_arg` is what the caller calls the correlation (`test_corr` in a
# simulation, where `corr` is that of the simulated statistics).
closure_plan <- function(graph, alpha, groups, tests, corr, need_levels = TRUE, corr_arg = "corr") {
  check_graph(graph)
  names <- hypothesis_names(graph)
  m <- length(names)
  if (m > closure_max_hypotheses) {
    varnel_abort(sprintf(
      "The closure test supports at most %d hypotheses (2^m intersections); the graph has %d. Use the shortcut test.",
      closure_max_hypotheses, m
    ), "limit")
  }
  if (need_levels) check_number(alpha, "alpha", 0, 1, open = TRUE)
  groups <- check_groups(groups, names)
  tests <- check_tests(tests, groups)
  corr <- check_group_corr(corr, names, groups, tests, corr_arg)
  table <- calc_local_weights(unname(graph$weights), unname(graph$transitions))
  member <- table[, seq_len(m), drop = FALSE] == 1
  weights <- table[, m + seq_len(m), drop = FALSE]
  weights[!member] <- 0
  dimnames(member) <- dimnames(weights) <- list(intersection_labels(member, names), names)
  plan <- list(
    names = names, m = m, member = member, weights = weights,
    groups = groups, tests = tests, corr = corr, alpha = alpha
  )
  if (need_levels) plan$levels <- closure_levels(plan)
  plan
}

# Intersections named by their members, e.g. "H1,H3".
intersection_labels <- function(member, names) {
  apply(member, 1, function(in_j) paste(names[in_j], collapse = ","))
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

group_indices <- function(g, names, arg) {
  m <- length(names)
  if (is.character(g) && length(g) > 0L) {
    unknown <- which(is.na(g) | !g %in% names)
    if (length(unknown)) {
      varnel_abort(sprintf(
        "`%s` names %s, which is not a hypothesis of the graph (%s).",
        arg, show_value(g[unknown[1]]), paste(names, collapse = ", ")
      ), "names")
    }
    return(match(g, names))
  }
  if (is.numeric(g) && length(g) > 0L && !is.object(g)) {
    bad <- which(is.na(g) | g != round(g) | g < 1 | g > m)
    if (length(bad)) {
      varnel_abort(sprintf(
        "`%s` holds %s; indices must be whole numbers from 1 to %d.", arg, show_value(g[bad[1]]), m
      ), "value")
    }
    return(as.integer(g))
  }
  varnel_abort(sprintf(
    "`%s` must be a non-empty vector of hypothesis indices or names, not %s.", arg, describe_type(g)
  ), "type")
}

# Tests: NULL ("bonferroni" for every group), one test for all groups, or
# one per group. Named tests are matched to named groups by name (in any
# order); unnamed ones are taken in the order of the groups.
check_tests <- function(tests, groups) {
  n_groups <- length(groups)
  if (is.null(tests)) return(rep("bonferroni", n_groups))
  if (!is.character(tests) || !is_plain_vector(tests) || !length(tests) %in% c(1L, n_groups)) {
    varnel_abort(sprintf(
      "`tests` must be a character vector of length 1 or %d (one test per group), not %s.",
      n_groups, describe_type(tests)
    ), "type")
  }
  tests <- match_group_names(tests, groups, "tests")
  for (k in seq_along(tests)) {
    check_choice(tests[[k]], sprintf("tests[%d]", k), closure_tests)
  }
  unname(rep_len(tests, n_groups))
}

# Values given per group, put in the order of `groups`: by name when they
# carry names (which must then be exactly the groups' names), else by
# position.
match_group_names <- function(values, groups, arg) {
  labels <- base::names(values)
  if (is.null(labels)) return(values)
  groups_named <- base::names(groups)
  if (is.null(groups_named)) {
    varnel_abort(sprintf(
      "`%s` has names (%s) but `groups` has none; name the groups to match them, or drop the names of `%s`.",
      arg, paste(labels, collapse = ", "), arg
    ), "names")
  }
  unknown <- setdiff(labels, groups_named)
  missing <- setdiff(groups_named, labels)
  if (length(unknown) || length(missing) || anyDuplicated(labels)) {
    varnel_abort(sprintf(
      "The names of `%s` (%s) must be the names of `groups` (%s), each once.",
      arg, paste(labels, collapse = ", "), paste(groups_named, collapse = ", ")
    ), "names")
  }
  values[match(groups_named, labels)]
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
# groups tested by comparing each p-value with a fixed level: alpha * w for
# Bonferroni, c * alpha * w for parametric groups; 0 (never reached) for
# non-members and Simes groups.
closure_levels <- function(plan) {
  levels <- matrix(0, nrow(plan$weights), plan$m)
  for (k in seq_along(plan$groups)) {
    idx <- plan$groups[[k]]
    w <- plan$weights[, idx, drop = FALSE]
    levels[, idx] <- switch(plan$tests[k],
      bonferroni = plan$alpha * w,
      simes = 0,
      parametric = parametric_constants(w, plan$corr[idx, idx, drop = FALSE], plan$alpha) * plan$alpha * w
    )
  }
  levels
}

# The constant c of each intersection (rows of `w`, the group members'
# weights) for the parametric test at level alpha. Intersections whose
# members carry the same weights and correlations share one root search.
parametric_constants <- function(w, corr, alpha) {
  keys <- apply(w, 1, function(x) {
    pos <- x > 0
    paste(sprintf("%.17g", c(x[pos], corr[pos, pos])), collapse = " ")
  })
  unique_rows <- !duplicated(keys)
  found <- vapply(which(unique_rows), function(r) parametric_constant(w[r, ], corr, alpha), numeric(1))
  found[match(keys, keys[unique_rows])]
}

# Solves P(some P_j < c * alpha * w_j) = alpha * sum(w) for c. Bonferroni's
# inequality puts c in [1, sum(w) / max(w)]; with one positive weight c = 1.
parametric_constant <- function(w, corr, alpha) {
  pos <- which(w > 0)
  if (length(pos) < 2L) return(1)
  w <- w[pos]
  corr <- corr[pos, pos, drop = FALSE]
  target <- alpha * sum(w)
  upper <- sum(w) / max(w)
  excess <- function(c) union_probability(c * alpha * w, corr) - target
  at_upper <- excess(upper)
  if (at_upper <= 0) return(upper)
  stats::uniroot(excess, c(1, upper), f.upper = at_upper, tol = 1e-7)$root
}

# P(some P_j <= x_j) for null p-values of one-sided z tests with correlation
# `corr`. Up to three dimensions mvtnorm integrates exactly; up to six, with
# a non-singular correlation, Miwa's deterministic algorithm is fast; beyond
# that the randomised quasi-Monte Carlo integration of Genz and Bretz runs
# on a fixed seed with the caller's random-number state restored, so results
# are reproducible and simulations drawing from the same stream are not
# disturbed.
union_probability <- function(x, corr) {
  if (any(x >= 1)) return(1)
  x <- pmax(x, 0)
  if (length(x) == 1L) return(x)
  upper <- stats::qnorm(x, lower.tail = FALSE)
  inside <- with_fixed_seed(mvtnorm::pmvnorm(upper = upper, corr = corr, algorithm = mvn_algorithm(corr)))
  min(max(1 - as.numeric(inside), 0), 1)
}

mvn_algorithm <- function(corr) {
  d <- nrow(corr)
  if (d > 3 && d <= 6 && min(eigen(corr, symmetric = TRUE, only.values = TRUE)$values) > 1e-6) {
    return(mvtnorm::Miwa(steps = 128))
  }
  mvtnorm::GenzBretz(maxpts = 25000, abseps = 1e-6, releps = 0)
}

with_fixed_seed <- function(code, seed = 20110401L) {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had_seed) old <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had_seed) {
    assign(".Random.seed", old, envir = env)
  } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    rm(".Random.seed", envir = env)
  })
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  code
}

# The n x m rejection matrix of the closure test for a matrix of p-values
# (NA p-values are never rejected), in chunks of rows.
closure_reject <- function(plan, p) {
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
      if (plan$tests[k] == "simes") {
        within <- which(plan$member[, j])
        sets <- simes_sets(p, idx, j)
        level <- (plan$alpha * simes_table(plan, sets$distinct, idx)[, within, drop = FALSE])[sets$row, , drop = FALSE]
        rejected[, within] <- rejected[, within] | p[, j] < level
      } else {
        rejected <- rejected | p[, j] < rep(plan$levels[, j], each = n)
      }
    }
  }
  rejected
}

# n x K: the weight in J of the group's members whose p-values are at most
# p_j (0 where j is not in J). The sum depends on the trial only through
# the set of those members, so it is computed once per distinct set (few:
# at most 2^(group size)) and looked up for every trial.
simes_sums <- function(plan, p, idx, j) {
  sets <- simes_sets(p, idx, j)
  simes_table(plan, sets$distinct, idx)[sets$row, , drop = FALSE] * rep(plan$member[, j], each = nrow(p))
}

# The set {k in idx : p_k <= p_j} of every trial as a code whose bit b - 1
# says whether idx[b] belongs; `distinct` holds the codes to tabulate and
# `row` each trial's position among them: all possible codes when there
# are no more of them than trials, else those that occur.
simes_sets <- function(p, idx, j) {
  code <- rep(0, nrow(p))
  pj <- p[, j]
  for (b in seq_along(idx)) code <- code + (p[, idx[b]] <= pj) * 2^(b - 1)
  if (2^length(idx) <= length(code)) return(list(distinct = seq(0, 2^length(idx) - 1), row = code + 1))
  distinct <- unique(code)
  list(distinct = distinct, row = match(code, distinct))
}

# length(codes) x K: the weight in J of the members of each coded set,
# summed over the group in a fixed order, so every trial's sum is the same
# however the trials are chunked and whichever sets occur with it.
simes_table <- function(plan, codes, idx) {
  total <- matrix(0, length(codes), nrow(plan$member))
  for (b in seq_along(idx)) {
    has <- (codes %/% 2^(b - 1)) %% 2 == 1
    total <- total + has * rep(plan$weights[, idx[b]], each = length(codes))
  }
  total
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
    q <- pmin(q, switch(plan$tests[k],
      bonferroni = bonferroni_pvalues(plan, p, idx),
      simes = simes_pvalues(plan, p, idx),
      parametric = parametric_pvalues(plan, p, idx)
    ))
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

# min over the group's members of p_j / sum(w_k(J) : p_k <= p_j).
simes_pvalues <- function(plan, p, idx) {
  q <- matrix(Inf, nrow(p), nrow(plan$member))
  for (j in idx) q <- pmin(q, ratio(p[, j], simes_sums(plan, p, idx, j)))
  q
}

# P(some P_j <= t * w_j) / sum(w_j) with t = min p_j / w_j: the level at
# which the parametric test of the group would just reject. Each distinct t
# needs its own integral.
parametric_pvalues <- function(plan, p, idx) {
  t <- bonferroni_pvalues(plan, p, idx)
  w <- plan$weights[, idx, drop = FALSE]
  corr <- plan$corr[idx, idx, drop = FALSE]
  for (J in which(rowSums(w > 0) > 1)) {
    pos <- which(w[J, ] > 0)
    values <- unique(t[is.finite(t[, J]), J])
    level <- vapply(values, function(x) {
      union_probability(x * w[J, pos], corr[pos, pos, drop = FALSE])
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

#' Closure weights of a graph
#'
#' The weights that the graph gives to the members of every intersection
#' hypothesis once the other hypotheses are deleted (Bretz et al. 2011): the
#' weights the closure test uses. Computed by the native closure routine;
#' the graph may have up to 16 hypotheses.
#'
#' @param graph A `varnel_graph`.
#' @return A numeric matrix with one row per intersection (2^m - 1 rows,
#'   named by their members, e.g. `"H1,H3"`) and 2m columns: the membership
#'   indicators (0/1), named by the hypotheses, then the weights, named
#'   `w_` and the hypothesis name.
#' @references Bretz F, Posch M, Glimm E, Klinglmueller F, Maurer W, Rohmeyer
#'   K (2011). Graphical approaches for multiple comparison procedures using
#'   weighted Bonferroni, Simes, or parametric tests. *Biometrical Journal*
#'   53(6), 894-913. \doi{10.1002/bimj.201000239}
#' @seealso [graph_test()] for the closure test.
#' @export
#' @examples
#' graph_weights(graph_two_doses())
graph_weights <- function(graph) {
  plan <- closure_plan(graph, NULL, NULL, NULL, NULL, need_levels = FALSE)
  out <- cbind(plan$member + 0, plan$weights)
  colnames(out) <- c(plan$names, paste0("w_", plan$names))
  out
}
