# Plainly written R versions of the procedures, used as oracles: they follow
# the definitions step by step with R's own double arithmetic, whose every
# operation is rounded separately, so results must match bit for bit.

# The package's graph update (src/graph_update.h, R's delete_rows()):
# rejecting or deleting hypothesis k of the graph with levels (or weights) w
# and transitions G. w(j) gains w(k) * G(k, j) in increasing j, w(k) read
# afresh each time; row l of G becomes (G(k, c) * G(l, k) + G(l, c)) *
# (1 / d(l)), d(l) = 1 - G(k, l) * G(l, k), with 0 on the diagonal, on rows
# with d(l) == 0 and on row and column k; then w(k) is 0.
graph_update_oracle <- function(w, G, k) {
  m <- length(w)
  for (j in seq_len(m)) w[j] <- w[j] + w[k] * G[k, j]
  d <- 1 - G[k, ] * G[, k]
  q <- 1 / d
  nxt <- (G[k, ][col(G)] * G[, k][row(G)] + G) * q[row(G)]
  nxt[!is.na(d) & d == 0, ] <- 0
  diag(nxt) <- 0
  nxt[k, ] <- 0
  nxt[, k] <- 0
  w[k] <- 0
  list(w = w, G = nxt)
}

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
    step <- graph_update_oracle(w, g, k)
    w <- step$w
    g <- step$G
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

# Deletion of hypothesis j (a position) from the graph (w, G, names) by the
# closure weight table's own arithmetic (src/closure_weights.cpp): a
# quotient by d, 0 where d <= 0.
delete_oracle <- function(graph, j) {
  w <- graph$w
  G <- graph$G
  k <- length(w)
  K <- setdiff(seq_len(k), j)
  w_new <- w
  G_new <- G
  for (i in K) {
    w_new[i] <- w[i] + (w[j] * G[j, i])
    d <- 1 - (G[j, i] * G[i, j])
    for (l in K) {
      G_new[i, l] <- if (l == i) {
        0
      } else if (!is.na(d) && d <= 0) {
        0
      } else {
        (G[i, l] + (G[i, j] * G[j, l])) / d
      }
    }
  }
  list(w = w_new[K], G = G_new[K, K, drop = FALSE], names = graph$names[K])
}

# The closure table by its schedules, keeping every graph as it goes.
closure_oracle <- function(w, G) {
  m <- length(w)
  n <- 2^m - 1
  nm <- paste0("H", seq_len(m))
  parent <- unlist(lapply(seq_len(m), function(l) seq_len(2^(l - 1))))
  deletion <- unlist(lapply(0:(m - 1), function(k) rep(m - k, 2^k)))
  graphs <- vector("list", n)
  graphs[[1]] <- list(w = unname(w), G = unname(G), names = nm)
  table <- matrix(NA_real_, n, m)
  table[1, ] <- w
  for (s in seq_len(n - 1)) {
    par <- graphs[[parent[s]]]
    child <- delete_oracle(par, match(paste0("H", deletion[s]), par$names))
    graphs[[s + 1]] <- child
    row <- rep(NA_real_, m)
    row[match(child$names, nm)] <- child$w
    table[s + 1, ] <- row
  }
  present <- !is.na(table)
  table[!present] <- 0
  out <- cbind(present * 1, table)
  dimnames(out) <- NULL
  out
}

# R's uniform draws turned into randcauchy values, for replaying a seed.
randcauchy_replay <- function(lower, upper) {
  repeat {
    u <- runif(1)
    z <- tan((u - 0.5) * 3.141592653589793)
    if (!(z < -5 || z > 5)) break
  }
  y <- if (z < 0) -z else z + 5
  f <- y / 10
  (upper - lower) * f + lower
}

# The measures of one graph on a chunk of trials, trial by trial: an n x K
# matrix of whole numbers, columns: each hypothesis' rejection, "any",
# "all", "expected", then each success criterion.
oracle_measures <- function(rejected, criteria) {
  count <- rowSums(rejected)
  extra <- vapply(names(criteria), function(label) as.double(criteria[[label]](rejected)), numeric(nrow(rejected)))
  dim(extra) <- c(nrow(rejected), length(criteria))
  cbind(rejected + 0, count > 0, count == ncol(rejected), count, extra)
}

# Sums of the measures and their squares per graph and per paired
# difference (later minus earlier), from the measure matrices.
oracle_tally <- function(measures) {
  pairs <- if (length(measures) < 2) matrix(integer(0), 0, 2) else t(utils::combn(length(measures), 2))
  s1 <- vapply(measures, colSums, numeric(ncol(measures[[1]])))
  s2 <- vapply(measures, function(x) colSums(x * x), numeric(ncol(measures[[1]])))
  d1 <- d2 <- matrix(0, ncol(measures[[1]]), nrow(pairs))
  for (k in seq_len(nrow(pairs))) {
    d <- measures[[pairs[k, 2]]] - measures[[pairs[k, 1]]]
    d1[, k] <- colSums(d)
    d2[, k] <- colSums(d * d)
  }
  list(n = as.double(nrow(measures[[1]])), s1 = s1, s2 = s2, d1 = d1, d2 = d2)
}

