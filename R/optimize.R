# The search for the graph with the most power for a design: an
# evolutionary search of the ESCH kind (da Silva Santos et al. 2010) over
# the free weights and the allowed transitions, every candidate judged on
# one fixed set of simulated trials with the native shortcut test.
#
# Parameters and graphs. Every free weight and every allowed transition has
# one parameter u in [0, 1] (the bounds of the native operators). A
# parameter is read as the share e = max(0, (u - d) / (1 - d)) with the dead
# zone d = 0.05, so exact zeros (absent edges) are reached often: the native
# Cauchy draws fall below 0.05 about one time in six. The free weights are
# e / sum(e) times what the fixed weights leave, and every transition row
# is e / sum(e) over its allowed entries. So a candidate is a valid graph by
# construction, with complete rows and weights summing to 1, which is never
# worse for power than an incomplete one. What construction cannot ensure
# is left to the violation score: a row (or the set of free weights) whose
# parameters all fall in the dead zone sums to 0 instead of 1.

dead_zone <- 0.05

#' Search for the graph with the most power for a design
#'
#' `graph_optimize()` searches the initial weights and transitions of a
#' graphical procedure (Bretz et al. 2009, shortcut test with Bonferroni
#' tests) for the graph that maximises an objective on simulated trials of
#' `design`, with an evolutionary search of the ESCH kind (da Silva Santos
#' et al. 2010), then re-estimates the objective of the best graph on fresh
#' trials and compares it with weighted Holm on the same trials.
#'
#' @section The search:
#' Every candidate is judged on the same `n_sim` trials, drawn once before
#' the search (common random numbers: differences between candidates are
#' not noise of their own). The initial population of `population`
#' parameter vectors comes from the native population operator (Cauchy
#' draws folded into the bounds \[0, 1\]). Each generation makes `offspring`
#' children, each from two parents chosen at random with one-point crossover
#' (the child takes the parameters before a random cut from the first parent
#' and the rest from the second) followed by the native mutation operator
#' (one parameter, chosen at random, redrawn between its bounds). Parents and
#' children are ranked by their score and the best `population` survive (a
#' child ranks before a parent with the same score). The search stops after
#' `generations` generations, or earlier when the best score has not
#' improved for `patience` generations. All candidates of a generation are
#' tested with the native parallel shortcut test; no R code runs per trial.
#'
#' @section From parameters to a graph:
#' Every free weight and every allowed transition has one parameter u in
#' \[0, 1\]. The parameter is read as the share `max(0, (u - 0.05) / 0.95)`:
#' parameters below 0.05 (the threshold) give exactly 0, so graphs without
#' some edges are found easily. The free weights are their shares rescaled
#' to sum to `1 - sum(fixed weights)`, the fixed weights are kept as given,
#' and every row of transitions is its shares over the allowed entries
#' rescaled to sum to 1; forbidden transitions are 0. Entries are clamped to
#' \[0, 1\]. A candidate is therefore a valid graph with complete rows (which
#' is never worse for power than passing on less). The only defect left is a
#' row, or the set of free weights, whose parameters all fall below the
#' threshold and so sum to 0 instead of 1: the violation score of the
#' candidate (the amount by which its weights and rows miss a sum of 1,
#' beyond what `allowed` and the fixed weights force) is multiplied by
#' `penalty` and subtracted from the objective to give the score. The
#' default `penalty = Inf` ranks every such candidate below every other one.
#' The best candidate becomes the returned graph by the same reading.
#'
#' @section Selection bias:
#' The search's estimate of the best graph's objective (`search`) is biased
#' upward: the best of many candidates judged on the same trials is partly
#' the one that those trials happen to favour. The `validation` table gives
#' the objective re-estimated on `n_validate` fresh trials, with its Monte
#' Carlo standard error, and the paired difference from weighted Holm on the
#' same fresh trials; use those numbers to judge the graph.
#'
#' @section Reproducibility:
#' Every random number (trials, population, parents, cuts and mutations)
#' comes from R's generator, so the same `set.seed()` gives the same search
#' and the same results bit for bit, whatever the number of threads.
#'
#' @param design A [design()]: alpha, the means of the z statistics and
#'   their correlation.
#' @param objective What to maximise on the simulated trials:
#'   `"expected"` (the expected number of rejections); a named numeric
#'   vector of non-negative importance weights over hypotheses (the weighted
#'   sum of their powers; hypotheses not named weigh 0); a success criterion:
#'   a function of the n x m logical matrix of rejections (columns named
#'   after the hypotheses) returning one `TRUE` or `FALSE` per trial, or
#'   one of the shorthands `"any"`, `"all"` or a character vector of
#'   hypothesis names (all of them rejected).
#' @param allowed Logical m x m matrix: `allowed[i, j]` is `TRUE` when the
#'   search may pass level from hypothesis i to j. Its diagonal must be
#'   `FALSE`. Default: every off-diagonal transition.
#' @param weights `NULL` (every weight free) or a numeric vector of length
#'   m, in the order of the hypotheses or named after them: `NA` for a free
#'   weight, a number in \[0, 1\] for a fixed one. Fixed weights must sum to
#'   at most 1; the free ones share the rest.
#' @param n_sim Number of trials on which every candidate is judged.
#' @param population Number of parents kept from one generation to the next
#'   (at least 2).
#' @param offspring Number of children made in each generation (at least 1).
#' @param generations Largest number of generations (0: only the initial
#'   population).
#' @param patience Stop when the best score has not improved for this many
#'   generations.
#' @param penalty Weight of the violation score in the score, a number >= 0;
#'   `NULL` means `Inf` (every defective candidate ranks last).
#' @param n_validate Number of fresh trials on which the best graph and the
#'   reference are re-estimated; 0 skips the validation.
#' @param reference The graph to compare with on the search trials and on
#'   the fresh trials; `NULL` means Holm's procedure with equal weights (give
#'   another graph, for example weighted Holm with your fixed weights, when
#'   it is the fairer comparison).
#' @param threads Threads for the native test; `NULL` means one per core (at
#'   most 8). Searches on fewer than 50,000 trials judge their candidates on
#'   one thread (each call is too short to share); the validation uses
#'   `threads`. The results do not depend on it.
#' @param progress Show progress with \pkg{progressr}.
#' @return An object of class `varnel_optimization`, a list with
#'   * `graph`: the best graph, a [graph()];
#'   * `objective`: the objective's kind and description;
#'   * `search`: the objective of the best graph (`optimized`, biased
#'     upward, see above) and of the `reference` on the `n_sim` search
#'     trials;
#'   * `validation`: a data frame with columns `graph` (`"optimized"`,
#'     `"reference"` and the paired difference `"optimized - reference"`),
#'     `measure` (`"objective"`, `"power"` per hypothesis, `"any"`, `"all"`,
#'     `"expected"`), `hypothesis`, `estimate` and `se`, on the fresh
#'     trials (`NULL` when `n_validate` is 0);
#'   * `reference`: the reference graph;
#'   * `trace`: a data frame with one row per generation (0 is the initial
#'     population): `generation`, the `best` and the `median` score of the
#'     population after selection, and
#'     `evaluations` (candidates judged so far);
#'   * `parameters`: the best parameter vector; `stopped`: why the search
#'     stopped; `settings`: the search's settings.
#' @references Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical
#'   approach to sequentially rejective multiple test procedures.
#'   *Statistics in Medicine* 28(4), 586-604. \doi{10.1002/sim.3495}
#'
#'   da Silva Santos CH, Goncalves MS, Hernandez-Figueroa HE (2010).
#'   Designing novel photonic devices by bio-inspired computing. *IEEE
#'   Photonics Technology Letters* 22(15), 1177-1179.
#'   \doi{10.1109/LPT.2010.2051222}
#' @seealso [design()] to describe the trials, [graph()] for graphs.
#' @export
#' @examples
#' d <- design(power = c(0.9, 0.6, 0.3), corr = 0.3)
#' set.seed(1)
#' res <- graph_optimize(d, n_sim = 2000, generations = 10, n_validate = 5000,
#'                       threads = 1)
#' res
#' res$graph
#' plot(res, which = "trace")
graph_optimize <- function(design, objective = "expected", allowed = NULL, weights = NULL,
                           n_sim = 1e4, population = 20L, offspring = 60L,
                           generations = 200L, patience = 50L, penalty = NULL,
                           n_validate = 1e5, reference = NULL, threads = NULL,
                           progress = interactive()) {
  names <- check_search_design(design)
  objective <- as_objective(objective, names)
  allowed <- check_allowed(allowed, names)
  fixed <- check_fixed_weights(weights, names)
  check_count(n_sim, "n_sim", min = 1)
  # The search counts in 32-bit integers.
  int_max <- .Machine$integer.max
  check_count(population, "population", min = 2, max = int_max)
  check_count(offspring, "offspring", min = 1, max = int_max)
  check_count(generations, "generations", min = 0, max = int_max)
  check_count(patience, "patience", min = 1, max = int_max)
  if (is.null(penalty)) penalty <- Inf
  check_number(penalty, "penalty", lower = 0)
  check_count(n_validate, "n_validate", min = 0)
  if (is.null(reference)) {
    reference <- graph_bonferroni_holm(rep(1 / length(names), length(names)), names = names)
  } else {
    reference <- check_graphs(reference, "reference", list_ok = FALSE)[[1]]
    check_same_hypotheses(reference, names)
  }
  threads <- resolve_threads(threads)
  check_flag(progress, "progress")

  space <- search_space(fixed, allowed)
  settings <- list(
    n_sim = n_sim, population = population, offspring = offspring,
    generations = generations, patience = patience, penalty = penalty,
    n_validate = n_validate, dead_zone = dead_zone
  )
  run <- function(step) {
    trials <- draw_pvalues(n_sim, design$noncentrality, corr_root(design$corr), names)
    # The reference is judged first, so a criterion that misbehaves fails
    # before the search.
    found_reference <- objective$value(shortcut_reject(reference, trials, design$alpha, threads))
    judge <- candidate_judge(space, objective, trials, design$alpha, search_threads(threads, n_sim), penalty)
    found <- esch_search(space, judge, settings, step)
    found$reference <- found_reference
    best <- candidate_graphs(space, found$best, names)[[1]]
    validation <- if (n_validate > 0) {
      validate_graphs(design, list(reference = reference, optimized = best), objective, n_validate, threads)
    }
    if (!is.null(step)) step()
    new_optimization(best, objective, found, validation, reference, settings)
  }
  if (!progress) return(run(NULL))
  progressr::with_progress({
    bar <- progressr::progressor(steps = generations + 2)
    run(function(...) bar(...))
  })
}

