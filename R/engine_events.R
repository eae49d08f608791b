# The engine's path for event-driven trials simulated patient by patient:
# their plan and testers, and one chunk drawn natively
# (R/trials_events_sim.R), tested natively with the boundaries of the
# information each trial observed (src/test_events.cpp) and tallied as the
# group sequential simulation tallies (sequential_outcome(),
# tally_patterns()), plus the calendar times, patients and events of the
# analyses and the study duration. simulate_tally() (R/engine.R) runs the
# chunks, with the one chunker, progress and interrupts.
#
# Spending on observed information is the default: a hypothesis spends
# f(a, d_k / D) at its interim analyses (D its planned events at its final
# analysis) and all of its level at its final one, with boundaries from the
# correlation sqrt(d_k / d_l) of the events actually observed. That is how
# such trials are analysed (the interim boundary is computed when the
# interim events are known) and it keeps the level exactly whatever the
# number of events turns out to be; an endpoint whose analyses are
# triggered by another endpoint's events gets random fractions, which
# planned-information boundaries would ignore. Spending on planned
# information (`information = "planned"`) uses the planned events for both
# the fractions and the correlation, as the normal approximation does.
#
# Calendar times are tallied in units of 2^-8 months (about three hours),
# so that every tally is a whole number and the totals are exact in any
# order (CONTRIBUTING.md).

time_unit <- 2^-8

# The patient-level plan of `model` (check_event_model(), hypotheses in
# the graphs' order `names`) for the engine: `trials` (patient_trials(),
# what the engine draws), `setup` (what every event tester shares: the
# spending functions, the planned events, the information spending is on,
# look-back, the sequential plan of the analyses and the stopping rule)
# and `added` (the measures the testers add, as the tally table labels
# them). `spending`: one spending function or one per hypothesis (any, the
# user's own included: see event_trials_tester()); `planned`: the m x K
# planned events (NULL: the mean events of 2000 trials drawn on a fixed
# seed); `stop`: the stopping rule as graph_power() takes it; `look_back`
# as design_sequential() means it.
event_plan <- function(model, names, alpha, spending = spend_obrien_fleming(), information = "observed",
                       planned = NULL, stop = NULL, correlation = FALSE, look_back = FALSE) {
  trials <- patient_trials(model, correlation)
  native <- trials$native
  m <- length(names)
  spending <- event_spending_list(spending, names)
  if (is.null(planned)) planned <- event_planned_events(native)
  check_planned_events(planned, model$tested)
  rule <- if (is.null(stop)) list(all = shorthand_criterion("all", names, "stop")) else as_criteria(stop, names, "stop")
  if (length(rule) != 1L) varnel_abort("`stop` must be one criterion.", "criterion")
  last <- apply(model$tested, 1, function(x) max(which(x)))
  splan <- list(K = native$K, m = m, names = names, common = FALSE,
                fractions = t(planned / planned[cbind(seq_len(m), last)]) * t(model$tested))
  added <- sequential_measures(splan)
  added <- added[added$measure != "information", , drop = FALSE]
  attr(added, "values") <- NULL
  setup <- list(spending = spending, planned = planned, information = information, look_back = look_back,
                tested = model$tested, splan = splan, stop = rule)
  list(trials = trials, setup = setup, added = added, model = model, alpha = alpha)
}

# The tester of `graph` on patient-level trials (make_tester() builds the
# record): the graph's weights at each state, for the native test of the
# trials, and the trial's outcome from the analyses of its rejections.
# Trials drawn patient by patient have no fixed boundaries, so they are
# never tested as p-values.
event_tester <- function(graph, alpha, setup) {
  splan <- setup$splan
  rule <- setup$stop[[1]]
  label <- base::names(setup$stop)
  # A graph whose weights sum to 1 can pass on a level of 1 plus a
  # rounding error (common among the graph search's candidates); the
  # native test takes weights in [0, 1].
  weights <- sequential_procedure(graph, splan, alpha)$weights
  weights[weights > 1] <- 1
  list(
    weights = weights,
    outcome = function(analysis) sequential_outcome(analysis, rule, label, splan),
    test = function(p) varnel_abort("Trials simulated patient by patient are tested natively, never as p-values.", "value")
  )
}

# Trials first + 1, ..., first + size of `trials` (patient_trials()) drawn
# under `key`, tested with every tester (all share one plan and level) and
# tallied as the group sequential simulation tallies them; the tally
# carries in `extra` the whole-number sums of the analyses (calendar time,
# patients, events), of the study duration and, on request, the moments
# of the z statistics.
tally_event_chunk <- function(key, first, size, trials, testers, criteria, weighted, threads) {
  drawn <- draw_event_trials(key, first, size, trials$native, threads)
  args <- testers[[1]]$args
  weights <- do.call(cbind, lapply(testers, function(t) t$args$weights))
  found <- event_outcomes(drawn, args$setup, weights, lapply(testers, `[[`, "outcome"), args$alpha, threads)
  tally <- tally_patterns(found$rejected, found$counts, criteria, weighted)
  tally$extra <- event_extra_sums(drawn, found$rejected, found$trial)
  if (trials$correlation) tally$moments <- event_z_moments(drawn$z)
  tally
}

