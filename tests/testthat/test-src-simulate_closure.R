# Closure power in one native pass (simulate_closure_patterns(), through
# closure_patterns()): the trials are those draw_trials() draws, decided as
# the R closure closure_reject_r() decides them (parametric trials inside the
# bracket left to R), counted by joint pattern; the same for any number of
# threads, grain and chunk.

# The designs of the checks: a graph, its groups, their tests, the
# correlation of the statistics (also the parametric test's) and the means.
closure_pass_cases <- function() {
  set.seed(9)
  random8 <- graph_random(8)
  list(
    list(label = "two doses, Simes", graph = graph_two_doses(), groups = list(1:2, 3:4),
         tests = "simes", corr = 0.5, mean = c(2, 2.5, 1.5, 2)),
    list(label = "two doses, parametric", graph = graph_two_doses(), groups = list(1:2, 3:4),
         tests = "parametric", corr = 0.5, mean = c(2, 2.5, 1.5, 2)),
    list(label = "m = 8, Simes and parametric", graph = random8, groups = list(1:4, 5:8),
         tests = c("simes", "parametric"), corr = 0.5, mean = rep(2, 8)),
    list(label = "m = 5, Hochberg and truncated Hommel", graph = graph_random(5), groups = list(c(1, 3), c(2, 4, 5)),
         tests = list("hochberg", truncated_test("hommel", 0.4)), corr = 0.3, mean = c(1, 3, 2, 0, 2.5)),
    list(label = "m = 3, Bonferroni, negative correlation", graph = graph_random(3), groups = NULL,
         tests = "bonferroni", corr = -0.3, mean = c(2, 1, 3))
  )
}

closure_case_plan <- function(case, graph = case$graph, search = TRUE) {
  m <- length(case$mean)
  corr <- matrix(case$corr, m, m)
  diag(corr) <- 1
  closure_plan(graph, 0.025, case$groups, case$tests, corr, search = search)
}

closure_case_root <- function(case) corr_root(design(noncentrality = case$mean, corr = case$corr)$corr)

# The native pass over trials first, ..., first + n - 1 of one plan, and the
# native decisions of p-values under it.
closure_pass <- function(plan, key, first, n, mean, root, threads = 1L, grain = -1L) {
  simulate_closure_patterns(key, first, n, mean, root, plan$member, plan$weights, plan$shares$share,
                            plan$shares$own, plan$levels, plan$upper_levels, cbind(closure_group_of(plan)),
                            closure_kind_codes(plan), plan$gamma, plan$alpha, threads, grain)
}
closure_pvalue_decisions <- function(plan, p) {
  closure_decisions(p, plan$member, plan$weights, plan$shares$share, plan$shares$own, plan$levels,
                    plan$upper_levels, closure_group_of(plan), closure_kind_codes(plan), plan$gamma,
                    plan$alpha, 1L, -1L)
}

test_that("the native pass tallies exactly what the R closure decides on the same trials", {
  key <- c(11, 22, 33, 44)
  for (case in closure_pass_cases()) {
    plans <- list(closure_case_plan(case), closure_case_plan(case, graph_random(length(case$mean))))
    root <- closure_case_root(case)
    n <- 2000
    p <- draw_trials(key, 17, n, case$mean, root, hypothesis_names(case$graph))
    oracle <- lapply(plans, function(plan) function(p) closure_reject_r(plan, p))
    criteria <- list(both = function(r) r[, 1] & r[, 2])
    expected <- tally_trials(p, oracle, criteria, list(v = seq_along(case$mean)))
    found <- closure_patterns(plans, key, 17, n, case$mean, root)
    expect_identical(tally_patterns(found$rejected, found$counts, criteria, list(v = seq_along(case$mean))),
                     expected, label = case$label)
  }
})

test_that("trials left to R are the drawn trials whose parametric decision needs an integral", {
  case <- closure_pass_cases()[[3]]
  # Without the root search every p-value in Bonferroni's bracket needs one.
  plan <- closure_case_plan(case, search = FALSE)
  root <- closure_case_root(case)
  key <- c(1, 2, 3, 4)
  p <- draw_trials(key, 5, 500, case$mean, root)
  out <- closure_pass(plan, key, 5, 500, case$mean, root)
  native <- closure_pvalue_decisions(plan, p)
  expect_gt(length(out$trials), 0)
  expect_identical(out$trials, which(native$undecided) - 1)
  expect_identical(out$pvalues, unname(p[out$trials + 1, , drop = FALSE]))
  expect_identical(sum(out$counts) + length(out$trials), 500)
  found <- closure_patterns(list(plan), key, 5, 500, case$mean, root)
  expect_identical(tally_patterns(found$rejected, found$counts, list()),
                   tally_trials(p, list(function(p) closure_reject_r(plan, p)), list()))
})

