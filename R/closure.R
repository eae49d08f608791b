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

# From this many trials on, graph_test() narrows the parametric constants
# by root searches before testing.
closure_search_trials <- 16L

#' @noRd
closure_tester <- function(graph, alpha, groups = NULL, tests = NULL, corr = NULL, corr_arg = "corr") {
  plan <- closure_plan(graph, alpha, groups, tests, corr, search = TRUE, corr_arg = corr_arg)
  function(p) closure_reject(plan, p)
}

# Validates the arguments of a closure test and precomputes what depends on
# the graph only: the closure weights, the groups' members, and the levels
# alpha * w_j(J) (times c for parametric groups) of every intersection.
# `search` narrows the parametric constants by root searches, which pays
# off when many trials are tested with the plan (closure_levels()). The
# plan's cache holds its multivariate normal integrals. `corr_arg` is what
# the caller calls the correlation (`test_corr` in a simulation, where
# `corr` is that of the simulated statistics).
closure_plan <- function(graph, alpha, groups, tests, corr, need_levels = TRUE, search = TRUE,
                         corr_arg = "corr") {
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
    groups = groups, tests = tests, corr = corr, alpha = alpha, cache = new.env(hash = TRUE)
  )
  if (need_levels) {
    levels <- closure_levels(plan, search)
    plan$levels <- levels$lower
    plan$upper_levels <- levels$upper
  }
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
# Bonferroni; 0 (never reached) for non-members and Simes groups. For
# parametric groups the constant c is only known to lie in a bracket
# [c_lower, c_upper], so there are two levels: p_j below c_lower * alpha * w_j
# rejects for certain, and a group whose p-values all lie at or above
# c_upper * alpha * w_j certainly does not reject; the cells in between are
# decided by parametric_rejected(). With `search`, the bracket is narrowed
# around the root of every intersection (worth it for many trials);
# without, it is Bonferroni's [1, sum(w) / max(w)] and every cell in it is
# decided by one integral.
closure_levels <- function(plan, search = TRUE) {
  lower <- upper <- matrix(0, nrow(plan$weights), plan$m)
  for (k in seq_along(plan$groups)) {
    idx <- plan$groups[[k]]
    w <- plan$weights[, idx, drop = FALSE]
    if (plan$tests[k] == "bonferroni") lower[, idx] <- upper[, idx] <- plan$alpha * w
    if (plan$tests[k] == "parametric") {
      bracket <- parametric_constants(w, plan$corr[idx, idx, drop = FALSE], plan$alpha, search)
      lower[, idx] <- bracket[, 1] * plan$alpha * w
      upper[, idx] <- bracket[, 2] * plan$alpha * w
    }
  }
  list(lower = lower, upper = upper)
}

# The bracket [c_lower, c_upper] of each intersection (rows of `w`, the
# group members' weights), a two-column matrix. Intersections whose members
# carry the same weights and correlations share one root search.
parametric_constants <- function(w, corr, alpha, search = TRUE) {
  keys <- apply(w, 1, function(x) {
    pos <- x > 0
    paste(sprintf("%.17g", c(x[pos], corr[pos, pos])), collapse = " ")
  })
  unique_rows <- !duplicated(keys)
  found <- vapply(which(unique_rows), function(r) {
    parametric_constant(w[r, ], corr, alpha, search)
  }, numeric(2))
  t(found)[match(keys, keys[unique_rows]), , drop = FALSE]
}