# The drawn trials `drawn` tested with the graphs whose weights are the
# column blocks of `weights`, at level `alpha`: the distinct joint outcomes
# of a chunk as the sequential simulation counts them, `rejected` (per
# graph the outcome of each distinct row, by its function of `outcomes`),
# `counts` and `trial` (each trial's row).
event_outcomes <- function(drawn, setup, weights, outcomes, alpha, threads) {
  found <- test_event_chunk(drawn, setup, weights, alpha, threads)
  m <- length(setup$splan$names)
  outcome <- outcome_keys(found, setup$splan$K)
  distinct <- !duplicated(outcome)
  trial <- match(outcome, outcome[distinct])
  rejected <- lapply(seq_along(outcomes), function(g) {
    a <- found[distinct, (g - 1L) * m + seq_len(m), drop = FALSE]
    a[a == 0L] <- NA_integer_
    outcomes[[g]](a)
  })
  list(rejected = rejected, counts = tabulate(trial, sum(distinct)), trial = trial)
}

# The search trials of graph_optimize() on patient-level trials: n trials
# of `plan` (event_plan()) drawn once under one key, in chunks, and kept
# (their statistics and events only: 2 K m numbers a trial), so that every
# candidate is tested on the same trials without drawing its patients
# again; drawing is what costs (about 99% of a trial).
event_search_trials <- function(plan, n, threads) {
  key <- trial_key()
  starts <- cumsum(c(0, chunk_sizes(n, event_chunk_trials)))
  chunks <- lapply(seq_len(length(starts) - 1L), function(k) {
    drawn <- draw_event_trials(key, starts[k], starts[k + 1L] - starts[k], plan$trials$native, threads)
    drawn[c("z", "events")]
  })
  list(plan = plan, n = n, chunks = chunks, threads = threads)
}

# The distinct outcomes of `graphs` (lists of weights and transitions) on
# the search trials, chunk by chunk: add(rejected, counts) receives each
# chunk's outcomes (one logical matrix per graph) and their counts, as
# simulate_patterns() gives them.
event_search_patterns <- function(trials, graphs, add) {
  plan <- trials$plan
  parts <- lapply(graphs, event_tester, alpha = plan$alpha, setup = plan$setup)
  weights <- do.call(cbind, lapply(parts, `[[`, "weights"))
  outcomes <- lapply(parts, `[[`, "outcome")
  for (drawn in trials$chunks) {
    found <- event_outcomes(drawn, plan$setup, weights, outcomes, plan$alpha, trials$threads)
    add(found$rejected, found$counts)
  }
  invisible()
}

# The one native test of a chunk of drawn trials with the graphs' weights
# (one column block per graph): the analysis at which each hypothesis is
# rejected (0: never), trials x (graphs * m).
test_event_chunk <- function(drawn, setup, weights, alpha, threads) {
  test <- event_trials_tester(setup$spending, setup$splan$names, setup$tested, setup$planned, weights, alpha,
                              setup$information, setup$look_back, threads)
  test(drawn)
}

# The results of an engine tally of patient-level trials: the table of
# graph_power() (with the study duration per graph), the analyses (mean
# calendar time, patients and events, with standard errors) and, when
# asked for, the empirical correlation of the statistics.
event_tally_results <- function(tally, graph_labels, names, criteria, plan) {
  table <- tally_table(tally, graph_labels, names, criteria, added = plan$added)
  extra <- tally$extra
  list(table = rbind(table, event_duration_table(extra, graph_labels, tally$n)),
       analyses = event_analysis_table(extra, names, plan$trials$native$K, tally$n),
       correlation = if (plan$trials$correlation) event_z_correlation(tally$moments) else NULL)
}

# Whole-number moments of the z statistics for their empirical
# correlation: z in units of 2^-10 (the correlations need no finer z), over
# the trials where both statistics of a pair exist (NA: not tested or no
# events). Products stay below 2^53 for up to about 10^7 trials.
event_z_moments <- function(z) {
  present <- !is.na(z)
  x <- round(z * 1024)
  x[!present] <- 0
  p <- present + 0
  list(n = crossprod(p), sx = crossprod(x, p), sxx = crossprod(x * x, p), sxy = crossprod(x))
}

# The correlation matrix of the statistics (hypothesis@analysis) from their
# moments; NA where a pair never has both statistics.
event_z_correlation <- function(mo) {
  n <- mo$n
  cov <- n * mo$sxy - mo$sx * t(mo$sx)
  var_i <- n * mo$sxx - mo$sx^2
  out <- cov / sqrt(var_i * t(var_i))
  out[n < 2] <- NA_real_
  out
}

# The model with its hypotheses in the order `order`.
event_model_subset <- function(model, order) {
  model$hypotheses <- model$hypotheses[order, , drop = FALSE]
  model$populations <- model$populations[order]
  model$tested <- model$tested[order, , drop = FALSE]
  model
}

