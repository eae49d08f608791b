# Every step of the test of one trial: the graphs and levels of the
# shortcut test after each rejection, the levels of the closure test in
# every intersection, and every order of rejection the shortcut allows.

#' Every step of the test of one trial
#'
#' Shows how the graphical test of one trial reaches its decisions, for a
#' statistical analysis plan or a study report.
#'
#' For the **shortcut test** the hypotheses are rejected one at a time
#' (Bretz et al. 2009, Algorithm 1): at each step the hypothesis with the
#' smallest `p / w` among those with `p < alpha * w` is rejected (the order
#' of [graph_test()]) and the graph is updated with [graph_delete()]. The
#' result holds the graph before the first and after every rejection and
#' the significance level `alpha * w` of every hypothesis at every step.
#' Other orders reach the same decisions; [graph_orders()] lists them.
#'
#' For the **closure test** there are no steps: every intersection
#' hypothesis is tested at once. The result holds, for every intersection,
#' the level each member's p-value is compared with (`alpha * w_j` for
#' Bonferroni, the p-value dependent levels of Simes, Hochberg and the
#' truncated tests, `c * alpha * w_j` for parametric groups, with `c` from
#' its root search), the intersection's p-value and its decision.
#'
#' @inheritParams graph_test
#' @param p The p-values of one trial: a numeric vector, named or in the
#'   graph's order.
#' @return An object of class `varnel_steps`, a list with `graph`, `p`,
#'   `alpha`, `test`, `rejected` (named logical) and
#'   * for the shortcut test: `order` (the rejected hypotheses in order),
#'     `graphs` (the graph at the start and after each rejection; `NULL`
#'     after the last one when every hypothesis is rejected) and `levels`
#'     (a matrix with one row per step, `"start"` then the hypothesis
#'     rejected, and one column per hypothesis: the level `alpha * w` in
#'     the graph of that step, `NA` once rejected);
#'   * for the closure test: `intersections`, a data frame with one row per
#'     intersection: its members, the level of each hypothesis (columns
#'     `level_<name>`, 0 outside the intersection), its p-value and
#'     decision.
#'
#'   It has `print()` and `plot()` methods; `plot()` draws the graphs of
#'   the shortcut's steps side by side.
#' @references Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical
#'   approach to sequentially rejective multiple test procedures.
#'   *Statistics in Medicine* 28(4), 586-604. \doi{10.1002/sim.3495}
#'
#'   Bretz F, Posch M, Glimm E, Klinglmueller F, Maurer W, Rohmeyer K (2011).
#'   Graphical approaches for multiple comparison procedures using weighted
#'   Bonferroni, Simes, or parametric tests. *Biometrical Journal* 53(6),
#'   894-913. \doi{10.1002/bimj.201000239}
#' @seealso [graph_orders()], [graph_test()], [graph_delete()].
#' @export
#' @examples
#' g <- graph_two_doses()
#' p <- c(0.01, 0.02, 0.005, 0.3)
#' s <- graph_steps(g, p)
#' s
#' plot(s)
#' graph_steps(g, p, test = "closure", tests = "hochberg")
graph_steps <- function(graph, p, alpha = 0.025, test = "shortcut", groups = NULL, tests = NULL,
                        corr = NULL) {
  check_graph(graph)
  names <- hypothesis_names(graph)
  p <- check_one_trial(p, names)
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  test <- check_choice(test, "test", c("shortcut", "closure"))
  out <- list(graph = graph, p = p, alpha = alpha, test = test)
  if (test == "shortcut") {
    if (!is.null(groups) || !is.null(tests) || !is.null(corr)) {
      varnel_abort("`groups`, `tests` and `corr` apply to the closure test; use `test = \"closure\"`.", "value")
    }
    out <- c(out, shortcut_walk(graph, p, alpha))
  } else {
    plan <- closure_plan(graph, alpha, groups, tests, corr, search = TRUE)
    rows <- as_row(p)
    rejected_j <- intersections_rejected(plan, as_pvalue_matrix(rows, plan$m))
    levels <- closure_level_table(plan, rows)
    colnames(levels) <- paste0("level_", names)
    out$rejected <- stats::setNames(as.vector(elementary_rejected(plan, rejected_j)), names)
    out$tests <- group_test_label(plan$tests, plan$gamma)
    out$groups <- lapply(plan$groups, function(g) names[g])
    out$intersections <- data.frame(
      intersection = rownames(plan$weights), levels,
      p = pmin(as.vector(intersection_pvalues(plan, as_pvalue_matrix(rows, plan$m))), 1),
      rejected = as.vector(rejected_j), row.names = NULL, check.names = FALSE, stringsAsFactors = FALSE
    )
  }
  structure(out, class = "varnel_steps")
}

# The p-values of one trial, complete, in the graph's order.
check_one_trial <- function(p, names) {
  if (is.matrix(p)) {
    varnel_abort("`p` must be the p-values of one trial, a vector, not a matrix.", "type")
  }
  check_pvalues(p, names)
}

# The shortcut's steps: at each one the hypothesis with the smallest p / w
# among those below their level, as the native routine takes them.
# `weights` are those of the last graph (0 for rejected hypotheses).
shortcut_walk <- function(graph, p, alpha) {
  names <- hypothesis_names(graph)
  m <- length(names)
  w <- matrix(graph$weights, 1)
  G <- matrix(graph$transitions, 1)
  left <- rep(TRUE, m)
  order <- character(0)
  graphs <- list(graph)
  levels <- matrix(alpha * graph$weights, 1, m, dimnames = list("start", names))
  repeat {
    level <- alpha * w[1, ]
    ready <- which(left & p < level)
    if (!length(ready)) break
    k <- ready[which.min(ratio(p[ready], w[1, ready]))]
    step <- delete_rows(w, G, k, m)
    w <- step$w
    G <- step$G
    left[k] <- FALSE
    order <- c(order, names[k])
    graphs[length(graphs) + 1L] <- list(if (any(left)) {
      new_graph(stats::setNames(w[1, left], names[left]),
                matrix(G, m, m, dimnames = list(names, names))[left, left, drop = FALSE])
    })
    levels <- rbind(levels, stats::setNames(ifelse(left, alpha * w[1, ], NA), names))
    rownames(levels)[nrow(levels)] <- names[k]
    if (!any(left)) break
  }
  list(rejected = stats::setNames(!left, names), order = order, graphs = graphs, levels = levels,
       weights = stats::setNames(w[1, ], names))
}

