# design_events(): the single-hypothesis OS design against rpact, the event
# model handed to the patient-level simulation, spending over the analyses
# a hypothesis is tested at, correlations against a patient-level
# simulation of log-rank statistics, and the design in the engine.

os_design <- function(n_max = 693.0798519028, futility = NULL) {
  design_events(
    enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = n_max),
    endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
    hypotheses = list(OS = hypothesis_logrank("OS", futility = futility)),
    analyses = list(analysis_events(fraction = 0.7, endpoint = "OS"), analysis_time(follow_up = 6))
  )
}

# Two populations (subgroup S of prevalence 0.4 in F) x PFS/OS from one
# illness-death model; PFS tested at the first analysis, OS at both.
four_hypotheses <- function(pfs_hr = c(S = 0.6, "not S" = 0.8), os_hr = c(S = 0.7, "not S" = 0.85),
                            graph = NULL, stratified = TRUE, n_max = 800, events = c(450, 400)) {
  design_events(
    enrollment = enroll_piecewise(c(10, 30), c(4, Inf), n_max = n_max),
    populations = populations_nested(0.4),
    endpoints = endpoint_illness_death(pfs_median = c(S = 7, "not S" = 5), os_median = c(S = 18, "not S" = 14),
                                       pfs_hazard_ratio = pfs_hr, os_hazard_ratio = os_hr, dropout = 0.05),
    hypotheses = list(PFS_S = hypothesis_logrank("PFS", "S", analyses = 1),
                      PFS_F = hypothesis_logrank("PFS", "F", analyses = 1, stratified = stratified),
                      OS_S = hypothesis_logrank("OS", "S"),
                      OS_F = hypothesis_logrank("OS", "F", stratified = stratified)),
    analyses = list(analysis_events(events[1], "PFS", "F"), analysis_events(events[2], "OS", "F", gap = 6)),
    graph = graph
  )
}

hypotheses4 <- c("PFS_S", "PFS_F", "OS_S", "OS_F")

test_that("the single-hypothesis OS design reproduces rpact", {
  d <- os_design()
  # rpact 3.3.4, getSampleSizeSurvival() with Schoenfeld's information
  expect_equal(d$analyses$time, c(26.6489000243, 33.1026590669), tolerance = 1e-6)
  expect_equal(d$events[, 1], c(234.4675675620, 334.9536679457), tolerance = 1e-6)
  b <- events_boundaries(d)
  expect_equal(b$z, c(2.4379949895, 1.9999305084), tolerance = 1e-6)
  expect_equal(b$hazard_ratio, c(0.7272860198, 0.8036825981), tolerance = 1e-6)
  expect_equal(d$power$power, 0.9, tolerance = 1e-6)
  skip_if_not_installed("rpact")
  gs <- rpact::getDesignGroupSequential(kMax = 2, alpha = 0.025, beta = 0.1, sided = 1,
                                        informationRates = c(0.7, 1), typeOfDesign = "asOF")
  ss <- rpact::getSampleSizeSurvival(gs, lambda2 = log(2) / 14, hazardRatio = 0.7, dropoutRate1 = 0.05,
                                     dropoutRate2 = 0.05, dropoutTime = 12, accrualTime = c(0, 3, 6),
                                     accrualIntensity = c(5, 15, 30), followUpTime = 6)
  expect_equal(d$analyses$time, ss$analysisTime[, 1], tolerance = 1e-6)
  expect_equal(d$events[, 1], ss$eventsPerStage[, 1], tolerance = 1e-6)
  expect_equal(b$hazard_ratio, ss$criticalValuesEffectScale[, 1], tolerance = 1e-6)
})

test_that("the event model has the fields the patient-level simulation reads", {
  d <- four_hypotheses()
  m <- d$model
  expect_named(m, c("enrollment", "ratio", "allocation", "block", "strata", "cuts", "endpoints", "hypotheses",
                    "populations", "analyses", "tested"))
  expect_identical(m$strata, c(S = 0.4, "not S" = 0.6))
  e <- m$endpoints[[1]]
  expect_identical(e$type, "illness_death")
  expect_identical(e$names, c("PFS", "OS"))
  expect_identical(dim(e$h01), c(1L, 2L, 2L))
  expect_identical(m$populations, list(1L, 1:2, 1L, 1:2))
  expect_identical(m$tested, cbind(rep(TRUE, 4), c(FALSE, FALSE, TRUE, TRUE)))
  expect_equal(m$analyses$events, c(450, 400))
  expect_identical(names(m$analyses), c("endpoint", "population", "events", "time", "combine", "follow_up", "gap"))
  # an analysis given as a fraction stores its resolved count
  expect_equal(os_design()$model$analyses$events[1], 234.4675675620, tolerance = 1e-6)
})