# One key per row of a matrix of analyses in 0..K, equal for equal rows:
# the row read as a number in base K + 1 while exact, else as a string.
outcome_keys <- function(found, K) {
  if (ncol(found) * log2(K + 1) <= 52) return(as.vector(found %*% (K + 1)^(seq_len(ncol(found)) - 1)))
  do.call(paste, c(as.data.frame(found), sep = "."))
}

# Planned events (m x K): the mean observed events of 2000 trials drawn on
# a fixed seed (the user's stream is left alone).
event_planned_events <- function(native) {
  with_fixed_seed({
    drawn <- draw_event_trials(trial_key(), 0, 2000, native)
  })
  matrix(colMeans(drawn$events), length(native$names), native$K)
}

check_planned_events <- function(planned, tested) {
  check_numeric(planned, "planned")
  if (!identical(dim(planned), dim(tested))) {
    varnel_abort(sprintf("`planned` must be a %d x %d matrix of events.", nrow(tested), ncol(tested)), "value")
  }
  for (j in seq_len(nrow(tested))) {
    p <- planned[j, tested[j, ]]
    if (any(p <= 0) || is.unsorted(p, strictly = TRUE)) {
      varnel_abort(sprintf("`planned[%d, ]` must be positive and increase over the analyses tested.", j), "value")
    }
  }
  invisible(planned)
}

# Whole-number sums of a chunk: per analysis the calendar time (in units of
# time_unit), the patients and each hypothesis' events, with their squares;
# per graph the study duration (the time of the analysis where the trial
# stops) and its square.
event_extra_sums <- function(drawn, rejected, trial) {
  units <- round(drawn$time / time_unit)
  ev <- drawn$events + 0
  pat <- drawn$patients + 0
  stop_at <- lapply(rejected, function(r) attr(r, "measures")[trial, ncol(attr(r, "measures"))])
  duration <- vapply(stop_at, function(k) {
    d <- units[cbind(seq_along(k), k)]
    c(sum(d), sum(d * d))
  }, numeric(2))
  list(time = rbind(colSums(units), colSums(units * units)), patients = rbind(colSums(pat), colSums(pat * pat)),
       events = rbind(colSums(ev), colSums(ev * ev)), duration = duration)
}

event_duration_table <- function(extra, graph_labels, n) {
  est <- mean_se(extra$duration[1, ] * time_unit, extra$duration[2, ] * time_unit^2, n)
  data.frame(graph = graph_labels, measure = "duration", hypothesis = NA_character_, estimate = est$estimate,
             se = est$se, stringsAsFactors = FALSE)
}

event_analysis_table <- function(extra, names, K, n) {
  time <- mean_se(extra$time[1, ] * time_unit, extra$time[2, ] * time_unit^2, n)
  patients <- mean_se(extra$patients[1, ], extra$patients[2, ], n)
  events <- mean_se(extra$events[1, ], extra$events[2, ], n)
  m <- length(names)
  rbind(
    data.frame(analysis = seq_len(K), measure = "time", hypothesis = NA_character_, estimate = time$estimate,
               se = time$se, stringsAsFactors = FALSE),
    data.frame(analysis = seq_len(K), measure = "patients", hypothesis = NA_character_,
               estimate = patients$estimate, se = patients$se, stringsAsFactors = FALSE),
    data.frame(analysis = rep(seq_len(K), each = m), measure = "events", hypothesis = rep(names, K),
               estimate = events$estimate, se = events$se, stringsAsFactors = FALSE)
  )
}

# The patient-level plan of an event-driven design for graphs over
# `names`: its model, the spending function of each hypothesis, its
# expected events (the planned information), its stopping rule and level.
event_design_plan <- function(design, names) {
  hyps <- design$model$hypotheses$name
  spending <- stats::setNames(lapply(design$parts$hypotheses, `[[`, "spending"), hyps)
  planned <- t(design$events)
  dimnames(planned) <- list(hyps, NULL)
  model <- event_model_subset(check_event_model(whole_patient_model(design$model)), match(names, hyps))
  event_plan(model, names, design$alpha, spending[names], planned = planned[names, , drop = FALSE],
             stop = design$sequential$stop, look_back = isTRUE(design$parts$look_back))
}

# The design's model in whole patients and events, as trials of patients
# have them: a design sized to 693.08 patients enrols 694 (sizes are
# rounded up), and an analysis planned at a fraction of the events
# (expected events such as 234.47) comes with the first whole event at or
# above it. Counts that are whole up to rounding stay as they are. An
# analysis set by the follow-up after the last patient alone comes at
# calendar time 0 or that follow-up, whichever is later.
whole_patient_model <- function(model) {
  up <- function(x) ifelse(is.finite(x) & abs(x - round(x)) < 1e-9, round(x), ceiling(x))
  model$enrollment$n_max <- up(model$enrollment$n_max)
  a <- model$analyses
  a$events <- up(a$events)
  follow_up_only <- is.na(a$events) & is.na(a$time) & !is.na(a$follow_up)
  a$time[follow_up_only] <- 0
  a$combine[follow_up_only] <- "later"
  model$analyses <- a
  model
}
