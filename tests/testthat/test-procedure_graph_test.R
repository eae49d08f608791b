# graph_test(): decisions, adjusted p-values and order of the shortcut and
# closure tests (R/procedure_graph_test.R).

test_that("the Holm graph gives Holm's adjusted p-values and the fixed sequence cumulative maxima", {
  p <- c(0.01, 0.04, 0.03, 0.002)
  holm <- graph_test(graph_bonferroni_holm(rep(0.25, 4)), p, alpha = 0.05)
  expect_equal(unname(holm$adjusted_p), p.adjust(p, "holm"))
  expect_identical(holm$order, c("H4", "H1"))
  expect_identical(unname(holm$rejected), c(TRUE, FALSE, FALSE, TRUE))
  fixed <- graph_test(graph_fixed_sequence(4), p, alpha = 0.05)
  expect_identical(unname(fixed$adjusted_p), cummax(p))
  expect_identical(fixed$order, c("H1", "H2", "H3", "H4"))
  # Weighted Holm (Bretz et al. 2009): the smallest p / w first. H1:
  # 0.03 / 0.8 = 0.0375 < 0.05 / 0.2; then H2 has weight 1: max(0.0375, 0.01).
  weighted <- graph_test(graph_bonferroni_holm(c(0.8, 0.2)), c(0.03, 0.01), alpha = 0.05)
  expect_equal(unname(weighted$adjusted_p), c(0.0375, 0.0375))
  expect_identical(weighted$order, c("H1", "H2"))
  expect_identical(graph_test(graph_bonferroni_holm(c(0.8, 0.2)), c(0.03, 0.01), alpha = 0.03)$order, character(0))
})

test_that("shortcut and Bonferroni closure agree on random graphs, decisions and adjusted p-values", {
  withr::local_seed(20)
  for (m in c(2, 3, 5, 7)) {
    g <- graph_random(m, sparsity = 0.3, complete = m != 5)
    p <- matrix(runif(300 * m)^3, 300, m)
    shortcut <- graph_test(g, p, alpha = 0.05, adjusted = TRUE, threads = 2)
    closure <- graph_test(g, p, alpha = 0.05, test = "closure", adjusted = TRUE)
    expect_identical(shortcut$rejected, closure$rejected)
    expect_equal(shortcut$adjusted_p, closure$adjusted_p, tolerance = 1e-12)
  }
})

test_that("adjusted p-values reject exactly what the native routine rejects at several alphas", {
  withr::local_seed(21)
  g <- graph_random(6, sparsity = 0.4)
  p <- matrix(runif(2000 * 6)^4, 2000, 6)
  adjusted <- graph_test(g, p, adjusted = TRUE, threads = 1)$adjusted_p
  for (alpha in c(0.001, 0.01, 0.025, 0.05, 0.2)) {
    native <- unname(varnel:::graph_shortcut(p, alpha, unname(g$weights), unname(g$transitions)))
    expect_identical(unname(adjusted < alpha), native)
    expect_identical(unname(graph_test(g, p, alpha, threads = 2)$rejected), native)
  }
})

test_that("adjusted p-values with graph updates shared across trials equal those of each trial alone, ties and NAs included", {
  # Trials that delete the same hypotheses in the same order share one
  # updated graph; a trial tested alone has its own.
  withr::local_seed(23)
  for (m in c(2, 3, 5, 8)) {
    g <- graph_random(m, sparsity = 0.3, complete = m != 5)
    values <- c(0, 0.001, 0.005, 0.01, 0.025, 0.05, 1, NA, runif(4, 0, 0.06))
    p <- matrix(sample(values, 400 * m, replace = TRUE), 400, m)
    shared <- varnel:::shortcut_steps(g, p)
    alone <- lapply(seq_len(nrow(p)), function(r) varnel:::shortcut_steps(g, p[r, , drop = FALSE]))
    expect_identical(shared$adjusted, do.call(rbind, lapply(alone, `[[`, "adjusted")))
    expect_identical(shared$sequence, do.call(rbind, lapply(alone, `[[`, "sequence")))
    adjusted <- graph_test(g, p, adjusted = TRUE, threads = 1)$adjusted_p
    expect_identical(unname(adjusted), ifelse(is.na(p), NA_real_, shared$adjusted))
    for (r in which(rowSums(is.na(p)) == 0)[1:10]) {
      expect_identical(graph_test(g, p[r, ])$adjusted_p, adjusted[r, ])
    }
  }
})

