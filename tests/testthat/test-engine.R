# The tally engine behind power simulation.

test_that("success shorthands and functions become named criteria", {
  r <- rbind(c(TRUE, FALSE, TRUE), c(TRUE, TRUE, TRUE), c(FALSE, FALSE, FALSE))
  colnames(r) <- c("A", "B", "C")
  criteria <- as_criteria(
    list("any", all = "all", c("A", "C"), first = function(r) r[, "A"]),
    colnames(r)
  )
  expect_named(criteria, c("any", "all", "A&C", "first"))
  got <- lapply(names(criteria), function(k) evaluate_criterion(criteria[[k]], k, r))
  expect_identical(got, list(
    c(TRUE, TRUE, FALSE), c(FALSE, TRUE, FALSE), c(TRUE, TRUE, FALSE), c(TRUE, TRUE, FALSE)
  ))
})

test_that("criteria that misbehave are refused with their name", {
  r <- matrix(TRUE, 4, 2, dimnames = list(NULL, c("A", "B")))
  cases <- list(
    list(fn = function(r) r[1, "A"], msg = "\"bad\" must return one TRUE or FALSE per trial \\(per row of the rejection matrix, here 4\\)"),
    list(fn = function(r) rowSums(r), msg = "double vector of length 4"),
    list(fn = function(r) c(NA, TRUE, TRUE, TRUE), msg = "with NA"),
    list(fn = function(r) stop("no such column"), msg = "\"bad\" failed: no such column")
  )
  for (case in cases) {
    expect_error(evaluate_criterion(case$fn, "bad", r), case$msg, class = "varnel_error_criterion")
  }
  expect_error(as_criteria(list("C"), c("A", "B")), "not a hypothesis", class = "varnel_error_names")
  expect_error(as_criteria(list(function(r) TRUE), c("A", "B")), "without a name", class = "varnel_error_names")
  expect_error(as_criteria(42, c("A", "B")), "named list of functions", class = "varnel_error_type")
})

test_that("tallies are exact sums, so chunks add up to the whole", {
  withr::local_seed(5)
  rejected <- list(
    matrix(runif(600) < 0.4, 200, 3, dimnames = list(NULL, c("H1", "H2", "H3"))),
    matrix(runif(600) < 0.7, 200, 3, dimnames = list(NULL, c("H1", "H2", "H3")))
  )
  criteria <- as_criteria(list(first = function(r) r[, "H1"]), c("H1", "H2", "H3"))
  measures <- lapply(rejected, oracle_measures, criteria = criteria)
  whole <- oracle_tally(measures)
  halves <- tally_add(
    oracle_tally(lapply(measures, function(x) x[1:77, ])),
    oracle_tally(lapply(measures, function(x) x[78:200, ]))
  )
  expect_identical(halves, whole)
  table <- tally_table(whole, c("A", "B"), c("H1", "H2", "H3"), criteria)
  expect_identical(unique(table$measure), c("power", "any", "all", "expected", "first"))
  # Row "B - A" of the first measure is the paired mean difference with its
  # standard error from the paired differences.
  d <- measures[[2]][, 1] - measures[[1]][, 1]
  diff_row <- table[table$graph == "B - A" & table$hypothesis %in% "H1", ]
  expect_equal(diff_row$estimate, mean(d))
  expect_equal(diff_row$se, sd(d) / sqrt(200))
  count <- rowSums(rejected[[1]])
  expected_row <- table[table$graph == "A" & table$measure == "expected", ]
  expect_equal(expected_row$estimate, mean(count))
  expect_equal(expected_row$se, sd(count) / sqrt(200))
})

test_that("chunks cover the rows exactly, within one budget", {
  expect_identical(chunk_sizes(10, 3), c(3, 3, 3, 1))
  expect_identical(chunk_sizes(9, 3), c(3, 3, 3))
  expect_identical(chunk_sizes(2, 5), 2)
  for (case in list(c(n = 1, per_row = 4), c(n = 10^6, per_row = 4), c(n = 7, per_row = 2^20), c(n = 3e5, per_row = 15))) {
    rows <- chunk_rows(case[["n"]], case[["per_row"]])
    expect_identical(unlist(rows), seq_len(case[["n"]]))
    expect_true(all(lengths(rows) * case[["per_row"]] <= max(chunk_values, case[["per_row"]])))
  }
})

test_that("weighted sums of rejections are tallied exactly from co-rejection counts", {
  withr::local_seed(12)
  names <- c("H1", "H2", "H3")
  p <- matrix(runif(1500), 500, 3, dimnames = list(NULL, names))
  testers <- list(function(p) p < 0.3, function(p) p < 0.5)
  weights <- list(w = c(0.5, 0.3, 0.2), ones = c(1, 1, 1))
  whole <- tally_trials(p, testers, list(), weights)
  halves <- tally_add(
    tally_trials(p[1:123, ], testers, list(), weights),
    tally_trials(p[124:500, ], testers, list(), weights)
  )
  table <- tally_table(whole, c("A", "B"), names, list(), weights)
  expect_identical(tally_table(halves, c("A", "B"), names, list(), weights), table)
  # Against the per-trial values.
  value <- lapply(testers, function(test) drop(test(p) %*% weights$w))
  rows <- table[table$measure == "w", ]
  expect_equal(rows$estimate, c(mean(value[[1]]), mean(value[[2]]), mean(value[[2]] - value[[1]])))
  expect_equal(rows$se, c(sd(value[[1]]), sd(value[[2]]), sd(value[[2]] - value[[1]])) / sqrt(500))
  # Equal weights are the number of rejections, to the bit.
  expected <- table[table$measure == "expected", c("estimate", "se")]
  expect_identical(table[table$measure == "ones", c("estimate", "se")], expected, ignore_attr = "row.names")
})

