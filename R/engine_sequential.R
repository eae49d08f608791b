# Simulating group sequential trials through the engine: the stacked
# design of the z statistics of every analysis, the sequential tester and
# the measures it adds to the tallies.
#
# A trial of K analyses and m hypotheses is one draw of K * m z statistics,
# analysis by analysis (column (k - 1) * m + j is hypothesis j at analysis
# k), drawn by the engine (simulate_tally()). Each hypothesis' statistic
# is a Brownian motion in its information time, and the hypotheses'
# motions are correlated by `corr`: cov(Z_jk, Z_il) = corr[j, i] *
# min(t_jk, t_il) / sqrt(t_jk * t_il), which is kronecker(time_corr, corr)
# with time_corr[k, l] = sqrt(min(t_k, t_l) / max(t_k, t_l)) when the
# fractions are common; the mean of Z_jk is sqrt(t_jk) times the design's
# noncentrality (the mean at full information). With one analysis at t = 1
# the draws are those of the fixed design.

# The stacked design of `design` and the sequential plan `splan`.
sequential_stack <- function(design, splan) {
  t <- splan$fractions
  K <- splan$K
  m <- splan$m
  tt <- as.vector(t(t))
  mean <- rep(design$noncentrality, K) * sqrt(tt)
  base::names(mean) <- paste0(rep(splan$names, K), "@", rep(seq_len(K), each = m))
  hyp <- rep(seq_len(m), K)
  corr <- design$corr[hyp, hyp] * outer(tt, tt, pmin) / sqrt(outer(tt, tt))
  diag(corr) <- 1
  dimnames(corr) <- list(base::names(mean), base::names(mean))
  list(alpha = design$alpha, noncentrality = mean, corr = corr, power = design$power)
}

# The set-up of a sequential simulation: the plan of `sequential` for the
# hypotheses `names` and the stopping rule (a criterion on the rejections
# made so far; NULL: every hypothesis rejected).
sequential_setup <- function(sequential, names) {
  splan <- sequential_plan(sequential, names)
  stop <- if (is.null(sequential$stop)) list(all = shorthand_criterion("all", names, "sequential$stop")) else {
    as_criteria(sequential$stop, names, "sequential$stop")
  }
  if (length(stop) != 1L) varnel_abort("`sequential$stop` must be one criterion.", "criterion")
  list(plan = splan, stop = stop)
}

# A tester of stacked p-values: the n x m rejections at the end of the
# trial, with the measures of sequential_outcome(). It carries its
# procedure and outcome, so that simulate_tally() can run it natively.
sequential_tester <- function(graph, alpha, setup) {
  splan <- setup$plan
  procedure <- sequential_procedure(graph, splan, alpha)
  K <- splan$K
  m <- splan$m
  outcome <- function(analysis) sequential_outcome(analysis, setup)
  tester <- function(p) {
    values <- lapply(seq_len(K), function(k) p[, (k - 1L) * m + seq_len(m), drop = FALSE])
    outcome(sequential_core(values, procedure$thresholds, procedure$bits))
  }
  structure(tester, procedure = procedure, outcome = outcome)
}

# The rejections at the end of the trials whose hypotheses are rejected at
# the analyses `analysis` (n x m, NA when never), with attribute
# "measures": for every analysis k < K and hypothesis j whether j was
# rejected by k, for every k < K whether the trial stopped by k, and the
# number of analyses it ran. The trial stops at the first analysis where
# the stopping rule holds on the rejections so far; hypotheses not rejected
# by then stay unrejected.
sequential_outcome <- function(analysis, setup) {
  K <- setup$plan$K
  names <- setup$plan$names
  rule <- setup$stop[[1]]
  label <- base::names(setup$stop)
  n <- nrow(analysis)
  stop_at <- rep(K, n)
  stopped <- matrix(0, n, max(K - 1L, 0L))
  by <- vector("list", K)
  for (k in seq_len(K)) {
    by[[k]] <- !is.na(analysis) & analysis <= k
    dimnames(by[[k]]) <- list(NULL, names)
    if (k < K) {
      now <- evaluate_criterion(rule, label, by[[k]]) & stop_at == K
      stop_at[now] <- k
      stopped[, k] <- stop_at <= k
    }
  }
  rejected <- !is.na(analysis) & analysis <= stop_at
  dimnames(rejected) <- list(NULL, names)
  early <- if (K > 1L) do.call(cbind, lapply(by[-K], function(r) (r & analysis <= stop_at) + 0)) else NULL
  attr(rejected, "measures") <- cbind(early, stopped, stop_at)
  rejected
}

# Labels of the measures sequential_tester() adds.
sequential_measures <- function(names, K) {
  early <- seq_len(K - 1L)
  data.frame(
    measure = c(rep(sprintf("power by analysis %d", early), each = length(names)),
                sprintf("stopped by analysis %d", early), "analyses"),
    hypothesis = c(rep(names, K - 1L), rep(NA_character_, K)),
    stringsAsFactors = FALSE
  )
}
