# The native normal draws at 10^7: Kolmogorov-Smirnov against the standard
# normal, the first four moments against 0, 1, 0 and 3 with their standard
# errors, and the correlation of correlated draws. Too slow for the test
# suite (which checks 10^6 draws); run from the repository root with the
# package installed: Rscript bench/normals.R [n]
library(varnel)
args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 1e7

set.seed(2026)
draw <- function(n, corr) {
  varnel:::draw_trials(varnel:::trial_key(), 0, n, c(0, 0), varnel:::corr_root(corr), pvalues = FALSE)
}
time <- system.time(z <- draw(n / 2, diag(2)))[["elapsed"]]
x <- as.vector(z)
moments <- c(mean = mean(x), variance = var(x), skewness = mean(x^3), kurtosis = mean(x^4))
# Standard errors of the sample moments of a standard normal: 1/sqrt(n),
# sqrt(2/n), sqrt(15/n), sqrt(96/n).
se <- sqrt(c(1, 2, 15, 96) / length(x))
target <- c(0, 1, 0, 3)
cat(sprintf("%s normals drawn in %.2f s\n", format(length(x), big.mark = ","), time))
print(data.frame(moment = names(moments), value = signif(moments, 6), z = round((moments - target) / se, 2)),
      row.names = FALSE)
ks <- suppressWarnings(stats::ks.test(x, "pnorm"))
cat(sprintf("Kolmogorov-Smirnov: D = %.3g, p = %.3g\n", ks$statistic, ks$p.value))
y <- draw(n / 2, matrix(c(1, 0.6, 0.6, 1), 2))
r <- cor(y)[1, 2]
cat(sprintf("correlation 0.6 drawn as %.5f (z = %.2f)\n", r, (r - 0.6) / ((1 - 0.36) / sqrt(nrow(y)))))