# K x m: the level of every member of every intersection for the p-values
# of one trial (one row); 0 outside the intersection.
closure_level_table <- function(plan, p) {
  p <- as_pvalue_matrix(p, plan$m)
  levels <- matrix(0, nrow(plan$member), plan$m, dimnames = list(rownames(plan$weights), plan$names))
  for (k in seq_along(plan$groups)) {
    for (j in plan$groups[[k]]) {
      levels[, j] <- if (plan$tests[k] %in% c(fixed_level_tests, "parametric")) {
        plan$levels[, j]
      } else {
        plan$alpha * critical_weights(plan, p, k, j)[1, ]
      }
    }
  }
  levels
}

#' Every order of rejection the shortcut test allows
#'
#' The shortcut test may reject, at each step, any hypothesis whose p-value
#' lies below its current level `alpha * w`, not only the one with the
#' smallest `p / w`; every such order ends with the same rejected
#' hypotheses (Bretz et al. 2009, Theorem 1). This lists all of them, by a
#' depth-first search over the graphs after each rejection.
#'
#' @inheritParams graph_steps
#' @param max_orders The most orders to list; when there are more, the
#'   search stops with an error of class `varnel_error_limit` as soon as it
#'   has seen more branches than that, before listing them (their number
#'   can reach the factorial of the number of rejections).
#' @return A character matrix with one row per order and one column per
#'   step, the hypotheses in the order they are rejected (0 columns when
#'   nothing is rejected, one row then).
#' @references Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical
#'   approach to sequentially rejective multiple test procedures.
#'   *Statistics in Medicine* 28(4), 586-604. \doi{10.1002/sim.3495}
#' @seealso [graph_steps()]
#' @export
#' @examples
#' graph_orders(graph_bonferroni_holm(rep(1 / 3, 3)), c(0.001, 0.002, 0.02))
graph_orders <- function(graph, p, alpha = 0.025, max_orders = 1000) {
  check_graph(graph)
  names <- hypothesis_names(graph)
  p <- check_one_trial(p, names)
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  check_count(max_orders, "max_orders", min = 1)
  found <- enumerate_orders(graph$weights, graph$transitions, p, alpha, max_orders)
  found <- lapply(found, function(taken) names[taken])
  out <- matrix(unlist(found), nrow = length(found), byrow = TRUE)
  if (!length(out)) out <- matrix(character(0), length(found), 0)
  dimnames(out) <- list(NULL, if (ncol(out)) paste("step", seq_len(ncol(out))) else NULL)
  out
}

# The orders of rejection, depth first with the hypotheses tried in the
# graph's order, as vectors of hypothesis numbers. The search keeps its own
# stack rather than recursing (a fixed sequence of 1000 hypotheses is 1000
# steps deep), holds only the graphs of the hypotheses still in play, and
# keeps a frame only while it has branches left to try. Every open branch
# ends in at least one order of its own, so orders found plus branches
# open is a lower bound on their number: once it exceeds `max_orders` the
# search is refused before going further.
enumerate_orders <- function(weights, transitions, p, alpha, max_orders) {
  m <- length(weights)
  found <- list()
  start <- list(w = unname(weights), G = unname(transitions), left = seq_len(m), taken = integer(0))
  stack <- list(start)
  open <- 1
  held <- 0
  while (length(stack)) {
    node <- stack[[length(stack)]]
    stack[[length(stack)]] <- NULL
    open <- open - 1
    held <- held - length(node$G)
    ready <- which(p[node$left] < alpha * node$w)
    if (!length(ready)) {
      found[[length(found) + 1L]] <- node$taken
      next
    }
    open <- open + length(ready)
    if (length(found) + open > max_orders) {
      varnel_abort(sprintf(
        "The shortcut test allows more than %s orders of rejection for these p-values; raise `max_orders` to list them.",
        format(max_orders, scientific = FALSE)
      ), "limit")
    }
    held <- held + length(ready) * (length(node$left) - 1)^2
    if (held > 2^27) {
      varnel_abort(sprintf(
        "Listing the orders of rejection of these %d hypotheses would keep more than 1 GiB of graphs open; the shortcut test allows too many orders to list.",
        m
      ), "limit")
    }
    # Pushed last to first, so the first is taken next.
    for (k in rev(ready)) stack[[length(stack) + 1L]] <- delete_in_play(node, k)
  }
  found
}

# The graph after rejecting the k-th hypothesis still in play: the
# deletion of graph_delete() (the same operations, so the same numbers) on
# the weights and transitions of the hypotheses in play.
delete_in_play <- function(node, k) {
  w <- node$w
  G <- node$G
  from_k <- G[k, ]
  to_k <- G[, k]
  w <- w + w[k] * from_k
  denominator <- 1 - to_k * from_k
  G <- (G + outer(to_k, from_k)) / denominator
  G[denominator <= 0, ] <- 0
  diag(G) <- 0
  list(w = w[-k], G = G[-k, -k, drop = FALSE], left = node$left[-k], taken = c(node$taken, node$left[k]))
}
