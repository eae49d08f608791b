# The graphical procedure in group sequential trials: the fixed design as
# the case of one analysis, an oracle written with graph_delete(), the
# sequential p-values, the designs and the refusals.

# The procedure written plainly, one hypothesis at a time: at analysis k
# reject any remaining hypothesis whose p-value is below the nominal level
# of its boundary at alpha times its weight in the graph reduced by
# graph_delete(), until none is left to reject.
sequential_oracle <- function(g, p, alpha, s) {
  names <- hypothesis_names(g)
  t <- if (is.matrix(s$fractions)) s$fractions else matrix(s$fractions, length(s$fractions), length(names))
  spending <- if (length(s$spending) == 1L) rep(s$spending, length(names)) else s$spending
  analysis <- stats::setNames(rep(NA_integer_, length(names)), names)
  current <- g
  for (k in seq_len(nrow(p))) {
    repeat {
      left <- names(which(is.na(analysis)))
      if (!length(left)) break
      w <- current$weights[left]
      cross <- vapply(left, function(h) {
        j <- match(h, names)
        !is.na(p[k, j]) && p[k, j] < gs_boundaries(spending[[j]], t[, j], alpha * w[[h]])$nominal[k]
      }, logical(1))
      if (!any(cross)) break
      h <- left[which(cross)[1]]
      analysis[h] <- k
      if (length(left) > 1L) current <- graph_delete(current, h)
    }
  }
  analysis
}

test_that("with one analysis at t = 1 the decisions are the fixed design's, bit for bit", {
  graphs <- list(graph_two_doses(), graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0))),
                 graph(c(0.3, 0.3, 0.4), rbind(c(0, 0.5, 0.5), c(0.5, 0, 0.5), c(1, 0, 0))))
  one <- design_sequential(1, spend_pocock())
  set.seed(20)
  for (g in graphs) {
    m <- length(g$weights)
    for (i in 1:100) {
      p <- runif(m)^3 * 0.1
      fixed <- graph_test(g, p)
      seq <- graph_test(g, matrix(p, 1), sequential = one)
      expect_identical(seq$rejected, fixed$rejected)
      expect_equal(seq$adjusted_p, fixed$adjusted_p, tolerance = 1e-14)
    }
    # p-values exactly at the initial levels are not rejected by either
    p <- 0.025 * g$weights
    expect_identical(graph_test(g, matrix(p, 1), sequential = one)$rejected, graph_test(g, p)$rejected)
  }
})

test_that("decisions agree with a plainly written procedure over random trials", {
  g <- graph_two_doses()
  designs <- list(
    design_sequential(c(0.4, 0.7, 1), spend_obrien_fleming()),
    design_sequential(c(0.5, 1), list(spend_pocock(), spend_power(2), spend_obrien_fleming(), spend_hwang_shih_decani(-2))),
    design_sequential(cbind(H1 = c(0.5, 1), H2 = c(0.5, 1), H3 = c(0.3, 1), H4 = c(0.6, 1)))
  )
  set.seed(21)
  for (s in designs) for (i in 1:40) {
    K <- s$analyses
    p <- matrix(runif(K * 4)^4 * 0.05, K, 4)
    expect_identical(graph_test(g, p, sequential = s, adjusted = FALSE)$analysis,
                     sequential_oracle(g, p, 0.025, s))
  }
})

test_that("a hypothesis is rejected exactly when its sequential p-value is below alpha", {
  g <- graph_two_doses()
  s <- design_sequential(c(0.5, 1), list(spend_obrien_fleming(), spend_pocock(), spend_power(2), spend_pocock()))
  set.seed(22)
  alphas <- c(0.005, 0.01, 0.025, 0.05, 0.1)
  for (i in 1:30) {
    p <- matrix(runif(8)^3 * 0.1, 2, 4)
    adjusted <- graph_test(g, p, sequential = s)$adjusted_p
    for (a in alphas) {
      expect_identical(graph_test(g, p, alpha = a, sequential = s, adjusted = FALSE)$rejected, adjusted < a)
    }
  }
})

