# Graphs tested on patient-level event-driven trials (R/engine_events.R,
# src/test_events.cpp): native boundaries against the mvtnorm-based ones,
# the native procedure against the R procedure with the boundaries of each
# trial's observed information, the family-wise error rate, and exact
# reproducibility.

test_that("native boundaries equal the mvtnorm boundaries (two analyses 1e-10, more 1e-8 on a grid of r = 96)", {
  spendings <- list(list(spend_obrien_fleming(), c(1, 0)), list(spend_pocock(), c(2, 0)),
                    list(spend_hwang_shih_decani(-4), c(3, -4)), list(spend_hwang_shih_decani(1), c(3, 1)),
                    list(spend_power(3), c(4, 3)))
  two <- list(c(0.7, 1), c(0.05, 1), c(0.5, 1), c(0.95, 1))
  more <- list(c(0.3, 0.6, 1), c(0.25, 0.5, 0.75, 1))
  for (sp in spendings) for (level in c(0.025, 0.0125, 0.001)) {
    for (t in two) {
      native <- varnel:::gs_boundary_sets(sp[[2]], level, cbind(t), cbind(t), 64L)
      ref <- varnel:::gs_boundaries(sp[[1]], t, level)
      expect_equal(native$z[, 1], ref$z, tolerance = 1e-10)
    }
    for (t in more) {
      native <- varnel:::gs_boundary_sets(sp[[2]], level, cbind(t), cbind(t), 96L)
      expect_lt(max(abs(native$z[, 1] - varnel:::gs_boundaries(sp[[1]], t, level)$z)), 1e-8)
    }
  }
  # Nothing new to spend: Inf, and the next analysis integrates past it.
  b <- varnel:::gs_boundary_sets(c(1, 0), 0.025, cbind(c(0.5, 0.5, 1)), cbind(c(0.5, 0.6, 1)), 64L)
  expect_identical(b$z[2, 1], Inf)
  expect_equal(b$z[c(1, 3), 1], varnel:::gs_boundaries(spend_obrien_fleming(), c(0.5, 1), 0.025)$z, tolerance = 1e-10)
})

# Boundaries with spending fractions s and information I of their own, by
# the recursion of R/boundaries.R (mvtnorm).
oracle_boundaries <- function(spending, level, s, I) {
  spent <- varnel:::spent_at(spending, level, s)
  increment <- diff(c(0, spent))
  z <- rep(Inf, length(s))
  for (k in seq_along(s)) {
    if (!(increment[k] > 0)) next
    prior <- which(is.finite(z[seq_len(k - 1L)]))
    z[k] <- if (!length(prior)) qnorm(increment[k], lower.tail = FALSE) else {
      varnel:::gs_next_boundary(z[prior], I[c(prior, k)] / I[k], increment[k], spent[k])
    }
  }
  z
}

test_that("the native procedure with observed-information boundaries equals the R procedure trial by trial", {
  model <- varnel:::check_event_model(event_model_pfs_os(hr_pfs = c(0.75, 0.9), hr_os = c(0.8, 0.95)))
  native <- varnel:::event_native_model(model)
  drawn <- varnel:::draw_event_trials(c(5, 6, 7, 8), 0, 60, native)
  m <- 4
  planned <- cbind(c(180, 450, 120, 300), c(200, 500, 135, 330))
  g <- graph(c(PFS_S = 0.3, PFS_F = 0.7, OS_S = 0, OS_F = 0),
             rbind(c(0, 0.5, 0.5, 0), c(0.5, 0, 0, 0.5), c(0, 0, 0, 1), c(0, 0, 1, 0)))
  splan <- list(m = m, K = 2)
  weights <- varnel:::sequential_procedure(g, splan, 0.025)$weights
  for (observed in c(1L, 0L)) {
    found <- varnel:::test_event_trials(drawn$z, drawn$events, model$tested, matrix(c(1, 0), m, 2, byrow = TRUE),
                                        planned, weights, 0.025, observed, 64L, 2L, -1L)$analysis
    expect_true(any(found > 0) && any(found == 0))
    for (i in seq_len(nrow(drawn$z))) {
      z <- matrix(drawn$z[i, ], 2, m, byrow = TRUE)
      d <- matrix(drawn$events[i, ], 2, m, byrow = TRUE)
      threshold <- function(state, k) {
        vapply(seq_len(m), function(j) {
          w <- weights[state + 1, j]
          if (w == 0 || !model$tested[j, k]) return(Inf)
          at <- which(model$tested[j, ])
          last <- max(at)
          s <- if (observed == 1L) ifelse(at == last, 1, pmin(d[at, j] / planned[j, last], 1)) else planned[j, at] / planned[j, last]
          I <- if (observed == 1L) d[at, j] else planned[j, at]
          oracle_boundaries(spend_obrien_fleming(), 0.025 * w, s, I)[match(k, at)]
        }, numeric(1))
      }
      values <- lapply(1:2, function(k) matrix(z[k, ], 1))
      ref <- varnel:::sequential_core(values, function(state, k) matrix(threshold(state, k), 1), 2L^(0:3), crosses = `>`)
      ref[is.na(ref)] <- 0L
      expect_identical(found[i, ], as.vector(ref), info = sprintf("trial %d, observed %d", i, observed))
    }
  }
})

four_graph <- function() {
  graph(c(PFS_S = 0.2, PFS_F = 0.8, OS_S = 0, OS_F = 0),
        rbind(c(0, 0.5, 0.5, 0), c(0.5, 0, 0, 0.5), c(0, 0, 0, 1), c(0, 0, 1, 0)))
}

test_that("the family-wise error rate under the global and a partial null is at most alpha", {
  # Global null: hazard ratios 1 everywhere. Partial null: no effect in S
  # (PFS_S, OS_S true nulls), an effect outside S only.
  for (case in list(list(pfs = c(1, 1), os = c(1, 1), nulls = 1:4), list(pfs = c(1, 0.6), os = c(1, 0.7), nulls = c(1, 3)))) {
    model <- event_model_pfs_os(hr_pfs = case$pfs, hr_os = case$os)
    set.seed(3)
    r <- varnel:::simulate_event_power(model, four_graph(), n_sim = 6000, threads = 2L,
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

test_that("unsupported spending and mismatched names are refused with classed errors", {
  model <- event_model_os()
  g <- graph(c(H1 = 1), matrix(0, 1, 1))
  expect_error(varnel:::simulate_event_power(model, g, n_sim = 10, spending = spend_custom(function(l, t) l * t)),
               "built-in", class = "varnel_error_value")
  expect_error(varnel:::simulate_event_power(model, graph(c(H2 = 1), matrix(0, 1, 1)), n_sim = 10),
               class = "varnel_error_names")
  expect_error(varnel:::simulate_event_power(model, g, n_sim = 10, planned = matrix(c(335, 235), 1)),
               "planned", class = "varnel_error_value")
  expect_error(varnel:::simulate_event_power(model, g, n_sim = 10, information = "both"),
               class = "varnel_error_value")
})

test_that("a spending type that is not a whole number in 1:4 is refused before it is used", {
  f <- matrix(c(0.5, 1))
  for (type in c(NaN, NA, Inf, -1e300, 1e300, 2.5, 5)) {
    expect_error(varnel:::gs_boundary_sets(c(type, 0), 0.025, f, f, 16L), "spending must be a type", label = format(type))
  }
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
