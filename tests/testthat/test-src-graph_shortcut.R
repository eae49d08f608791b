# The shortcut procedure applied trial by trial (a trial is a row of the
# p-value matrix). Every case goes through every path: the R oracle, the
# test on one thread, the test on two threads and the baseline build.

G2 <- rbind(c(0, 1), c(1, 0))

test_that("worked cases come out as defined on every path", {
  G3 <- rbind(c(0, 0, 1), c(0, 0, 1), c(0.5, 0.5, 0))
  expect_shortcut_cases(list(
    # the level is passed on through the updated graph
    worked_example = shortcut_case(matrix(c(0.04, 0.08, 0.03), 1), 0.1, c(0.5, 0.5, 0), G3,
                                   expected = matrix(TRUE, 1, 3)),
    # without hypothesis 1 on the first scan, hypothesis 2 gets less level
    worked_example_fails = shortcut_case(matrix(c(0.06, 0.08, 0.03), 1), 0.1, c(0.5, 0.5, 0),
                                         G3, expected = matrix(FALSE, 1, 3)),
    # rejection needs a p-value strictly below the level
    strictly_below = shortcut_case(
      rbind(c(0.01, 0.04), c(0.025, 0.04), c(0.04, 0.01), c(0.03, 0.03)), 0.05, c(.5, .5), G2,
      expected = rbind(c(TRUE, TRUE), c(FALSE, FALSE), c(TRUE, TRUE), c(FALSE, FALSE))),
    no_trials = shortcut_case(matrix(numeric(0), 0, 2), 0.05, c(.5, .5), G2,
                              expected = matrix(logical(0), 0, 2)),
    no_hypotheses = shortcut_case(matrix(numeric(0), 3, 0), 0.05, numeric(0), matrix(0, 0, 0),
                                  expected = matrix(logical(0), 3, 0)),
    one_hypothesis = shortcut_case(matrix(c(0.01, 0.0249, 0.025, 0.5, NA), ncol = 1), 0.05, 0.5,
                                   matrix(0),
                                   expected = matrix(c(TRUE, TRUE, FALSE, FALSE, FALSE), ncol = 1)),
    # NaN p-values are never rejected and the rest of the trial is tested
    nan_pvalues = shortcut_case(rbind(c(NA, 0.01), c(NaN, 0.01), c(0.01, NA)), 0.05, c(.5, .5),
                                G2, expected = rbind(c(FALSE, TRUE), c(FALSE, TRUE), c(TRUE, FALSE))),
    # a NaN level never rejects either
    nan_level = shortcut_case(matrix(c(0, 0), 1), 0.05, c(NaN, .5), G2,
                              expected = matrix(c(FALSE, TRUE), 1)),
    # H1 has p < 0 and is selected at every scan once rejected (level 0);
    # each selection counts, so H3 is never reached
    negative_pvalue = shortcut_case(matrix(c(-0.1, 0.01, 0.01), 1), 0.05, rep(1 / 3, 3),
                                    rbind(c(0, .5, .5), c(.5, 0, .5), c(.5, .5, 0)),
                                    expected = matrix(c(TRUE, FALSE, FALSE), 1))
  ))
})

test_that("the result has exactly the documented shape and attributes", {
  p <- matrix(runif(12), 4, 3, dimnames = list(letters[1:4], LETTERS[1:3]))
  res <- graph_shortcut(p, 0.05, rep(1 / 3, 3), matrix(0.5, 3, 3) - diag(0.5, 3))
  expect_identical(attributes(res), list(dim = c(4L, 3L)))
  expect_identical(typeof(res), "logical")
  expect_false(anyNA(res))
})

test_that("transition updates with d = 0 and d < 0 follow the formula", {
  # H1 <-> H2 with weight 1 each way: after H3 is rejected, d = 0 for the
  # pair's rows when H1 goes, so H2 gets only what passes directly.
  grid <- as.matrix(expand.grid(seq(0.001, 0.05, length.out = 7),
                                seq(0.001, 0.05, length.out = 7),
                                c(0.001, 0.009, 0.011, 0.03)))
  dimnames(grid) <- NULL
  w <- c(0.4, 0.4, 0.2)
  expect_shortcut_cases(list(
    d_zero = shortcut_case(grid, 0.05, w, rbind(c(0, 1, 0), c(1, 0, 0), c(0.5, 0.5, 0))),
    # entries above 1 make d negative; the row is not zeroed
    d_negative = shortcut_case(grid, 0.05, w, rbind(c(0, 2, 0.5), c(1.5, 0, -0.5), c(0.5, 1.2, 0)))
  ))
})