test_that("a matrix gives the single-trial results row by row", {
  withr::local_seed(22)
  g <- graph_two_doses()
  p <- matrix(runif(40, 0, 0.06), 10, 4)
  settings <- list(
    list(test = "shortcut"),
    list(test = "closure", tests = "simes"),
    list(test = "closure", groups = list(1:2, 3:4), tests = c("parametric", "simes"), corr = 0.6)
  )
  for (setting in settings) {
    many <- do.call(graph_test, c(list(g, p, adjusted = TRUE), setting))
    for (r in seq_len(nrow(p))) {
      one <- do.call(graph_test, c(list(g, p[r, ]), setting))
      expect_identical(many$rejected[r, ], one$rejected)
      expect_equal(many$adjusted_p[r, ], one$adjusted_p, tolerance = 1e-12)
    }
  }
})

test_that("p-values are matched by name and NA p-values in a matrix are never rejected", {
  g <- graph_two_doses()
  p <- c(H3 = 0.005, H1 = 0.01, H4 = 0.3, H2 = 0.02)
  expect_identical(graph_test(g, p)$p, c(H1 = 0.01, H2 = 0.02, H3 = 0.005, H4 = 0.3))
  # H4 can only receive level through H2, whose p-value is missing.
  pm <- rbind(c(0.001, NA, 0.001, 0.001), c(NA, NA, NA, NA))
  for (test in c("shortcut", "closure")) {
    res <- graph_test(g, pm, test = test, adjusted = TRUE)
    expect_identical(unname(res$rejected), rbind(c(TRUE, FALSE, TRUE, FALSE), rep(FALSE, 4)))
    expect_identical(unname(is.na(res$adjusted_p)), is.na(pm))
  }
})

test_that("printed results show the graph, p-values, adjusted p-values and decisions", {
  g <- graph_two_doses()
  p <- c(0.01, 0.02, 0.005, 0.3)
  expect_snapshot({
    graph_test(g, p)
    graph_test(g, p, test = "closure", groups = list(1:2, 3:4), tests = c("simes", "bonferroni"))
    graph_test(g, rbind(p, p / 10), threads = 1)
  })
})

test_that("bad arguments are refused by class before any work", {
  g <- graph_two_doses()
  p <- c(0.01, 0.02, 0.005, 0.3)
  cases <- list(
    list(quote(graph_test(list(), p)), "varnel_error_type"),
    list(quote(graph_test(g, "a")), "varnel_error_type"),
    list(quote(graph_test(g, p[1:3])), "varnel_error_type"),
    list(quote(graph_test(g, c(p[1:3], NA))), "varnel_error_value"),
    list(quote(graph_test(g, c(p[1:3], 1.5))), "varnel_error_value"),
    list(quote(graph_test(g, rbind(p, c(p[1:3], -0.1)))), "varnel_error_value"),
    list(quote(graph_test(g, c(a = 1, b = 1, c = 1, d = 1))), "varnel_error_names"),
    list(quote(graph_test(g, p, alpha = 0)), "varnel_error_value"),
    list(quote(graph_test(g, p, alpha = c(0.1, 0.2))), "varnel_error_type"),
    list(quote(graph_test(g, p, test = "holm")), "varnel_error_value"),
    list(quote(graph_test(g, p, adjusted = NA)), "varnel_error_type"),
    list(quote(graph_test(g, p, threads = 0)), "varnel_error_value"),
    list(quote(graph_test(g, p, tests = "simes")), "varnel_error_value"),
    list(quote(graph_test(g, rbind(p, p), test = "closure", intersections = TRUE)), "varnel_error_value"),
    list(quote(graph_test(g, p, test = "closure", groups = list(1:2, 2:4))), "varnel_error_value"),
    list(quote(graph_test(g, p, test = "closure", groups = list(1:2))), "varnel_error_value"),
    list(quote(graph_test(g, p, test = "closure", groups = list(1:2, c("H3", "H5")))), "varnel_error_names"),
    list(quote(graph_test(g, p, test = "closure", groups = list(1:2, 3:5))), "varnel_error_value"),
    list(quote(graph_test(g, p, test = "closure", groups = 1:4)), "varnel_error_type"),
    list(quote(graph_test(g, p, test = "closure", tests = "dunnett")), "varnel_error_value"),
    list(quote(graph_test(g, p, test = "closure", tests = c("simes", "simes"))), "varnel_error_type"),
    list(quote(graph_test(g, p, test = "closure", tests = "parametric")), "varnel_error_corr"),
    list(quote(graph_test(g, p, test = "closure", tests = "parametric", corr = diag(3))), "varnel_error_corr"),
    list(quote(graph_test(g, p, test = "closure", tests = "parametric", corr = 2)), "varnel_error_corr"),
    list(quote(graph_test(g, p, test = "closure", tests = "parametric",
                          corr = matrix(c(1, 0.9, 0.9, 0.9, 0.9, 1, -0.9, 0.9, 0.9, -0.9, 1, 0.9, 0.9, 0.9, 0.9, 1), 4))),
         "varnel_error_corr"),
    list(quote(graph_test(g, p, test = "closure", groups = list(1:2, 3:4), tests = c("parametric", "bonferroni"),
                          corr = matrix(c(1, NA, NA, NA, NA, 1, NA, NA, NA, NA, 1, NA, NA, NA, NA, 1), 4))),
         "varnel_error_corr"),
    list(quote(graph_test(graph_random(17), runif(17), test = "closure")), "varnel_error_limit")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), class = case[[2]], label = deparse(case[[1]]))
  }
  expect_snapshot(error = TRUE, {
    graph_test(g, c(p[1:3], 1.5))
    graph_test(g, p, test = "closure", groups = list(1:2, 2:4))
    graph_test(graph_random(17), runif(17), test = "closure")
  })
})

