# Speed of the closure test's adjusted p-values: one trial with Simes
# groups at m = 8, 12 and 16 (graph_test() as users call it, the plan
# included, and the adjusted p-values alone, natively and by the plain R
# closure that the tests keep as oracle), and 10^4 trials at m = 4 and 8.
#
# Graphs: graph_random() on a fixed seed, two Simes groups of m / 2;
# p-values uniform on [0, 0.05]; one thread. Each round runs every case
# once in turn; medians are reported.
#
# Usage: Rscript bench/closure_adjusted.R [rounds]
suppressPackageStartupMessages(library(varnel))

args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1) as.integer(args[1]) else 5L

setting <- function(m, n) {
  set.seed(m)
  g <- graph_random(m)
  groups <- list(seq_len(m / 2), m / 2 + seq_len(m / 2))
  p <- matrix(runif(n * m, 0, 0.05), n, m)
  plan <- varnel:::closure_plan(g, 0.025, groups, "simes", NULL)
  list(g = g, groups = groups, p = p, plan = plan)
}

cases <- list()
for (m in c(8, 12, 16)) {
  s <- setting(m, 1)
  cases[[sprintf("m = %d, one trial, graph_test()", m)]] <- local({
    s <- s
    function() graph_test(s$g, s$p[1, ], test = "closure", groups = s$groups, tests = "simes", threads = 1)
  })
  cases[[sprintf("m = %d, one trial, adjusted p-values (native)", m)]] <- local({
    s <- s
    function() varnel:::closure_adjusted_native(s$plan, s$p, 1L)
  })
  cases[[sprintf("m = %d, one trial, adjusted p-values (R closure)", m)]] <- local({
    s <- s
    function() varnel:::closure_adjusted(s$plan, s$p)
  })
}
for (m in c(4, 8)) {
  s <- setting(m, 1e4)
  cases[[sprintf("m = %d, 10^4 trials, adjusted p-values (native)", m)]] <- local({
    s <- s
    function() varnel:::closure_adjusted_native(s$plan, s$p, 1L)
  })
  cases[[sprintf("m = %d, 10^4 trials, adjusted p-values (R closure)", m)]] <- local({
    s <- s
    function() varnel:::closure_adjusted(s$plan, s$p)
  })
}

seconds <- matrix(NA_real_, rounds, length(cases), dimnames = list(NULL, names(cases)))
for (r in seq_len(rounds)) {
  for (case in names(cases)) seconds[r, case] <- system.time(cases[[case]]())[["elapsed"]]
}

cat(sprintf("Closure adjusted p-values, Simes groups, medians of %d interleaved rounds\n\n", rounds))
cat("| case | seconds |\n|---|---|\n")
for (case in names(cases)) cat(sprintf("| %s | %.4f |\n", case, median(seconds[, case])))