# Brackets the c solving F(c) = P(some P_j < c * alpha * w_j) = alpha * sum(w).
# F(1) <= alpha * sum(w) by Bonferroni's inequality and F(sum(w) / max(w))
# >= alpha * sum(w) because the event of the largest weight alone has that
# probability, so c lies in [1, sum(w) / max(w)] for every correlation,
# singular ones included; with one positive weight c = 1. The root search
# runs on estimates of F; the returned ends are points where the estimate
# is further from the target than its error bound, so the true c lies
# between them. Where F is within its error of the target at an end of
# Bonferroni's bracket (at 1 for strongly negative correlations, where the
# events are almost disjoint; at sum(w) / max(w) for identical tests), that
# end is the root: no sign change is needed.
parametric_constant <- function(w, corr, alpha, search = TRUE) {
  pos <- which(w > 0)
  if (length(pos) < 2L) return(c(1, 1))
  w <- w[pos]
  corr <- corr[pos, pos, drop = FALSE]
  upper <- sum(w) / max(w)
  if (!search) return(c(1, upper))
  target <- alpha * sum(w)
  excess <- function(c) union_probability(c * alpha * w, corr) - target
  at_lower <- excess(1)
  at_upper <- excess(upper)
  root <- if (at_lower >= 0) {
    1
  } else if (at_upper <= 0) {
    upper
  } else {
    stats::uniroot(excess, c(1, upper), f.lower = at_lower, f.upper = at_upper, tol = 1e-9 * upper)$root
  }
  c(
    bracket_end(excess, root, -1, 1, upper),
    bracket_end(excess, root, 1, 1, upper)
  )
}

# Steps from `root` in `direction` until the estimated excess has the sign
# of that side beyond its error bound; the steps grow eightfold, and the
# end of Bonferroni's bracket is always a valid end.
bracket_end <- function(excess, root, direction, lower, upper) {
  step <- 1e-9 * upper
  for (i in 1:8) {
    c <- root + direction * step
    if (c <= lower) return(lower)
    if (c >= upper) return(upper)
    e <- excess(c)
    if (direction * e > attr(e, "error")) return(c)
    step <- step * 8
  }
  if (direction < 0) lower else upper
}

# P(some P_j <= x_j) for null p-values of one-sided z tests with correlation
# `corr`, with an error bound in attribute "error". `effort` (1 to
# mvn_efforts) sets the integrator's precision. Events with x_j <= 0 are
# empty; tests with correlation 1 are the same test, so their events merge
# into the largest. One test, and two with correlation -1 (disjoint events
# when x_1 + x_2 <= 1), have closed forms; the rest is an orthant
# probability of the multivariate normal.
union_probability <- function(x, corr, effort = 1L) {
  if (any(x >= 1)) return(with_error(1, 0))
  keep <- x > 0
  if (!any(keep)) return(with_error(0, 0))
  merged <- merge_identical(x[keep], corr[keep, keep, drop = FALSE])
  x <- merged$x
  corr <- merged$corr
  if (length(x) == 1L) return(with_error(x, 0))
  if (length(x) == 2L && corr[1, 2] <= -1) return(with_error(min(x[1] + x[2], 1), 0))
  inside <- mvn_orthant(stats::qnorm(x, lower.tail = FALSE), corr, effort)
  with_error(min(max(1 - inside, 0), 1), attr(inside, "error"))
}

with_error <- function(value, error) structure(as.numeric(value), error = error)

# Keeps one test of every set with correlation 1, with the largest x.
merge_identical <- function(x, corr) {
  keep <- rep(TRUE, length(x))
  for (j in seq_along(x)) {
    if (!keep[j]) next
    same <- which(keep & seq_along(x) > j & corr[j, ] >= 1)
    if (length(same)) {
      x[j] <- max(x[c(j, same)])
      keep[same] <- FALSE
    }
  }
  list(x = x[keep], corr = corr[keep, keep, drop = FALSE])
}

# Efforts of the integrators, from fast to precise. Errors (absolute, on
# the probability):
#   2 dimensions       Genz's bivariate method (TVPACK), accurate to double
#                      precision at every effort: 1e-14 is taken;
#   3 dimensions       Genz's trivariate method (TVPACK), deterministic
#                      adaptive quadrature to the tolerance below; exact
#                      on singular matrices too, where the Monte Carlo
#                      method misses by more than its error estimate;
#   4 to 6, non-singular   Miwa's deterministic algorithm on two grids,
#                      `steps` and twice as many; the finer value is used
#                      and the difference, which shrinks at least fourfold
#                      per doubling, bounds its error;
#   otherwise          the randomised quasi-Monte Carlo method of Genz and
#                      Bretz on a fixed seed; its error estimate (99%
#                      confidence) is doubled for safety.
mvn_efforts <- 3L
mvn_tvpack_abseps <- c(1e-11, 1e-13, 1e-15)
mvn_miwa_steps <- c(128L, 512L, 2048L)
mvn_genz_bretz <- list(c(25000, 1e-6), c(250000, 1e-8), c(2500000, 1e-9))

