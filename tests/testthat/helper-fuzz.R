# A fuzzer for the native routines. It builds arguments from a grammar
# of R objects (plausible arguments with awkward values most of the time,
# arbitrary objects otherwise), calls the routine, and checks that it either
# returned a well-formed result or signalled an R error with a message, and
# that no argument was modified. A crash ends the whole R session, which is
# the loudest failure of all.

fuzz_special_values <- c(0, -0, 1, -1, 0.5, 0.025, 1.5, 2, -0.5, NA, NaN, Inf, -Inf,
                         1e308, -1e308, 5e-324, 1e-300, 1e300)

fuzz_numbers <- function(n) {
  if (n == 0) return(numeric(0))
  switch(sample(4, 1),
         runif(n),
         runif(n, -0.1, 1.2),
         sample(fuzz_special_values, n, replace = TRUE),
         ifelse(runif(n) < 0.2, sample(fuzz_special_values, n, replace = TRUE), runif(n)))
}

fuzz_size <- function() sample(c(0L, 1L, 1L, 2L, 2L, 3L, 4L, 5L, 7L), 1)

# Arbitrary R objects of every kind.
fuzz_object <- function() {
  n <- fuzz_size()
  switch(sample(16, 1),
         NULL,
         fuzz_numbers(n),
         matrix(fuzz_numbers(n * 2), n, 2),
         sample(c(-3L, 0L, 1L, 2L, NA, .Machine$integer.max), n, replace = TRUE),
         matrix(sample(c(0L, 1L, NA), n * n, replace = TRUE), n, n),
         sample(c(TRUE, FALSE, NA), n, replace = TRUE),
         complex(real = fuzz_numbers(n), imaginary = fuzz_numbers(n)),
         as.raw(sample(0:255, n, replace = TRUE)),
         sample(c("a", "0.5", NA), n, replace = TRUE),
         matrix("x", n, n),
         as.list(fuzz_numbers(n)),
         data.frame(a = fuzz_numbers(n)),
         sum,
         function(x) x,
         new.env(),
         structure(fuzz_numbers(n), names = rep("nm", n), class = "weird", extra = list(1)))
}

# A matrix whose dimensions may disagree with what the routine expects.
fuzz_matrix <- function(nrow, ncol) {
  if (runif(1) < 0.15) {
    nrow <- max(0L, nrow + sample(-1:2, 1))
    ncol <- max(0L, ncol + sample(-1:2, 1))
  }
  x <- matrix(fuzz_numbers(nrow * ncol), nrow, ncol)
  if (runif(1) < 0.1) dimnames(x) <- list(NULL, sprintf("c%d", seq_len(ncol)))
  if (runif(1) < 0.1) x <- suppressWarnings(`storage.mode<-`(x, "integer"))
  x
}

fuzz_vector <- function(n) {
  if (runif(1) < 0.15) n <- max(0L, n + sample(-1:2, 1))
  x <- fuzz_numbers(n)
  if (runif(1) < 0.15 && n > 0) names(x) <- sprintf("v%d", seq_len(n))
  if (runif(1) < 0.05) attr(x, "extra") <- "attribute"
  x
}

# The number of trials a call was given, as the routine reads it (a complex
# number loses its imaginary part, without the warning).
fuzz_count <- function(x) suppressWarnings(as.integer(x))

# A d x d correlation: mostly of one-factor structure (loadings of +-1
# included), else arbitrary.
fuzz_corr <- function(d) {
  if (runif(1) < 0.3) return(fuzz_matrix(d, d))
  l <- runif(d, -1, 1)
  l[runif(d) < 0.15] <- sample(c(-1, 1, 0), 1)
  corr <- tcrossprod(l)
  diag(corr) <- 1
  corr
}

fuzz_scalar_int <- function(values) {
  if (runif(1) < 0.1) return(fuzz_object())
  v <- values[sample.int(length(values), 1)]
  if (runif(1) < 0.2) as.double(v) else v
}

# Maybe replaces one argument by an arbitrary object.
fuzz_mangle <- function(args) {
  if (runif(1) < 0.25) args[[sample(length(args), 1)]] <- fuzz_object()
  args
}