test_that("a hypothesis tested at some analyses spends its level over those only", {
  d <- four_hypotheses()
  b <- events_boundaries(d)
  pfs <- b[b$hypothesis == "PFS_S", ]
  expect_identical(pfs$z, c(stats::qnorm(0.025, lower.tail = FALSE), Inf))
  expect_identical(pfs$nominal_p[1], 0.025)
  os <- b[b$hypothesis == "OS_F", ]
  t <- d$sequential$fractions[, "OS_F"]
  expect_equal(os$z, gs_boundaries(spend_obrien_fleming(), t, 0.025)$z, tolerance = 1e-12)
  # an OS test skipped at a middle analysis: the other two analyses spend
  # the level over their own fractions
  d3 <- design_events(
    enrollment = enroll_piecewise(30, Inf, n_max = 600),
    endpoints = endpoint_piecewise("OS", median = 12, hazard_ratio = 0.75),
    hypotheses = list(OS = hypothesis_logrank("OS", analyses = c(1, 3))),
    analyses = list(analysis_events(150, "OS"), analysis_events(220, "OS"), analysis_events(300, "OS"))
  )
  z <- events_boundaries(d3)$z
  expect_identical(z[2], Inf)
  expect_equal(z[c(1, 3)], gs_boundaries(spend_obrien_fleming(), c(0.5, 1), 0.025)$z, tolerance = 1e-9)
})

test_that("futility bounds spend beta and never move the efficacy bounds", {
  plain <- events_boundaries(os_design())
  d <- os_design(futility = spend_hwang_shih_decani(-2))
  b <- events_boundaries(d)
  expect_identical(b$z, plain$z)
  beta <- 1 - d$power$power
  # at the first analysis P(Z_1 < b_1) is the beta spent there
  spent <- beta * expm1(2 * 0.7) / expm1(2)
  expect_equal(stats::pnorm(b$futility_z[1] - unname(d$mean[1])), spent, tolerance = 1e-8)
  expect_identical(b$futility_z[2], b$z[2])
  expect_lt(d$power$power_futility, d$power$power)
})

# One-sided log-rank z statistic of one trial (positive when treatment has
# the lower hazard), stratified by `stratum` (sum of the strata's scores
# and variances).
logrank_z <- function(time, event, arm, stratum) {
  score <- 0
  variance <- 0
  for (s in unique(stratum)) {
    i <- which(stratum == s)
    o <- order(time[i])
    x <- arm[i][o]
    ev <- event[i][o]
    n <- length(x):1
    n1 <- rev(cumsum(rev(x)))
    p <- n1 / n
    score <- score + sum((p - x)[ev])
    variance <- variance + sum((p * (1 - p))[ev])
  }
  score / sqrt(variance)
}

# The z statistics of simulated trials of `design` (hazards of the control
# arm for both arms: the null hypothesis) at the design's analysis times:
# per analysis PFS_S, PFS_F, OS_S, OS_F, with F tested `stratified` or not.
simulate_four <- function(d, n, n_trials, stratified) {
  e <- d$model$endpoints[[1]]
  times <- d$analyses$time
  t(vapply(seq_len(n_trials), function(trial) {
    entry <- enrollment_quantile(d$model$enrollment, (seq_len(n) - 0.5) / n)
    stratum <- ifelse(stats::runif(n) < 0.4, 1L, 2L)
    arm <- stats::runif(n) < 0.5
    t01 <- stats::rexp(n, e$h01[1, 1, stratum])
    t02 <- stats::rexp(n, e$h02[1, 1, stratum])
    pfs <- pmin(t01, t02)
    os <- ifelse(t01 < t02, t01 + stats::rexp(n, e$h12[1, 1, stratum]), t02)
    drop_pfs <- stats::rexp(n, e$dropout[[1]][1, 1])
    drop_os <- stats::rexp(n, e$dropout[[2]][1, 1])
    whole <- if (stratified) stratum else rep(1L, n)
    out <- numeric(0)
    for (k in 1:2) {
      follow <- pmax(0, times[k] - entry)
      for (ep in c("PFS", "OS")) {
        t <- if (ep == "PFS") pfs else os
        dr <- if (ep == "PFS") drop_pfs else drop_os
        obs <- pmin(t, dr, follow)
        ev <- t <= pmin(dr, follow)
        s <- stratum == 1L
        out <- c(out, logrank_z(obs[s], ev[s], arm[s], stratum[s]), logrank_z(obs, ev, arm, whole))
      }
    }
    out
  }, numeric(8)))
}

