# Results and designs edited by hand: every print, plot and format method
# either works or refuses with a classed error naming its argument.

test_that("edited results are refused by their methods with classed errors", {
  g4 <- graph_two_doses()
  g2 <- graph_bonferroni_holm(c(0.5, 0.5))
  d4 <- design(power = c(0.9, 0.8, 0.7, 0.6), corr = 0.5)
  results <- list(
    power = graph_power(g4, d4, n_sim = 200, progress = FALSE),
    sample_size = graph_sample_size(g2, design_trial(endpoint_continuous(c(0.5, 0.5)), n = 10), 0.8,
                                    n_sim = 2000, threads = 1, sizes = c(20, 40)),
    test = graph_test(g4, c(0.01, 0.02, 0.03, 0.04)),
    steps = graph_steps(g4, c(0.001, 0.02, 0.03, 0.04)),
    sequential = graph_test(g2, matrix(0.01, 2, 2), sequential = design_sequential(c(0.5, 1))),
    boundaries = graph_boundaries(g2, design_sequential(c(0.5, 1))),
    endpoint = endpoint_survival(0.7, event_prob = 0.5),
    spending = spend_pocock()
  )
  edits <- list(
    no_table = function(x) { x$table <- NULL; x },
    table_number = function(x) { x$table <- 42; x },
    graph = function(x) { x$graph <- 1; x },
    no_test = function(x) { x$test <- NULL; x },
    alpha_text = function(x) { x$alpha <- "a"; x },
    no_p = function(x) { x$p <- NULL; x },
    graphs = function(x) { x$graphs <- list(a = 1); x },
    no_design = function(x) { x$design <- NULL; x },
    n_sim = function(x) { x$n_sim <- -1; x },
    no_steps = function(x) { x$steps <- NULL; x },
    curve = function(x) { x$curve$n <- NULL; x },
    sequential = function(x) { x$sequential$fractions <- 2; x },
    rejected = function(x) { x$rejected <- "yes"; x },
    estimate = function(x) { x$table$estimate <- "a"; x },
    no_hypothesis = function(x) { x$hypothesis <- NULL; x },
    type = function(x) { x$type <- "weird"; x },
    label = function(x) { x$label <- 3; x },
    fn = function(x) { x$fn <- NULL; x },
    event_prob = function(x) { x$event_prob <- 2; x }
  )
  methods <- list(
    print = function(x) print(x),
    format = function(x) format(x),
    plot = function(x) plot(x)
  )
  grDevices::png(withr::local_tempfile(fileext = ".png"))
  withr::defer(grDevices::dev.off())
  refused <- 0
  for (r in names(results)) for (e in names(edits)) for (f in names(methods)) {
    x <- edits[[e]](results[[r]])
    has_method <- any(vapply(class(x), function(k) !is.null(utils::getS3method(f, k, optional = TRUE)), logical(1)))
    if (identical(x, results[[r]]) || !has_method) next
    outcome <- tryCatch({
      utils::capture.output(methods[[f]](x))
      "works"
    }, varnel_error = function(e) "refused", error = function(e) conditionMessage(e))
    expect_true(outcome %in% c("works", "refused"), label = sprintf("%s(%s edited by %s): %s", f, r, e, outcome))
    refused <- refused + (outcome == "refused")
  }
  expect_gt(refused, 40)
})

test_that("result_guard() names the result in errors that are not the package's", {
  e <- expect_error(result_guard(stop("boom"), "x", "a power simulation"), class = "varnel_error_value")
  expect_match(conditionMessage(e), "`x` \\(a power simulation\\) could not be printed: boom")
  expect_error(result_guard(varnel_abort("own", "limit"), "x", "a result"), "^own$", class = "varnel_error_limit")
})

test_that("each test refuses graphs beyond its size, naming the limit and the alternative", {
  g17 <- graph_random(17)
  d17 <- design(power = rep(0.8, 17))
  cases <- list(
    quote(graph_test(g17, runif(17), test = "closure")),
    quote(graph_power(g17, d17, n_sim = 100, test = "closure", tests = "simes")),
    quote(power_grid(list(a = g17), list(a = d17), n_sim = 100, test = "closure")),
    quote(check_test_size(shortcut_max_hypotheses + 1L, "shortcut"))
  )
  for (case in cases) expect_error(eval(case), class = "varnel_error_limit", label = deparse(case))
  expect_identical(check_test_size(closure_max_hypotheses, "closure"), closure_max_hypotheses)
  expect_identical(check_test_size(17L, "shortcut"), 17L)
  # the shortcut test, and so the graph search, takes 17 hypotheses
  expect_false(any(graph_test(g17, rep(0.5, 17))$rejected))
  expect_snapshot(error = TRUE, {
    graph_power(g17, d17, n_sim = 100, test = "closure", tests = "simes")
    check_test_size(46341L, "shortcut")
  })
})
