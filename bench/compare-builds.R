# Speed of two installed builds of varnel, measured in the same session:
# rounds alternate between the builds, each round a fresh Rscript process
# per build, so that the machine's slow spells hit both alike. Reports the
# median ns per trial of each build and their ratio: for the shortcut test
# (`shortcut`, the default), on one thread and on 2 threads, in the
# alternative scenario of bench/shortcut.R; or for graph_power() (`power`)
# in the reference scenario of bench/power.R, one graph and two, on 1 and 2
# threads. (bench/compare-results.R compares the builds' numbers.)
#
#   Rscript bench/compare-builds.R LIB_BEFORE LIB_AFTER [rounds] [n] [m,m,...] [shortcut|power]
args <- commandArgs(trailingOnly = TRUE)

if (length(args) >= 1 && args[1] == "--power-child") {
  # One round of graph_power() in one build: every m and mode, in turn.
  n <- as.numeric(args[2])
  ms <- as.integer(strsplit(args[3], ",")[[1]])
  calls <- 2
  suppressPackageStartupMessages(library(varnel))
  for (m in ms) {
    G <- matrix(1 / (m - 1), m, m)
    diag(G) <- 0
    reference <- graph(rep(1 / m, m), G)
    ring <- matrix(0, m, m)
    ring[cbind(seq_len(m), c(seq_len(m)[-1], 1L))] <- 1
    d <- design(power = rep(0.8, m), corr = 0.5)
    run <- list(
      one_graph_1thread = function() graph_power(reference, d, n_sim = n, threads = 1),
      one_graph_2threads = function() graph_power(reference, d, n_sim = n, threads = 2),
      two_graphs_2threads = function() graph_power(list(reference = reference, ring = graph(rep(1 / m, m), ring)), d,
                                                   n_sim = n, threads = 2)
    )
    set.seed(1)
    run[[1]]()  # warm up
    for (call in seq_len(calls)) {
      for (mode in names(run)) {
        set.seed(call)
        s <- system.time(run[[mode]]())[["elapsed"]]
        cat(m, mode, 1e9 * s / n, "\n")
      }
    }
  }
  quit(status = 0)
}

if (length(args) >= 1 && args[1] == "--child") {
  # One round in one build: every m and mode, `calls` calls each, in turn.
  n <- as.numeric(args[2])
  ms <- as.integer(strsplit(args[3], ",")[[1]])
  calls <- 3
  suppressPackageStartupMessages(library(varnel))
  set.seed(1)
  for (m in ms) {
    w <- rep(1 / m, m)
    G <- matrix(1 / (m - 1), m, m)
    diag(G) <- 0
    p <- matrix(pnorm(rnorm(n * m, mean = 2.8), lower.tail = FALSE), n, m)
    run <- list(
      one_thread = function() varnel:::graph_shortcut(p, 0.025, w, G),
      threads2 = function() varnel:::graph_shortcut_parallel(p, 0.025, w, G, 2L, -1L)
    )
    for (f in run) f()  # warm up
    for (call in seq_len(calls)) {
      for (mode in names(run)) {
        s <- system.time(run[[mode]]())[["elapsed"]]
        cat(m, mode, 1e9 * s / n, "\n")
      }
    }
    rm(p)
    invisible(gc())
  }
  quit(status = 0)
}

if (length(args) < 2) stop("usage: Rscript bench/compare-builds.R LIB_BEFORE LIB_AFTER [rounds] [n] [m,...]")
libs <- c(before = args[1], after = args[2])
rounds <- if (length(args) >= 3) as.integer(args[3]) else 9L
n <- if (length(args) >= 4) args[4] else "1e6"
ms <- if (length(args) >= 5) args[5] else "2,4,8,16"
what <- if (length(args) >= 6) args[6] else "shortcut"
child <- if (what == "power") "--power-child" else "--child"
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")

times <- NULL
for (round in seq_len(rounds)) {
  order <- if (round %% 2 == 1) names(libs) else rev(names(libs))
  for (build in order) {
    out <- system2(rscript, c(script, child, n, ms), stdout = TRUE,
                   env = paste0("R_LIBS=", libs[[build]]))
    status <- attr(out, "status")
    if (!is.null(status) && status != 0) stop("round ", round, " of ", build, " failed")
    t <- read.table(text = out, col.names = c("m", "mode", "ns"))
    times <- rbind(times, cbind(t, build = build, round = round))
  }
}

med <- aggregate(ns ~ m + mode + build, data = times, FUN = median)
wide <- reshape(med, idvar = c("m", "mode"), timevar = "build", direction = "wide")
names(wide) <- sub("^ns\\.", "", names(wide))
wide$after_over_before <- wide$after / wide$before
wide <- wide[order(wide$mode, wide$m), c("mode", "m", "before", "after", "after_over_before")]
cat(sprintf("%s, n = %s trials, %d rounds; median ns per trial\n",
            if (what == "power") "graph_power(), reference scenario" else "Shortcut test, alternative scenario",
            n, rounds))
print(format(wide, digits = 3), row.names = FALSE)
