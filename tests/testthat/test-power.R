# Power by simulation: graph_power() and its result.

holm_graph <- function(weights) {
  m <- length(weights)
  transitions <- matrix(rep(weights, each = m), m, m)
  diag(transitions) <- 0
  graph(weights, transitions / rowSums(transitions))
}

estimate_of <- function(result, measure, graph = "graph", hypothesis = NA) {
  table <- as.data.frame(result)
  row <- table[table$graph == graph & table$measure == measure & table$hypothesis %in% hypothesis, ]
  stopifnot(nrow(row) == 1L)
  row
}

# |estimate - truth| within `k` standard errors.
expect_within_se <- function(row, truth, k = 4) {
  expect_lt(abs(row$estimate - truth), k * row$se)
}

test_that("simulated power matches closed forms within 4 standard errors", {
  withr::local_seed(11)
  alpha <- 0.025
  # One hypothesis tested alone has the marginal power it was given.
  one <- graph_power(graph(1, matrix(0)), power = 0.7, n_sim = 1e5, progress = FALSE)
  expect_within_se(estimate_of(one, "power", hypothesis = "H1"), 0.7)

  # Weighted Holm with independent tests rejects at least one hypothesis
  # exactly when some p_i < w_i alpha.
  w <- c(0.5, 0.3, 0.2)
  delta <- c(2.5, 2, 1.5)
  holm <- graph_power(holm_graph(w), noncentrality = delta, n_sim = 1e5, progress = FALSE)
  expect_within_se(estimate_of(holm, "any"), 1 - prod(1 - pnorm(delta - qnorm(1 - w * alpha))))
  # The expected number of rejections is the sum of the powers, trial by trial.
  table <- as.data.frame(holm)
  expect_equal(
    estimate_of(holm, "expected")$estimate,
    sum(table$estimate[table$measure == "power"])
  )

  # A fixed sequence rejects its second hypothesis when both p-values are
  # below alpha: with independent tests, the product of marginal powers.
  fixed <- graph(c(1, 0), rbind(c(0, 1), c(0, 0)))
  seq_power <- graph_power(fixed, power = c(0.9, 0.6), n_sim = 1e5, progress = FALSE)
  expect_within_se(estimate_of(seq_power, "power", hypothesis = "H2"), 0.9 * 0.6)
  expect_within_se(estimate_of(seq_power, "all"), 0.9 * 0.6)
})

test_that("correlated tests and the R-drawn trials of earlier versions agree within Monte Carlo error", {
  withr::local_seed(12)
  # A fixed sequence rejects H2 when both z statistics exceed the critical
  # value: a bivariate normal probability.
  fixed <- graph(c(1, 0), rbind(c(0, 1), c(0, 0)))
  d <- design(power = c(0.9, 0.7), corr = 0.5)
  res <- graph_power(fixed, d, n_sim = 1e5, progress = FALSE)
  c_alpha <- qnorm(1 - 0.025)
  truth <- mvtnorm::pmvnorm(lower = rep(c_alpha, 2), upper = rep(Inf, 2), mean = unname(d$noncentrality),
                            corr = unname(d$corr), algorithm = mvtnorm::Miwa())
  expect_within_se(estimate_of(res, "power", hypothesis = "H2"), as.numeric(truth))

  # The two-dose example of the README: the native draws against trials
  # drawn with rnorm() row by row, the correlation applied column by
  # column, as earlier versions did. The two runs are independent, so their
  # difference has standard error sqrt(se1^2 + se2^2).
  hyps <- c("P1", "P2", "S1", "S2")
  bretz <- graph_two_doses(names = hyps)
  d <- design(power = c(0.9, 0.8, 0.7, 0.6), corr = 0.5, names = hyps)
  n <- 5e4
  native <- as.data.frame(graph_power(bretz, d, n_sim = n, success = list(dose1 = c("P1", "S1")), progress = FALSE))
  x <- matrix(rnorm(n * 4), n, 4, byrow = TRUE) %*% corr_root(d$corr)
  p <- pnorm(sweep(x, 2, d$noncentrality, `+`), lower.tail = FALSE)
  r <- shortcut_reject(bretz, p, 0.025)
  drawn <- c(colMeans(r), mean(rowSums(r) > 0), mean(rowSums(r) == 4), mean(rowSums(r)), mean(r[, "P1"] & r[, "S1"]))
  values <- cbind(r + 0, rowSums(r) > 0, rowSums(r) == 4, rowSums(r), r[, "P1"] & r[, "S1"])
  se_drawn <- apply(values, 2, sd) / sqrt(n)
  expect_true(all(abs(native$estimate - drawn) < 4 * sqrt(native$se^2 + se_drawn^2)))
})

