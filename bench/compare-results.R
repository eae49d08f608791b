# The numbers of two installed builds of varnel, compared with identical():
# a fixed set of calls on fixed seeds, each run in a fresh Rscript process
# per build. Prints one line per call (identical or not; for results that
# differ, how and where), then the adjusted p-values case by case: the
# entries that changed, and whether each build's adjusted p-values agree
# with its decisions (rejected exactly when below alpha).
#
#   Rscript bench/compare-results.R LIB_BEFORE LIB_AFTER
args <- commandArgs(trailingOnly = TRUE)

# The calls: each an expression run after set.seed(1) in a fresh process.
calls <- list(
  power_shortcut = quote({
    d <- design(power = c(H1 = 0.9, H2 = 0.7, H3 = 0.6, H4 = 0.5), corr = 0.4)
    graph_power(list(A = graph_two_doses(), B = graph_bonferroni_holm(rep(0.25, 4))), d,
                n_sim = 3e5, success = list(first = function(r) r[, "H1"]), threads = 2)$table
  }),
  power_closure = quote({
    d <- design(power = c(H1 = 0.9, H2 = 0.7, H3 = 0.6, H4 = 0.5), corr = 0.4)
    graph_power(graph_two_doses(), d, n_sim = 2e4, test = "closure", groups = list(1:2, 3:4),
                tests = c("parametric", "simes"), threads = 1)$table
  }),
  power_sequential = quote({
    d <- design(power = c(H1 = 0.9, H2 = 0.7, H3 = 0.6, H4 = 0.5), corr = 0.4)
    graph_power(graph_two_doses(), d, n_sim = 1e5, sequential = design_sequential(c(0.5, 1)),
                threads = 2)$table
  }),
  grid = quote({
    holm <- graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)))
    bonferroni <- graph(c(0.5, 0.5), matrix(0, 2, 2))
    scenarios <- data.frame(power_H1 = c(0.6, 0.8), power_H2 = 0.7, corr = c(0.3, 0.6))
    as.data.frame(power_grid(list(Holm = holm, Bonferroni = bonferroni), scenarios,
                             n_sim = 2e4, success = "any"))
  }),
  test_shortcut = quote({
    p <- matrix(runif(4e4, 0, 0.05), 1e4, 4)
    graph_test(graph_two_doses(), p, adjusted = TRUE, threads = 1)[c("rejected", "adjusted_p")]
  }),
  test_shortcut_boundary = quote({
    # P-values at the levels the test passes on, give or take a few units in
    # the last place: where the decisions and the ratios p / w round apart.
    g <- graph(c(0.3, 0.2, 0.4, 0.1), rbind(c(0, 0.7, 0.3, 0), c(0.6, 0, 0, 0.4),
                                            c(0, 0.2, 0, 0.8), c(0.5, 0.5, 0, 0)))
    w <- unname(g$weights)
    G <- unname(g$transitions)
    second <- 0.025 * w[2] + 0.025 * w[1] * G[1, 2]
    base <- c(0.001, second, 0.2, 0.3)
    wiggle <- outer(-6:6, 1, function(k, one) 1 + k * .Machine$double.eps)
    p <- t(vapply(wiggle, function(f) base * c(1, f, 1, 1), numeric(4)))
    p <- rbind(p, t(vapply(wiggle, function(f) c(0.025 * w[1] * f, 0.3, 0.4, 0.5), numeric(4))))
    graph_test(g, p, adjusted = TRUE, threads = 1)[c("rejected", "adjusted_p")]
  }),
  test_shortcut_one = quote({
    unclass(graph_test(graph_two_doses(), c(0.01, 0.02, 0.005, 0.3)))[c("rejected", "adjusted_p", "order")]
  }),
  test_closure = quote({
    p <- matrix(runif(2000, 0, 0.05), 500, 4)
    graph_test(graph_two_doses(), p, test = "closure", tests = "simes", adjusted = TRUE)[c("rejected", "adjusted_p")]
  }),
  test_sequential = quote({
    p <- rbind(c(0.02, 0.3, 0.004, 0.2), c(0.001, 0.01, 0.003, 0.02))
    unclass(graph_test(graph_two_doses(), p, sequential = design_sequential(c(0.5, 1))))[
      c("rejected", "adjusted_p", "repeated_p")]
  }),
  closure_weights = quote(graph_weights(graph_two_doses())),
  graph_delete = quote(graph_delete(graph_two_doses(), c("H1", "H3"))),
  steps = quote(unclass(graph_steps(graph_two_doses(), c(0.01, 0.02, 0.005, 0.3)))),
  ci = quote(graph_ci(graph_two_doses(), estimate = c(0.5, 0.3, 0.6, 0.1), se = 0.2)),
  optimize = quote({
    d <- design(power = c(0.9, 0.6, 0.3), corr = 0.3)
    res <- graph_optimize(d, n_sim = 5000, generations = 15, n_validate = 2e4, threads = 1)
    res[c("graph", "search", "validation", "trace", "parameters")]
  }),
  optimize_importance = quote({
    d <- design(power = c(H1 = 0.9, H2 = 0.6, H3 = 0.3), corr = 0.3)
    res <- graph_optimize(d, objective = c(H1 = 2, H2 = 1, H3 = 0.5), n_sim = 5000,
                          generations = 10, n_validate = 0, threads = 1)
    res[c("graph", "search", "trace")]
  }),
  sample_size = quote({
    d <- design_trial(endpoint_continuous(delta = c(0.5, 0.4)), n = 50)
    holm <- graph_bonferroni_holm(c(0.5, 0.5), names = c("H1", "H2"))
    fixed <- graph_fixed_sequence(2, names = c("H1", "H2"))
    ss <- graph_sample_size(list(holm = holm, fixed = fixed), d, target = 0.8, success = "any",
                            n_sim = 2e4, threads = 1)
    ss[c("table", "curve", "tested")]
  }),
  sample_size_closure = quote({
    d <- design_trial(endpoint_continuous(delta = c(0.5, 0.4, 0.3)), n = 50)
    g <- graph_bonferroni_holm(rep(1 / 3, 3), names = c("H1", "H2", "H3"))
    ss <- graph_sample_size(g, d, target = 0.8, success = "all", n_sim = 5000, test = "closure",
                            tests = "simes", threads = 1)
    ss[c("table", "curve")]
  }),
  adjusted_native = quote({
    # Many graphs and trials straight through the routine: the entries the
    # graph update's arithmetic changes.
    out <- list()
    for (m in c(3, 5, 8)) {
      for (k in 1:20) {
        w <- runif(m); w <- w / sum(w)
        G <- matrix(runif(m * m), m, m); diag(G) <- 0; G <- G / rowSums(G)
        p <- matrix(runif(2000 * m, 0, 0.06), 2000, m)
        out[[length(out) + 1]] <- list(p = p, w = w, G = G,
          adjusted = varnel:::graph_shortcut_adjusted(p, w, G, 1L, -1L)$adjusted,
          rejected = varnel:::graph_shortcut_parallel(p, 0.025, w, G, 1L, -1L))
      }
    }
    out
  })
)

