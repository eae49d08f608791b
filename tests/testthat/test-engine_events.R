# Graphs tested on patient-level event-driven trials (R/engine_events.R,
# src/test_events.cpp): native boundaries against the mvtnorm-based ones,
# the native procedure against the R procedure with the boundaries of each
# trial's observed information, the family-wise error rate, and exact
# reproducibility.

test_that("boundaries at information of their own equal the oracle's; nothing to spend means Inf", {
  # Spending fractions and information apart (observed information):
  # the native routine against mvtnorm's recursion on the same increments.
  s <- c(0.3, 0.55, 1)
  info <- c(95, 180, 310)
  for (level in c(0.025, 0.001)) {
    inc <- diff(c(0, varnel:::spent_at(spend_obrien_fleming(), level, s)))
    native <- varnel:::gs_boundary_sets(cbind(inc, inc), cbind(info, info * 2))
    expect_identical(native$z[, 1], native$z[, 2])
    expect_lt(max(abs(native$z[, 1] - oracle_boundaries(spend_obrien_fleming(), level, s, info))), 1e-8)
  }
  b <- varnel:::gs_boundary_sets(cbind(diff(c(0, varnel:::spent_at(spend_obrien_fleming(), 0.025, c(0.5, 0.5, 1))))),
                                 cbind(c(0.5, 0.6, 1)))
  expect_identical(b$z[2, 1], Inf)
  expect_equal(b$z[c(1, 3), 1], oracle_gs_boundaries(spend_obrien_fleming(), c(0.5, 1), 0.025)$z, tolerance = 1e-12)
})

four_graph <- function() {
  graph(c(PFS_S = 0.2, PFS_F = 0.8, OS_S = 0, OS_F = 0),
        rbind(c(0, 0.5, 0.5, 0), c(0.5, 0, 0, 0.5), c(0, 0, 0, 1), c(0, 0, 1, 0)))
}

# PFS and OS with three analyses: PFS tested at the first two, OS at all
# three (so OS's boundaries need the recursion beyond the bivariate tail).
event_model_three <- function() {
  model <- event_model_pfs_os(hr_pfs = c(0.75, 0.9), hr_os = c(0.8, 0.95))
  model$analyses <- data.frame(endpoint = c("PFS", "PFS", "OS"), population = I(list(1:2, 1:2, 1:2)),
                               events = c(300, 450, 330), time = NA, combine = "later",
                               follow_up = c(NA, NA, 3), gap = c(NA, 3, 6))
  model$tested <- cbind(TRUE, TRUE, c(FALSE, FALSE, TRUE, TRUE))
  model
}

test_that("the native procedure equals the R procedure trial by trial: any spending, both informations, look-back", {
  g <- graph(c(PFS_S = 0.3, PFS_F = 0.7, OS_S = 0, OS_F = 0),
             rbind(c(0, 0.5, 0.5, 0), c(0.5, 0, 0, 0.5), c(0, 0, 0, 1), c(0, 0, 1, 0)))
  m <- 4
  designs <- list(
    list(model = event_model_pfs_os(hr_pfs = c(0.75, 0.9), hr_os = c(0.8, 0.95)), n = 40,
         planned = cbind(c(180, 450, 120, 300), c(200, 500, 135, 330))),
    list(model = event_model_three(), n = 12,
         planned = cbind(c(120, 300, 60, 150), c(180, 450, 100, 240), c(200, 500, 135, 330)))
  )
  cases <- expand.grid(design = 1:2, observed = c(TRUE, FALSE), look_back = c(FALSE, TRUE), custom = c(FALSE, TRUE))
  cases <- cases[cases$design == 1 | (cases$observed & cases$custom), ]
  late <- spend_custom(function(level, t) level * t^2.5, "t^2.5")
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    d <- designs[[case$design]]
    model <- varnel:::check_event_model(d$model)
    drawn <- varnel:::draw_event_trials(c(5, 6, 7, 8), 0, d$n, varnel:::event_native_model(model))
    K <- ncol(model$tested)
    weights <- varnel:::sequential_procedure(g, list(m = m, K = K), 0.025)$weights
    spending <- if (case$custom) list(late, spend_pocock(), late, spend_obrien_fleming()) else spend_obrien_fleming()
    per <- if (inherits(spending, "varnel_spending")) rep(list(spending), m) else spending
    information <- if (case$observed) "observed" else "planned"
    test <- varnel:::event_trials_tester(spending, names(g$weights), model$tested, d$planned, weights, 0.025,
                                         information, case$look_back, 2L)
    found <- test(drawn)
    expect_true(any(found > 0) && any(found == 0))
    for (r in seq_len(d$n)) {
      z <- matrix(drawn$z[r, ], K, m, byrow = TRUE)
      ev <- matrix(drawn$events[r, ], K, m, byrow = TRUE)
      threshold <- function(state, k) {
        vapply(seq_len(m), function(j) {
          w <- weights[state + 1, j]
          if (w == 0 || !model$tested[j, k] || is.na(z[k, j])) return(Inf)
          at <- which(model$tested[j, ] & !is.na(z[, j]))
          last <- max(which(model$tested[j, ]))
          s <- if (case$observed) ifelse(at == last, 1, pmin(ev[at, j] / d$planned[j, last], 1)) else d$planned[j, at] / d$planned[j, last]
          I <- if (case$observed) ev[at, j] else d$planned[j, at]
          oracle_boundaries(per[[j]], 0.025 * w, s, I)[match(k, at)]
        }, numeric(1))
      }
      values <- lapply(seq_len(K), function(k) matrix(z[k, ], 1))
      ref <- varnel:::sequential_core(values, function(state, k) matrix(threshold(state, k), 1), 2L^(0:3),
                                      crosses = `>`, look_back = case$look_back)
      ref[is.na(ref)] <- 0L
      expect_identical(found[r, ], as.vector(ref), info = sprintf("case %d, trial %d", i, r))
    }
  }
})

