# Standard graphs from the literature (R/graph_standard.R).

test_that("standard graphs have the weights and transitions of their definitions", {
  e <- 1e-4
  cases <- list(
    list(graph_bonferroni_holm(c(0.5, 0.3, 0.2)), c(0.5, 0.3, 0.2),
         rbind(c(0, 0.6, 0.4), c(5 / 7, 0, 2 / 7), c(0.625, 0.375, 0))),
    list(graph_bonferroni_holm(c(1, 0, 0)), c(1, 0, 0),
         rbind(c(0, 0.5, 0.5), c(1, 0, 0), c(1, 0, 0))),
    list(graph_fixed_sequence(3), c(1, 0, 0), rbind(c(0, 1, 0), c(0, 0, 1), c(0, 0, 0))),
    list(graph_fallback(c(0.5, 0.3, 0.2)), c(0.5, 0.3, 0.2), rbind(c(0, 1, 0), c(0, 0, 1), c(0, 0, 0))),
    list(graph_fallback_improved(c(0.5, 0.3, 0.2), 1), c(0.5, 0.3, 0.2),
         rbind(c(0, 1, 0), c(0, 0, 1), c(0.625, 0.375, 0))),
    list(graph_fallback_improved(rep(1 / 3, 3), 2), rep(1 / 3, 3),
         rbind(c(0, 1, 0), c(0.5, 0, 0.5), c(1, 0, 0))),
    list(graph_serial_gatekeeping(c(2, 1)), c(0.5, 0.5, 0),
         rbind(c(0, 1 - e, e), c(1 - e, 0, e), c(0, 0, 0))),
    list(graph_parallel_gatekeeping(c(2, 2)), c(0.5, 0.5, 0, 0),
         rbind(c(0, 0, 0.5, 0.5), c(0, 0, 0.5, 0.5), c(0, 0, 0, 1), c(0, 0, 1, 0))),
    list(graph_simple_successive(c(0.5, 0.5)), c(0.5, 0.5, 0, 0),
         rbind(c(0, 0, 1, 0), c(0, 0, 0, 1), c(0, 1, 0, 0), c(1, 0, 0, 0))),
    list(graph_two_doses(), c(0.5, 0.5, 0, 0),
         rbind(c(0, 0.5, 0.5, 0), c(0.5, 0, 0, 0.5), c(0, 1, 0, 0), c(1, 0, 0, 0)))
  )
  for (case in cases) {
    expect_s3_class(case[[1]], "varnel_graph")
    expect_equal(unname(case[[1]]$weights), case[[2]])
    expect_equal(unname(case[[1]]$transitions), case[[3]])
  }
})

test_that("serial gatekeeping passes the first family's level on once all of it is rejected", {
  g <- graph_serial_gatekeeping(list(c("P1", "P2"), c("S1", "S2")))
  after <- graph_delete(g, c("P1", "P2"))
  expect_equal(after$weights, c(S1 = 0.5, S2 = 0.5))
  expect_true(graph_delete(g, "P1")$weights[["P2"]] > 0.9999)
})

test_that("graph_random() is reproducible from the seed and complete on request", {
  a <- withr::with_seed(3, graph_random(6, sparsity = 0.5))
  b <- withr::with_seed(3, graph_random(6, sparsity = 0.5))
  expect_identical(a, b)
  full <- withr::with_seed(4, graph_random(6))
  expect_equal(sum(full$weights), 1)
  expect_equal(unname(rowSums(full$transitions)), rep(1, 6))
  partial <- withr::with_seed(4, graph_random(6, complete = FALSE))
  expect_lt(sum(partial$weights), 1)
})

test_that("a simple successive graph without secondary hypotheses is the primaries' Holm graph", {
  g <- graph_simple_successive(c(0.6, 0.4), secondary = integer(0))
  expect_identical(g$transitions, graph_bonferroni_holm(c(0.6, 0.4))$transitions)
  expect_identical(dim(attr(g, "layout")), c(2L, 2L))
})

test_that("names pass through and bad arguments are refused by class", {
  expect_error(graph_bonferroni_holm(c(a = 0.5, a = 0.5)), "`names(weights)`", fixed = TRUE)
  expect_identical(names(graph_bonferroni_holm(c(a = 0.5, b = 0.5))$weights), c("a", "b"))
  expect_identical(names(graph_fixed_sequence(2, names = c("x", "y"))$weights), c("x", "y"))
  cases <- list(
    list(quote(graph_bonferroni_holm(c(0.7, 0.7))), "varnel_error_graph"),
    list(quote(graph_bonferroni_holm("a")), "varnel_error_type"),
    list(quote(graph_bonferroni_holm(numeric(0))), "varnel_error_type"),
    list(quote(graph_bonferroni_holm(c(-0.1, 0.5))), "varnel_error_graph"),
    list(quote(graph_bonferroni_holm(c(a = 0.5, a = 0.5))), "varnel_error_names"),
    list(quote(graph_fixed_sequence(0)), "varnel_error_value"),
    list(quote(graph_fixed_sequence(2.5)), "varnel_error_value"),
    list(quote(graph_fallback_improved(c(0.5, 0.5), version = 3)), "varnel_error_value"),
    list(quote(graph_fallback_improved(c(0.5, 0.5), version = 2)), "varnel_error_value"),
    list(quote(graph_fallback_improved(c(0.5, 0.3, 0.2), version = c(1, 2))), "varnel_error_type"),
    list(quote(graph_serial_gatekeeping(list(1, 2))), "varnel_error_type"),
    list(quote(graph_serial_gatekeeping(c(2, 0))), "varnel_error_value"),
    list(quote(graph_serial_gatekeeping(c(2, 2), epsilon = 0)), "varnel_error_value"),
    list(quote(graph_parallel_gatekeeping(list("a", "a"))), "varnel_error_names"),
    list(quote(graph_simple_successive(c(0.5, 0.5), secondary = 3)), "varnel_error_value"),
    list(quote(graph_two_doses(weights = 1)), "varnel_error_type"),
    list(quote(graph_two_doses(gamma = 2)), "varnel_error_value"),
    list(quote(graph_random(3, sparsity = -1)), "varnel_error_value"),
    list(quote(graph_random(4, sparsity = matrix(0.5, 1, 1))), "varnel_error_type"),
    list(quote(graph_random(3, complete = NA)), "varnel_error_type")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), class = case[[2]], label = deparse(case[[1]]))
  }
})
