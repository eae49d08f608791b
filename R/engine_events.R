# Power of graphs on event-driven trials simulated patient by patient: the
# trials drawn natively (R/trials_events_sim.R), tested natively with the
# boundaries of the information each trial observed
# (src/test_events.cpp), and tallied as the group sequential simulation
# tallies (sequential_outcome(), tally_patterns()), plus the calendar
# times, patients and events of the analyses and the study duration.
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

# Simulates `n_sim` trials of the event model `model` (check_event_model())
# and tests them with every graph of `graphs` (a graph or a named list of
# graphs over the model's hypotheses) at one-sided level `alpha`. `spending`:
# one spending function or one per hypothesis (any, see
# event_trials_tester());
# `planned`: the m x K planned events (hypotheses x analyses; NULL: the mean
# events of 2000 trials drawn on a fixed seed); `success`, `stop`: success
# criteria and stopping rule as graph_power() takes them; `look_back` as
# design_sequential() means it (FALSE by default, as there). Returns a list
# with `table` (graph, measure, hypothesis, estimate, se, as graph_power()),
# `analyses` (per analysis: calendar time, patients, and per hypothesis
# events, with standard errors), `planned`, `model`, `n_sim`.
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
  order <- match(names, model$hypotheses$name)
  model <- event_model_subset(model, order)
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  check_count(n_sim, "n_sim", min = 1)
  information <- check_choice(information, "information", c("observed", "planned"))
  check_count(threads, "threads", min = 1, max = 1024)
  check_flag(correlation, "correlation")
  check_flag(look_back, "look_back")
  if (!is.null(chunk_size)) check_count(chunk_size, "chunk_size", min = 1)
  m <- length(names)
  native <- event_native_model(model)
  K <- native$K
  if (is.null(planned)) planned <- event_planned_events(native)
  check_planned_events(planned, model$tested)
  criteria <- power_criteria(success, names)
  rule <- if (is.null(stop)) list(all = shorthand_criterion("all", names, "stop")) else as_criteria(stop, names, "stop")
  if (length(rule) != 1L) varnel_abort("`stop` must be one criterion.", "criterion")
  splan <- list(K = K, m = m, names = names, common = FALSE,
                fractions = t(planned / planned[cbind(seq_len(m), apply(model$tested, 1, function(x) max(which(x))))]) *
                  t(model$tested))
  weights <- do.call(cbind, lapply(graphs, function(g) sequential_procedure(g, splan, alpha)$weights))
  test <- event_trials_tester(spending, names, model$tested, planned, weights, alpha, information, look_back, threads)
  added <- sequential_measures(splan)
  added <- added[added$measure != "information", , drop = FALSE]
  attr(added, "values") <- NULL
  if (is.null(chunk_size)) chunk_size <- 2^14
  step <- if (progress) progress_step(n_sim) else NULL
  key <- trial_key()
  tally <- NULL
  extra <- moments <- NULL
  first <- 0
  for (size in chunk_sizes(n_sim, chunk_size)) {
    drawn <- draw_event_trials(key, first, size, native, threads)
    found <- test(drawn)
    # The distinct joint outcomes and their counts, as the sequential
    # simulation counts them; `trial` maps each trial to its outcome.
    outcome <- outcome_keys(found, K)
    distinct <- !duplicated(outcome)
    trial <- match(outcome, outcome[distinct])
    counts <- tabulate(trial, sum(distinct))
    rejected <- lapply(seq_along(graphs), function(g) {
      a <- found[distinct, (g - 1L) * m + seq_len(m), drop = FALSE]
      a[a == 0L] <- NA_integer_
      sequential_outcome(a, rule[[1]], base::names(rule), splan)
    })
    tally <- tally_add(tally, tally_patterns(rejected, counts, criteria))
    extra <- event_extra_add(extra, event_extra_sums(drawn, rejected, trial))
    if (correlation) moments <- event_extra_add(moments, event_z_moments(drawn$z))
    first <- first + size
    # Collect the chunk's garbage now: left to R's adaptive trigger, the
    # heap of a long run grows with the number of chunks (bench/README.md).
    rm(drawn, found, rejected)
    gc(verbose = FALSE)
    if (!is.null(step)) step(size)
  }
  table <- tally_table(tally, base::names(graphs), names, criteria, added = added)
  list(table = rbind(table, event_duration_table(extra, base::names(graphs), tally$n)),
       analyses = event_analysis_table(extra, names, K, tally$n), planned = planned,
       information = information, model = model, n_sim = n_sim, alpha = alpha,
       correlation = if (correlation) event_z_correlation(moments) else NULL)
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

event_extra_add <- function(a, b) if (is.null(a)) b else Map(`+`, a, b)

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

# graph_power() of an event-driven design simulated patient by patient: the
# design's model, the spending function of each hypothesis and its expected
# events (the planned information) go to simulate_event_power().
event_design_power <- function(design, graphs, n_sim, success, threads, chunk_size, progress) {
  hyps <- design$model$hypotheses$name
  spending <- stats::setNames(lapply(design$parts$hypotheses, `[[`, "spending"), hyps)
  planned <- t(design$events)
  dimnames(planned) <- list(hyps, NULL)
  names <- hypothesis_names(graphs[[1]])
  simulate_event_power(design$model, graphs, design$alpha, n_sim, spending, planned = planned[names, , drop = FALSE],
                       success = success, stop = design$sequential$stop, threads = threads,
                       chunk_size = chunk_size, progress = progress, look_back = isTRUE(design$parts$look_back))
}