test_that("correlations match log-rank statistics of simulated patients", {
  n_trials <- 1000L
  for (stratified in c(TRUE, FALSE)) {
    d <- four_hypotheses(pfs_hr = 1, os_hr = 1, n_max = 400, events = c(220, 200), stratified = stratified)
    z <- withr::with_seed(11, simulate_four(d, 400L, n_trials, stratified))
    # columns: analysis 1 PFS_S PFS_F OS_S OS_F, analysis 2 the same
    simulated <- stats::cor(z)
    model <- d$corr
    se <- (1 - model^2) / sqrt(n_trials)
    check <- abs(simulated - model) <= 4 * se + 1e-12
    expect_true(all(check), label = paste(
      "simulated and model correlations differ (stratified = ", stratified, "):", paste(which(!check), collapse = ", ")))
  }
  # the stratified whole-population test against sqrt(d_S / d_F)
  d <- four_hypotheses(n_max = 400, events = c(220, 200), stratified = TRUE)
  expect_equal(d$corr["PFS_S@1", "PFS_F@1"], sqrt(d$events[1, 1] / d$events[1, 2]))
  expect_equal(d$corr["OS_S@1", "OS_F@2"], d$events[1, 3] / sqrt(d$events[1, 3] * d$events[2, 4]))
})

test_that("the unstratified test's correlation with its subgroup is not sqrt(d_S / d_F)", {
  # a subgroup with a much better prognosis (median 24 against 6 months)
  d <- design_events(
    enrollment = enroll_piecewise(30, Inf, n_max = 600), populations = populations_nested(0.4),
    endpoints = endpoint_piecewise("OS", median = c(S = 24, "not S" = 6)),
    hypotheses = list(S = hypothesis_logrank("OS", "S"), F = hypothesis_logrank("OS", "F"),
                      F_strat = hypothesis_logrank("OS", "F", stratified = TRUE)),
    analyses = list(analysis_events(300, "OS"))
  )
  formula <- sqrt(d$events[1, 1] / d$events[1, 3])
  expect_equal(d$corr[1, 3], formula)
  n_trials <- 2000L
  lambda <- log(2) / c(24, 6)
  z <- withr::with_seed(12, t(vapply(seq_len(n_trials), function(trial) {
    n <- 600L
    entry <- enrollment_quantile(d$model$enrollment, (seq_len(n) - 0.5) / n)
    stratum <- ifelse(stats::runif(n) < 0.4, 1L, 2L)
    arm <- stats::runif(n) < 0.5
    t <- stats::rexp(n, lambda[stratum])
    follow <- d$analyses$time - entry
    obs <- pmin(t, follow)
    ev <- t <= follow
    s <- stratum == 1L
    c(logrank_z(obs[s], ev[s], arm[s], stratum[s]), logrank_z(obs, ev, arm, rep(1L, n)))
  }, numeric(2))))
  simulated <- stats::cor(z)[1, 2]
  se <- (1 - simulated^2) / sqrt(n_trials)
  expect_lt(abs(d$corr[1, 2] - simulated), 4 * se)
  expect_gt(abs(formula - simulated), 3 * se)
})

