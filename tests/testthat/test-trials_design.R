# Designs: design(), its conversions between power and noncentrality,
# names, and the checks of designs users pass or edit.

test_that("design() converts marginal power to noncentrality and back", {
  d <- design(power = c(0.9, 0.5, 0.2), alpha = 0.025)
  expect_equal(d$noncentrality, stats::setNames(qnorm(0.975) + qnorm(c(0.9, 0.5, 0.2)), c("H1", "H2", "H3")))
  d2 <- design(noncentrality = d$noncentrality, alpha = 0.025)
  expect_equal(d2$power, d$power)
  expect_identical(dimnames(d$corr), list(names(d$power), names(d$power)))
})

test_that("design() takes names from its arguments and recycles scalars", {
  expect_identical(names(design(power = c(a = 0.8, b = 0.7))$power), c("a", "b"))
  d <- design(power = 0.8, corr = 0.3, names = c("x", "y", "z"))
  expect_identical(unname(d$power), rep(0.8, 3))
  expect_identical(d$corr[1, 2], 0.3)
  d <- design(power = c(b = 0.7, a = 0.8), names = c("a", "b"))
  expect_identical(d$power, c(a = 0.8, b = 0.7))
})

test_that("design() refuses bad input with a classed error naming the argument", {
  cases <- list(
    list(args = list(), class = "varnel_error_type", msg = "exactly one"),
    list(args = list(power = 0.8, noncentrality = 2), class = "varnel_error_type", msg = "exactly one"),
    list(args = list(power = 0.8), class = "varnel_error_type", msg = "number of hypotheses"),
    list(args = list(power = c(0.8, 1)), class = "varnel_error_value", msg = "power\\[2\\] is 1.*infinite"),
    list(args = list(power = c(0, 0.8)), class = "varnel_error_value", msg = "power\\[1\\] is 0"),
    list(args = list(power = c(0.8, NA)), class = "varnel_error_value", msg = "finite"),
    list(args = list(power = "a", m = 2), class = "varnel_error_type", msg = "`power` must be numeric"),
    list(args = list(power = 0.8, m = 2, alpha = 1), class = "varnel_error_value", msg = "`alpha` is 1"),
    list(args = list(power = c(0.8, 0.8), corr = diag(3)), class = "varnel_error_type", msg = "disagree"),
    list(args = list(power = 0.8, m = 2, corr = matrix(c(1, 0.5, 0.4, 1), 2)), class = "varnel_error_corr", msg = "not symmetric"),
    list(args = list(power = 0.8, m = 2, corr = matrix(c(2, 0, 0, 1), 2)), class = "varnel_error_corr", msg = "unit diagonal"),
    list(args = list(power = 0.8, m = 2, corr = matrix(c(1, NA, NA, 1), 2)), class = "varnel_error_corr", msg = "finite"),
    list(args = list(power = 0.8, m = 3, corr = -0.9), class = "varnel_error_corr", msg = "equal correlation"),
    list(args = list(power = 0.8, m = 3, corr = matrix(c(1, .9, -.9, .9, 1, .9, -.9, .9, 1), 3)), class = "varnel_error_corr", msg = "positive semidefinite"),
    list(args = list(power = 0.8, names = c("a", "a")), class = "varnel_error_names", msg = "repeats"),
    list(args = list(power = c(a = 0.8, c = 0.7), names = c("a", "b")), class = "varnel_error_names", msg = "\"b\"")
  )
  for (case in cases) {
    expect_error(do.call(design, case$args), case$msg, class = case$class)
  }
})

test_that("designs edited by hand are refused on entry", {
  d <- design(power = c(0.8, 0.7), corr = 0.3)
  edits <- list(
    list(function(d) { d$alpha <- 2; d }, "varnel_error_value"),
    list(function(d) { d$alpha <- 0.05; d }, "varnel_error_value"),
    list(function(d) { d$noncentrality[1] <- NA; d }, "varnel_error_value"),
    list(function(d) { d$power <- d$power[1]; d }, "varnel_error_type"),
    list(function(d) { d$corr[1, 2] <- 2; d }, "varnel_error_corr"),
    list(function(d) { dimnames(d$corr) <- NULL; d }, "varnel_error_names"),
    list(function(d) { d$noncentrality <- unname(d$noncentrality); d }, "varnel_error_type")
  )
  g <- graph_bonferroni_holm(c(0.5, 0.5))
  for (k in seq_along(edits)) {
    bad <- edits[[k]][[1]](d)
    expect_error(graph_power(g, design = bad, n_sim = 10, progress = FALSE), class = edits[[k]][[2]], label = k)
    expect_error(graph_optimize(bad, n_sim = 10, generations = 1), class = edits[[k]][[2]], label = k)
    expect_error(print(bad), class = edits[[k]][[2]], label = k)
  }
})
