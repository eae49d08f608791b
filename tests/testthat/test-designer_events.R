# The designer's event-driven trial: its fields read into a
# design_events() call, the errors it refuses them with (naming the
# field), the code it writes, and that code giving the same numbers.

ns <- asNamespace("varnel")

# The default fields with some of them changed.
fields_with <- function(...) utils::modifyList(ns$events_fields_default(), list(...))

test_that("the default fields give the one-endpoint design of the vignette, as design_events() does", {
  got <- ns$draft_events_design(ns$events_fields_default(), "OS", 0.025)
  expect_null(got$error)
  direct <- design_events(
    enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = 693),
    endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
    hypotheses = list(OS = hypothesis_logrank("OS", futility = spend_hwang_shih_decani(-2))),
    analyses = list(analysis_events(fraction = 0.7, endpoint = "OS"), analysis_time(follow_up = 6))
  )
  expect_identical(got$value[c("analyses", "table", "corr", "mean", "power")],
                   direct[c("analyses", "table", "corr", "mean", "power")])
  # The validated design (accrual 27.10 months, 234.5 and 335.0 events at
  # months 26.65 and 33.10) within rounding of its 693 patients.
  expect_equal(got$value$analyses$time, c(26.65, 33.10), tolerance = 0.05 / 26)
  expect_equal(got$value$table$events, c(234.5, 335.0), tolerance = 0.002)
})

test_that("analyses are read from their lines, each into the call that makes it", {
  cases <- list(
    list("70% of OS events", "analysis_events(fraction = 0.7, endpoint = \"OS\")"),
    list("450 PFS events in F", "analysis_events(450, \"PFS\", \"F\")"),
    list("400 OS events in F, gap 6", "analysis_events(400, \"OS\", \"F\", gap = 6)"),
    list("50% of OS events in S, month 20, earlier",
         "analysis_events(fraction = 0.5, endpoint = \"OS\", population = \"S\", time = 20, combine = \"earlier\")"),
    list("follow-up 6", "analysis_time(follow_up = 6)"),
    list("month 24, gap 3", "analysis_time(time = 24, gap = 3)")
  )
  for (case in cases) expect_identical(ns$events_analysis_code(case[[1]], 1), case[[2]], info = case[[1]])
})

test_that("hypotheses are read one per line and put in the graph's order", {
  code <- ns$events_hypotheses_code("B: OS in F at 2, stratified\nA: PFS in S at 1", c("A", "B"),
                                    "spend_pocock()", "NULL")
  expect_identical(unname(code), c("hypothesis_logrank(\"PFS\", \"S\", analyses = 1, spending = spend_pocock())",
                                   "hypothesis_logrank(\"OS\", \"F\", analyses = 2, stratified = TRUE, spending = spend_pocock())"))
  expect_identical(names(code), c("A", "B"))
})

test_that("invalid fields are refused with the package's message, naming the field", {
  cases <- list(
    list(fields_with(ev_rate = "5, x"), "Enrollment rates, number 2, is \"x\"", "varnel_error_type"),
    list(fields_with(ev_rate = "0"), "Enrollment: `rate` is 0", "varnel_error_value"),
    list(fields_with(ev_hr = "-1"), "Endpoints: `hazard_ratio` must be > 0", "varnel_error_value"),
    list(fields_with(ev_n_max = NA), "Maximum patients is empty", "varnel_error_type"),
    list(fields_with(ev_analyses = "70% of OS events\nfollow-up abc"), "Analyses, line 2 has \"follow-up abc\"", "varnel_error_value"),
    list(fields_with(ev_analyses = "900 OS events"), "Design: Analysis 1 waits for 900 events of OS", "varnel_error_value"),
    list(fields_with(ev_analyses = "300 PFS events"), "Design: `analyses[[1]]` counts events of \"PFS\"", "varnel_error_names"),
    list(fields_with(ev_hypotheses = "H1: OS"), "one line for each hypothesis of the graph (OS); \"OS\" has none", "varnel_error_names"),
    list(fields_with(ev_hypotheses = "OS: OS\nOS: OS"), "names \"OS\" twice", "varnel_error_names"),
    list(fields_with(ev_subgroup = "0.4", ev_median = "14, 12, 10"), "Control median has 3 numbers", "varnel_error_value"),
    list(fields_with(ev_subgroup = "1.5"), "Populations: `subgroup`", "varnel_error_value"),
    list(fields_with(ev_spending = "hsd", ev_gamma = NA), "Efficacy spending gamma is empty", "varnel_error_type")
  )
  for (case in cases) {
    got <- ns$draft_events_design(case[[1]], "OS", 0.025)
    expect_null(got$value)
    expect_true(grepl(case[[2]], got$error, fixed = TRUE), info = got$error)
    expect_error(ns$events_design_checked(case[[1]], "OS", 0.025), class = case[[3]])
  }
})

test_that("the code written for an event-driven design reruns the designer's numbers exactly", {
  examples <- ns$events_examples()
  for (simulation in c("normal", "patients")) {
    example <- examples[[if (simulation == "normal") "one" else "pfs_os"]]
    names <- names(example$graph$weights)
    built <- ns$draft_events_design(example$fields, names, 0.025)
    graphs <- list(example = example$graph,
                   holm = graph_bonferroni_holm(rep(1 / length(names), length(names)), names = names))
    n_sim <- if (simulation == "normal") 2000 else 300
    success <- if (length(names) > 1L) list(`PFS_S & OS_S` = c("PFS_S", "OS_S"))
    set.seed(7)
    shown <- graph_power(graphs, built$value, n_sim = n_sim, success = success, simulation = simulation, progress = FALSE)
    code <- ns$designer_code(graphs, built$value, n_sim, 7, success, events = built$pieces, simulation = simulation)
    env <- new.env()
    utils::capture.output(eval(parse(text = code), env))
    expect_identical(env$result$table, shown$table)
    expect_identical(env$graphs, graphs)
    expect_identical(env$trials[c("analyses", "table", "corr", "mean")], built$value[c("analyses", "table", "corr", "mean")])
  }
})

test_that("a renamed hypothesis keeps its line in the hypotheses field", {
  text <- "OS_S: OS in S\nOS_F: OS in F, stratified"
  expect_identical(ns$events_rename(text, "OS_F", "OS all"), "OS_S: OS in S\nOS all: OS in F, stratified")
  expect_identical(ns$events_rename(text, "OS", "X"), text)
  fields <- fields_with(ev_hypotheses = ns$events_rename("OS: OS", "OS", "Overall survival"))
  expect_null(ns$draft_events_design(fields, "Overall survival", 0.025)$error)
})
