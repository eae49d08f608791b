# Trials drawn natively: the correlation root, draws independent of chunks
# and threads, the key, the normals, and the native tests of drawn trials.

test_that("corr_root() factors positive definite and singular correlations", {
  for (corr in list(
    diag(3),
    matrix(c(1, 0.5, 0.2, 0.5, 1, 0.3, 0.2, 0.3, 1), 3),
    matrix(1, 3, 3),                                   # three identical endpoints
    matrix(c(1, 1, 0, 1, 1, 0, 0, 0, 1), 3),          # two identical, one apart
    matrix(c(1, -1, -1, 1), 2)                        # perfectly opposite
  )) {
    r <- corr_root(corr)
    expect_equal(crossprod(r), corr, tolerance = 1e-12)
  }
})

test_that("draws do not depend on how trials are split into chunks or threads", {
  d <- design(power = c(0.8, 0.6, 0.7), corr = 0.4)
  root <- corr_root(d$corr)
  key <- c(11, 2^32 - 1, 0, 123456789)
  whole <- draw_trials(key, 0, 1000, d$noncentrality, root)
  parts <- rbind(
    draw_trials(key, 0, 1, d$noncentrality, root),
    draw_trials(key, 1, 333, d$noncentrality, root, threads = 2L),
    draw_trials(key, 334, 666, d$noncentrality, root, threads = 7L)
  )
  expect_identical(parts, whole)
  for (grain in c(1L, 13L, 4096L)) {
    expect_identical(simulate_normal_trials(key, 0, 1000, d$noncentrality, root, 1L, 2L, grain), whole)
  }
  # p-values are the upper tail of the z statistics, bit for bit.
  z <- draw_trials(key, 0, 1000, d$noncentrality, root, pvalues = FALSE)
  expect_identical(pnorm(z, lower.tail = FALSE), whole)
  # Another key, or other trials, give other numbers.
  expect_false(any(draw_trials(key + c(1, 0, 0, 0), 0, 10, d$noncentrality, root) == whole[1:10, ]))
  expect_false(any(draw_trials(key, 10, 10, d$noncentrality, root) == whole[1:10, ]))
})

test_that("set.seed() repeats the key, which takes four uniforms of R's stream", {
  withr::local_seed(42)
  key <- trial_key()
  after <- runif(1)
  withr::local_seed(42)
  u <- runif(5)
  expect_identical(key, floor(u[1:4] * 2^32))
  expect_identical(after, u[5])
  expect_true(all(key == round(key) & key >= 0 & key < 2^32))
})

test_that("native standard normals pass Kolmogorov-Smirnov and have the first four moments", {
  # 10^6 draws here (10^7 in bench/normals.R). With n draws the standard
  # errors of the mean, variance, skewness and excess kurtosis are about
  # sqrt(1 / n), sqrt(2 / n), sqrt(6 / n) and sqrt(24 / n); 4 of them are
  # allowed. The KS test at level 10^-4 rejects a shift of the mean by 0.005
  # (or a change of the standard deviation by 0.007) with power above 0.99.
  n <- 5e5
  z <- as.vector(simulate_normal_trials(c(20261216, 1, 2, 3), 0, n, c(0, 0), diag(2), 0L, 2L, -1L))
  N <- length(z)
  expect_gt(suppressWarnings(ks.test(z, "pnorm")$p.value), 1e-4)
  centred <- z - mean(z)
  moments <- c(
    mean = mean(z), variance = mean(centred^2) - 1,
    skewness = mean(centred^3) / mean(centred^2)^1.5,
    kurtosis = mean(centred^4) / mean(centred^2)^2 - 3
  )
  se <- sqrt(c(1, 2, 6, 24) / N)
  expect_true(all(abs(moments) < 4 * se), label = paste(format(moments / se, digits = 3), collapse = " "))
  # Neighbouring draws of a trial, and of consecutive trials, are uncorrelated.
  zz <- matrix(z, ncol = 2)
  expect_lt(abs(cor(zz[, 1], zz[, 2])), 4 / sqrt(n))
  expect_lt(abs(cor(zz[-1, 1], zz[-n, 1])), 4 / sqrt(n))
})

