# graph_sample_size() on an event-driven design: the number of patients
# at which a graph reaches a target probability of success, on common
# random numbers. At n patients the design is rebuilt (analysis times,
# events, information fractions, means and correlation of the stacked
# log-rank statistics, boundaries); every trial keeps its standard normal
# vector x, and its statistics at n are x %*% root(n) + mean(n). The
# correlation moves with n, so no trial's rejections are known from other
# sizes: every trial is tested at every size tried.

# What the search needs from an event-driven design: the designs at n
# patients (cached; NULL where the analyses' events cannot be reached),
# the width of a trial (K x m statistics), and the unit of n.
events_size_design <- function(design, names, solve, threads) {
  check_event_design(design)
  event_design_trials(design, names)
  parts <- design$parts
  rates <- parts$enrollment$rate
  n_max <- parts$enrollment$n_max
  capacity <- if (solve == "accrual") sum(rates * parts$enrollment$duration) else Inf
  cache <- new.env(parent = emptyenv())
  at_n <- function(n) {
    key <- format(n, scientific = FALSE)
    if (exists(key, envir = cache, inherits = FALSE)) return(cache[[key]])
    changed <- parts
    # "accrual": the rates fixed, the accrual lasts until the n-th patient;
    # "patients": the accrual's duration fixed, the rates scaled.
    if (solve == "patients") changed$enrollment$rate <- rates * n / n_max
    changed$enrollment$n_max <- n
    built <- if (n > capacity) NULL else {
      tryCatch(build_events_design(changed), varnel_error = function(e) NULL)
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
  list(at_n = at_n, width = length(design$mean), alpha = design$alpha, capacity = capacity,
       unit = if (solve == "accrual") "patients (rates fixed)" else "patients (accrual duration fixed)")
}

# A searcher (see size_searcher()) for one graph of an event-driven design:
# every trial tested at every size; NULL designs (too few patients for
# the analyses' events) fall short of any target. Trial t keeps its
# standard normals (the native draws of the key of `trials`) at every size.
events_size_searcher <- function(trials, at_n, graph, measure, chunk_size, names) {
  n_sim <- trials$n
  cache <- new.env(parent = emptyenv())
  testers <- new.env(parent = emptyenv())
  tested <- 0
  evaluate <- function(n, rows = n_sim) {
    key <- paste(rows, n)
    if (!is.null(cache[[key]])) return(cache[[key]])
    a <- at_n(n)
    out <- if (is.null(a)) list(estimate = 0, se = 0) else {
      tkey <- format(n, scientific = FALSE)
      if (is.null(testers[[tkey]])) assign(tkey, make_tester(graph, a$alpha, a$setup), envir = testers)
      r <- stacked_rows(trials, rows, a$root, a$mean, testers[[tkey]], chunk_size)
      colnames(r) <- names
      v <- measure(r)
      tested <<- tested + rows
      mean_se(sum(v), sum(v * v), rows)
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
