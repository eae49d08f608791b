# Random arguments for every routine: a result of the documented shape or an
# R error, and the arguments untouched. VARNEL_FUZZ_CALLS sets the number of
# calls (the sanitizer run uses many more).

test_that("fuzzed calls of the graph routines return well-formed results or R errors", {
  calls <- as.integer(Sys.getenv("VARNEL_FUZZ_CALLS", "1200"))
  seed <- as.integer(Sys.getenv("VARNEL_FUZZ_SEED", "20261216"))
  problems <- run_fuzz(calls, seed)
  expect_identical(problems, character(0))
})

test_that("fuzzed calls of the simulation routines return well-formed results or R errors", {
  calls <- as.integer(Sys.getenv("VARNEL_FUZZ_CALLS", "1200"))
  seed <- as.integer(Sys.getenv("VARNEL_FUZZ_SEED", "20261216"))
  problems <- run_fuzz(calls %/% 3L, seed + 1L, fuzz_simulation_routines)
  expect_identical(problems, character(0))
})

test_that("fuzzed calls of the event-driven routines return well-formed results or R errors", {
  calls <- as.integer(Sys.getenv("VARNEL_FUZZ_CALLS", "1200"))
  seed <- as.integer(Sys.getenv("VARNEL_FUZZ_SEED", "20261216"))
  problems <- run_fuzz(calls %/% 3L, seed + 2L, fuzz_event_routines)
  expect_identical(problems, character(0))
})
