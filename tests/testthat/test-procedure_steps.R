# Every step of one trial: graph_steps() and graph_orders() (R/procedure_steps.R,
# R/procedure_steps_print.R).

test_that("the shortcut's steps are graph_test()'s order, with the graphs of graph_delete()", {
  withr::local_seed(50)
  for (rep in 1:20) {
    m <- sample(2:6, 1)
    g <- graph_random(m, sparsity = 0.3)
    p <- runif(m)^3 * 0.1
    s <- graph_steps(g, p, alpha = 0.05)
    res <- graph_test(g, p, alpha = 0.05)
    expect_identical(s$order, res$order)
    expect_identical(s$rejected, res$rejected)
    expect_length(s$graphs, length(s$order) + 1L)
    expect_identical(s$graphs[[1]], g)
    for (k in seq_along(s$order)) {
      gone <- s$order[seq_len(k)]
      level <- s$levels[k, s$order[k]]
      expect_true(p[match(s$order[k], names(g$weights))] < level)
      if (k < m) {
        expected <- graph_delete(g, gone)
        expect_identical(s$graphs[[k + 1]], expected)
        expect_identical(unname(s$levels[k + 1, names(expected$weights)]), unname(0.05 * expected$weights))
      } else {
        expect_null(s$graphs[[k + 1]])
      }
      expect_true(all(is.na(s$levels[k + 1, gone])))
    }
  }
})

# All orders by brute force: every permutation of the rejected hypotheses
# whose every step lies below the level of the graph of that step.
orders_brute_force <- function(g, p, alpha) {
  rejected <- names(which(graph_test(g, p, alpha)$rejected))
  if (!length(rejected)) return(matrix(character(0), 1, 0))
  perms <- function(v) if (length(v) <= 1) list(v) else do.call(c, lapply(seq_along(v), function(i) lapply(perms(v[-i]), function(r) c(v[i], r))))
  valid <- Filter(function(o) order_valid(g, p, alpha, o), perms(rejected))
  do.call(rbind, valid)
}

order_valid <- function(g, p, alpha, order) {
  names(p) <- names(g$weights)
  current <- g
  for (k in seq_along(order)) {
    if (!(p[[order[k]]] < alpha * current$weights[[order[k]]])) return(FALSE)
    if (k < length(g$weights)) current <- graph_delete(g, order[seq_len(k)])
  }
  # No hypothesis left can be rejected after the last step.
  length(order) == length(g$weights) || !any(p[names(current$weights)] < alpha * current$weights)
}

test_that("graph_orders() lists exactly the orders a brute-force search finds, each valid step by step", {
  withr::local_seed(51)
  for (rep in 1:25) {
    m <- sample(2:5, 1)
    g <- graph_random(m, sparsity = 0.4)
    p <- runif(m)^4 * 0.05
    orders <- graph_orders(g, p, alpha = 0.05)
    brute <- orders_brute_force(g, p, 0.05)
    expect_identical(nrow(orders), nrow(brute))
    key <- function(x) sort(apply(x, 1, paste, collapse = " "))
    expect_identical(key(orders), key(brute))
    for (i in seq_len(nrow(orders))) expect_true(order_valid(g, p, 0.05, orders[i, ]))
  }
  # Holm with all p-values tiny: every permutation, 4! = 24.
  holm <- graph_bonferroni_holm(rep(0.25, 4))
  expect_identical(nrow(graph_orders(holm, rep(1e-4, 4))), 24L)
  # Nothing rejected: one empty order.
  expect_identical(dim(graph_orders(holm, rep(0.5, 4))), c(1L, 0L))
})

test_that("graph_orders() stops beyond its cap with a limit error", {
  holm <- graph_bonferroni_holm(rep(1 / 6, 6))
  expect_error(graph_orders(holm, rep(1e-5, 6), max_orders = 100), class = "varnel_error_limit")
  expect_identical(nrow(graph_orders(holm, rep(1e-5, 6), max_orders = 720)), 720L)
  expect_error(graph_orders(holm, rep(1e-5, 6), max_orders = 0), class = "varnel_error_value")
  expect_error(graph_orders(holm, matrix(1e-5, 2, 6)), class = "varnel_error_type")
})

