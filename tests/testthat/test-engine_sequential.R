# Simulated group sequential trials: the fixed design as one analysis, the
# family-wise error rate, the exact power of one hypothesis, the outcome of
# given rejection analyses, the measures by analysis and the expected
# information, reproducibility, grids.

# The exact probability that one hypothesis with boundaries b (z scale) at
# information fractions t and drift delta is rejected by each analysis
# (mvtnorm; Brownian motion in information time).
exact_cross_by <- function(b, t, delta) {
  corr <- sqrt(outer(t, t, pmin) / outer(t, t, pmax))
  vapply(seq_along(t), function(k) {
    if (k == 1) return(pnorm(b[1] - delta * sqrt(t[1]), lower.tail = FALSE))
    1 - mvtnorm::pmvnorm(upper = b[1:k] - delta * sqrt(t[1:k]), corr = corr[1:k, 1:k, drop = FALSE],
                         algorithm = mvtnorm::Miwa(steps = 4096))
  }, numeric(1))
}

test_that("one analysis at t = 1 gives the fixed design's numbers bit for bit", {
  g <- graph_two_doses()
  d <- design(power = c(0.9, 0.8, 0.7, 0.6), corr = 0.5)
  set.seed(1)
  one <- graph_power(g, d, n_sim = 2e4, threads = 1, progress = FALSE, sequential = design_sequential(1))
  set.seed(1)
  fixed <- graph_power(g, d, n_sim = 2e4, threads = 1, progress = FALSE)
  expect_identical(one$table[seq_len(nrow(fixed$table)), ], fixed$table)
  expect_identical(one$table$estimate[one$table$measure == "analyses"], 1)
  info <- one$table[one$table$measure == "information", ]
  expect_identical(info$estimate, 1)
  expect_identical(info$se, 0)
})

test_that("the family-wise error rate under the global null is at most alpha", {
  graphs <- list(graph_two_doses(), graph_bonferroni_holm(rep(0.25, 4)),
                 graph(c(H1 = 1, H2 = 0, H3 = 0, H4 = 0), rbind(c(0, 1, 0, 0), c(0, 0, 1, 0), c(0, 0, 0, 1), c(1, 0, 0, 0))))
  designs <- list(design_sequential(c(0.5, 1), spend_pocock()),
                  design_sequential(c(1/3, 2/3, 1), spend_obrien_fleming()),
                  design_sequential(c(0.4, 1), spend_hwang_shih_decani(1)))
  set.seed(5)
  for (i in seq_along(graphs)) {
    g <- graphs[[i]]
    null <- design(noncentrality = 0, corr = c(0, 0.5, 0.9)[i], names = hypothesis_names(g))
    pw <- graph_power(g, null, n_sim = 1e5, threads = 1, progress = FALSE, sequential = designs[[i]])
    any <- pw$table[pw$table$measure == "any", ]
    expect_lt(any$estimate, 0.025 + 3 * any$se)
    # independent hypotheses and a sequence through all of them exhaust alpha
    if (i == 1) expect_gt(any$estimate, 0.025 - 4 * any$se)
  }
})

test_that("the power of one hypothesis is the exact group sequential power", {
  t <- c(0.3, 0.6, 1)
  s <- design_sequential(t, spend_obrien_fleming())
  g <- graph(c(H1 = 1), matrix(0, 1, 1))
  delta <- 2.5
  set.seed(6)
  pw <- graph_power(g, design(noncentrality = delta, names = "H1"), n_sim = 1e5, threads = 1,
                    progress = FALSE, sequential = s)
  cross_by <- exact_cross_by(gs_boundaries(spend_obrien_fleming(), t, 0.025)$z, t, delta)
  tab <- pw$table
  simulated <- c(tab$estimate[tab$measure == "power by analysis 1"], tab$estimate[tab$measure == "power by analysis 2"],
                 tab$estimate[tab$measure == "power"])
  se <- c(tab$se[tab$measure == "power by analysis 1"], tab$se[tab$measure == "power by analysis 2"],
          tab$se[tab$measure == "power"])
  expect_true(all(abs(simulated - cross_by) < 4 * se))
  # the trial stops once H1 is rejected: analyses = 3 - P(by 1) - P(by 2)
  expect_equal(tab$estimate[tab$measure == "analyses"], 3 - simulated[1] - simulated[2], tolerance = 1e-12)
})

