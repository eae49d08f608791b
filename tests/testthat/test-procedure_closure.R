# The closure test with Bonferroni, Simes and parametric groups, and the
# closure_tester() used by the power engine (R/procedure_closure.R).

test_that("the Simes closure of the equally weighted Holm graph is Hommel's procedure", {
  # Closed testing of every intersection with the Simes test is the
  # procedure of Hommel (1988), Biometrika 75, 383-386; stats::p.adjust()
  # implements its adjusted p-values independently.
  withr::local_seed(30)
  for (m in c(2, 3, 5)) {
    g <- graph_bonferroni_holm(rep(1 / m, m))
    for (k in 1:5) {
      p <- runif(m)^2
      res <- graph_test(g, p, alpha = 0.05, test = "closure", tests = "simes")
      expect_equal(unname(res$adjusted_p), p.adjust(p, "hommel"), tolerance = 1e-12)
    }
  }
})

test_that("weighted Simes on two hypotheses, computed by hand", {
  # w = (0.8, 0.2), p = (0.045, 0.03), alpha = 0.05. Intersection {1, 2}:
  # p2 / w2 = 0.15; p1 / (w1 + w2) = 0.045, so q = 0.045 and it is rejected.
  # Then H1 alone at 0.05: 0.045 < 0.05; H2 alone: 0.03 < 0.05.
  g <- graph_bonferroni_holm(c(0.8, 0.2))
  res <- graph_test(g, c(0.045, 0.03), alpha = 0.05, test = "closure", tests = "simes", intersections = TRUE)
  expect_identical(unname(res$rejected), c(TRUE, TRUE))
  expect_equal(unname(res$adjusted_p), c(0.045, 0.045))
  expect_equal(res$intersections$p, c(0.045, 0.045, 0.03))
  # The Bonferroni closure rejects nothing: 0.045 / 0.8 and 0.03 / 0.2 exceed 0.05.
  expect_false(any(graph_test(g, c(0.045, 0.03), alpha = 0.05, test = "closure")$rejected))
})

test_that("Simes sums looked up per set of smaller p-values equal the direct sums, with ties and NAs", {
  # The direct sum over the group's members in their fixed order, trial by
  # trial: sum(w_k(J) : p_k <= p_j), 0 where j is not in J.
  direct_sums <- function(plan, p, idx, j) {
    total <- matrix(0, nrow(p), nrow(plan$member))
    for (k in idx) total <- total + (p[, k] <= p[, j]) * rep(plan$weights[, k], each = nrow(p))
    total * rep(plan$member[, j], each = nrow(p))
  }
  # The sums looked up once per distinct set of members at or below p_j,
  # as the critical weights of Simes and Hommel groups are.
  simes_sums <- function(plan, p, idx, j) {
    sets <- varnel:::comparison_sets(p, idx, j)
    varnel:::simes_table(plan, sets$distinct, idx)[sets$row, , drop = FALSE] * rep(plan$member[, j], each = nrow(p))
  }
  withr::local_seed(31)
  cases <- list(list(m = 2, groups = NULL), list(m = 4, groups = NULL), list(m = 6, groups = list(c(1, 4), c(2, 3, 5, 6))))
  for (case in cases) {
    m <- case$m
    g <- graph_random(m, sparsity = 0.3)
    values <- c(0, 0.001, 0.01, 0.0125, 0.025, 0.05, 1, NA, runif(4, 0, 0.05))
    p <- matrix(sample(values, 500 * m, replace = TRUE), 500, m)
    plan <- varnel:::closure_plan(g, 0.05, case$groups, "simes", NULL)
    pp <- varnel:::as_pvalue_matrix(p, m)
    rejected_j <- matrix(FALSE, nrow(p), nrow(plan$member))
    for (idx in plan$groups) {
      for (j in idx) {
        sums <- direct_sums(plan, pp, idx, j)
        expect_identical(simes_sums(plan, pp, idx, j), sums)
        rejected_j <- rejected_j | pp[, j] < 0.05 * sums
      }
    }
    res <- graph_test(g, p, alpha = 0.05, test = "closure", groups = case$groups, tests = "simes")
    expect_identical(unname(res$rejected), varnel:::elementary_rejected(plan, rejected_j))
  }
})