fuzz_arguments <- function(routine) {
  m <- sample(0:6, 1)
  n <- sample(c(0L, 1L, 3L, 10L, 40L), 1)
  args <- switch(routine,
    graph_shortcut = list(fuzz_matrix(n, m), sample(c(0.05, 0.025, 1, 0, NaN, -1, Inf), 1),
                          fuzz_vector(m), fuzz_matrix(m, m)),
    graph_shortcut_parallel = list(fuzz_matrix(n, m), sample(c(0.05, 0.025, 1, NaN), 1),
                                   fuzz_vector(m), fuzz_matrix(m, m),
                                   fuzz_scalar_int(c(-1L, 0L, 1L, 2L, 3L, 9L)),
                                   fuzz_scalar_int(c(-7L, -1L, 0L, 1L, 2L, 100L))),
    calc_local_weights = list(fuzz_vector(min(m + 2L, 8L)), fuzz_matrix(min(m + 2L, 8L), min(m + 2L, 8L))),
    graph_violation_score_cpp = list(fuzz_vector(m), fuzz_matrix(m, m)),
    normal_union_probabilities = {
      d <- sample(c(0:6, 17L), 1)
      list(if (runif(1) < 0.7) matrix(runif(n * d, 0, 0.1), n, d) else fuzz_matrix(n, d), fuzz_corr(d))
    },
    parametric_brackets = {
      d <- sample(c(0:6, 17L), 1)
      weights <- if (runif(1) < 0.7) matrix(runif(n * d) * (runif(n * d) < 0.7), n, d) / d else fuzz_matrix(n, d)
      list(weights, fuzz_corr(d), sample(c(0.025, 0.05, 0.5, 0, 1, NaN, -1, Inf), 1),
           fuzz_scalar_int(c(-1L, 0L, 1L, 2L, 3L, 9L)))
    },
    esch_population_rcpp = {
      sizes <- if (runif(1) < 0.1) {
        sample(list(c(.Machine$integer.max, .Machine$integer.max), c(0L, .Machine$integer.max),
                    c(.Machine$integer.max, 0L), c(-1L, 3L), c(3L, -5L)), 1)[[1]]
      } else {
        c(sample(0:6, 1), sample(0:5, 1))
      }
      list(fuzz_scalar_int(sizes[1]), fuzz_scalar_int(sizes[2]),
           fuzz_vector(sizes[2] %% 7L), fuzz_vector(sizes[2] %% 7L))
    },
    esch_mutation_rcpp = list(fuzz_vector(m), fuzz_vector(m), fuzz_vector(m)),
    graph_shortcut_adjusted = list(fuzz_matrix(n, m), fuzz_vector(m), fuzz_matrix(m, m),
                                   fuzz_scalar_int(c(-1L, 0L, 1L, 2L, 3L, 9L)),
                                   fuzz_scalar_int(c(-7L, -1L, 0L, 1L, 2L, 100L))),
    simulate_normal_trials = c(fuzz_trial_arguments(n, m),
                               list(fuzz_scalar_int(c(0L, 1L, 1L, 2L, -1L, NA)),
                                    fuzz_scalar_int(c(-1L, 0L, 1L, 2L, 3L, 9L)),
                                    fuzz_scalar_int(c(-7L, -1L, 0L, 1L, 2L, 100L)))),
    simulate_sequential_patterns = {
      K <- sample(1:3, 1)
      mm <- max(min(m, 5L), 1L)
      g <- sample(c(0L, 1L, 1L, 2L), 1)
      trial <- fuzz_trial_arguments(n, mm * K)
      states <- 2L^mm
      list(trial[[1]], trial[[2]], trial[[3]], trial[[4]], trial[[5]],
           sample(c(mm, mm, mm, 0L, 17L, NA), 1),
           if (runif(1) < 0.8) runif(states * mm * K * g, 0, 0.05) else fuzz_vector(states * mm * K * g),
           if (runif(1) < 0.8) matrix(runif(states * g) < 0.7, states, g) else fuzz_matrix(states, g),
           fuzz_scalar_int(c(-1L, 0L, 1L, 2L, 3L, 9L)),
           fuzz_scalar_int(c(-7L, -1L, 0L, 1L, 2L, 100L)))
    },
    simulate_event_trials = fuzz_event_arguments(n),
    gs_boundary_sets = {
      K <- sample(0:5, 1)
      sets <- sample(0:3, 1)
      inc <- matrix(runif(K * sets) * sample(c(1e-6, 0.01, 0.3, 0.99), 1), K, sets)
      inc[runif(length(inc)) < 0.2] <- 0
      info <- apply(matrix(runif(K * sets, 0, 100), K, sets), 2, sort)
      dim(info) <- c(K, sets)
      # analyses almost at the same information: the panels' cap
      if (runif(1) < 0.2) info[] <- 1 + seq_along(info) * 1e-9
      list(if (runif(1) < 0.8) inc else fuzz_matrix(K, sets), if (runif(1) < 0.8) info else fuzz_matrix(K, sets))
    },
    test_event_trials = {
      mm <- max(min(m, 4L), 1L)
      K <- sample(1:3, 1)
      g <- sample(c(1L, 1L, 2L, 0L), 1)
      z <- matrix(rnorm(n * mm * K, 2), n, mm * K)
      z[runif(length(z)) < 0.1] <- NA
      ev <- matrix(sample(c(0L, 5L, 50L, 100L), n * mm * K, replace = TRUE), n, mm * K)
      alpha <- sample(c(0.025, 0.025, 0.025, 0.5, 0, 1, NaN), 1)
      w <- matrix(runif(2^mm * mm * g), 2^mm, mm * g)
      w[runif(length(w)) < 0.3] <- 0
      levels <- lapply(seq_len(mm), function(j) {
        wj <- w[, j + mm * (seq_len(g) - 1L)]
        sort(unique(alpha * wj[wj > 0]))
      })
      width <- max(1L, lengths(levels))
      levels <- t(vapply(levels, function(l) c(l, rep(NA, width - length(l)))[seq_len(width)], numeric(width)))
      observed <- fuzz_scalar_int(c(0L, 0L, 1L, 1L, 1L, 2L, NA))
      tested <- matrix(runif(mm * K) < 0.6, mm, K)
      tested[, K] <- runif(mm) < 0.95
      P <- if (identical(observed, 0L) || identical(observed, 0)) K else sample(c(101L, 101L, 50L), 1)
      list(if (runif(1) < 0.9) z else fuzz_matrix(n, mm * K), if (runif(1) < 0.9) ev else fuzz_matrix(n, mm * K),
           if (runif(1) < 0.9) tested else fuzz_matrix(mm, K),
           if (runif(1) < 0.9) t(apply(matrix(runif(mm * K, 1, 100), mm, K), 1, sort)) else fuzz_vector(mm * K),
           if (runif(1) < 0.9) w else fuzz_matrix(2^mm, mm * g),
           alpha, observed,
           if (runif(1) < 0.9) levels else fuzz_matrix(mm, width),
           if (runif(1) < 0.9) matrix(runif(P * mm * width, 0, 0.03), P, mm * width) else fuzz_matrix(P, mm * width),
           fuzz_scalar_int(c(0L, 0L, 1L, 1L, 2L, NA)), fuzz_scalar_int(c(-1L, 1L, 1L, 2L, 2L, 3L, 9L)),
           fuzz_scalar_int(c(-7L, -1L, -1L, 0L, 1L, 2L, 100L)))
    },
    closure_decisions = {
      K <- if (m == 0) 0L else 2L^m - 1L
      bits <- matrix(bitwAnd(rep(seq_len(K), m), rep(2L^(seq_len(m) - 1L), each = K)) > 0, K, m)
      member <- if (runif(1) < 0.85) bits else fuzz_matrix(K, m) > 0.5
      table <- function(scale) if (runif(1) < 0.8) runif(K * m) * scale * bits else fuzz_matrix(K, m)
      n_groups <- sample(seq_len(max(m, 1L)), 1)
      list(fuzz_matrix(n, m), member, table(1), table(1), table(1), table(0.05), table(0.06),
           if (runif(1) < 0.85) sample(rep_len(seq_len(n_groups), m)) else fuzz_scalar_int(c(0L, 1L, 7L, NA)),
           if (runif(1) < 0.85) sample(1:6, n_groups, replace = TRUE) else sample(c(0L, 7L, NA, 1L), n_groups, replace = TRUE),
           if (runif(1) < 0.85) runif(n_groups) else fuzz_vector(n_groups),
           sample(c(0.05, 0.025, 1, 0, NaN, -1, Inf), 1),
           fuzz_scalar_int(c(-1L, 0L, 1L, 2L, 3L, 9L)),
           fuzz_scalar_int(c(-7L, -1L, 0L, 1L, 2L, 100L)))
    },
    simulate_closure_patterns = {
      K <- if (m == 0) 0L else 2L^m - 1L
      g <- sample(c(0L, 1L, 1L, 2L), 1)
      bits <- matrix(bitwAnd(rep(seq_len(K), m), rep(2L^(seq_len(m) - 1L), each = K)) > 0, K, m)
      member <- if (runif(1) < 0.85) bits else fuzz_matrix(K, m) > 0.5
      table <- function(scale) {
        if (runif(1) < 0.8) runif(K * m * g) * scale * as.vector(bits) else fuzz_matrix(K, m * g)
      }
      tables <- lapply(c(1, 1, 1, 0.05, 0.06), function(scale) {
        x <- table(scale)
        if (is.matrix(x)) x else matrix(x, K, m * g)
      })
      n_groups <- sample(seq_len(max(m, 1L)), 1)
      group <- if (runif(1) < 0.85) {
        matrix(sample(rep_len(seq_len(n_groups), m * g)), m, g)
      } else {
        fuzz_scalar_int(c(0L, 1L, 7L, NA))
      }
      c(fuzz_trial_arguments(n, m), list(member), tables,
        list(group,
             if (runif(1) < 0.85) sample(1:6, n_groups, replace = TRUE) else sample(c(0L, 7L, NA, 1L), n_groups, replace = TRUE),
             if (runif(1) < 0.85) runif(n_groups) else fuzz_vector(n_groups),
             if (runif(1) < 0.85) rep(0.025, g) else sample(c(0.05, 1, 0, NaN, -1, Inf), sample(0:3, 1), replace = TRUE),
             fuzz_scalar_int(c(-1L, 0L, 1L, 2L, 3L, 9L)),
             fuzz_scalar_int(c(-7L, -1L, 0L, 1L, 2L, 100L))))
    },
    closure_adjusted_pvalues = {
      K <- if (m == 0) 0L else 2L^m - 1L
      bits <- matrix(bitwAnd(rep(seq_len(K), m), rep(2L^(seq_len(m) - 1L), each = K)) > 0, K, m)
      member <- if (runif(1) < 0.85) bits else fuzz_matrix(K, m) > 0.5
      table <- function() if (runif(1) < 0.8) runif(K * m) * bits else fuzz_matrix(K, m)
      n_groups <- sample(seq_len(max(m, 1L)), 1)
      extra <- sample(list(matrix(0, 0, 0), matrix(runif(n * K), n, K), fuzz_matrix(n, K), fuzz_matrix(n + 1L, K)), 1)[[1]]
      list(fuzz_matrix(n, m), member, table(), table(), table(),
           if (runif(1) < 0.85) sample(rep_len(seq_len(n_groups), m)) else fuzz_scalar_int(c(0L, 1L, 7L, NA)),
           if (runif(1) < 0.85) sample(1:6, n_groups, replace = TRUE) else sample(c(0L, 7L, NA, 1L), n_groups, replace = TRUE),
           if (runif(1) < 0.85) runif(n_groups) else fuzz_vector(n_groups),
           extra, sample(list(TRUE, FALSE, NA, 2L, c(TRUE, FALSE)), 1)[[1]],
           fuzz_scalar_int(c(-1L, 0L, 1L, 2L, 3L, 9L)),
           fuzz_scalar_int(c(-7L, -1L, 0L, 1L, 2L, 100L)))
    },
    simulate_shortcut_patterns = fuzz_shortcut_pattern_arguments(n, m),
    simulate_shortcut_counts = {
      rest <- fuzz_shortcut_pattern_arguments(n, m)
      c(list(fuzz_counts_table(m, rest[[7]])), rest)
    },
    shortcut_counts_list = list(fuzz_counts_table(m, matrix(0, m, sample(0:2, 1))))
  )
  args <- fuzz_mangle(args)
  if (routine == "esch_population_rcpp") args <- fuzz_population_within_memory(args)
  args
}

