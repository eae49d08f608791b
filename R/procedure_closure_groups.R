# The tests of a group within an intersection of the closure: which tests
# there are, how users name them (`tests`, truncated_test()), and the
# critical weights of the tests whose levels depend on the p-values.
#
# Every test but the parametric one rejects a group g of intersection J
# when some p_j < alpha * c_j, with critical weights c_j built from the
# intersection weights w_k = w_k(J) of the group's members (0 outside J), the
# group's weight W = sum(w_k) and, for truncated tests, each member's own
# weight v_j = w_j(J+) in the intersection J+ = J with every member of the
# group added (0 for j outside J):
#   bonferroni          c_j = w_j
#   simes               c_j = sum(w_k : p_k <= p_j)
#   hochberg            c_j = W * w_j / (w_j + sum(w_k : p_k > p_j))
#   truncated_holm      c_j = gamma * w_j                 + (1 - gamma) * v_j
#   truncated_hochberg  c_j = gamma * c_j(hochberg)       + (1 - gamma) * v_j
#   truncated_hommel    c_j = gamma * c_j(simes)          + (1 - gamma) * v_j
# The weighted Hochberg test (Tamhane and Liu 2008; Xi and Bretz 2019) is
# the weighted Simes test made conservative: with equal weights it is
# p_(i) < alpha / (k - i + 1). Its critical weight is at most Simes's, since
# with A = w_j + sum(w_k : p_k > p_j) and B = sum(w_k : p_k <= p_j),
# A + B = W + w_j and A * B >= w_j * W for A in [w_j, W]; so it is valid
# wherever the weighted Simes test is (positive dependence).
# The truncated tests (Dmitrienko, Tamhane and Wiens 2008; Dmitrienko and
# Tamhane 2011) mix the test of the members present in J (share gamma) with
# the Bonferroni test that gives each member the weight it has while its
# whole group is in the intersection (share 1 - gamma): the level a member's
# absent group-mates would pass to it within the group is taken only by the
# gamma part, while what the graph sends from them to other groups is
# theirs in full. With equal weights in a family of k hypotheses, n of them
# in J, the critical values are alpha * (gamma / n + (1 - gamma) / k)
# (Holm), alpha * (gamma / (n - i + 1) + (1 - gamma) / k) (Hochberg) and
# alpha * (gamma * i / n + (1 - gamma) / k) (Hommel). Deleting hypotheses
# never lowers the weight of one that stays, so v_j <= w_j and the group
# uses at most gamma * W + (1 - gamma) * sum(v_j) <= W of its level: the
# test is valid whenever its gamma = 1 version is. (Scaling the second part
# by W * v_j / W(J+) instead, the group's weight in J times the member's
# share of the complete group, cuts a member twice when an absent group-mate
# passed its weight to another group, and that level is then used by no
# one.)

# The tests a group can have by name; truncated tests come from
# truncated_test().
closure_tests <- c("bonferroni", "simes", "hochberg", "parametric")

truncated_bases <- c("holm", "hochberg", "hommel")

