# A short tour of varnel's main job: choosing a graphical testing strategy
# by simulating its power. Run with `make demo` from the repository root;
# the plots are written to demo-output/.
suppressPackageStartupMessages(library(varnel))
out_dir <- "demo-output"
dir.create(out_dir, showWarnings = FALSE)
save_png <- function(file, draw) {
  path <- file.path(out_dir, file)
  grDevices::png(path, width = 900, height = 650, res = 110)
  on.exit(grDevices::dev.off())
  draw()
  path
}
show_graph <- function(g, file) {
  print(g)
  cat("Plot:", save_png(file, function() plot(g)), "\n")
}

cat("== A trial with two doses (high, low), each on a primary (P) and a secondary (S) endpoint\n\n")
# Marginal power of each hypothesis tested alone at one-sided 2.5%; the z
# statistics correlate through the shared control arm (0.5 between doses)
# and between the endpoints of a patient (0.5 within a dose).
hyps <- c("P_high", "P_low", "S_high", "S_low")
corr <- matrix(c(
  1,    0.5,  0.5,  0.25,
  0.5,  1,    0.25, 0.5,
  0.5,  0.25, 1,    0.5,
  0.25, 0.5,  0.5,  1
), 4, 4, dimnames = list(hyps, hyps))
trial <- design(power = c(P_high = 0.85, P_low = 0.70, S_high = 0.75, S_low = 0.55), corr = corr)
print(trial)

cat("\n== Candidate 1: Bretz et al. (2011)'s graph for two doses x two endpoints\n")
cat("Each primary starts with half of alpha and passes half on to its own\n")
cat("secondary and half to the other primary; a secondary passes all on to the\n")
cat("other dose's primary.\n\n")
bretz <- graph_two_doses(weights = c(0.5, 0.5), gamma = 0.5, names = hyps)
show_graph(bretz, "graph-bretz2011.png")

cat("\n== Candidate 2: Bonferroni-Holm over all four hypotheses, equal weights\n\n")
holm <- graph_bonferroni_holm(rep(0.25, 4), names = hyps)
show_graph(holm, "graph-holm.png")

cat("\n== Power of both graphs on the same 10^6 simulated trials\n\n")
# Success: a dose shown to work on its primary endpoint, and a dose shown
# to work on both endpoints.
success <- list(
  any_primary = function(r) r[, "P_high"] | r[, "P_low"],
  dose_on_both = function(r) (r[, "P_high"] & r[, "S_high"]) | (r[, "P_low"] & r[, "S_low"])
)
set.seed(2026)
seconds <- system.time(
  pw <- graph_power(list(holm = holm, bretz2011 = bretz), design = trial, n_sim = 1e6,
                    success = success, progress = FALSE)
)[["elapsed"]]
print(pw)
cat(sprintf("\n(%.1f s for 10^6 trials of both graphs.)\n", seconds))

cat("\n== Which graph is better, and by how much?\n\n")
# Paired differences: both graphs were tested on the same trials, so the
# standard error of a difference is far smaller than either graph's.
results <- as.data.frame(pw)
diffs <- results[results$graph == "bretz2011 - holm" & results$measure != "power", ]
for (i in seq_len(nrow(diffs))) {
  cat(sprintf(
    "%-13s bretz2011 - holm = %+.4f (SE %.4f, %+.0f SE)\n",
    diffs$measure[i], diffs$estimate[i], diffs$se[i], diffs$estimate[i] / diffs$se[i]
  ))
}
main <- diffs[diffs$measure == "any_primary", ]
cat(sprintf(
  "\nFor the trial's main goal, a dose shown to work on its primary endpoint,\n%s is better by %.1f percentage points (SE %.2f).\n",
  if (main$estimate > 0) "Bretz et al.'s graph" else "Bonferroni-Holm", 100 * abs(main$estimate), 100 * main$se
))
cat("It keeps the secondaries behind their primaries: they lose power alone,\n")
cat("but a dose significant on both endpoints becomes more likely, too.\n")

cat("\nPlot:", save_png("power.png", function() plot(pw)), "\n")
cat(sprintf("\nAll plots are in %s/\n", normalizePath(out_dir)))