# A population size of 2^31 - 1 pairs with 0 (an empty matrix) or with
# itself (refused as too large); mangling can pair it with 1 instead, a
# valid request for a 16 GB matrix that the machine cannot hold. Such a
# call asks for no rows instead.
fuzz_population_within_memory <- function(args) {
  size <- function(x) {
    if (is.complex(x)) x <- Re(x)
    if ((is.numeric(x) || is.logical(x)) && length(x) >= 1L) suppressWarnings(as.numeric(x[[1]])) else NA_real_
  }
  sizes <- c(size(args[[1]]), size(args[[2]]))
  designed <- !anyNA(sizes) && (sizes[1] == sizes[2] || any(sizes == 0))
  huge <- !is.na(sizes) & abs(sizes) > 1e6
  if (!designed) args[huge] <- list(0L)
  args
}

# The arguments of the shortcut pattern routines after the table: the
# trials, alpha, the weights of 0 to 3 graphs, their transitions, threads
# and grain.
fuzz_shortcut_pattern_arguments <- function(n, m) {
  g <- sample(c(0L, 1L, 1L, 2L, 3L), 1)
  c(fuzz_trial_arguments(n, m),
    list(sample(c(0.05, 0.025, 1, 0, NaN, -1, Inf), 1), fuzz_matrix(m, g),
         if (runif(1) < 0.8) fuzz_numbers(m * m * g) else fuzz_vector(m * m * g + 1L),
         fuzz_scalar_int(c(-1L, 0L, 1L, 2L, 3L, 9L)),
         fuzz_scalar_int(c(-7L, -1L, 0L, 1L, 2L, 100L))))
}