test_that("the native pass does not depend on threads, grain or the split into calls", {
  case <- closure_pass_cases()[[3]]
  plan <- closure_case_plan(case)
  root <- closure_case_root(case)
  key <- c(7, 8, 9, 10)
  call <- function(first, n, threads, grain) closure_pass(plan, key, first, n, case$mean, root, threads, grain)
  reference <- call(0, 3000, 1L, -1L)
  for (threads in c(1L, 2L, 5L)) for (grain in c(-1L, 1L, 77L)) {
    expect_identical(call(0, 3000, threads, grain), reference)
  }
  tally_of <- function(out) tally_patterns(list(out$patterns), out$counts, list())
  split <- tally_add(tally_of(call(0, 1000, 2L, -1L)), tally_of(call(1000, 2000, 2L, -1L)))
  expect_identical(split, tally_of(reference))
})

test_that("the engine's closure pass tallies as the R closure on p-values, on any chunk and thread count", {
  case <- closure_pass_cases()[[2]]
  graphs <- list(case$graph, graph_random(4))
  d <- design(noncentrality = case$mean, corr = case$corr)
  setup <- test_setup("closure", groups = case$groups, tests = case$tests)
  native <- lapply(graphs, make_tester, alpha = 0.025, setup = setup, corr = d$corr)
  expect_identical(engine_path(native), "closure patterns")
  oracle <- lapply(native, function(t) {
    plan <- t$args$plan
    new_tester("closure", "p-values", function(p) closure_reject_r(plan, p))
  })
  tally <- function(testers, chunk, threads) {
    set.seed(3)
    simulate_tally(d, testers, list(), 3000, chunk, threads = threads)
  }
  reference <- tally(oracle, 1000, 1L)
  for (setting in list(c(500, 1), c(1000, 2), c(3000, 2))) {
    expect_identical(tally(native, setting[1], setting[2]), reference)
  }
})

test_that("the native pass refuses tables that do not fit", {
  plan <- closure_plan(graph_bonferroni_holm(c(0.5, 0.5)), 0.025, NULL, "simes", NULL)
  call <- function(member = plan$member, weights = plan$weights, group = cbind(c(1L, 1L)), alpha = 0.025, mean = c(1, 2)) {
    simulate_closure_patterns(c(1, 2, 3, 4), 0, 10L, mean, diag(length(mean)), member, weights, plan$shares$share,
                              plan$shares$own, plan$levels, plan$upper_levels, group, 2L, 1, alpha, 1L, -1L)
  }
  expect_error(call(member = plan$member[1:2, ]), "member must be", class = "Rcpp::exception")
  expect_error(call(weights = cbind(plan$weights, plan$weights)), "weights must be", class = "Rcpp::exception")
  expect_error(call(group = cbind(c(1L, 2L))), "group\\[2\\]", class = "Rcpp::exception")
  expect_error(call(group = matrix(1L, 2, 0)), "group must be", class = "Rcpp::exception")
  expect_error(call(alpha = c(0.025, 0.05)), "alpha must have", class = "Rcpp::exception")
  expect_error(call(mean = rep(1, 17)), "at most 16", class = "Rcpp::exception")
  empty <- call()
  expect_identical(sum(empty$counts) + length(empty$trials), 10)
})

test_that("trials drawn as z statistics are decided as their p-values are", {
  # Groups that are all fixed or parametric decide on cut points of z; a
  # parametric group without its root search leaves many trials to R, which
  # get their p-values; near the global null most trials end at the first
  # intersection; levels below 1e-280 have no cut points, so every
  # comparison takes the p-value (here p of z near 37, about 1e-300).
  two_doses <- closure_pass_cases()[[2]]
  bonferroni <- closure_pass_cases()[[5]]
  cases <- list(
    list(case = two_doses, alpha = 0.025, search = FALSE),
    list(case = modifyList(two_doses, list(mean = c(0, 0, 0.5, 0))), alpha = 0.05, search = TRUE),
    list(case = modifyList(bonferroni, list(mean = c(37, 37.5, 2))), alpha = 1e-300, search = TRUE)
  )
  key <- c(5, 6, 7, 8)
  for (x in cases) {
    case <- x$case
    m <- length(case$mean)
    corr <- matrix(case$corr, m, m)
    diag(corr) <- 1
    plan <- closure_plan(case$graph, x$alpha, case$groups, case$tests, corr, search = x$search)
    root <- closure_case_root(case)
    p <- draw_trials(key, 3, 600, case$mean, root)
    out <- closure_pass(plan, key, 3, 600, case$mean, root, threads = 2L)
    native <- closure_pvalue_decisions(plan, p)
    expect_identical(out$trials, which(native$undecided) - 1)
    expect_identical(out$pvalues, unname(p[out$trials + 1, , drop = FALSE]))
    decided <- native$rejected[!native$undecided, , drop = FALSE]
    expect_identical(sum(out$counts), as.numeric(nrow(decided)))
    keys <- function(r) apply(r * 1L, 1, paste, collapse = "")
    expect_identical(sort(rep(keys(out$patterns), out$counts)), sort(keys(decided)))
    expect_true(any(native$rejected) && !all(native$rejected))
    if (!x$search) expect_gt(length(out$trials), 0)
  }
})