# A call on fewer than 50,000 trials is too short to share between threads:
# on a busy machine waking the workers costs more than the call itself.
search_threads <- function(threads, n_sim) if (n_sim < 5e4) 1L else threads

new_optimization <- function(best, objective, found, validation, reference, settings) {
  structure(list(
    graph = best,
    objective = objective[c("kind", "label", "importance")],
    search = c(optimized = found$objective, reference = found$reference),
    validation = validation,
    reference = reference,
    trace = found$trace,
    parameters = found$best[1, ],
    stopped = found$stopped,
    settings = settings
  ), class = "varnel_optimization")
}

# ---- arguments ---------------------------------------------------------------

check_search_design <- function(design) {
  check_design(design)
  base::names(design$noncentrality)
}

check_same_hypotheses <- function(graph, names, arg = "reference") {
  hyps <- hypothesis_names(graph)
  if (!identical(hyps, names)) {
    varnel_abort(sprintf(
      "`%s` has hypotheses %s but the design has %s; they must be the same, in the same order.",
      arg, paste(hyps, collapse = ", "), paste(names, collapse = ", ")
    ), "names")
  }
  invisible(graph)
}

# The objective as a list: its kind, a description, the value on a
# rejection matrix (the mean over trials) and the value of every trial.
as_objective <- function(objective, names) {
  if (is.numeric(objective) && !is.object(objective)) return(importance_objective(objective, names))
  if (identical(objective, "expected")) {
    return(list(
      kind = "expected", label = "expected number of rejections",
      value = function(r) sum(r) / nrow(r),
      per_trial = function(r) as.double(rowSums(r))
    ))
  }
  if (is.character(objective) && length(objective) >= 1L && !anyNA(objective) &&
      (all(objective %in% names) || length(objective) == 1L && objective %in% c("any", "all"))) {
    fn <- shorthand_criterion(objective, names, "objective")
    label <- switch(objective[1],
      any = "power to reject at least one hypothesis",
      all = "power to reject all hypotheses",
      sprintf("power to reject all of %s", paste(objective, collapse = ", "))
    )
    return(criterion_objective(fn, label, names))
  }
  if (is.function(objective)) return(criterion_objective(objective, "success criterion", names))
  shown <- if (is.character(objective) && length(objective) == 1L) show_value(objective) else describe_type(objective)
  varnel_abort(sprintf(
    paste(
      "`objective` is %s; it must be \"expected\", \"any\", \"all\", hypothesis names (%s),",
      "named importance weights or a function of the rejection matrix."
    ),
    shown, paste(names, collapse = ", ")
  ), if (is.character(objective)) "value" else "type")
}

