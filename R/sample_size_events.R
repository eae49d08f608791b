# graph_sample_size() on an event-driven design: the patients, the accrual
# or the number of events at which a graph reaches a target probability of
# success, on common random numbers. At size n the design is rebuilt
# (analysis times, events, information fractions, means and correlation of
# the stacked log-rank statistics, boundaries). With the normal
# approximation every trial keeps its standard normal vector x, and its
# statistics at n are x %*% root(n) + mean(n); patient by patient, every
# size simulates the same trials (one generator state for all sizes, so
# trial t has the same stream at every n). The correlation moves with n,
# so no trial's rejections are known from other sizes: every trial is
# tested at every size tried.
#
# Solving for events scales every analysis triggered by a count of events
# by one factor, n being the count of the last of them (the final
# analysis' events as a statistician states them): the design keeps the
# ratios of its event counts, so its information fractions and the spending
# at its interim analyses stay as planned, and an interim triggered by
# another endpoint keeps its place relative to the final analysis (the
# other counts rounded to whole events). Scaling the last trigger alone
# would move the interims' fractions with n.

# What the search needs from an event-driven design: the designs at n
# (cached; NULL where the analyses' events cannot be reached), the width of
# a trial (K x m statistics), the largest n the constraints allow, what
# bounds it, and the unit of n.
events_size_design <- function(design, names, solve, threads) {
  check_event_design(design)
  event_design_trials(design, names)
  change <- events_size_change(design$parts, solve)
  cache <- new.env(parent = emptyenv())
  at_n <- function(n) {
    key <- format(n, scientific = FALSE)
    if (exists(key, envir = cache, inherits = FALSE)) return(cache[[key]])
    built <- if (n > change$capacity) NULL else {
      tryCatch(build_events_design(change$apply(n)), varnel_error = function(e) NULL)
    }
    out <- if (is.null(built)) NULL else {
      trials <- event_design_trials(built, names)$design$stacked
      staged <- sequential_setup(built, names)
      list(design = built, mean = trials$noncentrality, root = corr_root(trials$corr),
           setup = test_setup("shortcut", threads, sequential = staged), alpha = built$alpha)
    }
    assign(key, out, envir = cache)
    out
  }
  list(at_n = at_n, width = length(design$mean), alpha = design$alpha, capacity = change$capacity,
       bound = change$bound, unit = change$unit, total_at = change$total_at)
}

# How n changes the design's parts (`apply(n)`), the largest n that the
# design's constraints allow (`capacity`) and what sets it (`bound`).
# "accrual": the rates fixed, the accrual lasts until the n-th patient (at
# most the patients the enrollment's pieces bring); "patients": the
# accrual's duration fixed, the rates scaled to bring n; "events": the
# patients fixed, the event counts scaled (n the last count), at most the
# events those patients can have.
events_size_change <- function(parts, solve) {
  enr <- parts$enrollment
  if (solve != "events") {
    capacity <- if (solve == "accrual") sum(enr$rate * enr$duration) else Inf
    return(list(
      capacity = capacity, total_at = function(n) n,
      bound = if (is.finite(capacity)) {
        sprintf("the %s patients the enrollment's pieces bring (rates x durations)", format(capacity, scientific = FALSE))
      } else "`max_n`",
      unit = if (solve == "accrual") "patients (rates fixed)" else "patients (accrual duration fixed)",
      apply = function(n) {
        changed <- parts
        if (solve == "patients") changed$enrollment$rate <- enr$rate * n / enr$n_max
        changed$enrollment$n_max <- n
        changed
      }
    ))
  }
  counted <- which(vapply(parts$analyses, function(a) !is.na(a$events), NA))
  if (!length(counted)) {
    varnel_abort(
      "`solve = \"events\"` needs an analysis triggered by a number of events (analysis_events(events = ...)); the design's analyses are triggered by fractions or calendar time only.",
      "value"
    )
  }
  last <- counted[length(counted)]
  planned <- parts$analyses[[last]]$events
  scaled <- size_change(parts, "events", Inf)
  trigger <- parts$analyses[[last]]
  list(
    capacity = floor(scaled$upper * planned),
    bound = sprintf("the events %s patients can have", format(enr$n_max, scientific = FALSE)),
    unit = sprintf("%s events%s at analysis %d (other event counts in proportion, %s patients)",
                   trigger$endpoint, if (is.null(trigger$population)) "" else paste(" in", trigger$population),
                   last, format(enr$n_max, scientific = FALSE)),
    total_at = function(n) rep(enr$n_max, length(n)),
    # Whole numbers of events, as trials count them: the others rounded.
    apply = function(n) {
      changed <- parts
      for (k in counted) {
        changed$analyses[[k]]$events <- if (k == last) n else max(1, round(parts$analyses[[k]]$events * n / planned))
      }
      changed
    }
  )
}