test_that("the G check comes first, then the w check", {
  msg_G <- "G must be an m x m matrix matching ncol(pvals)."
  msg_w <- "w must have length equal to ncol(pvals)."
  p <- matrix(0.01, 2, 2)
  expect_cpp_error(graph_shortcut(p, 0.05, 1, matrix(0, 3, 3)), "Rcpp::exception", msg_G)
  expect_cpp_error(graph_shortcut(p, 0.05, c(.5, .5), matrix(0, 2, 3)), "Rcpp::exception", msg_G)
  expect_cpp_error(graph_shortcut(p, 0.05, c(.5, .5), matrix(0, 3, 2)), "Rcpp::exception", msg_G)
  expect_cpp_error(graph_shortcut(p, 0.05, c(.5, .5, 0), G2), "Rcpp::exception", msg_w)
  expect_cpp_error(graph_shortcut(p, 0.05, numeric(0), G2), "Rcpp::exception", msg_w)
})

test_that("random graphs, including wild entries, NaN and negative p-values, match the oracle", {
  withr::local_seed(20261216)
  cases <- list()
  for (m in c(1, 2, 3, 4, 6, 9)) {
    for (wild in c(FALSE, TRUE)) {
      g <- random_graph(m, wild)
      n <- 60
      p <- matrix(runif(n * m, -0.002, 0.06), n, m)
      p[sample(length(p), length(p) %/% 10)] <- NA
      cases[[sprintf("m = %d, wild = %s", m, wild)]] <- shortcut_case(p, 0.05, g$w, g$G)
    }
  }
  expect_shortcut_cases(cases)
})

test_that("non-finite and huge transitions spread NaN exactly as defined", {
  withr::local_seed(7)
  specials <- c(Inf, -Inf, NaN, NA, 1e200, -1e200, 1e-300, 0, 1, -0)
  # m = 5 is unrolled; 17 is not; at 50 the trials share no states.
  sizes <- c(rep(5, 40), rep(17, 6), rep(50, 6))
  cases <- list()
  for (rep in seq_along(sizes)) {
    m <- sizes[rep]
    g <- random_graph(m)
    G <- g$G
    idx <- sample(m * m, sample(1:4, 1) * ceiling(m / 5))
    G[idx] <- sample(specials, length(idx), replace = TRUE)
    w <- g$w
    if (rep %% 5 == 0) w[sample(m, 1)] <- sample(specials, 1)
    p <- matrix(runif(30 * m, -0.01, 0.05), 30, m)
    cases[[sprintf("repetition %d (m = %d)", rep, m)]] <- shortcut_case(p, 0.05, w, G)
  }
  expect_shortcut_cases(cases)
})

test_that("a non-zero diagonal changes the level of the rejected hypothesis mid-pass", {
  withr::local_seed(17)
  cases <- list()
  for (m in c(3, 5, 8, 18)) {
    g <- random_graph(m)
    G <- g$G
    diag(G) <- sample(c(-0.5, 0.3, 1, 2), m, replace = TRUE)
    p <- matrix(runif(200 * m, -0.002, 0.08), 200, m)
    cases[[sprintf("m = %d", m)]] <- shortcut_case(p, 0.05, g$w, G)
  }
  expect_shortcut_cases(cases)
})

test_that("every unrolled size, in both builds, matches the oracle", {
  # On x86-64 the procedures for 2 to 16 hypotheses exist twice; the AVX2
  # one runs where the processor has it, and VARNEL_NO_AVX2 selects the
  # baseline one, which every case also goes through.
  withr::local_seed(31)
  cases <- list()
  for (m in 2:16) {
    g <- random_graph(m, wild = m %% 2 == 0)
    G <- g$G
    if (m %% 3 == 0) G[sample(m * m, 2)] <- c(Inf, NaN)
    p <- matrix(runif(400 * m, -0.002, 0.1), 400, m)
    p[sample(length(p), 40)] <- NA
    cases[[sprintf("m = %d", m)]] <- shortcut_case(p, 0.05, g$w, G)
  }
  expect_shortcut_cases(cases, oracle_trials = 1:25, grain = 16L)
})

test_that("trials that share rejection sequences get the results they get alone", {
  # Within a call, trials reuse the levels and graphs of the rejection
  # sequences that earlier trials have met, up to a memory budget. Enough
  # distinct sequences exhaust it, so later trials go on from partly shared
  # states; testing each trial in a call of its own shares nothing.
  withr::local_seed(99)
  cases <- expand.grid(m = c(5L, 12L, 16L, 20L), wild = c(FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    m <- cases$m[i]
    g <- random_graph(m, cases$wild[i])
    G <- g$G
    if (cases$wild[i]) G[sample(m * m, 2)] <- c(NaN, 1e200)
    n <- 2500
    p <- matrix(runif(n * m, -0.002, 0.12), n, m)
    p[sample(length(p), length(p) %/% 20)] <- NA
    p <- p[c(seq_len(n), sample(n, 500)), ]  # trials met again once the budget is spent
    label <- sprintf("m = %d, wild = %s", m, cases$wild[i])
    together <- expect_shortcut_paths(shortcut_case(p, 0.05, g$w, G), label = label,
                                      oracle_trials = sample(nrow(p), 40))
    alone <- t(vapply(seq_len(nrow(p)), function(r) {
      graph_shortcut(p[r, , drop = FALSE], 0.05, g$w, G)[1, ]
    }, logical(m)))
    expect_identical(together, alone, label = label)
  }
})