# A criterion sees the rejection matrix with the hypotheses' names (the
# native test returns it without).
criterion_objective <- function(fn, label, names) {
  force(fn)
  per_trial <- function(r) {
    colnames(r) <- names
    as.double(evaluate_criterion(fn, "objective", r))
  }
  list(
    kind = "criterion", label = label,
    value = function(r) sum(per_trial(r)) / nrow(r),
    per_trial = per_trial
  )
}

importance_objective <- function(importance, names) {
  check_numeric(importance, "objective")
  given <- base::names(importance)
  if (is.null(given) || anyNA(given) || any(!nzchar(given)) || anyDuplicated(given)) {
    varnel_abort(
      "Importance weights in `objective` must be named after the hypotheses, each name once.",
      "names"
    )
  }
  unknown <- setdiff(given, names)
  if (length(unknown)) {
    varnel_abort(sprintf(
      "`objective` names %s, which is not a hypothesis; use names among %s.",
      show_value(unknown[1]), paste(names, collapse = ", ")
    ), "names")
  }
  if (any(importance < 0) || sum(importance) <= 0) {
    varnel_abort(
      "Importance weights in `objective` must be >= 0 with at least one above 0.", "value"
    )
  }
  full <- stats::setNames(numeric(length(names)), names)
  full[given] <- importance
  shown <- full[full > 0]
  list(
    kind = "importance",
    label = sprintf("weighted power (%s)", paste(base::names(shown), format(shown), sep = " = ", collapse = ", ")),
    importance = full,
    value = function(r) sum(colSums(r) * full) / nrow(r),
    per_trial = function(r) drop(r %*% full)
  )
}

