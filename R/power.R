# Power by simulation: graph_power().

#' Power of graphical testing strategies by simulation
#'
#' Simulates `n_sim` trials and tests each of them with every graph in
#' `graph`, then reports how often each hypothesis is rejected (its power),
#' how often at least one or all are rejected, the expected number of
#' rejections, and how often each success criterion in `success` is met,
#' each with its Monte Carlo standard error.
#'
#' @section Trials:
#' A trial is a vector of one-sided z statistics, multivariate normal with
#' unit variances, correlation `corr` and means `noncentrality`; its p-values
#' are `pnorm(z, lower.tail = FALSE)`. Give the means either directly as
#' `noncentrality` or as the marginal `power` of each hypothesis tested alone
#' at its full level `alpha`, converted as `qnorm(1 - alpha) + qnorm(power)`
#' (see [design()]), or pass a ready `design`. A singular `corr` (for
#' example two identical endpoints) is allowed.
#'
#' @section Several graphs:
#' All graphs of a call are tested on the same trials (common random
#' numbers). Their differences are therefore estimated from paired trials,
#' usually far more precisely than the difference of two separate runs: the
#' result holds one row per pair, labelled `"B - A"` (later graph minus
#' earlier graph in the list), with the standard error of the paired
#' difference. Two identical graphs differ by exactly 0 with standard error
#' 0.
#'
#' @section Measures and success criteria:
#' The measures `"power"` (one per hypothesis), `"any"` (at least one
#' rejection), `"all"` (every hypothesis rejected) and `"expected"` (the
#' mean number of rejections) are always reported. `success` adds criteria
#' of your own: a named list of functions, each taking the logical n x m
#' rejection matrix of a chunk of trials (columns named by hypothesis) and
#' returning one `TRUE` or `FALSE` per row (vectorised over trials, e.g.
#' `list(both = function(r) r[, "H1"] & r[, "H2"])`), or a character vector
#' of hypothesis names meaning "all of these are rejected". Unnamed vectors
#' are labelled by their names joined with `&`. The shorthands `"any"` and
#' `"all"` are accepted but add nothing, since those measures are always
#' there; any other criterion named `"power"`, `"any"`, `"all"` or
#' `"expected"` is refused so that no two measures share a name. A criterion
#' that fails, or returns anything but one logical per trial, stops the run
#' with an error naming it.
#'
#' @section Reproducibility:
#' Trials are drawn in native code from a counter-based generator
#' (Threefry-4x64-20, ziggurat normals) whose key is drawn from R's
#' random number generator, so `set.seed()` before the call repeats it
#' exactly, and R's stream advances by four uniforms per call whatever
#' `n_sim`, the graphs and the test. Trial t depends on the key and t only,
#' and every measure is a whole number per trial whose totals are exact
#' sums, so the numbers are the same bit for bit whatever `chunk_size` and
#' `threads` are. (Versions before 0.2.0 drew trials with `rnorm()`; their
#' numbers differ within Monte Carlo error.)
#'
#' With the shortcut test, trials are drawn, tested and counted by
#' rejection pattern in one native pass; a success criterion is then called
#' with the distinct rejection patterns of a chunk (one row each), so it
#' must compute its value row by row.
#'
#' @section Memory, progress and interruption:
#' Trials are simulated and tested in chunks of `chunk_size` trials, so
#' memory is bounded by the chunk, not by `n_sim`: by default a chunk holds
#' about 1 MB of p-values (small enough to stay in the processor's cache),
#' and 10^7 trials take no more memory than 10^5. When `progress` is `TRUE`,
#' the trials done are signalled to [progressr][progressr::progressor]
#' after chunks (at most about 100 times per run); how (and whether) they
#' are shown is up to you, with `progressr::handlers()` and
#' `progressr::with_progress()` or `progressr::handlers(global = TRUE)`.
#' Ctrl-C stops the run between chunks; no thread keeps running.
#'
#' @param graph A `varnel_graph` (see [graph()]), or a named list of graphs
#'   over the same hypotheses in the same order.
#' @param alpha One-sided overall significance level, in (0, 1).
#' @param power Marginal power of each hypothesis at level `alpha`, strictly
#'   between 0 and 1 (a scalar is recycled; a named vector is matched to the
#'   hypotheses by name).
#' @param noncentrality Means of the z statistics; give exactly one of
#'   `power` and `noncentrality` (or `design`).
#' @param corr Correlation of the z statistics: an m x m correlation matrix
#'   (symmetric, unit diagonal, positive semidefinite) or one number for
#'   equal correlation between all pairs. Defaults to independence.
#' @param n_sim Number of simulated trials, a positive whole number.
#' @param success Optional success criteria: a named list of functions of
#'   the rejection matrix, or hypothesis-name vectors (see the section
#'   above); a single character vector is one criterion.
#' @param test `"shortcut"` (the sequentially rejective Bonferroni-based
#'   graphical test through the native parallel routine) or `"closure"` (the
#'   closed test with `groups` and `tests`, as in `graph_test()`).
#' @param groups,tests For `test = "closure"`: the groups of hypotheses and
#'   the test of each group (`"bonferroni"`, `"simes"`, `"hochberg"` or
#'   `"parametric"`, or in a list also [truncated_test()]s), as in
#'   `graph_test()`.
#' @param test_corr For a parametric closure test: the correlation the test
#'   assumes. Defaults to the correlation of the simulated statistics
#'   (`corr`, or the design's).
#' @param threads Threads of the native shortcut test; `NULL` means one per
#'   core (at most 8). Results do not depend on it.
#' @param chunk_size Trials simulated and tested at a time; `NULL` chooses
#'   2^18 trials when they are drawn, tested and counted natively (the
#'   shortcut test, and sequential designs of up to 16 hypotheses), else
#'   about 1 MB of p-values (2^17 / m trials, at most 10^5). Results do not
#'   depend on it.
#' @param progress Whether to signal progress with progressr (shown only if
#'   you have enabled a handler).
#' @param design The trials: a `varnel_design` made by [design()] with the
#'   same hypothesis names as the graph, or a simulator of your own made by
#'   [trial_simulator()] (its trials are simulated in chunks of
#'   `chunk_size`, each with a stream of its own). For a quick look the design's parts
#'   may be given instead, by name (`alpha`, `power` or `noncentrality`,
#'   `corr`); never both.
#' @param simulation For an event-driven `design` (see [design_events()]):
#'   `"normal"` (default) draws the log-rank statistics from their normal
#'   approximation (planned information, the design's means and
#'   correlations); `"patients"` simulates every trial patient by patient
#'   (enrollment, event and dropout times, analyses triggered by the
#'   observed events, log-rank statistics) and tests the graph with
#'   boundaries from each trial's observed information, natively. The
#'   result then also holds `analyses`: the mean calendar time, patients
#'   and events of each analysis. Both use the same design object; the
#'   patient-level simulation takes any spending function and the
#'   design's look-back.
#' @param sequential A group sequential design made by
#'   [design_sequential()]: each trial then has K analyses. The z statistic
#'   of hypothesis j at analysis k has mean `sqrt(t_jk)` times its
#'   noncentrality (the design's mean at full information) and the
#'   correlation of Brownian motions in information time,
#'   `corr[j, i] * min(t_jk, t_il) / sqrt(t_jk * t_il)` (for common
#'   fractions `kronecker(time_corr, corr)`, with `time_corr[k, l] =
#'   sqrt(t_k / t_l)` for k <= l); the trials are tested by the group
#'   sequential shortcut test of [graph_test()]. Besides the usual measures
#'   (at the end of the trial) the table holds `"power by analysis k"` for
#'   each hypothesis and k < K (rejected by analysis k; at the last
#'   analysis this is `"power"`), `"stopped by analysis k"` for k < K,
#'   `"analyses"`, the expected number of analyses, and `"information"`,
#'   the expected information fraction at the analysis where the trial
#'   stops (when every hypothesis is rejected, or at the design's `stop`
#'   rule): one measure with fractions common to all hypotheses, one per
#'   hypothesis (their own fractions) with a matrix of fractions. All
#'   have standard errors and paired differences between graphs, and the
#'   information is tallied exactly (counts of trials per stopping
#'   analysis), so it too is the same bit for bit whatever the chunks and
#'   threads. `plot(x, which = "analyses")` draws the power by analysis.
#'   Boundaries are computed once per level reached, never per trial. With
#'   one analysis at `t = 1` the trials and decisions are those of the
#'   fixed design (and the information is 1).
#' @return An object of class `varnel_power`: a list with `table` (the tidy
#'   results, see below), `graphs` (the named list of graphs), `design`,
#'   `n_sim`, `test`, `criteria` (the names of the success criteria),
#'   `sequential` (the sequential design, or `NULL`) and what else the
#'   simulation needs to be repeated: `setup` (`groups`, `tests` and
#'   `test_corr` as given), `success` (as given) and `stream` (the kind and
#'   state, `.Random.seed`, of R's generator before the trials were drawn;
#'   [graph_report()] writes them into its code), and `events` (the
#'   event-driven design given as `design`, else `NULL`). It has methods for
#'   `print()`, `plot()` and `as.data.frame()`. The tidy table has one row
#'   per graph and measure, with columns `graph`, `measure` (`"power"`,
#'   `"any"`, `"all"`, `"expected"`, a criterion's name, or a measure of a
#'   sequential design, see `sequential`), `hypothesis` (the hypothesis of a
#'   `"power"` row or of another measure per hypothesis, else `NA`),
#'   `estimate` and `se` (its Monte Carlo standard error); paired
#'   differences follow, with `graph` reading `"B - A"`.
#' @seealso [design()] for the trial design, [graph()] for graphs,
#'   [plot.varnel_power()].
#' @export
#' @examples
#' holm <- graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)))
#' fixed <- graph(c(1, 0), rbind(c(0, 1), c(0, 0)))
#' set.seed(1)
#' d <- design(power = c(0.9, 0.7), corr = 0.5)
#' pw <- graph_power(list(holm = holm, fixed_sequence = fixed), d, n_sim = 1e4,
#'                   success = list(first = function(r) r[, "H1"]))
#' pw
#' head(as.data.frame(pw))
graph_power <- function(graph, design = NULL, n_sim = 1e5, success = NULL, test = "shortcut",
                        groups = NULL, tests = NULL, test_corr = NULL, threads = NULL,
                        chunk_size = NULL, progress = interactive(),
                        alpha = 0.025, power = NULL, noncentrality = NULL, corr = diag(m),
                        sequential = NULL, simulation = "normal") {
  graphs <- check_graphs(graph)
  names <- hypothesis_names(graphs[[1]])
  m <- length(names)
  test <- check_choice(test, "test", c("shortcut", "closure"))
  check_test_size(m, test)
  simulation <- check_choice(simulation, "simulation", c("normal", "patients"))
  if (simulation == "patients" && !inherits(design, "varnel_event_design")) {
    varnel_abort("`simulation = \"patients\"` needs an event-driven `design` (made by design_events()).", "value")
  }
  if (simulation == "patients" && test != "shortcut") {
    varnel_abort("Trials simulated patient by patient are tested with the shortcut test; use `test = \"shortcut\"`.", "value")
  }
  given <- c(alpha = !missing(alpha), power = !is.null(power), noncentrality = !is.null(noncentrality), corr = !missing(corr))
  event_design <- NULL
  if (inherits(design, "varnel_event_design")) {
    # An event-driven design brings its own analyses and stacked statistics.
    if (!is.null(sequential)) varnel_abort("`sequential` cannot be given with an event-driven `design`; it has its own analyses.", "type")
    event_design <- design
    events <- event_design_trials(design, names)
    design <- events$design
    sequential <- events$sequential
  }
  if (is.null(design)) {
    design <- design(power = power, noncentrality = noncentrality, corr = corr, alpha = alpha, names = names)
  } else if (is_simulator(design)) {
    if (any(given) || !is.null(sequential)) {
      varnel_abort(sprintf(
        "`%s` cannot be given together with a simulator as `design`.",
        c(base::names(given)[given], "sequential")[1]
      ), "value")
    }
    design <- check_simulator(design, names)
  } else {
    design <- match_design(design, names, given)
  }
  check_count(n_sim, "n_sim", min = 1)
  check_tally_limit(n_sim, m)
  if (!is.null(chunk_size)) check_count(chunk_size, "chunk_size", min = 1)
  threads <- as_thread_count(threads)
  check_flag(progress, "progress")
  criteria <- power_criteria(success, names)
  if (simulation == "patients") {
    plan <- event_design_plan(event_design, names)
    step <- if (progress) progress_step(n_sim) else NULL
    stream <- random_state()
    found <- event_power_tally(plan, graphs, criteria, n_sim, chunk_size, step, threads)
    out <- new_power(found$table, graphs, design, n_sim, test, base::names(criteria))
    out$success <- success
    out$sequential <- sequential
    out$stream <- stream
    out$events <- event_design
    out$simulation <- simulation
    out$analyses <- found$analyses
    return(out)
  }
  staged <- if (is.null(sequential)) NULL else sequential_setup(sequential, names)
  setup <- test_setup(test, threads, groups, tests, test_corr, staged)
  testers <- lapply(graphs, make_tester, alpha = design$alpha, setup = setup, corr = design$corr)
  trials <- if (is.null(staged)) design else sequential_stack(design, staged$plan)
  added <- if (is.null(staged)) NULL else sequential_measures(staged$plan)

  step <- if (progress) progress_step(n_sim) else NULL
  stream <- random_state()
  tally <- simulate_tally(trials, testers, criteria, n_sim, chunk_size, step, threads = threads)
  out <- new_power(
    tally_table(tally, base::names(graphs), names, criteria, added = added),
    graphs, design, n_sim, test, base::names(criteria)
  )
  # What reproduces the table: the arguments of the test, the criteria and
  # the sequential design as given, and the generator's state from which
  # the trials' key was drawn.
  out$setup <- list(groups = groups, tests = tests, test_corr = test_corr)
  out$success <- success
  out$sequential <- sequential
  out$stream <- stream
  # A simulator's trials depend on the chunks (one stream per chunk).
  if (is_simulator(design)) out$chunk_size <- chunk_size
  out$events <- event_design
  out$simulation <- simulation
  out
}

