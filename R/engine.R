# The simulation engine shared by graph_power(), graph_optimize() and
# power_grid(): draw trials in chunks, test them with one or several
# graphs and tally what each measure and its Monte Carlo standard error
# need.

# The test of a simulation, set up once per call: the shortcut test on
# `threads` threads, or the closure test with groups, their tests and the
# correlation a parametric test assumes (`test_corr`; NULL: the simulated
# one, filled in by make_tester()). Arguments of the closure test are
# refused with the shortcut test rather than silently ignored.
# `sequential` (from sequential_setup()) makes it the group sequential
# shortcut test; `patients` (the `setup` of event_plan()) the same test of
# patient-level event-driven trials, with boundaries from each trial's
# events.
test_setup <- function(kind = "shortcut", threads = 1L, groups = NULL, tests = NULL, test_corr = NULL,
                       sequential = NULL, patients = NULL) {
  if (!is.null(sequential) && kind != "shortcut") {
    varnel_abort("A sequential design is simulated with the shortcut test only; use test = \"shortcut\".", "value")
  }
  if (kind == "shortcut") {
    extra <- c(groups = !is.null(groups), tests = !is.null(tests), test_corr = !is.null(test_corr))
    if (any(extra)) {
      varnel_abort(sprintf(
        "`%s` applies to the closure test only; use test = \"closure\" or leave it NULL.",
        base::names(extra)[extra][1]
      ), "value")
    }
  }
  list(kind = kind, threads = threads, groups = groups, tests = tests, corr = test_corr, sequential = sequential,
       patients = patients)
}

# The tester of one graph: the explicit record of how the engine tests
# trials with it, built here and nowhere else.
#   kind     "shortcut", "closure", "sequential" or "events": the test;
#   runs     how the engine runs it: "patterns" (trials drawn, tested with
#            the shortcut test and counted by rejection pattern in one
#            native pass), "closure patterns" (likewise with the closure
#            test, trials that need parametric integrals decided in R),
#            "sequential patterns" (group sequential trials likewise, up to
#            16 hypotheses), "event patterns" (event-driven trials drawn
#            patient by patient, then tested natively with each trial's
#            boundaries and counted by outcome), or "p-values" (trials drawn
#            natively, their p-values tested in R by `test`);
#   routine  the native routine of a native pass, NULL otherwise;
#   args     what the routine needs of this graph: `graph` and `alpha` for
#            the shortcut test, `plan` (closure_plan()) for the closure
#            test, `procedure` (sequential_procedure()) for the sequential
#            one, `weights`, `alpha` and the shared `setup` for the
#            event-driven one;
#   test     function(p): the n x m logical rejections of a matrix of
#            p-values (every tester has one: trials of a user's simulator
#            and the sample-size search test p-values);
#   outcome  for the sequential test, function(analysis): the trial's
#            outcome from the analyses of its rejections.
new_tester <- function(kind, runs, test, routine = NULL, args = list(), outcome = NULL) {
  list(kind = kind, runs = runs, routine = routine, args = args, test = test, outcome = outcome)
}

# The tester of `graph` for the test of `setup` (made by test_setup()); a
# parametric closure test assumes `corr`, the correlation of the simulated
# statistics, unless the set-up names its own.
make_tester <- function(graph, alpha, setup, corr = NULL) {
  if (!is.null(setup$patients)) {
    parts <- event_tester(graph, alpha, setup$patients)
    return(new_tester(
      "events", "event patterns", parts$test, routine = "test_event_trials",
      args = list(weights = parts$weights, alpha = alpha, setup = setup$patients), outcome = parts$outcome
    ))
  }
  if (!is.null(setup$sequential)) {
    parts <- sequential_tester(graph, alpha, setup$sequential)
    # the native sequential pass has no look-back; such designs run in R
    native <- parts$procedure$m <= max_sequential_hypotheses && !isTRUE(parts$procedure$look_back)
    return(new_tester(
      "sequential", if (native) "sequential patterns" else "p-values", parts$test,
      routine = if (native) "simulate_sequential_patterns", args = list(procedure = parts$procedure),
      outcome = parts$outcome
    ))
  }
  if (setup$kind == "shortcut") {
    threads <- setup$threads
    return(new_tester(
      "shortcut", "patterns", function(p) shortcut_reject(graph, p, alpha, threads),
      routine = "simulate_shortcut_patterns", args = list(graph = graph, alpha = alpha)
    ))
  }
  test_corr <- setup$corr
  if (is.null(test_corr) && "parametric" %in% unlist(setup$tests)) test_corr <- unname(corr)
  plan <- closure_plan(graph, alpha, setup$groups, setup$tests, test_corr, corr_arg = "test_corr",
                       threads = setup$threads)
  new_tester("closure", "closure patterns", closure_plan_test(plan, setup$threads),
             routine = "simulate_closure_patterns", args = list(plan = plan))
}

