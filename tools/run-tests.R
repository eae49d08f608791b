# Runs the test suite against the package installed in .lib and closes with
# one line "N passed, N failed, N skipped", counted over expectations. Every
# warning raised during the tests is printed; one raised by the package's
# own code counts as a failure.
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

# A warning whose innermost frame is a function of the package.
from_package <- function(e) {
  trace <- e$trace
  if (is.null(trace) || !nrow(trace)) return(FALSE)
  identical(trace$namespace[nrow(trace)], "varnel")
}

for (test in results) {
  for (e in test$results) {
    if (!inherits(e, "expectation_warning")) next
    cat(sprintf(
      "Warning%s in %s, \"%s\": %s\n", if (from_package(e)) " from varnel" else "",
      test$file, test$test, conditionMessage(e)
    ))
  }
}

outcome <- unlist(lapply(results, function(test) {
  vapply(test$results, function(e) {
    if (inherits(e, "expectation_success")) "passed"
    else if (inherits(e, "expectation_skip")) "skipped"
    else if (inherits(e, "expectation_warning")) if (from_package(e)) "failed" else "warned"
    else "failed"
  }, character(1))
}))
count <- function(what) sum(outcome == what)
cat(sprintf("%d passed, %d failed, %d skipped\n",
            count("passed"), count("failed"), count("skipped")))
quit(status = if (count("failed") > 0) 1 else 0)