# Graphs tested on the patient-level trials of `plan` (event_plan())
# through the engine: the tables of event_tally_results().
event_power_tally <- function(plan, graphs, criteria, n_sim, chunk_size, step, threads) {
  setup <- test_setup("shortcut", threads, patients = plan$setup)
  alpha <- plan$alpha
  testers <- lapply(graphs, make_tester, alpha = alpha, setup = setup)
  tally <- simulate_tally(plan$trials, testers, criteria, n_sim, chunk_size, step, threads = threads)
  event_tally_results(tally, base::names(graphs), plan$setup$splan$names, criteria, plan)
}

# Power of graphs on the event model `model` (check_event_model()), simulated
# patient by patient through the engine, without an event-driven design:
# `graphs` (a graph or a named list) over the model's hypotheses at
# one-sided level `alpha`; `spending`, `information`, `planned`, `stop`,
# `correlation` and `look_back` as event_plan() takes them; `success` as
# graph_power() takes it. Returns a list with `table` (as graph_power()),
# `analyses`, `planned`, `information`, `model`, `n_sim`, `alpha` and
# `correlation`.
simulate_event_power <- function(model, graphs, alpha = 0.025, n_sim = 1e5, spending = spend_obrien_fleming(),
                                 information = "observed", planned = NULL, success = NULL, stop = NULL,
                                 threads = 1L, chunk_size = NULL, progress = FALSE,
                                 correlation = FALSE, look_back = FALSE) {
  model <- check_event_model(model)
  if (inherits(graphs, "varnel_graph")) graphs <- list(graph = graphs)
  graphs <- check_graphs(graphs)
  names <- hypothesis_names(graphs[[1]])
  if (!setequal(names, model$hypotheses$name) || length(names) != nrow(model$hypotheses)) {
    varnel_abort(sprintf("The graphs have hypotheses %s but `model` has %s; they must be the same names.",
                         paste(names, collapse = ", "), paste(model$hypotheses$name, collapse = ", ")), "names")
  }
  model <- event_model_subset(model, match(names, model$hypotheses$name))
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  check_count(n_sim, "n_sim", min = 1)
  information <- check_choice(information, "information", c("observed", "planned"))
  check_count(threads, "threads", min = 1, max = 1024)
  check_flag(correlation, "correlation")
  check_flag(look_back, "look_back")
  if (!is.null(chunk_size)) check_count(chunk_size, "chunk_size", min = 1)
  plan <- event_plan(model, names, alpha, spending, information, planned, stop, correlation, look_back)
  criteria <- power_criteria(success, names)
  step <- if (progress) progress_step(n_sim) else NULL
  found <- event_power_tally(plan, graphs, criteria, n_sim, chunk_size, step, threads)
  c(found, list(planned = plan$setup$planned, information = information, model = model, n_sim = n_sim, alpha = alpha))
}

