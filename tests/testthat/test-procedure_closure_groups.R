# The weighted Hochberg test and the truncated Holm, Hochberg and Hommel
# tests as group tests of the closure (R/procedure_closure_groups.R).

# The closure written from the definitions with the p-values in order:
# within group g of intersection J (members sorted by p-value, weights
# w_(1), ..., w_(n), group weight W), the critical weight of the i-th is
#   Holm w_(i); Hommel sum(w_(1..i)); Hochberg W * w_(i) / sum(w_(i..n));
# a truncated test mixes it with (1 - gamma) * v_j, v_j the member's own
# weight once every member of the group is added to J.
closure_group_oracle <- function(graph, p, alpha, groups, kinds, gammas) {
  table <- graph_weights(graph)
  m <- length(p)
  member <- table[, 1:m] == 1
  weights <- table[, m + 1:m]
  code <- as.vector(member %*% 2^(0:(m - 1)))
  q <- numeric(nrow(member))
  for (J in seq_len(nrow(member))) {
    best <- Inf
    for (k in seq_along(groups)) {
      idx <- groups[[k]]
      present <- idx[member[J, idx]]
      if (!length(present)) next
      W <- sum(weights[J, idx])
      full_row <- match(bitwOr(code[J], sum(2^(idx - 1))), code)
      v <- weights[full_row, present]
      o <- order(p[present])
      ps <- p[present][o]
      ws <- weights[J, present][o]
      vs <- v[o]
      base <- sub("truncated_", "", kinds[k])
      crit <- switch(base,
        bonferroni = , holm = ws,
        simes = , hommel = cumsum(ws),
        hochberg = W * ws / rev(cumsum(rev(ws)))
      )
      crit[ws == 0 & base == "hochberg"] <- 0
      crit <- gammas[k] * crit + (1 - gammas[k]) * vs
      ratio <- ps / crit
      ratio[is.nan(ratio)] <- Inf
      best <- min(best, ratio)
    }
    q[J] <- best
  }
  rejected_j <- q < alpha
  list(
    rejected = vapply(1:m, function(i) all(rejected_j[member[, i]]), logical(1)),
    adjusted = vapply(1:m, function(i) min(1, max(q[member[, i]])), numeric(1))
  )
}

test_that("the Hochberg closure of the equally weighted Holm graph is Hochberg's step-up procedure", {
  # stats::p.adjust() implements Hochberg's (1988) adjusted p-values
  # independently of any closure.
  withr::local_seed(40)
  for (m in c(2, 3, 4, 6)) {
    g <- graph_bonferroni_holm(rep(1 / m, m))
    for (k in 1:6) {
      p <- runif(m)^3
      res <- graph_test(g, p, alpha = 0.05, test = "closure", tests = "hochberg")
      expect_equal(unname(res$adjusted_p), p.adjust(p, "hochberg"), tolerance = 1e-12)
      expect_identical(unname(res$rejected), p.adjust(p, "hochberg") < 0.05)
    }
  }
  # Ties: two equal p-values just below alpha are both rejected, as by the
  # step-up procedure (the largest p-value is compared with alpha itself).
  res <- graph_test(graph_bonferroni_holm(c(0.5, 0.5)), c(0.04, 0.04), alpha = 0.05, test = "closure", tests = "hochberg")
  expect_identical(unname(res$rejected), c(TRUE, TRUE))
  expect_equal(unname(res$adjusted_p), c(0.04, 0.04))
})

test_that("Hochberg and truncated tests agree with a plain closure oracle on random graphs and groups", {
  withr::local_seed(41)
  cases <- list(
    list(m = 3, groups = list(1:3), kinds = "hochberg", gammas = 1),
    list(m = 4, groups = list(1:2, 3:4), kinds = c("hochberg", "simes"), gammas = c(1, 1)),
    list(m = 4, groups = list(1:2, 3:4), kinds = c("truncated_holm", "truncated_hochberg"), gammas = c(0.3, 0.6)),
    list(m = 5, groups = list(c(1, 3, 5), c(2, 4)), kinds = c("truncated_hommel", "bonferroni"), gammas = c(0.5, 1)),
    list(m = 5, groups = list(1:5), kinds = "truncated_hochberg", gammas = 0),
    list(m = 6, groups = list(1:3, 4:6), kinds = c("truncated_hochberg", "truncated_hommel"), gammas = c(0.8, 0.25))
  )
  as_test <- function(kind, gamma) {
    if (startsWith(kind, "truncated_")) truncated_test(sub("truncated_", "", kind), gamma) else kind
  }
  for (case in cases) {
    tests <- Map(as_test, case$kinds, case$gammas)
    for (rep in 1:4) {
      g <- graph_random(case$m, sparsity = 0.3)
      p <- matrix(runif(8 * case$m)^2 * 0.2, 8, case$m)
      res <- graph_test(g, p, alpha = 0.05, test = "closure", groups = case$groups, tests = unname(tests),
                        adjusted = TRUE)
      for (r in seq_len(nrow(p))) {
        oracle <- closure_group_oracle(g, p[r, ], 0.05, case$groups, case$kinds, case$gammas)
        expect_identical(unname(res$rejected[r, ]), oracle$rejected)
        expect_equal(unname(res$adjusted_p[r, ]), oracle$adjusted, tolerance = 1e-12)
      }
    }
  }
})

