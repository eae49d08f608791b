# The graph search: quality against exhaustive grids, a realistic design
# against the standard graphs and general-purpose optimisers, and the share
# of the search's time spent outside the native test.
# Run from the repository root with the package installed:
#   Rscript bench/optimize.R [grid,design,speed]
suppressPackageStartupMessages(library(varnel))

args <- commandArgs(trailingOnly = TRUE)
parts <- if (length(args)) strsplit(args[1], ",")[[1]] else c("grid2", "grid3", "design", "speed")
threads <- 2L
ns <- asNamespace("varnel")
internal <- function(name) get(name, envir = ns)

# The trials graph_optimize() judges its candidates on: its first draws
# after set.seed(seed).
search_trials <- function(d, n, seed) {
  set.seed(seed)
  internal("draw_trials")(internal("trial_key")(), 0, n, d$noncentrality, internal("corr_root")(d$corr), names(d$power))
}

objective_value <- function(objective, names) internal("as_objective")(objective, names)$value

# ---- exhaustive grids -----------------------------------------------------------

# One thread: with the machine shared, a second thread mostly spins.
# Every row of transitions on a grid of step `step` over the off-diagonal
# entries of row i (rows sum to 1), and every weight vector on a grid.
simplex_grid <- function(k, step) {
  n <- round(1 / step)
  if (k == 1) return(matrix(1, 1, 1))
  out <- NULL
  for (i in 0:n) {
    rest <- simplex_grid(k - 1, step)
    rest <- rest * (n - i) / n
    out <- rbind(out, cbind(i / n, rest))
  }
  out
}

# Rows of transitions: complete (summing to 1) or, with `incomplete`, every
# row summing to at most 1.
grid_best <- function(trials, alpha, value, m, weight_step, row_step, incomplete) {
  weights <- simplex_grid(m, weight_step)
  rows <- if (incomplete) simplex_grid(m, row_step)[, -m, drop = FALSE] else simplex_grid(m - 1, row_step)
  combos <- as.matrix(expand.grid(rep(list(seq_len(nrow(rows))), m)))
  best <- -Inf
  shortcut <- internal("graph_shortcut_parallel")
  for (a in seq_len(nrow(weights))) {
    w <- weights[a, ]
    for (b in seq_len(nrow(combos))) {
      G <- matrix(0, m, m)
      for (i in seq_len(m)) G[i, -i] <- rows[combos[b, i], ]
      v <- value(shortcut(trials, alpha, w, G, 1L, -1L))
      if (v > best) best <- v
    }
  }
  list(best = best, size = nrow(weights) * nrow(combos))
}

run_grid <- function(ms) {
  cases <- list(
    list(m = 2, d = design(power = c(0.9, 0.5), corr = 0.3), objective = "expected",
         label = "expected", weight_step = 0.005, row_step = 0.1, seeds = 1:3, incomplete = TRUE),
    list(m = 2, d = design(power = c(0.8, 0.7), corr = 0.5), objective = "all",
         label = "all", weight_step = 0.005, row_step = 0.1, seeds = 1:3, incomplete = TRUE),
    list(m = 3, d = design(power = c(0.9, 0.6, 0.3), corr = 0.3), objective = "expected",
         label = "expected", weight_step = 0.05, row_step = 0.1, seeds = 1, incomplete = FALSE),
    list(m = 3, d = design(power = c(0.9, 0.7, 0.5), corr = 0.5),
         objective = c(H1 = 3, H2 = 2, H3 = 1), label = "3 H1 + 2 H2 + H3",
         weight_step = 0.1, row_step = 0.1, seeds = 1, incomplete = FALSE)
  )
  cases <- Filter(function(case) case$m %in% ms, cases)
  n_sim <- 1e4
  rows <- list()
  for (case in cases) {
    names <- names(case$d$power)
    for (seed in case$seeds) {
      trials <- search_trials(case$d, n_sim, seed)
      value <- objective_value(case$objective, names)
      t0 <- proc.time()[[3]]
      grid <- grid_best(trials, case$d$alpha, value, case$m, case$weight_step, case$row_step, case$incomplete)
      t_grid <- proc.time()[[3]] - t0
      set.seed(seed)
      t0 <- proc.time()[[3]]
      res <- graph_optimize(case$d, case$objective, n_sim = n_sim, n_validate = 0, threads = 1)
      t_search <- proc.time()[[3]] - t0
      rows[[length(rows) + 1]] <- data.frame(
        m = case$m, objective = case$label, seed = seed,
        grid = sprintf("w %.3g, rows %.3g%s (%s graphs)", case$weight_step, case$row_step,
                       if (case$incomplete) " incl. sums < 1" else "", format(grid$size, big.mark = ",")),
        grid_best = grid$best, search = res$search[["optimized"]],
        search_minus_grid = res$search[["optimized"]] - grid$best,
        evaluations = max(res$trace$evaluations), grid_s = t_grid, search_s = t_search
      )
      print(rows[[length(rows)]])
    }
  }
  out <- do.call(rbind, rows)
  cat(sprintf("\n### Exhaustive grids, m = %s (n_sim = 10^4, same trials)\n\n", paste(ms, collapse = ", ")))
  cat("| m | objective | seed | grid | grid best | search | search - grid | search evaluations | grid time (s) | search time (s) |\n")
  cat("|---|---|---|---|---|---|---|---|---|---|\n")
  for (i in seq_len(nrow(out))) {
    r <- out[i, ]
    cat(sprintf("| %d | %s | %d | %s | %.4f | %.4f | %+.4f | %d | %.0f | %.1f |\n",
                r$m, r$objective, r$seed, r$grid, r$grid_best, r$search, r$search_minus_grid,
                r$evaluations, r$grid_s, r$search_s))
  }
  out
}

