# Sample size by simulation: graph_sample_size().

#' Sample size of graphical testing strategies by simulation
#'
#' Finds, for each graph, the smallest sample size `n` at which a success
#' measure reaches `target` on simulated trials: the probability of a
#' success criterion, the power of a hypothesis, of `"any"` or `"all"`
#' hypotheses, or the expected number of rejections. All graphs and all
#' sample sizes are judged on the same trials.
#'
#' @section Common random numbers:
#' The standard normal part of every trial is the same at every sample
#' size (`n_sim` vectors with the design's correlation, by the package's
#' native generator under one key drawn from R's generator, so that
#' `set.seed()` repeats the search; they are drawn again, a chunk at a time,
#' rather than kept in memory); at
#' sample size `n` a trial's z statistics are that vector plus the means at
#' `n`. When the means do not decrease as `n` grows, a trial's z statistics
#' only grow with `n`, and since the graphical tests are monotone (the
#' shortcut test and the closure tests with Bonferroni, Simes or parametric
#' tests never reject less when p-values are smaller), each hypothesis of a
#' trial is rejected from some `n` on. The estimated power of any monotone
#' measure ("any", "all", a hypothesis, a set of hypotheses, the expected
#' number, any criterion that is met whenever it is met with fewer
#' rejections) is then a non-decreasing step function of `n` on those
#' trials, and a bisection over whole numbers finds its smallest `n`
#' exactly: a simulation with the same seed at `n - 1` falls short of the
#' target and one at `n` reaches it. The search tests a trial at a new `n`
#' only when the sizes already tried do not fix its rejections, so it costs
#' a few evaluations of the power, not one per step. For a criterion that
#' is not monotone the bisection still returns a sample size at which the
#' estimate crosses the target.
#'
#' @section The search:
#' The first `max(2000, n_sim / 25)` trials bracket the sample size
#' (doubling from 1, then bisection), and the bracket is widened on all
#' trials until it holds the interval below. Reported for each graph: `n`,
#' the estimate at `n` with its Monte Carlo standard error, the estimates at
#' `n - 1` and `n + 1`, and the interval of sample sizes that this many
#' trials cannot tell apart from the answer, the smallest size whose true
#' measure reaches the target: a size `k` is left out when its estimate
#' lies more than `z` standard errors below the target (its measure falls
#' short) or when the estimate at `k - 1` lies more than `z` standard errors
#' above it (a smaller size already reaches it). So the interval runs from
#' the smallest `k` with `estimate + z se >= target` to the smallest `k`
#' with `estimate - z se > target`, and holds `n`; with `z = 1.96` it holds
#' the answer in at least 95% of simulations. With several graphs the `saving` table gives
#' how many more patients each graph needs than the best one.
#'
#' @section Designs:
#' `design` is either a design made by [design_trial()], where `n` is the
#' number of patients in the control arm (the means grow as `sqrt(n)`; a
#' negative effect makes a mean fall, and then every trial is tested at
#' every size), or a function of one whole number `n` returning a
#' [design()] whose correlation and `alpha` do not depend on `n` and whose
#' means do not decrease as `n` grows (checked at every size tried).
#'
#' Or `design` is an event-driven design made by [design_events()], and `n`
#' is its total number of patients (see `solve`): at every size tried the
#' design is rebuilt from its parts (analysis times, events, information
#' fractions, the means and correlation of the log-rank statistics at every
#' analysis, the boundaries) and its trials are tested by the group
#' sequential shortcut test as [graph_power()] does. The trials share
#' their standard normal vectors `x` (common random numbers): at `n` a
#' trial's statistics are `x %*% root(n) + mean(n)`, `root(n)` a root of
#' the correlation at `n`. The correlation and the fractions move with `n`,
#' so every trial is tested at every size tried and the estimate, though
#' smooth in `n`, need not be monotone; the bisection returns a size at
#' which it crosses the target. A size at which an analysis' events cannot
#' be reached counts as falling short. Analyses triggered by events do not
#' gain information from more patients (only earlier), so such a design
#' reaches a target by patients only through analyses at calendar times or
#' after a follow-up. [size_events()] sizes each hypothesis alone at its
#' own level, in closed form.
#'
#' With `solve = "events"` the patients are fixed and `n` is the number of
#' events that triggers the last analysis given by a count of events
#' ([analysis_events()] with `events`); every other count is scaled in
#' proportion (rounded to whole events), so the ratios of the counts, the
#' information fractions of the interim analyses and their spending stay
#' as planned (analyses given by a `fraction` keep it). Scaling the final count alone would move the
#' interims' fractions with `n`. An analysis' minimum follow-up and gap
#' still hold: where one of them sets an analysis' time, that analysis has
#' more events than its trigger and the power no longer grows with `n`;
#' the table `analyses` of each design in `sized` says what set each time.
#'
#' @section Constraints:
#' The search never leaves what the design allows: with `solve =
#' "accrual"` at most the patients the enrollment's pieces bring, with
#' `"events"` fewer events than the design's patients can have (their
#' expected events with unlimited follow-up), and never more than `max_n`
#' (for example a maximum number of patients). A target that cannot be
#' reached there is reported as such (`reached = FALSE`, and the print
#' names the constraint, `bound`), with the closest design, the one at the
#' largest size allowed, in `sized`. The minimum follow-up after the last
#' patient and the gap between analyses hold in every design tried.
#'
#' @section Patient-level simulation:
#' With `simulation = "patients"` every size is judged by [graph_power()]
#' with `simulation = "patients"` on the design rebuilt there: trials
#' simulated patient by patient, analyses triggered by the observed events,
#' boundaries from the observed information. All sizes simulate the same
#' trials (common random numbers): one generator state, drawn once from
#' the session's generator, starts the simulation at every size, so trial
#' `t` has the same random-number stream whatever `n`; the first trials of
#' a run are those of any longer run, which the search's pilot uses. Every
#' size costs a simulation of all its trials, so this search takes tens of
#' power simulations; use it to confirm the size the normal approximation
#' finds, with fewer trials.
#'
#' @param graph A `varnel_graph`, or a named list of graphs over the same
#'   hypotheses.
#' @param design A design made by [design_trial()], a function of `n`
#'   returning a [design()], or an event-driven design made by
#'   [design_events()] (see above).
#' @param target The probability to reach, in (0, 1); for
#'   `success = "expected"` the expected number of rejections, in (0, m).
#' @param success The measure: `"any"`, `"all"`, `"expected"`, a hypothesis
#'   name (its power), a character vector of hypothesis names (all of them
#'   rejected), a function of the n x m logical rejection matrix returning
#'   one `TRUE` or `FALSE` per trial, or a named list holding one such
#'   criterion (see [graph_power()]).
#' @param n_sim Number of simulated trials, shared by every graph and size.
#' @param max_n Largest sample size searched.
#' @param sizes Sample sizes at which to estimate the measure for a power
#'   curve on the same trials; `NULL` chooses 15 sizes from half the
#'   smallest to 1.5 times the largest sample size found; `integer(0)` draws
#'   no curve.
#' @param z Half-width, in standard errors, of the interval of sample sizes
#'   within Monte Carlo error of the target.
#' @param test,groups,tests,test_corr The test, as in [graph_power()].
#' @param threads Threads of the native shortcut test; `NULL` means one per
#'   core (at most 8). Results do not depend on it.
#' @param solve For an event-driven `design` only: `"accrual"` (default;
#'   the enrollment rates fixed, the accrual lasts until the `n`-th
#'   patient, so at most the patients the enrollment's pieces bring),
#'   `"patients"` (the accrual's duration fixed, the rates scaled to bring
#'   `n` patients) or `"events"` (the patients fixed, `n` the events of the
#'   last analysis triggered by a count, the other counts in proportion).
#' @param simulation For an event-driven `design` only: `"normal"`
#'   (default; the normal approximation of the log-rank statistics) or
#'   `"patients"` (trials simulated patient by patient, see above).
#' @return An object of class `varnel_sample_size`: a list with `table`
#'   (one row per graph: `graph`, `n`, `total` patients for a
#'   [design_trial()] design, `estimate`, `se`, `estimate_below` and
#'   `se_below` at `n - 1`, `estimate_above` and `se_above` at `n + 1`,
#'   `lower` and `upper`, the interval within `z` standard errors, and
#'   `reached`, `FALSE` when `target` is not reached by `max_n`), `saving`
#'   (each graph's extra sample size over the best), `curve` (graph, n,
#'   total, estimate, se), `tested` (trials tested per graph, in units of
#'   `n_sim`: the cost of the search in power evaluations), and the settings.
#'   For an event-driven design also `solve`, `simulation`, `bound` (what
#'   limits the sizes searched) and `sized` (per graph, the design at its
#'   `n`, or at the largest size allowed when the target is not reached).
#'   It has `print()` and `plot()` methods.
#' @references Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical
#'   approach to sequentially rejective multiple test procedures.
#'   *Statistics in Medicine* 28(4), 586-604. \doi{10.1002/sim.3495}
#'
#'   Julious SA (2010). *Sample Sizes for Clinical Trials*. Chapman and
#'   Hall/CRC.
#' @seealso [design_trial()], [graph_power()], [plot.varnel_sample_size()].
#' @export
#' @examples
#' d <- design_trial(endpoint_continuous(delta = c(0.5, 0.4)), n = 50)
#' holm <- graph_bonferroni_holm(c(0.5, 0.5), names = c("H1", "H2"))
#' fixed <- graph_fixed_sequence(2, names = c("H1", "H2"))
#' set.seed(1)
#' ss <- graph_sample_size(list(holm = holm, fixed = fixed), d, target = 0.8,
#'                         success = "any", n_sim = 1e4, threads = 1)
#' ss
#' \donttest{
#' # An event-driven design: the patients (enrollment rates fixed) at which
#' # the OS hypothesis reaches 90% power, its final analysis 6 months after
#' # the last patient
#' os <- design_events(
#'   enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = 600),
#'   endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
#'   hypotheses = list(OS = hypothesis_logrank("OS")),
#'   analyses = list(analysis_events(fraction = 0.7, endpoint = "OS"), analysis_time(follow_up = 6))
#' )
#' set.seed(1)
#' graph_sample_size(graph(1, matrix(0, 1, 1), names = "OS"), os, target = 0.9,
#'                   success = "OS", n_sim = 5000, sizes = integer(0), threads = 1)
#' }
graph_sample_size <- function(graph, design, target = 0.8, success = "any", n_sim = 1e5,
                              max_n = 1e5, sizes = NULL, z = stats::qnorm(0.975),
                              test = "shortcut", groups = NULL, tests = NULL, test_corr = NULL,
                              threads = NULL, solve = "accrual", simulation = "normal") {
  graphs <- check_graphs(graph)
  names <- hypothesis_names(graphs[[1]])
  m <- length(names)
  check_count(n_sim, "n_sim", min = 2)
  check_tally_limit(n_sim, m)
  check_search_memory(n_sim, m)
  check_count(max_n, "max_n", min = 1)
  check_number(z, "z", 0, Inf)
  if (is.infinite(z)) {
    varnel_abort("`z` is Inf; the interval of sample sizes needs a finite number of standard errors.", "value")
  }
  if (!is.null(sizes)) {
    check_numeric(sizes, "sizes")
    if (any(sizes < 1 | sizes != round(sizes))) {
      varnel_abort("`sizes` must be whole numbers >= 1.", "value")
    }
  }
  measure <- size_measure(success, names)
  top <- if (measure$label == "expected") m else 1
  check_number(target, "target", 0, top, open = TRUE)
  test <- check_choice(test, "test", c("shortcut", "closure"))
  threads <- as_thread_count(threads)
  n_pilot <- min(n_sim, max(2000, n_sim %/% 25))
  simulation <- check_choice(simulation, "simulation", c("normal", "patients"))
  if (inherits(design, "varnel_event_design")) {
    solve <- check_choice(solve, "solve", c("accrual", "patients", "events"))
    if (test != "shortcut" || !is.null(groups) || !is.null(tests) || !is.null(test_corr)) {
      varnel_abort("An event-driven design is tested by the group sequential shortcut test only; leave `test`, `groups`, `tests` and `test_corr` at their defaults.", "value")
    }
    by_size <- events_size_design(design, names, solve, threads)
    bound <- if (by_size$capacity < max_n) by_size$bound else "`max_n`"
    max_n <- min(max_n, floor(by_size$capacity))
    if (max_n < 1) {
      varnel_abort(sprintf("No size can be searched: %s allow fewer than one.", by_size$bound), "value")
    }
    if (simulation == "patients") {
      # One generator state for every size: the same trials at every n.
      seed <- sample.int(.Machine$integer.max, 1L)
      searchers <- lapply(graphs, function(g) {
        patients_size_searcher(seed, n_sim, by_size$at_n, g, measure, threads)
      })
    } else {
      chunk <- default_chunk_size(by_size$width)
      trials <- crn_trials(n_sim, diag(by_size$width), threads)
      searchers <- lapply(graphs, function(g) events_size_searcher(trials, by_size$at_n, g, measure, chunk, names))
    }
  } else {
    if (simulation == "patients") {
      varnel_abort("`simulation = \"patients\"` needs an event-driven `design` (made by design_events()).", "value")
    }
    by_size <- size_design(design, names)
    setup <- test_setup(test, threads, groups, tests, test_corr)
    testers <- lapply(graphs, make_tester, alpha = by_size$alpha, setup = setup, corr = by_size$corr)
    chunk <- default_chunk_size(m)
    trials <- crn_trials(n_sim, design_root(list(corr = by_size$corr, sd = by_size$sd)), threads)
    searchers <- lapply(testers, function(tester) {
      size_searcher(trials, by_size$means_at, tester, measure$fn, chunk, by_size$narrow, names)
    })
  }
  found <- lapply(searchers, search_sample_size, target = target, z = z, max_n = max_n,
                  n_pilot = n_pilot, n_sim = n_sim, top = top)
  table <- size_table(found, base::names(graphs), by_size$total_at)
  if (is.null(sizes)) sizes <- default_sizes(table$n, max_n)
  sizes <- sort(unique(as.double(sizes)))
  curve <- size_curve(searchers, sizes, by_size$total_at)
  structure(list(
    table = table, saving = size_saving(table), curve = curve,
    tested = vapply(searchers, function(s) s$tested() / n_sim, numeric(1)),
    target = target, measure = measure$label, n_sim = n_sim, z = z, test = test,
    alpha = by_size$alpha, unit = by_size$unit, design = design, graphs = graphs, max_n = max_n,
    simulation = simulation,
    solve = if (inherits(design, "varnel_event_design")) solve,
    bound = if (inherits(design, "varnel_event_design")) bound,
    sized = if (inherits(design, "varnel_event_design")) events_sized_designs(table, by_size$at_n, max_n)
  ), class = "varnel_sample_size")
}