# The state of R's generator (kind and .Random.seed), made first if the
# session has none yet, as the next draw would.
random_state <- function() {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  list(kind = RNGkind(), seed = get(".Random.seed", envir = globalenv(), inherits = FALSE))
}

new_power <- function(table, graphs, design, n_sim, test, criteria) {
  structure(
    list(table = table, graphs = graphs, design = design, n_sim = n_sim, test = test, criteria = criteria),
    class = "varnel_power"
  )
}

# A design given to graph_power(): no design argument besides it, and the
# same hypotheses as the graphs (put in the graphs' order).
match_design <- function(design, names, given) {
  check_design(design)
  if (any(given)) {
    varnel_abort(sprintf(
      "`%s` cannot be given together with `design`, which already holds alpha, the means and the correlation.",
      base::names(given)[given][1]
    ), "value")
  }
  have <- base::names(design$noncentrality)
  if (!setequal(have, names) || length(have) != length(names)) {
    varnel_abort(sprintf(
      "`design` has hypotheses %s but the graph has %s; they must be the same names.",
      paste(have, collapse = ", "), paste(names, collapse = ", ")
    ), "names")
  }
  design$noncentrality <- design$noncentrality[names]
  design$power <- design$power[names]
  if (!is.null(design$sd)) design$sd <- design$sd[names]
  design$corr <- design$corr[names, names, drop = FALSE]
  design
}

#' @rdname graph_power
#' @param x A `varnel_power` result.
#' @param ... Ignored.
#' @export
as.data.frame.varnel_power <- function(x, ...) {
  x$table
}