test_that("the outcome of given rejection analyses: stopping, truncation, measures and categories", {
  plan <- sequential_plan(design_sequential(c(0.25, 0.5, 1)), c("A", "B"))
  analysis <- rbind(c(1L, 1L), c(1L, 2L), c(NA, 3L), c(2L, NA), c(3L, 1L), c(NA, NA))
  cases <- list(
    # rule, the analysis where each trial stops, the rejections at the end
    list(rule = shorthand_criterion("all", c("A", "B"), "stop"), stop = c(1, 2, 3, 3, 3, 3),
         rejected = rbind(c(TRUE, TRUE), c(TRUE, TRUE), c(FALSE, TRUE), c(TRUE, FALSE), c(TRUE, TRUE), c(FALSE, FALSE))),
    list(rule = shorthand_criterion("any", c("A", "B"), "stop"), stop = c(1, 1, 3, 2, 1, 3),
         rejected = rbind(c(TRUE, TRUE), c(TRUE, FALSE), c(FALSE, TRUE), c(TRUE, FALSE), c(FALSE, TRUE), c(FALSE, FALSE))),
    list(rule = function(r) r[, "B"], stop = c(1, 2, 3, 3, 1, 3),
         rejected = rbind(c(TRUE, TRUE), c(TRUE, TRUE), c(FALSE, TRUE), c(TRUE, FALSE), c(FALSE, TRUE), c(FALSE, FALSE)))
  )
  for (case in cases) {
    out <- sequential_outcome(analysis, case$rule, "stop", plan)
    expect_identical(matrix(as.vector(out), nrow(out)), case$rejected)
    expect_identical(colnames(out), c("A", "B"))
    measures <- attr(out, "measures")
    by <- function(k) (!is.na(analysis) & analysis <= pmin(k, case$stop)) + 0
    expected <- cbind(by(1), by(2), case$stop <= 1, case$stop <= 2, case$stop)
    expect_equal(unname(measures), unname(expected + 0))
    expect_identical(ncol(measures), nrow(sequential_measures(plan)) - 1L)
    expect_identical(unname(attr(out, "category")), outer(case$stop, 1:3, `==`) + 0)
  }
  # rows stand alone: a row's outcome is the same among any other rows
  rule <- shorthand_criterion("all", c("A", "B"), "stop")
  whole <- sequential_outcome(analysis, rule, "stop", plan)
  part <- sequential_outcome(analysis[c(5, 2), ], rule, "stop", plan)
  expect_identical(attr(part, "measures"), attr(whole, "measures")[c(5, 2), ])
})

test_that("the expected information at stopping is the exact sum of t_k P(stop at k)", {
  t <- c(0.3, 0.6, 1)
  g <- graph(c(H1 = 1), matrix(0, 1, 1))
  delta <- 2.5
  n <- 1e5
  cases <- list(
    list(sequential = design_sequential(t, spend_obrien_fleming()), hypothesis = NA_character_),
    list(sequential = design_sequential(cbind(H1 = t), spend_pocock()), hypothesis = "H1")
  )
  for (case in cases) {
    cross_by <- exact_cross_by(graph_boundaries(g, case$sequential)$z, t, delta)[1:2]
    stop_at <- c(cross_by[1], cross_by[2] - cross_by[1], 1 - cross_by[2])
    truth <- sum(t * stop_at)
    sd <- sqrt(sum(t^2 * stop_at) - truth^2)
    set.seed(9)
    pw <- graph_power(g, design(noncentrality = delta, names = "H1"), n_sim = n, threads = 1,
                      progress = FALSE, sequential = case$sequential)
    info <- pw$table[pw$table$measure == "information", ]
    expect_identical(info$hypothesis, case$hypothesis)
    expect_lt(abs(info$estimate - truth), 4 * info$se)
    expect_equal(info$se, sd / sqrt(n), tolerance = 0.02)
  }
  expect_output(print(pw), "information")
})

