# Scenario grid on one process and on two local worker processes.
# Run from the repository root with the package installed:
#   R_LIBS=.lib Rscript bench/grid.R [rounds]
#
# A grid of 16 scenarios (4 primary powers x 4 correlations) x 2 graphs at
# n_sim = 10^5 and m = 4, timed with plan(sequential) and with
# plan(multisession, workers = 2), alternating in each round. Starting the
# workers (and loading the package in them) is timed on its own. The
# two-worker grid is timed twice: the first full-size grid in the fresh
# workers, and the same grid again on the same workers. The
# framework's overhead per scenario is measured on the same grid with 100
# trials per scenario, and against the engine alone (simulate_tally() on the
# same 16 scenarios, no future).
#
# The socket option "no-delay" is set before the workers start: without it
# the main process's messages to local workers wait about 40 ms each for the
# TCP acknowledgement (Nagle's algorithm).
suppressPackageStartupMessages({
  library(varnel)
  library(future)
})

options(socketOptions = "no-delay")
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[1]) else 5L

h <- c("A1", "A2", "B1", "B2")
graphs <- list(parallel = graph_two_doses(names = h), serial = graph_two_doses(gamma = 0, names = h))
scenarios <- expand.grid(primary = c(0.6, 0.7, 0.8, 0.9), corr = c(0, 0.3, 0.6, 0.9))
scenarios$power_A1 <- scenarios$power_A2 <- scenarios$primary
scenarios$power <- 0.6

run_grid <- function(n_sim) {
  set.seed(2026)
  elapsed <- system.time(grid <- power_grid(graphs, scenarios, n_sim = n_sim))[["elapsed"]]
  list(grid = grid, elapsed = elapsed)
}

# The engine alone: the same kind of draws (L'Ecuyer-CMRG, as in the
# grid's tasks) and tests, no future, no table.
run_engine <- function(n_sim) {
  ns <- asNamespace("varnel")
  criteria <- ns$as_criteria(NULL, h)
  kind <- RNGkind()
  on.exit(RNGkind(kind[1]))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(2026)
  system.time(for (i in seq_len(nrow(scenarios))) {
    d <- design(power = c(scenarios$primary[i], scenarios$primary[i], 0.6, 0.6), corr = scenarios$corr[i], names = h)
    testers <- lapply(graphs, ns$make_tester, alpha = 0.025, setup = ns$test_setup())
    ns$simulate_tally(d, testers, criteria, n_sim, ns$default_chunk_size(4))
  })[["elapsed"]]
}

# CPU seconds each of two workers spends on its batch of the grid's tasks
# (the same batches power_grid() sends), the elapsed time of each batch in
# its worker, and the elapsed time of the whole future_lapply() call: the
# call's time beyond the slower batch is the main session's share (sending
# the batches, starting the futures, collecting the results) plus latency.
worker_cpu <- function(n_sim) {
  ns <- asNamespace("varnel")
  test <- list(kind = "shortcut", threads = 1L)
  plans <- ns$plan_scenarios(scenarios, graphs, n_sim, 0.025, test)
  tasks <- ns$grid_tasks(plans, 1e5)
  streams <- ns$task_streams(length(tasks))
  for (k in seq_along(tasks)) tasks[[k]]$stream <- streams[[k]]
  batches <- lapply(ns$grid_batches(tasks, nbrOfWorkers()), function(b) tasks[b])
  timed <- function(batch) {
    run <- get("run_grid_batch", envir = asNamespace("varnel"))
    start <- proc.time()
    run(batch, list(), function(...) NULL)
    used <- proc.time() - start
    c(cpu = used[["user.self"]] + used[["sys.self"]], elapsed = used[["elapsed"]])
  }
  call <- system.time(
    out <- future.apply::future_lapply(batches, timed, future.seed = TRUE, future.chunk.size = 1)
  )[["elapsed"]]
  out <- do.call(rbind, out)
  list(cpu = out[, "cpu"], main = call - max(out[, "elapsed"]))
}

