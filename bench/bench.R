# All benchmarks. Run from the repository root with the package installed:
#   make bench
# or one at a time: Rscript bench/shortcut.R [n] [m,m,...]; Rscript bench/closure.R [m,m,...];
#   Rscript bench/power.R [n_sim] [m,m,...] [rounds]; Rscript bench/grid.R [rounds]
for (script in c("bench/shortcut.R", "bench/closure.R", "bench/power.R", "bench/grid.R")) {
  status <- system2(file.path(R.home("bin"), "Rscript"), script)
  if (status != 0) stop(script, " failed")
  cat("\n")
}
