# Alpha-spending functions of group sequential tests: small objects that
# give the cumulative level spent by each information fraction.

#' Alpha-spending functions
#'
#' An alpha-spending function says how much of a hypothesis' one-sided
#' level `a` its group sequential test has spent by information fraction
#' `t` (Lan and DeMets 1983): `f(a, 0) = 0`, `f(a, 1) = a`, non-decreasing
#' in `t`. These constructors make the spending functions that
#' [design_sequential()] gives each hypothesis:
#' * `spend_obrien_fleming()`: Lan-DeMets O'Brien-Fleming type,
#'   `f(a, t) = 2 - 2 * pnorm(qnorm(1 - a / 2) / sqrt(t))`; spends almost
#'   nothing early.
#' * `spend_pocock()`: Lan-DeMets Pocock type, `f(a, t) = a * log(1 + (e - 1) * t)`.
#' * `spend_hwang_shih_decani(gamma)`: Hwang, Shih and DeCani (1990),
#'   `f(a, t) = a * (1 - exp(-gamma * t)) / (1 - exp(-gamma))` and `a * t`
#'   for `gamma = 0`; `gamma = -4` resembles O'Brien-Fleming, `gamma = 1`
#'   Pocock.
#' * `spend_power(rho)`: Kim and DeMets (1987) power family,
#'   `f(a, t) = a * t^rho`, `rho > 0`; `rho = 3` resembles O'Brien-Fleming,
#'   `rho = 1` Pocock.
#' * `spend_custom(fn)`: your own `fn(level, t)`, vectorised over `t`,
#'   returning the cumulative level spent at each fraction: values in
#'   `[0, level]`, non-decreasing in `t`. It is checked wherever it is used.
#'
#' Every spending function spends exactly `a` at `t = 1`: the value there is
#' taken to be `a` itself (not the formula, which may round), so that a
#' design with one analysis at `t = 1` tests each hypothesis at exactly its
#' level, as the fixed design does.
#'
#' @param gamma The Hwang-Shih-DeCani parameter, a finite number.
#' @param rho The Kim-DeMets exponent, a positive number.
#' @param fn A function of `(level, t)` as described above.
#' @param label A short name for printing.
#' @return An object of class `varnel_spending`.
#' @references Lan KKG, DeMets DL (1983). Discrete sequential boundaries for
#'   clinical trials. *Biometrika* 70(3), 659-663.
#'
#'   Hwang IK, Shih WJ, DeCani JS (1990). Group sequential designs using a
#'   family of type I error probability spending functions. *Statistics in
#'   Medicine* 9(12), 1439-1445.
#'
#'   Kim K, DeMets DL (1987). Design and analysis of group sequential tests
#'   based on the type I error spending rate function. *Biometrika* 74(1),
#'   149-154.
#' @seealso [design_sequential()], [graph_boundaries()].
#' @export
#' @examples
#' spend_obrien_fleming()
#' spend_hwang_shih_decani(-4)
#' spending_values(spend_pocock(), 0.025, c(0.5, 1))
#' linear <- spend_custom(function(level, t) level * t, "linear")
#' spending_values(linear, 0.025, c(1/3, 2/3, 1))
spend_obrien_fleming <- function() {
  new_spending("O'Brien-Fleming type", function(level, t) {
    2 * stats::pnorm(stats::qnorm(level / 2, lower.tail = FALSE) / sqrt(t), lower.tail = FALSE)
  }, list(type = "obrien_fleming"))
}

#' @rdname spend_obrien_fleming
#' @export
spend_pocock <- function() {
  new_spending("Pocock type", function(level, t) level * log(1 + (exp(1) - 1) * t), list(type = "pocock"))
}

#' @rdname spend_obrien_fleming
#' @export
spend_hwang_shih_decani <- function(gamma) {
  check_number(gamma, "gamma")
  check_numeric(gamma, "gamma")
  force(gamma)
  fn <- function(level, t) hsd_spent(level, gamma, t)
  new_spending(sprintf("Hwang-Shih-DeCani (gamma = %s)", format(gamma)), fn, list(type = "hsd", gamma = gamma))
}