test_that("a singular correlation works: identical endpoints are rejected together", {
  withr::local_seed(3)
  result <- graph_power(
    holm_graph(c(0.5, 0.5)), power = 0.8, corr = matrix(1, 2, 2), n_sim = 2e4, progress = FALSE
  )
  h1 <- estimate_of(result, "power", hypothesis = "H1")
  expect_identical(estimate_of(result, "power", hypothesis = "H2")$estimate, h1$estimate)
  expect_identical(estimate_of(result, "all")$estimate, estimate_of(result, "any")$estimate)
  expect_within_se(h1, pnorm(qnorm(0.975) + qnorm(0.8) - qnorm(1 - 0.025 / 2)))
})

test_that("the same seed gives the same numbers whatever the chunk size and threads", {
  g <- list(holm = holm_graph(rep(0.25, 4)), fixed = graph(c(1, 0, 0, 0), rbind(
    c(0, 1, 0, 0), c(0, 0, 1, 0), c(0, 0, 0, 1), c(0, 0, 0, 0)
  )))
  run <- function(...) {
    withr::local_seed(42)
    graph_power(
      g, power = c(0.9, 0.8, 0.7, 0.6), corr = 0.5, n_sim = 5000,
      success = list(first_two = c("H1", "H2")), progress = FALSE, ...
    )$table
  }
  reference <- run()
  for (args in list(list(chunk_size = 1000), list(chunk_size = 777, threads = 1), list(chunk_size = 1, threads = 2),
                    list(chunk_size = 1e6, threads = 2), list(chunk_size = 333, threads = 7))) {
    expect_identical(do.call(run, args), reference)
  }
  # A design passed whole gives the same trials as its parts.
  d <- design(power = c(0.9, 0.8, 0.7, 0.6), corr = 0.5, names = paste0("H", 1:4))
  withr::local_seed(42)
  whole <- graph_power(g, design = d, n_sim = 5000, success = list(first_two = c("H1", "H2")), progress = FALSE)
  expect_identical(whole$table, reference)
  withr::local_seed(42)
  second <- graph_power(g, d, n_sim = 5000, success = list(first_two = c("H1", "H2")), progress = FALSE)
  expect_identical(second$table, reference)
})

test_that("graphs of one call see the same trials: identical graphs differ by exactly 0", {
  withr::local_seed(8)
  g <- holm_graph(c(0.6, 0.4))
  result <- graph_power(list(A = g, B = g), power = 0.7, n_sim = 3000, progress = FALSE)
  table <- as.data.frame(result)
  diffs <- table[table$graph == "B - A", ]
  expect_identical(unique(diffs$estimate), 0)
  expect_identical(unique(diffs$se), 0)
  expect_identical(table[table$graph == "A", -1], table[table$graph == "B", -1], ignore_attr = TRUE)
})

test_that("the tidy table has one row per graph, measure and difference", {
  withr::local_seed(1)
  g <- list(A = holm_graph(c(0.5, 0.5)), B = graph(c(1, 0), rbind(c(0, 1), c(0, 0))))
  result <- graph_power(g, power = 0.8, n_sim = 2000, success = list(c("H1", "H2"), "any"), progress = FALSE)
  table <- as.data.frame(result)
  expect_named(table, c("graph", "measure", "hypothesis", "estimate", "se"))
  expect_identical(unique(table$graph), c("A", "B", "B - A"))
  expect_identical(table$measure[1:6], c("power", "power", "any", "all", "expected", "H1&H2"))
  expect_identical(table$hypothesis[1:3], c("H1", "H2", NA))
  expect_identical(result$criteria, "H1&H2")
})