test_that("simulated z statistics have the design's means and correlation, singular ones too", {
  d <- design(noncentrality = c(1, 2, 0), corr = matrix(c(1, 0.6, 1, 0.6, 1, 0.6, 1, 0.6, 1), 3))
  n <- 20000
  z <- draw_trials(c(3, 1, 4, 1), 0, n, d$noncentrality, corr_root(d$corr), pvalues = FALSE)
  # Standard errors: 1 / sqrt(n) = 0.007 for the means, at most
  # (1 - rho^2) / sqrt(n) = 0.0045 for the correlations; allow 4 of them.
  expect_true(all(abs(colMeans(z) - c(1, 2, 0)) < 4 / sqrt(n)))
  expect_true(all(abs(apply(z, 2, sd) - 1) < 4 * sqrt(0.5 / n)))
  expect_true(all(abs(cor(z)[upper.tri(diag(3))] - c(0.6, 1, 0.6)) < 4 * (1 - 0.36) / sqrt(n)))
  # Identical endpoints stay identical (up to the rounding of the root and
  # of the mean added to one of them).
  expect_equal(z[, 1] - 1, z[, 3], tolerance = 1e-12)
})

test_that("tiny levels keep their precision: quantiles come from the upper tail", {
  for (alpha in c(1e-17, 1e-100)) {
    d <- design(power = 0.8, alpha = alpha, m = 2)
    expect_identical(unname(d$noncentrality), rep(qnorm(alpha, lower.tail = FALSE) + qnorm(0.8), 2))
    expect_equal(unname(d$power), c(0.8, 0.8), tolerance = 1e-12)
  }
  # A fixed sequence of independent tests: P(H1) = 0.9, P(H2) = 0.9 * 0.8.
  set.seed(5)
  res <- graph_power(graph_fixed_sequence(2), power = c(0.9, 0.8), alpha = 1e-17, n_sim = 4000, progress = FALSE)
  est <- res$table[res$table$measure == "power", ]
  expect_true(all(abs(est$estimate - c(0.9, 0.72)) < 4 * est$se))
})

test_that("native pattern counts are the shortcut tests of the natively drawn trials", {
  withr::local_seed(21)
  key <- c(5, 6, 7, 8)
  for (m in c(2L, 4L, 7L)) {
    graphs <- lapply(1:2, function(i) random_graph(m))
    mean <- runif(m, 0, 3)
    root <- corr_root(design(noncentrality = mean, corr = 0.4)$corr)
    n <- 3000
    p <- draw_trials(key, 17, n, mean, root)
    rejected <- lapply(graphs, function(g) graph_shortcut(p, 0.05, g$w, g$G))
    joint <- do.call(cbind, rejected)
    code <- apply(joint + 0L, 1, function(r) paste(rev(r), collapse = ""))
    expected <- table(code)
    w <- vapply(graphs, `[[`, numeric(m), "w")
    G <- unlist(lapply(graphs, `[[`, "G"))
    # Dense counts (m * g <= 12 bits) and the hash table (14 bits) alike,
    # on 1, 2 and 7 threads and three grains.
    reference <- simulate_shortcut_patterns(key, 17, n, mean, root, 0.05, w, G, 1L, -1L)
    for (threads in c(1L, 2L, 7L)) for (grain in c(-1L, 1L, 100L)) {
      expect_identical(simulate_shortcut_patterns(key, 17, n, mean, root, 0.05, w, G, threads, grain), reference)
    }
    got <- apply(reference$patterns + 0L, 1, function(r) paste(rev(r), collapse = ""))
    # Rows in increasing order of the pattern as a binary number.
    expect_identical(got, names(expected))
    expect_identical(reference$counts, as.double(expected))
    # Tables of consecutive calls add up to the table of one call.
    a <- simulate_shortcut_patterns(key, 17, 1000, mean, root, 0.05, w, G, 2L, -1L)
    b <- simulate_shortcut_patterns(key, 1017, n - 1000, mean, root, 0.05, w, G, 2L, -1L)
    codes <- function(x) apply(x$patterns + 0L, 1, function(r) paste(rev(r), collapse = ""))
    both <- tapply(c(a$counts, b$counts), c(codes(a), codes(b)), sum)
    expect_identical(as.double(both[names(expected)]), as.double(expected))
  }
})