test_that("graph_power() on the design agrees with the analytic power per hypothesis", {
  g <- graph(rep(0.25, 4), matrix(0, 4, 4), names = hypotheses4)
  d <- four_hypotheses(graph = g)
  set.seed(21)
  pw <- as.data.frame(graph_power(g, design = d, n_sim = 1e5, progress = FALSE))
  pw <- pw[pw$measure == "power", ]
  expect_true(all(abs(pw$estimate - d$power$power) <= 4 * pw$se))
  expect_equal(d$power$level, rep(0.00625, 4))
  # the single OS design: 90% power
  set.seed(22)
  one <- as.data.frame(graph_power(graph(1, matrix(0, 1, 1), names = "OS"), design = os_design(), n_sim = 1e5,
                                   progress = FALSE))
  row <- one[one$measure == "power", ]
  expect_lt(abs(row$estimate - 0.9), 4 * row$se)
})

test_that("the design gives graph_test() and power_grid() its analyses", {
  g <- graph(c(0.5, 0, 0.5, 0), rbind(c(0, 0.5, 0.5, 0), c(0, 0, 0, 1), c(0.5, 0, 0, 0.5), c(0, 1, 0, 0)),
             names = hypotheses4)
  d <- four_hypotheses(graph = g)
  b <- events_boundaries(d)
  # PFS_S and OS_S cross their bounds at the first analysis; PFS_F and OS_F never
  p <- rbind(c(0.001, 0.5, 0.5 * b$nominal_p[b$hypothesis == "OS_S" & b$analysis == 1 & b$initial], 0.5),
             c(NA, NA, 0.01, 0.5))
  res <- graph_test(g, p, sequential = d)
  expect_identical(unname(res$rejected), c(TRUE, FALSE, TRUE, FALSE))
  expect_identical(unname(res$analysis[1]), 1L)
  expect_equal(graph_boundaries(g, d)$fraction[1:2], d$sequential$fractions[, "PFS_S"])
  set.seed(5)
  grid <- power_grid(list(g = g), data.frame(label = "as designed"), n_sim = 2000, sequential = d)
  expect_true(all(c("power by analysis 1", "stopped by analysis 1") %in% as.data.frame(grid)$measure))
})

test_that("the family-wise error rate under the global null is at most alpha", {
  g <- graph(c(0.5, 0, 0.5, 0), rbind(c(0, 0.5, 0.5, 0), c(0, 0, 0, 1), c(0.5, 0, 0, 0.5), c(0, 1, 0, 0)),
             names = hypotheses4)
  for (stratified in c(TRUE, FALSE)) {
    d <- four_hypotheses(pfs_hr = 1, os_hr = 1, graph = g, stratified = stratified)
    set.seed(31)
    pw <- as.data.frame(graph_power(g, design = d, n_sim = 2e5, progress = FALSE))
    any <- pw[pw$measure == "any", ]
    expect_lt(any$estimate, 0.025 + 3 * any$se)
  }
})

test_that("bad descriptions are refused with classed errors", {
  enr <- enroll_piecewise(20, Inf, n_max = 300)
  os <- endpoint_piecewise("OS", median = 12, hazard_ratio = 0.7)
  h <- list(OS = hypothesis_logrank("OS"))
  a <- list(analysis_events(200, "OS"))
  cases <- list(
    list(quote(enroll_piecewise(-1)), "varnel_error_value"),
    list(quote(enroll_piecewise(10, Inf)), "varnel_error_type"),
    list(quote(enroll_piecewise(10, 5, n_max = 100)), "varnel_error_value"),
    list(quote(populations_nested(1.2)), "varnel_error_value"),
    list(quote(populations_disjoint(c(A = 0.5, B = 0.3))), "varnel_error_value"),
    list(quote(endpoint_piecewise("OS")), "varnel_error_type"),
    list(quote(endpoint_piecewise("OS", median = 12, hazard_ratio = -1)), "varnel_error_value"),
    list(quote(endpoint_piecewise("OS", median = 12, dropout = 1)), "varnel_error_value"),
    list(quote(endpoint_illness_death(10, 8)), "varnel_error_value"),
    list(quote(analysis_events(endpoint = "OS")), "varnel_error_type"),
    list(quote(analysis_time()), "varnel_error_type"),
    list(quote(hypothesis_logrank("OS", analyses = 0)), "varnel_error_value"),
    list(quote(design_events(enr, os, list(OS = hypothesis_logrank("PFS")), a)), "varnel_error_names"),
    list(quote(design_events(enr, os, h, list(analysis_events(500, "OS")))), "varnel_error_value"),
    list(quote(design_events(enr, os, h, a, ratio = 0)), "varnel_error_value"),
    list(quote(design_events(list(), os, h, a)), "varnel_error_type"),
    list(quote(design_events(enr, os, h, a, populations = populations_disjoint(c(A = 0.5, B = 0.5)))), "varnel_error_names"),
    list(quote(design_events(enr, os, h, list(analysis_events(100, "OS"), analysis_events(100, "OS")))), "varnel_error_value")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), class = cs[[2]], label = deparse(cs[[1]]))
  expect_error(graph_power(graph(1, matrix(0, 1, 1), names = "X"), design = os_design(), n_sim = 10),
               class = "varnel_error_names")
})

