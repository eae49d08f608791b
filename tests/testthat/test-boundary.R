# The call boundary: argument conversion, its order, and the conditions that
# reach R.

G2 <- rbind(c(0, 1), c(1, 0))
p2 <- matrix(c(0.01, 0.04), 1)

test_that("unsuitable arguments fail with Rcpp's classes and messages", {
  cases <- list(
    list(args = list(c(0.01, 0.04), 0.05, c(.5, .5), G2),
         type = "Rcpp::not_a_matrix", msg = "Not a matrix."),
    list(args = list(p2, c(0.05, 0.1), c(.5, .5), G2),
         type = "Rcpp::not_compatible", msg = single_value(2)),
    list(args = list(p2, NULL, c(.5, .5), G2),
         type = "Rcpp::not_compatible", msg = single_value(0)),
    list(args = list(p2, "0.05", c(.5, .5), G2),
         type = "Rcpp::not_compatible", msg = not_compatible("character", "double")),
    list(args = list(p2, 0.05, c(.5, .5), as.data.frame(G2)),
         type = "Rcpp::not_compatible", msg = not_compatible("list", "double")),
    list(args = list(p2, 0.05, c(.5, .5), matrix("a", 2, 2)),
         type = "Rcpp::not_compatible", msg = not_compatible("character", "double")),
    list(args = list(p2, 0.05, list(.5, .5), G2),
         type = "Rcpp::not_compatible", msg = not_compatible("list", "double")),
    list(args = list(p2, 0.05, sum, G2),
         type = "Rcpp::not_compatible", msg = not_compatible("builtin", "double")),
    list(args = list(p2, 0.05, c(.5, .5), globalenv()),
         type = "Rcpp::not_compatible", msg = not_compatible("environment", "double")),
    # pvals is converted first, so its failure wins over a bad alpha
    list(args = list("p", "a", c(.5, .5), G2),
         type = "Rcpp::not_compatible", msg = not_compatible("character", "double"))
  )
  for (case in cases) {
    expect_cpp_error(do.call(native, c("graph_shortcut", case$args)), case$type, case$msg)
  }
})

test_that("accepted argument types are converted without touching the caller's objects", {
  p_int <- matrix(c(0L, 1L), 1)
  before <- p_int
  expect_identical(native("graph_shortcut", p_int, 0.05, c(.5, .5), G2),
                   matrix(c(TRUE, FALSE), 1))
  expect_identical(p_int, before)
  expect_identical(typeof(p_int), "integer")

  # a 1 x 1 matrix, a named number, an integer and a logical all work as alpha
  for (alpha in list(matrix(0.05), c(a = 0.05), 1L, TRUE)) {
    expect_identical(dim(native("graph_shortcut", p2, alpha, c(.5, .5), G2)), c(1L, 2L))
  }
  # raw and logical matrices are numeric matrices after coercion
  expect_identical(native("graph_shortcut", matrix(as.raw(0:1), 1), 0.05, c(.5, .5), G2),
                   matrix(c(TRUE, FALSE), 1))
  expect_identical(native("graph_shortcut", matrix(c(FALSE, TRUE), 1), 0.05, c(.5, .5), G2),
                   matrix(c(TRUE, FALSE), 1))
})

test_that("a coercion warning under options(warn = 2) leaves R in a sound state", {
  pc <- matrix(complex(real = 0.01, imaginary = 1), 1, 2)
  expect_warning(native("graph_shortcut", pc, 0.05, c(.5, .5), G2), "imaginary")
  withr_warn2 <- function(expr) {
    old <- options(warn = 2)
    on.exit(options(old))
    expr
  }
  e <- catch_error(withr_warn2(native("graph_shortcut", pc, 0.05, c(.5, .5), G2)))
  expect_s3_class(e, "error")
  # the random-number scope was closed: a seeded draw replays exactly
  set.seed(11)
  a <- runif(3)
  set.seed(11)
  native("graph_shortcut", p2, 0.05, c(.5, .5), G2)
  expect_identical(runif(3), a)
})

test_that("every call opens and closes the random-number scope", {
  without_seed({
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    native("graph_shortcut", p2, 0.05, c(.5, .5), G2)
    expect_true(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  })
  # failed calls close it too
  without_seed({
    catch_error(native("graph_shortcut", p2, 0.05, 1, G2))
    expect_true(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  })
})

test_that("registered routines reject wrong argument counts before running", {
  expect_error(native("graph_shortcut", p2, 0.05, c(.5, .5)), "expecting 4")
  expect_error(native("graph_shortcut", p2, 0.05, c(.5, .5), G2, 1), "expecting 4")
})

test_that("only registered routines are reachable", {
  expect_error(.Call("R_init_varnel", PACKAGE = "varnel"))
  expect_error(.Call("graph_shortcut", PACKAGE = "varnel"))
})
