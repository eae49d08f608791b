# The sample-size search on common random numbers. The standard normal
# part of every trial, y = x %*% root, is the same at every size (one key
# of the engine's draws); at n patients a trial's z statistics are
# y + mu(n). When the means grow with n, every z
# grows with n, and since the graphical tests are monotone (smaller
# p-values never reject less) each hypothesis of each trial has a
# threshold sample size from which on it is rejected. The searcher keeps,
# per trial and hypothesis, the largest n known not to reject and the
# smallest n known to reject; at a new n only the trials with a hypothesis
# whose threshold is not yet pinned down on that side are tested. The
# results are those of testing every trial at every n, found by testing
# few.

# The shared trials: n_sim trials with correlation t(root) %*% root under
# one key (drawn from R's generator), which the engine draws again, a
# chunk at a time, at the means of each size (so no n_sim x m matrix of
# normals is kept): at n patients trial t's z statistics are its standard
# normal part plus mu(n), with the same bits at every n.
crn_trials <- function(n_sim, root, threads = 1L) {
  list(n = n_sim, m = nrow(root), key = trial_key(), root = root, threads = threads)
}

# Rejections of the trials `rows` (increasing) of `trials` at means `mu`:
# each chunk of trial indices that holds some of them is drawn (p-values,
# computed natively) and its rows among `rows` tested.
test_rows <- function(trials, rows, mu, tester, chunk_size) {
  out <- matrix(FALSE, length(rows), trials$m)
  chunk <- (rows - 1) %/% chunk_size
  for (k in unique(chunk)) {
    at <- which(chunk == k)
    first <- k * chunk_size
    size <- min(chunk_size, trials$n - first)
    p <- draw_trials(trials$key, first, size, mu, trials$root, base::names(mu), trials$threads)
    out[at, ] <- tester$test(p[rows[at] - first, , drop = FALSE])
  }
  out
}

# A searcher for one graph: evaluate(n, rows) gives the estimate and SE
# of the measure at n on the first `rows` trials, testing only the trials
# whose rejections the earlier evaluations do not fix (all of them when
# `narrow` is FALSE). focus(a, b) sets aside the trials whose rejections
# are fixed over [a, b], with the sum of their measure, so that later
# evaluations in [a, b] on all trials look at the others only. Results are
# cached by (rows, n); every measure is a whole number per trial, so the
# sums are exact in any grouping.
size_searcher <- function(trials, means_at, tester, measure, chunk_size, narrow, names) {
  n_sim <- trials$n
  m <- trials$m
  lo <- matrix(-Inf, n_sim, m)
  hi <- matrix(Inf, n_sim, m)
  cache <- new.env(parent = emptyenv())
  tested <- 0
  window <- NULL
  active <- NULL
  base <- c(0, 0)
  values_of <- function(r, names) {
    colnames(r) <- names
    v <- measure(r)
    c(sum(v), sum(v * v))
  }
  evaluate <- function(n, rows = n_sim) {
    key <- paste(rows, n)
    if (!is.null(cache[[key]])) return(cache[[key]])
    mu <- means_at(n)
    inside <- narrow && rows == n_sim && !is.null(window) && n >= window[1] && n <= window[2]
    idx <- if (inside) active else if (rows == n_sim) NULL else seq_len(rows)
    if (narrow) {
      l <- if (is.null(idx)) lo else lo[idx, , drop = FALSE]
      h <- if (is.null(idx)) hi else hi[idx, , drop = FALSE]
      r <- h <= n
      unknown <- which(rowSums(l < n & h > n) > 0)
    } else {
      r <- matrix(FALSE, rows, m)
      unknown <- seq_len(rows)
    }
    if (length(unknown)) {
      at <- if (is.null(idx)) unknown else idx[unknown]
      rr <- test_rows(trials, at, mu, tester, chunk_size)
      r[unknown, ] <- rr
      tested <<- tested + length(unknown)
      if (narrow) {
        h <- hi[at, , drop = FALSE]
        l <- lo[at, , drop = FALSE]
        h[rr] <- pmin(h[rr], n)
        l[!rr] <- pmax(l[!rr], n)
        hi[at, ] <<- h
        lo[at, ] <<- l
      }
    }
    sums <- values_of(r, names)
    if (inside) sums <- sums + base
    out <- mean_se(sums[1], sums[2], rows)
    assign(key, out, envir = cache)
    out
  }
  focus <- function(a, b) {
    if (!narrow) return(invisible())
    fixed <- rowSums(hi <= a | lo >= b) == m
    window <<- c(a, b)
    active <<- which(!fixed)
    base <<- if (any(fixed)) values_of(hi[fixed, , drop = FALSE] <= a, names) else c(0, 0)
    invisible()
  }
  list(evaluate = evaluate, focus = focus, tested = function() tested)
}

