# Speed and memory of the intersection weight table on random valid graphs.
suppressPackageStartupMessages({
  library(varnel)
  library(bench)
})

random_valid_graph <- function(m) {
  w <- runif(m)
  G <- matrix(runif(m * m), m, m)
  diag(G) <- 0
  list(w = w / sum(w), G = G / rowSums(G))
}

peak_rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}

args <- commandArgs(trailingOnly = TRUE)
ms <- if (length(args) >= 1) as.integer(strsplit(args[1], ",")[[1]]) else c(8L, 12L, 14L, 16L, 18L)

set.seed(1)
rows <- list()
for (m in ms) {
  g <- random_valid_graph(m)
  before <- peak_rss_mb()
  t <- bench::mark(varnel:::calc_local_weights(g$w, g$G), iterations = 5, check = FALSE,
                   filter_gc = FALSE)
  result_mb <- (2^m - 1) * 2 * m * 8 / 2^20
  rows[[length(rows) + 1]] <- data.frame(
    m = m,
    rows = 2^m - 1,
    median_s = as.numeric(t$median),
    r_alloc_mb = as.numeric(t$mem_alloc) / 2^20,
    result_mb = result_mb,
    peak_rss_growth_mb = max(0, peak_rss_mb() - before)
  )
}
res <- do.call(rbind, rows)
cat(sprintf("Intersection weights, %s, %s\n", R.version.string, format(Sys.Date())))
print(format(res, digits = 3), row.names = FALSE)

# Parametric closure of one trial: m = 8 in two parametric groups of four
# with correlation 0.5 within each, adjusted p-values included. Several
# random graphs and p-values; the median time of three calls each.
parametric_case <- function(seed) {
  set.seed(seed)
  list(graph = graph_random(8), p = sort(runif(8, 0, 0.06))[sample(8)])
}
time_call <- function(f, times = 3) median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], 0))
# The parametric constants are remembered for the session once found; a
# "cold" run forgets them first, as the first call of a session meets them.
forget_constants <- function() {
  ns <- asNamespace("varnel")
  if (exists("forget_parametric_constants", ns)) ns$forget_parametric_constants()
}
cold <- function(f) function() {
  forget_constants()
  f()
}
groups <- list(1:4, 5:8)
rows <- list()
for (seed in 1:5) {
  case <- parametric_case(seed)
  run <- function() graph_test(case$graph, case$p, test = "closure", groups = groups, tests = "parametric", corr = 0.5)
  res <- run()
  rows[[length(rows) + 1]] <- data.frame(
    seed = seed, elapsed_s = time_call(run), rejected = sum(res$rejected),
    smallest_adjusted = min(res$adjusted_p)
  )
}
cat("\nParametric closure, m = 8, groups 1:4 and 5:8, corr 0.5, one trial with adjusted p-values\n")
print(format(do.call(rbind, rows), digits = 4), row.names = FALSE)

# Accuracy of those adjusted p-values against the closure computed from its
# definition with reference integrals: bivariate by TVPACK, larger by Miwa
# on 4096 grid points; the reference itself is checked on the largest
# intersections against Genz-Bretz with abseps 1e-10.
reference_union <- function(x, corr, algorithm = NULL) {
  if (length(x) == 1L) return(x)
  if (is.null(algorithm)) algorithm <- if (length(x) == 2L) mvtnorm::TVPACK() else mvtnorm::Miwa(steps = 4096)
  1 - as.numeric(mvtnorm::pmvnorm(upper = qnorm(x, lower.tail = FALSE), corr = corr, algorithm = algorithm))
}
reference_adjusted <- function(g, p, groups, corr) {
  table <- graph_weights(g)
  m <- length(p)
  R <- matrix(corr, m, m)
  diag(R) <- 1
  adjusted <- numeric(m)
  for (J in seq_len(nrow(table))) {
    w <- table[J, m + seq_len(m)]
    q <- Inf
    for (idx in groups) {
      pos <- idx[w[idx] > 0]
      if (!length(pos)) next
      t <- min(p[pos] / w[pos])
      q <- min(q, reference_union(t * w[pos], R[pos, pos, drop = FALSE]) / sum(w[pos]))
    }
    inside <- table[J, seq_len(m)] == 1
    adjusted[inside] <- pmax(adjusted[inside], q)
  }
  pmin(adjusted, 1)
}
worst <- 0
for (seed in 1:5) {
  case <- parametric_case(seed)
  res <- graph_test(case$graph, case$p, test = "closure", groups = groups, tests = "parametric", corr = 0.5)
  reference <- reference_adjusted(case$graph, case$p, groups, 0.5)
  worst <- max(worst, abs(res$adjusted_p - reference))
  if (!identical(unname(res$rejected), reference < 0.025)) cat("decisions differ from the reference, seed", seed, "\n")
}
R <- matrix(0.5, 4, 4)
diag(R) <- 1
set.seed(2)
check <- vapply(1:4, function(i) {
  x <- runif(4, 0.001, 0.02)
  set.seed(i)
  fine <- reference_union(x, R, mvtnorm::GenzBretz(maxpts = 5e7, abseps = 1e-10, releps = 0))
  abs(fine - reference_union(x, R))
}, numeric(1))
cat(sprintf("Largest |adjusted p - reference|: %.2g; Miwa(4096) vs Genz-Bretz(abseps 1e-10), 4 dimensions: %.2g\n",
            worst, max(check)))