# ---- the realistic design ---------------------------------------------------------

# Two doses (high, low) x two endpoints (primary, secondary).
dose_design <- function() {
  names <- c("H1", "H2", "H3", "H4")  # high primary, low primary, high secondary, low secondary
  endpoints <- matrix(c(1, 0.5, 0.5, 1), 2)
  doses <- matrix(c(1, 0.5, 0.5, 1), 2)
  # rows/columns: (endpoint, dose) = (P, high), (P, low), (S, high), (S, low)
  corr <- kronecker(endpoints, doses)
  design(power = c(0.9, 0.8, 0.7, 0.6), corr = corr, names = names)
}

# At least one primary endpoint rejected together with its own secondary.
dose_success <- function(r) (r[, "H1"] & r[, "H3"]) | (r[, "H2"] & r[, "H4"])

standard_graphs <- function(names) {
  bretz <- graph(
    c(0.5, 0.5, 0, 0),
    rbind(c(0, 0.5, 0.5, 0), c(0.5, 0, 0, 0.5), c(0, 1, 0, 0), c(1, 0, 0, 0)),
    names
  )
  sequence <- graph(  # H1 -> H3 -> H2 -> H4
    c(1, 0, 0, 0),
    rbind(c(0, 0, 1, 0), c(0, 0, 0, 1), c(0, 1, 0, 0), c(0, 0, 0, 0)),
    names
  )
  list(
    "Holm (equal weights)" = internal("holm_graph")(rep(0.25, 4), names),
    "fixed sequence H1-H3-H2-H4" = sequence,
    "Bretz et al. (2011)" = bretz
  )
}

# A general-purpose optimiser on graph_optimize()'s parameters and score.
general_search <- function(d, objective, n_sim, seed, budget, method) {
  names <- names(d$power)
  fixed <- rep(NA_real_, length(names))
  allowed <- !diag(length(names)) > 0
  space <- internal("search_space")(fixed, allowed)
  trials <- search_trials(d, n_sim, seed)
  judge <- internal("candidate_judge")(
    space, internal("as_objective")(objective, names), trials, d$alpha, threads, Inf
  )
  count <- 0L
  score <- function(u) {
    count <<- count + 1L
    s <- judge(matrix(pmin(pmax(u, 0), 1), 1))$score
    if (is.finite(s)) s else -1e3
  }
  n <- space$n_params
  if (method == "nloptr ESCH") {
    out <- nloptr::nloptr(
      rep(0.5, n), function(u) -score(u), lb = rep(0, n), ub = rep(1, n),
      opts = list(algorithm = "NLOPT_GN_ESCH", maxeval = budget, ranseed = seed)
    )
    best <- out$solution
  } else if (method == "optim Nelder-Mead") {
    out <- stats::optim(rep(1, n), function(u) -score(u), method = "Nelder-Mead",
                        control = list(maxit = budget))
    best <- out$par
  } else {
    set.seed(seed)
    candidates <- matrix(stats::runif(budget * n), budget, n)
    scores <- judge(candidates)$score
    count <- budget
    best <- candidates[which.max(scores), ]
  }
  best <- matrix(pmin(pmax(best, 0), 1), 1)
  list(
    graph = internal("candidate_graphs")(space, best, names)[[1]],
    search = judge(best)$objective, evaluations = count
  )
}