test_that("tallies from counts equal the tallies of the measure matrices", {
  withr::local_seed(9)
  names <- c("H1", "H2", "H3")
  p <- matrix(runif(900), 300, 3, dimnames = list(NULL, names))
  testers <- list(
    function(p) p < 0.3,
    function(p) p < 0.6,
    function(p) cbind(H1 = p[, 1] < 0.5, H2 = FALSE, H3 = p[, 3] < 0.9)
  )
  for (criteria in list(list(), as_criteria(list(first = function(r) r[, "H1"], "all"), names))) {
    measures <- lapply(testers, function(test) oracle_measures(test(p), criteria))
    # The same numbers, bit for bit (the oracle keeps incidental dimnames).
    expect_identical(tally_trials(p, testers, criteria), oracle_tally(measures), ignore_attr = "dimnames")
    expect_identical(tally_trials(p, testers[1], criteria), oracle_tally(measures[1]), ignore_attr = "dimnames")
  }
})

test_that("tallies of distinct joint patterns with their counts equal the tallies of the trials", {
  withr::local_seed(10)
  names <- c("H1", "H2", "H3")
  p <- matrix(runif(1500), 500, 3, dimnames = list(NULL, names))
  testers <- list(function(p) p < 0.3, function(p) cbind(H1 = p[, 1] < 0.5, H2 = FALSE, H3 = p[, 3] < 0.9))
  rejected <- lapply(testers, function(test) test(p))
  joint <- do.call(cbind, rejected)
  key <- apply(joint + 0L, 1, paste, collapse = "")
  distinct <- !duplicated(key)
  counts <- as.double(tabulate(match(key, key[distinct])))
  calls <- 0L
  criteria <- list(first = function(r) {
    calls <<- calls + nrow(r)
    r[, "H1"]
  })
  weights <- list(v = c(0.5, 0.25, 0.25))
  from_patterns <- tally_patterns(lapply(rejected, function(r) r[distinct, , drop = FALSE]), counts, criteria, weights)
  # The criterion sees each distinct pattern of a graph once.
  expect_identical(calls, sum(vapply(rejected, function(r) sum(!duplicated(r[distinct, , drop = FALSE])), integer(1))))
  expect_identical(from_patterns, tally_trials(p, testers, criteria, weights))
  expect_identical(from_patterns$n, 500)
})

test_that("make_tester() builds every tester as a record, and the engine's path follows the records", {
  g <- graph_two_doses()
  names <- hypothesis_names(g)
  seq_setup <- sequential_setup(design_sequential(c(0.5, 1)), names)
  cases <- list(
    list(test_setup("shortcut"), "shortcut", "patterns", "simulate_shortcut_patterns"),
    list(test_setup("closure", tests = "simes"), "closure", "closure patterns", "simulate_closure_patterns"),
    list(test_setup(sequential = seq_setup), "sequential", "sequential patterns", "simulate_sequential_patterns")
  )
  for (case in cases) {
    tester <- make_tester(g, 0.025, case[[1]], corr = diag(4))
    expect_identical(names(tester), c("kind", "runs", "routine", "args", "test", "outcome"))
    expect_identical(tester[c("kind", "runs", "routine")], list(kind = case[[2]], runs = case[[3]], routine = case[[4]]))
    expect_true(is.function(tester$test))
    expect_identical(engine_path(list(tester, tester)), case[[3]])
  }
  shortcut <- make_tester(g, 0.025, test_setup("shortcut"))
  closure <- make_tester(g, 0.025, test_setup("closure"))
  expect_identical(engine_path(list(shortcut, closure)), "p-values")
  expect_identical(engine_path(list(shortcut, make_tester(g, 0.05, test_setup("shortcut")))), "p-values")
  # The shortcut record's test is the native shortcut test.
  p <- matrix(runif(40, 0, 0.03), 10, 4, dimnames = list(NULL, names))
  expect_identical(shortcut$test(p), shortcut_reject(g, p, 0.025))
})

test_that("the shortcut path's one native table over all chunks tallies as the chunks tallied one by one", {
  m <- 16L
  d <- design(power = 0.8, corr = 0.5, alpha = 0.025, m = m)
  holm <- graph(rep(1 / m, m), (matrix(1, m, m) - diag(m)) / (m - 1))
  ring <- graph(rep(1 / m, m), diag(m)[c(2:m, 1L), ])
  graphs <- list(holm, ring)
  testers <- lapply(graphs, make_tester, alpha = 0.025, setup = test_setup("shortcut"))
  criteria <- list(two = function(r) rowSums(r) >= 2)
  weighted <- list(v = seq_len(m) / m)
  withr::local_seed(17)
  whole <- simulate_tally(d, testers, criteria, 30000, 7000, weighted = weighted, threads = 2L)
  withr::local_seed(17)
  key <- trial_key()
  by_chunk <- NULL
  first <- 0
  for (size in chunk_sizes(30000, 7000)) {
    found <- draw_patterns(key, first, size, d$noncentrality, design_root(d), graphs, 0.025)
    by_chunk <- tally_add(by_chunk, tally_patterns(found$rejected, found$counts, criteria, weighted))
    first <- first + size
  }
  expect_identical(whole, by_chunk)
  expect_identical(whole$n, 30000)
})