# Parametric closure inside a simulation: 10^4 trials of the same design.
set.seed(9)
g <- graph_random(8)
sim <- function() { set.seed(1); graph_power(g, noncentrality = rep(2, 8), corr = 0.5, n_sim = 1e4, test = "closure",
                               groups = groups, tests = "parametric", threads = 1, progress = FALSE) }
cat(sprintf("\ngraph_power(), parametric closure, m = 8, 10^4 trials: %.2f s\n", time_call(sim, 1)))

# Closure power, 10^4 trials, two groups: m = 4 (the two-dose graph, groups
# {H1, H2} and {H3, H4}) and m = 8 (a random graph, groups of four), Simes
# and parametric (correlation 0.5) groups, one thread. Three ways on the
# same trials: "R" tests the drawn p-values with the R closure
# (closure_reject_r(), the tests' oracle), "decisions" with the native
# decisions on p-values (closure_decisions(), the engine's path before the
# one-pass routine), "one pass" is the engine's path now
# (simulate_closure_patterns(): drawn, decided and counted natively). The
# shortcut test on the same trials for scale, and the peer package's times
# from issue 32 (measured there on this machine; the peer is not installed
# here). Each time is the median of three runs; the plan's set-up (the
# parametric constants) is part of every run, found anew ("cold") except in
# the column "warm_s", where the session has them from an earlier call.
power_case <- function(m) {
  if (m == 4) return(list(graph = graph_two_doses(), groups = list(1:2, 3:4)))
  set.seed(9)
  list(graph = graph_random(8), groups = list(1:4, 5:8))
}
peer_s <- c("4 simes" = 1.40, "4 parametric" = 0.455, "8 simes" = 1.91, "8 parametric" = 8.69)
closure_power <- function(case, tests, test = "closure") {
  m <- length(case$graph$weights)
  set.seed(1)
  if (test == "shortcut") {
    return(graph_power(case$graph, noncentrality = rep(2, m), corr = 0.5, n_sim = 1e4, threads = 1, progress = FALSE))
  }
  graph_power(case$graph, noncentrality = rep(2, m), corr = 0.5, n_sim = 1e4, test = "closure",
              groups = case$groups, tests = tests, threads = 1, progress = FALSE)
}
# Runs f() with the engine on p-values (as before the one-pass routine),
# deciding with the R closure when `r_decisions`.
with_swapped <- function(f, r_decisions) {
  ns <- asNamespace("varnel")
  saved <- list(engine_path = get("engine_path", ns), closure_reject = get("closure_reject", ns))
  swap <- function(name, value) {
    unlockBinding(name, ns)
    assign(name, value, envir = ns)
    lockBinding(name, ns)
  }
  swap("engine_path", function(testers) "p-values")
  if (r_decisions) swap("closure_reject", function(plan, p, threads = 1L) ns$closure_reject_r(plan, p))
  on.exit(for (name in names(saved)) swap(name, saved[[name]]))
  f()
}
rows <- list()
for (m in c(4, 8)) {
  case <- power_case(m)
  shortcut_s <- time_call(function() closure_power(case, NULL, "shortcut"))
  for (tests in c("simes", "parametric")) {
    one_pass_s <- time_call(cold(function() closure_power(case, tests)))
    warm_s <- time_call(function() closure_power(case, tests))
    decisions_s <- with_swapped(function() time_call(cold(function() closure_power(case, tests))), FALSE)
    r_s <- with_swapped(function() time_call(cold(function() closure_power(case, tests))), TRUE)
    setup_s <- time_call(cold(function() {
      varnel:::closure_plan(case$graph, 0.025, case$groups, tests, if (tests == "parametric") 0.5)
    }))
    power <- closure_power(case, tests)$power
    same <- identical(power, with_swapped(function() closure_power(case, tests)$power, TRUE)) &&
      identical(power, with_swapped(function() closure_power(case, tests)$power, FALSE))
    peer <- peer_s[[paste(m, tests)]]
    rows[[length(rows) + 1]] <- data.frame(
      m = m, tests = tests, R_s = r_s, decisions_s = decisions_s, one_pass_s = one_pass_s,
      setup_s = setup_s, warm_s = warm_s, over_R = one_pass_s / r_s, shortcut_s = shortcut_s,
      over_shortcut = one_pass_s / shortcut_s, warm_over_shortcut = warm_s / shortcut_s,
      peer_s = peer, over_peer = one_pass_s / peer,
      identical = same
    )
  }
}
cat("\nClosure power, 10^4 trials, two groups, one thread: R closure, native decisions, one native pass\n")
print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)

