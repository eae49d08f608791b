# Plainly written R versions of the procedures, used as oracles: they follow
# the definitions step by step with R's own double arithmetic, whose every
# operation is rounded separately, so results must match bit for bit.

shortcut_oracle_row <- function(p, alpha_w, G) {
  m <- length(p)
  rejected <- logical(m)
  if (m == 0) return(rejected)
  w <- alpha_w
  g <- G
  r <- 0
  repeat {
    k <- which(p < w)[1]
    if (is.na(k)) break
    rejected[k] <- TRUE
    r <- r + 1
    if (r == m) break
    for (j in seq_len(m)) w[j] <- w[j] + w[k] * g[k, j]
    if (r < m - 1) {
      nxt <- matrix(0, m, m)
      for (l in seq_len(m)) {
        d <- 1 - g[k, l] * g[l, k]
        if (!is.na(d) && d == 0) next
        q <- 1 / d
        for (cc in seq_len(m)) {
          nxt[l, cc] <- if (cc == l) 0 else (g[k, cc] * g[l, k] + g[l, cc]) * q
        }
      }
      nxt[k, ] <- 0
      nxt[, k] <- 0
      g <- nxt
    }
    w[k] <- 0
  }
  rejected
}

shortcut_oracle <- function(pvals, alpha, w, G) {
  alpha_w <- w * alpha
  out <- matrix(FALSE, nrow(pvals), ncol(pvals))
  for (i in seq_len(nrow(pvals))) {
    out[i, ] <- shortcut_oracle_row(pvals[i, ], alpha_w, G)
  }
  out
}