# A table of pattern counts for the shortcut counting routines: mostly NULL
# or one made for graphs of the width of `w` (m x g), sometimes one of
# another width, an external pointer of another kind or one whose memory is
# gone (as after saveRDS() and readRDS()).
fuzz_counts_table <- function(m, w) {
  w <- if (is.matrix(w) && is.double(w) && nrow(w) == m) w else matrix(0.5, m, 1)
  made <- function(graphs) {
    simulate_shortcut_counts(NULL, c(1, 2, 3, 4), 0, 5L, rep(2, m), diag(m), 0.025,
                             matrix(1 / max(m, 1), m, graphs), rep(0, m * m * graphs), 1L, -1L)
  }
  switch(sample(6, 1),
         NULL,
         NULL,
         made(ncol(w)),
         made(ncol(w) + 1L),
         new("externalptr"),
         unserialize(serialize(made(ncol(w)), NULL)))
}

# The key, first trial, number of trials, means and root of the simulation
# routines: mostly valid, with hostile values now and then.
fuzz_trial_arguments <- function(n, m) {
  key <- if (runif(1) < 0.85) floor(runif(4) * 2^32) else sample(list(
    c(-1, 0, 0, 0), c(2^32, 0, 0, 0), c(0.5, 1, 2, 3), c(NA, 1, 2, 3), c(1, 2, 3), numeric(0), c(Inf, 0, 0, 0)
  ), 1)[[1]]
  first <- if (runif(1) < 0.85) sample(c(0, 1, 1e6, 2^53 - 1e4), 1) else sample(c(-1, 0.5, 2^53, NA, Inf), 1)
  count <- if (runif(1) < 0.9) n else sample(c(-1L, NA), 1)
  mean <- if (runif(1) < 0.8) rnorm(m, 2) else fuzz_vector(m)
  root <- if (runif(1) < 0.5) diag(m) else if (runif(1) < 0.8) {
    r <- matrix(runif(m * m), m, m)
    r[lower.tri(r)] <- 0
    r
  } else {
    fuzz_matrix(m, m)
  }
  list(key, first, count, mean, root)
}