test_that("repeated p-values invert the boundaries", {
  s <- design_sequential(c(0.3, 0.6, 1), spend_obrien_fleming())
  g <- graph(c(H1 = 1), matrix(0, 1, 1))
  p <- matrix(c(0.001, 0.004, 0.02), 3)
  r <- graph_test(g, p, sequential = s)
  for (k in 1:3) {
    b <- gs_boundaries(spend_obrien_fleming(), c(0.3, 0.6, 1), r$repeated_p[k, 1])
    expect_equal(b$nominal[k], p[k, 1], tolerance = 1e-8)
  }
  # one hypothesis: the sequential p-value is the smallest repeated p-value
  expect_equal(r$adjusted_p[[1]], min(r$repeated_p), tolerance = 1e-12)
})

test_that("the steps report the boundaries used, analyses not done are left out", {
  g <- graph_two_doses()
  s <- design_sequential(c(1/3, 2/3, 1))
  p <- rbind(c(0.0001, 0.04, 0.02, 0.3), c(0.001, 0.01, 0.004, 0.2), NA)
  r <- graph_test(g, p, sequential = s)
  expect_s3_class(r, "varnel_sequential_test")
  expect_identical(r$analyses_done, 2L)
  expect_identical(r$analysis, c(H1 = 2L, H2 = NA, H3 = NA, H4 = NA))
  step <- r$steps[r$steps$analysis == 2 & r$steps$step == 2 & r$steps$hypothesis == "H2", ]
  expect_equal(step$level, 0.025 * 0.75)
  expect_identical(step$boundary_p, gs_boundaries(spend_obrien_fleming(), c(1/3, 2/3, 1), 0.025 * 0.75)$nominal[2])
  expect_output(print(r), "Analysis 2")
  expect_output(print(s), "3 analyses")
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  expect_invisible(plot(r))
  grDevices::dev.off()
  unlink(path)
})

test_that("sequential designs and their p-values are checked", {
  g <- graph_two_doses()
  s <- design_sequential(c(0.5, 1))
  p <- matrix(0.01, 2, 4)
  expect_error(design_sequential(c(0.5, 0.9)), class = "varnel_error_value")
  expect_error(design_sequential(c(0.6, 0.5, 1)), class = "varnel_error_value")
  expect_error(design_sequential("a"), class = "varnel_error_type")
  expect_error(design_sequential(c(0.5, 1), "obf"), class = "varnel_error_type")
  expect_error(graph_test(g, c(0.01, 0.01, 0.01, 0.01), sequential = s), class = "varnel_error_type")
  expect_error(graph_test(g, matrix(0.01, 3, 4), sequential = s), class = "varnel_error_type")
  expect_error(graph_test(g, rbind(NA, rep(0.01, 4)), sequential = s), class = "varnel_error_value")
  expect_error(graph_test(g, p, sequential = s, test = "closure"), class = "varnel_error_value")
  expect_error(graph_test(g, p, sequential = "s"), class = "varnel_error_type")
  expect_error(graph_test(g, p, sequential = design_sequential(c(0.5, 1), list(spend_pocock(), spend_pocock()))),
               class = "varnel_error_type")
  expect_error(graph_test(g, p, sequential = design_sequential(cbind(A = c(0.5, 1), B = c(0.5, 1), C = c(0.5, 1), D = c(0.5, 1)))),
               class = "varnel_error_names")
  named <- p
  colnames(named) <- c("H4", "H3", "H2", "H1")
  named[, "H1"] <- 1e-5
  expect_identical(graph_test(g, named, sequential = s)$analysis[["H1"]], 1L)
})