test_that("success criteria: shorthands, reserved names and misbehaving functions", {
  g <- holm_graph(c(0.5, 0.5))
  run <- function(success) graph_power(g, power = 0.8, n_sim = 100, success = success, progress = FALSE)
  expect_identical(run("any")$criteria, character(0))
  expect_identical(run(list("any", all = "all", both = c("H1", "H2")))$criteria, "both")
  cases <- list(
    list(success = list(any = c("H1", "H2")), class = "varnel_error_names", msg = "\"any\", which is a measure"),
    list(success = list(expected = function(r) r[, 1]), class = "varnel_error_names", msg = "\"expected\""),
    list(success = list(short = function(r) r[1, ]), class = "varnel_error_criterion", msg = "\"short\" must return one TRUE or FALSE per trial \\(per row of the rejection matrix, here [1-4]\\)"),
    list(success = list(count = function(r) rowSums(r)), class = "varnel_error_criterion", msg = "\"count\".*double vector"),
    list(success = list(broken = function(r) stop("oops")), class = "varnel_error_criterion", msg = "\"broken\" failed: oops"),
    list(success = "H3", class = "varnel_error_names", msg = "not a hypothesis"),
    list(success = c("any", "all"), class = "varnel_error_names", msg = "\"any\", which is not a hypothesis"),
    list(success = list(function(r) r[, 1]), class = "varnel_error_names", msg = "without a name")
  )
  for (case in cases) expect_error(run(case$success), case$msg, class = case$class)
})

test_that("bad input is refused before any work with the argument named", {
  g <- holm_graph(c(0.5, 0.5))
  d <- design(power = 0.8, m = 2)
  cases <- list(
    list(args = list(), class = "varnel_error_type", msg = "exactly one of `power` and `noncentrality`"),
    list(args = list(power = 0.8, noncentrality = 2), class = "varnel_error_type", msg = "exactly one"),
    list(args = list(power = c(0.8, 1)), class = "varnel_error_value", msg = "power\\[2\\] is 1.*infinite noncentrality"),
    list(args = list(power = 0), class = "varnel_error_value", msg = "strictly between 0 and 1"),
    list(args = list(power = c(0.8, 0.7, 0.6)), class = "varnel_error_type", msg = "sizes disagree"),
    list(args = list(power = 0.8, corr = matrix(c(1, 0.5, 0.4, 1), 2)), class = "varnel_error_corr", msg = "not symmetric"),
    list(args = list(power = 0.8, corr = matrix(c(1, 0.5, 0.5, 2), 2)), class = "varnel_error_corr", msg = "unit diagonal"),
    list(args = list(power = 0.8, corr = 1.5), class = "varnel_error_corr", msg = "must lie in"),
    list(args = list(power = 0.8, corr = diag(3)), class = "varnel_error_type", msg = "sizes disagree"),
    list(args = list(power = 0.8, alpha = 0), class = "varnel_error_value", msg = "`alpha` is 0"),
    list(args = list(power = 0.8, n_sim = 0), class = "varnel_error_value", msg = "`n_sim` is 0"),
    list(args = list(power = 0.8, n_sim = 10.5), class = "varnel_error_value", msg = "`n_sim` is 10.5"),
    list(args = list(power = 0.8, n_sim = "1e5"), class = "varnel_error_type", msg = "`n_sim` must be a single whole number"),
    list(args = list(power = 0.8, n_sim = 2^52), class = "varnel_error_limit", msg = "exactly"),
    list(args = list(power = 0.8, n_sim = 1e20), class = "varnel_error_limit", msg = "`n_sim` is 1e\\+20; it must be at most 2\\^52"),
    list(args = list(power = 0.8, chunk_size = -1), class = "varnel_error_value", msg = "`chunk_size`"),
    list(args = list(power = 0.8, threads = 0), class = "varnel_error_value", msg = "`threads`"),
    list(args = list(power = 0.8, progress = NA), class = "varnel_error_type", msg = "`progress`"),
    list(args = list(power = 0.8, test = "holm"), class = "varnel_error_value", msg = "`test` is \"holm\""),
    list(args = list(power = 0.8, groups = list(1, 2)), class = "varnel_error_value", msg = "`groups` applies to the closure test"),
    list(args = list(design = d, power = 0.8), class = "varnel_error_value", msg = "`power` cannot be given together with `design`"),
    list(args = list(design = d, alpha = 0.05), class = "varnel_error_value", msg = "`alpha` cannot"),
    list(args = list(design = d, corr = 0.5), class = "varnel_error_value", msg = "`corr` cannot"),
    list(args = list(alpha = d), class = "varnel_error_type", msg = "`alpha` must be a single number"),
    list(args = list(design = list(power = 0.8)), class = "varnel_error_type", msg = "varnel_design"),
    list(args = list(design = design(power = 0.8, names = c("A", "B"))), class = "varnel_error_names", msg = "hypotheses A, B but the graph has H1, H2"),
    list(args = list(graph = list(g, g), power = 0.8), class = "varnel_error_names", msg = "unique, non-empty names"),
    list(args = list(graph = list(a = g, b = graph(c(0.5, 0.5), diag(0, 2), names = c("X", "Y"))), power = 0.8),
         class = "varnel_error_names", msg = "same hypotheses"),
    list(args = list(graph = list(w = 1), power = 0.8), class = "varnel_error_type", msg = "must be a varnel_graph")
  )
  for (case in cases) {
    defaults <- list(graph = g, n_sim = 10, progress = FALSE)
    args <- c(case$args, defaults[setdiff(names(defaults), names(case$args))])
    expect_error(do.call(graph_power, args), case$msg, class = case$class, label = case$msg)
  }
})

