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
  expect_match(ns$draft_design(d, NA_real_, 0.025)$error, "Correlation is empty or not a number")
  expect_match(ns$draft_design(d, 0, 1)$error, "alpha is 1; enter a number strictly between 0 and 1")
  expect_match(ns$draft_design(d, 0, NA)$error, "alpha is empty or not a number")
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

test_that("cells are marked for names with double quotes, and in a redrawn table", {
  d <- ns$draft_rename(ns$draft_from_graph(graph_bonferroni_holm(rep(1 / 3, 3))), 1, "A \"high\" dose")
  cases <- list(
    list(ns$draft_set(d, 1, "weight", "x"), "w_1"),
    list(ns$draft_set(d, 1, 2, "-1"), "t_1_2"),
    list(ns$draft_set(d, 1, 2, "0.8"), c("t_1_2", "t_1_3")),
    list(ns$draft_set(d, 2, 1, "0.8"), c("t_2_1", "t_2_3")),
    list(ns$draft_rename(d, 2, "A \"high\" dose"), c("n_1", "n_2"))
  )
  for (case in cases) expect_identical(ns$draft_graph(case[[1]])$cells, case[[2]], info = ns$draft_graph(case[[1]])$error)
  # The table is drawn with its marks (a table redrawn after Add, Rename,
  # Delete or Load keeps them).
  html <- as.character(ns$editor_table(d, c("t_1_2", "n_3")))
  expect_match(html, "id=\"t_1_2\" class=\"vn-cell vn-bad\"", fixed = TRUE)
  expect_match(html, "id=\"n_3\" class=\"vn-bad\"", fixed = TRUE)
  expect_match(html, "id=\"t_1_3\" class=\"vn-cell\"", fixed = TRUE)
})

test_that("a standard graph keeps its layout in the editor until hypotheses are added", {
  g <- graph_two_doses()
  d <- ns$draft_from_graph(g)
  expect_identical(attr(ns$draft_graph(d)$value, "layout"), attr(g, "layout"))
  expect_identical(attr(ns$draft_graph(ns$draft_rename(d, 1, "PFS high dose"))$value, "layout"), attr(g, "layout"))
  expect_identical(attr(ns$draft_graph(ns$draft_delete(d, 2))$value, "layout"), attr(g, "layout")[-2, ])
  expect_null(attr(ns$draft_graph(ns$draft_add(d))$value, "layout"))
})

test_that("the two-dose graph is drawn without crossing arrows", {
  # Straight segments between the centres of every pair of hypotheses
  # joined by an arrow; two that share no end must not cross.
  crosses <- function(p1, p2, q1, q2) {
    side <- function(a, b, c) sign((b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]))
    side(p1, p2, q1) * side(p1, p2, q2) < 0 && side(q1, q2, p1) * side(q1, q2, p2) < 0
  }
  g <- graph_two_doses()
  pos <- attr(g, "layout")
  joined <- which(g$transitions > 0 | t(g$transitions) > 0, arr.ind = TRUE)
  joined <- joined[joined[, 1] < joined[, 2], , drop = FALSE]
  for (a in seq_len(nrow(joined))) for (b in seq_len(nrow(joined))) {
    e <- joined[a, ]
    f <- joined[b, ]
    if (length(intersect(e, f))) next
    expect_false(crosses(pos[e[1], ], pos[e[2], ], pos[f[1], ], pos[f[2], ]), info = paste(c(e, f), collapse = " "))
  }
})

