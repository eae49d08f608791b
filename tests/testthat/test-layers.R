# The package's layers only call downward, and its files call each other
# without cycles. A file's layer is read from its name: the prefix before
# the first underscore-separated part that makes it a known topic, with
# `*_print.R` and `print_*.R` in the printing layer (the table below, shown
# in CONTRIBUTING.md, section "Layers"). The call graph comes from the
# package's own functions (codetools).

source_root <- function() testthat::test_path("..", "..")

# The one prefix -> layer table. Several prefixes may share a layer; the
# files of one layer may call each other, but never in a cycle.
layer_prefixes <- data.frame(
  prefix = c("core", "graph", "procedure", "sequential", "trials", "engine",
             "power", "optimize", "grid", "sample_size", "events", "print", "report", "designer"),
  layer = c(1L, 2L, 3L, 3L, 4L, 5L, 6L, 6L, 6L, 6L, 6L, 7L, 8L, 9L),
  stringsAsFactors = FALSE
)

# Layer of each file: `*_print.R` and `print_*.R` print; otherwise the
# longest prefix p with the name p.R or p_*.R. NA when no prefix fits.
file_layers <- function(files, table = layer_prefixes) {
  stem <- sub("\\.R$", "", files)
  layer <- rep(NA_integer_, length(files))
  fit <- rep(0L, length(files))
  for (i in seq_len(nrow(table))) {
    p <- table$prefix[i]
    hit <- (stem == p | startsWith(stem, paste0(p, "_"))) & nchar(p) > fit
    layer[hit] <- table$layer[i]
    fit[hit] <- nchar(p)
  }
  printing <- grepl("_print$", stem) | startsWith(stem, "print_")
  layer[printing] <- table$layer[table$prefix == "print"]
  stats::setNames(layer, files)
}

# The file that defines each top-level function of R/.
defining_files <- function(dir) {
  files <- list.files(dir, pattern = "\\.R$")
  defs <- lapply(files, function(f) {
    exprs <- parse(file.path(dir, f), keep.source = FALSE)
    names <- vapply(exprs, function(e) {
      if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]]) &&
          is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function"))) as.character(e[[2]]) else NA_character_
    }, character(1))
    names[!is.na(names)]
  })
  stats::setNames(rep(files, lengths(defs)), unlist(defs))
}

# Every call between functions: caller, its file, callee, its file. A
# function passed by name (lapply(x, f)) counts as a call.
package_calls <- function(files, envir = asNamespace("varnel")) {
  rows <- lapply(names(files), function(fn) {
    callees <- intersect(codetools::findGlobals(get(fn, envir = envir)), names(files))
    if (!length(callees)) return(NULL)
    data.frame(caller = fn, file = unname(files[fn]), callee = callees,
               callee_file = unname(files[callees]), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# Calls that go up the layers.
upward_calls <- function(calls, layers) {
  up <- calls[layers[calls$callee_file] > layers[calls$file], , drop = FALSE]
  if (nrow(up)) up else NULL
}

# Files that reach themselves through calls between files, each cycle as
# the set of its files (strongly connected components of more than one
# file, by repeated reachability: the graph is small).
file_cycles <- function(calls) {
  edges <- unique(calls[calls$file != calls$callee_file, c("file", "callee_file")])
  nodes <- sort(unique(c(edges$file, edges$callee_file)))
  if (!length(nodes)) return(list())
  reach <- matrix(FALSE, length(nodes), length(nodes), dimnames = list(nodes, nodes))
  reach[cbind(edges$file, edges$callee_file)] <- TRUE
  repeat {
    wider <- reach | (reach %*% reach > 0)
    if (identical(wider, reach)) break
    reach <- wider
  }
  both <- reach & t(reach)
  cyclic <- nodes[diag(both)]
  unique(lapply(cyclic, function(f) sort(nodes[both[f, ]])))
}

describe_calls <- function(x) {
  paste(sprintf("%s (%s) -> %s (%s)", x$caller, x$file, x$callee, x$callee_file), collapse = "; ")
}

test_that("every R file has a layer from its prefix, and functions call only downward", {
  root <- source_root()
  skip_if_not(dir.exists(file.path(root, "R")), "the package's sources are not beside the tests")
  files <- defining_files(file.path(root, "R"))
  layers <- file_layers(list.files(file.path(root, "R"), pattern = "\\.R$"))
  expect_identical(names(layers)[is.na(layers)], character(0),
                   label = "files of R/ whose prefix is not in the layer table")
  up <- upward_calls(package_calls(files), layers)
  expect_null(up, label = paste("calls up the layers:", describe_calls(up)))
})

test_that("the files of R/ call each other without cycles", {
  root <- source_root()
  skip_if_not(dir.exists(file.path(root, "R")), "the package's sources are not beside the tests")
  cycles <- file_cycles(package_calls(defining_files(file.path(root, "R"))))
  expect_identical(cycles, list(), label = paste(
    "files calling each other in a cycle:", paste(vapply(cycles, paste, "", collapse = " <-> "), collapse = "; ")
  ))
})

test_that("CONTRIBUTING.md shows the layer table the test uses", {
  path <- file.path(source_root(), "CONTRIBUTING.md")
  skip_if_not(file.exists(path), "CONTRIBUTING.md is not beside the tests")
  rows <- regmatches(readLines(path, warn = FALSE),
                     regexec("^\\| ([0-9]+) \\| [^|]+ \\| (.+) \\|$", readLines(path, warn = FALSE)))
  rows <- rows[lengths(rows) == 3L]
  shown <- do.call(rbind, lapply(rows, function(r) {
    prefixes <- regmatches(r[3], gregexpr("(?<=`)[a-z_]+(?=(_\\*|\\.R)`)", r[3], perl = TRUE))[[1]]
    data.frame(prefix = unique(prefixes), layer = as.integer(r[2]), stringsAsFactors = FALSE)
  }))
  key <- function(t) sort(paste(t$prefix, t$layer))
  expect_identical(key(shown), key(layer_prefixes))
})

test_that("the checks find a call up the layers, a cycle, and a file without a layer", {
  # graph_power() calls check_graphs(); with graph_power() in a lower layer
  # than check_graphs() that call goes up.
  calls <- data.frame(caller = "graph_power", file = "core_low.R", callee = "check_graphs",
                      callee_file = "graph_high.R", stringsAsFactors = FALSE)
  layers <- file_layers(c("core_low.R", "graph_high.R"))
  expect_identical(upward_calls(calls, layers)$callee, "check_graphs")
  down <- data.frame(caller = "check_graphs", file = "graph_high.R", callee = "graph_power",
                     callee_file = "core_low.R", stringsAsFactors = FALSE)
  expect_null(upward_calls(down, layers))
  back <- data.frame(caller = c("a", "b", "c"), file = c("x.R", "y.R", "z.R"), callee = c("b", "a", "a"),
                     callee_file = c("y.R", "x.R", "x.R"), stringsAsFactors = FALSE)
  expect_identical(file_cycles(back), list(c("x.R", "y.R")))
  expect_identical(file_cycles(back[c(1, 3), ]), list())
  expect_identical(
    file_layers(c("core.R", "sample_size_search.R", "graph_print.R", "print_error_bars.R", "tests.R")),
    c(core.R = 1L, sample_size_search.R = 6L, graph_print.R = 7L, print_error_bars.R = 7L, tests.R = NA)
  )
})
