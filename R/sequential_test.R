# The graphical procedure in group sequential trials (Maurer and Bretz
# 2013): decisions analysis by analysis from boundaries remembered per
# level, repeated p-values and sequential adjusted p-values.
#
# A trial's state is the set of hypotheses not yet rejected, held as a
# bitmask (bit j - 1 for hypothesis j). The weights of a state are the
# graph's weights once the other hypotheses are deleted: the closure
# weights (graph_weights()), one value per state whatever the order of the
# deletions. At analysis k a hypothesis j of the state is rejected when its
# p-value lies strictly below the nominal level of its group sequential
# test at level alpha * w_j (the boundary of analysis k); the state loses
# the rejected hypotheses and the comparison is repeated at the same
# analysis until nothing more is rejected. Rejecting all hypotheses that
# cross at once reaches the same set as one at a time: levels only grow as
# hypotheses are deleted, and a boundary's nominal level grows with the
# level.

# The procedure of `graph` at `alpha` with the design `splan` (from
# sequential_plan()): the weights of every state and a function giving the
# n x m nominal levels of the states `state` at analysis k. Boundaries are
# computed the first time a state is reached, once per level (the caches
# of `splan`), and never per trial.
sequential_procedure <- function(graph, splan, alpha) {
  closure <- closure_plan(graph, NULL, NULL, NULL, NULL, need_levels = FALSE)
  m <- splan$m
  bits <- 2L^(seq_len(m) - 1L)
  masks <- as.vector((closure$member + 0) %*% bits)
  weights <- matrix(0, 2L^m, m)
  weights[masks + 1, ] <- closure$weights
  nominal <- array(0, c(2L^m, m, splan$K))
  filled <- logical(2L^m)
  fill <- function(row) {
    for (j in which(weights[row, ] > 0)) {
      nominal[row, j, ] <<- splan$caches[[j]]$get(alpha * weights[row, j])$nominal
    }
    filled[row] <<- TRUE
  }
  list(
    m = m, K = splan$K, bits = bits, weights = weights, alpha = alpha, splan = splan,
    look_back = isTRUE(splan$look_back),
    thresholds = function(state, k) {
      rows <- state + 1L
      for (row in unique(rows[!filled[rows]])) fill(row)
      matrix(nominal[cbind(rep(rows, m), rep(seq_len(m), each = length(rows)), k)], length(rows), m)
    },
    # The states computed so far and every state's nominal levels (2^m x m
    # x K, zero where not computed), for the native procedure.
    table = function() list(known = filled, nominal = nominal),
    fill_states = function(state) for (row in unique(state + 1L)) if (!filled[row]) fill(row)
  )
}

# The analysis at which each hypothesis of each trial is rejected (n x m
# integer, NA when never). `values` is a list of K n x m matrices (NA: not
# tested at that analysis); `threshold(state, k)` gives the n x m levels of
# the states; a hypothesis is rejected where `crosses(values, levels)` is
# TRUE (by default, a value strictly below its level). `on_step(k, state,
# levels, hit)`, when given, sees every comparison (for a trial's report).
# With `look_back`, a hypothesis of the state is also rejected at analysis
# k when its value at an earlier analysis crosses the bound its current
# level has there (as the closed test permits).
sequential_core <- function(values, threshold, bits, crosses = `<`, on_step = NULL, look_back = FALSE) {
  n <- nrow(values[[1]])
  m <- length(bits)
  state <- rep(sum(bits), n)
  analysis <- matrix(NA_integer_, n, m)
  for (k in seq_along(values)) {
    active <- seq_len(n)
    repeat {
      if (!length(active)) break
      levels <- threshold(state[active], k)
      v <- values[[k]][active, , drop = FALSE]
      hit <- crosses(v, levels)
      if (look_back && k > 1L) {
        # a hypothesis whose level grew is compared again with the bounds
        # of its new level at the earlier analyses
        hit[is.na(hit)] <- FALSE
        for (earlier in seq_len(k - 1L)) {
          before <- crosses(values[[earlier]][active, , drop = FALSE], threshold(state[active], earlier))
          hit <- hit | (before & !is.na(before))
        }
      }
      member <- bitwAnd(rep(state[active], m), rep(bits, each = length(active))) != 0L
      hit <- hit & member & !is.na(hit)
      if (!is.null(on_step)) on_step(k, state[active], levels, hit)
      any_hit <- rowSums(hit) > 0
      if (!any(any_hit)) break
      rows <- active[any_hit]
      hit <- hit[any_hit, , drop = FALSE]
      analysis[rows, ][hit] <- k
      state[rows] <- state[rows] - as.integer(hit %*% bits)
      active <- rows
    }
  }
  analysis
}

