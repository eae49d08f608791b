# The closure test with Bonferroni, Simes and parametric groups, and the
# closure_tester() used by the power engine (R/closure.R).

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
        expect_identical(varnel:::simes_sums(plan, pp, idx, j), sums)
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

test_that("graph_weights() labels the closure weight table", {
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
