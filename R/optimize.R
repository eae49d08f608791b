# The graph search, graph_optimize(): its arguments and objectives, and
# the validation of the graph found on fresh trials.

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
#' Every candidate is judged on the same `n_sim` trials, those of one key
#' of the native generator drawn before the search (common random numbers:
#' differences between candidates are not noise of their own); the trials
#' are drawn, tested and counted again for each candidate, a chunk at a
#' time, so they never sit in memory. The initial population of `population`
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
#' Every random number comes from R's generator or from native generators
#' keyed by it (the search and validation trials, see [graph_power()]), so
#' the same `set.seed()` gives the same search and the same results bit for
#' bit, whatever the number of threads.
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
#' @param simulation `"normal"` (default) for a `design` of fixed trials
#'   ([design()]); `"patients"` for an event-driven `design` (see
#'   [design_events()]), whose trials are then simulated patient by patient
#'   as in [graph_power()] (enrollment, events and dropouts, analyses
#'   triggered by the observed events, log-rank statistics) and every
#'   candidate is tested with the group sequential shortcut test and the
#'   boundaries of each trial's observed information. The `n_sim` search
#'   trials are drawn once, under one key, and their statistics kept (2 K m
#'   numbers a trial for K analyses and m hypotheses), so that candidates
#'   are not simulated again; the validation draws its fresh trials a chunk
#'   at a time, and its table also holds the measures of the analyses
#'   (`"power by analysis k"`, `"stopped by analysis k"`, `"analyses"`).
#'   The search's trials are those [graph_power()] draws after the same seed.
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
                           progress = interactive(), simulation = "normal") {
  simulation <- check_choice(simulation, "simulation", c("normal", "patients"))
  names <- check_search_design(design, simulation)
  check_test_size(length(names), "shortcut")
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
  threads <- as_thread_count(threads)
  check_flag(progress, "progress")

  space <- search_space(fixed, allowed)
  settings <- list(
    n_sim = n_sim, population = population, offspring = offspring,
    generations = generations, patience = patience, penalty = penalty,
    n_validate = n_validate, dead_zone = dead_zone
  )
  # Trials simulated patient by patient: the design's patient-level plan.
  plan <- if (simulation == "patients") event_design_plan(design, names)
  run <- function(step) {
    # Every candidate is judged on the same trials: those of one key.
    trials <- if (is.null(plan)) {
      search_trials(design, n_sim, search_threads(threads, n_sim))
    } else {
      event_search_trials(plan, n_sim, threads)
    }
    # The reference is judged first, so a criterion that misbehaves fails
    # before the search.
    found_reference <- objective_on_trials(objective, trials, list(reference))
    judge <- candidate_judge(space, objective, trials, penalty, names)
    found <- esch_search(space, judge, settings, step)
    found$reference <- found_reference
    best <- candidate_graphs(space, found$best, names)[[1]]
    validation <- if (n_validate > 0) {
      validate_graphs(design, list(reference = reference, optimized = best), objective, n_validate, threads, plan)
    }
    if (!is.null(step)) step()
    out <- new_optimization(best, objective, found, validation, reference, settings)
    out$simulation <- simulation
    out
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

# The hypotheses of the design searched: a design of fixed trials, or with
# `simulation = "patients"` an event-driven design (whose graph search runs
# on its patient-level trials; its normal approximation is group
# sequential, which the search does not judge).
check_search_design <- function(design, simulation = "normal") {
  events <- inherits(design, "varnel_event_design")
  if (simulation == "patients" && !events) {
    varnel_abort("`simulation = \"patients\"` needs an event-driven `design` (made by design_events()).", "value")
  }
  if (simulation == "normal" && events) {
    varnel_abort(
      "The graph search judges an event-driven `design` on trials simulated patient by patient; use `simulation = \"patients\"`.",
      "value"
    )
  }
  if (events) return(design$model$hypotheses$name)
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

# The objective as a list: its kind, a description, what it counts on
# trials given as distinct rejection patterns (the rows of `r`) and their
# counts (`counted`: whole numbers, so sums over chunks are exact), its
# value from those counts over n trials (`value_of`: the mean over trials),
# and the measure that the engine tallies for validation.
as_objective <- function(objective, names) {
  if (is.numeric(objective) && !is.object(objective)) return(importance_objective(objective, names))
  if (identical(objective, "expected")) {
    return(list(
      kind = "expected", label = "expected number of rejections",
      counted = function(r, counts) sum(rowSums(r) * counts),
      value_of = function(counted, n) counted / n,
      measure = list(weighted = list(objective = rep(1, length(names))))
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
    counted = function(r, counts) sum(per_trial(r) * counts),
    value_of = function(counted, n) counted / n,
    measure = list(criteria = list(objective = fn))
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
    counted = function(r, counts) colSums(r * counts),
    value_of = function(counted, n) sum(counted * full) / n,
    measure = list(weighted = list(objective = unname(full)))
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

# The graphs on n fresh trials: the tidy table of tally_table() with the
# objective as the first measure, and the paired differences of later
# graphs minus earlier ones. Trials are drawn in chunks of a fixed size, so
# the result depends on the seed only.
# With `plan` (event_plan()) the fresh trials are simulated patient by
# patient; the table then also holds the measures of the analyses.
validate_graphs <- function(design, graphs, objective, n, threads, plan = NULL) {
  criteria <- objective$measure$criteria
  weighted <- objective$measure$weighted
  if (is.null(criteria)) criteria <- list()
  if (is.null(weighted)) weighted <- list()
  if (is.null(plan)) {
    names <- base::names(design$noncentrality)
    setup <- test_setup("shortcut", threads)
    trials <- design
    alpha <- design$alpha
  } else {
    names <- plan$setup$splan$names
    setup <- test_setup("shortcut", threads, patients = plan$setup)
    trials <- plan$trials
    alpha <- plan$alpha
  }
  testers <- lapply(graphs, make_tester, alpha = alpha, setup = setup)
  tally <- simulate_tally(trials, testers, criteria, n, NULL, threads = threads, weighted = weighted)
  out <- tally_table(tally, base::names(graphs), names, criteria, weighted, added = plan$added)
  first <- out$measure == "objective"
  out <- rbind(out[first, ], out[!first, ])
  rownames(out) <- NULL
  out
}
