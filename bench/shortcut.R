# Speed of the shortcut test: one thread and two threads, against a
# memory-bound floor measured in the same run.
#
# Reference scenario: equal weights 1/m, transitions 1/(m - 1) off the
# diagonal, alpha = 0.025, independent one-sided z statistics with mean 2.8
# (alternative) or 0 (null), p = 1 - Phi(z).
suppressPackageStartupMessages({
  library(varnel)
  library(bench)
  library(Rcpp)
})

# The floor: read every p-value once and write the same-shaped logical
# matrix with one comparison per cell, column by column.
cppFunction('
LogicalMatrix floor_compare(const NumericMatrix& p, double level) {
  const R_xlen_t n = p.nrow(), m = p.ncol();
  LogicalMatrix out(n, m);
  const double* src = p.begin();
  int* dst = out.begin();
  for (R_xlen_t i = 0; i < n * m; ++i) dst[i] = src[i] < level;
  return out;
}')

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
ms <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(2L, 4L, 8L, 16L)
rounds <- 11

# Times of the functions in `fs` (seconds), measured in `rounds` rounds that
# call each function once in turn, so that the machine's slow spells hit all
# of them alike. Returns the median and the minimum of each.
interleaved_seconds <- function(fs) {
  t <- matrix(NA_real_, rounds, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(rounds)) {
    for (f in names(fs)) t[r, f] <- as.numeric(bench::bench_time(fs[[f]]())[["real"]])
  }
  list(median = apply(t, 2, median), min = apply(t, 2, min))
}

set.seed(1)
rows <- list()
for (m in ms) {
  w <- rep(1 / m, m)
  G <- matrix(1 / (m - 1), m, m)
  diag(G) <- 0
  alpha <- 0.025
  for (scenario in c("alternative", "null")) {
    mu <- if (scenario == "alternative") 2.8 else 0
    p <- matrix(pnorm(rnorm(n * m, mean = mu), lower.tail = FALSE), n, m)
    stopifnot(identical(varnel:::graph_shortcut(p, alpha, w, G),
                        varnel:::graph_shortcut_parallel(p, alpha, w, G, 2L, -1L)))
    t <- interleaved_seconds(list(
      seq = function() varnel:::graph_shortcut(p, alpha, w, G),
      par = function() varnel:::graph_shortcut_parallel(p, alpha, w, G, 2L, -1L),
      floor = function() floor_compare(p, alpha / m)
    ))
    med <- t$median
    rows[[length(rows) + 1]] <- data.frame(
      m = m, scenario = scenario,
      seq_ns_row = 1e9 * med[["seq"]] / n,
      par2_ns_row = 1e9 * med[["par"]] / n,
      par2_over_seq = med[["par"]] / med[["seq"]],
      seq_rows_per_s = n / med[["seq"]],
      floor_ns_row = 1e9 * med[["floor"]] / n,
      seq_over_floor = med[["seq"]] / med[["floor"]],
      seq_min_ns_row = 1e9 * t$min[["seq"]] / n,
      par2_over_seq_min = t$min[["par"]] / t$min[["seq"]]
    )
    rm(p)
    invisible(gc())
  }
}
res <- do.call(rbind, rows)
cat(sprintf("Shortcut test, n = %g rows, %s, %s\n", n, R.version.string,
            format(Sys.Date())))
print(format(res, digits = 3, big.mark = ","), row.names = FALSE)