#' A truncated test for a group of the closure test
#'
#' The truncated Holm, Hochberg or Hommel test of Dmitrienko, Tamhane and
#' Wiens (2008), a mixture of the test of the hypotheses present in an
#' intersection (share `gamma`) and the Bonferroni test of the whole group
#' (share `1 - gamma`), for use as a group's test in [graph_test()] and
#' [graph_power()] (`tests = list(truncated_test("hochberg", 0.5))`).
#'
#' **Definition.** Let J be an intersection hypothesis of the closure and
#' `w_j = w_j(J)` the intersection weights of J (see [graph_weights()]). For a
#' member `j` of the group present in J, let `v_j` be its weight in the
#' intersection J+ made of J and every other member of the group (its weight
#' while no group-mate is missing; with one group, its initial weight). The
#' group is rejected in J when some present member has `p_j < alpha * c_j`,
#' with
#'
#' `c_j = gamma * f_j + (1 - gamma) * v_j`,
#'
#' where `f_j` is the critical weight of the full test computed from the
#' weights `w_k` of the present members (`w_j` for Holm, that of the
#' weighted Hochberg test for Hochberg, that of the weighted Simes test for
#' Hommel; see [graph_test()]). So the part `1 - gamma` gives every member
#' the weight the graph gives it while its whole group is there: the level
#' an absent member passes to its group-mates goes to them only through the
#' part `gamma`, while the level the graph passes from it to other groups is
#' theirs in full (Dmitrienko and Tamhane 2011, with the graph's weights as
#' the families' levels).
#'
#' Consequences: `gamma = 1` is the group's full test (`"bonferroni"`,
#' `"hochberg"` or `"simes"`) on every graph; `gamma = 0` is the weighted
#' Bonferroni test with the weights `v_j`, which passes no level within the
#' group; it equals the group test `"bonferroni"` whenever the graph passes
#' no level from a member of the group to another (directly or through
#' hypotheses of other groups). With equal weights in a group of `k`
#' hypotheses whose graph passes level only within the group, `n` of them in
#' J, the critical values are
#' `alpha * (gamma / n + (1 - gamma) / k)` for Holm,
#' `alpha * (gamma / (n - i + 1) + (1 - gamma) / k)` for Hochberg and
#' `alpha * (gamma * i / n + (1 - gamma) / k)` for Hommel (for the i-th
#' smallest p-value), as in Dmitrienko and Tamhane (2011). Deleting
#' hypotheses never lowers the weight of one that stays, so `v_j <= w_j` and
#' a truncated test uses at most the group's level `sum(w_j)`, leaving the
#' rest to the other groups; it is valid whenever its `gamma = 1` version
#' is, so the Hochberg and Hommel versions need the conditions of the Simes
#' test (positive dependence).
#'
#' @param test `"holm"`, `"hochberg"` or `"hommel"`.
#' @param gamma Truncation parameter in \[0, 1\].
#' @return An object of class `varnel_group_test`.
#' @references Dmitrienko A, Tamhane AC, Wiens BL (2008). General multistage
#'   gatekeeping procedures. *Biometrical Journal* 50(5), 667-677.
#'
#'   Dmitrienko A, Tamhane AC (2011). Mixtures of multiple testing procedures
#'   for gatekeeping applications in clinical trials. *Statistics in
#'   Medicine* 30(13), 1473-1488.
#' @seealso [graph_test()]
#' @export
#' @examples
#' g <- graph_bonferroni_holm(rep(1 / 3, 3))
#' p <- c(0.01, 0.02, 0.024)
#' graph_test(g, p, test = "closure", tests = list(truncated_test("hochberg", 0.5)))
truncated_test <- function(test, gamma) {
  check_choice(test, "test", truncated_bases)
  check_number(gamma, "gamma", 0, 1)
  structure(list(test = test, gamma = as.double(gamma)), class = "varnel_group_test")
}

# Tests: NULL ("bonferroni" for every group), one test for all groups, or
# one per group, as names or (in a list) names and truncated_test()s.
# Named tests are matched to named groups by name (in any order); unnamed
# ones are taken in the order of the groups. Returns the kind of each
# group's test ("truncated_holm" etc. for truncated ones) and its gamma (1
# for the others).
check_tests <- function(tests, groups) {
  n_groups <- length(groups)
  if (is.null(tests)) return(list(kind = rep("bonferroni", n_groups), gamma = rep(1, n_groups)))
  if (inherits(tests, "varnel_group_test")) tests <- list(tests)
  plain <- is.character(tests) && is_plain_vector(tests)
  listed <- is.list(tests) && !is.object(tests)
  if (!(plain || listed) || !length(tests) %in% c(1L, n_groups)) {
    varnel_abort(sprintf(
      "`tests` must be a character vector or list of length 1 or %d (one test per group), not %s.",
      n_groups, describe_type(tests)
    ), "type")
  }
  tests <- match_group_names(tests, groups, "tests")
  kind <- character(length(tests))
  gamma <- rep(1, length(tests))
  for (k in seq_along(tests)) {
    test <- tests[[k]]
    arg <- sprintf(if (plain) "tests[%d]" else "tests[[%d]]", k)
    if (inherits(test, "varnel_group_test")) {
      kind[k] <- paste0("truncated_", check_choice(test$test, arg, truncated_bases))
      check_number(test$gamma, sprintf("%s$gamma", arg), 0, 1)
      gamma[k] <- test$gamma
    } else if (is.character(test) && length(test) == 1L) {
      kind[k] <- check_choice(test, arg, closure_tests)
    } else {
      varnel_abort(sprintf(
        "`%s` must be one of %s or a truncated_test(), not %s.",
        arg, paste0("\"", closure_tests, "\"", collapse = ", "), describe_type(test)
      ), "type")
    }
  }
  list(kind = rep_len(kind, n_groups), gamma = rep_len(gamma, n_groups))
}

