# The parametric test's numbers: union probabilities of normal tests with
# one-factor correlation (the native integrals), the brackets of the
# constants, and the decisions that rest on them.

union_native <- function(x, corr) varnel:::normal_union_probabilities(matrix(x, 1), corr)

one_factor <- function(l) {
  corr <- tcrossprod(l)
  diag(corr) <- 1
  corr
}

# The same one-dimensional integral written plainly, by R's integrate().
union_integral_oracle <- function(x, l) {
  z <- qnorm(x, lower.tail = FALSE)
  s <- sqrt(1 - l^2)
  f <- function(t) {
    inside <- vapply(t, function(v) prod(pnorm((z - l * v) / s)), numeric(1))
    dnorm(t) * (1 - inside)
  }
  integrate(f, -9, 9, rel.tol = 1e-15, subdivisions = 5000L)$value
}

test_that("the union of two tests matches Genz's bivariate method to 1e-14, tails to 1e-10 relative", {
  thresholds <- list(c(0.025, 0.025), c(0.01, 0.04), c(0.3, 0.6), c(1e-6, 1e-3), c(1e-9, 1e-8))
  for (r in c(-0.99, -0.9, -0.5, -0.1, 0, 0.1, 0.5, 0.9, 0.99)) {
    corr <- matrix(c(1, r, r, 1), 2)
    for (x in thresholds) {
      label <- sprintf("r = %g, x = (%g, %g)", r, x[1], x[2])
      z <- qnorm(x, lower.tail = FALSE)
      # P(union) = x1 + x2 - P(both), with P(both) an upper orthant that
      # keeps its relative precision in the tails
      both <- mvtnorm::pmvnorm(lower = z, upper = c(Inf, Inf), corr = corr, algorithm = mvtnorm::TVPACK(),
                               keepAttr = FALSE)
      oracle <- x[1] + x[2] - both
      got <- union_native(x, corr)
      expect_lt(abs(got[1] - oracle), 1e-14, label = label)
      expect_lt(abs(got[1] - oracle), 1e-10 * oracle, label = label)
      expect_lte(got[2], 1e-12 * oracle + 1e-16, label = label)
    }
  }
})

test_that("tests with correlation +-1 have their closed forms", {
  for (x in list(c(0.025, 0.025), c(0.01, 0.04), c(0.3, 0.8))) {
    same <- union_native(x, matrix(1, 2, 2))
    expect_lt(abs(same[1] - max(x)), 1e-15)
    opposite <- union_native(x, matrix(c(1, -1, -1, 1), 2))
    expect_lt(abs(opposite[1] - min(sum(x), 1)), 1e-15)
  }
  # a loading of 1 among others: the test with loading 1 is the factor
  l <- c(1, 0.5, 0.3)
  expect_lt(abs(union_native(c(0.01, 0.02, 0.03), one_factor(l))[1] - union_integral_oracle(c(0.01, 0.02, 0.03), c(1 - 1e-12, 0.5, 0.3))), 1e-11)
})

test_that("one-factor unions of 3 to 6 tests match the plain integral, Genz's trivariate method and Miwa's", {
  cases <- list(
    rep(sqrt(0.5), 3), c(0.9, -0.5, 0.3), c(0.6, 0.7, 0.5, 0.8), rep(sqrt(0.3), 5),
    c(0.7, 0.63, -0.69, 0.4, 0.76), c(0.2, 0.9, 0.5, 0.7, 0.4, 0.6), rep(0, 4)
  )
  for (l in cases) {
    d <- length(l)
    corr <- one_factor(l)
    x <- 0.05 * seq(0.5, 1.5, length.out = d) / d
    label <- paste(round(l, 2), collapse = ", ")
    got <- union_native(x, corr)
    expect_lt(abs(got[1] - union_integral_oracle(x, l)), 1e-14, label = label)
    upper <- qnorm(x, lower.tail = FALSE)
    if (d == 3) {
      tvpack <- 1 - mvtnorm::pmvnorm(upper = upper, corr = corr, algorithm = mvtnorm::TVPACK(abseps = 1e-15),
                                     keepAttr = FALSE)
      expect_lt(abs(got[1] - tvpack), 1e-14, label = label)
    }
    if (all(l >= 0)) {
      # Miwa's grid method is itself off by up to about 1e-12 here
      miwa <- 1 - mvtnorm::pmvnorm(upper = upper, corr = corr, algorithm = mvtnorm::Miwa(steps = 4096),
                                   keepAttr = FALSE)
      expect_lt(abs(got[1] - miwa), 2e-12, label = label)
    }
    expect_lt(got[2], 1e-13, label = label)
  }
  # independence: the product formula
  x <- c(0.01, 0.02, 0.005, 0.03)
  expect_lt(abs(union_native(x, diag(4))[1] - (1 - prod(1 - x))), 1e-16)
})

