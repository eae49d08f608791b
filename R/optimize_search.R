# The search loop of graph_optimize(): candidates as parameter vectors
# (free weights, then allowed transitions), turned into graphs, judged on
# one set of trials and improved by an evolutionary strategy (ESCH:
# da Silva Santos et al. 2010) whose random steps run in the native code.

# Rounding of a sum of m terms in [0, 1]: what the search treats as 0 in
# its candidates' slack and violation scores.
rounding_tolerance <- function(m) 4 * max(m, 1) * .Machine$double.eps

# Where each parameter goes: the free weights first, then the allowed
# transitions row by row.
search_space <- function(fixed, allowed) {
  m <- length(fixed)
  free <- which(is.na(fixed))
  rest <- max(0, 1 - sum(fixed, na.rm = TRUE))
  if (rest <= rounding_tolerance(m)) free <- integer(0)
  edges <- which(t(allowed), arr.ind = TRUE)[, 2:1, drop = FALSE]
  n_weights <- length(free)
  rows <- lapply(seq_len(m), function(i) n_weights + which(edges[, 1] == i))
  # What the constraints force the violation score to be at best: rows
  # without any allowed transition sum to 0, and so do weights that are
  # all fixed below a total of 1.
  floor <- sum(lengths(rows) == 0L) + if (n_weights == 0L) abs(sum(fixed, na.rm = TRUE) - 1) else 0
  list(
    m = m, fixed = ifelse(is.na(fixed), 0, fixed), free = free, rest = rest,
    edges = edges, rows = rows, n_params = n_weights + nrow(edges), floor = floor
  )
}

# Shares of parameters: the dead zone below `dead_zone` gives 0, the rest
# is stretched back onto [0, 1].
parameter_shares <- function(u) {
  u[] <- pmax(0, (u - dead_zone) / (1 - dead_zone))
  u
}

# Each block's shares rescaled to sum to `total` per candidate (a block of
# zeros stays zero).
rescale_rows <- function(shares, total) {
  sums <- rowSums(shares)
  out <- shares / ifelse(sums > 0, sums, 1) * total
  out[] <- pmin(pmax(out, 0), 1)
  out
}

# The candidates' weights (k x m) and transitions (a list of k m x m
# matrices), without names.
candidate_parts <- function(space, params) {
  k <- nrow(params)
  m <- space$m
  shares <- parameter_shares(params)
  w <- matrix(space$fixed, k, m, byrow = TRUE)
  if (length(space$free)) {
    w[, space$free] <- rescale_rows(shares[, seq_along(space$free), drop = FALSE], space$rest)
  }
  values <- matrix(0, k, nrow(space$edges))
  for (i in which(lengths(space$rows) > 0L)) {
    cols <- space$rows[[i]]
    values[, cols - length(space$free)] <- rescale_rows(shares[, cols, drop = FALSE], 1)
  }
  cells <- space$edges[, 1] + (space$edges[, 2] - 1L) * m
  transitions <- lapply(seq_len(k), function(c) {
    G <- matrix(0, m, m)
    G[cells] <- values[c, ]
    G
  })
  list(weights = w, transitions = transitions)
}

candidate_graphs <- function(space, params, names) {
  parts <- candidate_parts(space, params)
  lapply(seq_len(nrow(params)), function(c) graph(parts$weights[c, ], parts$transitions[[c]], names))
}

# A function of a parameter matrix returning each candidate's objective on
# the search trials (search_trials()), its violation beyond the floor, and
# its score.
candidate_judge <- function(space, objective, trials, penalty, names) {
  tolerance <- (space$m + 1) * rounding_tolerance(space$m)
  function(params) {
    parts <- candidate_parts(space, params)
    k <- nrow(params)
    if (!is.null(trials$plan)) return(judged_scores(
      objective_on_trials(objective, trials, candidate_graphs(space, params, names)),
      vapply(seq_len(k), function(c) graph_violation_score_cpp(parts$weights[c, ], parts$transitions[[c]]), numeric(1)),
      space, tolerance, penalty
    ))
    found <- numeric(k)
    violation <- numeric(k)
    for (c in seq_len(k)) {
      w <- parts$weights[c, ]
      G <- parts$transitions[[c]]
      violation[c] <- graph_violation_score_cpp(w, G)
      candidate <- list(weights = stats::setNames(w, names), transitions = G)
      found[c] <- objective_on_trials(objective, trials, list(candidate))
    }
    judged_scores(found, violation, space, tolerance, penalty)
  }
}