# Arguments of simulate_event_trials(): a small valid model with hostile
# values now and then.
fuzz_event_arguments <- function(n) {
  trial <- fuzz_trial_arguments(min(n, 10L), 1L)
  S <- sample(1:3, 1)
  P <- sample(1:2, 1)
  groups <- sample(1:2, 1)
  kind <- sample(0:1, groups, replace = TRUE)
  E <- sum(kind + 1L)
  K <- sample(1:3, 1)
  H <- sample(1:4, 1)
  pick <- function(valid, hostile) if (runif(1) < 0.85) valid else hostile
  list(trial[[1]], trial[[2]], trial[[3]],
       pick(cbind(runif(P, 0, 20), c(rep(3, P - 1), sample(c(Inf, 10), 1))), fuzz_matrix(P, 2)),
       pick(c(sample(c(0, 1, 5, 60), 1), sample(0:1, 1), sample(c(1, 2, 0.5), 1), sample(c(0, 2, 6), 1)), fuzz_vector(4)),
       pick(rep(1 / S, S), fuzz_vector(S)),
       pick(c(0, seq_len(P - 1) * 4), fuzz_vector(P)),
       pick(kind, sample(c(-1L, 2L, NA), groups, replace = TRUE)),
       pick(runif(P * 2 * S * 3 * groups, 0, 0.2), fuzz_vector(P * 2 * S * 3 * groups)),
       pick(matrix(runif(2 * P * E, 0, 0.01), 2 * P, E), fuzz_matrix(2 * P, E)),
       pick(cbind(sample(0:(E - 1), H, TRUE), sample(seq_len(2^S - 1), H, TRUE), sample(0:1, H, TRUE)), fuzz_matrix(H, 3)),
       pick(cbind(sample(c(0, NA), K, TRUE), 2^S - 1, sample(c(1, 5, 30), K, TRUE), sample(c(NA, 12), K, TRUE),
                  sample(0:1, K, TRUE), sample(c(NA, 0, 3), K, TRUE), sample(c(NA, 2), K, TRUE)), fuzz_matrix(K, 7)),
       fuzz_scalar_int(c(0L, 0L, 1L, 2L)), fuzz_scalar_int(c(-1L, 0L, 1L, 2L, 3L, 9L)),
       fuzz_scalar_int(c(-7L, -1L, 0L, 1L, 2L, 100L)))
}