test_that("node circles grow so that realistic names stay readable", {
  grDevices::pdf(NULL, width = 6.5, height = 4.7)
  withr::defer(grDevices::dev.off())
  graphics::par(mar = c(0.5, 0.5, 0.5, 0.5))
  pin <- graphics::par("pin")
  names <- c("PFS high dose", "PFS low dose", "OS high dose", "OS low dose")
  for (layout in list(attr(graph_two_doses(), "layout"), ns$circle_layout(4), ns$circle_layout(3)[, 2:1])) {
    pos <- ns$normalise_layout(layout)
    r <- ns$label_radius(pos, names[seq_len(nrow(pos))], pin)
    inches_per_unit <- min(pin / (apply(pos, 2, function(v) diff(range(v))) + 3.2 * r))
    widest <- max(graphics::strwidth(ns$wrap_names(names), units = "inches", cex = 0.9, font = 2))
    expect_gte(r * inches_per_unit * 1.6, widest * (1 - 1e-9))
    expect_lte(r, min(stats::dist(pos)) / 2.8)
  }
  # Short names keep the circles as they were.
  pos <- ns$normalise_layout(ns$circle_layout(3))
  expect_identical(ns$label_radius(pos, c("H1", "H2", "H3"), pin), ns$node_radius(pos))
})

test_that("fields of the page are refused naming the field, before anything runs", {
  cases <- list(
    list(NA, "Trials is empty or not a number", "varnel_error_type"),
    list(NULL, "Trials is empty or not a number", "varnel_error_type"),
    list(1e12, "Trials is 1e\\+12; the designer takes at most 100,000,000", "varnel_error_limit"),
    list(2.5, "Trials is 2.5; enter a whole number from 1 to 100,000,000", "varnel_error_value"),
    list(0, "Trials is 0", "varnel_error_value")
  )
  for (case in cases) {
    expect_error(ns$field_count(case[[1]], "Trials", 1, ns$designer_max_trials), case[[2]], class = case[[3]])
  }
  expect_identical(ns$field_count(2e4, "Trials", 1, ns$designer_max_trials), 2e4)
  expect_error(ns$field_number(NA, "alpha", 0, 1, open = TRUE), "alpha is empty", class = "varnel_error_type")
  expect_error(ns$field_number(1, "alpha", 0, 1, open = TRUE), "alpha is 1; enter a number strictly between 0 and 1",
               class = "varnel_error_value")
  d <- ns$draft_from_graph(graph_bonferroni_holm(c(0.5, 0.5)))
  settings <- function(n_sim, seed) {
    ns$run_settings(list(), ns$draft_graph(d), ns$draft_design(d, "0", 0.025), "holm", n_sim, seed, "H1", d$names)
  }
  expect_error(settings(NA, 1), "Trials is empty", class = "varnel_error_type")
  expect_error(settings(1e12, 1), "Trials is 1e\\+12", class = "varnel_error_limit")
  expect_error(settings(10, -1), "Seed is -1", class = "varnel_error_value")
  got <- settings(100, 2)
  expect_identical(got[c("n_sim", "seed", "success")], list(n_sim = 100, seed = 2, success = list(H1 = "H1")))
  expect_identical(names(got$graphs), "holm")
})

test_that("the correlation field takes one number or the matrix", {
  names <- c("A", "B", "C")
  expect_identical(ns$parse_corr(" 0.3 ", names), 0.3)
  corr <- ns$parse_corr("1 0.5 0.2\n0.5, 1, 0.4\n\n0.2 0.4 1", names)
  expect_identical(corr, matrix(c(1, 0.5, 0.2, 0.5, 1, 0.4, 0.2, 0.4, 1), 3, 3, dimnames = list(names, names)))
  d <- ns$draft_from_graph(graph_bonferroni_holm(rep(1 / 3, 3)), power = c(0.9, 0.8, 0.7))
  d$names <- names
  expect_identical(ns$draft_design(d, "1 0.5 0.2\n0.5 1 0.4\n0.2 0.4 1", 0.025)$value,
                   design(power = c(0.9, 0.8, 0.7), corr = corr, alpha = 0.025, names = names))
  expect_error(ns$parse_corr("1 0.5\n0.5 1", names), "3 x 3 matrix", class = "varnel_error_corr")
  expect_error(ns$parse_corr("", names), "Correlation is empty", class = "varnel_error_type")
  expect_error(ns$parse_corr("1 x 0\n0 1 0\n0 0 1", names), "Correlation row 1, column 2 is \"x\"", class = "varnel_error_type")
  expect_match(ns$draft_design(d, "1 0.5 0.2\n0.5 1 0.4\n0.2 0.9 1", 0.025)$error, "corr")
  expect_match(ns$draft_design(d, "2", 0.025)$error, "Correlation is 2")
})