# The smallest n in (lo, hi] at which `pred` holds, given that it fails at
# lo and holds at hi (exact for a monotone predicate).
smallest_n <- function(pred, lo, hi) {
  while (hi - lo > 1) {
    mid <- floor((lo + hi) / 2)
    if (pred(mid)) hi <- mid else lo <- mid
  }
  hi
}

# The search for one graph: a pilot on the first `n_pilot` trials brackets
# the sample size, then bisections on all trials find the smallest n
# reaching `target` and the interval of n that this many trials cannot rule
# out as that smallest n (within `z` standard errors). `top` is the largest value the measure can take.
search_sample_size <- function(searcher, target, z, max_n, n_pilot, n_sim, top) {
  at <- function(n, rows = n_sim) if (n < 1) list(estimate = -Inf, se = 0) else searcher$evaluate(n, rows)
  # Pilot: doubling, then bisection, on the first n_pilot trials.
  reach_pilot <- function(level) function(n) at(n, n_pilot)$estimate >= level
  up <- function(pred, from) {
    lo <- from - 1
    n <- from
    repeat {
      if (pred(n)) return(c(lo, n))
      if (n >= max_n) return(c(n, NA))
      lo <- n
      n <- min(2 * n, max_n)
    }
  }
  b <- up(reach_pilot(target), 1)
  if (is.na(b[2])) {
    centre <- max_n
  } else {
    centre <- smallest_n(reach_pilot(target), b[1], b[2])
  }
  margin <- max(4 * at(centre, n_pilot)$se, 1 / n_pilot)
  lower <- centre
  if (reach_pilot(target - margin)(centre)) lower <- smallest_n(reach_pilot(target - margin), 0, centre) - 1
  high_level <- min(target + margin, (target + top) / 2)
  b <- up(reach_pilot(high_level), centre)
  upper <- if (is.na(b[2])) max_n else smallest_n(reach_pilot(high_level), b[1], b[2])
  # All trials: widen the bracket until it holds the interval.
  p_low <- function(n) { a <- at(n); a$estimate + z * a$se >= target }
  p_high <- function(n) { a <- at(n); a$estimate - z * a$se > target }
  reach <- function(n) at(n)$estimate >= target
  while (lower > 0 && p_low(lower)) lower <- max(0, lower - max(upper - lower, 1))
  while (upper < max_n && !p_high(upper)) upper <- min(max_n, upper + max(upper - lower, 1))
  if (!reach(upper)) {
    top_at <- at(max_n)
    return(list(n = NA_real_, reached = FALSE, estimate = top_at$estimate, se = top_at$se,
                below = top_at, above = list(estimate = NA_real_, se = NA_real_),
                lower = if (p_low(max_n)) smallest_n(p_low, lower, max_n) else NA_real_, upper = NA_real_))
  }
  searcher$focus(lower, upper)
  n <- smallest_n(reach, lower, upper)
  from <- smallest_n(p_low, lower, n)
  # n is a candidate for the answer (the smallest n whose measure reaches
  # the target) unless the estimate at n lies clearly below the target or
  # the one at n - 1 clearly above it: the interval ends at the first n
  # whose estimate is clearly above, since n - 1 may still fall short.
  to <- if (p_high(upper)) smallest_n(p_high, n - 1, upper) else upper
  here <- at(n)
  list(n = n, reached = TRUE, estimate = here$estimate, se = here$se,
       below = if (n > 1) at(n - 1) else list(estimate = NA_real_, se = NA_real_),
       above = at(n + 1), lower = min(from, n), upper = max(to, n))
}

# Curve points in an order that lets each evaluation use its neighbours:
# the ends first, then midpoints.
curve_order <- function(k) {
  if (k <= 2) return(seq_len(k))
  out <- c(1L, k)
  queue <- list(c(1L, k))
  while (length(queue)) {
    iv <- queue[[1]]
    queue <- queue[-1]
    if (iv[2] - iv[1] < 2) next
    mid <- (iv[1] + iv[2]) %/% 2
    out <- c(out, mid)
    queue <- c(queue, list(c(iv[1], mid), c(mid, iv[2])))
  }
  out
}