test_that("the closure's levels per intersection reproduce its decisions", {
  withr::local_seed(52)
  g <- graph_two_doses()
  for (tests in list("bonferroni", "simes", "hochberg", list(truncated_test("hommel", 0.5), "hochberg"))) {
    groups <- if (length(tests) == 2) list(1:2, 3:4) else NULL
    for (rep in 1:5) {
      p <- runif(4)^2 * 0.1
      s <- graph_steps(g, p, alpha = 0.05, test = "closure", groups = groups, tests = tests)
      levels <- as.matrix(s$intersections[, paste0("level_", names(g$weights))])
      expect_identical(s$intersections$rejected, unname(apply(sweep(levels, 2, p, ">"), 1, any)))
      res <- graph_test(g, p, alpha = 0.05, test = "closure", groups = groups, tests = tests, intersections = TRUE)
      expect_identical(s$rejected, res$rejected)
      expect_identical(s$intersections$p, res$intersections$p)
    }
  }
  s <- graph_steps(g, c(0.01, 0.02, 0.005, 0.3), test = "closure")
  w <- graph_weights(g)
  expect_identical(unname(as.matrix(s$intersections[, 2:5])), unname(0.025 * w[, 5:8]))
})

test_that("steps print and draw", {
  g <- graph_two_doses()
  s <- graph_steps(g, c(0.01, 0.02, 0.005, 0.3))
  expect_output(print(s), "Step 2: reject H3 \\(p = 0.005 < level 0.00625\\)")
  expect_output(print(s), "Rejected in order: H1, H3, H2")
  all_rejected <- graph_steps(g, rep(0.001, 4))
  expect_output(print(all_rejected), "every hypothesis is rejected")
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path, 1200, 400)
  expect_invisible(plot(all_rejected))
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
  closure <- graph_steps(g, c(0.01, 0.02, 0.005, 0.3), test = "closure", tests = "hochberg")
  expect_output(print(closure), "H1,H2,H3,H4")
  expect_error(plot(closure), class = "varnel_error_value")
  expect_error(graph_steps(g, c(0.01, 0.02, 0.005, 0.3), tests = "simes"), class = "varnel_error_value")
  expect_error(graph_steps(g, c(0.01, 0.02)), class = "varnel_error_type")
})

test_that("steps with nothing rejected print, and many columns draw", {
  st <- graph_steps(graph_two_doses(), c(0.5, 0.5, 0.5, 0.5))
  out <- capture.output(print(st))
  expect_true(any(grepl("Rejected in order: none", out)))
  grDevices::png(withr::local_tempfile(fileext = ".png"))
  withr::defer(grDevices::dev.off())
  expect_invisible(plot(graph_steps(graph_two_doses(), c(0.001, 0.001, 0.5, 0.5)), ncol = 100))
})

test_that("graph_orders() answers deep sequences without recursion and refuses many orders up front", {
  orders <- graph_orders(graph_fixed_sequence(1000), rep(0, 1000))
  expect_identical(dim(orders), c(1L, 1000L))
  expect_identical(unname(orders[1, ]), paste0("H", 1:1000))
  cases <- list(
    holm_10 = list(graph_bonferroni_holm(rep(0.1, 10)), rep(0, 10), 1000),
    holm_4 = list(graph_bonferroni_holm(rep(0.25, 4)), rep(0, 4), 23)
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    expect_error(graph_orders(case[[1]], case[[2]], max_orders = case[[3]]), class = "varnel_error_limit", label = label)
  }
  expect_identical(nrow(graph_orders(graph_bonferroni_holm(rep(0.25, 4)), rep(0, 4), max_orders = 24)), 24L)
})
