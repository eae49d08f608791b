# The closure test's adjusted p-values from the native routine
# closure_adjusted_pvalues() (through closure_adjusted_native()): identical
# to the R closure closure_adjusted() for every group test, with the native
# decisions identical to closure_reject_r(), on 1,000 random cases per
# group test; the same for any number of threads and any grain; the
# routine's refusals.

# A random correlation matrix of m statistics (positive definite).
random_corr <- function(m) {
  x <- matrix(rnorm(m * (m + 2)), m + 2, m)
  if (runif(1) < 0.5) x <- x + rnorm(m + 2) * runif(1, 0, 2)  # mostly positive
  stats::cov2cor(crossprod(x))
}

# A random closure plan of m hypotheses: a random graph, random groups (at
# most `max_group` members in a parametric group, whose integrals cost most),
# one group with test `kind` and the others drawn from all tests, truncated
# tests with gamma of 0, 1 or in between.
adjusted_case_plan <- function(m, kind, alpha = 0.025, search = FALSE) {
  g <- if (runif(1) < 0.7) graph_random(m) else graph_random(m, sparsity = 0.5, complete = FALSE)
  n_groups <- sample(seq_len(min(3, m)), 1)
  if (kind == "parametric") n_groups <- ceiling(m / 2)
  if (n_groups > 1) n_groups <- max(n_groups, ceiling(m / 3))
  groups <- unname(split(sample(m), sample(rep_len(seq_len(n_groups), m))))
  kinds <- c(kind, sample(adjusted_kinds, length(groups) - 1, replace = TRUE))
  # no parametric group of more than two members: the R oracle integrates
  # for every trial and intersection, which takes long for more
  kinds[lengths(groups) > 2 & kinds == "parametric"] <- "simes"
  tests <- lapply(kinds, function(k) {
    gamma <- sample(c(0, 1, runif(1)), 1)
    switch(k,
      truncated_holm = truncated_test("holm", gamma),
      truncated_hochberg = truncated_test("hochberg", gamma),
      truncated_hommel = truncated_test("hommel", gamma),
      k
    )
  })
  corr <- random_corr(m)
  corr[sample(length(corr), 2)] <- NA  # only needed within parametric groups
  for (k in which(kinds == "parametric")) corr[groups[[k]], groups[[k]]] <- random_corr(length(groups[[k]]))
  varnel:::closure_plan(g, alpha, groups, tests, corr, search = search)
}

adjusted_kinds <- c("bonferroni", "simes", "hochberg", "parametric", "truncated_holm",
                    "truncated_hochberg", "truncated_hommel")

# Hypotheses per case: small m most of the time (the R oracle's cost grows
# as 2^m; at m = 10 it takes a good part of a second).
adjusted_case_sizes <- function(n) sample(2:10, n, replace = TRUE, prob = c(34, 28, 18, 9, 5, 3, 1.5, 1, 0.5))

test_that("native adjusted p-values and decisions equal the R closure on 1,000 cases per group test", {
  withr::local_seed(20261217)
  for (kind in adjusted_kinds) {
    sizes <- adjusted_case_sizes(1000)
    expect_true(all(2:10 %in% sizes))
    mismatches <- character(0)
    for (case in seq_along(sizes)) {
      plan <- adjusted_case_plan(sizes[case], kind)
      p <- closure_case_pvalues(plan, 4, tie = 0.3, tie_last = TRUE)
      decided <- identical(varnel:::closure_reject(plan, p), varnel:::closure_reject_r(plan, p))
      adjusted <- identical(varnel:::closure_adjusted_native(plan, p)$adjusted, varnel:::closure_adjusted(plan, p))
      if (!decided || !adjusted) {
        mismatches <- c(mismatches, sprintf("case %d (m = %d): decisions %s, adjusted %s", case, sizes[case],
                                            decided, adjusted))
      }
    }
    expect_identical(mismatches, character(0), label = kind)
  }
})

test_that("intersection p-values are those of the R closure", {
  withr::local_seed(17)
  for (kind in adjusted_kinds) {
    plan <- adjusted_case_plan(5, kind)
    p <- closure_case_pvalues(plan, 30, tie = 0.3, tie_last = TRUE)
    found <- varnel:::closure_adjusted_native(plan, p, intersections = TRUE)
    expect_identical(found$intersections, varnel:::intersection_pvalues(plan, varnel:::as_pvalue_matrix(p, 5)),
                     label = kind)
  }
})

test_that("native adjusted p-values do not depend on threads or grain", {
  withr::local_seed(3)
  plan <- adjusted_case_plan(7, "simes")
  p <- closure_case_pvalues(plan, 500, tie = 0.3, tie_last = TRUE)
  args <- list(p, plan$member, plan$weights, plan$shares$share, plan$shares$own,
               varnel:::closure_group_of(plan), varnel:::closure_kind_codes(plan), plan$gamma,
               matrix(0, 0, 0), TRUE)
  one <- do.call(native, c("closure_adjusted_pvalues", args, list(1L, -1L)))
  for (setting in list(c(2L, -1L), c(4L, 1L), c(3L, 37L), c(2L, 10000L))) {
    expect_identical(do.call(native, c("closure_adjusted_pvalues", args, as.list(setting))), one)
  }
  expect_identical(one$adjusted, unname(varnel:::closure_adjusted(plan, p)))
})

test_that("the routine refuses tables it cannot read safely", {
  plan <- varnel:::closure_plan(graph_bonferroni_holm(rep(1 / 3, 3)), 0.025, list(1:2, 3), c("parametric", "simes"), 0.5)
  p <- matrix(0.01, 2, 3)
  call <- function(...) {
    args <- list(p, plan$member, plan$weights, plan$shares$share, plan$shares$own, c(1L, 1L, 2L), c(4L, 2L),
                 c(1, 1), matrix(0.5, 2, 7), FALSE, 1L, -1L)
    changes <- list(...)
    args[as.integer(names(changes))] <- changes
    do.call(native, c("closure_adjusted_pvalues", args))
  }
  expect_type(call()$adjusted, "double")
  cases <- list(
    list(list(`9` = matrix(0, 0, 0)), "extra must hold the intersection p-values of the parametric groups."),
    list(list(`9` = matrix(0.5, 3, 7)), "extra must be an n x (2^m - 1) matrix (n = nrow(pvals)) or 0 x 0."),
    list(list(`2` = plan$member[-1, ]), "member must be a (2^m - 1) x m matrix, m = ncol(pvals)."),
    list(list(`3` = plan$weights[, -1]), "weights must be a matrix of the same dimensions as member."),
    list(list(`7` = c(4L, 9L)), "kind[2] must be a whole number from 1 to 6."),
    list(list(`6` = c(1L, NA, 2L)), "group[2] must be a group number from 1 to length(kind)."),
    list(list(`8` = 1), "gamma must have one entry per group (kind)."),
    list(list(`10` = NA), "intersections must be TRUE or FALSE."),
    list(list(`11` = 0L), "num_threads must be >= 1."),
    list(list(`12` = 0L), "grain_size must be >= 1 when specified.")
  )
  for (case in cases) expect_cpp_error(do.call(call, case[[1]]), "Rcpp::exception", case[[2]])
  expect_cpp_error(
    native("closure_adjusted_pvalues", matrix(0.01, 1, 17), matrix(TRUE, 1, 17), diag(1), diag(1), diag(1),
           rep(1L, 17), 1L, 1, matrix(0, 0, 0), FALSE, 1L, -1L),
    "Rcpp::exception",
    "pvals has 17 columns; the closure test supports at most 16 hypotheses (2^m - 1 intersections); use the shortcut test."
  )
})