test_that("the error bounds of Miwa's integrals cover their distance to the exact one-factor values", {
  # Miwa's two grids can agree to 1e-14 while both are 1e-12 off; the bound
  # the decisions rely on must still hold at every effort
  set.seed(3)
  for (k in 1:12) {
    d <- 4L + k %% 3L
    rho <- c(0.2, 0.5, 0.66, 0.84)[1L + k %% 4L]
    corr <- matrix(rho, d, d)
    diag(corr) <- 1
    x <- runif(d, 0.001, 0.02)
    exact <- union_native(x, corr)
    for (effort in 1:3) {
      miwa <- varnel:::mvn_orthant(qnorm(x, lower.tail = FALSE), corr, effort)
      expect_lte(abs((1 - miwa) - exact[1]), attr(miwa, "error") + exact[2],
                 label = sprintf("d = %d, rho = %.2f, effort %d", d, rho, effort))
    }
  }
})

test_that("rows are handled one by one: members, certain unions and other structures", {
  corr <- one_factor(c(0.5, 0.6, 0.7))
  x <- rbind(c(0, 0, 0), c(0.02, 0, 0), c(0.02, 1, 0.01), c(0.01, 0.02, 0.03), c(NA, 0.01, 0.01), c(-1, 0.01, 0.01))
  got <- varnel:::normal_union_probabilities(x, corr)
  expect_identical(got[1:3, ], rbind(c(0, 0), c(0.02, 0), c(1, 0)))
  expect_lt(abs(got[4, 1] - union_integral_oracle(x[4, ], c(0.5, 0.6, 0.7))), 1e-14)
  expect_true(all(is.na(got[5:6, ])))
  # a correlation without one-factor structure is left to R
  general <- matrix(c(1, 0.5, -0.4, 0.5, 1, 0.6, -0.4, 0.6, 1), 3)
  expect_true(all(is.na(union_native(c(0.01, 0.02, 0.03), general))))
  # ... but each of its pairs is one-factor
  expect_false(anyNA(union_native(c(0.01, 0.02, 0), general)))
  expect_error(varnel:::normal_union_probabilities(matrix(0.01, 1, 2), diag(3)), "corr must be")
  expect_error(varnel:::normal_union_probabilities(matrix(0.01, 1, 17), diag(17)), "at most 16")
})

test_that("native brackets hold the constant: type I error on each side, narrow, and overlapping R's search", {
  alpha <- 0.025
  type1 <- function(c, w, corr) {
    z <- qnorm(c * alpha * w, lower.tail = FALSE)
    1 - mvtnorm::pmvnorm(upper = z, corr = corr, algorithm = mvtnorm::TVPACK(abseps = 1e-15), keepAttr = FALSE)
  }
  weights <- rbind(c(0.5, 0.5, 0), c(0.2, 0.3, 0.5), c(0.1, 0.1, 0.8), c(0.45, 0, 0.45), c(1e-3, 0.999, 0))
  for (corr in list(one_factor(rep(sqrt(0.5), 3)), one_factor(c(0.9, 0.8, 0.3)), one_factor(c(0.6, -0.6, 0.5)),
                    one_factor(c(0.99, 0.99, 0.99)), diag(3))) {
    native <- varnel:::parametric_brackets(weights, corr, alpha)
    for (r in seq_len(nrow(weights))) {
      w <- weights[r, ]
      pos <- w > 0
      label <- sprintf("row %d, corr %s", r, paste(round(corr[upper.tri(corr)], 2), collapse = " "))
      upper <- sum(w) / max(w)
      b <- native[r, ]
      expect_true(1 <= b[1] && b[1] <= b[2] && b[2] <= upper, label = label)
      expect_lte(b[2] - b[1], 1e-6 * upper, label = label)
      target <- alpha * sum(w)
      sub <- corr[pos, pos, drop = FALSE]
      if (sum(pos) == 3) {
        expect_lte(type1(b[1], w[pos], sub), target + 1e-14, label = label)
        expect_gte(type1(b[2], w[pos], sub), target - 1e-14, label = label)
      }
      old <- varnel:::parametric_constant(w, corr, alpha)
      expect_true(b[1] <= old[2] && old[1] <= b[2], label = label)
    }
  }
  # one member or none: c = 1; identical tests: c = sum(w) / max(w);
  # opposite tests: c = 1
  expect_identical(varnel:::parametric_brackets(rbind(c(0, 0), c(0.3, 0)), diag(2), alpha), matrix(1, 2, 2))
  same <- varnel:::parametric_brackets(rbind(c(0.2, 0.6)), matrix(1, 2, 2), alpha)
  expect_identical(same[2], (0.2 + 0.6) / 0.6)
  expect_lte(same[2] - same[1], 1e-6)
  opposite <- varnel:::parametric_brackets(rbind(c(0.2, 0.6)), matrix(c(1, -1, -1, 1), 2), alpha)
  expect_true(opposite[1] == 1 && opposite[2] - 1 <= 1e-6)
  # Sidak for two independent tests of equal weight
  sidak <- varnel:::parametric_brackets(rbind(c(0.5, 0.5)), diag(2), alpha)
  expect_equal(mean(sidak), 2 * (1 - sqrt(1 - alpha)) / alpha, tolerance = 1e-9)
  expect_error(varnel:::parametric_brackets(rbind(c(0.5, 0.5)), diag(2), 1), "alpha")
})