# Objectives and violation scores of candidates as the search ranks them:
# the violation beyond the floor (0 within rounding), the score.
judged_scores <- function(found, violation, space, tolerance, penalty) {
  violation <- violation - space$floor
  violation[violation <= tolerance] <- 0
  cost <- ifelse(violation > 0, penalty * violation, 0)
  list(objective = found, violation = violation, score = found - cost)
}

# The ESCH loop: parents and children ranked together, the best survive.
esch_search <- function(space, judge, settings, step) {
  n <- space$n_params
  lower <- rep(0, n)
  upper <- rep(1, n)
  parents <- esch_population_rcpp(as.integer(settings$population), as.integer(n), lower, upper)
  judged <- judge(parents)
  keep <- rank_candidates(judged, settings$population)
  parents <- parents[keep, , drop = FALSE]
  judged <- subset_judged(judged, keep)
  evaluations <- nrow(parents)
  trace <- list(trace_row(0L, judged$score, evaluations))
  stopped <- "generations"
  since_best <- 0L
  generation <- 0L
  if (n == 0L) {
    stopped <- "nothing to search"
  }
  while (n > 0L && generation < settings$generations) {
    generation <- generation + 1L
    children <- make_children(parents, settings$offspring, lower, upper)
    judged_children <- judge(children)
    evaluations <- evaluations + nrow(children)
    # Children first: a child that ties with a parent takes its place, so
    # the population can drift across flat stretches of the objective.
    pool <- rbind(children, parents)
    pooled <- bind_judged(judged_children, judged)
    keep <- rank_candidates(pooled, settings$population)
    improved <- pooled$score[keep[1]] > judged$score[1]
    parents <- pool[keep, , drop = FALSE]
    judged <- subset_judged(pooled, keep)
    trace[[generation + 1L]] <- trace_row(generation, judged$score, evaluations)
    if (!is.null(step)) step()
    since_best <- if (improved) 0L else since_best + 1L
    if (since_best >= settings$patience) {
      stopped <- "patience"
      break
    }
  }
  trace <- do.call(rbind, trace)
  list(
    best = parents[1, , drop = FALSE], objective = judged$objective[1],
    trace = trace, stopped = stopped
  )
}

# One-point crossover of two random parents, then the native mutation.
make_children <- function(parents, offspring, lower, upper) {
  size <- nrow(parents)
  n <- ncol(parents)
  pick <- matrix(sample.int(size, 2L * offspring, replace = TRUE), offspring, 2L)
  cut <- if (n > 1L) sample.int(n - 1L, offspring, replace = TRUE) else rep(1L, offspring)
  children <- parents[pick[, 1], , drop = FALSE]
  second <- col(children) > cut
  children[second] <- parents[pick[, 2], , drop = FALSE][second]
  for (c in seq_len(offspring)) children[c, ] <- esch_mutation_rcpp(children[c, ], lower, upper)
  children
}

# Indices of the best `size` candidates: highest score first, then smallest
# violation, then the earlier in the pool.
rank_candidates <- function(judged, size) {
  ord <- order(-judged$score, judged$violation, seq_along(judged$score))
  ord[seq_len(min(size, length(ord)))]
}

subset_judged <- function(judged, keep) lapply(judged, function(x) x[keep])

bind_judged <- function(a, b) Map(c, a, b)

# The best and the median score of the population after selection.
trace_row <- function(generation, scores, evaluations) {
  data.frame(
    generation = generation, best = scores[1],
    median = stats::median(scores), evaluations = evaluations
  )
}

# The search trials: n_sim trials of `design` under one key, which the
# engine draws, tests and counts again for every candidate (so they never
# sit in memory), on `threads` threads.
search_trials <- function(design, n_sim, threads) {
  list(design = design, n = n_sim, key = trial_key(), root = design_root(design), threads = threads)
}

# The objective of each graph of `graphs` (lists of weights and
# transitions; graphs for patient-level trials) on the search trials. On
# patient-level trials (event_search_trials()) all graphs are tested in one
# pass per chunk.
objective_on_trials <- function(objective, trials, graphs) {
  counted <- lapply(graphs, function(g) 0)
  add <- function(rejected, counts) {
    counted <<- Map(function(total, r) total + objective$counted(r, counts), counted, rejected)
  }
  if (!is.null(trials$plan)) {
    event_search_patterns(trials, graphs, add)
  } else {
    simulate_patterns(trials$design, graphs, trials$design$alpha, trials$n, trials$key, add,
                      trials$root, trials$threads)
  }
  vapply(counted, objective$value_of, numeric(1), n = trials$n)
}
