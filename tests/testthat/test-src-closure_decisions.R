# The closure test's decisions from the native routine closure_decisions()
# (through closure_reject()): identical to the R closure closure_reject_r()
# for every group test, on any number of threads and any grain.

# A random closure plan of m hypotheses with random groups whose tests are
# drawn from `kinds` (truncated tests with gamma of 0, 1 or in between).
random_closure_plan <- function(m, kinds, alpha = 0.025) {
  g <- if (runif(1) < 0.7) graph_random(m) else graph_random(m, sparsity = 0.5, complete = FALSE)
  n_groups <- sample(seq_len(min(3, m)), 1)
  groups <- unname(split(sample(m), sample(rep_len(seq_len(n_groups), m))))
  tests <- lapply(seq_along(groups), function(k) {
    kind <- sample(kinds, 1)
    gamma <- sample(c(0, 1, runif(1)), 1)
    switch(kind,
      truncated_holm = truncated_test("holm", gamma),
      truncated_hochberg = truncated_test("hochberg", gamma),
      truncated_hommel = truncated_test("hommel", gamma),
      kind
    )
  })
  corr <- matrix(runif(1, -0.2, 0.8), m, m)
  diag(corr) <- 1
  varnel:::closure_plan(g, alpha, groups, tests, corr, search = TRUE)
}

closure_kinds <- c("bonferroni", "simes", "hochberg", "parametric", "truncated_holm",
                   "truncated_hochberg", "truncated_hommel")

test_that("native decisions equal the R closure for every group test, m = 2 to 8", {
  withr::local_seed(20261217)
  for (kind in closure_kinds) {
    for (m in 2:8) {
      n_cases <- if (m <= 5) 4 else 2
      for (case in seq_len(n_cases)) {
        plan <- random_closure_plan(m, c(kind, sample(closure_kinds, 1)))
        p <- closure_case_pvalues(plan, 60)
        label <- sprintf("%s, m = %d, case %d", kind, m, case)
        expect_identical(varnel:::closure_reject(plan, p), varnel:::closure_reject_r(plan, p), label = label)
      }
    }
  }
})

test_that("native decisions do not depend on threads or grain", {
  withr::local_seed(7)
  for (m in c(3, 6, 8)) {
    plan <- random_closure_plan(m, c("simes", "hochberg", "truncated_hommel", "bonferroni"))
    p <- closure_case_pvalues(plan, 500)
    call <- function(threads, grain) {
      varnel:::closure_decisions(p, plan$member, plan$weights, plan$shares$share, plan$shares$own,
                                 plan$levels, plan$upper_levels, varnel:::closure_group_of(plan),
                                 varnel:::closure_kind_codes(plan), plan$gamma, plan$alpha, threads, grain)
    }
    one <- call(1L, -1L)
    for (setting in list(c(2L, -1L), c(2L, 1L), c(3L, 7L), c(1L, 499L))) {
      expect_identical(call(setting[1], setting[2]), one, label = sprintf("m = %d, threads %d, grain %d", m, setting[1], setting[2]))
    }
  }
})

# closure_decisions() on the tables of a plan (or tables as given).
plan_decisions <- function(plan, p, member = plan$member, weights = plan$weights, threads = 1L) {
  varnel:::closure_decisions(p, member, weights, plan$shares$share, plan$shares$own, plan$levels,
                             plan$upper_levels, varnel:::closure_group_of(plan),
                             varnel:::closure_kind_codes(plan), plan$gamma, plan$alpha, threads, -1L)
}

# The decisions of rows `rows` made one call per trial: a call of one trial
# visits the intersections one by one, a call of 12,000 trials (m <= 8, any
# groups; 2,000 at m = 6) decides from the levels sorted per hypothesis and
# comparison set.
one_trial_decisions <- function(rows, decide) {
  one <- lapply(rows, decide)
  list(rejected = do.call(rbind, lapply(one, `[[`, "rejected")),
       undecided = vapply(one, `[[`, logical(1), "undecided"))
}

