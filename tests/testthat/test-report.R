# graph_report(): one self-contained HTML report (R/report.R).

skip_without_pandoc <- function() {
  skip_if_not_installed("rmarkdown")
  if (!rmarkdown::pandoc_available()) skip("pandoc is not installed, so graph_report() cannot render HTML")
}

test_that("the report renders self-contained with the numbers of its power result", {
  skip_without_pandoc()
  withr::local_seed(70)
  d <- design(power = c(0.9, 0.8, 0.7, 0.6), corr = 0.3)
  graphs <- list(A = graph_two_doses(), B = graph_two_doses(gamma = 0.9))
  set.seed(70)
  pw <- graph_power(graphs, d, n_sim = 2000, progress = FALSE)
  p <- c(0.01, 0.02, 0.005, 0.3)
  path <- withr::local_tempfile(fileext = ".html")
  expect_identical(graph_report(pw, path, p = p, seed = 70, title = "Two doses"), path)
  html <- paste(readLines(path, warn = FALSE), collapse = "\n")
  # Nothing is fetched when the file is opened: no external scripts,
  # styles or images.
  expect_false(grepl("(src|href)=\"(https?:)?//", html))
  expect_match(html, "<title>Two doses</title>", fixed = TRUE)
  expect_match(html, "data:image/png;base64", fixed = TRUE)
  # Every cell of the power table, the paired differences included.
  cells <- varnel:::power_matrix(pw$table, 4)
  for (cell in cells) expect_match(html, cell, fixed = TRUE)
  expect_match(html, "B - A", fixed = TRUE)
  # The test of the observed p-values.
  adjusted <- varnel:::format_number(graph_test(graphs$B, p)$adjusted_p, 4)
  for (a in adjusted) expect_match(html, sprintf("\n%s\n", a), fixed = TRUE)
  expect_match(html, "set.seed(70)", fixed = TRUE)
  expect_match(html, as.character(utils::packageVersion("varnel")), fixed = TRUE)
})

test_that("the report's code reproduces the power table bit for bit", {
  d <- design(power = c(0.85, 0.75, 0.65, 0.55), corr = 0.4)
  tests <- list(truncated_test("hochberg", 0.5), "simes")
  groups <- list(1:2, 3:4)
  graphs <- list(wide = graph_two_doses(gamma = 0.3), narrow = graph_two_doses(gamma = 0.7))
  set.seed(71)
  pw <- graph_power(graphs, d, n_sim = 1500, test = "closure", groups = groups, tests = tests, progress = FALSE)
  p <- c(0.011, 0.02, 0.004, 0.03)
  code <- varnel:::report_code(pw, p, 71, groups, tests, NULL)
  env <- new.env()
  result <- eval(parse(text = code), env)
  expect_identical(env$power$table, pw$table)
  expect_identical(result$narrow$adjusted_p,
                   graph_test(graphs$narrow, p, test = "closure", groups = groups, tests = tests)$adjusted_p)
  skip_without_pandoc()
  path <- withr::local_tempfile(fileext = ".html")
  graph_report(pw, path, p = p, seed = 71, groups = groups, tests = tests)
  html <- paste(readLines(path, warn = FALSE), collapse = "\n")
  flat <- gsub("\\s+", " ", html)
  expect_match(flat, "{H1, H2}: truncated Hochberg (gamma = 0.5); {H3, H4}: simes", fixed = TRUE)
  expect_match(flat, "tests = list(truncated_test(&quot;hochberg&quot;, 0.5), &quot;simes&quot;)", fixed = TRUE)
})

test_that("a report of an event-driven design shows the design, its timeline and boundaries", {
  skip_without_pandoc()
  d <- design_events(
    enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = 700),
    endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
    hypotheses = list(OS = hypothesis_logrank("OS")),
    analyses = list(analysis_events(235, "OS"), analysis_events(335, "OS"))
  )
  set.seed(71)
  pw <- graph_power(graph(1, matrix(0, 1, 1), names = "OS"), design = d, n_sim = 2000, progress = FALSE)
  expect_identical(pw$events, d)
  path <- withr::local_tempfile(fileext = ".html")
  graph_report(pw, path)
  html <- paste(readLines(path, warn = FALSE), collapse = "\n")
  expect_match(html, "Event-driven design", fixed = TRUE)
  expect_match(html, "Hypothesis OS", fixed = TRUE)
  bound <- formatC(events_boundaries(d)$z[1], format = "f", digits = 4)
  expect_match(html, bound, fixed = TRUE)
  expect_gte(lengths(regmatches(html, gregexpr("data:image/png;base64", html, fixed = TRUE))), 2L)
})

test_that("exact numbers read back to the same doubles", {
  v <- c(0.1, 1 / 3, 0.9, 1 - 1e-16, 2.2133110876758537, 1e-300, 0)
  expect_identical(eval(parse(text = varnel:::exact_numbers(v))), v)
  expect_identical(varnel:::exact_numbers(0.025), "0.025")
})

test_that("bad arguments are refused before rendering", {
  set.seed(72)
  pw <- graph_power(graph_two_doses(), design(power = c(0.8, 0.7, 0.6, 0.5)), n_sim = 100, progress = FALSE)
  path <- withr::local_tempfile(fileext = ".html")
  expect_error(graph_report(list(), path), class = "varnel_error_type")
  expect_error(graph_report(pw, 1), class = "varnel_error_type")
  expect_error(graph_report(pw, path, p = c(0.1, 2, 0.1, 0.1)), class = "varnel_error_value")
  expect_error(graph_report(pw, path, seed = "a"), class = "varnel_error_type")
  expect_error(graph_report(pw, path, tests = "simes"), class = "varnel_error_value")
  expect_false(file.exists(path))
})
