# Group sequential designs of a graph: the information fractions of the
# analyses and a spending function per hypothesis, checked, and matched to a
# graph's hypotheses with a boundary cache per hypothesis.

#' A group sequential design for graphical testing
#'
#' Describes when the data are analysed and how each hypothesis spends its
#' level: `K` analyses at information fractions `t_1 < ... < t_K = 1`,
#' common to all hypotheses or one column per hypothesis, and an
#' alpha-spending function per hypothesis. Pass it as `sequential` to
#' [graph_test()] (p-values per analysis), [graph_power()] and
#' [power_grid()] (simulated trials), or to [graph_boundaries()].
#'
#' The graph is applied as Maurer and Bretz (2013) describe: each
#' hypothesis runs a group sequential test at its current level `alpha * w`
#' with its spending function; when a hypothesis is rejected at analysis
#' `k`, its level passes along the graph exactly as in the fixed design
#' ([graph_delete()]), and every hypothesis whose level changed gets the
#' boundaries of its new level, used at analysis `k` (the hypotheses are
#' tested again there) and at later analyses.
#'
#' @param fractions Information fractions of the analyses: an increasing
#'   numeric vector in (0, 1] ending at 1, common to all hypotheses, or a
#'   K x m matrix with one such column per hypothesis (column names: the
#'   hypothesis names, else the graph's order).
#' @param spending A spending function (see [spend_obrien_fleming()]) for
#'   every hypothesis, or a list of them, one per hypothesis (named by
#'   hypothesis, else in the graph's order).
#' @param stop For simulations ([graph_power()], [power_grid()]): when a
#'   trial stops, as a success criterion on the rejections made so far (a
#'   function of the rejection matrix, hypothesis names meaning "all of
#'   these", `"any"` or `"all"`); `NULL` (default) stops when every
#'   hypothesis is rejected. Hypotheses not rejected when the trial stops
#'   stay unrejected.
#' @param look_back Whether a hypothesis whose level grew at analysis k may
#'   also be rejected on its statistic of an earlier analysis, compared with
#'   the bound of its new level there (the closed test permits it). `FALSE`
#'   (default): the new level's bounds apply from analysis k on, the
#'   conservative choice and the one of the sequential testing literature's
#'   usual presentation (Maurer and Bretz 2013); some packages look back by
#'   default. Simulations with look-back run in R, not in the native pass.
#' @return An object of class `varnel_sequential`: a list with `fractions`,
#'   `spending`, `analyses` (K), `stop` and `look_back`.
#' @references Maurer W, Bretz F (2013). Multiple testing in group
#'   sequential trials using graphical approaches. *Statistics in
#'   Biopharmaceutical Research* 5(4), 311-320.
#'   \doi{10.1080/19466315.2013.807748}
#' @seealso [graph_test()], [graph_boundaries()], [spend_obrien_fleming()].
#' @export
#' @examples
#' s <- design_sequential(c(0.5, 1))
#' s
#' design_sequential(c(1/3, 2/3, 1),
#'                   list(spend_obrien_fleming(), spend_pocock()))
design_sequential <- function(fractions, spending = spend_obrien_fleming(), stop = NULL, look_back = FALSE) {
  check_flag(look_back, "look_back")
  fractions <- check_sequential_fractions(fractions, "fractions")
  spending <- check_sequential_spending(spending, "spending")
  structure(list(fractions = fractions, spending = spending,
                 analyses = if (is.matrix(fractions)) nrow(fractions) else length(fractions), stop = stop,
                 look_back = look_back),
            class = "varnel_sequential")
}

# The fractions of a design: a vector or a K x m matrix whose columns are
# each increasing in (0, 1] and end at 1; returned as doubles.
check_sequential_fractions <- function(fractions, arg) {
  if (is.matrix(fractions)) {
    check_numeric(fractions, arg)
    if (ncol(fractions) == 0L) varnel_abort(sprintf("`%s` has no columns.", arg), "type")
    for (j in seq_len(ncol(fractions))) check_fractions(fractions[, j], sprintf("%s[, %d]", arg, j))
    storage.mode(fractions) <- "double"
    return(fractions)
  }
  check_fractions(fractions, arg)
  as.double(fractions)
}

# One spending function, or a non-empty list of them; returned as a list.
check_sequential_spending <- function(spending, arg) {
  if (inherits(spending, "varnel_spending")) return(list(spending))
  if (is.list(spending) && length(spending) > 0L && !is.object(spending)) {
    for (j in seq_along(spending)) check_spending(spending[[j]], sprintf("%s[[%d]]", arg, j))
    return(spending)
  }
  check_spending(spending, arg)
}

