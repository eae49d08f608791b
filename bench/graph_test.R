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
p <- varnel:::draw_trials(varnel:::trial_key(), 0, n, d$noncentrality, varnel:::corr_root(d$corr))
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

# Adjusted p-values of the shortcut test with many hypotheses: 200 trials at
# m = 100 and m = 128, on a dense random graph (graph_random()) and on the
# equal-weight Holm graph, p-values of independent one-sided z tests with
# mean 2; one thread, and two. The decisions of the same trials for scale.
many <- list()
for (m in c(100, 128)) {
  set.seed(m)
  pm <- matrix(stats::pnorm(stats::rnorm(200 * m, mean = 2), lower.tail = FALSE), 200, m)
  graphs <- list(random = graph_random(m), Holm = graph_bonferroni_holm(rep(1 / m, m)))
  for (kind in names(graphs)) {
    gm <- graphs[[kind]]
    label <- sprintf("m = %d, %s graph", m, kind)
    many[[paste(label, "decisions")]] <- local({
      gm <- gm; pm <- pm
      function() graph_test(gm, pm, threads = 1)
    })
    many[[paste(label, "adjusted p-values, 1 thread")]] <- local({
      gm <- gm; pm <- pm
      function() graph_test(gm, pm, adjusted = TRUE, threads = 1)
    })
    many[[paste(label, "adjusted p-values, 2 threads")]] <- local({
      gm <- gm; pm <- pm
      function() graph_test(gm, pm, adjusted = TRUE, threads = 2)
    })
  }
}

seconds <- matrix(NA_real_, rounds, length(many), dimnames = list(NULL, names(many)))
for (r in seq_len(rounds)) {
  for (case in names(many)) seconds[r, case] <- system.time(many[[case]]())[["elapsed"]]
}

cat(sprintf("\ngraph_test() on 200 trials of many hypotheses, medians of %d interleaved rounds\n\n", rounds))
cat("| case | seconds |\n|---|---|\n")
for (case in names(many)) cat(sprintf("| %s | %.3g |\n", case, stats::median(seconds[, case])))
