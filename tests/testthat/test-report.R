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
  code <- varnel:::report_code(pw, p, 71, pw$setup)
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

test_that("every result carries what reproduces it, and the report's code reads it from there", {
  # Each case: a graph_power() call whose table the report's code, run in a
  # fresh environment from the recorded generator state, repeats bit for
  # bit; the test, groups, tests, character criteria, sequential design,
  # pooled binary trial design and simulator all come from the result.
  holm <- graph_bonferroni_holm(rep(0.25, 4))
  two <- graph_two_doses()
  binary <- design_trial(endpoint_binary(0.2, c(0.35, 0.4)), n = 60, ratio = c(2, 1))
  simulate <- function(n) {
    z <- matrix(stats::rnorm(2 * n), n) + 1.5
    stats::pnorm(z, lower.tail = FALSE)
  }
  cases <- list(
    closure = function() graph_power(list(A = two), design(power = c(0.8, 0.7, 0.6, 0.5), corr = 0.3), n_sim = 800,
                                     test = "closure", groups = list(1:2, 3:4),
                                     tests = list(truncated_test("hochberg", 0.25), "hochberg"),
                                     success = list(both = c("H1", "H2"), "H3", "any"), progress = FALSE),
    parametric = function() graph_power(two, design(power = c(0.8, 0.7, 0.6, 0.5), corr = 0.5), n_sim = 300,
                                        test = "closure", groups = list(1:2, 3:4), tests = "parametric",
                                        test_corr = 0.5 * diag(4) + 0.5, progress = FALSE),
    sequential = function() graph_power(graph_bonferroni_holm(c(0.5, 0.5)), binary, n_sim = 800, success = c("H1", "H2"),
                                        sequential = design_sequential(c(0.4, 1), spend_hwang_shih_decani(-2)),
                                        progress = FALSE),
    simulator = function() graph_power(graph_bonferroni_holm(c(0.5, 0.5)),
                                       trial_simulator(simulate, c("H1", "H2"), label = "shifted normals"),
                                       n_sim = 600, chunk_size = 250, progress = FALSE)
  )
  withr::local_seed(73)
  for (label in names(cases)) {
    pw <- cases[[label]]()
    code <- varnel:::report_code(pw, NULL, NULL, pw$setup)
    env <- new.env()
    env$simulate <- simulate
    withr::with_preserve_seed(eval(parse(text = code), env))
    expect_identical(env$power$table, pw$table, label = label)
  }
  flat <- paste(code, collapse = "\n")
  expect_match(flat, "chunk_size = 250", fixed = TRUE)
  seq_code <- paste(varnel:::report_code(cases$sequential(), NULL, NULL, NULL), collapse = "\n")
  expect_match(seq_code, "sequential = design_sequential(", fixed = TRUE)
  expect_match(seq_code, "statistic = \"pooled\"", fixed = TRUE)
  expect_match(seq_code, "success = c(\"H1\", \"H2\")", fixed = TRUE)
  # Arguments given to the report must agree with the result's.
  set.seed(74)
  pw <- cases$closure()
  path <- withr::local_tempfile(fileext = ".html")
  expect_error(graph_report(pw, path, tests = "simes"), class = "varnel_error_value", regexp = "`tests` differs")
  expect_error(graph_report(pw, path, tests = list("hochberg", "hochberg")), class = "varnel_error_value")
  expect_error(graph_report(pw, path, groups = list(1:4)), class = "varnel_error_value", regexp = "`groups` differs")
  expect_error(graph_report(pw, path, seed = 75), class = "varnel_error_value", regexp = "`seed`")
  parametric <- cases$parametric()
  expect_error(graph_report(parametric, path, test_corr = diag(4)), class = "varnel_error_value", regexp = "`test_corr` differs")
  expect_false(file.exists(path))
  same <- varnel:::report_setup(pw, two, list(1:2, 3:4), list(truncated_test("hochberg", 0.25), "hochberg"), NULL)
  expect_identical(same, pw$setup)
  set.seed(74)
  pw <- cases$closure()
  expect_silent(varnel:::check_report_seed(74, pw$stream))
  skip_without_pandoc()
  for (label in c("sequential", "simulator")) {
    set.seed(75)
    pw <- cases[[label]]()
    expect_identical(graph_report(pw, path, p = c(0.01, 0.02, 0.03, 0.04)[seq_along(pw$graphs[[1]]$weights)], seed = 75), path)
    html <- paste(readLines(path, warn = FALSE), collapse = "\n")
    expect_match(html, if (label == "sequential") "group sequential" else "shifted normals", fixed = TRUE)
    expect_match(html, if (label == "sequential") "sequential = design_sequential(" else "trial_simulator(", fixed = TRUE)
  }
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

test_that("the report's code rebuilds an event-driven design and repeats its table bit for bit", {
  holm <- graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)), names = c("S", "F"))
  cases <- list(
    sized = function() {
      d <- design_events(
        enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = 600),
        endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
        hypotheses = list(OS = hypothesis_logrank("OS", futility = spend_hwang_shih_decani(-2))),
        analyses = list(analysis_events(fraction = 0.7, endpoint = "OS"), analysis_time(follow_up = 6))
      )
      list(graph = graph(1, matrix(0, 1, 1), names = "OS"), design = size_events(d, power = 0.9))
    },
    nested = function() {
      d <- design_events(
        enrollment = enroll_piecewise(c(10, 30), c(4, Inf), n_max = 700), populations = populations_nested(0.4),
        endpoints = endpoint_piecewise("OS", median = c(S = 14, "not S" = 10),
                                       hazard_ratio = c(S = 0.65, "not S" = 0.85), dropout = c(0.05, 0.08)),
        hypotheses = list(S = hypothesis_logrank("OS", "S", spending = spend_pocock()),
                          F = hypothesis_logrank("OS", "F", analyses = 2, stratified = TRUE)),
        analyses = list(analysis_events(200, "OS", "S", time = 20), analysis_events(450, "OS", gap = 6)),
        graph = holm, information = "events_by_arm", look_back = TRUE
      )
      list(graph = holm, design = d)
    },
    illness_death = function() {
      g <- graph(c(0.5, 0.5, 0, 0), rbind(c(0, 0.5, 0.5, 0), c(0.5, 0, 0, 0.5), c(0, 1, 0, 0), c(1, 0, 0, 0)),
                 names = c("PFS_A", "PFS_B", "OS_A", "OS_B"))
      d <- design_events(
        enrollment = enroll_piecewise(c(10, 30), c(4, Inf), n_max = 800),
        populations = populations_disjoint(c(A = 0.3, B = 0.7), whole = "AB"),
        endpoints = endpoint_illness_death(pfs_median = c(A = 7, B = 5), os_median = c(A = 18, B = 14),
                                           pfs_hazard_ratio = 0.7, os_hazard_ratio = 0.8, dropout = 0.05),
        hypotheses = list(PFS_A = hypothesis_logrank("PFS", "A", analyses = 1),
                          PFS_B = hypothesis_logrank("PFS", "B", analyses = 1),
                          OS_A = hypothesis_logrank("OS", "A"), OS_B = hypothesis_logrank("OS", "B")),
        analyses = list(analysis_events(400, "PFS", "AB"), analysis_events(350, "OS", "AB", gap = 6)), graph = g
      )
      list(graph = g, design = d)
    }
  )
  withr::local_seed(81)
  for (label in names(cases)) {
    case <- cases[[label]]()
    pw <- graph_power(case$graph, design = case$design, n_sim = 1500, success = "any", progress = FALSE)
    code <- varnel:::report_code(pw, NULL, NULL, pw$setup)
    expect_match(paste(code, collapse = "\n"), "trials <- design_events(", fixed = TRUE)
    env <- new.env()
    withr::with_preserve_seed(eval(parse(text = code), env))
    expect_identical(env$trials$mean, case$design$mean, label = label)
    expect_identical(env$trials$corr, case$design$corr, label = label)
    expect_identical(env$power$table, pw$table, label = label)
  }
  # Simulated patient by patient: the code asks for it and repeats the
  # table and the analyses bit for bit.
  case <- cases$illness_death()
  pw <- graph_power(case$graph, design = case$design, n_sim = 300, success = "any", progress = FALSE,
                    simulation = "patients", threads = 2)
  code <- varnel:::report_code(pw, NULL, NULL, pw$setup)
  expect_match(paste(code, collapse = "\n"), "simulation = \"patients\"", fixed = TRUE)
  env <- new.env()
  withr::with_preserve_seed(eval(parse(text = code), env))
  expect_identical(env$power$table, pw$table)
  expect_identical(env$power$analyses, pw$analyses)
})
