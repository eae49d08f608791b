# Random arguments for every routine: a result of the documented shape or an
# R error, and the arguments untouched. VARNEL_FUZZ_CALLS sets the number of
# calls (the sanitizer run uses many more).

test_that("fuzzed calls of all six routines return well-formed results or R errors", {
  calls <- as.integer(Sys.getenv("VARNEL_FUZZ_CALLS", "1200"))
  seed <- as.integer(Sys.getenv("VARNEL_FUZZ_SEED", "20261216"))
  problems <- run_fuzz(calls, seed)
  expect_identical(problems, character(0))
})

test_that("fuzzed calls of the simulation routines return well-formed results or R errors", {
  calls <- as.integer(Sys.getenv("VARNEL_FUZZ_CALLS", "1200"))
  seed <- as.integer(Sys.getenv("VARNEL_FUZZ_SEED", "20261216"))
  problems <- run_fuzz(calls %/% 3L, seed + 1L, c("simulate_normal_trials", "simulate_shortcut_patterns", "simulate_sequential_patterns"))
  expect_identical(problems, character(0))
})

test_that("fuzzed calls of the event-driven routines return well-formed results or R errors", {
  calls <- as.integer(Sys.getenv("VARNEL_FUZZ_CALLS", "1200"))
  seed <- as.integer(Sys.getenv("VARNEL_FUZZ_SEED", "20261216"))
  problems <- run_fuzz(calls %/% 3L, seed + 2L, c("simulate_event_trials", "gs_boundary_sets", "test_event_trials"))
  expect_identical(problems, character(0))
})
