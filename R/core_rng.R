# R's random number generator: code run on a seed or a stream of its own,
# with the session's generator put back afterwards, and the streams of
# independent pieces of work.

# Evaluates `code` and then puts R's generator back as it was, also on an
# error: its state, and with it the kinds of generator (.Random.seed[1]
# encodes them), live in .Random.seed, which is restored (or removed again
# when there was none).
with_rng_restored <- function(code) {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had_seed) old <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had_seed) {
    assign(".Random.seed", old, envir = env)
  } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    rm(".Random.seed", envir = env)
  })
  code
}

# Evaluates `code` on a fixed seed of R's default generator, so that what it
# draws (the quasi-Monte Carlo integration of the parametric test) is
# reproducible and leaves the caller's stream alone.
with_fixed_seed <- function(code, seed = 20110401L) {
  with_rng_restored({
    set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
    code
  })
}

# `count` L'Ecuyer-CMRG streams (Inversion normals), one per task (a
# grid's chunk of a scenario, or a chunk of a user's simulator): the start
# is set from one draw of the session's generator (so set.seed() repeats a
# grid and consecutive grids differ), then each task takes the next stream.
task_streams <- function(count) {
  start <- sample.int(.Machine$integer.max, 1L)
  first <- with_rng_restored({
    set.seed(start, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion")
    get(".Random.seed", envir = globalenv())
  })
  streams <- vector("list", count)
  stream <- first
  for (k in seq_len(count)) {
    stream <- parallel::nextRNGStream(stream)
    streams[[k]] <- stream
  }
  streams
}

# Evaluates `code` with R's generator set to the L'Ecuyer-CMRG `stream`.
with_stream <- function(stream, code) {
  with_rng_restored({
    assign(".Random.seed", stream, envir = globalenv())
    code
  })
}