# P(Z <= upper) for standard normal Z with correlation `corr`, with an
# error bound in attribute "error".
mvn_orthant <- function(upper, corr, effort = 1L) {
  d <- length(upper)
  pmvnorm <- function(algorithm) {
    as.numeric(mvtnorm::pmvnorm(upper = upper, corr = corr, algorithm = algorithm, keepAttr = FALSE))
  }
  if (d == 2L) return(with_error(pmvnorm(mvtnorm::TVPACK()), 1e-14))
  if (d == 3L) {
    abseps <- mvn_tvpack_abseps[effort]
    return(with_error(pmvnorm(mvtnorm::TVPACK(abseps = abseps)), abseps))
  }
  if (d <= 6L && min(eigen(corr, symmetric = TRUE, only.values = TRUE)$values) > 1e-6) {
    steps <- mvn_miwa_steps[effort]
    coarse <- pmvnorm(mvtnorm::Miwa(steps = steps, checkCorr = FALSE))
    fine <- pmvnorm(mvtnorm::Miwa(steps = 2L * steps, checkCorr = FALSE))
    return(with_error(fine, abs(fine - coarse) + 1e-14))
  }
  settings <- mvn_genz_bretz[[effort]]
  inside <- with_fixed_seed(mvtnorm::pmvnorm(
    upper = upper, corr = corr,
    algorithm = mvtnorm::GenzBretz(maxpts = settings[1], abseps = settings[2], releps = 0)
  ))
  with_error(as.numeric(inside), 2 * attr(inside, "error"))
}

# Integrals of one closure plan, remembered by their exact arguments, so
# the decisions and the adjusted p-values of a trial share them and a
# refinement is done once.
union_cached <- function(cache, x, corr, effort) {
  key <- paste(sprintf("%a", c(x, corr)), collapse = " ")
  hit <- cache[[key]]
  if (!is.null(hit) && attr(hit, "effort") >= effort) return(hit)
  value <- union_probability(x, corr, effort)
  attr(value, "effort") <- effort
  assign(key, value, envir = cache)
  value
}

# Is P(some P_j <= x_j) < target? The integral is refined while its
# estimate lies within its error bound of the target, so the answer is that
# of the exact integral unless the two agree to the finest precision
# (about 1e-15 up to three tests and 1e-12 up to six; for the Monte Carlo
# integrator, the precision of its error estimate).
union_below <- function(cache, x, corr, target) {
  for (effort in seq_len(mvn_efforts)) {
    value <- union_cached(cache, x, corr, effort)
    if (abs(value - target) > attr(value, "error")) break
  }
  value < target
}

# P(some P_j <= x_j) to within `tolerance` where the integrators reach it.
union_within <- function(cache, x, corr, tolerance) {
  for (effort in seq_len(mvn_efforts)) {
    value <- union_cached(cache, x, corr, effort)
    if (attr(value, "error") <= tolerance) break
  }
  value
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
      if (plan$tests[k] == "parametric") next
      if (plan$tests[k] == "simes") {
        within <- which(plan$member[, j])
        sets <- simes_sets(p, idx, j)
        level <- (plan$alpha * simes_table(plan, sets$distinct, idx)[, within, drop = FALSE])[sets$row, , drop = FALSE]
        rejected[, within] <- rejected[, within] | p[, j] < level
      } else {
        rejected <- rejected | p[, j] < rep(plan$levels[, j], each = n)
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
