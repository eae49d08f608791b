# Helpers of the scenario-grid tests: the seed of a test, future plans and
# shared worker processes.

# Sets the seed and the generator (Mersenne-Twister) for the calling test;
# afterwards the seed and the kind of generator are restored (withr restores
# the seed, but after a test without one it leaves the kind of the last
# stream set, here L'Ecuyer-CMRG).
local_grid_seed <- function(seed, envir = parent.frame()) {
  kind <- RNGkind()
  withr::defer(if (!identical(RNGkind(), kind)) RNGkind(kind[1], kind[2], kind[3]), envir = envir)
  withr::local_seed(
    seed, .local_envir = envir,
    .rng_kind = "Mersenne-Twister", .rng_normal_kind = "Inversion", .rng_sample_kind = "Rejection"
  )
}

# Runs `code` on the future plan `strategy` (given as for future::plan()),
# restoring the previous plan afterwards (which also stops its workers).
with_plan <- function(code, ...) {
  old <- future::plan(...)
  withr::defer(future::plan(old))
  force(code)
}

# Worker processes load the package installed for the tests (they inherit
# R_LIBS). Under AddressSanitizer (LD_PRELOAD=libasan) they inherit the
# preloaded runtime too; that works, but costs start-up time, so these tests
# can be turned off with VARNEL_SKIP_WORKERS=true.
skip_without_workers <- function() {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  skip_if(nzchar(Sys.getenv("VARNEL_SKIP_WORKERS")), "worker processes turned off (VARNEL_SKIP_WORKERS)")
}

# Two local R processes shared by the tests of this file (starting workers
# is what costs time here), stopped when the file is done.
shared_cluster <- local({
  cluster <- NULL
  function() {
    if (is.null(cluster)) {
      cluster <<- parallelly::makeClusterPSOCK(2L, verbose = FALSE)
      withr::defer(parallel::stopCluster(cluster), envir = teardown_env())
    }
    cluster
  }
})
