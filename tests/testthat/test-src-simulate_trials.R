# simulate_shortcut_counts() and shortcut_counts_list(): the shortcut
# pattern counts of many calls added up in one table kept natively, the
# list of that table against the list of one call over all the trials, and
# the tables the routines refuse.

test_that("counts added chunk by chunk into one native table list as one call over all the trials", {
  withr::local_seed(61)
  key <- c(3, 1, 4, 1)
  # 6 bits (dense counts), 16 and 48 bits (one-word hash keys), 100 bits
  # (keys of two words); sizes of calls that do not divide the trials.
  cases <- data.frame(m = c(3L, 16L, 16L, 25L), graphs = c(2L, 1L, 3L, 4L), n = c(5000, 9000, 4000, 1500))
  for (i in seq_len(nrow(cases))) {
    m <- cases$m[i]
    graphs <- lapply(seq_len(cases$graphs[i]), function(k) random_graph(m))
    w <- vapply(graphs, `[[`, numeric(m), "w")
    dim(w) <- c(m, length(graphs))
    G <- unlist(lapply(graphs, `[[`, "G"))
    mean <- runif(m, 1, 3.5)
    root <- corr_root(design(noncentrality = mean, corr = 0.5)$corr)
    n <- cases$n[i]
    one <- simulate_shortcut_patterns(key, 11, n, mean, root, 0.025, w, G, 1L, -1L)
    sizes <- c(997, 1, n - 998)
    for (threads in c(1L, 2L)) {
      table <- NULL
      first <- 11
      for (size in sizes) {
        returned <- simulate_shortcut_counts(table, key, first, size, mean, root, 0.025, w, G, threads, -1L)
        # A table given is counted into in place and returned itself.
        if (!is.null(table)) expect_identical(returned, table)
        table <- returned
        first <- first + size
      }
      expect_identical(shortcut_counts_list(table), one)
      # Listing does not empty the table.
      expect_identical(shortcut_counts_list(table), one)
    }
  }
})

test_that("a table of another width, of another kind or no longer in memory is refused", {
  G <- rbind(c(0, 1), c(1, 0))
  w <- cbind(c(0.5, 0.5))
  counts <- function(table, w) {
    simulate_shortcut_counts(table, c(1, 2, 3, 4), 0, 10L, c(1, 2), diag(2), 0.05, w, rep(G, ncol(w)), 1L, -1L)
  }
  table <- counts(NULL, w)
  expect_cpp_error(counts(table, cbind(w, w)), "Rcpp::exception",
                   "table counts patterns of 2 bits, not m * ncol(w) = 4.")
  # The refused call added nothing.
  expect_identical(sum(shortcut_counts_list(table)$counts), 10)
  restored <- unserialize(serialize(table, NULL))
  foreign <- new("externalptr")
  for (bad in list(restored, foreign, 1, "a", list())) {
    expect_error(shortcut_counts_list(bad), "table")
    expect_error(counts(bad, w), "table")
  }
  expect_cpp_error(shortcut_counts_list(foreign), "Rcpp::exception", "table must be a table of pattern counts.")
  expect_cpp_error(shortcut_counts_list(restored), "Rcpp::exception",
                   "table is no longer valid (a saved table is not restored).")
  # Bad trial arguments are refused before the table is counted into.
  expect_error(simulate_shortcut_counts(table, c(1, 2, 3), 0, 10L, c(1, 2), diag(2), 0.05, w, G, 1L, -1L),
               "key must hold 4 numbers.")
  expect_identical(sum(shortcut_counts_list(table)$counts), 10)
})
