# The designer's plain-R logic: typed entries, the draft and its edits,
# the cells an error points to, the R code it writes and its background
# runs. The app itself is driven in a browser by tests/browser/run.R.

ns <- asNamespace("varnel")

test_that("typed entries are read as decimals or fractions, anything else is refused", {
  cases <- list(
    list("0.5", 0.5), list(" 1/3 ", 1 / 3), list("", 0), list("1e-3", 1e-3), list(".25", 0.25),
    list("-0.2", -0.2), list("2 / 4", 0.5)
  )
  for (case in cases) expect_identical(ns$parse_entry(case[[1]], "`x`"), case[[2]], info = case[[1]])
  expect_error(ns$parse_entry("abc", "`weights[\"H1\"]`"), "`weights\\[\"H1\"\\]` is \"abc\"", class = "varnel_error_type")
  expect_error(ns$parse_entry("0.5.1", "`x`"), class = "varnel_error_type")
  expect_error(ns$parse_entry("1/0", "`x`"), "denominator", class = "varnel_error_value")
  expect_identical(ns$parse_numbers("0.01, 0.04;0.2  1/2", "p"), c(0.01, 0.04, 0.2, 0.5))
  expect_error(ns$parse_numbers("  ", "p"), "`p` is empty", class = "varnel_error_type")
  expect_error(ns$parse_numbers("0.1, x", "p"), "`p\\[2\\]`", class = "varnel_error_type")
})

test_that("success criteria are read one per line and checked against the hypotheses", {
  got <- ns$parse_success("H1 & H2\n\n  H3 ", c("H1", "H2", "H3"))
  expect_identical(got, list(`H1 & H2` = c("H1", "H2"), H3 = "H3"))
  expect_null(ns$parse_success("  \n", "H1"))
  expect_error(ns$parse_success("H1 & H9", c("H1", "H2")), "line 1 names \"H9\"", class = "varnel_error_names")
})

test_that("numbers of a graph are written so that they read back exactly", {
  x <- c(0.5, 1 / 3, 2 / 7, 0.1 + 0.2, 0, 1, 0.123456789)
  text <- ns$entry_text(x)
  expect_identical(text[1:3], c("0.5", "1/3", "2/7"))
  back <- vapply(text, ns$parse_entry, double(1), where = "`x`", USE.NAMES = FALSE)
  expect_identical(back, x)
  g <- graph_two_doses(gamma = 1 / 3)
  expect_identical(ns$draft_graph(ns$draft_from_graph(g))$value[c("weights", "transitions")],
                   g[c("weights", "transitions")])
})

test_that("hypotheses are added, renamed, deleted and cells set", {
  d <- ns$draft_from_graph(graph_bonferroni_holm(c(0.5, 0.5)))
  d <- ns$draft_add(d)
  expect_identical(d$names, c("H1", "H2", "H3"))
  expect_identical(d$transitions[3, ], c("0", "0", "0"))
  d <- ns$draft_add(d, " B ")
  d <- ns$draft_rename(d, "H3", "A")
  d <- ns$draft_set(d, 1, "weight", "0.25")
  d <- ns$draft_set(d, "A", 4, "1")
  d <- ns$draft_set(d, 4, "power", "0.6")
  g <- ns$draft_graph(d)$value
  expect_identical(hypothesis_names <- names(g$weights), c("H1", "H2", "A", "B"))
  expect_identical(unname(g$weights), c(0.25, 0.5, 0, 0))
  expect_identical(g$transitions["A", "B"], 1)
  d <- ns$draft_delete(d, "H2")
  expect_identical(d$names, c("H1", "A", "B"))
  expect_identical(d$transitions[1, ], c("0", "0", "0"))
  expect_identical(d$power, c("0.8", "0.8", "0.6"))
  expect_error(ns$draft_delete(ns$draft_from_graph(graph(1, matrix(0, 1, 1), names = "H1")), 1), "last one", class = "varnel_error_value")
  expect_error(ns$draft_set(d, 7, "weight", "0"), class = "varnel_error_names")
})

test_that("an invalid draft gives the package's message and the cells it points to", {
  d <- ns$draft_from_graph(graph_bonferroni_holm(rep(1 / 3, 3)))
  cases <- list(
    list(ns$draft_set(d, 1, 2, "0.8"), "transitions from \"H1\" sum to 1.3", c("t_1_2", "t_1_3")),
    list(ns$draft_set(d, 2, 3, "-1"), "`transitions\\[\"H2\", \"H3\"\\]` is -1", "t_2_3"),
    list(ns$draft_set(d, 3, 1, "x"), "`transitions\\[\"H3\", \"H1\"\\]` is \"x\"", "t_3_1"),
    list(ns$draft_set(d, 2, "weight", "2"), "`weights\\[\"H2\"\\]` is 2", "w_2"),
    list(ns$draft_set(d, 2, "weight", "0.5"), "`weights` sum to", c("w_1", "w_2", "w_3")),
    list(ns$draft_rename(d, 3, "H1"), "`names` repeats \"H1\"", c("n_1", "n_3")),
    list(ns$draft_rename(d, 2, ""), "`names\\[2\\]` is empty", "n_2")
  )
  for (case in cases) {
    got <- ns$draft_graph(case[[1]])
    expect_null(got$value)
    expect_match(got$error, case[[2]])
    expect_identical(got$cells, case[[3]], info = case[[2]])
  }
  ok <- ns$draft_graph(d)
  expect_true(is_graph(ok$value))
  expect_null(ok$error)
})

