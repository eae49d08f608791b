# Shared helpers of the test suite. The tests run inside the package's
# namespace: tests of a routine's result call the package's own R functions
# (graph_shortcut() and so on); tests of the .Call boundary call the
# registered routines through native().

# Calls a registered routine through the symbol object that the package's
# namespace holds for it, as the package's R code does.
native <- function(name, ...) {
  routine <- get(paste0("_varnel_", name), envir = asNamespace("varnel"))
  .Call(routine, ...)
}

# Expects a C++ failure of the given type with the given message, carrying
# the full class vector that the call boundary builds.
expect_cpp_error <- function(expr, type, message) {
  e <- testthat::capture_error(expr)
  expect_s3_class(e, "error")
  expect_identical(class(e), c(type, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(e), message)
  invisible(e)
}

not_compatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}
single_value <- function(extent) {
  sprintf("Expecting a single value: [extent=%d].", as.integer(extent))
}
subscript_warning <- function(index, size) {
  sprintf("subscript out of bounds (index %s >= vector size %s)", index, size)
}

# A random graph over m hypotheses; `wild` adds entries outside [0, 1].
random_graph <- function(m, wild = FALSE) {
  w <- runif(m)
  w <- w / sum(w)
  G <- matrix(runif(m * m), m, m)
  diag(G) <- 0
  G <- G / pmax(rowSums(G), 1e-12)
  if (wild && m > 0) {
    idx <- sample(m * m, max(1, m * m %/% 4))
    G[idx] <- G[idx] * sample(c(-1, 1.5, 3), length(idx), replace = TRUE)
  }
  list(w = w, G = G)
}

# A shortcut case: p-values, alpha, weights, transitions, and optionally the
# expected result.
shortcut_case <- function(pvals, alpha, w, G, expected = NULL) {
  list(pvals = pvals, alpha = alpha, w = w, G = G, expected = expected)
}

# Runs a shortcut case through every path: the test on one thread, the test on
# two threads (in chunks of `grain` trials), and the one-thread test of the
# baseline build (VARNEL_NO_AVX2; without AVX2 clones it is the same build),
# and expects them to agree bit for bit with each other, with the R oracle
# on the trials `oracle_trials` (all by default), and with the expected
# result where the case gives one. Returns the one-thread result.
expect_shortcut_paths <- function(case, label = "case", oracle_trials = NULL, grain = 7L) {
  p <- case$pvals
  one_thread <- graph_shortcut(p, case$alpha, case$w, case$G)
  threads2 <- graph_shortcut_parallel(p, case$alpha, case$w, case$G, 2L, grain)
  baseline <- withr::with_envvar(c(VARNEL_NO_AVX2 = "1"),
                                 graph_shortcut(p, case$alpha, case$w, case$G))
  expect_identical(threads2, one_thread, label = paste(label, "on two threads"))
  expect_identical(baseline, one_thread, label = paste(label, "in the baseline build"))
  some <- if (is.null(oracle_trials)) seq_len(nrow(p)) else oracle_trials
  expect_identical(one_thread[some, , drop = FALSE],
                   shortcut_oracle(p[some, , drop = FALSE], case$alpha, case$w, case$G),
                   label = paste(label, "against the oracle"))
  if (!is.null(case$expected)) {
    expect_identical(one_thread, case$expected, label = paste(label, "as expected"))
  }
  invisible(one_thread)
}

# Runs every case of a named list through every path.
expect_shortcut_cases <- function(cases, ...) {
  for (name in names(cases)) expect_shortcut_paths(cases[[name]], label = name, ...)
}

# The messages of the argument checks that the parallel routines share.
boundary_messages <- list(
  G = "G must be an m x m matrix matching ncol(pvals).",
  w = "w must have length equal to ncol(pvals).",
  threads = "num_threads must be >= 1.",
  grain = "grain_size must be >= 1 when specified."
)

# Arguments of a parallel routine on 2 hypotheses that are bad in several
# ways at once, with the message of the check that must come first (the
# order G, w, num_threads, grain_size).
bad_parallel_arguments <- function(G2) {
  list(
    list(w = 1, G = diag(3), threads = 0L, grain = 0L, msg = boundary_messages$G),
    list(w = 1, G = G2, threads = 0L, grain = 0L, msg = boundary_messages$w),
    list(w = c(.5, .5), G = G2, threads = 0L, grain = 0L, msg = boundary_messages$threads),
    list(w = c(.5, .5), G = G2, threads = -3L, grain = 5L, msg = boundary_messages$threads),
    list(w = c(.5, .5), G = G2, threads = 2L, grain = 0L, msg = boundary_messages$grain)
  )
}

# The design of a trial design at another number of control-arm patients
# (what graph_sample_size() simulates at n).
trial_design_at <- function(design, n) {
  design$noncentrality <- sqrt(n) * design$trial$theta
  design$power <- marginal_power(design$noncentrality, design$alpha, design_sd(design))
  design$trial$total <- n * (1 + sum(design$trial$ratio))
  design$trial$n <- n
  design
}
