# All benchmarks. Run from the repository root with the package installed:
#   make bench
# or one at a time: Rscript bench/shortcut.R [n] [m,m,...]; Rscript bench/closure.R [m,m,...];
#   Rscript bench/graph_test.R [n] [rounds]; Rscript bench/closure_adjusted.R [rounds];
#   Rscript bench/power.R [n_sim] [m,m,...] [rounds];
#   Rscript bench/optimize.R; Rscript bench/grid.R [rounds]
scripts <- c(
  "bench/shortcut.R", "bench/closure.R", "bench/graph_test.R", "bench/closure_adjusted.R", "bench/power.R",
  "bench/optimize.R", "bench/grid.R", "bench/sample_size.R", "bench/sequential.R", "bench/sequential_analyses.R",
  "bench/normals.R", "bench/events.R"
)
for (script in scripts) {
  status <- system2(file.path(R.home("bin"), "Rscript"), script)
  if (status != 0) stop(script, " failed")
  cat("\n")
}