test_that("the user's p-values and graph are left unchanged", {
  g <- graph_two_doses()
  g_copy <- unserialize(serialize(g, NULL))
  p <- rbind(c(0.01, NA, 0.005, 0.3), c(0.2, 0.02, 0.005, 0.01))
  p_copy <- p + 0
  graph_test(g, p, test = "closure", tests = "simes", adjusted = TRUE)
  graph_test(g, p, adjusted = TRUE)
  expect_identical(p, p_copy)
  expect_identical(g, g_copy)
})

test_that("closure adjusted p-values agree with the decisions, also at the boundary", {
  # P-values placed on the levels alpha * w of the intersections (and one
  # double either side), where a ratio p / w and the comparison of p with
  # alpha * w can round to different sides.
  set.seed(29)
  alpha <- 0.025
  for (case in 1:12) {
    m <- sample(2:5, 1)
    g <- graph_random(m)
    weights <- graph_weights(g)[, m + seq_len(m), drop = FALSE]
    levels <- unique(alpha * weights[weights > 0])
    on <- matrix(sample(levels, 40 * m, replace = TRUE), 40, m)
    p <- on * sample(c(1 - .Machine$double.eps, 1, 1 + .Machine$double.eps), length(on), replace = TRUE)
    p <- pmin(p, 1)
    half <- seq_len(m) <= m %/% 2
    groups <- if (m >= 4) list(which(half), which(!half)) else list(seq_len(m))
    for (tests in list("bonferroni", "simes", "hochberg")) {
      r <- graph_test(g, p, alpha = alpha, test = "closure", groups = groups, tests = tests, adjusted = TRUE)
      expect_identical(r$rejected, r$adjusted_p < alpha, label = sprintf("case %d, %s", case, tests))
    }
  }
})

test_that("a closure hypothesis is rejected exactly when its adjusted p-value lies below alpha", {
  withr::local_seed(5)
  g <- graph_random(5)
  w <- varnel:::closure_plan(g, 0.025, NULL, NULL, NULL, need_levels = FALSE)$weights
  # p-values at the levels alpha * w and alpha * sums of weights, where the
  # comparison p < alpha * c and the ratio p / c < alpha can round apart
  at_levels <- unique(c(0.025 * w[w > 0], 0.025 * rowSums(w)))
  p <- matrix(sample(c(at_levels, at_levels * (1 + 1e-16), 0.025, 0), 400 * 5, replace = TRUE), 400, 5)
  p[sample(length(p), 50)] <- NA
  setups <- list(
    list(tests = "bonferroni"), list(tests = "simes"), list(tests = "hochberg"),
    list(groups = list(1:2, 3:5), tests = list(truncated_test("holm", 0.3), truncated_test("hommel", 0.6))),
    list(groups = list(1:2, 3:5), tests = list("parametric", truncated_test("hochberg", 0.5)), corr = 0.4)
  )
  for (setup in setups) {
    found <- do.call(graph_test, c(list(g, p, test = "closure", adjusted = TRUE, threads = 2), setup))
    label <- paste(unlist(lapply(setup$tests, function(x) if (is.list(x)) x$test else x)), collapse = ", ")
    expect_identical(found$rejected, !is.na(found$adjusted_p) & found$adjusted_p < 0.025, label = label)
    expect_identical(unname(is.na(found$adjusted_p)), is.na(p), label = label)
  }
})

test_that("the closure's adjusted p-values and intersections of one trial at m = 12 are the R closure's", {
  withr::local_seed(12)
  g <- graph_random(12)
  p <- runif(12, 0, 0.04)
  found <- graph_test(g, p, test = "closure", groups = list(1:6, 7:12), tests = "simes", intersections = TRUE)
  plan <- varnel:::closure_plan(g, 0.025, list(1:6, 7:12), "simes", NULL)
  oracle <- varnel:::agree_with_decisions(varnel:::closure_adjusted(plan, rbind(p)), rbind(found$rejected), 0.025)
  expect_identical(found$adjusted_p, oracle[1, ])
  expect_identical(found$intersections, varnel:::intersection_table(
    plan, rbind(p), varnel:::intersections_rejected(plan, rbind(p))
  ))
})
