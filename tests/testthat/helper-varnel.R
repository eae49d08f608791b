# Shared helpers of the test suite.

# Calls a registered routine through the symbol object that the package's
# namespace holds for it, as the package's R code does.
native <- function(name, ...) {
  routine <- get(paste0("_varnel_", name), envir = asNamespace("varnel"))
  .Call(routine, ...)
}

# The condition raised by `expr`, which must be an error.
catch_error <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

# Expects a C++ failure of the given type with the given message, carrying
# the full class vector that the call boundary builds.
expect_cpp_error <- function(expr, type, message) {
  e <- catch_error(expr)
  expect_s3_class(e, "error")
  expect_identical(class(e), c(type, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(e), message)
  invisible(e)
}

not_compatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}
single_value <- function(extent) {
  sprintf("Expecting a single value: [extent=%d].", as.integer(extent))
}
subscript_warning <- function(index, size) {
  sprintf("subscript out of bounds (index %s >= vector size %s)", index, size)
}

# Runs `code` with a fresh global random-number state removed, so that a
# routine that opens the random-number scope is seen to store the state.
without_seed <- function(code) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv())
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv()))
  if (had) rm(".Random.seed", envir = globalenv())
  force(code)
}

# A random graph over m hypotheses; `wild` adds entries outside [0, 1].
random_graph <- function(m, wild = FALSE) {
  w <- runif(m)
  w <- w / sum(w)
  G <- matrix(runif(m * m), m, m)
  diag(G) <- 0
  G <- G / pmax(rowSums(G), 1e-12)
  if (wild && m > 0) {
    idx <- sample(m * m, max(1, m * m %/% 4))
    G[idx] <- G[idx] * sample(c(-1, 1.5, 3), length(idx), replace = TRUE)
  }
  list(w = w, G = G)
}

# Evaluates `expr` and returns the messages of all warnings it issued.
collect_warnings <- function(expr) {
  messages <- character(0)
  withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  messages
}