# The hypotheses a group sequential trial is tested with natively at most
# (src/limits.h).
max_sequential_hypotheses <- 16L

# How the engine runs a list of testers: one native pass when all run the
# same way ("patterns" only at one level), else on p-values. Event testers
# run only together, at one level (one native test per chunk).
engine_path <- function(testers) {
  runs <- unique(vapply(testers, `[[`, character(1), "runs"))
  if ("event patterns" %in% runs) {
    alpha <- unique(vapply(testers, function(t) if (is.null(t$args$alpha)) NA_real_ else t$args$alpha, numeric(1)))
    if (length(runs) != 1L || length(alpha) != 1L) {
      varnel_abort("Trials simulated patient by patient are tested by event testers at one level only.", "value")
    }
    return(runs)
  }
  if (length(runs) != 1L) return("p-values")
  if (runs == "patterns") {
    alpha <- unique(vapply(testers, function(t) t$args$alpha, numeric(1)))
    if (length(alpha) != 1L) return("p-values")
  }
  runs
}

# Simulates n trials of `design` in chunks (NULL: the default size of
# default_chunk_size()) and tallies them for every tester. `step` is called after each chunk with the number of trials done
# (for progress). The trials are drawn natively from a key drawn from R's
# generator (trials_draw.R), so the result depends on the seed only, not on
# `chunk_size` or the threads. The testers' records say how they run
# (engine_path()): when every tester is a shortcut test at one level, the
# trials are drawn, tested and counted by rejection pattern in one native
# pass, and so are closure tests (the few trials that need parametric
# integrals decided in R) and group sequential trials (up to 16
# hypotheses), counted by the analyses of the rejections; otherwise (mixed
# testers) the testers get the p-values of the same trials. All tally the
# same way (tally_patterns()).
# `root` (from design_root()) may be given when it is already known, e.g.
# computed once per scenario of a grid rather than once per task.
# `threads` draw (and test) the trials; the numbers do not depend on them.
# Event-driven trials drawn patient by patient (`design` made by
# patient_trials(), testers of kind "events") are drawn, tested natively
# and tallied a chunk at a time by tally_event_chunk(); their tally holds
# the sums of the analyses' times, patients and events in `extra`.
simulate_tally <- function(design, testers, criteria, n, chunk_size, step = NULL,
                           root = design_root(design), weighted = list(), threads = 1L) {
  if (is_simulator(design)) {
    if (is.null(chunk_size)) chunk_size <- default_chunk_size(trial_width(design))
    return(simulator_tally(design, testers, criteria, n, chunk_size, step, weighted))
  }
  path <- engine_path(testers)
  if (is_patient_trials(design) != (path == "event patterns")) {
    varnel_abort("Trials simulated patient by patient go with event testers only.", "value")
  }
  names <- base::names(design$noncentrality)
  key <- trial_key()
  native <- path != "p-values"
  if (is.null(chunk_size)) {
    chunk_size <- if (path == "event patterns") event_chunk_trials else default_chunk_size(trial_width(design), native)
  }
  tally <- NULL
  # The shortcut path counts every chunk into one native table and tallies
  # it once, after the last chunk: memory stays that of the distinct
  # patterns, with no R objects per chunk (the tallies are whole numbers,
  # so the result is that of tallying chunk by chunk).
  counted <- NULL
  graphs <- lapply(testers, function(t) t$args$graph)
  first <- 0
  for (size in chunk_sizes(n, chunk_size)) {
    chunk <- switch(path,
      "patterns" = {
        counted <- count_patterns(counted, key, first, size, design$noncentrality, root, graphs, testers[[1]]$args$alpha, threads)
        NULL
      },
      "closure patterns" = {
        plans <- lapply(testers, function(t) t$args$plan)
        found <- closure_patterns(plans, key, first, size, design$noncentrality, root, threads)
        tally_patterns(found$rejected, found$counts, criteria, weighted)
      },
      "sequential patterns" = {
        procedures <- lapply(testers, function(t) t$args$procedure)
        found <- draw_sequential_patterns(key, first, size, design$noncentrality, root, procedures, threads)
        rejected <- Map(function(tester, a) tester$outcome(a), testers, found$analysis)
        tally_patterns(rejected, found$counts, criteria, weighted)
      },
      "event patterns" = after_young_collection(tally_event_chunk(key, first, size, design, testers, criteria,
                                                                  weighted, threads)),
      {
        p <- draw_trials(key, first, size, design$noncentrality, root, names, threads)
        tally_trials(p, tester_tests(testers), criteria, weighted)
      }
    )
    if (!is.null(chunk)) tally <- tally_add(tally, chunk)
    first <- first + size
    if (!is.null(step)) step(size)
  }
  if (!is.null(counted)) {
    found <- counted_patterns(counted, graphs)
    tally <- tally_pattern_slices(found$rejected, found$counts, criteria, weighted)
  }
  tally
}