test_that("the parametric test matches Sidak for independence and has no penalty for identical tests", {
  # Independent z tests, equal weights: the intersection of k hypotheses is
  # rejected when min p < 1 - (1 - alpha)^(1 / k) (Sidak), so its p-value is
  # 1 - (1 - min p)^k. Perfectly correlated tests: min p itself, so H3's
  # largest intersection p-value is that of {H3} or {H2, H3}: 0.02.
  p <- c(0.012, 0.03, 0.02)
  g <- graph_bonferroni_holm(rep(1 / 3, 3))
  sidak <- graph_test(g, p, alpha = 0.05, test = "closure", tests = "parametric", corr = diag(3))
  by_hand <- c(1 - (1 - 0.012)^3, 1 - (1 - 0.02)^2, 1 - (1 - 0.02)^2)
  expect_equal(unname(sidak$adjusted_p), by_hand, tolerance = 1e-7)
  same <- graph_test(g, p, alpha = 0.05, test = "closure", tests = "parametric", corr = 1)
  expect_equal(unname(same$adjusted_p), c(0.012, 0.03, 0.02), tolerance = 1e-7)
  # The Sidak level for two of three: 1 - sqrt(0.95) = 0.02532; p just on
  # either side of it.
  level <- 1 - sqrt(1 - 0.05)
  tester <- varnel:::closure_tester(graph_bonferroni_holm(c(0.5, 0.5)), 0.05, tests = "parametric", corr = 0)
  p2 <- rbind(c(level * 0.999, 0.9), c(level * 1.001, 0.9))
  expect_identical(unname(tester(p2)), rbind(c(TRUE, FALSE), c(FALSE, FALSE)))
})

test_that("groups combine by Bonferroni: Bonferroni in every group is the Bonferroni closure", {
  withr::local_seed(31)
  g <- graph_random(5, sparsity = 0.2)
  p <- matrix(runif(500)^2, 100, 5)
  one <- graph_test(g, p, test = "closure", adjusted = TRUE)
  split <- graph_test(g, p, test = "closure", groups = list(c("H1", "H4"), c(2, 3), 5), adjusted = TRUE)
  expect_identical(one$rejected, split$rejected)
  expect_identical(one$adjusted_p, split$adjusted_p)
  # Simes and parametric groups reject at least what Bonferroni rejects.
  more <- graph_test(g, p, test = "closure", groups = list(c(1, 4), 2:3, 5),
                     tests = c("simes", "parametric", "bonferroni"), corr = 0.3)
  expect_true(all(more$rejected >= one$rejected))
})

test_that("closure_tester() returns a vectorised function that agrees with graph_test()", {
  withr::local_seed(32)
  g <- graph_two_doses(names = c("A1", "A2", "B1", "B2"))
  tester <- varnel:::closure_tester(g, 0.025, list(1:2, 3:4), c("parametric", "simes"), 0.5)
  p <- matrix(runif(4000, 0, 0.05), 1000, 4)
  rejected <- tester(p)
  expect_identical(colnames(rejected), c("A1", "A2", "B1", "B2"))
  expect_type(rejected, "logical")
  expect_identical(dim(rejected), c(1000L, 4L))
  expect_identical(rejected, graph_test(g, p, test = "closure", groups = list(1:2, 3:4),
                                        tests = c("parametric", "simes"), corr = 0.5)$rejected)
  # Chunks of trials give the same rows.
  expect_identical(rbind(tester(p[1:300, ]), tester(p[301:1000, ])), rejected)
})

test_that("closure_tester() validates first and leaves the random number stream alone", {
  g <- graph_two_doses()
  expect_error(varnel:::closure_tester(g, 2), class = "varnel_error_value")
  expect_error(varnel:::closure_tester(g, 0.025, tests = "parametric"), class = "varnel_error_corr")
  expect_error(varnel:::closure_tester(g, 0.025, groups = list(1:3)), class = "varnel_error_value")
  set.seed(5)
  tester <- varnel:::closure_tester(graph_bonferroni_holm(rep(0.25, 4)), 0.025, tests = "parametric", corr = 0.4)
  after <- runif(3)
  set.seed(5)
  expect_identical(runif(3), after)
})

test_that("graph_weights() labels the intersection weight table", {
  w <- graph_weights(graph_two_doses())
  expect_identical(colnames(w), c("H1", "H2", "H3", "H4", "w_H1", "w_H2", "w_H3", "w_H4"))
  expect_identical(rownames(w)[c(1, 15)], c("H1,H2,H3,H4", "H4"))
  expect_equal(unname(w["H1,H3,H4", 5:8]), c(0.75, 0, 0, 0.25))
  expect_error(graph_weights(1), class = "varnel_error_type")
})

