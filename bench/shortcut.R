# Speed of the shortcut test: sequential and two threads, against a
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
iterations <- 7

# Median time of calling f() in seconds.
median_seconds <- function(f) {
  t <- bench::mark(f(), iterations = iterations, check = FALSE, filter_gc = FALSE,
                   memory = FALSE)
  as.numeric(t$median)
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
    t_seq <- median_seconds(function() varnel:::graph_shortcut(p, alpha, w, G))
    t_par <- median_seconds(function() varnel:::graph_shortcut_parallel(p, alpha, w, G, 2L, -1L))
    t_floor <- median_seconds(function() floor_compare(p, alpha / m))
    stopifnot(identical(varnel:::graph_shortcut(p, alpha, w, G),
                        varnel:::graph_shortcut_parallel(p, alpha, w, G, 2L, -1L)))
    rows[[length(rows) + 1]] <- data.frame(
      m = m, scenario = scenario,
      seq_ns_row = 1e9 * t_seq / n,
      par2_ns_row = 1e9 * t_par / n,
      par2_over_seq = t_par / t_seq,
      seq_rows_per_s = n / t_seq,
      floor_ns_row = 1e9 * t_floor / n,
      seq_over_floor = t_seq / t_floor
    )
    rm(p)
    invisible(gc())
  }
}
res <- do.call(rbind, rows)
cat(sprintf("Shortcut test, n = %g rows, %s, %s\n", n, R.version.string,
            format(Sys.Date())))
print(format(res, digits = 3, big.mark = ","), row.names = FALSE)