test_that("progress is signalled through progressr, one step per chunk", {
  withr::local_seed(1)
  done <- numeric(0)
  withCallingHandlers(
    graph_power(holm_graph(c(0.5, 0.5)), power = 0.8, n_sim = 2500, chunk_size = 1000, progress = TRUE),
    progression = function(p) if (p$type == "update") done <<- c(done, p$amount)
  )
  expect_identical(done, c(1000, 1000, 500))
  # Many small chunks are reported about 100 times, adding up to all trials.
  done <- numeric(0)
  withCallingHandlers(
    graph_power(holm_graph(c(0.5, 0.5)), power = 0.8, n_sim = 5000, chunk_size = 7, progress = TRUE),
    progression = function(p) if (p$type == "update") done <<- c(done, p$amount)
  )
  expect_lte(length(done), 101)
  expect_identical(sum(done), 5000)
})

test_that("print shows estimates with standard errors, graphs and differences", {
  withr::local_seed(2)
  g <- list(holm = holm_graph(c(0.5, 0.5)), fixed = graph(c(1, 0), rbind(c(0, 1), c(0, 0))))
  result <- graph_power(g, power = c(0.9, 0.7), corr = 0.3, n_sim = 1e4, progress = FALSE,
                        success = list(first = function(r) r[, "H1"]))
  expect_snapshot(print(result))
  expect_snapshot(print(graph_power(g$holm, power = 0.8, n_sim = 1000, progress = FALSE), digits = 3))
})

test_that("plot draws on any device and returns its input", {
  withr::local_seed(2)
  g <- list(holm = holm_graph(c(0.5, 0.5)), fixed = graph(c(1, 0), rbind(c(0, 1), c(0, 0))))
  result <- graph_power(g, power = 0.8, n_sim = 1000, progress = FALSE, success = "H1")
  path <- withr::local_tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(result), result)
  expect_error(plot(result, level = 1), "`level`", class = "varnel_error_value")
})

