# Simulated trials: one-sided z statistics, multivariate normal with unit
# variances, and their p-values, drawn in native code (src/trial_draws.h).
#
# Reproducibility: a call draws its generator's key from R's generator (four
# uniforms, whatever the call), and trial t of the call (counted over the
# whole call, from 0) depends on the key and t only. So set.seed() repeats a
# call, and the trials are the same whether they are drawn in one chunk or
# in many, on one thread or on several.

# A square root R of a positive semidefinite correlation matrix, with
# t(R) %*% R equal to `corr`, from a pivoted Cholesky factorisation (which
# also handles singular matrices, e.g. two identical endpoints).
corr_root <- function(corr) {
  m <- nrow(corr)
  if (isTRUE(all.equal(corr, diag(m), check.attributes = FALSE, tolerance = 0))) {
    return(diag(m))
  }
  r <- suppressWarnings(chol(unname(corr), pivot = TRUE))
  rank <- attr(r, "rank")
  if (rank < m) r[(rank + 1):m, ] <- 0
  r <- r[, order(attr(r, "pivot")), drop = FALSE]
  attributes(r) <- list(dim = c(m, m))
  r
}

# The root of a design's z statistics: that of the correlation with every
# column scaled by the statistic's standard deviation (design_sd()), so
# that t(R) %*% R is their covariance (the pooled binary statistic has a
# standard deviation other than 1 under the alternative).
design_root <- function(design) {
  root <- corr_root(design$corr)
  sd <- design_sd(design)
  if (all(sd == 1)) return(root)
  for (j in seq_along(sd)) root[, j] <- root[, j] * sd[j]
  root
}

# The key of the native generator: four whole numbers in [0, 2^32) from
# four uniforms of R's generator (with R's default generator, exactly the
# 32 bits of each), so R's stream advances by four uniforms per call.
trial_key <- function() floor(stats::runif(4L) * 2^32)

# Trials first + 1, ..., first + n of the simulation keyed by `key`:
# p-values (or z statistics) of z = x %*% root + mean, n x m.
draw_trials <- function(key, first, n, mean, root, names = NULL, threads = 1L, pvalues = TRUE) {
  p <- simulate_normal_trials(key, first, n, unname(mean), root, as.integer(pvalues), threads, -1L)
  if (!is.null(names)) colnames(p) <- names
  p
}

# The same trials tested with the shortcut procedure of every graph of the
# list `graphs` at level `alpha`, counted by joint rejection pattern: a list
# with `rejected` (one logical matrix per graph, a row per distinct joint
# pattern, columns named by hypothesis) and `counts` (trials per pattern).
draw_patterns <- function(key, first, n, mean, root, graphs, alpha, threads = 1L) {
  g <- pattern_graphs(graphs, length(mean))
  out <- simulate_shortcut_patterns(key, first, n, unname(mean), root, alpha, g$w, g$G, threads, -1L)
  split_patterns(out, graphs, length(mean))
}

# The same counts added to the table `counts` kept natively (NULL: a new
# one; see simulate_shortcut_counts()), which is returned: a simulation of
# many chunks keeps one table and turns it into R objects once, with
# counted_patterns().
count_patterns <- function(counts, key, first, n, mean, root, graphs, alpha, threads = 1L) {
  g <- pattern_graphs(graphs, length(mean))
  simulate_shortcut_counts(counts, key, first, n, unname(mean), root, alpha, g$w, g$G, threads, -1L)
}

# The patterns of a native table, as draw_patterns() gives them.
counted_patterns <- function(counts, graphs) {
  split_patterns(shortcut_counts_list(counts), graphs, length(graphs[[1]]$weights))
}

# The graphs as the native routines take them: weights in the columns of an
# m x g matrix, transitions one after the other.
pattern_graphs <- function(graphs, m) {
  w <- vapply(graphs, function(g) unname(as.double(g$weights)), numeric(m))
  dim(w) <- c(m, length(graphs))
  list(w = w, G = unlist(lapply(graphs, function(g) as.double(g$transitions)), use.names = FALSE))
}

# A native list of joint patterns split into one matrix per graph.
split_patterns <- function(out, graphs, m) {
  names <- hypothesis_names(graphs[[1]])
  rejected <- lapply(seq_along(graphs), function(g) {
    r <- out$patterns[, (g - 1L) * m + seq_len(m), drop = FALSE]
    colnames(r) <- names
    r
  })
  list(rejected = rejected, counts = out$counts)
}

# The same trials of a group sequential design (K * m statistics, analysis
# by analysis) tested with the procedures `procedures` (sequential_procedure())
# of every graph, counted by joint outcome: a list with `analysis` (one
# integer matrix per graph, a row per distinct joint outcome: the analysis
# at which each hypothesis is rejected, NA when never) and `counts`. A state
# whose boundaries are not known yet is computed when a trial meets it, and
# the trials are run again: they draw and decide the same, and go further.
# The states are first found on the chunk's first 4096 trials, so that a
# rerun of the whole chunk is rare.
draw_sequential_patterns <- function(key, first, n, mean, root, procedures, threads = 1L) {
  m <- procedures[[1]]$m
  for (p in procedures) p$fill_states(2L^m - 1L)
  run <- function(size) {
    repeat {
      tables <- lapply(procedures, function(p) p$table())
      known <- do.call(cbind, lapply(tables, `[[`, "known"))
      nominal <- unlist(lapply(tables, `[[`, "nominal"), use.names = FALSE)
      out <- simulate_sequential_patterns(key, first, size, unname(mean), root, m, nominal, known, threads, -1L)
      if (!any(out$missing)) return(out)
      for (g in seq_along(procedures)) procedures[[g]]$fill_states(which(out$missing[, g]) - 1L)
    }
  }
  if (n > 4096) run(4096)
  out <- run(n)
  analysis <- lapply(seq_along(procedures), function(g) {
    a <- out$analysis[, (g - 1L) * m + seq_len(m), drop = FALSE]
    a[a == 0L] <- NA_integer_
    a
  })
  list(analysis = analysis, counts = out$counts)
}
