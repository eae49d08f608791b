# Runs the test suite against the package installed in .lib and closes with
# one line "N passed, N failed, N skipped", counted over expectations.
suppressPackageStartupMessages(library(testthat))
# Snapshot tests run here (testthat skips them only on CRAN).
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")

results <- testthat::test_dir(
  "tests/testthat",
  package = "varnel",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE,
  stop_on_warning = FALSE
)

outcome <- unlist(lapply(results, function(test) {
  vapply(test$results, function(e) {
    if (inherits(e, "expectation_success")) "passed"
    else if (inherits(e, "expectation_skip")) "skipped"
    else if (inherits(e, "expectation_warning")) "warned"
    else "failed"
  }, character(1))
}))
count <- function(what) sum(outcome == what)
cat(sprintf("%d passed, %d failed, %d skipped\n",
            count("passed"), count("failed"), count("skipped")))
quit(status = if (count("failed") > 0) 1 else 0)