test_that("the older argument names z and type still draw, with a deprecation warning", {
  skip_if_not(capabilities("png"), "no png device")
  withr::local_seed(2)
  result <- graph_power(holm_graph(c(0.5, 0.5)), power = 0.8, n_sim = 500, progress = FALSE,
                        sequential = design_sequential(c(0.5, 1)))
  png_bytes <- function(draw) {
    path <- withr::local_tempfile(fileext = ".png")
    grDevices::png(path, width = 400, height = 300)
    draw()
    grDevices::dev.off()
    readBin(path, "raw", file.size(path))
  }
  warned <- character(0)
  old <- withCallingHandlers(
    png_bytes(function() plot(result, z = error_bar_z(0.9), type = "analyses")),
    varnel_warning_deprecated = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  expect_identical(warned, c("`z` is deprecated; use `level` instead.", "`type` is deprecated; use `which` instead."))
  expect_identical(old, png_bytes(function() plot(result, level = 0.9, which = "analyses")))
  expect_warning(expect_error(plot(result, z = -1), "`z`", class = "varnel_error_value"),
                 class = "varnel_warning_deprecated")
  expect_warning(expect_error(plot(result, type = 2), "`type`", class = "varnel_error_type"),
                 class = "varnel_warning_deprecated")
})

test_that("the power by analysis of a sequential simulation draws on any device and returns its input", {
  withr::local_seed(3)
  two <- list(holm = holm_graph(c(0.5, 0.5)), fixed = graph(c(1, 0), rbind(c(0, 1), c(0, 0))))
  four <- list(holm = holm_graph(rep(0.25, 4)), sequence = graph(c(1, 0, 0, 0), rbind(c(0, 1, 0, 0), c(0, 0, 1, 0), c(0, 0, 0, 1), c(0, 0, 0, 0))))
  own <- cbind(H1 = c(0.3, 0.6, 1), H2 = c(0.5, 0.8, 1), H3 = c(0.4, 0.7, 1), H4 = c(0.2, 0.5, 1))
  cases <- list(
    list(graphs = two[1], sequential = design_sequential(c(0.5, 1))),
    list(graphs = two, sequential = design_sequential(c(1/3, 2/3, 1))),
    list(graphs = four, sequential = design_sequential(c(1/3, 2/3, 1))),
    list(graphs = four[1], sequential = design_sequential(own)),
    list(graphs = c(four, list(bonferroni = holm_graph(rep(0.25, 4)), again = four$sequence)), sequential = design_sequential(1))
  )
  path <- withr::local_tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (case in cases) {
    m <- length(hypothesis_names(case$graphs[[1]]))
    result <- graph_power(case$graphs, power = 0.8, n_sim = 500, progress = FALSE, sequential = case$sequential)
    expect_invisible(plot(result, which = "analyses"))
    expect_identical(plot(result, which = "analyses", level = 0.68, col = "black", main = "by analysis"), result)
  }
  before <- graphics::par("mfrow", "mar", "cex")
  plot(result, which = "analyses")
  expect_identical(graphics::par("mfrow", "mar", "cex"), before)

  fixed <- graph_power(two, power = 0.8, n_sim = 500, progress = FALSE)
  refused <- list(
    list(quote(plot(fixed, which = "analyses")), "varnel_error_type"),
    list(quote(plot(fixed, which = "analysis")), "varnel_error_value"),
    list(quote(plot(fixed, which = 2)), "varnel_error_type"),
    list(quote(plot(result, which = "analyses", level = 0)), "varnel_error_value")
  )
  for (case in refused) expect_error(eval(case[[1]]), class = case[[2]])
  expect_error(plot(fixed, which = "analyses"), "`sequential = design_sequential", fixed = TRUE)
})

test_that("closure power: Bonferroni agrees with the shortcut, Simes and parametric gain", {
  g <- holm_graph(c(0.4, 0.3, 0.3))
  corr <- 0.6
  run <- function(...) {
    withr::local_seed(4)
    as.data.frame(graph_power(g, power = c(0.8, 0.7, 0.6), corr = corr, n_sim = 4000, progress = FALSE, ...))
  }
  shortcut <- run()
  # The Bonferroni closure of a graph is consonant: the shortcut is exact.
  expect_identical(run(test = "closure", tests = "bonferroni"), shortcut)
  any_of <- function(table) table$estimate[table$measure == "any"]
  # Weighted Simes and the parametric test reject the global intersection
  # whenever weighted Bonferroni does, so "any" can only grow.
  simes <- run(test = "closure", tests = "simes")
  expect_gte(any_of(simes), any_of(shortcut))
  parametric <- run(test = "closure", tests = "parametric")
  expect_gte(any_of(parametric), any_of(shortcut))
  # The parametric test assumes the simulated correlation unless told.
  truth <- matrix(corr, 3, 3) + diag(1 - corr, 3)
  expect_identical(run(test = "closure", tests = "parametric", test_corr = truth), parametric)
  expect_false(identical(run(test = "closure", tests = "parametric", test_corr = diag(3)), parametric))

  # The closure test's own refusals, before any trial; its correlation is
  # called `test_corr` here.
  unknown_corr <- truth
  unknown_corr[1, 2] <- unknown_corr[2, 1] <- NA
  cases <- list(
    list(args = list(tests = "holm"), class = "varnel_error_value", msg = "`tests\\[1\\]` is \"holm\""),
    list(args = list(groups = list(1, 2)), class = "varnel_error_value", msg = "partition"),
    list(args = list(tests = "parametric", test_corr = 2), class = "varnel_error_corr", msg = "`test_corr` is 2"),
    list(args = list(tests = "parametric", test_corr = unknown_corr), class = "varnel_error_corr",
         msg = "^`test_corr\\[\"H2\", \"H1\"\\]` is NA"),
    list(args = list(tests = "parametric", test_corr = `dimnames<-`(truth, list(letters[1:3], letters[1:3]))),
         class = "varnel_error_names", msg = "dimnames of `test_corr`")
  )
  for (case in cases) {
    args <- c(list(g, power = 0.8, n_sim = 10, test = "closure", progress = FALSE), case$args)
    expect_error(do.call(graph_power, args), case$msg, class = case$class, label = case$msg)
  }
})

test_that("an event-driven design is simulated patient by patient by a switch, and agrees with its normal approximation", {
  d <- design_events(
    enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = 700),
    endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
    hypotheses = list(OS = hypothesis_logrank("OS")),
    analyses = list(analysis_events(235, "OS"), analysis_events(335, "OS"))
  )
  g <- graph(1, matrix(0, 1, 1), names = "OS")
  set.seed(11)
  normal <- graph_power(g, d, n_sim = 4000, progress = FALSE)
  set.seed(11)
  patients <- graph_power(g, d, n_sim = 4000, simulation = "patients", progress = FALSE)
  expect_identical(patients$simulation, "patients")
  expect_identical(patients$events, d)
  est <- function(pw, measure) pw$table$estimate[pw$table$measure == measure][1]
  se <- function(pw, measure) pw$table$se[pw$table$measure == measure][1]
  # Both estimate the same power (0.90 by design), within 4 joint SEs.
  expect_lt(abs(est(patients, "power") - est(normal, "power")),
            4 * sqrt(se(patients, "power")^2 + se(normal, "power")^2))
  # Analyses at the events asked for, near the planned calendar times.
  ev <- patients$analyses[patients$analyses$measure == "events", ]
  expect_identical(ev$estimate, c(235, 335))
  times <- patients$analyses$estimate[patients$analyses$measure == "time"]
  expect_lt(max(abs(times - d$analyses$time)), 0.5)
  expect_output(print(patients), "patient by patient")
  set.seed(11)
  again <- graph_power(g, d, n_sim = 4000, simulation = "patients", progress = FALSE, threads = 2, chunk_size = 1500)
  expect_identical(again$table, patients$table)
  expect_error(graph_power(g, design(power = 0.8, names = "OS"), simulation = "patients"), class = "varnel_error_value")
  expect_error(graph_power(g, d, simulation = "patients", test = "closure"), class = "varnel_error_value")
  expect_error(graph_power(g, d, simulation = "mixed"), class = "varnel_error_value")
})