# How a group's test reads in printed results.
group_test_label <- function(kind, gamma) {
  base <- sub("^truncated_", "", kind)
  label <- c(holm = "Holm", hochberg = "Hochberg", hommel = "Hommel")[base]
  ifelse(startsWith(kind, "truncated_"), sprintf("truncated %s (gamma = %s)", label, format(gamma)), kind)
}

# Tests whose levels are fixed by the intersection (known before the
# p-values): alpha * c_j with c_j in closure_levels().
fixed_level_tests <- c("bonferroni", "truncated_holm")

# K x m: the weight W(J) of each hypothesis' group in every intersection,
# and, for truncated tests, v_j(J) = w_j(J+), each member's own weight in
# J+ (J with the whole group added); both 0 outside J.
group_shares <- function(plan) {
  K <- nrow(plan$member)
  share <- own <- matrix(0, K, plan$m)
  code <- NULL
  for (k in seq_along(plan$groups)) {
    idx <- plan$groups[[k]]
    total <- rep(0, K)
    for (j in idx) total <- total + plan$weights[, j]
    share[, idx] <- total
    if (!startsWith(plan$tests[k], "truncated_")) next
    if (is.null(code)) code <- as.vector(plan$member %*% 2^(seq_len(plan$m) - 1))
    full <- match(bitwOr(code, sum(2^(idx - 1))), code)
    for (j in idx) own[, j] <- plan$weights[full, j] * plan$member[, j]
  }
  share[!plan$member] <- 0
  list(share = share, own = own)
}

# length(codes) x K: the critical weights c_j of group k's test in every
# intersection for trials whose comparison sets are `codes` (see
# comparison_sets(): {p_i <= p_j} for Simes and Hommel, {p_i > p_j} for
# Hochberg); 0 where j is not in J.
critical_table <- function(plan, codes, k, j) {
  idx <- plan$groups[[k]]
  kind <- plan$tests[k]
  n <- length(codes)
  w <- rep(plan$weights[, j], each = n)
  W <- rep(plan$shares$share[, j], each = n)
  full <- switch(sub("^truncated_", "", kind),
    simes = , hommel = simes_table(plan, codes, idx) * rep(plan$member[, j], each = n),
    hochberg = {
      critical <- W * w / (w + simes_table(plan, codes, idx))
      critical[w == 0] <- 0
      critical
    }
  )
  if (!startsWith(kind, "truncated_")) return(full)
  gamma <- plan$gamma[k]
  gamma * full + (1 - gamma) * rep(plan$shares$own[, j], each = n)
}

# The set {i in idx : p_i <= p_j} ({p_i > p_j} when `above`) of every
# trial as a code whose bit b - 1 says whether idx[b] belongs; `distinct`
# holds the codes to tabulate and `row` each trial's position among them:
# all possible codes when there are no more of them than trials, else
# those that occur.
comparison_sets <- function(p, idx, j, above = FALSE) {
  code <- rep(0, nrow(p))
  pj <- p[, j]
  for (b in seq_along(idx)) {
    inside <- if (above) p[, idx[b]] > pj else p[, idx[b]] <= pj
    code <- code + inside * 2^(b - 1)
  }
  if (2^length(idx) <= length(code)) return(list(distinct = seq(0, 2^length(idx) - 1), row = code + 1))
  distinct <- unique(code)
  list(distinct = distinct, row = match(code, distinct))
}

# n x K: the critical weights of member j of group k for every trial.
critical_weights <- function(plan, p, k, j) {
  sets <- comparison_sets(p, plan$groups[[k]], j, above = grepl("hochberg", plan$tests[k]))
  critical_table(plan, sets$distinct, k, j)[sets$row, , drop = FALSE]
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

# K x |group|: the critical weights of a group whose test has fixed levels:
# w_j for Bonferroni, gamma * w_j + (1 - gamma) * v_j for truncated Holm
# (v_j: the member's weight with its whole group present, group_shares()).
fixed_critical <- function(plan, k) {
  idx <- plan$groups[[k]]
  w <- plan$weights[, idx, drop = FALSE]
  if (plan$tests[k] == "bonferroni") return(w)
  gamma <- plan$gamma[k]
  gamma * w + (1 - gamma) * plan$shares$own[, idx, drop = FALSE]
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