test_that("information and its paired differences are those of the trials one by one", {
  graphs <- list(A = graph_two_doses(), B = graph_bonferroni_holm(rep(0.25, 4)))
  names <- hypothesis_names(graphs$A)
  fractions <- list(common = c(0.3, 0.7, 1),
                    own = cbind(H1 = c(0.3, 0.7, 1), H2 = c(0.5, 0.6, 1), H3 = c(0.2, 0.9, 1), H4 = c(0.4, 0.5, 1)))
  for (f in fractions) {
    setup <- sequential_setup(design_sequential(f, stop = "any"), names)
    testers <- lapply(graphs, make_tester, alpha = 0.025, setup = test_setup(sequential = setup))
    withr::local_seed(10)
    p <- matrix(pnorm(rnorm(3000 * 12, mean = 1.5), lower.tail = FALSE), 3000, 12)
    tests <- tester_tests(testers)
    tally <- tally_add(tally_trials(p[1:1000, ], tests, list()), tally_trials(p[-(1:1000), ], tests, list()))
    table <- tally_table(tally, c("A", "B"), names, list(), added = sequential_measures(setup$plan))
    stops <- lapply(tests, function(test) {
      measures <- attr(test(p), "measures")
      measures[, ncol(measures)]
    })
    values <- attr(sequential_measures(setup$plan), "values")
    for (q in seq_len(ncol(values))) {
      info <- lapply(stops, function(s) values[s, q])
      per_trial <- list(A = info$A, B = info$B, "B - A" = info$B - info$A)
      hypothesis <- if (is.matrix(f)) names[q] else NA_character_
      for (label in names(per_trial)) {
        row <- table[table$graph == label & table$measure == "information" & table$hypothesis %in% hypothesis, ]
        expect_identical(nrow(row), 1L)
        expect_equal(row$estimate, mean(per_trial[[label]]), tolerance = 1e-12)
        expect_equal(row$se, sd(per_trial[[label]]) / sqrt(3000), tolerance = 1e-10)
      }
    }
    expect_gt(length(unique(stops$A)), 1L)
  }
})

test_that("sequential simulations do not depend on the chunk size; a stopping rule truncates the trial", {
  g <- graph_two_doses()
  d <- design(power = c(0.9, 0.8, 0.7, 0.6), corr = 0.3)
  s <- design_sequential(c(0.5, 1))
  set.seed(7)
  a <- graph_power(list(A = g, B = graph_bonferroni_holm(rep(0.25, 4))), d, n_sim = 5000, threads = 1,
                   progress = FALSE, sequential = s, chunk_size = 5000)
  set.seed(7)
  b <- graph_power(list(A = g, B = graph_bonferroni_holm(rep(0.25, 4))), d, n_sim = 5000, threads = 1,
                   progress = FALSE, sequential = s, chunk_size = 777)
  expect_identical(a$table, b$table)
  expect_true(any(a$table$graph == "B - A" & a$table$measure == "analyses"))
  expect_true(any(a$table$graph == "B - A" & a$table$measure == "information"))
  set.seed(7)
  early <- graph_power(g, d, n_sim = 5000, threads = 1, progress = FALSE,
                       sequential = design_sequential(c(0.5, 1), stop = "H1"))
  tab <- early$table
  expect_lte(tab$estimate[tab$measure == "analyses"], a$table$estimate[a$table$measure == "analyses" & a$table$graph == "A"])
  expect_lte(tab$estimate[tab$measure == "power" & tab$hypothesis == "H2"],
             a$table$estimate[a$table$measure == "power" & a$table$hypothesis == "H2" & a$table$graph == "A"])
  expect_output(print(early), "stopped by analysis 1")
  expect_error(graph_power(g, d, n_sim = 100, test = "closure", sequential = s, progress = FALSE),
               class = "varnel_error_value")
  expect_error(graph_power(g, d, n_sim = 100, progress = FALSE, sequential = design_sequential(c(0.5, 1), stop = "H9")),
               class = "varnel_error_names")
})

test_that("power_grid() simulates sequential designs as graph_power() does", {
  g <- graph_two_doses()
  s <- design_sequential(c(0.5, 1))
  set.seed(8)
  grid <- power_grid(g, data.frame(power = 0.8, corr = 0.3), n_sim = 3000, sequential = s)
  set.seed(8)
  direct <- graph_power(g, design(power = 0.8, corr = 0.3, names = hypothesis_names(g)), n_sim = 3000,
                        threads = 1, progress = FALSE, sequential = s)
  expect_setequal(unique(grid$measure), unique(direct$table$measure))
  expect_true(all(grid$estimate[grid$measure == "analyses"] >= 1))
})

test_that("a sequential grid plots by default and by any of its measures", {
  g <- graph_two_doses()
  s <- design_sequential(c(0.5, 1))
  set.seed(8)
  grid <- power_grid(g, data.frame(power = c(0.7, 0.8, 0.9), corr = 0.3), n_sim = 500, sequential = s)
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (measure in list(NULL, "power by analysis 1", "stopped by analysis 1", "analyses", "information")) {
    expect_invisible(plot(grid, measure = measure))
  }
  expect_invisible(plot(grid, measure = "power by analysis 1", hypothesis = "H3"))
  expect_error(plot(grid, measure = "power by analysis 1", hypothesis = "H9"), class = "varnel_error")
})