test_that("success criteria follow a renamed hypothesis", {
  text <- "H1 & H2\nH2\n H12 & H2 "
  expect_identical(ns$success_rename(text, "H2", "PFS high"), "H1 & PFS high\nPFS high\n H12 & PFS high ")
  expect_identical(ns$success_rename(text, "H1", "X"), "X & H2\nH2\n H12 & H2 ")
  expect_identical(ns$success_rename("", "H1", "X"), "")
})

test_that("a run simulates the current graph under its label, with the compared ones", {
  holm <- graph_bonferroni_holm(c(0.5, 0.5))
  fixed <- graph_fixed_sequence(2)
  expect_identical(names(ns$run_graphs(list(), holm, NULL, "my label")), "my label")
  expect_identical(names(ns$run_graphs(list(), holm, NULL, "  ")), "current")
  # Once graphs are compared, an edited current graph is run with them.
  expect_identical(ns$run_graphs(list(a = holm), fixed, NULL, "b"), list(a = holm, b = fixed))
  expect_identical(ns$run_graphs(list(a = holm, b = fixed), fixed, NULL, "b"), list(a = holm, b = fixed))
  expect_error(ns$run_graphs(list(a = holm), fixed, NULL, "a"), "differs from the compared graph \"a\"",
               class = "varnel_error_names")
  expect_error(ns$run_graphs(list(a = holm), NULL, "`weights` sum to 1.5", "b"), "current graph has an error.*sum to 1.5",
               class = "varnel_error_graph")
  expect_match(ns$compare_text(list(a = holm), fixed, "b"), "\"a\" and the current graph as \"b\"")
  expect_match(ns$compare_text(list(a = holm), holm, "b"), "same trials: \"a\"\\.$")
  expect_match(ns$compare_text(list(), holm, "b"), "current graph \\(\"b\"\\)")
})

test_that("the found graph is taken rounded, with its sums kept", {
  x <- c(0.123456789, 0.876543211, 0)
  expect_identical(ns$round_keeping_sums(x, 4), c(0.1235, 0.8765, 0))
  thirds <- ns$round_keeping_sums(rep(1 / 3, 3), 4)
  expect_identical(sort(thirds), c(0.3333, 0.3333, 0.3334))
  expect_identical(ns$round_keeping_sums(c(0.2, 0.2), 4), c(0.2, 0.2))
  set.seed(3)
  for (k in 1:50) {
    w <- stats::rexp(5)
    w <- w / sum(w) * stats::runif(1, 0.5, 1)
    r <- ns$round_keeping_sums(w, 4)
    expect_true(all(abs(r - w) < 1e-4 + 1e-12) && sum(r) <= 1 + 1e-12 && all(r >= 0))
  }
  g <- graph(c(1 / 3, 1 / 3, 1 / 3), rbind(c(0, 1 / 7, 6 / 7), c(0.5, 0, 0.5), c(1 / 3, 2 / 3, 0)))
  d <- ns$draft_from_graph(g, digits = 4)
  expect_true(all(nchar(c(d$weights, d$transitions)) <= 6L))
  expect_true(is_graph(ns$draft_graph(d)$value))
  shown <- ns$graph_display(g)
  expect_identical(colnames(shown), c("hypothesis", "weight", "to H1", "to H2", "to H3"))
  expect_identical(shown[["to H3"]], c("0.8571", "0.5", "-"))
})