test_that("look-back rejects more, never less, and changes nothing without a growing level", {
  # PFS is tested once, at the first analysis; OS passes its level to PFS
  # when rejected at the second, where look-back can reject PFS on its
  # first statistic.
  model <- event_model_pfs_os(hr_pfs = c(0.8, 0.85), hr_os = c(0.75, 0.8))
  planned <- cbind(c(180, 450, 120, 300), c(200, 500, 135, 330))
  holm4 <- graph(c(PFS_S = 0.25, PFS_F = 0.25, OS_S = 0.25, OS_F = 0.25), (matrix(1, 4, 4) - diag(4)) / 3)
  run <- function(look_back) {
    set.seed(21)
    varnel:::simulate_event_power(model, holm4, n_sim = 600, threads = 2L, planned = planned,
                                  look_back = look_back)$table
  }
  without <- run(FALSE)
  with <- run(TRUE)
  power <- function(tab) tab$estimate[tab$measure == "power"]
  expect_true(all(power(with) >= power(without)))
  expect_gt(sum(power(with)), sum(power(without)))
  one <- graph(c(H1 = 1), matrix(0, 1, 1))
  single <- lapply(c(FALSE, TRUE), function(lb) {
    set.seed(2)
    varnel:::simulate_event_power(event_model_os(), one, n_sim = 300, planned = matrix(c(235, 335), 1), look_back = lb)$table
  })
  expect_identical(single[[1]], single[[2]])
})

test_that("the family-wise error rate under the global and a partial null is at most alpha", {
  # Global null: hazard ratios 1 everywhere. Partial null: no effect in S
  # (PFS_S, OS_S true nulls), an effect outside S only.
  # The last case: a user's spending function with look-back, on Holm's
  # graph (OS passes level to PFS, tested only at the first analysis, so
  # look-back can reject PFS at the second).
  late <- spend_custom(function(level, t) level * t^2, "t^2")
  holm4 <- graph(c(PFS_S = 0.25, PFS_F = 0.25, OS_S = 0.25, OS_F = 0.25), (matrix(1, 4, 4) - diag(4)) / 3)
  cases <- list(list(pfs = c(1, 1), os = c(1, 1), nulls = 1:4, spending = spend_obrien_fleming(), look_back = FALSE),
                list(pfs = c(1, 0.6), os = c(1, 0.7), nulls = c(1, 3), spending = spend_obrien_fleming(), look_back = FALSE),
                list(pfs = c(1, 0.6), os = c(1, 0.7), nulls = c(1, 3), spending = late, look_back = TRUE, graph = holm4))
  for (case in cases) {
    model <- event_model_pfs_os(hr_pfs = case$pfs, hr_os = case$os)
    set.seed(3)
    r <- varnel:::simulate_event_power(model, if (is.null(case$graph)) four_graph() else case$graph, n_sim = 6000,
                                       threads = 2L, spending = case$spending,
                                       look_back = case$look_back,
                                       success = list(fwer = function(x) rowSums(x[, case$nulls, drop = FALSE]) > 0))
    fwer <- r$table[r$table$measure == "fwer", ]
    expect_lt(fwer$estimate, 0.025 + 3 * sqrt(0.025 * 0.975 / 6000))
  }
})

