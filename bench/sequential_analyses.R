# Sequential tests with many analyses: the adjusted p-values of one trial
# and graph_boundaries() of the two-dose graph (m = 4) at K = 3 to 10
# equally spaced analyses (O'Brien-Fleming type spending), median of
# `rounds` runs (CPU seconds of this process).
#   Rscript bench/sequential_analyses.R [rounds]
library(varnel)
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1) as.integer(args[1]) else 3L
g <- graph_two_doses()
cpu <- function(expr) {
  t <- system.time(expr)
  t[["user.self"]] + t[["sys.self"]]
}
for (K in c(3L, 4L, 6L, 8L, 10L)) {
  s <- design_sequential(seq_len(K) / K)
  set.seed(K)
  p <- matrix(stats::runif(K * 4, 0, 0.05), K, 4)
  test <- stats::median(replicate(rounds, cpu(graph_test(g, p, sequential = s, adjusted = TRUE))))
  bounds <- stats::median(replicate(rounds, cpu(graph_boundaries(g, s))))
  cat(sprintf("K = %2d: adjusted p-values of one trial %.2f s, graph_boundaries() %.2f s\n", K, test, bounds))
}
