# Group sequential power against the fixed design on the same machine and
# run: a 4-hypothesis graph, 3 analyses (O'Brien-Fleming type spending),
# n_sim trials, rounds alternating between the two; and the family-wise
# error rate of the sequential design under the global null.
#   Rscript bench/sequential.R [n_sim] [rounds]
library(varnel)
args <- commandArgs(trailingOnly = TRUE)
n_sim <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
rounds <- if (length(args) >= 2) as.integer(args[2]) else 3L
g <- graph_two_doses()
d <- design(power = c(0.9, 0.8, 0.7, 0.6), corr = 0.5, names = names(g$weights))
s <- design_sequential(c(1/3, 2/3, 1), spend_obrien_fleming())
times <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("fixed", "sequential")))
for (r in seq_len(rounds)) {
  set.seed(r)
  times[r, "fixed"] <- system.time(fixed <- graph_power(g, d, n_sim = n_sim, threads = 1, progress = FALSE))[["elapsed"]]
  set.seed(r)
  times[r, "sequential"] <- system.time(seq <- graph_power(g, d, n_sim = n_sim, threads = 1, progress = FALSE, sequential = s))[["elapsed"]]
}
med <- apply(times, 2, stats::median)
cat(sprintf("%s trials, m = 4, K = 3: fixed %.2f s, sequential %.2f s (median of %d), ratio %.2f\n",
            format(n_sim, big.mark = ","), med[1], med[2], rounds, med[2] / med[1]))
cat("Sequential design:\n")
print(seq)
set.seed(99)
null <- design(noncentrality = 0, corr = 0.5, names = names(g$weights))
fwer <- graph_power(g, null, n_sim = n_sim, threads = 1, progress = FALSE, sequential = s)$table
any <- fwer[fwer$measure == "any", ]
cat(sprintf("FWER under the global null: %.5f (SE %.5f), alpha 0.025\n", any$estimate, any$se))