test_that("with many hypotheses, trials beyond the state tree keep the shortcut test's decisions", {
  withr::local_seed(32)
  key <- c(9, 10, 11, 12)
  # At m = 16 and 24 most of these trials leave the state tree (its budget
  # holds about 1,300 and 900 states) and go on on the z scale from the last
  # node they reached; at m = 50 there is no tree. In wild graphs (negative
  # transitions, transitions above 1) levels can fall along a trial, where
  # the cut points of an earlier state must not decide.
  cases <- data.frame(m = c(16L, 16L, 24L, 50L), wild = c(FALSE, TRUE, FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    m <- cases$m[i]
    graphs <- list(random_graph(m), random_graph(m, wild = cases$wild[i]))
    mean <- runif(m, 1.5, 4)
    root <- corr_root(design(noncentrality = mean, corr = 0.3)$corr)
    n <- 6000
    p <- draw_trials(key, 3, n, mean, root)
    joint <- do.call(cbind, lapply(graphs, function(g) graph_shortcut(p, 0.05, g$w, g$G)))
    expected <- table(apply(joint + 0L, 1, function(r) paste(rev(r), collapse = "")))
    w <- vapply(graphs, `[[`, numeric(m), "w")
    G <- unlist(lapply(graphs, `[[`, "G"))
    reference <- simulate_shortcut_patterns(key, 3, n, mean, root, 0.05, w, G, 1L, -1L)
    got <- apply(reference$patterns + 0L, 1, function(r) paste(rev(r), collapse = ""))
    expect_identical(got, names(expected))
    expect_identical(reference$counts, as.double(expected))
    for (threads in c(2L, 7L)) for (grain in c(-1L, 1L, 100L)) {
      expect_identical(simulate_shortcut_patterns(key, 3, n, mean, root, 0.05, w, G, threads, grain), reference)
    }
  }
})

test_that("native sequential outcomes are the sequential procedure on the natively drawn trials", {
  withr::local_seed(8)
  key <- c(9, 8, 7, 6)
  cases <- list(
    list(m = 3L, t = c(0.4, 0.7, 1), graphs = 2L),  # 2 x 3 x 2 bits: hash table
    list(m = 2L, t = c(0.5, 1), graphs = 1L),       # 4 bits: dense counts
    list(m = 1L, t = 1, graphs = 1L)
  )
  for (case in cases) {
    m <- case$m
    names <- paste0("H", seq_len(m))
    graphs <- lapply(seq_len(case$graphs), function(i) {
      r <- random_graph(m)
      graph(r$w, r$G, names = names)
    })
    d <- design(noncentrality = runif(m, 1, 3), corr = 0.3, names = names)
    setup <- sequential_setup(design_sequential(case$t, spend_pocock()), names)
    stack <- sequential_stack(d, setup$plan)
    root <- corr_root(stack$corr)
    n <- 4000
    p <- draw_trials(key, 3, n, stack$noncentrality, root)
    values <- lapply(seq_along(case$t), function(k) p[, (k - 1L) * m + seq_len(m), drop = FALSE])
    procedures <- lapply(graphs, function(g) sequential_tester(g, 0.05, setup)$procedure)
    expected <- do.call(cbind, lapply(procedures, function(pr) sequential_core(values, pr$thresholds, pr$bits)))
    expected[is.na(expected)] <- 0L
    code <- function(a) apply(a, 1, paste, collapse = "-")
    want <- table(code(expected))
    found <- draw_sequential_patterns(key, 3, n, stack$noncentrality, root, procedures)
    joint <- do.call(cbind, found$analysis)
    joint[is.na(joint)] <- 0L
    got <- stats::setNames(found$counts, code(joint))
    expect_setequal(names(got), names(want))
    expect_identical(unname(got[names(want)]), as.double(want))
    # Every state met is known now: the routine gives the same counts on
    # any number of threads and grain, and calls over consecutive trials
    # add up to one call.
    tables <- lapply(procedures, function(pr) pr$table())
    known <- do.call(cbind, lapply(tables, `[[`, "known"))
    nominal <- unlist(lapply(tables, `[[`, "nominal"))
    one <- simulate_sequential_patterns(key, 3, n, stack$noncentrality, root, m, nominal, known, 1L, -1L)
    expect_false(any(one$missing))
    for (threads in c(2L, 7L)) for (grain in c(1L, 100L)) {
      expect_identical(simulate_sequential_patterns(key, 3, n, stack$noncentrality, root, m, nominal, known, threads, grain), one)
    }
    a <- simulate_sequential_patterns(key, 3, 1500, stack$noncentrality, root, m, nominal, known, 2L, -1L)
    b <- simulate_sequential_patterns(key, 1503, n - 1500, stack$noncentrality, root, m, nominal, known, 2L, -1L)
    both <- tapply(c(a$counts, b$counts), c(code(a$analysis), code(b$analysis)), sum)
    expect_identical(as.double(both[code(one$analysis)]), one$counts)
  }
})

test_that("a trial meeting a state not given is left out and the state reported", {
  # One hypothesis, two analyses: only the state {H1} is given; trials
  # never leave it, so nothing is missing. With no state given, every trial
  # is left out and the full state is reported.
  nominal <- array(0, c(2, 1, 2, 1))
  nominal[2, 1, , 1] <- c(0.01, 0.02)
  root <- chol(matrix(c(1, sqrt(0.5), sqrt(0.5), 1), 2))
  full <- simulate_sequential_patterns(c(1, 2, 3, 4), 0, 1000, c(2, 2.8), root, 1L, nominal, cbind(c(FALSE, TRUE)), 1L, -1L)
  expect_identical(sum(full$counts), 1000)
  expect_false(any(full$missing))
  none <- simulate_sequential_patterns(c(1, 2, 3, 4), 0, 1000, c(2, 2.8), root, 1L, nominal, cbind(c(FALSE, FALSE)), 1L, -1L)
  expect_identical(sum(none$counts), 0)
  expect_identical(none$missing, cbind(c(FALSE, TRUE)))
  bad <- list(
    list(list(m = 0L), "m must lie between"),
    list(list(m = 17L), "m must lie between"),
    list(list(mean = c(1, 2, 3), root = diag(3), m = 2L), "multiple of m"),
    list(list(nominal = nominal[-1]), "nominal must hold"),
    list(list(known = cbind(c(NA, TRUE))), "NA"),
    list(list(known = cbind(TRUE)), "2\\^m rows"),
    list(list(nominal = replace(nominal, 2, -1)), "finite and >= 0"),
    list(list(num_threads = 0L), "num_threads")
  )
  ok <- list(key = c(1, 2, 3, 4), first = 0, n = 10L, mean = c(2, 2.8), root = root, m = 1L,
             nominal = nominal, known = cbind(c(FALSE, TRUE)), num_threads = 1L, grain_size = -1L)
  for (case in bad) {
    args <- utils::modifyList(ok, case[[1]])
    expect_error(do.call(simulate_sequential_patterns, args), case[[2]], label = names(case[[1]]))
  }
})

test_that("the native normals have the normal's tails", {
  # Beyond 3.5 and 4.5 standard deviations (the ziggurat's tail algorithm
  # starts at 3.44): counts of 4 x 10^6 draws within 4 Poisson SEs.
  z <- as.vector(simulate_normal_trials(c(7, 7, 7, 7), 0, 1e6, rep(0, 4), diag(4), 0L, 2L, -1L))
  for (x in c(3.5, 4.5)) {
    expected <- length(z) * 2 * pnorm(-x)
    expect_lt(abs(sum(abs(z) > x) - expected), 4 * sqrt(expected), label = x)
  }
})

test_that("the simulation routines refuse what they cannot read", {
  ok <- list(c(1, 2, 3, 4), 0, 10L, c(1, 2), diag(2))
  call <- function(...) {
    given <- list(...)
    args <- ok
    for (i in seq_along(given)) if (!is.null(given[[i]])) args[[i]] <- given[[i]]
    do.call(simulate_normal_trials, c(args, list(1L, 1L, -1L)))
  }
  expect_error(call(c(1, 2, 3)), "key must hold 4")
  expect_error(call(c(-1, 2, 3, 4)), "whole numbers in \\[0, 2\\^32\\)")
  expect_error(call(NULL, 0.5), "first must be a whole number")
  expect_error(call(NULL, NULL, -1L), "n must be >= 0")
  expect_error(call(NULL, NULL, NULL, c(1, NA)), "mean must be finite")
  expect_error(call(NULL, NULL, NULL, NULL, diag(3)), "root must be an m x m")
  expect_error(simulate_normal_trials(c(1, 2, 3, 4), 0, 10L, c(1, 2), diag(2), 1L, 0L, -1L), "num_threads")
  expect_error(simulate_normal_trials(c(1, 2, 3, 4), 0, 10L, c(1, 2), diag(2), 1L, 1L, 0L), "grain_size")
  G <- rbind(c(0, 1), c(1, 0))
  expect_error(simulate_shortcut_patterns(c(1, 2, 3, 4), 0, 10L, c(1, 2), diag(2), 0.05, cbind(c(0.5, 0.5)), G[1, ], 1L, -1L),
               "G must hold")
  expect_error(simulate_shortcut_patterns(c(1, 2, 3, 4), 0, 10L, c(1, 2), diag(2), 0.05, cbind(0.5), G, 1L, -1L),
               "w must be an m x g")
  empty <- simulate_shortcut_patterns(c(1, 2, 3, 4), 0, 0L, c(1, 2), diag(2), 0.05, cbind(c(0.5, 0.5)), G, 1L, -1L)
  expect_identical(dim(empty$patterns), c(0L, 2L))
})
