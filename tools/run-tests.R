# Runs the test suite against the package installed in .lib and closes with
# one line "N passed, N failed, N skipped" counted over expectations.
suppressPackageStartupMessages(library(testthat))

results <- testthat::test_dir(
  "tests/testthat",
  package = "varnel",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE,
  stop_on_warning = FALSE
)

df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
passed <- sum(df$nb) - sum(df$failed) - skipped
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
