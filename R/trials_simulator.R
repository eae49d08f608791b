# Trials from a simulator of the user's own: a function that simulates a
# chunk of trials and returns their p-values, for what normal test
# statistics do not describe (small binary trials, exact tests,
# patient-level data). The engine chunks, tests, tallies and compares
# graphs on its trials as it does for designs.

#' Trials from a simulator of your own
#'
#' Wraps a function that simulates trials and returns their one-sided
#' p-values, so that [graph_power()] can test and tally them as it does the
#' trials of a [design()]: in chunks, for several graphs on the same trials,
#' with Monte Carlo standard errors and paired differences, and with
#' progress.
#'
#' @section Reproducibility:
#' `simulate` must draw its random numbers from R's generator. Each chunk
#' of trials is simulated with a stream of its own (L'Ecuyer-CMRG streams
#' started from one draw of the session's generator), so `set.seed()`
#' before [graph_power()] repeats the numbers exactly for the same
#' `chunk_size`; a different `chunk_size` gives other trials. The session's
#' generator advances by one draw per call, and its kind is left as it was.
#'
#' @param simulate A function of `n`, the number of trials, returning an
#'   `n` x m numeric matrix of p-values in \[0, 1\] (`NA` for a hypothesis not
#'   tested in a trial; `NaN`, the mark of a failed computation, is refused),
#'   one column per hypothesis: named by the hypotheses
#'   (in any order) or in the order of `names`.
#' @param names The hypothesis names, the same as the graphs'.
#' @param alpha One-sided overall level, in (0, 1).
#' @param label A short description for printing.
#' @return An object of class `varnel_simulator`, accepted as the `design`
#'   of [graph_power()].
#' @seealso [graph_power()], [design()].
#' @export
#' @examples
#' # Two binary endpoints per patient, 40 patients per arm, Fisher's exact
#' # test of each (one-sided), the endpoints correlated within a patient.
#' binary_trials <- function(n) {
#'   one <- function() {
#'     latent <- function(k) matrix(rnorm(2 * k), k) %*% chol(matrix(c(1, 0.5, 0.5, 1), 2))
#'     control <- latent(40) > qnorm(0.7)
#'     treated <- latent(40) > qnorm(0.45)
#'     vapply(1:2, function(j) {
#'       tab <- rbind(c(sum(treated[, j]), 40 - sum(treated[, j])),
#'                    c(sum(control[, j]), 40 - sum(control[, j])))
#'       stats::fisher.test(tab, alternative = "greater")$p.value
#'     }, numeric(1))
#'   }
#'   t(replicate(n, one()))
#' }
#' sim <- trial_simulator(binary_trials, names = c("H1", "H2"), label = "Fisher, 40 per arm")
#' set.seed(1)
#' graph_power(graph_bonferroni_holm(c(0.5, 0.5)), sim, n_sim = 200, progress = FALSE)
trial_simulator <- function(simulate, names, alpha = 0.025, label = "a simulator of your own") {
  if (!is.function(simulate)) {
    varnel_abort(sprintf("`simulate` must be a function of the number of trials, not %s.", describe_type(simulate)), "type")
  }
  check_hypothesis_names(names, length(names), "names")
  if (!length(names)) varnel_abort("`names` must name at least one hypothesis.", "type")
  check_number(alpha, "alpha", 0, 1, open = TRUE)
  check_string(label, "label")
  structure(list(simulate = simulate, names = names, alpha = alpha, label = label), class = "varnel_simulator")
}

is_simulator <- function(x) inherits(x, "varnel_simulator")

# A simulator passed as the design of graph_power(): its hypotheses must
# be the graphs'. Returns it with `order`, the graphs' order of the
# hypotheses, in which its p-values are handed to the tests.
check_simulator <- function(sim, names, arg = "design") {
  if (!is.function(sim$simulate) || !is.character(sim$names)) {
    varnel_abort(sprintf("`%s` is a damaged varnel_simulator; make it with trial_simulator().", arg), "type")
  }
  check_number(sim$alpha, sprintf("%s$alpha", arg), 0, 1, open = TRUE)
  if (!identical(sort(sim$names), sort(names)) || length(sim$names) != length(names)) {
    varnel_abort(sprintf(
      "`%s` simulates hypotheses %s but the graph has %s; they must be the same names.",
      arg, paste(sim$names, collapse = ", "), paste(names, collapse = ", ")
    ), "names")
  }
  sim$order <- names
  sim
}

# The p-values of n trials of the simulator, drawn with `stream`, checked
# and put in the graphs' order (see check_simulator()).
simulator_pvalues <- function(sim, n, stream) {
  names <- if (is.null(sim$order)) sim$names else sim$order
  p <- tryCatch(with_stream(stream, sim$simulate(n)), error = function(e) {
    varnel_abort(sprintf("The trial simulator (%s) failed: %s", sim$label, conditionMessage(e)),
                 "simulator", data = list(parent = e))
  })
  m <- length(names)
  if (!is.numeric(p) || !is.matrix(p) || !identical(dim(p), c(as.integer(n), m))) {
    varnel_abort(sprintf(
      "The trial simulator (%s) must return a %d x %d numeric matrix of p-values (trials x hypotheses), but returned %s.",
      sim$label, as.integer(n), m, describe_shape(p)
    ), "simulator")
  }
  given <- colnames(p)
  order <- if (is.null(given)) match(names, sim$names) else match(names, given)
  if (anyNA(order)) {
    varnel_abort(sprintf(
      "The trial simulator (%s) returned columns %s; they must be the hypotheses %s.",
      sim$label, paste(given, collapse = ", "), paste(names, collapse = ", ")
    ), "simulator")
  }
  p <- matrix(as.double(p[, order, drop = FALSE]), n, m, dimnames = list(NULL, names))
  if (any(is.nan(p))) {
    at <- which(is.nan(p), arr.ind = TRUE)[1, ]
    varnel_abort(sprintf(
      "The trial simulator (%s) returned NaN for hypothesis %s in trial %d of a chunk; p-values must lie in [0, 1] (NA for a hypothesis not tested).",
      sim$label, names[at[2]], at[1]
    ), "simulator")
  }
  if (any(!is.na(p) & (p < 0 | p > 1))) {
    at <- which(!is.na(p) & (p < 0 | p > 1), arr.ind = TRUE)[1, ]
    varnel_abort(sprintf(
      "The trial simulator (%s) returned the p-value %s for hypothesis %s; p-values must lie in [0, 1].",
      sim$label, show_value(p[at[1], at[2]]), names[at[2]]
    ), "simulator")
  }
  p
}
