# Event-driven trials drawn patient by patient (src/simulate_events.cpp):
# against a plain R oracle on the same patients, survival::survdiff, the
# closed forms of expected events, the normal approximation of the log-rank
# statistic, and across threads and chunks.

native_of <- function(model) varnel:::event_native_model(varnel:::check_event_model(model))
key <- c(11, 22, 33, 44)

# Event times crowded within a relative 10^-6 of 10 months (no hazard
# before 10, a huge one after): the native sort of times on study finishes
# such runs with its comparison sort. (survdiff is left out there: Surv()
# rounds times closer than about 1e-8 relative into ties.)
crowded_model <- function() {
  model <- event_model_os()
  model$cuts <- c(0, 10)
  model$endpoints[[1]]$hazard <- array(c(0, 1e7, 0, 1e7), c(2, 2, 1))
  model$endpoints[[1]]$dropout <- array(0.004, c(2, 2))
  model
}

test_that("analysis times, events and log-rank z equal the R oracle and survdiff on the same patients", {
  cases <- list(
    list(model = crowded_model(), n = 2, survdiff = FALSE),
    list(model = event_model_os(), n = 3),
    list(model = event_model_os(arrivals = "poisson", allocation = "bernoulli"), n = 2),
    list(model = event_model_pfs_os(), n = 3),
    list(model = event_model_pfs_os(stratified = FALSE, arrivals = "poisson"), n = 2)
  )
  for (case in cases) {
    model <- varnel:::check_event_model(case$model)
    drawn <- varnel:::draw_event_trials(key, 5, case$n, native_of(model), patients = TRUE)
    m <- nrow(model$hypotheses)
    for (i in seq_len(case$n)) {
      pt <- drawn$trials[[i]]
      times <- oracle_event_times(pt, model)
      expect_identical(drawn$time[i, ], times)
      expect_identical(drawn$patients[i, ], vapply(times, function(t) sum(pt$entry <= t), integer(1)))
      for (k in seq_along(times)) for (h in seq_len(m)) {
        d <- oracle_event_data(pt, model, h, times[k])
        col <- (k - 1) * m + h
        expect_identical(unname(drawn$events[i, col]), as.integer(sum(d$status)))
        if (!model$tested[h, k]) {
          expect_true(is.na(drawn$z[i, col]))
          next
        }
        strat <- model$hypotheses$stratified[h]
        expect_equal(drawn$z[i, col], oracle_logrank(d, strat), tolerance = 1e-10, ignore_attr = TRUE)
        if (isFALSE(case$survdiff)) next
        strata <- survival::strata  # found by name as survdiff's special
        fit <- if (strat) {
          survival::survdiff(survival::Surv(time, status) ~ arm + strata(stratum), data = d)
        } else {
          survival::survdiff(survival::Surv(time, status) ~ arm, data = d)
        }
        by_group <- function(x) if (is.matrix(x)) rowSums(x) else x  # groups x strata when stratified
        z <- (by_group(fit$exp)[2] - by_group(fit$obs)[2]) / sqrt(fit$var[2, 2])
        expect_equal(drawn$z[i, col], z, tolerance = 1e-10, ignore_attr = TRUE)
      }
    }
  }
})

test_that("the patients follow the model: blocks balanced, strata, illness-death order, enrollment", {
  model <- varnel:::check_event_model(event_model_pfs_os())
  drawn <- varnel:::draw_event_trials(key, 0, 2, native_of(model), patients = TRUE)
  pt <- drawn$trials[[1]]
  blocks <- split(pt$arm, (seq_along(pt$arm) - 1) %/% 4)
  expect_true(all(vapply(blocks, sum, numeric(1)) == 2))
  # Dropout is drawn per endpoint; where both events are observed, PFS
  # comes first, and a death without progression ends both at once.
  both <- pt$event[, 1] == 1 & pt$event[, 2] == 1
  expect_true(all(pt$time[both, 1] <= pt$time[both, 2]))
  expect_true(any(pt$time[both, 1] == pt$time[both, 2]) && any(pt$time[both, 1] < pt$time[both, 2]))
  expect_identical(pt$entry[1:3], c(0.05, 0.15, 0.25))
  expect_identical(length(pt$entry), 900L)
  expect_true(all(pt$stratum %in% 1:2))
})

test_that("draws are identical for 1, 2 and 7 threads, any grain and any split into calls", {
  native <- native_of(event_model_pfs_os(arrivals = "poisson"))
  one <- varnel:::draw_event_trials(key, 0, 60, native, threads = 1L)
  for (threads in c(2L, 7L)) for (grain in c(-1L, 1L, 7L)) {
    expect_identical(varnel:::draw_event_trials(key, 0, 60, native, threads = threads, grain = grain), one)
  }
  a <- varnel:::draw_event_trials(key, 0, 25, native, threads = 2L)
  b <- varnel:::draw_event_trials(key, 25, 35, native, threads = 2L)
  expect_identical(rbind(a$z, b$z), one$z)
  expect_identical(rbind(a$events, b$events), one$events)
  expect_identical(rbind(a$time, b$time), one$time)
})

