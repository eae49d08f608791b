# Cost of graph_sample_size() against one graph_power() evaluation at the
# same number of trials: a 4-hypothesis design (two doses x two endpoints
# with a shared control), Bretz et al.'s two-dose graph, success "all",
# target 0.8. The search with its default power curve (15 sizes) and
# without a curve (`sizes = integer(0)`), each against graph_power() at
# the sample size found; medians of interleaved rounds, one thread.
#
# Usage: Rscript bench/sample_size.R [n_sim] [rounds]
suppressPackageStartupMessages(library(varnel))

args <- commandArgs(trailingOnly = TRUE)
n_sim <- if (length(args) >= 1) as.numeric(args[1]) else 1e5
rounds <- if (length(args) >= 2) as.integer(args[2]) else 7L

d <- design_trial(
  list(P = endpoint_binary(control = 0.3, treatment = c(0.5, 0.45)),
       S = endpoint_continuous(delta = c(5, 3), sd = 10)),
  n = 100, endpoint_corr = 0.4
)
g <- graph_two_doses(names = names(d$noncentrality))
holm <- graph_bonferroni_holm(rep(0.25, 4), names = names(d$noncentrality))
set.seed(1)
found <- graph_sample_size(g, d, target = 0.8, success = "all", n_sim = n_sim, threads = 1, sizes = integer(0))
at <- varnel:::trial_design_at(d, found$table$n)

cases <- list(
  power = function() graph_power(g, design = at, n_sim = n_sim, threads = 1, progress = FALSE),
  search = function() graph_sample_size(g, d, target = 0.8, success = "all", n_sim = n_sim, threads = 1, sizes = integer(0)),
  search_curve = function() graph_sample_size(g, d, target = 0.8, success = "all", n_sim = n_sim, threads = 1),
  power_two = function() graph_power(list(two_doses = g, holm = holm), design = at, n_sim = n_sim, threads = 1, progress = FALSE),
  search_two = function() graph_sample_size(list(two_doses = g, holm = holm), d, target = 0.8, success = "all", n_sim = n_sim, threads = 1, sizes = integer(0))
)
t <- matrix(NA_real_, rounds, length(cases), dimnames = list(NULL, names(cases)))
tested <- list()
for (r in seq_len(rounds)) {
  for (k in names(cases)) {
    set.seed(r)
    t[r, k] <- system.time(out <- cases[[k]]())[["elapsed"]]
    if (inherits(out, "varnel_sample_size")) tested[[k]] <- out$tested
  }
}
med <- apply(t, 2, stats::median)
cat(sprintf("graph_sample_size() against graph_power(), m = 4, n_sim = %s, medians of %d rounds, 1 thread; n found = %s\n\n",
            format(n_sim, big.mark = ","), rounds, found$table$n))
cat("| case | seconds | / one power evaluation | trials tested / n_sim |\n|---|---|---|---|\n")
row <- function(label, k, ref) cat(sprintf("| %s | %.3f | %.1f | %s |\n", label, med[[k]], med[[k]] / med[[ref]],
                                           if (is.null(tested[[k]])) "" else paste(sprintf("%.2f", tested[[k]]), collapse = ", ")))
row("graph_power(), one graph", "power", "power")
row("search, one graph, no curve", "search", "power")
row("search, one graph, with the 15-size curve", "search_curve", "power")
row("graph_power(), two graphs", "power_two", "power_two")
row("search, two graphs, no curve", "search_two", "power_two")
