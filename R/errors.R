# Conditions and argument checks shared by every exported function.
#
# Every refusal is an error of class "varnel_error" with a subclass that
# names its kind, so callers can catch them by class:
#
#   varnel_error_type      an argument of the wrong type or length
#   varnel_error_value     a value outside its allowed range
#   varnel_error_graph     weights or transitions that do not form a graph
#   varnel_error_names     names that do not match the graph's hypotheses
#   varnel_error_corr      a correlation matrix that is not one
#   varnel_error_criterion a success criterion or objective that misbehaves
#   varnel_error_scenario  a row of a scenario grid that cannot be run
#   varnel_error_limit     a size beyond what a procedure supports

varnel_abort <- function(message, kind, ..., data = list()) {
  cond <- structure(
    c(list(message = message, call = NULL), data),
    class = c(paste0("varnel_error_", kind), "varnel_error", "error", "condition")
  )
  stop(cond)
}

# `sprintf` with the offending value shown the way R prints it.
show_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.character(x)) return(encodeString(x, quote = "\""))
  format(x, digits = 15)
}

describe_type <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.matrix(x)) return(sprintf("a %s matrix", typeof(x)))
  if (is.data.frame(x)) return("a data frame")
  if (is.function(x)) return("a function")
  sprintf("a %s vector of length %d", typeof(x), length(x))
}

check_numeric <- function(x, arg, len = NULL, finite = TRUE) {
  if (!is.numeric(x) || is.object(x) && !is.matrix(x)) {
    varnel_abort(sprintf("`%s` must be numeric, not %s.", arg, describe_type(x)), "type")
  }
  if (!is.null(len) && length(x) != len) {
    varnel_abort(sprintf("`%s` must have length %d, not %d.", arg, len, length(x)), "type")
  }
  if (finite && any(!is.finite(x))) {
    i <- which(!is.finite(x))[1]
    varnel_abort(sprintf("`%s` must be finite; element %d is %s.", arg, i, show_value(x[i])), "value")
  }
  invisible(x)
}

# A single number in [lower, upper] (or the open interval when `open`).
check_number <- function(x, arg, lower = -Inf, upper = Inf, open = FALSE) {
  if (!is.numeric(x) || length(x) != 1L) {
    varnel_abort(sprintf("`%s` must be a single number, not %s.", arg, describe_type(x)), "type")
  }
  bad <- is.na(x) || (if (open) x <= lower || x >= upper else x < lower || x > upper)
  if (bad) {
    interval <- if (open) sprintf("(%s, %s)", lower, upper) else sprintf("[%s, %s]", lower, upper)
    varnel_abort(sprintf("`%s` is %s; it must lie in %s.", arg, show_value(x), interval), "value")
  }
  invisible(x)
}

# A single whole number >= `min` (doubles such as 1e5 are accepted).
check_count <- function(x, arg, min = 1) {
  if (!is.numeric(x) || length(x) != 1L) {
    varnel_abort(sprintf("`%s` must be a single whole number, not %s.", arg, describe_type(x)), "type")
  }
  if (is.na(x) || !is.finite(x) || x != round(x) || x < min) {
    varnel_abort(sprintf("`%s` is %s; it must be a whole number >= %s.", arg, show_value(x), min), "value")
  }
  if (x > 2^52) {
    varnel_abort(sprintf("`%s` is %s; it must be at most 2^52.", arg, show_value(x)), "limit")
  }
  invisible(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    varnel_abort(sprintf("`%s` must be TRUE or FALSE, not %s.", arg, describe_type(x)), "type")
  }
  invisible(x)
}

# One of `choices`; returns the choice.
check_choice <- function(x, arg, choices) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    shown <- if (is.character(x) && length(x) == 1L) show_value(x) else describe_type(x)
    varnel_abort(sprintf(
      "`%s` is %s; it must be one of %s.", arg, shown,
      paste0("\"", choices, "\"", collapse = ", ")
    ), if (is.character(x) && length(x) == 1L) "value" else "type")
  }
  x
}

# NULL, or a single whole number of threads >= 1.
check_threads <- function(threads, arg = "threads") {
  if (!is.null(threads)) check_count(threads, arg, min = 1)
  invisible(threads)
}
