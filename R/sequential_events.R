# Group sequential pieces of event-driven designs: spending over the
# analyses where a hypothesis is tested, non-binding futility bounds by beta
# spending, and the power of one hypothesis' sequential test from the
# multivariate normal of its statistics.

# A spending function that spends only at the analyses `tested` (logical,
# one per analysis with fractions `fractions`): at fraction t it has spent
# f(a, t_s / t_last) for the latest tested analysis s with t_s <= t, t_last
# the fraction of the last tested analysis. Analyses not tested spend
# nothing (their boundary is Inf), and the level planned for them is not
# lost: the tested analyses spend the whole level over their own
# information fractions.
spend_over_tested <- function(spending, fractions, tested) {
  if (all(tested)) return(spending)
  at <- fractions[tested]
  last <- at[length(at)]
  force(spending)
  fn <- function(level, t) {
    idx <- findInterval(t, at * (1 - 1e-12))
    out <- numeric(length(t))
    hit <- idx > 0
    if (any(hit)) out[hit] <- spent_at(spending, level, pmin(1, at[idx[hit]] / last))
    out
  }
  new_spending(sprintf("%s at analyses %s", spending$label, paste(which(tested), collapse = ", ")), fn,
               list(type = "tested", base = spending, tested = which(tested)))
}

# P(lower < Z < upper) for Z normal with mean `mean` and correlation
# `corr`: pnorm in one dimension, else Miwa's algorithm (deterministic) on
# bounds centred and clipped to +-40.
mvn_rectangle <- function(lower, upper, mean, corr) {
  lo <- pmax(lower - mean, -40)
  hi <- pmin(upper - mean, 40)
  if (any(lo >= hi)) return(0)
  if (length(lo) == 1L) return(stats::pnorm(hi) - stats::pnorm(lo))
  as.numeric(mvtnorm::pmvnorm(lower = lo, upper = hi, corr = corr,
                              algorithm = mvtnorm::Miwa(steps = 256L, checkCorr = FALSE), keepAttr = FALSE))
}

# Power of a one-hypothesis group sequential test with efficacy bounds
# `z` (Inf: not tested there), statistics with means `mean` and
# correlation `corr`: P(some Z_k >= z_k). With futility bounds `lower`
# (-Inf: none) a crossing below stops the test: P(the efficacy bound is
# crossed first).
sequential_power <- function(z, mean, corr, lower = NULL) {
  keep <- is.finite(z)
  if (!any(keep)) return(0)
  z <- z[keep]
  mean <- mean[keep]
  corr <- corr[keep, keep, drop = FALSE]
  if (is.null(lower)) return(1 - mvn_rectangle(rep(-Inf, length(z)), z, mean, corr))
  lower <- lower[keep]
  total <- 0
  for (k in seq_along(z)) {
    prior <- seq_len(k - 1L)
    idx <- c(prior, k)
    total <- total + mvn_rectangle(c(lower[prior], z[k]), c(z[prior], Inf), mean[idx], corr[idx, idx, drop = FALSE])
  }
  total
}

# Non-binding futility bounds by beta spending: at each tested analysis but
# the last, b_k solves P(b_i <= Z_i < z_i for earlier tested i, Z_k < b_k) =
# the increment of `spending` at level `beta` (the type II error of the
# efficacy-only test), under the means `mean`; b_k is at most z_k, and at
# the last tested analysis b = z. The efficacy bounds do not depend on
# them. Returns -Inf where there is no futility bound (untested
# analyses).
futility_bounds <- function(spending, z, mean, corr, fractions, beta) {
  keep <- which(is.finite(z))
  out <- rep(-Inf, length(z))
  if (!length(keep)) return(out)
  t <- fractions[keep] / fractions[keep[length(keep)]]
  spent <- spent_at(spending, beta, pmin(1, t))
  increment <- diff(c(0, spent))
  b <- rep(-Inf, length(keep))
  zk <- z[keep]
  mk <- mean[keep]
  ck <- corr[keep, keep, drop = FALSE]
  for (k in seq_along(keep)) {
    if (k == length(keep)) {
      b[k] <- zk[k]
      break
    }
    prior <- seq_len(k - 1L)
    idx <- c(prior, k)
    prob <- function(c) mvn_rectangle(c(b[prior], -Inf), c(zk[prior], c), mk[idx], ck[idx, idx, drop = FALSE])
    if (!(increment[k] > 0)) next
    if (prob(zk[k]) <= increment[k]) {
      b[k] <- zk[k]
      next
    }
    lo <- mk[k] - 40
    b[k] <- stats::uniroot(function(c) prob(c) - increment[k], c(lo, zk[k]), tol = 1e-10)$root
  }
  out[keep] <- b
  out
}

