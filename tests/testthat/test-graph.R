# The graph object's printing, deletion and plotting (R/graph.R,
# R/graph_plot.R).

test_that("format() aligns weights and transitions and says whether the graph is complete", {
  expect_snapshot({
    graph_two_doses(names = c("A1", "A2", "B1", "B2"))
    graph_fixed_sequence(3)
    graph(c(a = 0.5, long_name = 0.25), rbind(c(0, 1), c(1 / 3, 0)))
  })
})

test_that("format() shows fractions just below 1 with enough digits", {
  lines <- format(graph_serial_gatekeeping(c(2, 2)), digits = 3)
  expect_match(lines[3], "0.9999", fixed = TRUE)
})

test_that("graph_delete() matches deletions computed by hand", {
  g <- graph_two_doses()
  # Deleting H1: w = (0.5 + 0.5 * 0.5, 0.5 * 0.5, 0) over H2, H3, H4;
  # G[H2, H3] = (0 + 0.5 * 0.5) / (1 - 0.5 * 0.5) = 1/3,
  # G[H2, H4] = 0.5 / 0.75 = 2/3, G[H3, H2] = 1, G[H4, H2] = (0 + 1 * 0.5) / 1,
  # G[H4, H3] = (0 + 1 * 0.5) / 1.
  d1 <- graph_delete(g, "H1")
  expect_equal(d1$weights, c(H2 = 0.75, H3 = 0.25, H4 = 0))
  expect_equal(unname(d1$transitions), rbind(c(0, 1 / 3, 2 / 3), c(1, 0, 0), c(0.5, 0.5, 0)))
  # Then H3: H2 gets 0.25 * 1; G[H2, H4] = (2/3 + 1/3 * 0) / (1 - 1/3 * 1) = 1,
  # G[H4, H2] = (0.5 + 0.5 * 1) / (1 - 0.5 * 0) = 1.
  d2 <- graph_delete(g, c("H1", "H3"))
  expect_equal(d2$weights, c(H2 = 1, H4 = 0))
  expect_equal(unname(d2$transitions), rbind(c(0, 1), c(1, 0)))
  expect_identical(graph_delete(g, c(1, 3)), d2)
  # A pair that passes everything to each other leaves a zero row behind.
  pair <- graph(c(0.5, 0.5, 0), rbind(c(0, 1, 0), c(1, 0, 0), c(0.5, 0.5, 0)))
  expect_equal(unname(graph_delete(pair, 3)$transitions), rbind(c(0, 1), c(1, 0)))
  expect_equal(unname(graph_delete(pair, 2)$transitions), rbind(c(0, 0), c(1, 0)))
})

test_that("graph_delete() agrees with the native closure weights", {
  withr::local_seed(11)
  g <- graph_random(5, sparsity = 0.3)
  table <- graph_weights(g)
  row <- which(rownames(table) == "H1,H3,H4")
  # The closure routine deletes missing hypotheses highest number first.
  expect_equal(unname(graph_delete(g, c(5, 2))$weights), unname(table[row, c("w_H1", "w_H3", "w_H4")]))
})

test_that("plot() draws standard and random graphs on any device and takes a layout", {
  pdf(NULL)
  on.exit(dev.off())
  withr::local_seed(1)
  graphs <- list(
    graph_bonferroni_holm(rep(1 / 3, 3)), graph_two_doses(), graph_fixed_sequence(5),
    graph_random(12, sparsity = 0.6), graph_random(20), graph(1, matrix(0, 1, 1)),
    graph_serial_gatekeeping(c(2, 3))
  )
  for (g in graphs) expect_identical(plot(g), g)
  expect_identical(plot(graphs[[3]], layout = cbind(1:5, c(0, 1, 0, 1, 0)), main = "zigzag"), graphs[[3]])
})

test_that("bad arguments are refused with the package's condition classes", {
  g <- graph_two_doses()
  cases <- list(
    list(quote(graph_delete(g, "H9")), "varnel_error_names"),
    list(quote(graph_delete(g, 1:4)), "varnel_error_value"),
    list(quote(graph_delete(g, c(1, 1))), "varnel_error_value"),
    list(quote(graph_delete(g, 0)), "varnel_error_value"),
    list(quote(graph_delete(list(), 1)), "varnel_error_type"),
    list(quote(graph_delete(g, TRUE)), "varnel_error_type"),
    list(quote(plot(g, layout = matrix(0, 4, 3))), "varnel_error_type"),
    list(quote(plot(g, layout = matrix(0, 4, 2))), "varnel_error_value"),
    list(quote(plot(g, layout = matrix(c(1:3, NA, 1:4), 4, 2))), "varnel_error_value"),
    list(quote(format(g, digits = 0)), "varnel_error_value")
  )
  pdf(NULL)
  on.exit(dev.off())
  for (case in cases) {
    expect_error(eval(case[[1]]), class = case[[2]], label = deparse(case[[1]]))
  }
})
