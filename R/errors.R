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

varnel_abort <- function(message, kind, ..., data = list(), call = user_call()) {
  cond <- structure(
    c(list(message = message, call = call), data),
    class = c(paste0("varnel_error_", kind), "varnel_error", "error", "condition")
  )
  stop(cond)
}

# The call of the package's function that the user made: the outermost frame
# running an exported function or one of the package's S3 methods (reported
# as the generic's call, e.g. `print(g)`), so an error names what the user
# typed rather than an internal helper.
user_call <- function() {
  calls <- sys.calls()
  entry <- user_entry_points()
  for (k in seq_along(calls)) {
    fn <- call_name(calls[[k]])
    if (is.na(fn) || !fn %in% entry) next
    generic <- sub("\\.varnel_.*$", "", fn)
    if (k > 1L && generic != fn && identical(call_name(calls[[k - 1L]]), generic)) {
      return(calls[[k - 1L]])
    }
    return(calls[[k]])
  }
  NULL
}

user_entry_points <- function() {
  ns <- asNamespace("varnel")
  methods <- ls(ns, pattern = "\\.varnel_", all.names = TRUE)
  c(getNamespaceExports(ns), methods)
}

# The name of the function a call calls (also for `varnel::f(...)`), or NA.
call_name <- function(call) {
  fn <- call[[1L]]
  if (is.name(fn)) return(as.character(fn))
  if (is.call(fn) && length(fn) == 3L && as.character(fn[[1L]]) %in% c("::", ":::")) {
    return(as.character(fn[[3L]]))
  }
  NA_character_
}

# The offending value shown the way R prints it, with as many digits as it
# takes to tell it from a nearby number (1.0000000000000009 is not 1).
show_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.character(x)) return(encodeString(x, quote = "\""))
  if (is.double(x) && length(x) == 1L && is.finite(x)) {
    for (digits in 15:17) {
      shown <- format(x, digits = digits)
      if (as.double(shown) == x) return(shown)
    }
    return(shown)
  }
  format(x, digits = 15)
}

# A plain vector (no dim attribute): a 1 x 1 matrix is not a single number.
is_plain_vector <- function(x) is.null(dim(x))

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
  if (!is.numeric(x) || length(x) != 1L || !is_plain_vector(x)) {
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
check_count <- function(x, arg, min = 1, max = 2^52) {
  if (!is.numeric(x) || length(x) != 1L || !is_plain_vector(x)) {
    varnel_abort(sprintf("`%s` must be a single whole number, not %s.", arg, describe_type(x)), "type")
  }
  if (is.na(x) || !is.finite(x) || x != round(x) || x < min) {
    varnel_abort(sprintf("`%s` is %s; it must be a whole number >= %s.", arg, show_value(x), min), "value")
  }
  if (x > max) {
    limit <- if (max == 2^52) "2^52" else format(max, scientific = FALSE)
    varnel_abort(sprintf("`%s` is %s; it must be at most %s.", arg, show_value(x), limit), "limit")
  }
  invisible(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x) || !is_plain_vector(x)) {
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
