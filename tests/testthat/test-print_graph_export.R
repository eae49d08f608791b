# Graphs as TikZ code, igraph objects and ggplot2 plots (R/print_graph_export.R).

test_that("TikZ code has one node per hypothesis and one arrow per transition", {
  g <- graph_two_doses(names = c("D1_P", "D2&P", "D1 S", "D2 S"))
  code <- graph_tikz(g)
  expect_identical(code[1], "\\begin{tikzpicture}[>=stealth,")
  expect_identical(code[length(code)], "\\end{tikzpicture}")
  nodes <- grep("\\\\node\\[hypothesis\\]", code, value = TRUE)
  expect_length(nodes, 4)
  expect_match(nodes[1], "{D1\\_P\\\\0.5}", fixed = TRUE)
  expect_match(nodes[2], "{D2\\&P\\\\0.5}", fixed = TRUE)
  arrows <- grep("\\\\draw\\[transition\\]", code, value = TRUE)
  expect_length(arrows, sum(g$transitions > 0))
  # Opposite arrows bend apart; others are straight.
  expect_match(arrows[1], "(n1) to[bend left=12] node[fraction] {0.5} (n2)", fixed = TRUE)
  expect_match(arrows[5], "(n3) to[bend left=0] node[fraction] {1} (n2)", fixed = TRUE)
  # Braces balance in every line.
  opened <- lengths(regmatches(code, gregexpr("(?<!\\\\)\\{", code, perl = TRUE)))
  closed <- lengths(regmatches(code, gregexpr("(?<!\\\\)\\}", code, perl = TRUE)))
  expect_identical(opened, closed)
  path <- withr::local_tempfile(fileext = ".tex")
  expect_invisible(graph_tikz(g, file = path))
  expect_identical(readLines(path), code)
  expect_identical(varnel:::latex_escape("a\\b~c^d%"), "a\\textbackslash{}b\\textasciitilde{}c\\textasciicircum{}d\\%")
  expect_error(graph_tikz(g, size = 0), class = "varnel_error_value")
  expect_error(graph_tikz(g, file = 1), class = "varnel_error_type")
  expect_error(graph_tikz(g, layout = matrix(1, 2, 2)), class = "varnel_error_type")
})

test_that("as_igraph() keeps the weights and transitions", {
  skip_if_not_installed("igraph")
  g <- graph_doses_endpoints(3, 2, gamma = 0.4)
  ig <- as_igraph(g)
  expect_identical(igraph::V(ig)$name, names(g$weights))
  expect_identical(igraph::V(ig)$weight, unname(g$weights))
  back <- as.matrix(igraph::as_adjacency_matrix(ig, attr = "weight", sparse = FALSE))
  expect_identical(back[names(g$weights), names(g$weights)], g$transitions)
  expect_equal(igraph::ecount(ig), sum(g$transitions > 0))
})

test_that("graph_ggplot() returns a ggplot that draws", {
  skip_if_not_installed("ggplot2")
  p <- graph_ggplot(graph_two_doses())
  expect_s3_class(p, "ggplot")
  path <- withr::local_tempfile(fileext = ".png")
  ggplot2::ggsave(path, p, width = 4, height = 4, dpi = 50)
  expect_gt(file.size(path), 0)
  one <- graph_ggplot(graph(1, matrix(0, 1, 1)))
  expect_s3_class(one, "ggplot")
})

test_that("graph_tikz() refuses files it cannot write, before or while writing", {
  g <- graph_two_doses()
  folder <- withr::local_tempdir()
  cases <- list(
    empty = "",
    directory = folder,
    missing_folder = file.path(folder, "no", "such", "x.tex"),
    proc = "/proc/varnel-x.tex"
  )
  if (file.exists("/dev/full")) cases$full_device <- "/dev/full"
  for (label in names(cases)) {
    expect_error(graph_tikz(g, file = cases[[label]]), "`file`", class = "varnel_error_file", label = label)
  }
  expect_no_warning(expect_error(graph_tikz(g, file = "/proc/varnel-x.tex"), class = "varnel_error_file"))
  expect_error(graph_tikz(g, file = 1), class = "varnel_error_type")
  path <- file.path(folder, "g.tex")
  expect_identical(graph_tikz(g, file = path), graph_tikz(g))
  expect_identical(readLines(path), graph_tikz(g))
})

test_that("colours and layouts are checked before anything is drawn", {
  g <- graph_two_doses()
  cases <- list(
    list(quote(plot(g, node_color = NA_character_)), "varnel_error_type", "node_color"),
    list(quote(plot(g, edge_color = "no-such-colour")), "varnel_error_value", "edge_color"),
    list(quote(plot(g, layout = matrix(1, 3, 2))), "varnel_error_type", "3 x 2"),
    list(quote(plot(g, layout = matrix("a", 4, 2))), "varnel_error_type", "numeric"),
    list(quote(plot(g, layout = matrix(c(0, 0, 1, 2, 0, 0, 1, 2), 4))), "varnel_error_value", "same position")
  )
  if (requireNamespace("ggplot2", quietly = TRUE)) {
    cases <- c(cases, list(
      list(quote(graph_ggplot(g, node_color = 42)), "varnel_error_type", "node_color"),
      list(quote(graph_ggplot(g, edge_color = "no-such-colour")), "varnel_error_value", "edge_color"),
      list(quote(graph_ggplot(g, node_color = c("red", "blue"))), "varnel_error_type", "node_color")
    ))
  }
  grDevices::png(withr::local_tempfile(fileext = ".png"))
  withr::defer(grDevices::dev.off())
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[3]], class = case[[2]], label = deparse(case[[1]]))
  }
  # Positions near the largest doubles are scaled exactly, not collapsed.
  far <- matrix(c(-1e308, 1e308, 1e308, -1e308, 1e308, 1e308, -1e308, -1e308), 4)
  expect_invisible(plot(g, layout = far))
  expect_identical(graph_positions(g, far), graph_positions(g, far / 2^1000))
  skip_if_not_installed("ggplot2")
  expect_s3_class(graph_ggplot(g, layout = far), "ggplot")
})
