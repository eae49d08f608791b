# The one chunker of the package. Work over many rows (trials) is done a
# chunk of rows at a time, so memory is bounded by the chunk, never by the
# number of rows; a chunk holds about `chunk_values` numbers (1 MB of
# doubles), small enough to keep the draws, the tests and the tallies in
# the processor's cache, which measured faster than larger chunks. Every
# computation done in chunks gives the same bits for any chunking.

chunk_values <- 2^17

# Splits n rows into chunks of at most `size`; returns the chunk sizes.
chunk_sizes <- function(n, size) {
  full <- n %/% size
  rest <- n - full * size
  c(rep(size, full), if (rest > 0) rest)
}

# The rows of each chunk, for rows of `values_per_row` numbers each.
chunk_rows <- function(n, values_per_row) {
  size <- max(1, floor(chunk_values / values_per_row))
  starts <- cumsum(c(1, chunk_sizes(n, size)))
  lapply(seq_along(starts[-1]), function(k) seq.int(starts[k], starts[k + 1] - 1))
}

# Trials per chunk of a simulation with m statistics per trial: the budget
# in whole thousands of trials (at least 1,000, at most 100,000). Trials
# drawn, tested and counted natively (`native`) hold no values in R: a
# chunk is then 2^18 trials, so that each thread builds the states of a
# graph (and their cut points) once per 2^18 trials rather than once per
# few thousand; memory stays bounded by the distinct outcomes of a chunk.
native_chunk_trials <- 2^18
default_chunk_size <- function(m, native = FALSE) {
  if (native) return(native_chunk_trials)
  size <- floor(chunk_values / m / 1000) * 1000
  min(max(size, 1000), 1e5)
}

# Trials per chunk of event-driven trials simulated patient by patient: the
# R side holds their statistics, events, times and patients (about 20
# numbers a trial for four hypotheses at two analyses) and tallies their
# distinct outcomes, so a chunk is small enough to keep memory flat and
# large enough that the R work per chunk is a small share of the drawing.
event_chunk_trials <- 2^14
