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

test_that("graph_delete() agrees with the native intersection weights", {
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

test_that("graph() matches names on weights and transitions, never positions", {
  # B passes everything to A; the rows and columns come in the order B, A.
  G <- rbind(B = c(0, 1), A = c(0, 0))
  colnames(G) <- c("B", "A")
  g <- graph(c(A = 1, B = 0), G)
  expect_identical(g$transitions, rbind(A = c(A = 0, B = 0), B = c(A = 1, B = 0)))
  expect_identical(g$weights, c(A = 1, B = 0))
  # Rows and columns named in different orders are each matched.
  H <- matrix(c(0.7, 0, 0, 0.3), 2, dimnames = list(c("x", "y"), c("y", "x")))
  expect_identical(graph(c(0.5, 0.5), H, names = c("x", "y"))$transitions["x", "y"], 0.7)
  differ <- list(
    quote(graph(c(H1 = 0.5, H2 = 0.5), matrix(0, 2, 2, dimnames = list(c("h1", "h2"), c("h1", "h2"))))),
    quote(graph(c(0.5, 0.5), matrix(0, 2, 2, dimnames = list(c("a", "b"), c("a", "c"))))),
    quote(graph(c(a = 0.5, b = 0.5), diag(0, 2), names = c("a", "c")))
  )
  for (call in differ) {
    expect_error(eval(call), "matched by name", class = "varnel_error_names", label = deparse(call))
  }
})

test_that("graphs rounded by deletions are accepted; refusals show the digits that matter", {
  m6 <- matrix(1 / 5, 6, 6)
  diag(m6) <- 0
  v <- graph_delete(graph_delete(graph(rep(1 / 6, 6), m6), 4:6), "H3")
  expect_identical(graph(v$weights, v$transitions)$weights, v$weights)
  h <- graph_delete(graph_bonferroni_holm(rep(1 / 17, 17)), 16:1)
  expect_gt(h$weights[[1]], 1)
  expect_identical(as_graph(h)$weights, h$weights)
  # Beyond the tolerance, the message shows why the value is not 1.
  expect_error(graph(c(0.5, 0.5), rbind(c(0, 1 + 1e-9), c(0, 0))), "1.000000001", class = "varnel_error_graph")
  expect_error(graph(c(0.5, 0.5 + 2e-12), diag(0, 2)), "1.000000000002", class = "varnel_error_graph")
})

test_that("graphs edited by hand are refused on entry by every function that takes one", {
  edits <- list(
    weights_too_large = function(g) { g$weights[] <- 2; g },
    weight_missing = function(g) { g$weights[1] <- NA; g },
    transitions_cut = function(g) { g$transitions <- g$transitions[1:3, 1:3]; g },
    transitions_renamed = function(g) { dimnames(g$transitions) <- list(letters[1:4], letters[1:4]); g },
    row_sum_above_one = function(g) { g$transitions[1, 2] <- 1; g },
    weights_as_text = function(g) { g$weights <- as.character(g$weights); g }
  )
  users <- list(
    graph_test = function(g) graph_test(g, c(0.04, 0.03, 0.02, 0.01)),
    closure = function(g) graph_test(g, c(0.04, 0.03, 0.02, 0.01), test = "closure"),
    graph_power = function(g) graph_power(g, power = 0.8, n_sim = 10, progress = FALSE),
    graph_list = function(g) graph_power(list(a = graph_two_doses(), b = g), power = 0.8, n_sim = 10, progress = FALSE),
    graph_delete = function(g) graph_delete(g, 1),
    graph_weights = function(g) graph_weights(g),
    as_graph = function(g) as_graph(g),
    print = function(g) print(g),
    format = function(g) format(g),
    plot = function(g) plot(g),
    power_grid = function(g) power_grid(list(a = g), data.frame(power = 0.8), n_sim = 10)
  )
  pdf(NULL)
  on.exit(dev.off())
  for (edit in names(edits)) {
    bad <- edits[[edit]](graph_two_doses())
    for (user in names(users)) {
      expect_error(users[[user]](bad), class = "varnel_error_graph", label = paste(user, "on", edit))
    }
  }
})

test_that("a graph name may not look like the difference of two graphs", {
  g <- graph_bonferroni_holm(c(0.5, 0.5))
  expect_error(
    graph_power(list(a = g, "b - a" = g, b = g), power = 0.8, n_sim = 10, progress = FALSE),
    "kept for the differences", class = "varnel_error_names"
  )
  expect_error(power_grid(list(a = g, "b - a" = g), data.frame(power = 0.8), n_sim = 10), class = "varnel_error_names")
})

test_that("long hypothesis names print in full", {
  long <- strrep("x", 9000)
  lines <- format(graph(c(0.5, 0.5), diag(0, 2), names = c(long, "b")))
  expect_true(all(grepl(long, lines[2:3], fixed = TRUE)))
})

test_that("as_graph() renames a graph and refuses arguments it does not use", {
  g <- as_graph(graph_two_doses(), names = c("a", "b", "c", "d"))
  expect_identical(names(g$weights), c("a", "b", "c", "d"))
  expect_identical(unname(g$transitions), unname(graph_two_doses()$transitions))
  expect_error(as_graph(graph_two_doses(), transitions = diag(4)), "`transitions` is not used", class = "varnel_error_type")
  expect_error(as_graph(list(w = 1, G = matrix(0)), layout = 3), "`layout` is not used", class = "varnel_error_type")
})

test_that("errors name the function the user called", {
  g <- graph_two_doses()
  cases <- list(
    list(quote(graph_test(g, c(2, 0, 0, 0))), "graph_test"),
    list(quote(graph_power(g, power = 2, n_sim = 10)), "graph_power"),
    list(quote(print(g, digits = 0)), "print"),
    list(quote(varnel::graph_delete(g, 9)), "varnel::graph_delete")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "varnel_error")
    expect_identical(deparse(conditionCall(err)[[1]]), case[[2]])
  }
})

test_that("an error names the exported function even when it is called through do.call()", {
  err <- expect_error(do.call(graph_power, list(graph_two_doses(), alpha = 2, power = 0.8)), class = "varnel_error")
  expect_identical(deparse(conditionCall(err)[[1]]), "graph_power")
})

test_that("a graph of one hypothesis is printed in the singular", {
  expect_match(format(graph(1, matrix(0, 1, 1)))[1], "^A graph over 1 hypothesis \\(")
  expect_match(format(graph_two_doses())[1], "^A graph over 4 hypotheses \\(")
})
