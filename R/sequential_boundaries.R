# Group sequential boundaries of one hypothesis at one level, and a memory
# of them per level.
#
# The spending function is evaluated here, in R, so that every spending
# function works (the user's own included); the native routine
# gs_boundary_sets() (src/gs_boundaries.h) turns the level spent at each
# analysis into boundaries. It is the one computation of boundaries in the
# package: designs, graph_boundaries(), event designs, the sequential
# simulation's states, repeated p-values and patient-level trials all use
# it. Why not a group sequential package: the graphical procedure needs
# boundaries at levels that are not known in advance (every level a
# hypothesis can reach along the graph, down to tiny fractions of alpha),
# for user-written spending functions, and inside simulations where a
# boundary must never be recomputed per trial. The tests compare the
# boundaries with mvtnorm's integrals (within 1e-8) and with rpact's
# getDesignGroupSequential() (within 1e-6); rpact is only suggested, for
# those tests and the validation vignette.
#
# The recursion: with z statistics Z_1, ..., Z_K of one hypothesis at
# information fractions t_1 < ... < t_K (independent increments, so
# corr(Z_k, Z_l) = sqrt(t_k / t_l) for k < l) and cumulative spending
# f(a, t_k), the boundary c_1 is the upper f(a, t_1) quantile and c_k
# solves P(Z_1 < c_1, ..., Z_{k-1} < c_{k-1}, Z_k >= c_k) =
# f(a, t_k) - f(a, t_{k-1}). An analysis with nothing to spend gets c_k =
# Inf and drops out of the later integrals. The nominal level of analysis
# k is P(Z_k >= c_k): a p-value below it crosses the boundary. At the first
# analysis with something to spend it is the increment itself, with no
# quantile in between, so one analysis at t = 1 tests at exactly `a`.

# Boundaries of a spending function at `level` for `fractions`: a list of
# the z boundaries `z` and the nominal levels `nominal` (0 where z is Inf).
gs_boundaries <- function(spending, fractions, level) {
  b <- gs_boundaries_at(spending, fractions, level)
  list(z = b$z[, 1], nominal = b$nominal[, 1])
}

# Boundaries at several levels at once, one native call: `z` and `nominal`
# are K x length(levels) matrices.
gs_boundaries_at <- function(spending, fractions, levels) {
  increments <- vapply(levels, function(a) diff(c(0, spent_at(spending, a, fractions))),
                       numeric(length(fractions)))
  dim(increments) <- c(length(fractions), length(levels))
  information <- matrix(as.double(fractions), length(fractions), length(levels))
  gs_boundary_sets(increments, information)
}

# A per-hypothesis memory of boundaries: `get(level)` returns the
# boundaries of `spending` at `fractions` and `level`, computing them the
# first time a level (to the bit) is asked for.
boundary_cache <- function(spending, fractions) {
  store <- new.env(hash = TRUE, parent = emptyenv())
  list(
    spending = spending, fractions = fractions,
    get = function(level) {
      key <- sprintf("%a", level)
      found <- store[[key]]
      if (is.null(found)) {
        found <- gs_boundaries(spending, fractions, level)
        assign(key, found, envir = store)
      }
      found
    },
    size = function() length(ls(store, all.names = TRUE))
  )
}