test_that("truncated Holm is Holm with gamma = 1 and Bonferroni with gamma = 0", {
  withr::local_seed(42)
  for (m in c(2, 3, 5)) {
    w <- runif(m)
    w <- w / sum(w)
    g <- graph_bonferroni_holm(w)
    p <- matrix(runif(20 * m)^2 * 0.1, 20, m)
    holm <- graph_test(g, p, alpha = 0.025, test = "closure", tests = list(truncated_test("holm", 1)), adjusted = TRUE)
    plain <- graph_test(g, p, alpha = 0.025, test = "closure", adjusted = TRUE)
    expect_identical(holm$rejected, plain$rejected)
    expect_identical(holm$adjusted_p, plain$adjusted_p)
    expect_identical(holm$rejected, graph_test(g, p, alpha = 0.025, threads = 1)$rejected)
    bonferroni <- graph_test(g, p, alpha = 0.025, test = "closure", tests = list(truncated_test("holm", 0)), adjusted = TRUE)
    expect_equal(unname(bonferroni$adjusted_p), pmin(sweep(p, 2, w, "/"), 1), tolerance = 1e-12)
    expect_identical(unname(bonferroni$rejected), sweep(p, 2, 0.025 * w, "<"))
  }
  # Equal weights: stats::p.adjust().
  p <- c(0.011, 0.004, 0.03, 0.02)
  g <- graph_bonferroni_holm(rep(0.25, 4))
  expect_equal(unname(graph_test(g, p, test = "closure", tests = list(truncated_test("holm", 1)))$adjusted_p), p.adjust(p, "holm"))
  expect_equal(unname(graph_test(g, p, test = "closure", tests = list(truncated_test("holm", 0)))$adjusted_p), p.adjust(p, "bonferroni"))
  # gamma = 1 of truncated Hochberg and Hommel: Hochberg and Simes.
  expect_identical(
    graph_test(g, p, test = "closure", tests = list(truncated_test("hochberg", 1)))$adjusted_p,
    graph_test(g, p, test = "closure", tests = "hochberg")$adjusted_p
  )
  expect_identical(
    graph_test(g, p, test = "closure", tests = list(truncated_test("hommel", 1)))$adjusted_p,
    graph_test(g, p, test = "closure", tests = "simes")$adjusted_p
  )
})

test_that("truncated tests keep the level in closures with several groups (gamma = 0 and 1 on random gatekeeping graphs)", {
  # The (1 - gamma) part is each member's own weight with its group complete.
  # Where the graph passes no level between members of a group, gamma = 0 is
  # the group test "bonferroni" exactly; gamma = 1 is the full test on every
  # layout; in between, and with level passed within groups, the plain
  # closure oracle above decides.
  g <- graph(c(0.5, 0.5, 0), rbind(c(0, 0, 1), c(0, 0, 1), c(0, 0, 0)))
  p <- c(0.01, 0.02, 0.015)
  truncated <- graph_test(g, p, test = "closure", groups = list(1:2, 3), tests = list(truncated_test("holm", 0), "bonferroni"))
  expect_equal(unname(truncated$adjusted_p), c(0.02, 0.04, 0.03), tolerance = 1e-15)
  # Families in series: level passes from family f to family f + 1 only
  # (forward), and, with `within`, also between members of a family.
  gatekeeping_graph <- function(sizes, within) {
    m <- sum(sizes)
    family <- rep(seq_along(sizes), sizes)
    w <- runif(m) * (family == 1 | runif(m) < 0.3)
    G <- matrix(0, m, m)
    for (i in seq_len(m)) {
      to <- which(family == family[i] + 1 | (within & family == family[i] & seq_len(m) != i))
      if (length(to)) G[i, to] <- runif(length(to)) * (runif(length(to)) < 0.8)
      if (sum(G[i, ]) > 0) G[i, ] <- G[i, ] / sum(G[i, ]) * (if (runif(1) < 0.8) 1 else 0.7)
    }
    list(graph = graph(w / sum(w), G), groups = split(seq_len(m), family))
  }
  full_test <- c(holm = "bonferroni", hochberg = "hochberg", hommel = "simes")
  withr::local_seed(44)
  for (layout in 1:150) {
    sizes <- sample(2:3, sample(2:3, 1), replace = TRUE)
    within <- layout > 100
    gk <- gatekeeping_graph(sizes, within)
    names(gk$groups) <- NULL
    m <- sum(sizes)
    p <- matrix(runif(6 * m)^3 * 0.2, 6, m)
    base <- sample(names(full_test), length(sizes), replace = TRUE)
    run <- function(tests) {
      graph_test(gk$graph, p, alpha = 0.05, test = "closure", groups = gk$groups, tests = tests, adjusted = TRUE)
    }
    one <- run(lapply(base, truncated_test, gamma = 1))
    expect_identical(one[c("rejected", "adjusted_p")], run(unname(as.list(full_test[base])))[c("rejected", "adjusted_p")])
    zero <- run(lapply(base, truncated_test, gamma = 0))
    if (!within) {
      expect_identical(zero[c("rejected", "adjusted_p")], run("bonferroni")[c("rejected", "adjusted_p")])
    }
    gammas <- c(0, runif(length(sizes) - 1))
    mixed <- run(unname(Map(truncated_test, base, gammas)))
    for (r in c(1, 4)) {
      oracle <- closure_group_oracle(gk$graph, p[r, ], 0.05, gk$groups, paste0("truncated_", base), gammas)
      expect_identical(unname(mixed$rejected[r, ]), oracle$rejected)
      expect_equal(unname(mixed$adjusted_p[r, ]), oracle$adjusted, tolerance = 1e-12)
    }
  }
})