# The search tests every trial at a size at once and keeps their n_sim x m
# rejections: refused up front when that matrix could not be made.
check_search_memory <- function(n_sim, m) {
  most <- floor((2^31 - 1) / m)
  if (n_sim > most) {
    varnel_abort(sprintf(
      "`n_sim` is %s; the search keeps every trial's %d rejections in memory, so with %d hypotheses it takes at most %s trials.",
      format(n_sim, scientific = FALSE), m, m, format(most, scientific = FALSE, big.mark = ",")
    ), "limit")
  }
}

# The measure of a search: a function of the rejection matrix giving one
# number per trial (an indicator, or the number of rejections).
size_measure <- function(success, names) {
  if (identical(success, "expected")) return(list(label = "expected", fn = rowSums))
  criteria <- as_criteria(success, names)
  if (length(criteria) != 1L) {
    varnel_abort(sprintf("`success` must hold one criterion, not %d.", length(criteria)), "criterion")
  }
  fn <- criteria[[1]]
  label <- base::names(criteria)
  list(label = label, criterion = fn, fn = function(r) evaluate_criterion(fn, label, r) + 0)
}

# What the search needs from a design: alpha, the correlation, the means
# at n, whether they never decrease (so trials can be narrowed), the total
# number of patients at n and the unit of n.
size_design <- function(design, names) {
  if (inherits(design, "varnel_trial_design")) return(trial_size_design(design, names))
  if (!is.function(design)) {
    given <- if (inherits(design, "varnel_design")) {
      "a design of fixed means (make it with design_trial(), or pass function(n) ...)"
    } else if (is_simulator(design)) {
      "a trial simulator (its trials do not depend on a sample size that the search could vary; use graph_power() with it)"
    } else {
      describe_type(design)
    }
    varnel_abort(sprintf(
      "`design` must be a design made by design_trial() or a function of the sample size returning a design(), not %s.",
      given
    ), "type")
  }
  function_size_design(design, names)
}