test_that("results are identical for 1, 2 and 7 threads and any chunk size", {
  model <- event_model_pfs_os()
  holm4 <- graph(c(PFS_S = 0.25, PFS_F = 0.25, OS_S = 0.25, OS_F = 0.25), (matrix(1, 4, 4) - diag(4)) / 3)
  run <- function(threads, chunk) {
    set.seed(9)
    varnel:::simulate_event_power(model, list(A = four_graph(), B = holm4),
                                  n_sim = 300, threads = threads, chunk_size = chunk,
                                  planned = cbind(c(180, 450, 120, 300), c(200, 500, 135, 330)))
  }
  one <- run(1L, NULL)
  for (case in list(c(2L, 50L), c(7L, 299L), c(2L, 1L))) {
    other <- run(case[1], case[2])
    expect_identical(other$table, one$table)
    expect_identical(other$analyses, one$analyses)
  }
  expect_true(all(c("power", "power by analysis 1", "stopped by analysis 1", "analyses", "duration") %in% one$table$measure))
  set.seed(9)
  with_corr <- varnel:::simulate_event_power(model, four_graph(), n_sim = 300, threads = 2L, chunk_size = 70L,
                                             planned = cbind(c(180, 450, 120, 300), c(200, 500, 135, 330)),
                                             correlation = TRUE)
  set.seed(9)
  drawn <- varnel:::draw_event_trials(varnel:::trial_key(), 0, 300, varnel:::event_native_model(varnel:::check_event_model(model)))
  expect_equal(with_corr$correlation, cor(round(drawn$z * 1024), use = "pairwise.complete.obs"), tolerance = 1e-12)
  expect_true(any(grepl("B - A", one$table$graph)))
  # A user's spending function with look-back, on observed information.
  late <- spend_custom(function(level, t) level * t^2.5, "t^2.5")
  custom <- lapply(list(c(1L, 300L), c(2L, 37L), c(7L, 101L)), function(case) {
    set.seed(10)
    varnel:::simulate_event_power(model, four_graph(), n_sim = 300, threads = case[1], chunk_size = case[2],
                                  spending = late, look_back = TRUE,
                                  planned = cbind(c(180, 450, 120, 300), c(200, 500, 135, 330)))$table
  })
  expect_identical(custom[[2]], custom[[1]])
  expect_identical(custom[[3]], custom[[1]])
})

test_that("power of one endpoint agrees with the normal approximation of its design", {
  # OS, hr 0.7, 335 events, O'Brien-Fleming interim at 235: 90% power by
  # Schoenfeld's approximation; the simulated interim and final events are
  # exactly the triggers.
  set.seed(4)
  r <- varnel:::simulate_event_power(event_model_os(), graph(c(H1 = 1), matrix(0, 1, 1)), n_sim = 4000,
                                     threads = 2L, planned = matrix(c(235, 335), 1))
  power <- r$table[r$table$measure == "power", ]
  expect_lt(abs(power$estimate - 0.90), 4 * power$se + 0.01)
  ev <- r$analyses[r$analyses$measure == "events", ]
  expect_identical(ev$estimate, c(235, 335))
})

test_that("bad spending and mismatched names are refused with classed errors", {
  model <- event_model_os()
  g <- graph(c(H1 = 1), matrix(0, 1, 1))
  expect_error(varnel:::simulate_event_power(model, g, n_sim = 10, spending = spend_custom(function(l, t) l * (1 - t))),
               "non-decreasing", class = "varnel_error_value")
  expect_error(varnel:::simulate_event_power(model, g, n_sim = 10, spending = list(spend_pocock(), spend_pocock())),
               class = "varnel_error_type")
  expect_error(varnel:::simulate_event_power(model, g, n_sim = 10, spending = list(H2 = spend_pocock())),
               class = "varnel_error_names")
  expect_error(varnel:::simulate_event_power(model, graph(c(H2 = 1), matrix(0, 1, 1)), n_sim = 10),
               class = "varnel_error_names")
  expect_error(varnel:::simulate_event_power(model, g, n_sim = 10, planned = matrix(c(335, 235), 1)),
               "planned", class = "varnel_error_value")
  expect_error(varnel:::simulate_event_power(model, g, n_sim = 10, information = "both"),
               class = "varnel_error_value")
  expect_error(varnel:::simulate_event_power(model, g, n_sim = 10, look_back = NA), class = "varnel_error_type")
})