# A design as it arrives at a function: made by design_sequential() and,
# since a list can be edited by hand, its parts checked again as
# design_sequential() checks them.
check_sequential <- function(sequential, arg = "sequential") {
  if (!inherits(sequential, "varnel_sequential")) {
    varnel_abort(sprintf("`%s` must be a design made by design_sequential(), not %s.", arg, describe_type(sequential)), "type")
  }
  part <- function(name) sprintf("%s$%s", arg, name)
  fractions <- check_sequential_fractions(sequential$fractions, part("fractions"))
  spending <- check_sequential_spending(sequential$spending, part("spending"))
  K <- if (is.matrix(fractions)) nrow(fractions) else length(fractions)
  if (!identical(sequential$analyses, K) && !identical(sequential$analyses, as.double(K))) {
    varnel_abort(sprintf(
      "`%s` is %s but `%s` has %d analyses; make the design again with design_sequential() instead of editing it.",
      part("analyses"), describe_value(sequential$analyses), part("fractions"), K
    ), "value")
  }
  sequential$fractions <- fractions
  sequential$spending <- spending
  sequential$analyses <- K
  sequential
}

check_fractions <- function(t, arg) {
  check_numeric(t, arg)
  if (!length(t) || any(t <= 0 | t > 1) || is.unsorted(t, strictly = TRUE) || t[length(t)] != 1) {
    varnel_abort(sprintf(
      "`%s` is %s; information fractions must increase strictly within (0, 1] and end at 1.",
      arg, paste(format(t), collapse = ", ")
    ), "value")
  }
  invisible(t)
}

# A sequential design matched to the hypotheses `names`: K, the K x m
# fractions (and whether they were given common to all hypotheses), the
# spending function of each hypothesis and one boundary
# cache per hypothesis (hypotheses with the same spending function and
# fractions share one).
sequential_plan <- function(sequential, names, arg = "sequential") {
  if (inherits(sequential, "varnel_event_design")) sequential <- sequential$sequential
  sequential <- check_sequential(sequential, arg)
  m <- length(names)
  if (m > closure_max_hypotheses) {
    # The shortcut test itself cannot help: its sequential form needs the
    # weights of every set of hypotheses not yet rejected.
    varnel_abort(sprintf(
      "The group sequential test supports at most %d hypotheses (it uses the graph's weights in all 2^m sets of hypotheses); the graph has %d.",
      closure_max_hypotheses, m
    ), "limit")
  }
  fractions <- sequential$fractions
  if (is.matrix(fractions)) {
    fractions <- match_columns(fractions, names, sprintf("%s$fractions", arg))
  } else {
    fractions <- matrix(fractions, length(fractions), m, dimnames = list(NULL, names))
  }
  spending <- sequential$spending
  if (length(spending) == 1L) spending <- rep(spending, m)
  if (length(spending) != m) {
    varnel_abort(sprintf(
      "`%s$spending` has %d spending functions but the graph has %d hypotheses; give one, or one per hypothesis.",
      arg, length(spending), m
    ), "type")
  }
  if (!is.null(base::names(spending))) {
    missing <- setdiff(names, base::names(spending))
    if (length(missing)) {
      varnel_abort(sprintf("`%s$spending` has no spending function for hypothesis \"%s\".", arg, missing[1]), "names")
    }
    spending <- spending[names]
  }
  caches <- vector("list", m)
  for (j in seq_len(m)) {
    same <- which(vapply(seq_len(j - 1L), function(i) {
      identical(spending[[i]], spending[[j]]) && identical(fractions[, i], fractions[, j])
    }, logical(1)))
    caches[[j]] <- if (length(same)) caches[[same[1]]] else boundary_cache(spending[[j]], fractions[, j])
  }
  list(K = nrow(fractions), m = m, names = names, fractions = fractions, common = !is.matrix(sequential$fractions),
       spending = stats::setNames(spending, names), caches = caches, look_back = isTRUE(sequential$look_back))
}

# Columns of a K x m matrix put in the order of `names` (by column name when
# it has them).
match_columns <- function(x, names, arg) {
  if (ncol(x) != length(names)) {
    varnel_abort(sprintf("`%s` has %d columns but the graph has %d hypotheses.", arg, ncol(x), length(names)), "type")
  }
  given <- colnames(x)
  if (!is.null(given)) {
    if (!setequal(given, names) || anyDuplicated(given)) {
      varnel_abort(sprintf(
        "The column names of `%s` (%s) must be the hypothesis names (%s).",
        arg, paste(given, collapse = ", "), paste(names, collapse = ", ")
      ), "names")
    }
    x <- x[, names, drop = FALSE]
  }
  dimnames(x) <- list(NULL, names)
  x
}
