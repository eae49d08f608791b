# The shortcut test on several threads gives the one-thread result exactly.

G2 <- rbind(c(0, 1), c(1, 0))

test_that("random inputs give the one-thread result for every split of the trials", {
  withr::local_seed(314)
  shapes <- list(c(1, 1), c(7, 2), c(50, 3), c(333, 4), c(200, 7), c(120, 12),
                 c(60, 17), c(40, 23))
  for (shape in shapes) {
    n <- shape[1]
    m <- shape[2]
    g <- random_graph(m, wild = TRUE)
    p <- matrix(runif(n * m, -0.005, 0.08), n, m)
    p[sample(length(p), length(p) %/% 8)] <- NA
    expected <- graph_shortcut(p, 0.05, g$w, g$G)
    for (threads in c(1L, 2L, 3L, 8L)) {
      for (grain in c(-1L, 1L, 3L, n + 10L)) {
        expect_identical(graph_shortcut_parallel(p, 0.05, g$w, g$G, threads, grain), expected,
                         label = sprintf("n = %d, m = %d, threads = %d, grain = %d",
                                         n, m, threads, grain))
      }
    }
  }
})

test_that("the reference scenario gives the one-thread result on a large input", {
  withr::local_seed(99)
  for (m in c(4L, 16L, 20L)) {
    n <- 20000
    G <- matrix(1 / (m - 1), m, m)
    diag(G) <- 0
    w <- rep(1 / m, m)
    p <- matrix(pnorm(rnorm(n * m, mean = 2.8), lower.tail = FALSE), n, m)
    expect_identical(graph_shortcut_parallel(p, 0.025, w, G, 2L, -1L),
                     graph_shortcut(p, 0.025, w, G))
    expect_identical(graph_shortcut_parallel(p, 0.025, w, G, 4L, 7L)[1:200, ],
                     shortcut_oracle(p[1:200, ], 0.025, w, G))
  }
})

test_that("checks come in the order G, w, num_threads, grain_size", {
  p <- matrix(0.01, 3, 2)
  cases <- bad_parallel_arguments(G2)
  for (case in cases) {
    expect_cpp_error(graph_shortcut_parallel(p, 0.05, case$w, case$G, case$threads, case$grain),
                     "Rcpp::exception", case$msg)
  }
  # negative grains select the default rule
  for (grain in c(-1L, -100L)) {
    expect_identical(graph_shortcut_parallel(p, 0.05, c(.5, .5), G2, 2L, grain),
                     matrix(TRUE, 3, 2))
  }
})

test_that("empty inputs, with the default grain", {
  expect_identical(graph_shortcut_parallel(matrix(numeric(0), 0, 3), 0.05, rep(1 / 3, 3),
                                           diag(3), 2L, -1L),
                   matrix(logical(0), 0, 3))
  # no hypotheses: the default grain must not divide by m^3 = 0
  expect_identical(graph_shortcut_parallel(matrix(numeric(0), 5, 0), 0.05, numeric(0),
                                           matrix(0, 0, 0), 2L, -1L),
                   matrix(logical(0), 5, 0))
})

test_that("stress: many trials, more threads than cores, tiny grains", {
  withr::local_seed(2718)
  n <- 100000
  m <- 5L
  g <- random_graph(m, wild = TRUE)
  p <- matrix(runif(n * m, -0.001, 0.05), n, m)
  expected <- graph_shortcut(p, 0.05, g$w, g$G)
  for (case in list(c(16L, 1L), c(7L, 3L), c(64L, -1L))) {
    expect_identical(graph_shortcut_parallel(p, 0.05, g$w, g$G, case[1], case[2]), expected)
  }
})
