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
