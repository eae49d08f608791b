# Group sequential boundaries of one hypothesis: the native recursion
# against the oracles of helper-boundaries.R (mvtnorm's integrals, the R
# recursion), rpact agreement, the crossing probabilities they are defined
# by, the cache, graph_boundaries().

test_that("native boundaries agree with mvtnorm's integrals and the R recursion within 1e-8", {
  spendings <- list(spend_obrien_fleming(), spend_pocock(), spend_hwang_shih_decani(-4), spend_hwang_shih_decani(1),
                    spend_power(3), spend_custom(function(level, t) ifelse(t < 0.6, 0, level * t), "late"))
  timings <- list(1, c(0.5, 1), c(0.05, 1), c(0.95, 1), c(0.3, 0.6, 1), c(1/3, 2/3, 1), c(0.2, 0.45, 0.7, 1),
                  c(0.25, 0.5, 0.75, 1), (1:10) / 10)
  for (s in spendings) for (t in timings) for (a in c(0.025, 0.0125, 0.001, 1e-4)) {
    ours <- gs_boundaries(s, t, a)
    oracle <- oracle_gs_boundaries(s, t, a)
    finite <- is.finite(oracle$z)
    expect_identical(is.finite(ours$z), finite)
    expect_lt(max(abs(ours$z[finite] - oracle$z[finite]), 0), 1e-8)
    expect_equal(ours$nominal, oracle$nominal, tolerance = 1e-8)
    if (length(t) == 4L && a >= 1e-3) {
      # four analyses by mvtnorm's integrals too (below 1e-3 they lose the
      # increment's relative precision, see below)
      integral <- oracle_gs_boundaries(s, t, a, method = "integral")
      expect_lt(max(abs(ours$z[finite] - integral$z[finite]), 0), 1e-8)
    }
  }
})

test_that("boundaries at several levels in one call are those of each level alone", {
  t <- c(0.2, 0.45, 0.7, 1)
  levels <- c(0.025, 0, 0.001, 0.0125)
  b <- gs_boundaries_at(spend_pocock(), t, levels)
  for (i in seq_along(levels)) {
    expect_identical(b$z[, i], gs_boundaries(spend_pocock(), t, levels[i])$z)
  }
  expect_identical(b$z[, 2], rep(Inf, 4))
})

test_that("boundaries agree with rpact within 1e-6 for several spending functions and levels", {
  skip_if_not_installed("rpact")
  cases <- list(
    list(spend_obrien_fleming(), "asOF", NULL),
    list(spend_pocock(), "asP", NULL),
    list(spend_hwang_shih_decani(-4), "asHSD", -4),
    list(spend_hwang_shih_decani(1), "asHSD", 1),
    list(spend_power(2), "asKD", 2)
  )
  timings <- list(c(0.5, 1), c(0.3, 0.6, 1), c(0.2, 0.45, 0.7, 1))
  for (case in cases) for (t in timings) for (a in c(0.025, 0.0125, 0.001)) {
    ours <- gs_boundaries(case[[1]], t, a)
    args <- list(kMax = length(t), alpha = a, sided = 1, informationRates = t, typeOfDesign = case[[2]])
    if (!is.null(case[[3]])) args$gammaA <- case[[3]]
    theirs <- do.call(rpact::getDesignGroupSequential, args)
    expect_lt(max(abs(ours$z - theirs$criticalValues)), 1e-6)
  }
})

test_that("boundaries spend exactly the increments of the spending function", {
  t <- c(0.25, 0.5, 0.75, 1)
  b <- gs_boundaries(spend_pocock(), t, 0.02)
  corr <- sqrt(outer(t, t, pmin) / outer(t, t, pmax))
  stay <- vapply(seq_along(t), function(k) {
    if (k == 1L) return(pnorm(b$z[1]))
    mvtnorm::pmvnorm(upper = b$z[seq_len(k)], corr = corr[seq_len(k), seq_len(k)], algorithm = mvtnorm::Miwa(steps = 4096))
  }, numeric(1))
  expect_equal(1 - stay, spending_values(spend_pocock(), 0.02, t), tolerance = 1e-9)
  expect_equal(b$nominal, pnorm(b$z, lower.tail = FALSE), tolerance = 1e-14)
})

test_that("one analysis at t = 1 tests at exactly the level; nothing spent means an infinite boundary", {
  b <- gs_boundaries(spend_obrien_fleming(), 1, 0.0125)
  expect_identical(b$nominal, 0.0125)
  flat <- spend_custom(function(level, t) ifelse(t < 0.6, 0, level * t))
  b <- gs_boundaries(flat, c(0.3, 0.6, 1), 0.025)
  expect_identical(b$z[1], Inf)
  expect_identical(b$nominal[1], 0)
  expect_equal(b$nominal[2], 0.6 * 0.025)
  expect_identical(gs_boundaries(flat, c(0.3, 1), 0)$z, c(Inf, Inf))
})