test_that("hand-edited sequential designs are checked on entry", {
  g <- graph_bonferroni_holm(c(0.5, 0.5))
  s <- design_sequential(c(0.5, 1))
  p <- matrix(c(0.001, 0.2, 0.2, 0.2), 2, byrow = TRUE)
  edit <- function(f) { x <- s; f(x) }
  cases <- list(
    short = list(edit(function(x) { x$fractions <- c(0.25, 0.5); x }), "varnel_error_value", "sequential\\$fractions"),
    zero = list(edit(function(x) { x$fractions <- c(0, 1); x }), "varnel_error_value", "sequential\\$fractions"),
    decreasing = list(edit(function(x) { x$fractions <- c(1, 0.5); x }), "varnel_error_value", "sequential\\$fractions"),
    text = list(edit(function(x) { x$fractions <- c("a", "b"); x }), "varnel_error_type", "sequential\\$fractions"),
    spending = list(edit(function(x) { x$spending <- list(42); x }), "varnel_error_type", "sequential\\$spending\\[\\[1\\]\\]"),
    no_spending = list(edit(function(x) { x$spending <- NULL; x }), "varnel_error_type", "sequential\\$spending"),
    analyses = list(edit(function(x) { x$analyses <- 3; x }), "varnel_error_value", "sequential\\$analyses"),
    matrix = list(edit(function(x) { x$fractions <- cbind(c(0.5, 1), c(0.7, 0.6)); x }), "varnel_error_value", "fractions\\[, 2\\]")
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    expect_error(graph_test(g, p, sequential = case[[1]]), case[[3]], class = case[[2]], label = label)
    expect_error(graph_boundaries(g, case[[1]]), class = case[[2]], label = label)
    expect_error(print(case[[1]]), class = case[[2]], label = label)
  }
  expect_error(graph_test(graph_fixed_sequence(17), matrix(0.5, 2, 17), sequential = s),
               "group sequential test supports at most 16", class = "varnel_error_limit")
})

test_that("with ten analyses the adjusted p-values decide as the procedure does", {
  g <- graph_two_doses()
  s <- design_sequential((1:10) / 10, list(spend_obrien_fleming(), spend_pocock(), spend_obrien_fleming(), spend_power(2)))
  set.seed(3)
  for (trial in 1:2) {
    p <- matrix(runif(40, 0, 0.03), 10, 4)
    r <- graph_test(g, p, sequential = s, alpha = 0.025)
    expect_identical(unname(r$rejected), unname(r$adjusted_p <= 0.025))
    # The repeated p-value is the level at which the hypothesis' own test
    # meets its p-value at that analysis.
    k <- 6
    b <- gs_boundaries(spend_pocock(), (1:10) / 10, r$repeated_p[k, 2])
    expect_equal(b$nominal[k], p[k, 2], tolerance = 1e-8)
  }
})

test_that("look-back rejects on an earlier analysis at the bound of the new level", {
  holm <- graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)))
  # H2's first p-value lies between its first bounds at levels 0.0125 and
  # 0.025; H1 is rejected at the second analysis and passes its level on
  p <- rbind(c(0.5, 0.001), c(0.001, 0.5))
  bounds <- graph_boundaries(holm, design_sequential(c(0.5, 1)))
  first <- bounds[bounds$hypothesis == "H2" & bounds$analysis == 1, ]
  expect_true(first$nominal_p[first$level == 0.0125] < 0.001 && 0.001 < first$nominal_p[first$level == 0.025])
  plain <- graph_test(holm, p, sequential = design_sequential(c(0.5, 1)))
  back <- graph_test(holm, p, sequential = design_sequential(c(0.5, 1), look_back = TRUE))
  expect_identical(unname(plain$rejected), c(TRUE, FALSE))
  expect_identical(unname(back$rejected), c(TRUE, TRUE))
  expect_identical(unname(back$analysis), c(2L, 2L))
})

test_that("simulations with look-back keep the level and reject at least as often", {
  holm <- graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)))
  null <- design(noncentrality = c(0, 0), corr = 0.3)
  set.seed(41)
  fwer <- as.data.frame(graph_power(holm, null, n_sim = 2e5, progress = FALSE,
                                    sequential = design_sequential(c(0.5, 1), look_back = TRUE)))
  any <- fwer[fwer$measure == "any", ]
  expect_lt(any$estimate, 0.025 + 3 * any$se)
  effect <- design(noncentrality = c(2.5, 1.5), corr = 0.3)
  set.seed(42)
  plain <- as.data.frame(graph_power(holm, effect, n_sim = 2e4, progress = FALSE,
                                     sequential = design_sequential(c(0.5, 1))))
  set.seed(42)
  back <- as.data.frame(graph_power(holm, effect, n_sim = 2e4, progress = FALSE,
                                    sequential = design_sequential(c(0.5, 1), look_back = TRUE)))
  rows <- plain$measure == "power"
  expect_true(all(back$estimate[rows] >= plain$estimate[rows]))
  expect_gt(back$estimate[back$measure == "power" & back$hypothesis == "H2"],
            plain$estimate[rows & plain$hypothesis == "H2"])
})