test_that("each hypothesis is described at its own final analysis, in the design and in graph_power()", {
  d <- design_events(
    enrollment = enroll_piecewise(30, Inf, n_max = 500),
    endpoints = list(endpoint_piecewise("PFS", median = 6, hazard_ratio = 0.7),
                     endpoint_piecewise("OS", median = 15, hazard_ratio = 0.75)),
    hypotheses = list(PFS = hypothesis_logrank("PFS", analyses = 1), OS = hypothesis_logrank("OS")),
    analyses = list(analysis_events(300, "PFS"), analysis_events(250, "OS"))
  )
  expect_identical(d$final_analysis, c(PFS = 1L, OS = 2L))
  mean_at <- function(h, k) d$table$mean_z[d$table$hypothesis == h & d$table$analysis == k]
  own <- c(mean_at("PFS", 1), mean_at("OS", 2))
  expect_identical(unname(d$design$noncentrality), own)
  expect_equal(unname(d$design$power), stats::pnorm(own - stats::qnorm(0.975)))
  # PFS at the last analysis would have much more power than where it is tested
  expect_lt(d$design$power[["PFS"]], stats::pnorm(mean_at("PFS", 2) - stats::qnorm(0.975)) - 0.05)
  set.seed(3)
  pw <- graph_power(graph(c(0.5, 0.5), rbind(c(0, 1), c(1, 0)), names = c("PFS", "OS")), design = d,
                    n_sim = 1000, progress = FALSE)
  out <- paste(utils::capture.output(print(pw)), collapse = "\n")
  shown <- format(round(pw$design$power, 3))
  expect_match(out, sprintf("PFS %s (analysis 1)", shown[["PFS"]]), fixed = TRUE)
  expect_match(out, sprintf("OS %s (analysis 2)", shown[["OS"]]), fixed = TRUE)
})

test_that("an illness-death endpoint without dropout gives a design and patient-level trials", {
  no_dropout <- design_events(
    enrollment = enroll_piecewise(30, Inf, n_max = 400),
    endpoints = endpoint_illness_death(pfs_median = 6, os_median = 15, pfs_hazard_ratio = 0.7,
                                       os_hazard_ratio = 0.8, dropout = 0),
    hypotheses = list(PFS = hypothesis_logrank("PFS", analyses = 1), OS = hypothesis_logrank("OS")),
    analyses = list(analysis_events(250, "PFS"), analysis_events(200, "OS"))
  )
  expect_true(all(is.finite(no_dropout$corr)))
  expect_true(all(is.finite(no_dropout$events)))
  g <- graph(c(PFS = 1, OS = 0), rbind(c(0, 1), c(1, 0)))
  set.seed(5)
  pw <- graph_power(g, design = no_dropout, n_sim = 200, simulation = "patients", progress = FALSE)
  expect_true(all(is.finite(pw$table$estimate)))
})

test_that("patient-level trials analyse a design planned at a fraction of the events at the next whole event, in whole patients", {
  design <- os_design()
  expect_false(design$model$analyses$events[1] == round(design$model$analyses$events[1]))
  set.seed(6)
  pw <- graph_power(graph(c(OS = 1), matrix(0, 1, 1)), design = design, n_sim = 300, simulation = "patients",
                    progress = FALSE)
  first <- pw$analyses[pw$analyses$analysis == 1 & pw$analyses$measure == "events", ]
  expect_identical(first$estimate, ceiling(design$model$analyses$events[1]))
})