test_that("expected events at a calendar time match the closed form within Monte Carlo error", {
  # Exponential events (rate lam, hr) and dropout (mu), fixed entries e_i:
  # E[events by T] = sum_i h / (h + mu) (1 - exp(-(h + mu) (T - e_i))),
  # h = lam or hr * lam by arm, half the patients on each arm (blocks of 4,
  # 700 patients: exactly 350 per arm).
  model <- event_model_os()
  model$analyses <- data.frame(time = c(20, 30))
  model <- varnel:::check_event_model(model)
  drawn <- varnel:::draw_event_trials(key, 0, 4000, native_of(model), threads = 2L)
  lam <- log(2) / 14
  mu <- -log(0.95) / 12
  rate <- c(5, 15, 30)
  ends <- c(0, 3, 6)
  lambda_inverse <- function(x) {
    cum <- c(0, 15, 60)
    p <- findInterval(x, cum)
    ends[p] + (x - cum[p]) / rate[p]
  }
  entry <- lambda_inverse(seq_len(700) - 0.5)
  expected <- function(T) {
    e <- entry[entry <= T]
    sum(vapply(c(lam, 0.7 * lam), function(h) sum(h / (h + mu) * (1 - exp(-(h + mu) * (T - e)))) / 2, numeric(1)))
  }
  for (k in 1:2) {
    ev <- drawn$events[, k]
    expect_lt(abs(mean(ev) - expected(c(20, 30)[k])), 4 * sd(ev) / sqrt(length(ev)))
  }
  expect_identical(unique(drawn$time[, 1]), 20)
})

test_that("the log-rank z has the mean and variance of the normal approximation at large n", {
  # Under the null z is standard normal; under hr = 0.7 with 1:1 and d
  # events its mean is close to sqrt(d / 4) * -log(0.7) (Schoenfeld).
  for (hr in c(1, 0.7)) {
    model <- event_model_os(hr = hr, n_max = 1400, events = c(300, 600))
    drawn <- varnel:::draw_event_trials(key, 0, 3000, native_of(model), threads = 2L)
    for (k in 1:2) {
      z <- drawn$z[, k]
      d <- c(300, 600)[k]
      target <- sqrt(d / 4) * -log(hr)
      expect_lt(abs(mean(z) - target), 4 / sqrt(length(z)) + 0.02 * target)
      expect_lt(abs(var(z) - 1), 4 * sqrt(2 / length(z)))
    }
    expect_equal(cor(drawn$z[, 1], drawn$z[, 2]), sqrt(300 / 600), tolerance = 0.05)
  }
})

test_that("a trial that never reaches its events takes the time of its last event", {
  model <- event_model_os(n_max = 40, events = c(30, 100))
  model <- varnel:::check_event_model(model)
  drawn <- varnel:::draw_event_trials(key, 0, 3, native_of(model), patients = TRUE)
  for (i in 1:3) {
    pt <- drawn$trials[[i]]
    expect_identical(unname(drawn$time[i, 2]), max((pt$entry + pt$time[, 1])[pt$event[, 1] == 1]))
    expect_identical(unname(drawn$events[i, 2]), sum(pt$event[, 1]))
  }
})

test_that("event models are checked with classed errors naming the field", {
  base <- event_model_os()
  cases <- list(
    list(function(m) { m$enrollment$rate <- -1; m }, "value", "enrollment\\$rate"),
    list(function(m) { m$ratio <- 0; m }, "value", "ratio"),
    list(function(m) { m$block <- 3L; m }, "value", "block"),
    list(function(m) { m$strata <- c(0.5, 0.6); m }, "value", "strata"),
    list(function(m) { m$hypotheses$endpoint <- "PFS"; m }, "names", "endpoint"),
    list(function(m) { m$populations <- list(2L); m }, "value", "populations"),
    list(function(m) { m$analyses$events[2] <- NA; m }, "value", "analyses\\[2, \\]"),
    list(function(m) { m$endpoints[[1]]$hazard <- array(-1, c(1, 2, 1)); m }, "value", "hazard"),
    list(function(m) { m$tested <- matrix(FALSE, 1, 2); m }, "value", "tested"),
    list(function(m) 1, "type", "model")
  )
  for (case in cases) {
    expect_error(varnel:::check_event_model(case[[1]](base)), case[[3]], class = paste0("varnel_error_", case[[2]]))
  }
})