test_that("named tests are matched to named groups, whatever their order", {
  g <- graph(c(0.5, 0.5, 0, 0), rbind(c(0, 0, 1, 0), c(0, 0, 0, 1), c(0, 1, 0, 0), c(1, 0, 0, 0)))
  p <- c(0.024, 0.01, 0.026, 0.027)
  groups <- list(f1 = 1:2, f2 = 3:4)
  by_name <- graph_test(g, p, alpha = 0.05, test = "closure", groups = groups,
                        tests = c(f2 = "bonferroni", f1 = "simes"))
  by_position <- graph_test(g, p, alpha = 0.05, test = "closure", groups = groups,
                            tests = c("simes", "bonferroni"))
  expect_identical(by_name$adjusted_p, by_position$adjusted_p)
  expect_equal(unname(by_name$adjusted_p), c(0.048, 0.020, 0.052, 0.052))
  # The same matching in simulations.
  run <- function(tests) {
    withr::with_seed(3, graph_power(g, power = 0.7, n_sim = 2000, test = "closure", groups = groups,
                                    tests = tests, progress = FALSE))$table
  }
  expect_identical(run(c(f2 = "bonferroni", f1 = "simes")), run(c("simes", "bonferroni")))
  refused <- list(
    list(groups = groups, tests = c(f3 = "bonferroni", f1 = "simes")),
    list(groups = groups, tests = c(f1 = "simes")),
    list(groups = list(1:2, 3:4), tests = c(f1 = "simes", f2 = "bonferroni")),
    list(groups = list(f1 = 1:2, f1 = 3:4), tests = "simes")
  )
  for (case in refused) {
    expect_error(graph_test(g, p, test = "closure", groups = case$groups, tests = case$tests),
                 class = "varnel_error_names")
  }
})

test_that("the parametric constant of two tests is bracketed and exact for every correlation", {
  # c solves P(P_1 < c a w_1 or P_2 < c a w_2) = a (w_1 + w_2) and lies in
  # Bonferroni's bracket [1, sum(w) / max(w)]. Closed forms: r = -1 makes the
  # events disjoint, so c = 1 (Bonferroni); r = 1 makes the tests one, so
  # c = sum(w) / max(w); r = 0 with equal weights is Sidak's
  # c = 2 (1 - sqrt(1 - a)) / a when sum(w) = 1.
  alpha <- 0.025
  closed_form <- list(`-1` = function(w) 1, `1` = function(w) sum(w) / max(w))
  for (w in list(c(0.5, 0.5), c(0.6, 0.15))) {
    upper <- sum(w) / max(w)
    target <- alpha * sum(w)
    for (r in c(-1, -0.99, -0.9, -0.5, 0, 0.5, 0.99, 1)) {
      label <- sprintf("w = (%s), r = %s", toString(w), r)
      bracket <- varnel:::parametric_constant(w, matrix(c(1, r, r, 1), 2), alpha)
      expect_true(1 <= bracket[1] && bracket[1] <= bracket[2] && bracket[2] <= upper, label = label)
      expect_lte(bracket[2] - bracket[1], 1e-6 * upper, label = label)
      # The true c lies in the bracket: the type I error at its ends lies on
      # either side of a * sum(w), and at its middle equals it.
      type1 <- function(c) union2_oracle(c * alpha * w, r)
      expect_lte(type1(bracket[1]), target + 1e-14, label = label)
      expect_gte(type1(bracket[2]), target - 1e-14, label = label)
      expect_equal(type1(mean(bracket)), target, tolerance = 1e-8, label = label)
      exact <- closed_form[[as.character(r)]]
      if (!is.null(exact)) expect_equal(bracket, rep(exact(w), 2), tolerance = 1e-8, label = label)
      if (r == 0 && w[1] == w[2]) expect_equal(mean(bracket), 2 * (1 - sqrt(1 - alpha)) / alpha, tolerance = 1e-9)
    }
  }
})

test_that("the parametric closure of two tests runs and is exact for every correlation", {
  g <- graph_bonferroni_holm(c(0.5, 0.5))
  for (r in c(-1, -0.99, -0.9, -0.5, 0, 0.5, 0.99, 1)) {
    for (p in list(c(0.01, 0.03), c(0.012, 0.0126), c(0.2, 0.001))) {
      res <- graph_test(g, p, test = "closure", tests = "parametric", corr = r)
      oracle <- parametric_closure_oracle(g, p, function(x, pos) union2_oracle(x, r))
      expect_equal(unname(res$adjusted_p), oracle, tolerance = 1e-9, label = sprintf("r = %s, p = (%s)", r, toString(p)))
      expect_identical(unname(res$rejected), oracle < 0.025)
    }
    # r = -1 is the Bonferroni closure: Holm's procedure.
    if (r == -1) expect_identical(unname(res$adjusted_p), p.adjust(p, "holm"))
    power <- graph_power(g, noncentrality = c(2, 2), corr = r, n_sim = 1000, test = "closure",
                         tests = "parametric", progress = FALSE)
    expect_s3_class(power, "varnel_power")
  }
})