# Closure against the shortcut on the same trials, in CPU time (user +
# system, the least of 5 runs of 5 calls each, per call; CPU time is
# steadier than elapsed time on a loaded machine, and five calls a run
# bring the timer's 1 ms steps down to 0.2 ms), one thread, the cases
# above: graph_power() with 10^4 trials (the plan's set-up included, as a
# user meets it, and without it), and the native passes alone with 10^5
# trials per microsecond of a trial (simulate_closure_patterns() through
# closure_patterns() against simulate_shortcut_patterns()). Both passes
# decide on the z scale where they can (the closure when every group is
# fixed or parametric); the closure's Simes groups take the p-values.
cpu_time <- function(f, times = 5, calls = 5) {
  min(vapply(seq_len(times), function(i) {
    t <- system.time(for (k in seq_len(calls)) f())
    t[["user.self"]] + t[["sys.self"]]
  }, 0)) / calls
}
native_root <- function(m) {
  R <- matrix(0.5, m, m)
  diag(R) <- 1
  t(chol(R))
}
rows <- list()
for (m in c(4, 8)) {
  case <- power_case(m)
  root <- native_root(m)
  key <- c(1, 2, 3, 4)
  shortcut_pass <- function() {
    varnel:::simulate_shortcut_patterns(key, 0, 1e5, rep(2, m), root, 0.025, cbind(unname(case$graph$weights)),
                                        unname(case$graph$transitions), 1L, -1L)
  }
  for (tests in c("simes", "parametric")) {
    plan <- varnel:::closure_plan(case$graph, 0.025, case$groups, tests, if (tests == "parametric") 0.5)
    closure_pass <- function() varnel:::closure_patterns(list(plan), key, 0, 1e5, rep(2, m), root, 1L)
    setup_s <- cpu_time(cold(function() {
      varnel:::closure_plan(case$graph, 0.025, case$groups, tests, if (tests == "parametric") 0.5)
    }))
    shortcut_s <- cpu_time(function() closure_power(case, NULL, "shortcut"))
    closure_s <- cpu_time(cold(function() closure_power(case, tests)))
    shortcut_us <- cpu_time(shortcut_pass) * 10
    closure_us <- cpu_time(closure_pass) * 10
    rows[[length(rows) + 1]] <- data.frame(
      m = m, tests = tests, shortcut_s = shortcut_s, closure_s = closure_s, setup_s = setup_s,
      over_shortcut = closure_s / shortcut_s,
      shortcut_us = shortcut_us, closure_us = closure_us, native_ratio = closure_us / shortcut_us
    )
  }
}
cat("\nClosure against the shortcut, one thread, CPU time: graph_power() at 10^4 trials, native passes per trial\n")
print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)

# The parametric set-up alone: the constants of the m = 8 plan above (two
# groups of four, correlation 0.5), found natively (parametric_brackets(),
# one-dimensional integrals of the one-factor structure) and by R's search
# on mvtnorm's integrals (every row left to R, as before the native
# search), interleaved in one run; CPU time (user) of closure_plan(), three
# runs each.
local({
  case <- power_case(8)
  ns <- asNamespace("varnel")
  native_brackets <- get("parametric_brackets", ns)
  swap <- function(value) {
    unlockBinding("parametric_brackets", ns)
    assign("parametric_brackets", value, envir = ns)
    lockBinding("parametric_brackets", ns)
  }
  on.exit(swap(native_brackets))
  r_only <- function(weights, corr, alpha, num_threads = 1L) matrix(NA_real_, nrow(weights), 2L)
  plan_s <- function() {
    forget_constants()
    system.time(varnel:::closure_plan(case$graph, 0.025, case$groups, "parametric", 0.5))[["user.self"]]
  }
  times <- replicate(3, {
    swap(r_only)
    r <- plan_s()
    swap(native_brackets)
    c(r = r, native = plan_s())
  })
  cat(sprintf("\nParametric set-up, m = 8, CPU s (3 runs): R search %s; native %s\n",
              paste(sprintf("%.3f", times["r", ]), collapse = " "),
              paste(sprintf("%.3f", times["native", ]), collapse = " ")))
})