trial_size_design <- function(design, names) {
  design <- match_design(design, names, logical(0))
  theta <- design$trial$theta
  check_numeric(theta, "design$trial$theta", len = length(names))
  if (!setequal(base::names(theta), names)) {
    varnel_abort("`design$trial$theta` must carry the hypothesis names; make the design with design_trial().", "names")
  }
  theta <- theta[names]
  per <- 1 + sum(design$trial$ratio)
  list(
    alpha = design$alpha, corr = design$corr, sd = if (is.null(design$sd)) NULL else design$sd[names],
    narrow = all(theta >= 0),
    means_at = function(n) sqrt(n) * theta, total_at = function(n) n * per,
    unit = "patients in the control arm"
  )
}

# A design given as a function of n: called at n = 1 for the correlation
# and alpha, then at every size tried, with its means checked against the
# sizes tried before.
function_size_design <- function(fn, names) {
  call_at <- function(n) {
    d <- tryCatch(fn(n), error = function(e) {
      varnel_abort(sprintf("`design(%s)` failed: %s", format(n, scientific = FALSE), conditionMessage(e)),
                   "value", data = list(parent = e))
    })
    match_design(d, names, logical(0))
  }
  first <- call_at(1)
  seen_n <- numeric(0)
  seen_mu <- list()
  means_at <- function(n) {
    # Every graph's search asks for the sizes it tries: one call per size.
    known <- match(n, seen_n)
    if (!is.na(known)) return(seen_mu[[known]])
    d <- call_at(n)
    if (d$alpha != first$alpha || max(abs(d$corr - first$corr)) > 1e-12) {
      varnel_abort(sprintf(
        "`design(%s)` has another alpha or correlation than `design(1)`; only the means may depend on n.",
        format(n, scientific = FALSE)
      ), "value")
    }
    mu <- d$noncentrality
    below <- which(seen_n < n)
    above <- which(seen_n > n)
    if (length(below)) bad <- any(seen_mu[[below[which.max(seen_n[below])]]] > mu) else bad <- FALSE
    if (length(above)) bad <- bad || any(seen_mu[[above[which.min(seen_n[above])]]] < mu)
    if (bad) {
      varnel_abort(sprintf(
        "The means of `design(n)` decrease as n grows (at n = %s); the search needs means that never decrease.",
        format(n, scientific = FALSE)
      ), "value")
    }
    seen_n <<- c(seen_n, n)
    seen_mu[[length(seen_n)]] <<- mu
    mu
  }
  list(alpha = first$alpha, corr = first$corr, narrow = TRUE, means_at = means_at,
       total_at = function(n) rep(NA_real_, length(n)), unit = "n")
}

