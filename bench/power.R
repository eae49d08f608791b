# Speed and memory of graph_power() against the floor of a power simulation
# in R: drawing the normal numbers, applying the correlation and turning
# them into p-values, measured in the same run.
#
# Reference scenario: equal weights 1/m, transitions 1/(m - 1) off the
# diagonal, marginal power 0.8 at one-sided alpha = 0.025, correlation 0.5
# between all pairs. The second graph of the two-graph runs passes each
# hypothesis' level on to the next one in a ring.
#
# Usage: Rscript bench/power.R [n_sim,n_sim,...] [m,m,...] [rounds]
# (defaults: 10^6 and 10^7 trials; m = 4, 8, 16; 5 rounds, 3 at 10^7)
suppressPackageStartupMessages(library(varnel))

args <- commandArgs(trailingOnly = TRUE)
n_sims <- if (length(args) >= 1) as.numeric(strsplit(args[1], ",")[[1]]) else c(1e6, 1e7)
ms <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(4L, 8L, 16L)
rounds_given <- if (length(args) >= 3) as.integer(args[3]) else NA_integer_
rscript <- file.path(R.home("bin"), "Rscript")

reference_graph <- function(m) {
  transitions <- matrix(1 / (m - 1), m, m)
  diag(transitions) <- 0
  graph(rep(1 / m, m), transitions)
}

ring_graph <- function(m) {
  transitions <- matrix(0, m, m)
  transitions[cbind(seq_len(m), c(seq_len(m)[-1], 1L))] <- 1
  graph(rep(1 / m, m), transitions)
}

# Times (seconds) of the functions in `fs`, called once each in turn in
# every round, so that the shared machine's slow spells hit all alike:
# medians of the elapsed times, with those of the CPU times (user and
# system, all threads of the process) as attribute "cpu", which a loaded
# machine distorts less.
interleaved_seconds <- function(fs, rounds) {
  t <- cpu <- matrix(NA_real_, rounds, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(rounds)) {
    for (f in names(fs)) {
      s <- system.time(fs[[f]]())
      t[r, f] <- s[["elapsed"]]
      cpu[r, f] <- s[["user.self"]] + s[["sys.self"]]
    }
  }
  structure(apply(t, 2, stats::median), cpu = apply(cpu, 2, stats::median))
}

# Peak resident memory (VmHWM, MB) of a fresh R process that runs `code`
# after loading the package, and its baseline before `code`.
peak_memory <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(varnel))",
    "vm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
    "base <- vm()",
    sprintf("elapsed <- system.time({%s})[['elapsed']]", code),
    "cat(base, vm(), elapsed, '\\n')"
  ), script)
  out <- system2(rscript, script, stdout = TRUE)
  stats::setNames(as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]]), c("baseline", "peak", "seconds"))
}

# The floor: n trials of p-values from rnorm, the product with the root of
# the correlation matrix and pnorm, with nothing else.
floor_pvalues <- function(n, mu, root) {
  m <- length(mu)
  stats::pnorm(matrix(stats::rnorm(n * m), n, m) %*% root + rep(mu, each = n), lower.tail = FALSE)
}

set.seed(1)
speed <- list()
for (n_sim in n_sims) for (m in ms) {
  rounds <- if (is.na(rounds_given)) (if (n_sim > 1e6) 3L else 5L) else rounds_given
  d <- design(power = 0.8, corr = 0.5, alpha = 0.025, m = m)
  root <- varnel:::corr_root(d$corr)
  mu <- d$noncentrality
  one <- reference_graph(m)
  two <- list(reference = one, ring = ring_graph(m))
  chunk <- varnel:::default_chunk_size(m)
  # The test alone: the native shortcut test of the reference graph on the
  # same number of trials, drawn beforehand (natively), in graph_power()'s
  # chunks, on 2 threads.
  drawn <- varnel:::draw_trials(c(1, 2, 3, 4), 0, min(n_sim, chunk), mu, root, threads = 2L)
  chunks <- varnel:::chunk_sizes(n_sim, chunk)
  power_on <- function(g, threads) function() graph_power(g, design = d, n_sim = n_sim, progress = FALSE, threads = threads)
  t <- interleaved_seconds(list(
    floor = function() floor_pvalues(n_sim, mu, root),
    floor_chunked = function() for (size in chunks) floor_pvalues(size, mu, root),
    test_alone = function() for (size in chunks) varnel:::shortcut_reject(one, drawn[seq_len(size), , drop = FALSE], 0.025, 2L),
    one_t1 = power_on(one, 1L), one_t2 = power_on(one, 2L),
    two_t1 = power_on(two, 1L), two_t2 = power_on(two, 2L)
  ), rounds)
  speed[[length(speed) + 1]] <- data.frame(
    m = m, n_sim = n_sim, floor_s = t[["floor"]], floor_chunked_s = t[["floor_chunked"]],
    test_alone_s = t[["test_alone"]],
    one_1t_s = t[["one_t1"]], one_2t_s = t[["one_t2"]], two_1t_s = t[["two_t1"]], two_2t_s = t[["two_t2"]],
    one_2t_over_floor = t[["one_t2"]] / t[["floor"]], one_2t_over_test = t[["one_t2"]] / t[["test_alone"]],
    two_threads_over_one = t[["one_t2"]] / t[["one_t1"]],
    cpu_one_2t_over_test = attr(t, "cpu")[["one_t2"]] / attr(t, "cpu")[["test_alone"]]
  )
}
speed <- do.call(rbind, speed)

