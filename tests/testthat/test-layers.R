# The package's layers (CONTRIBUTING.md, section "Layers") only call
# downward: a function may call functions of its own layer and of the
# layers below, never of a layer above. The map is read from
# CONTRIBUTING.md, the call graph from the package's own functions.

source_root <- function() testthat::test_path("..", "..")

# Layer number of each file of R/, from the numbered list of the section
# "Layers": "1. Name" lines open a layer, "- `R/file.R`: ..." lines put a
# file in it.
layer_map <- function(path) {
  lines <- readLines(path, warn = FALSE)
  start <- grep("^## Layers", lines)
  end <- c(grep("^## ", lines), length(lines) + 1L)
  section <- lines[seq(start + 1L, min(end[end > start]) - 1L)]
  layer <- NA_integer_
  map <- integer(0)
  for (line in section) {
    if (grepl("^[0-9]+\\. ", line)) layer <- as.integer(sub("\\..*$", "", line))
    file <- regmatches(line, regexpr("(?<=^   - `R/)[A-Za-z0-9_.-]+\\.R(?=`)", line, perl = TRUE))
    if (length(file)) map[file] <- layer
  }
  map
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

# Calls that go up the layers: caller, its file and layer, callee, its file
# and layer. A function passed by name (lapply(x, f)) counts as a call.
upward_calls <- function(files, layers) {
  ns <- asNamespace("varnel")
  rows <- lapply(names(files), function(fn) {
    callees <- intersect(codetools::findGlobals(get(fn, envir = ns)), names(files))
    up <- callees[which(layers[files[callees]] > layers[files[fn]])]
    if (!length(up)) return(NULL)
    data.frame(caller = fn, file = files[fn], callee = up, callee_file = files[up], row.names = NULL)
  })
  do.call(rbind, rows)
}

test_that("every R file has a layer and every function calls only downward", {
  root <- source_root()
  skip_if_not(dir.exists(file.path(root, "R")), "the package's sources are not beside the tests")
  layers <- layer_map(file.path(root, "CONTRIBUTING.md"))
  files <- defining_files(file.path(root, "R"))
  expect_setequal(names(layers), list.files(file.path(root, "R"), pattern = "\\.R$"))
  up <- upward_calls(files, layers)
  expect_null(up, label = paste(
    "calls up the layers:", paste(sprintf("%s (%s) -> %s (%s)", up$caller, up$file, up$callee, up$callee_file),
                                  collapse = "; ")
  ))
})

test_that("the layering check finds a call up the layers", {
  # graph_power() calls check_graphs(); with graph_power() placed in a lower
  # layer than check_graphs() that call goes up.
  files <- c(graph_power = "low.R", check_graphs = "high.R")
  up <- upward_calls(files, c(low.R = 1L, high.R = 2L))
  expect_identical(up$caller, "graph_power")
  expect_identical(up$callee, "check_graphs")
  expect_null(upward_calls(files, c(low.R = 2L, high.R = 1L)))
})