# P(some P_j <= x_j) for two one-sided z tests with correlation r: the
# closed forms for r = 1 (one test) and r = -1 (disjoint events), else
# x_1 + x_2 - P(Z_1 > u_1, Z_2 > u_2) by one-dimensional quadrature of
# phi(z) * P(Z_2 > u_2 | Z_1 = z).
union2_oracle <- function(x, r) {
  if (any(x >= 1)) return(1)
  if (r == 1) return(max(x))
  if (r == -1) return(min(sum(x), 1))
  u <- qnorm(x, lower.tail = FALSE)
  both <- integrate(function(z) dnorm(z) * pnorm((u[2] - r * z) / sqrt(1 - r^2), lower.tail = FALSE),
                    u[1], Inf, rel.tol = 1e-13, abs.tol = 0)$value
  sum(x) - both
}

# Adjusted p-values of a closure test with one parametric group, written
# from the definition: every intersection's p-value is
# union(t * w) / sum(w) with t = min p_j / w_j over its weights, and a
# hypothesis takes the largest over the intersections containing it.
parametric_closure_oracle <- function(g, p, union) {
  table <- graph_weights(g)
  m <- length(p)
  adjusted <- numeric(m)
  for (J in seq_len(nrow(table))) {
    w <- table[J, m + seq_len(m)]
    pos <- which(w > 0)
    t <- min(p[pos] / w[pos])
    q <- if (length(pos) == 1L) p[pos] / w[pos] else union(t * w[pos], pos) / sum(w[pos])
    inside <- table[J, seq_len(m)] == 1
    adjusted[inside] <- pmax(adjusted[inside], q)
  }
  pmin(adjusted, 1)
}

# Adjusted p-values of the shortcut test of one trial (Bretz et al. 2009,
# Algorithm 2) and the order of its steps, written out step by step: the
# first smallest p / w among the hypotheses left (NA p-values, and ratios
# that are not numbers such as 0 / 0, as Inf; the first hypothesis left when
# no ratio is finite), the running
# maximum capped at 1, then the deletion of the picked hypothesis j from the
# whole graph by the package's graph update (graph_update_oracle()).
adjusted_oracle_row <- function(p, w, G) {
  m <- length(p)
  missing <- is.na(p)
  p[missing] <- Inf
  left <- rep(TRUE, m)
  adjusted <- rep(NA_real_, m)
  sequence <- rep(NA_integer_, m)
  largest <- 0
  for (step in seq_len(m)) {
    r <- rep(Inf, m)
    for (k in which(left)) {
      r[k] <- p[k] / w[k]
      if (is.na(r[k])) r[k] <- Inf
    }
    j <- 1L
    for (k in seq_len(m)) if (r[k] < r[j]) j <- k
    smallest <- r[j]
    if (!is.finite(smallest)) j <- which(left)[1]
    if (smallest > largest) largest <- smallest
    adjusted[j] <- if (largest > 1) 1 else largest
    sequence[step] <- j
    left[j] <- FALSE
    if (step == m) break
    step <- graph_update_oracle(w, G, j)
    w <- step$w
    G <- step$G
  }
  adjusted[missing] <- NA
  list(adjusted = adjusted, sequence = sequence)
}

# The same for every row of `pvals`, as n x m matrices.
adjusted_oracle <- function(pvals, w, G) {
  rows <- lapply(seq_len(nrow(pvals)), function(r) adjusted_oracle_row(pvals[r, ], w, G))
  n <- nrow(pvals)
  m <- ncol(pvals)
  list(
    adjusted = matrix(as.double(unlist(lapply(rows, `[[`, "adjusted"))), n, m, byrow = TRUE),
    sequence = matrix(as.integer(unlist(lapply(rows, `[[`, "sequence"))), n, m, byrow = TRUE)
  )
}

# P-values of closure test cases: ties (a share `tie` of the trials repeat
# the first p-value in the second column, and in the last with
# `tie_last`), NA, 0 and 1, and values exactly at the plan's levels
# (Bonferroni and truncated Holm levels, alpha times weights and group
# weights as Simes compares them) among continuous ones.
closure_case_pvalues <- function(plan, n, tie = 0.2, tie_last = FALSE) {
  m <- plan$m
  at_levels <- c(plan$levels[plan$levels > 0], plan$alpha * plan$weights[plan$weights > 0],
                 plan$alpha * plan$shares$share[plan$shares$share > 0])
  values <- c(0, 1, NA, plan$alpha, plan$alpha / 2, sample(at_levels, min(20, length(at_levels))))
  p <- matrix(runif(n * m, 0, 2.5 * plan$alpha), n, m)
  special <- runif(n * m) < 0.3
  p[special] <- sample(values, sum(special), replace = TRUE)
  tied <- which(runif(n) < tie)
  if (m >= 2) p[tied, 2] <- p[tied, 1]
  if (tie_last && m >= 3) p[tied, m] <- p[tied, 1]
  p
}
