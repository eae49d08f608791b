# Speed and memory of the closure weight table on random valid graphs.
suppressPackageStartupMessages({
  library(varnel)
  library(bench)
})

random_valid_graph <- function(m) {
  w <- runif(m)
  G <- matrix(runif(m * m), m, m)
  diag(G) <- 0
  list(w = w / sum(w), G = G / rowSums(G))
}

peak_rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}

args <- commandArgs(trailingOnly = TRUE)
ms <- if (length(args) >= 1) as.integer(strsplit(args[1], ",")[[1]]) else c(8L, 12L, 14L, 16L, 18L)

set.seed(1)
rows <- list()
for (m in ms) {
  g <- random_valid_graph(m)
  before <- peak_rss_mb()
  t <- bench::mark(varnel:::calc_local_weights(g$w, g$G), iterations = 5, check = FALSE,
                   filter_gc = FALSE)
  result_mb <- (2^m - 1) * 2 * m * 8 / 2^20
  rows[[length(rows) + 1]] <- data.frame(
    m = m,
    rows = 2^m - 1,
    median_s = as.numeric(t$median),
    r_alloc_mb = as.numeric(t$mem_alloc) / 2^20,
    result_mb = result_mb,
    peak_rss_growth_mb = max(0, peak_rss_mb() - before)
  )
}
res <- do.call(rbind, rows)
cat(sprintf("Closure weights, %s, %s\n", R.version.string, format(Sys.Date())))
print(format(res, digits = 3), row.names = FALSE)