times <- data.frame(
  serial = numeric(rounds), two_workers = numeric(rounds), two_workers_repeat = numeric(rounds),
  start_up = numeric(rounds), main_share = numeric(rounds),
  engine = numeric(rounds), serial_small = numeric(rounds), two_workers_small = numeric(rounds),
  serial_cpu = numeric(rounds), worker_cpu_max = numeric(rounds), worker_cpu_min = numeric(rounds)
)
cat(sprintf("load average before: %s\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
identical_results <- TRUE
for (r in seq_len(rounds)) {
  plan(sequential)
  times$engine[r] <- run_engine(1e5)
  cpu <- system.time(serial_run <- run_grid(1e5))
  times$serial[r] <- serial_run$elapsed
  times$serial_cpu[r] <- cpu[["user.self"]] + cpu[["sys.self"]]
  times$serial_small[r] <- run_grid(100)$elapsed

  times$start_up[r] <- system.time({
    plan(multisession, workers = 2)
    # load the package in both workers, and run its code there once: a
    # fresh process pays for loading and compiling functions on first use
    invisible(future.apply::future_lapply(1:2, function(i) loadNamespace("varnel"), future.chunk.size = 1))
    run_grid(100)
  })[["elapsed"]]
  times$two_workers_small[r] <- run_grid(100)$elapsed
  parallel_run <- run_grid(1e5)
  times$two_workers[r] <- parallel_run$elapsed
  # the same grid again on the same workers: their R heaps have grown to
  # the size the grid needs (the first full-size grid in a fresh process
  # spends about 0.1 s in the kernel providing that memory)
  repeat_run <- run_grid(1e5)
  times$two_workers_repeat[r] <- repeat_run$elapsed
  cpu <- worker_cpu(1e5)
  times$worker_cpu_max[r] <- max(cpu$cpu)
  times$worker_cpu_min[r] <- min(cpu$cpu)
  times$main_share[r] <- cpu$main
  identical_results <- identical_results && identical(parallel_run$grid, serial_run$grid) &&
    identical(repeat_run$grid, serial_run$grid)
  plan(sequential)
  cat(sprintf("round %d: serial %.2f s, two workers %.2f s, again %.2f s (start-up %.2f s)\n",
              r, times$serial[r], times$two_workers[r], times$two_workers_repeat[r], times$start_up[r]))
}

med <- vapply(times, stats::median, numeric(1))
cat(sprintf("\n%d rounds, medians; %d scenarios x %d graphs, n_sim = 1e5, m = 4\n", rounds, nrow(scenarios), length(graphs)))
cat(sprintf("serial:                   %.2f s\n", med[["serial"]]))
cat(sprintf("two workers:              %.2f s  (%.2fx serial; ratio of medians)\n",
            med[["two_workers"]], med[["two_workers"]] / med[["serial"]]))
cat(sprintf("median of per-round ratios: %.2fx\n", stats::median(times$two_workers / times$serial)))
cat(sprintf("two workers, same grid again on the same workers: %.2f s  (%.2fx; median of per-round ratios %.2fx)\n",
            med[["two_workers_repeat"]], med[["two_workers_repeat"]] / med[["serial"]],
            stats::median(times$two_workers_repeat / times$serial)))
cat(sprintf("main session's share of a two-worker call (call minus the slower batch): %.0f ms\n",
            1000 * med[["main_share"]]))
cat(sprintf("worker start-up:          %.2f s (not included above)\n", med[["start_up"]]))
cat(sprintf("engine alone (serial): %.2f s; framework overhead per scenario, serial: %.1f ms\n",
            med[["engine"]], 1000 * (med[["serial"]] - med[["engine"]]) / nrow(scenarios)))
cat(sprintf("grid at 100 trials per scenario: serial %.1f ms, two workers %.1f ms per scenario\n",
            1000 * med[["serial_small"]] / nrow(scenarios), 1000 * med[["two_workers_small"]] / nrow(scenarios)))
cat(sprintf("CPU: serial run %.2f s; two workers %.2f s and %.2f s on their batches (busiest / serial: %.2fx)\n",
            med[["serial_cpu"]], med[["worker_cpu_max"]], med[["worker_cpu_min"]],
            med[["worker_cpu_max"]] / med[["serial_cpu"]]))
cat(sprintf("identical results on both plans: %s\n", identical_results))
cat(sprintf("load average after: %s\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