fuzz_same_or_nan <- function(a, b) identical(a, b) || (is.na(a) && is.na(b))

# NULL when `res` is a well-formed result of `routine` for `args`, else a
# description of what is wrong.
fuzz_check_result <- function(routine, args, res) {
  shape_of <- function(x) dim(x)
  switch(routine,
    graph_shortcut = ,
    graph_shortcut_parallel = {
      if (!is.logical(res)) return("not logical")
      if (!identical(attributes(res), list(dim = dim(args[[1]])))) return("wrong attributes")
      if (anyNA(res)) return("NA in rejections")
    },
    calc_local_weights = {
      m <- length(args[[1]])
      expected <- if (m == 0) c(0L, 0L) else c(2L^m - 1L, 2L * m)
      if (!is.double(res) || !identical(attributes(res), list(dim = as.integer(expected)))) {
        return("wrong shape")
      }
      if (anyNA(res)) return("NA in table")
      if (m > 0 && !all(res[, seq_len(m)] %in% c(0, 1))) return("indicator not 0/1")
    },
    graph_violation_score_cpp = {
      if (!is.double(res) || length(res) != 1 || !is.null(attributes(res))) return("not a bare double")
    },
    esch_population_rcpp = {
      if (!is.double(res)) return("not double")
      expected <- suppressWarnings(c(as.integer(args[[1]]), as.integer(args[[2]])))
      if (!identical(attributes(res), list(dim = expected))) return("wrong attributes")
    },
    esch_mutation_rcpp = {
      cand <- args[[1]]
      if (!is.double(res) || length(res) != length(cand)) return("wrong type or length")
      if (!identical(attributes(res), attributes(cand))) return("attributes not kept")
      changed <- !mapply(fuzz_same_or_nan, suppressWarnings(as.double(unclass(cand))),
                         as.double(unclass(res)))
      if (sum(changed) > 1) return("more than one coordinate changed")
    },
    graph_shortcut_adjusted = {
      shape <- list(dim = dim(args[[1]]))
      if (!identical(names(res), c("adjusted", "sequence"))) return("not adjusted and sequence")
      if (!is.double(res$adjusted) || !identical(attributes(res$adjusted), shape)) {
        return("adjusted: wrong type or attributes")
      }
      if (!is.integer(res$sequence) || !identical(attributes(res$sequence), shape)) {
        return("sequence: wrong type or attributes")
      }
      m <- ncol(res$sequence)
      for (r in seq_len(nrow(res$sequence))) {
        if (!identical(sort(res$sequence[r, ]), seq_len(m))) return("sequence not a permutation")
      }
      p <- args[[1]]
      if ((is.double(p) || is.integer(p) || is.logical(p)) && !identical(as.vector(is.na(res$adjusted)), as.vector(is.na(p)))) {
        return("NA where p is not NA, or none where it is")
      }
      if (any(res$adjusted > 1, na.rm = TRUE)) return("adjusted p-value above 1")
    },
    simulate_normal_trials = {
      m <- length(args[[4]])
      if (!is.double(res) || !identical(attributes(res), list(dim = c(fuzz_count(args[[3]]), m)))) {
        return("wrong type or shape")
      }
      if (anyNA(res)) return("NA in draws")
      if (identical(as.integer(args[[6]]), 1L) && any(res < 0 | res > 1)) return("p-value outside [0, 1]")
    },
    simulate_sequential_patterns = {
      if (!identical(names(res), c("analysis", "counts", "missing"))) return("not analysis, counts and missing")
      K <- length(args[[4]]) / args[[6]]
      if (!is.integer(res$analysis) || anyNA(res$analysis) || any(res$analysis < 0 | res$analysis > K)) {
        return("analysis: wrong type or value")
      }
      if (ncol(res$analysis) != args[[6]] * ncol(args[[8]])) return("analysis: wrong width")
      if (!is.double(res$counts) || length(res$counts) != nrow(res$analysis) || any(res$counts < 1)) return("counts: wrong")
      if (sum(res$counts) > fuzz_count(args[[3]])) return("more trials counted than drawn")
      if (!any(res$missing) && sum(res$counts) != fuzz_count(args[[3]])) return("counts do not add up to n")
      if (anyDuplicated(res$analysis)) return("an outcome listed twice")
    },
    simulate_event_trials = {
      if (!identical(names(res)[1:4], c("z", "events", "time", "patients"))) return("not z, events, time, patients")
      n <- fuzz_count(args[[3]])
      if (!is.double(res$z) || nrow(res$z) != n || !is.integer(res$events) || !identical(dim(res$events), dim(res$z))) {
        return("z or events: wrong type or shape")
      }
      if (any(res$events < 0) || anyNA(res$events) || anyNA(res$time) || any(res$time < 0)) return("negative or NA counts or times")
      if (any(!is.finite(res$z) & !is.na(res$z))) return("infinite z")
    },
    gs_boundary_sets = {
      if (!identical(names(res), c("z", "nominal"))) return("not z and nominal")
      if (!identical(dim(res$z), dim(args[[1]])) || !identical(dim(res$nominal), dim(args[[1]]))) return("wrong shape")
      if (anyNA(res$z) || any(res$nominal < 0 | res$nominal > 1)) return("NA boundary or nominal outside [0, 1]")
    },
    test_event_trials = {
      if (!identical(names(res), "analysis")) return("not analysis")
      K <- ncol(args[[3]])
      if (!is.integer(res$analysis) || anyNA(res$analysis) || any(res$analysis < 0 | res$analysis > K)) return("analysis: wrong value")
      if (nrow(res$analysis) != nrow(args[[1]])) return("analysis: wrong rows")
    },
    closure_decisions = {
      if (!identical(names(res), c("rejected", "undecided"))) return("not rejected and undecided")
      if (!is.logical(res$rejected) || !identical(attributes(res$rejected), list(dim = dim(args[[1]])))) {
        return("rejected: wrong type or attributes")
      }
      if (!is.logical(res$undecided) || length(res$undecided) != nrow(args[[1]]) || !is.null(attributes(res$undecided))) {
        return("undecided: wrong type or length")
      }
      if (anyNA(res$rejected) || anyNA(res$undecided)) return("NA in decisions")
    },
    simulate_closure_patterns = {
      if (!identical(names(res), c("patterns", "counts", "trials", "pvalues"))) return("not patterns, counts, trials and pvalues")
      m <- length(args[[4]])
      width <- m * ncol(args[[12]])
      if (!is.logical(res$patterns) || !identical(ncol(res$patterns), as.integer(width))) return("patterns: wrong type or width")
      if (anyNA(res$patterns)) return("NA in patterns")
      if (!is.double(res$counts) || length(res$counts) != nrow(res$patterns)) return("counts: wrong type or length")
      if (any(res$counts < 1) || anyDuplicated(res$patterns)) return("an empty or repeated pattern")
      if (!is.double(res$pvalues) || !identical(dim(res$pvalues), c(length(res$trials), m))) return("pvalues: wrong type or shape")
      if (is.unsorted(res$trials, strictly = TRUE) || any(res$trials < 0 | res$trials >= fuzz_count(args[[3]]))) return("trials: not increasing within the call")
      if (sum(res$counts) + length(res$trials) != fuzz_count(args[[3]])) return("counts and open trials do not add up to n")
    },
    closure_adjusted_pvalues = {
      if (!identical(names(res), c("adjusted", "intersections"))) return("not adjusted and intersections")
      if (!is.double(res$adjusted) || !identical(attributes(res$adjusted), list(dim = dim(args[[1]])))) {
        return("adjusted: wrong type or attributes")
      }
      if (any(res$adjusted > 1, na.rm = TRUE)) return("adjusted above 1")
      if (!isTRUE(args[[10]]) && !is.null(res$intersections)) return("intersections not asked for")
      if (isTRUE(args[[10]]) && !identical(dim(res$intersections), c(nrow(args[[1]]), nrow(args[[2]])))) {
        return("intersections: wrong shape")
      }
    },
    normal_union_probabilities = ,
    parametric_brackets = {
      if (!is.double(res) || !identical(attributes(res), list(dim = c(nrow(args[[1]]), 2L)))) {
        return("not an n x 2 numeric matrix")
      }
      ok <- !is.na(res[, 1])
      if (!identical(ok, !is.na(res[, 2]))) return("a half-missing row")
      if (routine == "normal_union_probabilities" && any(res[ok, 1] < 0 | res[ok, 1] > 1 | res[ok, 2] < 0)) {
        return("a probability outside [0, 1] or a negative error")
      }
      if (routine == "parametric_brackets" && any(res[ok, 1] < 1 | res[ok, 1] > res[ok, 2])) {
        return("a bracket below 1 or reversed")
      }
    },
    simulate_shortcut_patterns = {
      if (!identical(names(res), c("patterns", "counts"))) return("not patterns and counts")
      width <- length(args[[4]]) * ncol(args[[7]])
      if (!is.logical(res$patterns) || !identical(ncol(res$patterns), as.integer(width))) return("patterns: wrong type or width")
      if (anyNA(res$patterns)) return("NA in patterns")
      if (!is.double(res$counts) || length(res$counts) != nrow(res$patterns)) return("counts: wrong type or length")
      if (sum(res$counts) != fuzz_count(args[[3]]) || any(res$counts < 1)) return("counts do not add up to n")
      if (anyDuplicated(res$patterns)) return("a pattern listed twice")
    },
    simulate_shortcut_counts = {
      if (typeof(res) != "externalptr") return("not a table")
      if (!is.null(args[[1]]) && !identical(res, args[[1]])) return("a given table not returned")
      counted <- shortcut_counts_list(res)
      width <- length(args[[5]]) * ncol(args[[8]])
      if (!identical(ncol(counted$patterns), as.integer(width))) return("table: wrong width")
      if (sum(counted$counts) < fuzz_count(args[[4]]) || any(counted$counts < 1)) return("table: counts below n")
      if (anyDuplicated(counted$patterns)) return("table: a pattern listed twice")
    },
    shortcut_counts_list = {
      if (!identical(names(res), c("patterns", "counts"))) return("not patterns and counts")
      if (!is.logical(res$patterns) || anyNA(res$patterns)) return("patterns: wrong type or NA")
      if (sum(res$counts) != 5) return("counts do not add up to the table's trials")
    }
  )
  NULL
}

