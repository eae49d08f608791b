# Simulated group sequential trials: the fixed design as one analysis, the
# family-wise error rate, the exact power of one hypothesis, the measures
# by analysis, reproducibility, grids.

test_that("one analysis at t = 1 gives the fixed design's numbers bit for bit", {
  g <- graph_two_doses()
  d <- design(power = c(0.9, 0.8, 0.7, 0.6), corr = 0.5)
  set.seed(1)
  one <- graph_power(g, d, n_sim = 2e4, threads = 1, progress = FALSE, sequential = design_sequential(1))
  set.seed(1)
  fixed <- graph_power(g, d, n_sim = 2e4, threads = 1, progress = FALSE)
  expect_identical(one$table[seq_len(nrow(fixed$table)), ], fixed$table)
  expect_identical(one$table$estimate[one$table$measure == "analyses"], 1)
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
  b <- gs_boundaries(spend_obrien_fleming(), t, 0.025)$z
  corr <- sqrt(outer(t, t, pmin) / outer(t, t, pmax))
  cross_by <- vapply(1:3, function(k) {
    if (k == 1) return(pnorm(b[1] - delta * sqrt(t[1]), lower.tail = FALSE))
    1 - mvtnorm::pmvnorm(upper = b[1:k] - delta * sqrt(t[1:k]), corr = corr[1:k, 1:k, drop = FALSE],
                         algorithm = mvtnorm::Miwa(steps = 4096))
  }, numeric(1))
  tab <- pw$table
  simulated <- c(tab$estimate[tab$measure == "power by analysis 1"], tab$estimate[tab$measure == "power by analysis 2"],
                 tab$estimate[tab$measure == "power"])
  se <- c(tab$se[tab$measure == "power by analysis 1"], tab$se[tab$measure == "power by analysis 2"],
          tab$se[tab$measure == "power"])
  expect_true(all(abs(simulated - cross_by) < 4 * se))
  # the trial stops once H1 is rejected: analyses = 3 - P(by 1) - P(by 2)
  expect_equal(tab$estimate[tab$measure == "analyses"], 3 - simulated[1] - simulated[2], tolerance = 1e-12)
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
  set.seed(7)
  early <- graph_power(g, d, n_sim = 5000, threads = 1, progress = FALSE,
                       sequential = design_sequential(c(0.5, 1), stop = "H1"))
  tab <- early$table
  expect_lte(tab$estimate[tab$measure == "analyses"], a$table$estimate[a$table$measure == "analyses" & a$table$graph == "A"])
  expect_lte(tab$estimate[tab$measure == "power" & tab$hypothesis == "H2"],
             a$table$estimate[a$table$measure == "power" & a$table$hypothesis == "H2" & a$table$graph == "A"])
  expect_output(print(early), "stopped by analysis 1")
  expect_error(graph_power(g, d, n_sim = 100, test = "closure", sequential = s, progress = FALSE),
               class = "varnel_error_type")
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