test_that("a user's spending function gives the numbers of the same built-in family", {
  g <- graph(c(H1 = 1), matrix(0, 1, 1))
  of <- spend_obrien_fleming()
  mine <- spend_custom(function(level, t) of$fn(level, t), "mine")
  run <- function(spending) {
    set.seed(8)
    varnel:::simulate_event_power(event_model_os(), g, n_sim = 400, spending = spending, planned = matrix(c(235, 335), 1))$table
  }
  expect_identical(run(mine), run(of))
})

test_that("the native routines refuse increments, levels and events they cannot use", {
  f <- matrix(c(0.5, 1))
  for (inc in list(c(NaN, 0.01), c(-1e-3, 0.01), c(1, 0))) {
    expect_error(varnel:::gs_boundary_sets(cbind(inc), f), "increments must lie", label = format(inc))
  }
  expect_error(varnel:::gs_boundary_sets(cbind(c(0.01, 0.01)), cbind(c(0, 1))), "information must be")
  z <- matrix(2, 3, 2)
  ev <- matrix(10L, 3, 2)
  w <- matrix(c(0, 1), 2, 1)
  args <- function(levels = matrix(0.025), spent = matrix(0, 11, 1), events = ev) {
    list(z, events, matrix(TRUE, 1, 2), c(10, 20), w, 0.025, 1L, levels, spent, 0L, 1L, -1L)
  }
  call <- function(a) do.call(varnel:::test_event_trials, a)
  expect_identical(dim(call(args())$analysis), c(3L, 1L))
  expect_error(call(args(levels = matrix(0.0125))), "levels must hold")
  expect_error(call(args(spent = matrix(0, 10, 1))), "events must lie")
  expect_error(call(args(events = matrix(-1L, 3, 2))), "events must lie")
  expect_error(call(args(spent = matrix(2, 11, 1))), "spent must lie")
  expect_error(call(args(levels = matrix(c(0.025, 0.01), 1))), "increase")
})


test_that("graph_power() simulates a design with a user's spending and look-back patient by patient", {
  late <- spend_custom(function(level, t) level * t^2, "t^2")
  make <- function(look_back) {
    design_events(
      enrollment = enroll_piecewise(c(10, 30), c(4, Inf), n_max = 500),
      endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.75, dropout = 0.05),
      hypotheses = list(A = hypothesis_logrank("OS", spending = late),
                        B = hypothesis_logrank("OS", analyses = 2, spending = spend_pocock())),
      analyses = list(analysis_events(150, "OS"), analysis_events(250, "OS")),
      look_back = look_back
    )
  }
  g <- graph(c(A = 0.5, B = 0.5), rbind(c(0, 1), c(1, 0)))
  run <- function(look_back, threads = 1L, chunk_size = NULL) {
    set.seed(12)
    graph_power(g, make(look_back), n_sim = 1500, simulation = "patients", progress = FALSE,
                threads = threads, chunk_size = chunk_size)$table
  }
  without <- run(FALSE)
  with <- run(TRUE)
  expect_identical(run(TRUE, 2L, 400L), with)
  power <- function(tab, h) tab$estimate[tab$measure == "power" & tab$hypothesis == h]
  # A is tested at both analyses; B only at the second, where its rejection
  # doubles A's level: look-back may then reject A on its first statistic.
  expect_gte(power(with, "A"), power(without, "A"))
  expect_gte(power(with, "B"), power(without, "B"))
})

test_that("the engine runs patient-level trials in its chunks with progress, and alone", {
  model <- event_model_os()
  g <- graph(c(H1 = 1), matrix(0, 1, 1))
  done <- 0
  withr::local_seed(5)
  withCallingHandlers(
    varnel:::simulate_event_power(model, g, n_sim = 250, chunk_size = 100L, planned = matrix(c(235, 335), 1),
                                  progress = TRUE),
    progression = function(c) if (identical(c$type, "update")) done <<- done + c$amount
  )
  expect_identical(done, 250)
  plan <- varnel:::event_plan(varnel:::check_event_model(model), "H1", 0.025, planned = matrix(c(235, 335), 1))
  event <- varnel:::make_tester(g, 0.025, varnel:::test_setup(patients = plan$setup))
  expect_identical(event[c("kind", "runs", "routine")], list(kind = "events", runs = "event patterns", routine = "test_event_trials"))
  shortcut <- varnel:::make_tester(g, 0.025, varnel:::test_setup())
  expect_error(varnel:::engine_path(list(event, shortcut)), class = "varnel_error_value")
  expect_error(varnel:::simulate_tally(design(power = 0.8, names = "H1"), list(event), list(), 10, NULL),
               class = "varnel_error_value")
  expect_error(event$test(matrix(0.1, 2, 1)), class = "varnel_error_value")
})
