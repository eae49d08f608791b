# Speed of graph_test() on many trials: the shortcut test's decisions and
# adjusted p-values, and the closure test's decisions (Bonferroni,
# parametric, Simes) and Simes adjusted p-values.
#
# Trials: 4 hypotheses of graph_two_doses(), p-values of one-sided z tests
# with marginal power 0.8 at alpha = 0.025 and correlation 0.5, one thread
# for the native test. Each round runs every case once in turn, so that
# the shared machine's slow spells hit all alike; medians are reported.
#
# Usage: Rscript bench/graph_test.R [n] [rounds]
suppressPackageStartupMessages(library(varnel))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 1e5
rounds <- if (length(args) >= 2) as.integer(args[2]) else 5L

g <- graph_two_doses()
d <- design(power = 0.8, corr = 0.5, alpha = 0.025, m = 4)
set.seed(1)
p <- varnel:::draw_pvalues(n, d$noncentrality, varnel:::corr_root(d$corr), names = NULL)
groups <- list(1:2, 3:4)

cases <- list(
  "shortcut, decisions" = function() graph_test(g, p, threads = 1),
  "shortcut, adjusted p-values" = function() graph_test(g, p, adjusted = TRUE, threads = 1),
  "closure Bonferroni, decisions" = function() graph_test(g, p, test = "closure"),
  "closure parametric, decisions" = function() {
    graph_test(g, p, test = "closure", groups = groups, tests = "parametric", corr = 0.5)
  },
  "closure Simes, decisions" = function() graph_test(g, p, test = "closure", tests = "simes"),
  "closure Simes, adjusted p-values" = function() graph_test(g, p, test = "closure", tests = "simes", adjusted = TRUE)
)

seconds <- matrix(NA_real_, rounds, length(cases), dimnames = list(NULL, names(cases)))
for (r in seq_len(rounds)) {
  for (case in names(cases)) seconds[r, case] <- system.time(cases[[case]]())[["elapsed"]]
}

cat(sprintf("graph_test() on %s trials of 4 hypotheses, medians of %d interleaved rounds\n\n",
            format(n, big.mark = ",", scientific = FALSE), rounds))
cat("| case | seconds |\n|---|---|\n")
for (case in names(cases)) cat(sprintf("| %s | %.3g |\n", case, stats::median(seconds[, case])))