# The test of patient-level trials by the graphs' group sequential
# procedure, for R/engine_events.R: a function of a chunk of drawn trials
# (simulate_event_trials()) returning the analysis at which each hypothesis
# is rejected per trial and graph (n x (m x graphs), 0: never), from the
# native test_event_trials().
#
# Any spending function works, the user's own included: the level a
# hypothesis can have is one of the finite set alpha * w that the graphs'
# weights give it, and the fraction it has reached at an interim analysis
# is min(d / D, 1) for its observed events d (D: its planned events at its
# final analysis), or its planned fraction. So the spending function is
# evaluated here, vectorised, at every such level and every number of
# events up to the largest the chunk observed at an interim (or every
# analysis), and the native code reads the level spent from that table: the
# same numbers as evaluating it per trial. At its final analysis a
# hypothesis spends its whole level.
#
# `spending`: one spending function or one per hypothesis (named, or in
# the order of `names`); `tested` and `planned`: m x K; `weights`: 2^m x
# (m x graphs), as sequential_procedure() gives them; `information`:
# "observed" or "planned"; `look_back`: as design_sequential() means it.
event_trials_tester <- function(spending, names, tested, planned, weights, alpha, information = "observed",
                                look_back = FALSE, threads = 1L) {
  spending <- event_spending_list(spending, names)
  m <- length(names)
  levels <- lapply(seq_len(m), function(j) {
    w <- weights[, seq(j, ncol(weights), by = m)]
    sort(unique(alpha * w[w > 0]))
  })
  width <- max(1L, lengths(levels))
  level_matrix <- t(vapply(levels, function(l) c(l, rep(NA_real_, width - length(l))), numeric(width)))
  dim(level_matrix) <- c(m, width)
  observed <- information == "observed"
  last <- apply(tested, 1, function(x) max(which(x)))
  final_events <- planned[cbind(seq_len(m), last)]
  # The level spent by hypothesis j at each level, at fractions t: one
  # column per level.
  spent_table <- function(j, t) {
    if (!length(t)) return(matrix(0, 0, width))
    vapply(seq_len(width), function(l) {
      a <- level_matrix[j, l]
      if (is.na(a)) numeric(length(t)) else spent_at(spending[[j]], a, t)
    }, numeric(length(t)))
  }
  planned_spent <- if (!observed) {
    do.call(cbind, lapply(seq_len(m), function(j) {
      out <- matrix(0, ncol(tested), width)
      out[tested[j, ], ] <- spent_table(j, planned[j, tested[j, ]] / final_events[j])
      out
    }))
  }
  force(threads)
  function(drawn) {
    spent <- if (observed) event_spent_by_events(drawn, tested, last, final_events, spent_table, m) else planned_spent
    test_event_trials(drawn$z, drawn$events, tested, planned, weights, alpha, as.integer(observed), level_matrix,
                      spent, as.integer(look_back), threads, -1L)$analysis
  }
}

# The level spent at every number of events d = 0, ..., P - 1 (rows), P - 1
# the most events a hypothesis of the chunk has at an interim analysis where
# it is tested: 0 at d = 0, f(a, min(d / D, 1)) above.
event_spent_by_events <- function(drawn, tested, last, final_events, spent_table, m) {
  interim <- tested
  interim[cbind(seq_len(m), last)] <- FALSE
  # Column (k - 1) m + j of the trials' statistics is hypothesis j at
  # analysis k: the order of an m x K matrix's elements.
  columns <- which(as.vector(interim))
  seen <- drawn$events[, columns, drop = FALSE]
  seen <- seen[!is.na(drawn$z[, columns, drop = FALSE])]
  most <- if (length(seen)) max(seen) else 0L
  d <- seq_len(most)
  do.call(cbind, lapply(seq_len(m), function(j) rbind(0, spent_table(j, pmin(d / final_events[j], 1)))))
}

# The spending functions of the hypotheses `names`: one for all, or one per
# hypothesis (by name when named), each checked.
event_spending_list <- function(spending, names) {
  if (inherits(spending, "varnel_spending")) spending <- rep(list(spending), length(names))
  if (!is.list(spending) || length(spending) != length(names)) {
    varnel_abort(sprintf("`spending` must be one spending function or %d.", length(names)), "type")
  }
  if (!is.null(base::names(spending))) {
    missing <- setdiff(names, base::names(spending))
    if (length(missing)) varnel_abort(sprintf("`spending` has no spending function for hypothesis \"%s\".", missing[1]), "names")
    spending <- spending[names]
  }
  for (j in seq_along(spending)) check_spending(spending[[j]], sprintf("spending[[%d]]", j))
  spending
}