check_allowed <- function(allowed, names) {
  m <- length(names)
  if (is.null(allowed)) {
    allowed <- matrix(TRUE, m, m)
    diag(allowed) <- FALSE
    return(allowed)
  }
  if (!is.logical(allowed) || !is.matrix(allowed) || !identical(dim(allowed), c(m, m))) {
    varnel_abort(sprintf(
      "`allowed` must be a logical %d x %d matrix, not %s.", m, m,
      if (is.matrix(allowed)) sprintf("a %d x %d %s matrix", nrow(allowed), ncol(allowed), typeof(allowed)) else describe_type(allowed)
    ), "type")
  }
  if (!is.null(dimnames(allowed)) && !identical(unname(dimnames(allowed)), list(names, names))) {
    varnel_abort(sprintf(
      "The row and column names of `allowed` must be the hypotheses %s in this order.",
      paste(names, collapse = ", ")
    ), "names")
  }
  if (anyNA(allowed)) {
    bad <- which(is.na(allowed), arr.ind = TRUE)[1, ]
    varnel_abort(sprintf("allowed[\"%s\", \"%s\"] is NA; it must be TRUE or FALSE.", names[bad[1]], names[bad[2]]), "value")
  }
  if (any(diag(allowed))) {
    i <- which(diag(allowed))[1]
    varnel_abort(sprintf(
      "allowed[\"%s\", \"%s\"] is TRUE; a hypothesis cannot pass level to itself, so the diagonal must be FALSE.",
      names[i], names[i]
    ), "graph")
  }
  unname(allowed)
}

