# The simulation engine shared by graph_power(), graph_optimize() and
# power_grid(): draw trials in chunks, test them with one or several
# graphs and tally what each measure and its Monte Carlo standard error
# need.

# A function(p) returning the n x m logical rejection matrix of `graph` for
# the test described by `test` (a list made by test_setup()).
make_tester <- function(graph, alpha, test) {
  if (test$kind == "shortcut") {
    threads <- test$threads
    return(function(p) shortcut_reject(graph, p, alpha, threads))
  }
  closure_tester(graph, alpha, test$groups, test$tests, test$corr, corr_arg = "test_corr")
}

# The test of a simulation: the shortcut test on `threads` threads, or the
# closure test with groups, their tests and the correlation within groups.
test_setup <- function(kind = "shortcut", threads = 1L, groups = NULL, tests = NULL, corr = NULL) {
  list(kind = kind, threads = threads, groups = groups, tests = tests, corr = corr)
}

# Simulates n trials of `design` in chunks and tallies them for every
# tester. `step` is called after each chunk with the number of trials done
# (for progress). Draws come from R's generator trial by trial, so the
# result depends on the seed only, not on `chunk_size`. `root` (from
# corr_root()) may be given when it is already known, e.g. computed once per
# scenario of a grid rather than once per task.
simulate_tally <- function(design, testers, criteria, n, chunk_size, step = NULL,
                           root = corr_root(design$corr)) {
  names <- base::names(design$noncentrality)
  tally <- NULL
  for (size in chunk_sizes(n, chunk_size)) {
    p <- draw_pvalues(size, design$noncentrality, root, names)
    tally <- tally_add(tally, tally_trials(p, testers, criteria))
    if (!is.null(step)) step(size)
  }
  tally
}

# Trials per chunk: about 1 MB of p-values (2^17 values). Chunks this small
# keep the draws, the test and the tallies in the processor's cache, which
# measured faster than larger ones, and memory stays at a few MB.
default_chunk_size <- function(m) {
  size <- floor(2^17 / m / 1000) * 1000
  min(max(size, 1000), 1e5)
}

# Splits n trials into chunks of at most `size`; returns the chunk sizes.
chunk_sizes <- function(n, size) {
  full <- n %/% size
  rest <- n - full * size
  c(rep(size, full), if (rest > 0) rest)
}

# A step function that tells progressr the trials done, at most about 100
# times per run (small chunks would otherwise signal thousands of times).
# The progress bar ends when the caller (`envir`) exits, also on an error
# or an interrupt.
progress_step <- function(n_sim, envir = parent.frame()) {
  signal <- progressr::progressor(steps = n_sim, enable = TRUE, envir = envir)
  every <- n_sim / 100
  done <- pending <- 0
  function(size) {
    done <<- done + size
    pending <<- pending + size
    if (pending >= every || done >= n_sim) {
      signal(amount = pending)
      pending <<- 0
    }
  }
}

# Threads for the native test: NULL means one per core, at most 8 (beyond
# that the memory bandwidth of reading p-values limits the gain).
resolve_threads <- function(threads, arg = "threads") {
  if (is.null(threads)) return(as.integer(min(RcppParallel::defaultNumThreads(), 8L)))
  check_count(threads, arg, min = 1)
  as.integer(min(threads, 1024L))
}

# Tallies are exact while every sum stays below 2^53: the sum of squared
# rejection counts per trial reaches n_sim * m^2.
check_tally_limit <- function(n_sim, m) {
  if (n_sim * max(m, 1)^2 > 2^53) {
    varnel_abort(sprintf(
      "`n_sim` is %s; with %d hypotheses at most %s trials can be tallied exactly.",
      format(n_sim), m, format(floor(2^53 / m^2))
    ), "limit")
  }
}

# The native shortcut test of `graph` on a matrix of p-values, on `threads`
# threads (the result does not depend on the thread count).
shortcut_reject <- function(graph, p, alpha, threads = 1L) {
  rejected <- graph_shortcut_parallel(
    p, alpha, unname(graph$weights), unname(graph$transitions),
    as.integer(threads), -1L
  )
  colnames(rejected) <- hypothesis_names(graph)
  rejected
}