# The routines of graphs, fuzzed together; the simulation routines, fuzzed
# apart (their calls cost more). Together they are every registered routine
# (test-core_native.R checks it).
fuzz_routines <- c("graph_shortcut", "graph_shortcut_parallel", "calc_local_weights",
                   "graph_violation_score_cpp", "esch_population_rcpp", "esch_mutation_rcpp",
                   "graph_shortcut_adjusted", "closure_decisions", "closure_adjusted_pvalues",
                   "normal_union_probabilities", "parametric_brackets")
fuzz_simulation_routines <- c("simulate_normal_trials", "simulate_shortcut_patterns", "simulate_sequential_patterns",
                              "simulate_closure_patterns", "simulate_shortcut_counts", "shortcut_counts_list")
fuzz_event_routines <- c("simulate_event_trials", "gs_boundary_sets", "test_event_trials")

# Runs `calls` fuzzed calls of `routines` in turn from `seed`; returns the
# problems found.
run_fuzz <- function(calls, seed, routines = fuzz_routines) {
  withr::local_seed(seed)
  problems <- character(0)
  for (call in seq_len(calls)) {
    routine <- routines[(call - 1) %% length(routines) + 1]
    args <- fuzz_arguments(routine)
    snapshot <- lapply(args, function(a) if (is.atomic(a) || is.list(a)) unserialize(serialize(a, NULL)) else a)
    res <- tryCatch(
      withCallingHandlers(do.call(native, c(list(routine), args)),
                          warning = function(w) invokeRestart("muffleWarning")),
      error = function(e) e)
    where <- sprintf("call %d (%s)", call, routine)
    for (i in seq_along(args)) {
      if (!identical(args[[i]], snapshot[[i]])) problems <- c(problems, paste(where, "modified argument", i))
    }
    if (inherits(res, "error")) {
      if (!nzchar(conditionMessage(res))) problems <- c(problems, paste(where, "error without message"))
    } else if (inherits(res, "condition")) {
      problems <- c(problems, paste(where, "returned a condition"))
    } else {
      why <- fuzz_check_result(routine, args, res)
      if (!is.null(why)) problems <- c(problems, paste(where, why))
    }
  }
  problems
}