test_that("bracket ends settled by the shared integral hold the constant on random cases", {
  # Both ends usually come from one precise integral at the search's root:
  # its Halley step moves the root, and the ends are summed again from its
  # nodes with their thresholds stepped to second order. Exact integrals
  # (Genz's bivariate and trivariate methods, accurate to about 1e-15; the
  # plain one-factor integral for four tests) must agree that the type I
  # error is below the target at the lower end and above it at the upper
  # end.
  type1 <- function(c, w, l, alpha) {
    if (length(w) == 4L) return(union_integral_oracle(c * alpha * w, l))
    z <- qnorm(c * alpha * w, lower.tail = FALSE)
    1 - mvtnorm::pmvnorm(upper = z, corr = one_factor(l), algorithm = mvtnorm::TVPACK(abseps = 1e-15),
                         keepAttr = FALSE)
  }
  set.seed(32)
  for (i in 1:48) {
    d <- c(2L, 3L, 4L)[i %% 3 + 1]
    alpha <- if (i %% 4 < 2) 0.025 else 1e-3
    w <- runif(d, 0.05, 1)
    w <- w / sum(w) * runif(1, 0.5, 1)
    l <- runif(d, -0.95, 0.95)
    b <- varnel:::parametric_brackets(rbind(w), one_factor(l), alpha)
    label <- sprintf("case %d: w %s, alpha %g", i, paste(signif(w, 3), collapse = " "), alpha)
    target <- alpha * sum(w)
    expect_lte(b[2] - b[1], 1e-6 * b[1], label = label)
    expect_lte(type1(b[1], w, l, alpha), target + 2e-15, label = label)
    expect_gte(type1(b[2], w, l, alpha), target - 2e-15, label = label)
  }
})

test_that("the vector math library and the standard functions agree on brackets and integrals", {
  # Where the C library has vector versions of erfc, exp and expm1, the
  # integrands use them; another process with VARNEL_SCALAR_MATH set uses
  # the standard functions. Both brackets hold the constant, so they
  # overlap; the integrals agree to rounding.
  skip_without_workers()
  set.seed(11)
  w <- rbind(c(0.1, 0.2, 0.3, 0.4), c(0.25, 0.25, 0, 0.5), matrix(runif(24, 0, 0.25), 6))
  corr <- one_factor(c(0.3, 0.6, 0.8, 0.95))
  x <- w * 0.04
  inputs <- tempfile(fileext = ".rds")
  outputs <- tempfile(fileext = ".rds")
  on.exit(unlink(c(inputs, outputs)))
  saveRDS(list(w = w, corr = corr, x = x), inputs)
  code <- sprintf(paste(
    "a <- readRDS('%s'); ns <- asNamespace('varnel');",
    "saveRDS(list(b = ns$parametric_brackets(a$w, a$corr, 0.025, 1L),",
    "u = ns$normal_union_probabilities(a$x, a$corr)), '%s')"
  ), inputs, outputs)
  status <- withr::with_envvar(
    c(VARNEL_SCALAR_MATH = "1", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
    system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = FALSE, stderr = FALSE)
  )
  expect_identical(status, 0L)
  scalar <- readRDS(outputs)
  here <- varnel:::parametric_brackets(w, corr, 0.025, 1L)
  expect_true(all(pmax(here[, 1], scalar$b[, 1]) <= pmin(here[, 2], scalar$b[, 2])))
  union <- varnel:::normal_union_probabilities(x, corr)
  expect_lte(max(abs(union[, 1] - scalar$u[, 1]) / union[, 1]), 1e-13)
})