run_design <- function() {
  d <- dose_design()
  names <- names(d$power)
  n_sim <- 1e4
  seed <- 1
  set.seed(seed)
  t0 <- proc.time()[[3]]
  free <- graph_optimize(d, dose_success, n_sim = n_sim, n_validate = 1e5, threads = threads)
  t_free <- proc.time()[[3]] - t0
  print(free)
  set.seed(seed)
  primary <- graph_optimize(d, dose_success, weights = c(NA, NA, 0, 0), n_sim = n_sim,
                            n_validate = 0, threads = threads)
  print(primary)
  budget <- max(free$trace$evaluations)
  others <- lapply(
    c("nloptr ESCH", "optim Nelder-Mead", "uniform random search"),
    function(method) general_search(d, dose_success, n_sim, seed, budget, method)
  )
  names(others) <- c("nloptr ESCH", "optim Nelder-Mead", "uniform random search")

  graphs <- c(
    list("graph_optimize()" = free$graph, "graph_optimize(), secondary weights 0" = primary$graph),
    standard_graphs(names),
    lapply(others, `[[`, "graph")
  )
  search <- c(free$search[["optimized"]], primary$search[["optimized"]], rep(NA, 3),
              vapply(others, `[[`, 0, "search"))
  evaluations <- c(max(free$trace$evaluations), max(primary$trace$evaluations), rep(NA, 3),
                   vapply(others, `[[`, 0L, "evaluations"))
  # Every graph on the same fresh trials: paired differences from the first.
  set.seed(2024)
  n_fresh <- 2e5
  testers <- lapply(graphs, function(g) internal("make_tester")(g, d$alpha, internal("test_setup")("shortcut", threads)))
  criteria <- list(success = dose_success)
  tally <- internal("simulate_tally")(d, testers, criteria, n_fresh, 5e4)
  tab <- internal("tally_table")(tally, names(graphs), names, criteria)
  success <- tab[tab$measure == "success", ]
  own <- success[match(names(graphs), success$graph), ]
  diff_label <- sprintf("%s - %s", "graph_optimize()", names(graphs))
  vs <- success[match(sprintf("%s - %s", names(graphs), "graph_optimize()"), success$graph), ]

  cat("\n### Two doses x two endpoints\n\n")
  cat(sprintf("Fresh trials: %s; search trials: %s.\n\n", format(n_fresh, big.mark = ",", scientific = FALSE), format(n_sim, big.mark = ",", scientific = FALSE)))
  cat("| graph | search trials | evaluations | fresh trials: success (SE) | minus graph_optimize() (paired SE) |\n")
  cat("|---|---|---|---|---|\n")
  for (k in seq_along(graphs)) {
    cat(sprintf(
      "| %s | %s | %s | %.4f (%.4f) | %s |\n", names(graphs)[k],
      if (is.na(search[k])) "" else sprintf("%.4f", search[k]),
      if (is.na(evaluations[k])) "" else format(evaluations[k]),
      own$estimate[k], own$se[k],
      if (k == 1) "" else sprintf("%+.4f (%.4f)", vs$estimate[k], vs$se[k])
    ))
  }
  cat("\nGraphs found:\n")
  for (k in c(1, 2, 6)) {
    cat("\n", names(graphs)[k], "\n", sep = "")
    print(round(graphs[[k]]$weights, 3))
    print(round(graphs[[k]]$transitions, 3))
  }
  png("/tmp/optimize-design-trace.png", 800, 600)
  plot(free, which = "trace")
  grDevices::dev.off()
  invisible(list(free = free, primary = primary, table = tab, time = t_free))
}

# ---- speed: the loop outside the native test ---------------------------------------

run_speed <- function(rounds = 5) {
  d <- dose_design()
  native_time <- 0
  original <- internal("graph_shortcut_parallel")
  timed <- function(...) {
    t <- proc.time()[[3]]
    out <- original(...)
    native_time <<- native_time + proc.time()[[3]] - t
    out
  }
  objectives <- list(expected = "expected", "success criterion" = dose_success)
  rows <- list()
  for (r in seq_len(rounds)) {
    for (label in names(objectives)) {
      for (th in c(1L, 2L)) {
        native_time <- 0
        unlockBinding("graph_shortcut_parallel", ns)
        assign("graph_shortcut_parallel", timed, envir = ns)
        set.seed(r)
        t0 <- proc.time()[[3]]
        res <- graph_optimize(d, objectives[[label]], n_sim = 1e4, generations = 60, patience = 1000,
                              n_validate = 0, threads = th)
        total <- proc.time()[[3]] - t0
        assign("graph_shortcut_parallel", original, envir = ns)
        rows[[length(rows) + 1]] <- data.frame(
          round = r, objective = label, threads = th, total = total, native = native_time,
          evaluations = max(res$trace$evaluations)
        )
      }
    }
  }
  out <- do.call(rbind, rows)
  out$outside <- 1 - out$native / out$total
  agg <- aggregate(cbind(total, native, outside) ~ objective + threads, out, stats::median)
  cat("\n### Time outside the native test (m = 4, n_sim = 10^4, 60 generations, 3620 candidates)\n\n")
  cat("| objective | threads | total (s) | native test (s) | outside the native test |\n|---|---|---|---|---|\n")
  for (i in seq_len(nrow(agg))) {
    cat(sprintf("| %s | %d | %.2f | %.2f | %.0f%% |\n", agg$objective[i], agg$threads[i],
                agg$total[i], agg$native[i], 100 * agg$outside[i]))
  }
  out
}

results <- list()
for (m in 2:3) if (paste0("grid", m) %in% parts) results[[paste0("grid", m)]] <- run_grid(m)
if ("design" %in% parts) results$design <- run_design()
if ("speed" %in% parts) results$speed <- run_speed()
saveRDS(results, sprintf("/tmp/optimize-bench-%s.rds", paste(parts, collapse = "-")))