# The weights argument as a vector in the hypotheses' order, NA where free.
check_fixed_weights <- function(weights, names) {
  m <- length(names)
  if (is.null(weights)) return(rep(NA_real_, m))
  if (is.logical(weights) && all(is.na(weights))) weights <- as.double(weights)
  check_numeric(weights, "weights", len = m, finite = FALSE)
  if (!is.null(base::names(weights))) weights <- recycle_to(weights, m, "weights", names)
  unname(check_weights(as.double(weights), "weights", labels = names, free_na = TRUE))
}

# ---- parameters and graphs ---------------------------------------------------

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

# ---- the search ----------------------------------------------------------------

# A function of a parameter matrix returning each candidate's objective on
# the search trials, its violation beyond the floor, and its score.
candidate_judge <- function(space, objective, trials, alpha, threads, penalty) {
  tolerance <- (space$m + 1) * rounding_tolerance(space$m)
  value <- objective$value
  function(params) {
    parts <- candidate_parts(space, params)
    k <- nrow(params)
    found <- numeric(k)
    violation <- numeric(k)
    for (c in seq_len(k)) {
      w <- parts$weights[c, ]
      G <- parts$transitions[[c]]
      violation[c] <- graph_violation_score_cpp(w, G)
      found[c] <- value(graph_shortcut_parallel(trials, alpha, w, G, threads, -1L))
    }
    violation <- violation - space$floor
    violation[violation <= tolerance] <- 0
    cost <- ifelse(violation > 0, penalty * violation, 0)
    list(objective = found, violation = violation, score = found - cost)
  }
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

# ---- validation ------------------------------------------------------------------

# The graphs on n fresh trials: the tidy table of tally_table() with the
# objective as the first measure, and the paired differences of later
# graphs minus earlier ones. Trials are drawn in chunks of a fixed size, so
# the result depends on the seed only.
validate_graphs <- function(design, graphs, objective, n, threads, chunk_size = 50000L) {
  names <- base::names(design$noncentrality)
  root <- corr_root(design$corr)
  tally <- NULL
  for (size in chunk_sizes(n, chunk_size)) {
    p <- draw_pvalues(size, design$noncentrality, root, names)
    measures <- lapply(graphs, function(g) {
      rejected <- shortcut_reject(g, p, design$alpha, threads)
      cbind(trial_measures(rejected, list()), objective$per_trial(rejected))
    })
    tally <- tally_add(tally, tally_chunk(measures))
  }
  # The objective is labelled as a criterion would be: after the others.
  out <- tally_table(tally, base::names(graphs), names, list(objective = NULL))
  first <- out$measure == "objective"
  out <- rbind(out[first, ], out[!first, ])
  rownames(out) <- NULL
  out
}

# ---- print and plot ---------------------------------------------------------------

#' @export
print.varnel_optimization <- function(x, digits = 4, ...) {
  check_count(digits, "digits", min = 1, max = 15)
  m <- length(x$graph$weights)
  trace <- x$trace
  cat(sprintf("Graph search over %d hypotheses; objective: %s\n", m, x$objective$label))
  cat(sprintf(
    "%d generations, %d candidates judged on %s trials; stopped: %s.\n",
    max(trace$generation), max(trace$evaluations), count_label(x$settings$n_sim),
    switch(x$stopped,
      patience = sprintf("no gain in %d generations", x$settings$patience),
      generations = "generation limit",
      x$stopped
    )
  ))
  cat("\nBest graph:\n")
  print_graph_parts(x$graph, digits = 3)
  cat(sprintf(
    "\nObjective on the search trials: %s (biased upward by selection); reference: %s\n",
    formatC(x$search[["optimized"]], format = "f", digits = digits),
    formatC(x$search[["reference"]], format = "f", digits = digits)
  ))
  if (!is.null(x$validation)) {
    v <- x$validation[x$validation$measure == "objective", ]
    cat(sprintf("On %s fresh trials (estimate, standard error):\n", count_label(x$settings$n_validate)))
    labels <- c(
      optimized = "optimized", reference = "reference",
      "optimized - reference" = "optimized - reference (paired)"
    )
    tab <- data.frame(
      estimate = formatC(v$estimate, format = "f", digits = digits),
      se = formatC(v$se, format = "f", digits = digits),
      row.names = labels[v$graph]
    )
    print(tab[c(2, 1, 3), ], right = TRUE)
  }
  invisible(x)
}

count_label <- function(n) formatC(n, format = "d", big.mark = ",")

print_graph_parts <- function(g, digits) {
  w <- g$weights
  shown <- formatC(w, format = "f", digits = digits)
  shown[w == 0] <- "0"
  cat("  weights:", paste(base::names(w), shown, sep = " = ", collapse = ", "), "\n")
  cat("  transitions:\n")
  G <- formatC(g$transitions, format = "f", digits = digits)
  G[g$transitions == 0] <- "."
  dimnames(G) <- dimnames(g$transitions)
  out <- utils::capture.output(print(noquote(G), right = TRUE))
  cat(paste0("  ", out), sep = "\n")
}

#' Plot a graph search
#'
#' Draws the best graph of a [graph_optimize()] result and the search's
#' trace: the best score and the median score of the population after
#' each generation's selection against the generation, with the reference's
#' score on the same trials as a dotted line.
#'
#' @param x A `varnel_optimization` from [graph_optimize()].
#' @param which `"graph"`, `"trace"`, or both (side by side).
#' @param ... Passed on to the graph's plot method.
#' @return `x`, invisibly.
#' @export
#' @examples
#' set.seed(2)
#' res <- graph_optimize(design(power = c(0.8, 0.5)), n_sim = 1000,
#'                       generations = 5, n_validate = 0, threads = 1)
#' plot(res, which = "trace")
plot.varnel_optimization <- function(x, which = c("graph", "trace"), ...) {
  if (!is.character(which) || length(which) == 0L || anyNA(which) || !all(which %in% c("graph", "trace"))) {
    varnel_abort("`which` must be \"graph\", \"trace\" or both.", "value")
  }
  which <- unique(which)
  if (length(which) == 2L) {
    old <- graphics::par(mfrow = c(1, 2))
    on.exit(graphics::par(old))
  }
  if ("graph" %in% which) plot(x$graph, ...)
  if ("trace" %in% which) plot_search_trace(x$trace, x$objective$label, x$search[["reference"]])
  invisible(x)
}

plot_search_trace <- function(trace, label, reference) {
  shown <- c(trace$best, trace$median, reference)
  shown <- shown[is.finite(shown)]
  graphics::plot(
    trace$generation, trace$best, type = "n",
    ylim = if (length(shown)) range(shown) else c(0, 1),
    xlab = "generation", ylab = "score on the search trials",
    main = "Search trace"
  )
  graphics::mtext(label, side = 3, line = 0.3, cex = 0.8)
  graphics::abline(h = reference, col = "#b2182b", lty = 3, lwd = 1.5)
  graphics::lines(trace$generation, trace$median, col = "grey55", lwd = 1.5, lty = 2)
  graphics::lines(trace$generation, trace$best, col = "#1f4e99", lwd = 2, type = "s")
  graphics::legend(
    "bottomright", c("best so far", "median of the population", "reference"),
    col = c("#1f4e99", "grey55", "#b2182b"), lty = c(1, 2, 3), lwd = c(2, 1.5, 1.5), bty = "n"
  )
}