# A searcher (see size_searcher()) for one graph of an event-driven design
# in the normal approximation: every trial tested at every size; NULL
# designs (too few patients for the analyses' events) fall short of any
# target. Trial t keeps its standard normals (the native draws of the key
# of `trials`) at every size.
events_size_searcher <- function(trials, at_n, graph, measure, chunk_size, names) {
  n_sim <- trials$n
  testers <- new.env(parent = emptyenv())
  evaluate_at <- function(a, n, rows) {
    tkey <- format(n, scientific = FALSE)
    if (is.null(testers[[tkey]])) assign(tkey, make_tester(graph, a$alpha, a$setup), envir = testers)
    r <- stacked_rows(trials, rows, a$root, a$mean, testers[[tkey]], chunk_size)
    colnames(r) <- names
    v <- measure$fn(r)
    mean_se(sum(v), sum(v * v), rows)
  }
  cached_searcher(at_n, evaluate_at, n_sim)
}

# A searcher for one graph of an event-driven design simulated patient by
# patient: at every size graph_power(simulation = "patients") on the design
# rebuilt there, from one generator state (`seed`, drawn once from the
# session's generator), so that every size simulates the same trials (the
# first `rows` trials of a run are those of any longer run).
patients_size_searcher <- function(seed, n_sim, at_n, graph, measure, threads) {
  label <- measure$label
  success <- if (label == "expected") NULL else list(target = measure$criterion)
  evaluate_at <- function(a, n, rows) {
    pw <- with_fixed_seed(
      graph_power(list(graph = graph), a$design, n_sim = rows, success = success, threads = threads,
                  progress = FALSE, simulation = "patients"),
      seed = seed
    )
    row <- pw$table[pw$table$graph == "graph" & pw$table$measure == if (label == "expected") "expected" else "target", ]
    list(estimate = row$estimate, se = row$se)
  }
  cached_searcher(at_n, evaluate_at, n_sim)
}

# The evaluations of a searcher that tests every trial at every size,
# cached by (rows, n); NULL designs fall short of any target.
cached_searcher <- function(at_n, evaluate_at, n_sim) {
  cache <- new.env(parent = emptyenv())
  tested <- 0
  evaluate <- function(n, rows = n_sim) {
    key <- paste(rows, n)
    if (!is.null(cache[[key]])) return(cache[[key]])
    a <- at_n(n)
    out <- if (is.null(a)) list(estimate = 0, se = 0) else {
      tested <<- tested + rows
      evaluate_at(a, n, rows)
    }
    assign(key, out, envir = cache)
    out
  }
  list(evaluate = evaluate, focus = function(a, b) invisible(), tested = function() tested)
}

# Rejections of the first `rows` trials of `trials`, whose statistics are
# their normals %*% root + mean, drawn natively a chunk at a time.
stacked_rows <- function(trials, rows, root, mean, tester, chunk_size) {
  out <- NULL
  first <- 0
  for (size in chunk_sizes(rows, chunk_size)) {
    p <- draw_trials(trials$key, first, size, mean, root, base::names(mean), trials$threads)
    r <- tester$test(p)
    out <- if (is.null(out)) matrix(FALSE, rows, ncol(r)) else out
    out[first + seq_len(size), ] <- r
    first <- first + size
  }
  out
}

# The design of each graph at its size (at the largest size allowed when
# the target is not reached: the closest design), with what its analyses'
# times are set by, so that a binding follow-up or gap shows.
events_sized_designs <- function(table, at_n, max_n) {
  lapply(stats::setNames(seq_len(nrow(table)), table$graph), function(i) {
    n <- if (table$reached[i]) table$n[i] else max_n
    a <- at_n(n)
    if (is.null(a)) NULL else a$design
  })
}
