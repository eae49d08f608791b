# Conditions: every refusal of the package is an error of class
# "varnel_error" with a subclass naming its kind, so callers can catch them
# by class, and its call is the call of the function the user made:
#
#   varnel_error_type      an argument of the wrong type or length
#   varnel_error_value     a value outside its allowed range, or arguments
#                          that cannot go together (one of them given
#                          where another rules it out)
#   varnel_error_graph     weights or transitions that do not form a graph
#   varnel_error_names     names that do not match the graph's hypotheses
#   varnel_error_corr      a correlation matrix that is not one
#   varnel_error_criterion a success criterion or objective
#                          that misbehaves
#   varnel_error_scenario  a row of a scenario grid that cannot be run
#   varnel_error_limit     a size beyond what a procedure supports
#   varnel_error_package   a suggested package that a function needs is
#                          not installed (require_suggested())
#   varnel_error_simulator a trial simulator (trial_simulator()) that fails
#                          or returns something other than p-values
#   varnel_error_file      a file that cannot be written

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
  ns <- asNamespace("varnel")
  entry <- user_entry_points()
  for (k in seq_along(calls)) {
    f <- sys.function(k)
    if (!identical(environment(f), ns)) next
    call <- calls[[k]]
    fn <- call_name(call)
    if (is.na(fn) || !fn %in% entry) {
      # Called without its name, e.g. through do.call(graph_power, args).
      fn <- Find(function(e) identical(get(e, envir = ns), f), entry)
      if (is.null(fn)) next
      call[[1L]] <- as.name(fn)
    }
    generic <- sub("\\.varnel_.*$", "", fn)
    if (k > 1L && generic != fn && identical(call_name(calls[[k - 1L]]), generic)) {
      return(calls[[k - 1L]])
    }
    return(call)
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

# A renamed argument still works for a while: a warning of class
# "varnel_warning_deprecated" (and R's "deprecatedWarning") says which name
# replaces it, with the user's call.
warn_deprecated <- function(old, new, call = user_call()) {
  warning(warningCondition(
    sprintf("`%s` is deprecated; use `%s` instead.", old, new),
    class = c("varnel_warning_deprecated", "deprecatedWarning"), call = call
  ))
}

# A short value as shown, a longer one by its type.
describe_value <- function(x) {
  if ((is.numeric(x) || is.character(x) || is.logical(x)) && length(x) == 1L && is_plain_vector(x)) {
    return(show_value(x))
  }
  describe_type(x)
}

# The type with its dimensions, for values whose shape is what is wrong.
describe_shape <- function(x) {
  if (is.matrix(x)) return(sprintf("a %d x %d %s matrix", nrow(x), ncol(x), typeof(x)))
  describe_type(x)
}

describe_type <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.matrix(x)) return(sprintf("a %s matrix", typeof(x)))
  if (is.data.frame(x)) return("a data frame")
  if (is.function(x)) return("a function")
  sprintf("a %s vector of length %d", typeof(x), length(x))
}

# Runs a method that prints or draws the result `arg`: any error that is
# not the package's own (a part edited into something the checks did not
# foresee, a graphics device too small) becomes a classed error naming the
# result, with R's message.
result_guard <- function(expr, arg, what, doing = "printed") {
  withCallingHandlers(expr, error = function(e) {
    if (inherits(e, "varnel_error")) return()
    varnel_abort(sprintf("`%s` (%s) could not be %s: %s", arg, what, doing, conditionMessage(e)),
                 "value", data = list(parent = e))
  })
}

# A plain vector (no dim attribute): a 1 x 1 matrix is not a single number.
is_plain_vector <- function(x) is.null(dim(x))