# level (1 - exp(-gamma t)) / (1 - exp(-gamma)), computed without
# overflow or loss: below gamma = -700 both expm1() would soon overflow
# (from about -709.8), so the ratio is taken as
# exp(gamma (1 - t)) (1 - exp(gamma t)) / (1 - exp(gamma)); near 0 (where
# gamma t may be subnormal) as its expansion t (1 + gamma (1 - t) / 2),
# exact to rounding for |gamma| < 1e-8. Elsewhere the formula is the one
# used before these cases were handled, so its numbers are unchanged.
hsd_spent <- function(level, gamma, t) {
  if (abs(gamma) < 1e-8) return(level * (t * (1 + gamma * (1 - t) / 2)))
  if (gamma >= -700) return(level * expm1(-gamma * t) / expm1(-gamma))
  level * (exp(gamma * (1 - t)) * (expm1(gamma * t) / expm1(gamma)))
}

#' @rdname spend_obrien_fleming
#' @export
spend_power <- function(rho) {
  check_number(rho, "rho", 0, Inf, open = TRUE)
  force(rho)
  new_spending(sprintf("Kim-DeMets power (rho = %s)", format(rho)), function(level, t) level * t^rho,
               list(type = "power", rho = rho))
}

#' @rdname spend_obrien_fleming
#' @export
spend_custom <- function(fn, label = "custom") {
  if (!is.function(fn)) {
    varnel_abort(sprintf("`fn` must be a function of (level, t), not %s.", describe_type(fn)), "type")
  }
  check_string(label, "label")
  new_spending(label, fn, list(type = "custom"))
}

new_spending <- function(label, fn, parameters) {
  structure(c(list(label = label, fn = fn), parameters), class = "varnel_spending")
}

#' @rdname spend_obrien_fleming
#' @param spending A `varnel_spending`.
#' @param level One-sided level of the hypothesis, in `[0, 1]`.
#' @param t Information fractions in `(0, 1]`.
#' @return `spending_values()`: the cumulative level spent at each fraction.
#' @export
spending_values <- function(spending, level, t) {
  check_spending(spending)
  check_number(level, "level", 0, 1)
  check_numeric(t, "t")
  if (any(t <= 0 | t > 1)) varnel_abort("`t` must lie in (0, 1].", "value")
  # The spending function is evaluated (and checked to be non-decreasing)
  # at the fractions in increasing order, whatever order `t` is given in.
  order <- order(t)
  out <- numeric(length(t))
  out[order] <- spent_at(spending, level, as.double(t[order]))
  out
}

# The cumulative level spent at fractions t (checked), exactly `level` at
# t = 1 and 0 at level 0.
spent_at <- function(spending, level, t) {
  if (level == 0) return(numeric(length(t)))
  value <- tryCatch(spending$fn(level, t), error = function(e) {
    varnel_abort(sprintf("The spending function \"%s\" failed: %s", spending$label, conditionMessage(e)), "value")
  })
  if (!is.numeric(value) || length(value) != length(t) || anyNA(value) ||
      any(value < 0 | value > level * (1 + 1e-12))) {
    varnel_abort(sprintf(
      "The spending function \"%s\" must return one value in [0, level] per fraction; at level %s it returned %s.",
      spending$label, show_value(level), describe_type(value)
    ), "value")
  }
  value <- pmin(as.double(value), level)
  value[t >= 1] <- level
  if (is.unsorted(value)) {
    varnel_abort(sprintf(
      "The spending function \"%s\" must be non-decreasing in t; at level %s it is not.",
      spending$label, show_value(level)
    ), "value")
  }
  value
}

check_spending <- function(spending, arg = "spending") {
  if (!inherits(spending, "varnel_spending")) {
    varnel_abort(sprintf(
      "`%s` must be a spending function made by spend_obrien_fleming(), spend_pocock(), spend_hwang_shih_decani(), spend_power() or spend_custom(), not %s.",
      arg, describe_type(spending)
    ), "type")
  }
  invisible(spending)
}
