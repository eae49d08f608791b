# size_events(): accrual, patients and events solved for target powers,
# against rpact's accrual for the OS design, and constraints that cannot
# be met.

os_parts <- function(n_max = 600, analyses = list(analysis_events(fraction = 0.7, endpoint = "OS"),
                                                 analysis_time(follow_up = 6))) {
  design_events(
    enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = n_max),
    endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
    hypotheses = list(OS = hypothesis_logrank("OS")),
    analyses = analyses
  )
}

test_that("the accrual duration of the OS design is rpact's", {
  sized <- size_events(os_parts(), power = 0.9)
  # rpact 3.3.4: accrual 27.1026617 months, 693.07985 patients
  expect_equal(sized$size$value, 27.1026617301, tolerance = 1e-6)
  expect_equal(sized$model$enrollment$n_max, 693.0798519028, tolerance = 1e-6)
  expect_equal(sized$analyses$time[2] - sized$accrual, 6, tolerance = 1e-9)
  expect_true(sized$size$met)
  expect_equal(unname(sized$size$achieved), 0.9, tolerance = 1e-6)
})

test_that("patients and events are solved to the target power", {
  by_events <- list(analysis_events(200, "OS"), analysis_events(300, "OS"))
  cases <- list(
    list(solve = "patients", design = os_parts(n_max = 800)),
    list(solve = "events", design = os_parts(n_max = 800, analyses = by_events))
  )
  for (cs in cases) {
    sized <- size_events(cs$design, power = 0.85, solve = cs$solve)
    expect_equal(sized$power$power, 0.85, tolerance = 1e-6)
  }
  # events: the final analysis needs Schoenfeld's fixed-design events times
  # the group sequential inflation; the interim keeps its 2/3 fraction
  sized <- size_events(os_parts(n_max = 800, analyses = by_events), power = 0.85, solve = "events")
  expect_equal(sized$events[1, 1] / sized$events[2, 1], 2 / 3, tolerance = 1e-9)
  # patients: the accrual duration is kept
  d <- os_parts(n_max = 800)
  sized <- size_events(d, power = 0.85, solve = "patients")
  expect_equal(sized$accrual, d$accrual, tolerance = 1e-9)
})

test_that("a constraint that cannot be met gives the closest design and says so", {
  expect_warning(sized <- size_events(os_parts(), power = 0.9, max_patients = 500), "cannot be reached")
  expect_false(sized$size$met)
  expect_equal(sized$model$enrollment$n_max, 500, tolerance = 1e-9)
  expect_lt(sized$size$achieved[[1]], 0.9)
  expect_error(size_events(os_parts(), power = 1.2), class = "varnel_error_value")
  expect_error(size_events(os_parts(), power = c(X = 0.9)), class = "varnel_error_names")
  expect_error(size_events(os_parts(), solve = "events"), class = "varnel_error_value")
  expect_error(size_events(list()), class = "varnel_error_type")
})
