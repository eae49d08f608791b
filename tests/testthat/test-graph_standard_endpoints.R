# Standard graphs for doses and endpoints (R/graph_standard_endpoints.R).

test_that("special cases are the graphs they reduce to", {
  strip <- function(g) unclass(g)[c("weights", "transitions")]
  expect_identical(strip(graph_doses_endpoints(2, 2)), strip(graph_two_doses()))
  expect_identical(strip(graph_doses_endpoints(2, 2, c(0.7, 0.3), gamma = 0.2)),
                   strip(graph_two_doses(c(0.7, 0.3), gamma = 0.2)))
  expect_equal(strip(graph_doses_endpoints(4, 1)), strip(graph_bonferroni_holm(rep(0.25, 4))))
  expect_identical(strip(graph_doses_endpoints(1, 3)), strip(graph_fixed_sequence(3)))
})

test_that("three doses and two endpoints, by hand", {
  g <- graph_doses_endpoints(3, 2, gamma = 0.4)
  expect_identical(unname(g$weights), c(1, 1, 1, 0, 0, 0) / 3)
  expected <- rbind(
    c(0, 0.2, 0.2, 0.6, 0, 0), c(0.2, 0, 0.2, 0, 0.6, 0), c(0.2, 0.2, 0, 0, 0, 0.6),
    c(0, 0.5, 0.5, 0, 0, 0), c(0.5, 0, 0.5, 0, 0, 0), c(0.5, 0.5, 0, 0, 0, 0)
  )
  expect_equal(unname(g$transitions), expected)
  expect_identical(dim(attr(g, "layout")), c(6L, 2L))
  # A secondary hypothesis is tested only after its primary: with only
  # the secondaries significant nothing is rejected.
  expect_false(any(graph_test(g, c(0.5, 0.5, 0.5, 1e-6, 1e-6, 1e-6))$rejected))
  # The middle endpoint of three passes everything to the next one.
  g3 <- graph_doses_endpoints(2, 3)
  expect_identical(unname(g3$transitions[3, ]), c(0, 0, 0, 0, 1, 0))
  expect_identical(unname(g3$transitions[5, ]), c(0, 1, 0, 0, 0, 0))
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path)
  expect_invisible(plot(g))
  grDevices::dev.off()
})

test_that("bad arguments are refused", {
  expect_error(graph_doses_endpoints(0), class = "varnel_error_value")
  expect_error(graph_doses_endpoints(3, 2, weights = c(0.5, 0.5)), class = "varnel_error_type")
  expect_error(graph_doses_endpoints(3, 2, gamma = 2), class = "varnel_error_value")
  expect_error(graph_doses_endpoints(2, 2, names = c("a", "b")), class = "varnel_error_type")
})

test_that("the number of hypotheses, the product of the factors, is capped before anything is allocated", {
  cases <- list(c(200, 200), c(1000, 2), c(2, 501))
  for (case in cases) {
    expect_error(graph_doses_endpoints(case[1], case[2]), "`doses` \\* `endpoints`", class = "varnel_error_limit",
                 label = paste(case, collapse = " x "))
  }
  expect_length(graph_doses_endpoints(500, 2)$weights, 1000L)
})
