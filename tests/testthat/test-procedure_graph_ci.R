# Simultaneous lower confidence bounds compatible with the shortcut test
# (R/procedure_graph_ci.R).

test_that("a hypothesis is rejected exactly when its lower bound is at least 0", {
  withr::local_seed(60)
  for (rep in 1:200) {
    m <- sample(1:5, 1)
    g <- graph_random(m, sparsity = 0.3)
    se <- runif(m, 0.5, 2)
    estimate <- rnorm(m, sample(c(0, 2, 4), m, replace = TRUE), 1) * se
    df <- if (rep %% 2) Inf else sample(5:50, m, replace = TRUE)
    ci <- graph_ci(g, estimate, se, df, alpha = 0.05)
    p <- pt(estimate / se, df, lower.tail = FALSE)
    expect_identical(ci$rejected, unname(graph_test(g, p, alpha = 0.05)$rejected))
    expect_identical(ci$rejected, ci$lower >= 0)
    expect_true(all(ci$lower[!ci$rejected] < 0))
  }
})

test_that("with one hypothesis the bound is the usual one-sided bound", {
  g <- graph(1, matrix(0, 1, 1))
  for (estimate in c(-1, 0.5, 3)) {
    expect_identical(graph_ci(g, estimate, 0.7)$lower, estimate - 0.7 * qnorm(0.025, lower.tail = FALSE))
    expect_identical(graph_ci(g, estimate, 0.7, df = 12)$lower, estimate - 0.7 * qt(0.025, 12, lower.tail = FALSE))
  }
})

test_that("the bounds follow Strassburger and Bretz's cases for Holm's graph", {
  g <- graph_bonferroni_holm(rep(1 / 3, 3))
  # Two rejected, one retained: the retained gets its bound at the full
  # level, the rejected ones 0.
  ci <- graph_ci(g, c(4, 3, 1), 1)
  expect_identical(ci$rejected, c(TRUE, TRUE, FALSE))
  expect_identical(ci$lower, c(0, 0, 1 - qnorm(0.025, lower.tail = FALSE)))
  # All rejected: single-step Bonferroni bounds, truncated at 0.
  ci <- graph_ci(g, c(4, 3, 2.5), 1)
  expect_true(all(ci$rejected))
  expect_identical(ci$lower, pmax(c(4, 3, 2.5) - qnorm(0.025 / 3, lower.tail = FALSE), 0))
  # A hypothesis with weight 0 that is retained has no finite bound.
  fixed <- graph_fixed_sequence(2)
  expect_identical(graph_ci(fixed, c(1, 5), 1)$lower, c(1 - qnorm(0.025, lower.tail = FALSE), -Inf))
})

test_that("the bounds cover the true effects with probability at least 1 - alpha", {
  # Two configurations with some effects at 0 and some large, z and t
  # statistics; the bounds are valid for any correlation of the estimates.
  withr::local_seed(61)
  n <- 4000
  alpha <- 0.05
  g <- graph_two_doses()
  cases <- list(list(theta = c(0, 0, 0, 0), df = Inf), list(theta = c(3, 0.5, 3, 0), df = Inf),
                list(theta = c(4, 4, 4, 4), df = 10), list(theta = c(2.5, 0, 1, 0), df = 10))
  for (case in cases) {
    covered <- logical(n)
    for (i in seq_len(n)) {
      z <- rnorm(4)
      z[2] <- 0.6 * z[1] + 0.8 * z[2]
      se <- if (is.finite(case$df)) sqrt(rchisq(4, case$df) / case$df) else rep(1, 4)
      ci <- graph_ci(g, case$theta + z, se, case$df, alpha)
      covered[i] <- all(case$theta > ci$lower)
    }
    coverage <- mean(covered)
    expect_gt(coverage, 1 - alpha - 3 * sqrt(alpha * (1 - alpha) / n))
  }
})

test_that("bad arguments are refused with classed errors", {
  g <- graph_two_doses()
  expect_error(graph_ci(g, 1:3, 1), class = "varnel_error_type")
  expect_error(graph_ci(g, c(1, 2, 3, NA), 1), class = "varnel_error_value")
  expect_error(graph_ci(g, 1:4, 0), class = "varnel_error_value")
  expect_error(graph_ci(g, 1:4, 1, df = -1), class = "varnel_error_value")
  expect_error(graph_ci(g, c(a = 1, b = 2, c = 3, d = 4), 1), class = "varnel_error_names")
  expect_error(graph_ci(g, 1:4, 1, alpha = 1), class = "varnel_error_value")
  named <- graph_ci(g, c(H4 = 0.1, H3 = 0.6, H2 = 0.3, H1 = 0.5), 0.2)
  expect_identical(named, graph_ci(g, c(0.5, 0.3, 0.6, 0.1), 0.2))
})