if (length(args) >= 1 && args[1] == "--child") {
  suppressPackageStartupMessages(library(varnel))
  set.seed(1)
  value <- eval(calls[[args[2]]])
  saveRDS(value, args[3])
  quit(status = 0)
}

if (length(args) < 2) stop("usage: Rscript bench/compare-results.R LIB_BEFORE LIB_AFTER")
libs <- c(before = args[1], after = args[2])
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")
dir <- tempfile("compare-")
dir.create(dir)

run <- function(build, name) {
  out <- file.path(dir, sprintf("%s-%s.rds", build, name))
  status <- system2(rscript, c(script, "--child", name, out), env = paste0("R_LIBS=", libs[[build]]))
  if (status != 0) stop(name, " failed in ", build)
  readRDS(out)
}

# The largest relative difference between two results' numbers.
largest_difference <- function(a, b) {
  x <- suppressWarnings(as.numeric(unlist(a)))
  y <- suppressWarnings(as.numeric(unlist(b)))
  if (length(x) != length(y)) return(NA_real_)
  ok <- is.finite(x) & is.finite(y)
  if (!any(ok)) return(0)
  max(abs(x[ok] - y[ok]) / pmax(abs(x[ok]), 1e-300))
}

results <- list()
for (name in names(calls)) {
  before <- run("before", name)
  after <- run("after", name)
  results[[name]] <- list(before = before, after = after)
  same <- identical(before, after)
  cat(sprintf("%-22s %s\n", name, if (same) "identical" else
    sprintf("DIFFERS (largest relative difference %.3g)", largest_difference(before, after))))
}

# Adjusted p-values, case by case: changed entries, and agreement with the
# decisions at 0.025 in each build.
consistency <- function(adjusted, rejected) {
  below <- !is.na(adjusted) & adjusted < 0.025
  sum(below != rejected)
}
cat("\nAdjusted p-values of graph_shortcut_adjusted() (60 graphs, 2000 trials each):\n")
cases <- results$adjusted_native
changed <- 0
for (i in seq_along(cases$before)) {
  b <- cases$before[[i]]
  a <- cases$after[[i]]
  diff <- which(b$adjusted != a$adjusted)
  changed <- changed + length(diff)
  for (d in utils::head(diff, if (i <= 3) 2 else 0)) {
    cat(sprintf("  graph %d, entry %d: %.17g -> %.17g\n", i, d, b$adjusted[d], a$adjusted[d]))
  }
}
cat(sprintf("  entries changed: %d of %d\n", changed,
            sum(vapply(cases$after, function(x) length(x$adjusted), numeric(1)))))
cat(sprintf("  disagreements with the decisions at 0.025 (raw routine): before %d, after %d\n",
            sum(vapply(cases$before, function(x) consistency(x$adjusted, x$rejected), numeric(1))),
            sum(vapply(cases$after, function(x) consistency(x$adjusted, x$rejected), numeric(1)))))
for (name in c("test_shortcut", "test_shortcut_boundary")) {
  ts <- results[[name]]
  cat(sprintf("  %s: disagreements before %d, after %d; entries changed %d\n", name,
              consistency(ts$before$adjusted_p, ts$before$rejected),
              consistency(ts$after$adjusted_p, ts$after$rejected),
              sum(ts$before$adjusted_p != ts$after$adjusted_p, na.rm = TRUE)))
  changed <- which(ts$before$adjusted_p != ts$after$adjusted_p)
  moved <- which(ts$before$adjusted_p != ts$after$adjusted_p &
                   (ts$before$adjusted_p < 0.025) != (ts$after$adjusted_p < 0.025))
  cat(sprintf("    of which across alpha (the agreement with the decisions): %d\n", length(moved)))
  for (d in utils::head(union(moved, changed), 6)) {
    cat(sprintf("    entry %d (rejected: %s): %.17g -> %.17g\n", d, ts$after$rejected[d],
                ts$before$adjusted_p[d], ts$after$adjusted_p[d]))
  }
}