test_that("truncated Hochberg with equal weights, computed by hand", {
  # k = 3, gamma = 0.5, p = (0.01, 0.02, 0.024). Critical values over alpha
  # for n present: gamma / (n - i + 1) + (1 - gamma) / 3.
  # {1,2,3}: 1/3, 5/12, 2/3 -> min(0.03, 0.048, 0.036) = 0.03
  # {2,3}: 0.048, 0.036 -> 0.036; {1,2}: 0.024, 0.03 -> 0.024;
  # {1,3}: 0.024; singletons: p / (2/3) = 0.015, 0.03, 0.036.
  g <- graph_bonferroni_holm(rep(1 / 3, 3))
  res <- graph_test(g, c(0.01, 0.02, 0.024), alpha = 0.035, test = "closure",
                    tests = list(truncated_test("hochberg", 0.5)))
  expect_equal(unname(res$adjusted_p), c(0.03, 0.036, 0.036))
  expect_identical(unname(res$rejected), c(TRUE, FALSE, FALSE))
  expect_identical(res$tests, "truncated Hochberg (gamma = 0.5)")
  expect_output(print(res), "truncated Hochberg")
})

test_that("the closure tester of simulations handles the new tests, whatever the chunks", {
  g <- graph_two_doses()
  tests <- list(truncated_test("hochberg", 0.5), "hochberg")
  tester <- varnel:::closure_tester(g, 0.025, list(1:2, 3:4), tests)
  withr::local_seed(43)
  p <- matrix(runif(400 * 4)^2 * 0.1, 400, 4)
  whole <- tester(p)
  expect_identical(rbind(tester(p[1:150, ]), tester(p[151:400, ])), whole)
  expect_identical(whole, graph_test(g, p, 0.025, "closure", list(1:2, 3:4), tests)$rejected)
  d <- design(power = c(0.8, 0.7, 0.6, 0.5), corr = 0.3, names = names(g$weights))
  run <- function(chunk) {
    set.seed(7)
    graph_power(g, d, n_sim = 3000, test = "closure", groups = list(1:2, 3:4), tests = tests,
                chunk_size = chunk, progress = FALSE)$table
  }
  expect_identical(run(500), run(3000))
})

test_that("bad group tests are refused with classed errors", {
  g <- graph_two_doses()
  p <- c(0.01, 0.02, 0.03, 0.04)
  expect_error(truncated_test("simes", 0.5), class = "varnel_error_value")
  expect_error(truncated_test("holm", 1.5), class = "varnel_error_value")
  expect_error(truncated_test("holm", NA_real_), class = "varnel_error_value")
  expect_error(truncated_test("holm", "a"), class = "varnel_error_type")
  expect_error(graph_test(g, p, test = "closure", tests = "hommel"), class = "varnel_error_value")
  expect_error(graph_test(g, p, test = "closure", tests = list(1)), class = "varnel_error_type")
  expect_error(graph_test(g, p, test = "closure", tests = list("simes", "simes", "simes")), class = "varnel_error_type")
  bad <- truncated_test("holm", 0.5)
  bad$gamma <- 2
  expect_error(graph_test(g, p, test = "closure", tests = list(bad)), class = "varnel_error_value")
  expect_output(print(truncated_test("hommel", 0.25)), "truncated Hommel \\(gamma = 0.25\\)")
})
