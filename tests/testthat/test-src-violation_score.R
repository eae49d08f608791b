# The violation score of a candidate graph.

G3 <- rbind(c(0, 0.5, 0.5), c(0.5, 0, 0.5), c(0.5, 0.5, 0))

test_that("scores come out bit for bit in the order of the additions", {
  cases <- list(
    list(w = numeric(0), G = matrix(0, 0, 0), expected = 1),
    list(w = numeric(0), G = matrix(5, 3, 3), expected = 1),
    list(w = c(0.5, 0.75), G = matrix(c(0, -0.25, 1.5, 0), 2), expected = 2.75),
    list(w = c(0.1, 0.2, 0.7), G = G3, expected = 0),
    list(w = c(0.7, 0.2, 0.1), G = G3, expected = 2^-53),
    list(w = c(NA, 1), G = rbind(c(0, 1), c(1, 0)), expected = 0),
    list(w = c(NaN, 1), G = rbind(c(0, NA), c(1, 0)), expected = 1),
    list(w = 1, G = matrix(0), expected = 1),
    list(w = c(0.5, 0.5), G = rbind(c(0, 0), c(1, 0)), expected = 1),
    list(w = c(0, 1), G = rbind(c(0, 1), c(1, 0)), expected = 0),
    list(w = c(-0, 1), G = rbind(c(-0, 1), c(1, 0)), expected = 0),
    list(w = c(Inf, 0), G = rbind(c(0, 1), c(1, 0)), expected = Inf),
    list(w = c(Inf, -Inf), G = rbind(c(0, 1), c(1, 0)), expected = NaN)
  )
  for (case in cases) {
    expect_identical(graph_violation_score_cpp(case$w, case$G), case$expected,
                     label = paste(deparse(case$w), collapse = ""))
  }
})

test_that("the result is a bare double of length 1", {
  res <- graph_violation_score_cpp(c(a = 0.5, b = 0.5), rbind(c(0, 1), c(1, 0)))
  expect_identical(attributes(res), NULL)
  expect_identical(res, 0)
})

test_that("a larger G contributes its leading block without warnings", {
  big <- matrix(9, 4, 5)
  big[1:3, 1:3] <- G3
  expect_silent(res <- graph_violation_score_cpp(c(0.1, 0.2, 0.7), big))
  expect_identical(res, 0)
})

test_that("positions past the end of G warn and count as missing", {
  G <- matrix(c(0, 1, 1), 3, 1)   # nrow 3, but m = 2 reads positions 0, 3, 1, 4
  w <- c(0.5, 0.5)
  expect_warning(
    expect_warning(res <- graph_violation_score_cpp(w, G), subscript_warning(3, 3), fixed = TRUE),
    subscript_warning(4, 3), fixed = TRUE)
  # row 1 has only position 0 (value 0): |0 - 1|; row 2 has position 1 (1): 0
  expect_identical(res, 1)
  # under options(warn = 2) the warning ends the call cleanly
  e <- testthat::capture_error(
    withr::with_options(list(warn = 2), graph_violation_score_cpp(w, G)))
  expect_match(conditionMessage(e), "subscript out of bounds (index 3 >= vector size 3)",
               fixed = TRUE)
  expect_identical(graph_violation_score_cpp(c(0.1, 0.2, 0.7), G3), 0)
})