test_that("brackets do not depend on the threads that find them", {
  set.seed(5)
  g <- graph_random(8)
  plan <- function(threads) {
    varnel:::forget_parametric_constants()
    varnel:::closure_plan(g, 0.025, list(1:4, 5:8), "parametric", one_factor(seq(0.3, 0.9, length.out = 8)),
                          threads = threads)
  }
  one <- plan(1L)
  for (threads in c(2L, 3L)) {
    other <- plan(threads)
    expect_identical(other$levels, one$levels)
    expect_identical(other$upper_levels, one$upper_levels)
  }
  w <- one$weights[, 1:4]
  corr <- one_factor(c(0.6, 0.7, 0.8, 0.9))
  expect_identical(varnel:::parametric_brackets(w, corr, 0.025, 2L), varnel:::parametric_brackets(w, corr, 0.025))
  expect_error(varnel:::parametric_brackets(w, corr, 0.025, 0L), "num_threads must be >= 1")
  varnel:::forget_parametric_constants()
})

test_that("a plan's constants: native where one-factor, R's search elsewhere, kept in the cache", {
  general <- matrix(c(1, 0.5, -0.4, 0.5, 1, 0.6, -0.4, 0.6, 1), 3)
  w <- rbind(c(0.2, 0.3, 0.5), c(0.5, 0.5, 0), c(0.2, 0.3, 0.5), c(0, 0, 1))
  cache <- new.env(hash = TRUE)
  got <- varnel:::parametric_constants(w, general, 0.025, cache = cache)
  expect_identical(got[1, ], varnel:::parametric_constant(w[1, ], general, 0.025))
  expect_identical(got[3, ], got[1, ])
  expect_identical(got[2, ], as.vector(varnel:::parametric_brackets(w[2, , drop = FALSE], general, 0.025)))
  expect_identical(got[4, ], c(1, 1))
  expect_length(ls(cache), 1L)
  # a stored group is taken as it is, but only for the same weights and
  # correlations, whatever their names
  entry <- get(ls(cache), envir = cache)
  entry$brackets[1, ] <- c(1.5, 1.5)
  assign(ls(cache), entry, envir = cache)
  named <- w
  dimnames(named) <- list(letters[1:4], c("H1", "H2", "H3"))
  expect_identical(varnel:::parametric_constants(named, general, 0.025, cache = cache)[1, ], c(1.5, 1.5))
  nudged <- w
  nudged[1, 1] <- nudged[1, 1] * (1 + .Machine$double.eps)
  expect_false(identical(varnel:::parametric_constants(nudged, general, 0.025, cache = cache)[1, ], c(1.5, 1.5)))
  # without the search, Bonferroni's brackets
  expect_identical(varnel:::parametric_constants(w, general, 0.025, search = FALSE),
                   cbind(1, c(2, 2, 2, 1)))
})

test_that("the session keeps the constants it found: later plans reuse them, with the same levels", {
  store <- varnel:::constant_store
  varnel:::forget_parametric_constants()
  expect_length(store, 0L)
  plan <- function() varnel:::closure_plan(graph_two_doses(), 0.025, list(1:2, 3:4), "parametric", 0.5)
  first <- plan()
  expect_length(store, 2L)
  # A stored bracket is used as it is: a doctored one shows in the levels.
  key <- ls(store)[1]
  saved <- store[[key]]
  doctored <- saved
  doctored$brackets[] <- 1
  assign(key, doctored, envir = store)
  expect_false(identical(plan()$levels, first$levels))
  assign(key, saved, envir = store)
  again <- plan()
  expect_identical(again$levels, first$levels)
  expect_identical(again$upper_levels, first$upper_levels)
  expect_length(store, 2L)
  # Found anew, the brackets are the same numbers.
  varnel:::forget_parametric_constants()
  expect_identical(plan()$levels, first$levels)
  # A full store is emptied before it grows beyond its bound.
  varnel:::forget_parametric_constants()
  state <- varnel:::store_state
  state$rows <- varnel:::max_stored_constants - 1
  assign("filler", list(), envir = store)
  expect_identical(plan()$levels, first$levels)
  expect_false(exists("filler", envir = store, inherits = FALSE))
  expect_identical(state$rows, 2 * 15)
  varnel:::forget_parametric_constants()
})

test_that("decisions with the narrowed brackets are those of the exact integrals alone", {
  # Without the search every p-value in Bonferroni's bracket is decided by
  # an integral; with it, the native brackets decide most of them.
  set.seed(3)
  g <- graph_random(6)
  p <- matrix(runif(60 * 6, 0, 0.03), 60)
  for (corr in list(0.5, one_factor(c(0.6, 0.7, 0.5, 0.8, 0.4, 0.3)), -0.15)) {
    groups <- list(1:3, 4:6)
    searched <- varnel:::closure_plan(g, 0.025, groups, "parametric", corr, search = TRUE)
    wide <- varnel:::closure_plan(g, 0.025, groups, "parametric", corr, search = FALSE)
    expect_identical(varnel:::closure_reject(searched, p), varnel:::closure_reject(wide, p))
  }
})