test_that("the draft's design is design() of its powers, and its errors point to cells", {
  d <- ns$draft_from_graph(graph_bonferroni_holm(rep(1 / 3, 3)), power = c(0.9, 0.8, 0.7))
  got <- ns$draft_design(d, 0.4, 0.025)$value
  expect_identical(got, design(power = c(0.9, 0.8, 0.7), corr = 0.4, alpha = 0.025, names = c("H1", "H2", "H3")))
  bad <- ns$draft_design(ns$draft_set(d, 2, "power", "1"), 0.4, 0.025)
  expect_match(bad$error, "power\\[2\\] is 1")
  expect_identical(bad$cells, "p_2")
  expect_match(ns$draft_design(ns$draft_set(d, 3, "power", ""), 0, 0.025)$error, "`power\\[3\\]` is empty")
  expect_match(ns$draft_design(d, -0.9, 0.025)$error, "corr")
  expect_match(ns$draft_design(d, NA_real_, 0.025)$error, "`corr` is NA")
  expect_match(ns$draft_design(d, 0, 1)$error, "`alpha` is 1")
})

test_that("every standard graph of the editor loads", {
  for (which in unname(ns$standard_graph_choices)) {
    g <- ns$standard_graph(which, 4)
    expect_true(is_graph(g), info = which)
    expect_true(is_graph(ns$draft_graph(ns$draft_from_graph(g))$value), info = which)
  }
  expect_error(ns$standard_graph("nope"), class = "varnel_error_value")
})

test_that("the R code rebuilds the graphs bit for bit and reruns the same comparison", {
  graphs <- list(
    holm = graph_bonferroni_holm(rep(1 / 3, 3)),
    `fixed sequence` = graph_fixed_sequence(3)
  )
  d <- design(power = c(0.9, 1 / 3, 0.7), corr = 0.3, alpha = 0.025)
  success <- list(`H1 & H2` = c("H1", "H2"))
  grDevices::pdf(NULL)  # the code draws the first graph
  withr::defer(grDevices::dev.off())
  code <- ns$designer_code(graphs, d, 2000, 5, success)
  env <- new.env()
  capture.output(eval(parse(text = code), env))
  expect_identical(lapply(env$graphs, unclass), lapply(lapply(graphs, `attr<-`, "layout", NULL), unclass))
  set.seed(5)
  direct <- graph_power(graphs, d, n_sim = 2000, success = success, progress = FALSE)
  expect_identical(env$result$table, direct$table)
  # A correlation matrix that is not one common number is written out.
  corr <- rbind(c(1, 0.2, 0.1), c(0.2, 1, 0.5), c(0.1, 0.5, 1))
  d2 <- design(power = 0.8, corr = corr, alpha = 0.01, names = c("H1", "H2", "H3"))
  code <- ns$designer_code(graphs["holm"], d2, 100, 1)
  env <- new.env()
  capture.output(eval(parse(text = code), env))
  expect_identical(env$trials, d2)
  expect_error(ns$designer_code(graphs, d, 0, 1), class = "varnel_error_value")
})

test_that("the designer's tables show the numbers of the results", {
  g <- graph_two_doses()
  p <- c(0.01, 0.02, 0.005, 0.3)
  tested <- ns$test_display(graph_test(g, p))
  expect_identical(tested$adjusted_p, unname(ns$format_number(graph_test(g, p)$adjusted_p, 4)))
  expect_identical(tested$rejected[4], "not rejected")
  set.seed(1)
  pw <- graph_power(list(a = g, b = g), design(power = 0.8, m = 4, names = names(g$weights)), n_sim = 500, progress = FALSE)
  shown <- ns$power_display(pw)
  expect_identical(colnames(shown), c("measure", "a", "b", "b - a"))
  expect_identical(shown[["b - a"]][1], "+0.0000 (0.0000)")
})

test_that("a background run gives graph_power()'s numbers on the same seed, or its error", {
  skip_if_not_installed("callr")
  g <- list(holm = graph_bonferroni_holm(c(0.5, 0.5)), fixed = graph_fixed_sequence(2))
  d <- design(power = c(0.9, 0.6), corr = 0.5)
  wait <- function(job) {
    for (k in 1:600) {
      polled <- ns$job_poll(job)
      if (polled$state != "running") return(polled)
      expect_true(polled$progress >= 0 && polled$progress <= 1)
      Sys.sleep(0.1)
    }
    polled
  }
  polled <- wait(ns$job_start("power", list(graph = g, design = d, n_sim = 3e4), 42))
  expect_identical(polled$state, "done")
  set.seed(42)
  expect_identical(polled$result$table, graph_power(g, d, n_sim = 3e4, progress = FALSE)$table)
  failed <- wait(ns$job_start("power", list(graph = g, design = d, n_sim = -1), 1))
  expect_identical(failed$state, "failed")
  expect_match(failed$error, "`n_sim` is -1")
  long <- ns$job_start("power", list(graph = g, design = d, n_sim = 1e9), 1)
  ns$job_cancel(long)
  Sys.sleep(0.5)
  expect_false(long$process$is_alive())
  expect_error(ns$job_start("grid", list(), 1), class = "varnel_error_value")
})

test_that("run_designer() checks its arguments and names a missing package", {
  expect_error(run_designer(graph = 1), class = "varnel_error_type")
  expect_error(run_designer(port = 0), class = "varnel_error_value")
  expect_error(run_designer(launch.browser = NA), class = "varnel_error_type")
  expect_error(ns$require_suggested("varnel.no.such.package", "run_designer()"), "needs the package varnel.no.such.package",
               class = "varnel_error_package")
  expect_true(ns$require_suggested("stats", "run_designer()"))
})
