# Group sequential boundaries of one hypothesis: rpact agreement, the
# crossing probabilities they are defined by, the cache, graph_boundaries().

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