# A p-value matrix of analyses (rows) by hypotheses as a list of 1 x m rows.
analysis_rows <- function(p) lapply(seq_len(nrow(p)), function(k) p[k, , drop = FALSE])

# The test of one trial: p is the K x m matrix of p-values per analysis (NA
# for analyses not done), checked by check_sequential_p().
sequential_test <- function(graph, p, alpha, sequential, adjusted) {
  names <- hypothesis_names(graph)
  splan <- sequential_plan(sequential, names)
  p <- check_sequential_p(p, names, splan$K)
  done <- sum(rowSums(!is.na(p)) > 0)
  procedure <- sequential_procedure(graph, splan, alpha)
  steps <- list()
  record <- function(k, state, levels, hit) {
    member <- bitwAnd(state, procedure$bits) != 0L
    j <- which(member)
    if (!length(j)) return(invisible())
    level <- alpha * procedure$weights[state + 1L, j]
    z <- vapply(j, function(i) splan$caches[[i]]$get(level[match(i, j)])$z[k], numeric(1))
    steps[[length(steps) + 1L]] <<- data.frame(
      analysis = k, step = sum(vapply(steps, function(s) s$analysis[1] == k, logical(1))) + 1L,
      hypothesis = names[j], level = level, boundary_z = z, boundary_p = levels[1, j],
      p = p[k, j], rejected = hit[1, j], stringsAsFactors = FALSE
    )
  }
  analysis <- sequential_core(analysis_rows(p[seq_len(done), , drop = FALSE]), procedure$thresholds,
                              procedure$bits, on_step = record, look_back = procedure$look_back)[1, ]
  steps <- do.call(rbind, steps)
  rownames(steps) <- NULL
  repeated <- if (adjusted) repeated_pvalues(splan, p) else NULL
  list(
    rejected = stats::setNames(!is.na(analysis), names),
    analysis = stats::setNames(analysis, names),
    steps = steps,
    repeated_p = repeated,
    adjusted_p = if (adjusted) sequential_adjusted(procedure, repeated[seq_len(done), , drop = FALSE]) else NULL,
    analyses_done = done,
    order = NULL,
    p = p
  )
}

# A K x m matrix of p-values per analysis, in the graph's order: rows are
# analyses, NA marks what was not tested; an analysis with no p-value at
# all ends the data (later rows must be empty too).
check_sequential_p <- function(p, names, K) {
  if (!is.matrix(p)) {
    varnel_abort(sprintf(
      "With a sequential design `p` must be a %d x %d matrix of p-values (analyses by hypotheses; NA for analyses not done), not %s.",
      K, length(names), describe_type(p)
    ), "type")
  }
  if (nrow(p) != K) {
    varnel_abort(sprintf("`p` has %d rows but the sequential design has %d analyses; give one row per analysis (NA for analyses not done).", nrow(p), K), "type")
  }
  p <- check_pvalues(p, names)
  rownames(p) <- paste("analysis", seq_len(K))
  empty <- rowSums(!is.na(p)) == 0
  if (empty[1]) varnel_abort("`p` has no p-value at the first analysis; give the p-values of the analyses done.", "value")
  first_empty <- which(empty)[1]
  if (!is.na(first_empty) && !all(empty[first_empty:K])) {
    varnel_abort(sprintf(
      "`p` has no p-value at analysis %d but has some at a later analysis; analyses are done in order.", first_empty
    ), "value")
  }
  p
}

# Repeated p-values (Jennison and Turnbull 1989): the repeated p-value of
# hypothesis j at analysis k is the smallest level a at which its own group
# sequential test crosses at analysis k, inf{a : p_jk < b_jk(a)}, with
# b_jk(a) the nominal level of analysis k at level a. Nominal levels grow
# with a, so it is found by a root search on log(a) in [1e-12, 0.5]; values
# below 1e-12 are reported as 1e-12 and those above 0.5 as 1. At a first
# analysis at t = 1 (a single analysis) it is the p-value itself.
repeated_pvalues <- function(splan, p) {
  out <- p
  out[] <- NA_real_
  tables <- vector("list", splan$m)
  for (j in seq_len(splan$m)) {
    t <- splan$fractions[, j]
    done <- which(!is.na(p[, j]))
    if (!length(done)) next
    # Hypotheses with the same spending function and fractions share a
    # boundary cache (sequential_plan()) and so a table.
    same <- Find(function(i) !is.null(tables[[i]]) && identical(splan$caches[[i]], splan$caches[[j]]), seq_len(j - 1L))
    table <- if (is.null(same)) level_table(splan$spending[[j]], t) else tables[[same]]
    tables[[j]] <- table
    for (k in done) out[k, j] <- repeated_pvalue(splan$spending[[j]], t, k, p[k, j], table)
  }
  out
}

