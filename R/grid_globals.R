# User functions that travel to other R processes with the globals they
# use.

# Success criteria that travel to other R processes. A function defined at
# top level has the global environment as its own, which is not sent with
# it: a variable it uses from there would be missing on a worker. Such a
# function gets an environment of its own holding the global variables it
# uses (and, in turn, those of the functions among them), taken as they are
# when the grid starts.
portable_criteria <- function(criteria) {
  lapply(criteria, portable_function, seen = character(0))
}

portable_function <- function(fn, seen) {
  if (!is.function(fn) || !identical(environment(fn), globalenv())) return(fn)
  used <- setdiff(codetools::findGlobals(fn), seen)
  used <- used[vapply(used, exists, logical(1), envir = globalenv(), inherits = FALSE)]
  env <- new.env(parent = globalenv())
  for (name in used) {
    value <- get(name, envir = globalenv(), inherits = FALSE)
    assign(name, portable_function(value, c(seen, used)), envir = env)
  }
  environment(fn) <- env
  fn
}