# Closure (Simes) against the shortcut at m = 4, n_sim = 10^5, for the
# reference graph (Holm's) and graph_two_doses().
closure <- NULL
if (exists("closure_tester", envir = asNamespace("varnel"), inherits = FALSE)) {
  d <- design(power = 0.8, corr = 0.5, alpha = 0.025, m = 4)
  closure_graphs <- list(reference = reference_graph(4), two_doses = graph_two_doses())
  fs <- list()
  for (label in names(closure_graphs)) {
    fs[[paste(label, "shortcut")]] <- local({
      g <- closure_graphs[[label]]
      function() graph_power(g, design = d, n_sim = 1e5, progress = FALSE)
    })
    fs[[paste(label, "closure")]] <- local({
      g <- closure_graphs[[label]]
      function() graph_power(g, design = d, n_sim = 1e5, test = "closure", tests = "simes", progress = FALSE)
    })
  }
  t <- interleaved_seconds(fs, 5L)
  closure <- do.call(rbind, lapply(names(closure_graphs), function(label) {
    shortcut <- t[[paste(label, "shortcut")]]
    simes <- t[[paste(label, "closure")]]
    data.frame(graph = label, m = 4, n_sim = 1e5, shortcut_s = shortcut, simes_closure_s = simes, ratio = simes / shortcut)
  }))
}

memory <- do.call(rbind, lapply(ms, function(m) do.call(rbind, lapply(c(1e5, 1e7), function(n) {
  code <- sprintf(
    "d <- design(power = 0.8, corr = 0.5, m = %d); g <- graph(rep(1 / %d, %d), (matrix(1, %d, %d) - diag(%d)) / %d); set.seed(1); graph_power(g, design = d, n_sim = %.0f, progress = FALSE)",
    m, m, m, m, m, m, m - 1L, n
  )
  v <- peak_memory(code)
  data.frame(m = m, n_sim = n, baseline_mb = v[["baseline"]], peak_mb = v[["peak"]], seconds = v[["seconds"]])
}))))

md_table <- function(x, digits = 3) {
  cells <- vapply(x, function(col) if (is.numeric(col)) format(signif(col, digits), big.mark = ",", scientific = FALSE, trim = TRUE) else as.character(col), character(nrow(x)))
  dim(cells) <- dim(x)
  cat("|", paste(names(x), collapse = " | "), "|\n")
  cat("|", paste(rep("---", ncol(x)), collapse = " | "), "|\n")
  for (i in seq_len(nrow(x))) cat("|", paste(cells[i, ], collapse = " | "), "|\n")
  cat("\n")
}

cat(sprintf("graph_power() against the floor (rnorm, %%*%% root, pnorm), on all trials at once and in graph_power()'s chunks; medians of interleaved rounds (%s); 2 threads for the test alone; the last column is the ratio of CPU times (all threads)\n\n",
            if (is.na(rounds_given)) "5 at 10^6 trials, 3 at 10^7" else rounds_given))
md_table(speed)
if (is.null(closure)) {
  cat("Closure test: closure_tester() is not available in this build; skipped.\n\n")
} else {
  cat("Closure (Simes) against shortcut power, m = 4\n\n")
  md_table(closure)
}
cat("Peak resident memory (VmHWM) of a fresh R process, n_sim = 10^5 and 10^7\n\n")
md_table(memory)