size_table <- function(found, labels, total_at) {
  pick <- function(part, what) vapply(found, function(f) as.double(f[[part]][[what]]), numeric(1))
  n <- vapply(found, function(f) f$n, numeric(1))
  data.frame(
    graph = labels, n = n, total = total_at(n),
    estimate = vapply(found, function(f) f$estimate, numeric(1)),
    se = vapply(found, function(f) f$se, numeric(1)),
    estimate_below = pick("below", "estimate"), se_below = pick("below", "se"),
    estimate_above = pick("above", "estimate"), se_above = pick("above", "se"),
    lower = vapply(found, function(f) as.double(f$lower), numeric(1)),
    upper = vapply(found, function(f) as.double(f$upper), numeric(1)),
    reached = vapply(found, function(f) f$reached, logical(1)),
    row.names = NULL, stringsAsFactors = FALSE
  )
}

# Each graph's extra sample size over the best graph (the smallest n).
size_saving <- function(table) {
  if (nrow(table) < 2L || !any(table$reached)) return(NULL)
  best <- which.min(ifelse(table$reached, table$n, Inf))
  data.frame(
    graph = table$graph, best = table$graph[best], extra_n = table$n - table$n[best],
    extra_total = table$total - table$total[best],
    percent = 100 * (table$n - table$n[best]) / table$n,
    row.names = NULL, stringsAsFactors = FALSE
  )
}

default_sizes <- function(n, max_n) {
  n <- n[is.finite(n)]
  if (!length(n)) return(unique(round(exp(seq(0, log(max_n), length.out = 15)))))
  from <- max(1, floor(0.5 * min(n)))
  to <- min(max_n, ceiling(1.5 * max(n)))
  unique(round(seq(from, to, length.out = 15)))
}

size_curve <- function(searchers, sizes, total_at) {
  if (!length(sizes)) return(NULL)
  order <- curve_order(length(sizes))
  rows <- lapply(base::names(searchers), function(label) {
    est <- se <- numeric(length(sizes))
    for (k in seq_along(order)) {
      if (k == 3L) searchers[[label]]$focus(sizes[1], sizes[length(sizes)])
      a <- searchers[[label]]$evaluate(sizes[order[k]])
      est[order[k]] <- a$estimate
      se[order[k]] <- a$se
    }
    data.frame(graph = label, n = sizes, total = total_at(sizes), estimate = est, se = se,
               stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}