test_that("the search is shown with what it maximised and the graph it found", {
  set.seed(1)
  res <- graph_optimize(design(power = c(0.9, 0.6), corr = 0.3), n_sim = 500, generations = 2,
                        n_validate = 500, threads = 1, progress = FALSE)
  expect_match(ns$search_summary(res), "maximised the expected number of rejections")
  expect_identical(ns$graph_display(res$graph)$hypothesis, c("H1", "H2"))
})

test_that("the R code never breaks a line inside c(...)", {
  names <- c("PFS high dose", "PFS low dose", "OS high dose", "OS low dose", "QoL high dose", "QoL low dose")
  g <- graph_bonferroni_holm(rep(1 / 6, 6))
  g <- graph(unname(g$weights), unname(g$transitions), names = names)
  d <- design(power = c(0.9, 0.8, 0.7, 0.6, 0.5, 0.4), corr = 0.3, names = names)
  success <- list(`PFS high dose & OS high dose & QoL high dose` = c("PFS high dose", "OS high dose", "QoL high dose"))
  code <- ns$designer_code(list(`a long label for the graph` = g), d, 1000, 1, success)
  parsed <- utils::getParseData(parse(text = code, keep.source = TRUE))
  calls <- parsed$parent[parsed$token == "SYMBOL_FUNCTION_CALL" & parsed$text == "c"]
  call_lines <- parsed[parsed$id %in% parsed$parent[parsed$id %in% calls], c("line1", "line2")]
  expect_gt(nrow(call_lines), 5)
  expect_identical(call_lines$line1, call_lines$line2)
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off())
  env <- new.env()
  capture.output(eval(parse(text = code), env))
  expect_identical(env$trials, d)
  set.seed(1)
  expect_identical(env$result$table, graph_power(list(`a long label for the graph` = g), d, n_sim = 1000,
                                                 success = success, progress = FALSE)$table)
})

test_that("the runs' states: a refused or failed run leaves no old result, new hypotheses none at all", {
  runs <- ns$runs_idle()
  job <- list(kind = "power")
  runs <- ns$runs_started(runs, "power", job)
  expect_identical(runs[c("status", "progress")], list(status = "running", progress = 0))
  runs <- ns$runs_polled(runs, list(state = "running", progress = 0.4))
  expect_identical(runs$progress, 0.4)
  runs <- ns$runs_polled(runs, list(state = "done", progress = 1, result = "table"))
  expect_identical(runs[c("job", "status", "power")], list(job = NULL, status = "done", power = "table"))
  # Refused: the old table and "Finished." go, the message comes.
  refused <- ns$runs_refused(runs, "power", "Trials is empty or not a number")
  expect_identical(refused[c("status", "power")], list(status = "idle", power = NULL))
  expect_identical(refused$errors$power, "Trials is empty or not a number")
  # Failed: the same, with the job's message.
  failed <- ns$runs_polled(ns$runs_started(runs, "power", job), list(state = "failed", progress = 0.2, error = "boom"))
  expect_identical(failed[c("status", "power")], list(status = "failed", power = NULL))
  expect_identical(failed$errors$power, "boom")
  # A search keeps the power table; new hypotheses clear both and every message.
  searched <- ns$runs_polled(ns$runs_started(runs, "optimize", list(kind = "optimize")),
                             list(state = "done", progress = 1, result = "found"))
  expect_identical(searched[c("power", "optimize")], list(power = "table", optimize = "found"))
  fields <- c("job", "status", "power", "optimize", "errors")
  expect_identical(ns$runs_forget(ns$runs_refused(searched, "optimize", "x"))[fields], ns$runs_idle()[fields])
  # A run going on is not forgotten.
  going <- ns$runs_forget(ns$runs_started(runs, "power", job))
  expect_identical(going[c("status", "power")], list(status = "running", power = NULL))
  expect_identical(ns$runs_cancelled(going)$status, "cancelled")
  # An entry changed: old messages go, results stay.
  edited <- ns$runs_edited(ns$runs_refused(searched, "power", "Trials is 0"))
  expect_identical(edited[c("errors", "optimize")], list(errors = list(), optimize = "found"))
})
