# varnel's main job: the power of a graphical testing strategy, estimated by
# simulating many trials and testing each of them with the graph.
suppressPackageStartupMessages(library(varnel))

set.seed(2026)
m <- 4
n_trials <- 200000
alpha <- 0.025

# Two primary endpoints (H1, H2) sharing alpha, each passing half of its
# level to its secondary (H3, H4) and half to the other primary; the
# secondaries pass everything on to the other primary.
w <- c(0.5, 0.5, 0, 0)
G <- rbind(c(0,   0.5, 0.5, 0),
           c(0.5, 0,   0,   0.5),
           c(0,   1,   0,   0),
           c(1,   0,   0,   0))

# Correlated one-sided z statistics under an alternative.
effect <- c(2.8, 2.5, 2.2, 1.8)
corr <- matrix(0.5, m, m)
diag(corr) <- 1
z <- matrix(rnorm(n_trials * m), n_trials, m) %*% chol(corr)
z <- sweep(z, 2, effect, "+")
pvals <- pnorm(z, lower.tail = FALSE)

elapsed <- system.time(rejected <- varnel:::graph_shortcut(pvals, alpha, w, G))[["elapsed"]]
elapsed_par <- system.time(
  rejected_par <- varnel:::graph_shortcut_parallel(pvals, alpha, w, G, 2L, -1L)
)[["elapsed"]]
stopifnot(identical(rejected, rejected_par))

cat(sprintf("Simulated %d trials of %d hypotheses at one-sided alpha = %g\n",
            n_trials, m, alpha))
cat(sprintf("Tested them all in %.3f s on one thread, %.3f s on two (identical results)\n\n",
            elapsed, elapsed_par))
power <- colMeans(rejected)
names(power) <- paste0("H", seq_len(m))
cat("Marginal power:\n")
print(round(power, 4))
cat(sprintf("\nP(reject at least one primary): %.4f\n", mean(rejected[, 1] | rejected[, 2])))
cat(sprintf("P(reject all four):             %.4f\n", mean(rowSums(rejected) == m)))

# The weights of every intersection hypothesis of the closed test that the
# graph's shortcut procedure carries out.
cat("\nClosure weights (indicators | weights):\n")
table <- varnel:::calc_local_weights(w, G)
colnames(table) <- c(paste0("in_H", seq_len(m)), paste0("w_H", seq_len(m)))
print(round(table, 4))