# The shortcut test of each graph of `graphs` (lists with weights and
# transitions) at level `alpha` on trials 0, ..., n - 1 of `design` under
# the key `key`, drawn, tested and counted natively a chunk at a time:
# add(rejected, counts) receives each chunk's distinct joint rejection
# patterns (one matrix per graph) and their counts. Memory is bounded by
# the chunk; the same key gives the same trials to every call, so the
# graph search judges all its candidates on one set of trials.
simulate_patterns <- function(design, graphs, alpha, n, key, add, root = design_root(design),
                              threads = 1L) {
  first <- 0
  for (size in chunk_sizes(n, native_chunk_trials)) {
    found <- draw_patterns(key, first, size, design$noncentrality, root, graphs, alpha, threads)
    add(found$rejected, found$counts)
    first <- first + size
  }
  invisible()
}

# The same for the trials of a user's simulator: each chunk simulated with
# a stream of its own, its p-values tested by every tester.
simulator_tally <- function(sim, testers, criteria, n, chunk_size, step, weighted) {
  sizes <- chunk_sizes(n, chunk_size)
  streams <- task_streams(length(sizes))
  tally <- NULL
  for (k in seq_along(sizes)) {
    p <- simulator_pvalues(sim, sizes[k], streams[[k]])
    tally <- tally_add(tally, tally_trials(p, tester_tests(testers), criteria, weighted))
    if (!is.null(step)) step(sizes[k])
  }
  tally
}

# `value`, once R has collected its young objects: a chunk of patient-level
# trials leaves some megabytes of vectors behind, and left to R's adaptive
# trigger the heap of a long run grows with the number of chunks (by 50 MB
# at 10^6 trials, bench/README.md). A minor collection after each chunk
# frees them and keeps memory flat, at about a millisecond a chunk (a full
# collection took 10 ms).
after_young_collection <- function(value) {
  gc(verbose = FALSE, full = FALSE)
  value
}

# The test functions of testers, function(p) each.
tester_tests <- function(testers) lapply(testers, `[[`, "test")

# The number of statistics of one trial of `trials`: a design's (m, or K * m
# for the stacked analyses of a sequential design) or a simulator's.
trial_width <- function(trials) {
  if (is_simulator(trials)) return(length(trials$names))
  if (is_patient_trials(trials)) return(trials$K * length(trials$names))
  length(trials$noncentrality)
}

# A step function that tells progressr the trials done, at most about 100
# times per run (small chunks would otherwise signal thousands of times).
# The progress bar ends when the caller (`envir`) exits, also on an error
# or an interrupt.
progress_step <- function(n_sim, envir = parent.frame()) {
  signal <- progressr::progressor(steps = n_sim, enable = TRUE, envir = envir)
  every <- n_sim / 100
  done <- pending <- 0
  function(size) {
    done <<- done + size
    pending <<- pending + size
    if (pending >= every || done >= n_sim) {
      signal(amount = pending)
      pending <<- 0
    }
  }
}

# Tallies are exact while every sum stays below 2^53: the sum of squared
# rejection counts per trial reaches n_sim * m^2.
check_tally_limit <- function(n_sim, m) {
  if (n_sim * max(m, 1)^2 > 2^53) {
    varnel_abort(sprintf(
      "`n_sim` is %s; with %d hypotheses at most %s trials can be tallied exactly.",
      format(n_sim), m, format(floor(2^53 / m^2))
    ), "limit")
  }
}
