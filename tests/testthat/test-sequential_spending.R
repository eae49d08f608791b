# Spending functions: formulas, exact level at t = 1, checks of custom ones.

test_that("spending functions follow their formulas and spend exactly the level at t = 1", {
  t <- c(0.25, 0.5, 0.75)
  a <- 0.025
  cases <- list(
    list(spend_obrien_fleming(), 2 - 2 * pnorm(qnorm(1 - a / 2) / sqrt(t))),
    list(spend_pocock(), a * log(1 + (exp(1) - 1) * t)),
    list(spend_hwang_shih_decani(-4), a * (1 - exp(4 * t)) / (1 - exp(4))),
    list(spend_hwang_shih_decani(0), a * t),
    list(spend_power(3), a * t^3)
  )
  for (case in cases) {
    expect_equal(spending_values(case[[1]], a, t), case[[2]], tolerance = 1e-12)
    expect_identical(spending_values(case[[1]], a, 1), a)
    expect_identical(spending_values(case[[1]], 0, t), c(0, 0, 0))
  }
})

test_that("custom spending functions are checked where they are used", {
  linear <- spend_custom(function(level, t) level * t, "linear")
  expect_identical(spending_values(linear, 0.02, c(0.5, 1)), c(0.01, 0.02))
  decreasing <- spend_custom(function(level, t) level * (1 - t / 2))
  expect_error(spending_values(decreasing, 0.02, c(0.5, 0.9)), class = "varnel_error_value")
  too_much <- spend_custom(function(level, t) 2 * level * t)
  expect_error(spending_values(too_much, 0.02, c(0.8, 1)), class = "varnel_error_value")
  failing <- spend_custom(function(level, t) stop("no"))
  expect_error(spending_values(failing, 0.02, 0.5), "failed: no", class = "varnel_error_value")
  expect_error(spend_custom(3), class = "varnel_error_type")
  expect_error(spend_power(0), class = "varnel_error_value")
  expect_error(spend_hwang_shih_decani(Inf), class = "varnel_error_value")
  expect_error(spending_values("obf", 0.02, 0.5), class = "varnel_error_type")
  expect_error(spending_values(linear, 0.02, c(0, 1)), class = "varnel_error_value")
})

test_that("Hwang-Shih-DeCani spending holds for extreme and subnormal gamma", {
  t <- c(0.25, 0.5, 1)
  cases <- list(
    list(-800, 0.025 * exp(-800 * (1 - t)) * (-expm1(-800 * t)) / (-expm1(-800))),
    list(-709.9, 0.025 * exp(-709.9 * (1 - t)) * (-expm1(-709.9 * t)) / (-expm1(-709.9))),
    list(800, 0.025 * expm1(-800 * t) / expm1(-800)),
    list(1e-320, 0.025 * t),
    list(-1e-320, 0.025 * t),
    list(1e-9, 0.025 * t * (1 + 1e-9 * (1 - t) / 2))
  )
  for (case in cases) {
    got <- spending_values(spend_hwang_shih_decani(case[[1]]), 0.025, t)
    expect_equal(got, case[[2]], tolerance = 1e-14, label = format(case[[1]]))
    expect_false(is.unsorted(got))
  }
  # Where the formula is safe, its numbers are unchanged.
  expect_identical(spending_values(spend_hwang_shih_decani(-4), 0.025, 0.5), 0.025 * expm1(2) / expm1(4))
})

test_that("spending_values() takes fractions in any order", {
  s <- spend_obrien_fleming()
  expect_identical(spending_values(s, 0.025, c(1, 0.5, 0.75)), spending_values(s, 0.025, c(0.5, 0.75, 1))[c(3, 1, 2)])
  expect_error(spending_values(s, 0.025, c(0, 1)), "`t`", class = "varnel_error_value")
})