test_that("the cache computes each level once", {
  cache <- boundary_cache(spend_obrien_fleming(), c(0.5, 1))
  first <- cache$get(0.0125)
  expect_identical(cache$get(0.0125), first)
  cache$get(0.025)
  expect_identical(cache$size(), 2L)
})

test_that("graph_boundaries() lists every reachable level of every hypothesis", {
  g <- graph_two_doses()
  b <- graph_boundaries(g, design_sequential(c(0.5, 1)), alpha = 0.025)
  expect_s3_class(b, "varnel_boundaries")
  h1 <- unique(b$level[b$hypothesis == "H1"])
  expect_equal(h1, 0.025 * c(0.5, 0.75, 1))
  expect_identical(unique(b$level[b$hypothesis == "H1" & b$initial]), 0.0125)
  expect_identical(b$nominal_p[b$hypothesis == "H1" & b$level == 0.025 & b$analysis == 1],
                   gs_boundaries(spend_obrien_fleming(), c(0.5, 1), 0.025)$nominal[1])
  expect_error(graph_boundaries(g, c(0.5, 1)), class = "varnel_error_type")
  expect_error(graph_boundaries(g, design_sequential(c(0.5, 1)), alpha = 2), class = "varnel_error_value")
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  expect_invisible(plot(b))
  grDevices::dev.off()
  unlink(path)
})

test_that("at tiny levels the recursion spends the increments, measured directly on the crossing regions", {
  # The integrals of the K-dimensional method take differences of
  # probabilities near 1 and lose the increment's relative precision
  # here; the crossing region's own probability does not.
  t <- c(0.2, 0.45, 0.7, 1)
  b <- gs_boundaries(spend_pocock(), t, 1e-6)
  corr <- sqrt(outer(t, t, pmin) / outer(t, t, pmax))
  increment <- diff(c(0, spending_values(spend_pocock(), 1e-6, t)))
  for (k in 2:4) {
    crossing <- withr::with_seed(1, mvtnorm::pmvnorm(
      lower = c(rep(-Inf, k - 1), b$z[k]), upper = c(b$z[seq_len(k - 1)], Inf), corr = corr[1:k, 1:k],
      algorithm = mvtnorm::GenzBretz(maxpts = 2e5, abseps = 1e-16, releps = 1e-8)
    ))
    expect_equal(as.numeric(crossing), increment[k], tolerance = 1e-6)
  }
})

test_that("boundaries at ten analyses agree with rpact and the first k do not depend on the later ones", {
  t <- (1:10) / 10
  b <- gs_boundaries(spend_obrien_fleming(), t, 0.025)
  expect_identical(gs_boundaries(spend_obrien_fleming(), t[1:6], 0.025)$z, b$z[1:6])
  skip_if_not_installed("rpact")
  theirs <- rpact::getDesignGroupSequential(kMax = 10, alpha = 0.025, sided = 1, informationRates = t, typeOfDesign = "asOF")
  expect_lt(max(abs(b$z - theirs$criticalValues)), 1e-6)
})

test_that("tiny information fractions, named levels and boundaries with nothing to draw", {
  g <- graph_bonferroni_holm(c(0.5, 0.5))
  tiny <- design_sequential(c(1e-160, 1))
  b <- graph_boundaries(g, tiny)
  expect_true(all(b$z[b$analysis == 1] == Inf))
  # Nothing is spent at the first analysis, so the power is the fixed
  # design's (marginal power 0.8, Holm's test: at least 0.8 per hypothesis).
  set.seed(1)
  res <- graph_power(g, design(power = c(0.8, 0.8)), n_sim = 2000, sequential = tiny, progress = FALSE)
  power <- res$table[res$table$measure == "power", ]
  expect_true(all(abs(power$estimate - 0.83) < 5 * power$se))
  expect_no_warning(named <- graph_boundaries(g, design_sequential(c(0.5, 1)), alpha = c(a = 0.025)))
  expect_identical(unclass(named), unclass(graph_boundaries(g, design_sequential(c(0.5, 1)))))
  flat <- b
  flat$z[] <- Inf
  grDevices::png(withr::local_tempfile(fileext = ".png"))
  withr::defer(grDevices::dev.off())
  expect_invisible(plot(flat))
})
