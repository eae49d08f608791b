# The intersection weight table.

offdiag <- function(m, x) {
  G <- matrix(x, m, m)
  diag(G) <- 0
  G
}

test_that("the worked examples come out exactly", {
  expect_identical(calc_local_weights(0.7, matrix(0)), matrix(c(1, 0.7), 1))
  expect_identical(calc_local_weights(c(0.5, 0.5), offdiag(2, 1)),
                   rbind(c(1, 1, 0.5, 0.5), c(1, 0, 1, 0), c(0, 1, 0, 1)))
  w <- c(0.5, 0.3, 0.2)
  expect_identical(calc_local_weights(w, offdiag(3, 0.5)),
                   cbind(rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1), c(1, 0, 0),
                               c(0, 1, 1), c(0, 1, 0), c(0, 0, 1)),
                         rbind(c(0.5, 0.3, 0.2), c(0.5 + 0.2 * 0.5, 0.3 + 0.2 * 0.5, 0),
                               c(0.5 + 0.3 * 0.5, 0, 0.2 + 0.3 * 0.5), c(1, 0, 0),
                               c(0, 0.3 + 0.5 * 0.5, 0.2 + 0.5 * 0.5), c(0, 1, 0),
                               c(0, 0, 1))))
  expect_identical(calc_local_weights(w, offdiag(3, 0.5)), closure_oracle(w, offdiag(3, 0.5)))
})

test_that("a d = 0 pair zeroes the row it leaves behind", {
  G <- rbind(c(0, 1, 0), c(1, 0, 0), c(0.5, 0.5, 0))
  res <- calc_local_weights(c(0.4, 0.4, 0.2), G)
  expect_equal(res[, 4:6], rbind(c(0.4, 0.4, 0.2), c(0.5, 0.5, 0), c(0.8, 0, 0.2),
                                 c(1, 0, 0), c(0, 0.8, 0.2), c(0, 1, 0), c(0, 0, 0.2)))
  expect_identical(res, closure_oracle(c(0.4, 0.4, 0.2), G))
})

test_that("deletion rules: d < 0, non-zero diagonal, weight 0, NaN weights", {
  cases <- list(
    d_negative = list(w = c(0.3, 0.3, 0.4), G = rbind(c(0, 2, 0.5), c(1.5, 0, 0.2), c(0.5, 0.5, 0))),
    diagonal = list(w = c(0.3, 0.3, 0.4), G = rbind(c(0.3, 0.4, 0.3), c(0.5, 0.5, 0), c(0.2, 0.2, 0.6))),
    zero_weight = list(w = c(0, 0.5, 0.5), G = offdiag(3, 0.5)),
    nan_weight = list(w = c(0.5, NA, 0.5), G = offdiag(3, 0.5)),
    nan_transition = list(w = c(0.2, 0.3, 0.5, 0), G = offdiag(4, 1 / 3) + diag(c(0, 0, NaN, 0)) +
                            rbind(c(0, NaN, 0, 0), 0, 0, 0))
  )
  for (nm in names(cases)) {
    case <- cases[[nm]]
    expect_identical(calc_local_weights(case$w, case$G), closure_oracle(case$w, case$G), label = nm)
  }
  # presence, not a positive weight, sets the indicator
  expect_identical(calc_local_weights(c(0, 0.5, 0.5), offdiag(3, 0.5))[1, ], c(1, 1, 1, 0, 0.5, 0.5))
  # a NaN weight: indicator 0 wherever H2 is present; rows without H2 are all NaN
  res <- calc_local_weights(c(0.5, NA, 0.5), offdiag(3, 0.5))
  expect_identical(res[c(1, 2, 5, 6), 2], c(0, 0, 0, 0))
  expect_identical(res[c(3, 4, 7), ], matrix(0, 3, 6))
})

test_that("ten or more hypotheses keep H1 and H10 apart", {
  withr::local_seed(3)
  g <- random_graph(11)
  res <- calc_local_weights(g$w, g$G)
  expect_identical(dim(res), c(2047L, 22L))
  expect_identical(res, closure_oracle(g$w, g$G))
  # the row of H10 alone: only column 10 is set
  row <- 2^11 - 1 - 2^(11 - 10) + 1
  expect_identical(res[row, 1:11], as.numeric(seq_len(11) == 10))
})

test_that("random graphs match the schedule oracle bit for bit", {
  withr::local_seed(42)
  for (m in 2:7) {
    for (wild in c(FALSE, TRUE)) {
      g <- random_graph(m, wild)
      expect_identical(calc_local_weights(g$w, g$G), closure_oracle(g$w, g$G),
                       label = sprintf("m = %d, wild = %s", m, wild))
    }
  }
})

test_that("inputs are left alone and names play no part", {
  w <- c(a = 0.6, b = 0.4)
  G <- matrix(c(0, 1, 1, 0), 2, dimnames = list(c("x", "y"), c("x", "y")))
  attr(G, "extra") <- "kept"
  w0 <- w
  G0 <- G
  expect_identical(calc_local_weights(w, G), calc_local_weights(unname(w), unname(G[1:2, 1:2])))
  expect_identical(w, w0)
  expect_identical(G, G0)
  res <- calc_local_weights(w, G)
  expect_identical(attributes(res), list(dim = c(3L, 4L)))
})

test_that("empty, mismatched and oversized graphs", {
  expect_identical(calc_local_weights(numeric(0), matrix(0, 0, 0)), matrix(0, 0, 0))
  msg <- "G must be an m x m matrix matching length(w)."
  expect_cpp_error(calc_local_weights(c(.5, .5), matrix(0, 3, 3)), "Rcpp::exception", msg)
  expect_cpp_error(calc_local_weights(c(.5, .5), matrix(0, 2, 3)), "Rcpp::exception", msg)
  expect_cpp_error(calc_local_weights(numeric(0), matrix(0, 1, 1)), "Rcpp::exception", msg)
  m <- 32
  e <- expect_cpp_error(calc_local_weights(rep(1 / m, m), offdiag(m, 1 / (m - 1))), "Rcpp::exception",
                        paste("w has 32 hypotheses; closure weights support at most 31",
                              "(the 2^m - 1 rows must be numbered by 32-bit integers)."))
})