test_that("decisions from sorted levels equal those made intersection by intersection", {
  withr::local_seed(20261218)
  for (kind in closure_kinds) {
    for (m in c(2, 4, 7, 8)) {
      # a correlation that is no correlation matrix at m = 8 is drawn again
      plan <- NULL
      while (is.null(plan)) {
        plan <- tryCatch(random_closure_plan(m, c(kind, sample(closure_kinds, 1))),
                         varnel_error_corr = function(e) NULL)
      }
      p <- closure_case_pvalues(plan, 12000, tie_last = TRUE)
      many <- plan_decisions(plan, p, threads = 2L)
      rows <- sample(nrow(p), 100)
      one <- one_trial_decisions(rows, function(r) plan_decisions(plan, p[r, , drop = FALSE]))
      label <- sprintf("%s, m = %d", kind, m)
      expect_identical(many$rejected[rows, , drop = FALSE], one$rejected, label = label)
      expect_identical(many$undecided[rows], one$undecided, label = label)
      decided <- which(!many$undecided[1:2000])
      expect_identical(unname(many$rejected[decided, , drop = FALSE]),
                       unname(varnel:::closure_reject_r(plan, p[decided, , drop = FALSE])), label = label)
    }
  }
})

test_that("decisions from sorted levels follow tables of any membership and weights", {
  # tables no closure plan makes (members missing, NaN and negative weights)
  # are decided the same both ways
  withr::local_seed(99)
  for (kind in c("simes", "hochberg", "parametric", "truncated_hommel", "bonferroni")) {
    plan <- random_closure_plan(6, kind)
    K <- nrow(plan$member)
    member <- plan$member
    member[sample(length(member), 40)] <- FALSE
    weights <- plan$weights
    weights[sample(length(weights), 20)] <- c(NaN, -0.1, 0, 2)
    plan$levels[sample(length(plan$levels), 20)] <- c(NaN, -1, Inf, 0.01)
    p <- closure_case_pvalues(plan, 2000)
    many <- plan_decisions(plan, p, member, weights)
    rows <- sample(nrow(p), 100)
    one <- one_trial_decisions(rows, function(r) plan_decisions(plan, p[r, , drop = FALSE], member, weights))
    expect_identical(many$rejected[rows, , drop = FALSE], one$rejected, label = kind)
    expect_identical(many$undecided[rows], one$undecided, label = kind)
  }
})

test_that("only trials that need a parametric integral are left to R", {
  withr::local_seed(3)
  g <- graph_bonferroni_holm(rep(0.25, 4))
  plan <- varnel:::closure_plan(g, 0.025, NULL, "parametric", 0.5, search = FALSE)
  p <- closure_case_pvalues(plan, 200)
  found <- varnel:::closure_decisions(p, plan$member, plan$weights, plan$shares$share, plan$shares$own,
                                      plan$levels, plan$upper_levels, varnel:::closure_group_of(plan),
                                      varnel:::closure_kind_codes(plan), plan$gamma, plan$alpha, 1L, -1L)
  # without the root search the bracket is wide: some trials need integrals
  expect_true(any(found$undecided))
  decided <- !found$undecided
  oracle <- varnel:::closure_reject_r(plan, p)
  expect_identical(unname(found$rejected[decided, ]), unname(oracle[decided, ]))
  expect_identical(varnel:::closure_reject(plan, p), oracle)
})

test_that("graph_test() and graph_power() with the closure test go through the native decisions", {
  withr::local_seed(11)
  g <- graph_two_doses()
  p <- matrix(runif(400, 0, 0.06), 100, 4)
  native_result <- graph_test(g, p, test = "closure", tests = "simes", threads = 2)$rejected
  plan <- varnel:::closure_plan(g, 0.025, NULL, "simes", NULL)
  expect_identical(native_result, varnel:::closure_reject_r(plan, p))
  run <- function(threads) {
    withr::with_seed(5, graph_power(g, noncentrality = c(2, 2.5, 1.5, 2), corr = 0.5, n_sim = 2000,
                                    test = "closure", tests = "simes", threads = threads, progress = FALSE))
  }
  a <- run(1)
  b <- run(2)
  expect_identical(a$power, b$power)
  expect_identical(a$estimates, b$estimates)
})

test_that("the closure test refuses more than 16 hypotheses, naming the limit and the shortcut test", {
  g <- graph_random(17)
  expect_error(graph_test(g, runif(17), test = "closure"), "at most 16 hypotheses.*shortcut",
               class = "varnel_error_limit")
  expect_error(graph_power(g, noncentrality = rep(2, 17), n_sim = 10, test = "closure", progress = FALSE),
               "at most 16 hypotheses.*shortcut", class = "varnel_error_limit")
  # the routine itself refuses beyond its tables' limit
  expect_error(varnel:::closure_decisions(matrix(0.01, 1, 17), matrix(TRUE, 1, 17), diag(1), diag(1), diag(1),
                                          diag(1), diag(1), rep(1L, 17), 1L, 1, 0.025, 1L, -1L),
               "at most 16 hypotheses", class = "Rcpp::exception")
})
