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
  # An event-driven design carries the stacked means and correlation of
  # its log-rank statistics (in the graph's order).
  if (!is.null(design$stacked)) return(design$stacked)
  t <- splan$fractions
  K <- splan$K
  m <- splan$m
  tt <- as.vector(t(t))
  mean <- rep(design$noncentrality, K) * sqrt(tt)
  base::names(mean) <- paste0(rep(splan$names, K), "@", rep(seq_len(K), each = m))
  hyp <- rep(seq_len(m), K)
  corr <- design$corr[hyp, hyp] * time_corr(tt)
  diag(corr) <- 1
  dimnames(corr) <- list(base::names(mean), base::names(mean))
  sd <- if (is.null(design$sd)) NULL else rep(unname(design$sd), K)
  list(alpha = design$alpha, noncentrality = mean, corr = corr, power = design$power, sd = sd)
}

# min(t_i, t_j) / sqrt(t_i t_j) for fractions `tt`; where the product
# t_i t_j underflows (fractions below about 1e-154) the same value is taken
# as sqrt(min / max), which has no product to underflow.
time_corr <- function(tt) {
  product <- outer(tt, tt)
  out <- outer(tt, tt, pmin) / sqrt(product)
  tiny <- product < .Machine$double.xmin
  if (any(tiny)) out[tiny] <- sqrt(outer(tt, tt, pmin) / outer(tt, tt, pmax))[tiny]
  out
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

# The parts of a sequential tester (make_tester() builds the record): its
# procedure (sequential_procedure()), which the native pass runs; its
# outcome, the trial's outcome from the analyses of its rejections
# (sequential_outcome()); and its test of stacked p-values, which finds
# those analyses in R (sequential_core()).
sequential_tester <- function(graph, alpha, setup) {
  splan <- setup$plan
  procedure <- sequential_procedure(graph, splan, alpha)
  K <- splan$K
  m <- splan$m
  rule <- setup$stop[[1]]
  label <- base::names(setup$stop)
  outcome <- function(analysis) sequential_outcome(analysis, rule, label, splan)
  tester <- function(p) {
    values <- lapply(seq_len(K), function(k) p[, (k - 1L) * m + seq_len(m), drop = FALSE])
    outcome(sequential_core(values, procedure$thresholds, procedure$bits, look_back = procedure$look_back))
  }
  list(test = tester, procedure = procedure, outcome = outcome)
}

# The outcome of trials whose hypotheses are rejected at the analyses
# `analysis` (n x m integers, NA: never), under the stopping rule `rule`
# (a criterion labelled `label`) and the plan `splan`. The trial stops at
# the first analysis k < K where the rule holds on the rejections made by
# k, else at K; hypotheses not rejected by then stay unrejected. Returns
# the n x m rejections at the end of the trial, with attribute "measures"
# (whole numbers, in the order of sequential_measures()): for every
# analysis k < K and hypothesis j whether j was rejected by k, for every
# k < K whether the trial stopped by k, and the number of analyses it ran;
# and attribute "category": the n x K indicators of the analysis where it
# stopped, from which the information at stopping is tallied exactly
# (tally_patterns()). A function of `analysis` alone, row by row: the rows
# may be distinct patterns standing for many trials.
sequential_outcome <- function(analysis, rule, label, splan) {
  K <- splan$K
  names <- splan$names
  n <- nrow(analysis)
  reached <- !is.na(analysis)
  stop_at <- rep(K, n)
  for (k in seq_len(K - 1L)) {
    by <- reached & analysis <= k
    dimnames(by) <- list(NULL, names)
    stop_at[evaluate_criterion(rule, label, by) & stop_at == K] <- k
  }
  rejected <- reached & analysis <= stop_at
  dimnames(rejected) <- list(NULL, names)
  early <- do.call(cbind, lapply(seq_len(K - 1L), function(k) (reached & analysis <= pmin(k, stop_at)) + 0))
  stopped <- outer(stop_at, seq_len(K - 1L), `<=`) + 0
  attr(rejected, "measures") <- cbind(early, stopped, stop_at)
  attr(rejected, "category") <- outer(stop_at, seq_len(K), `==`) + 0
  rejected
}

# Labels of the measures sequential_outcome() adds: those of its
# "measures" columns, then the information at stopping, whose value in a
# trial stopped at analysis k is the information fraction t_k, given per
# category (analysis) by the attribute "values" (K x q, one column per
# information measure): one measure with common fractions, one per
# hypothesis with fractions of their own.
sequential_measures <- function(splan) {
  names <- splan$names
  K <- splan$K
  early <- seq_len(K - 1L)
  information <- if (splan$common) NA_character_ else names
  out <- data.frame(
    measure = c(rep(sprintf("power by analysis %d", early), each = length(names)),
                sprintf("stopped by analysis %d", early), "analyses", rep("information", length(information))),
    hypothesis = c(rep(names, K - 1L), rep(NA_character_, K), information),
    stringsAsFactors = FALSE
  )
  attr(out, "values") <- unname(splan$fractions[, if (splan$common) 1L else seq_along(names), drop = FALSE])
  out
}