test_that("parametric decisions just beside the critical value follow the exact integral", {
  # Holm's graph with equal weights: the global intersection of d tests is
  # rejected when min p < c a / d. Its c comes from a reference integral
  # (the quadrature above for d = 2, Miwa's algorithm on 4096 grid points
  # otherwise, accurate to about 1e-13), and p_1 is put 1e-9 (relative) on
  # either side of c a / d, closer than the cheapest integrals can tell:
  # with and without root searches, the decisions must be the exact ones.
  alpha <- 0.025
  reference <- function(x, corr) {
    if (length(x) == 2L) return(union2_oracle(x, corr[1, 2]))
    1 - as.numeric(mvtnorm::pmvnorm(upper = qnorm(x, lower.tail = FALSE), corr = corr,
                                    algorithm = mvtnorm::Miwa(steps = 4096)))
  }
  cases <- list(list(d = 2, r = 0.5), list(d = 2, r = -0.7), list(d = 3, r = 0.3),
                list(d = 3, r = -0.4), list(d = 4, r = 0.5), list(d = 5, r = 0.2))
  for (case in cases) {
    d <- case$d
    corr <- matrix(case$r, d, d)
    diag(corr) <- 1
    c_exact <- uniroot(function(c) reference(rep(c * alpha / d, d), corr) - alpha, c(1, d), tol = 1e-14)$root
    boundary <- c_exact * alpha / d
    p <- rbind(c(boundary * (1 - 1e-9), rep(0.9, d - 1)), c(boundary * (1 + 1e-9), rep(0.9, d - 1)))
    g <- graph_bonferroni_holm(rep(1 / d, d))
    for (search in c(TRUE, FALSE)) {
      plan <- varnel:::closure_plan(g, alpha, NULL, "parametric", case$r, search = search)
      global <- varnel:::intersections_rejected(plan, p)[, 1]
      expect_identical(global, c(TRUE, FALSE), label = sprintf("d = %d, r = %s, search = %s", d, case$r, search))
    }
  }
})

test_that("parametric adjusted p-values of independent tests match the product formula", {
  # For independent tests P(some P_j <= x_j) = 1 - prod(1 - x_j): the
  # bivariate, trivariate and Miwa integrals must reproduce it to 1e-9.
  withr::local_seed(33)
  for (m in c(3, 4, 5)) {
    g <- graph_random(m)
    for (k in 1:3) {
      p <- runif(m, 0, 0.04)
      res <- graph_test(g, p, test = "closure", tests = "parametric", corr = diag(m))
      oracle <- parametric_closure_oracle(g, p, function(x, pos) 1 - prod(1 - x))
      expect_equal(unname(res$adjusted_p), oracle, tolerance = 1e-9)
      expect_identical(unname(res$rejected), oracle < 0.025)
    }
  }
})

test_that("singular correlations: trivariate integrals stay exact, larger ones use the seeded integrator", {
  # Three tests with pairwise correlation -1/2 sum to zero, so no three
  # exceed a positive bound together: P(some P_j <= x) = sum(x) minus the
  # three pairwise probabilities.
  g <- graph_bonferroni_holm(rep(1 / 3, 3))
  p <- c(0.01, 0.02, 0.04)
  union <- function(x, pos) {
    if (length(x) == 2L) return(union2_oracle(x, -0.5))
    pairs <- combn(3, 2)
    sum(x) - sum(apply(pairs, 2, function(k) sum(x[k]) - union2_oracle(x[k], -0.5)))
  }
  res <- graph_test(g, p, test = "closure", tests = "parametric", corr = -0.5)
  expect_equal(unname(res$adjusted_p), parametric_closure_oracle(g, p, union), tolerance = 1e-9)
  # Four tests with correlation -1/3 (singular) go to the quasi-Monte Carlo
  # integrator on its own seed: the same result twice, the caller's random
  # numbers untouched, and never above Holm's adjusted p-values.
  g4 <- graph_bonferroni_holm(rep(1 / 4, 4))
  p4 <- c(0.004, 0.01, 0.011, 0.3)
  set.seed(7)
  res4 <- graph_test(g4, p4, test = "closure", tests = "parametric", corr = -1 / 3)
  after <- runif(2)
  set.seed(7)
  expect_identical(runif(2), after)
  expect_identical(graph_test(g4, p4, test = "closure", tests = "parametric", corr = -1 / 3)$adjusted_p, res4$adjusted_p)
  expect_true(all(res4$adjusted_p <= p.adjust(p4, "holm") + 1e-6))
})