# The nominal levels of every analysis at levels spread evenly on the log
# scale over [1e-12, 0.5], one recursion each: they bracket the repeated
# p-values of all analyses at once, so that each root search starts from
# an interval a factor of about 3 wide.
level_table <- function(spending, t) {
  levels <- exp(seq(log(1e-12), log(0.5), length.out = 25L))
  list(levels = levels, nominal = t(gs_boundaries_at(spending, t, levels)$nominal))
}

repeated_pvalue <- function(spending, t, k, p, table = level_table(spending, t)) {
  if (k == 1L && t[1] == 1) return(p)
  if (p == 0) return(0)
  # The boundaries of the first k analyses do not depend on the later
  # ones, so only they are computed.
  nominal <- function(a) gs_boundaries(spending, t[seq_len(k)], a)$nominal[k]
  at <- table$nominal[, k]
  n <- length(at)
  if (p < at[1]) return(table$levels[1])
  if (p >= at[n]) return(1)
  i <- max(which(at <= p))
  gap <- function(x) {
    b <- nominal(exp(x))
    if (b <= 0) -Inf else log(b) - log(p)
  }
  if (at[i] == p) return(table$levels[i])
  f_lower <- if (at[i] <= 0) -Inf else log(at[i]) - log(p)
  exp(stats::uniroot(gap, log(table$levels[c(i, i + 1L)]), f.lower = f_lower,
                     f.upper = log(at[i + 1L]) - log(p), tol = 1e-10, maxiter = 200L)$root)
}

# Sequential adjusted p-values: the smallest overall level alpha at which
# the procedure rejects hypothesis j by the last analysis done. In terms of
# repeated p-values p*_jk the procedure at alpha rejects j of state S at
# analysis k when p*_jk < alpha * w_j(S), so its decisions change only at
# the ratios p*_jk / w_j(S), and they grow with alpha. The adjusted p-value
# of j is the smallest such ratio c at which the procedure with
# p*_jk / w_j(S) <= c (the limit from above) rejects j, found by bisection
# over the sorted ratios; capped at 1. A hypothesis is thus rejected at
# alpha exactly when its adjusted p-value lies below alpha (up to the
# precision of the root searches). For one analysis these are the adjusted
# p-values of the fixed design (Bretz et al. 2009).
sequential_adjusted <- function(procedure, repeated) {
  m <- procedure$m
  w <- procedure$weights
  ratios <- unlist(lapply(seq_len(nrow(repeated)), function(k) {
    matrix(repeated[k, ], nrow(w), m, byrow = TRUE) / w
  }))
  candidates <- sort(unique(ratios[is.finite(ratios) & !is.na(ratios)]))
  values <- analysis_rows(repeated)
  # Compared as the ratios themselves, so that a candidate meets its own
  # ratio exactly (c * w may round below p*).
  weights_of <- function(state, k) w[state + 1L, , drop = FALSE]
  # The procedure at each candidate runs once, for all hypotheses'
  # bisections.
  known <- list()
  rejected_at <- function(i) {
    key <- as.character(i)
    if (is.null(known[[key]])) {
      c <- candidates[i]
      crosses <- function(v, weights) v / weights <= c
      known[[key]] <<- !is.na(sequential_core(values, weights_of, procedure$bits, crosses,
                                              look_back = procedure$look_back)[1, ])
    }
    known[[key]]
  }
  out <- rep(1, m)
  for (j in seq_len(m)) {
    lo <- 1L
    hi <- length(candidates)
    if (!hi || !rejected_at(hi)[j]) next
    while (lo < hi) {
      mid <- (lo + hi) %/% 2L
      if (rejected_at(mid)[j]) hi <- mid else lo <- mid + 1L
    }
    out[j] <- min(candidates[lo], 1)
  }
  stats::setNames(out, colnames(repeated))
}
