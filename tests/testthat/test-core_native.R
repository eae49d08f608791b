# The native routines, their R entry points (R/core_native.R), the
# low-level help page (?varnel_low_level) and the fuzzer list the same
# routines, so that adding one without the others fails here.

registered_routines <- function() {
  calls <- getDLLRegisteredRoutines(getLoadedDLLs()[["varnel"]])$.Call
  data.frame(
    name = sub("^_varnel_", "", vapply(calls, `[[`, "", "name")),
    args = vapply(calls, `[[`, 0L, "numParameters"),
    stringsAsFactors = FALSE
  )
}

# The package's functions whose body is one .Call of a `_varnel_` routine:
# the routine's name and the number of arguments passed.
entry_points <- function() {
  ns <- asNamespace("varnel")
  rows <- lapply(ls(ns, all.names = TRUE), function(fn) {
    f <- get(fn, envir = ns)
    if (!is.function(f) || is.primitive(f)) return(NULL)
    b <- body(f)
    if (is.call(b) && identical(b[[1]], as.name("{")) && length(b) == 2L) b <- b[[2]]
    if (!is.call(b) || !identical(b[[1]], as.name(".Call"))) return(NULL)
    data.frame(fn = fn, routine = sub("^_varnel_", "", as.character(b[[2]])), args = length(b) - 2L,
               formals = length(formals(f)), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

low_level_help <- function() {
  rd <- tools::Rd_db("varnel")[["varnel_low_level.Rd"]]
  paste(as.character(rd), collapse = "")
}

test_that("every registered routine has one R entry point of its name and arity", {
  routines <- registered_routines()
  entries <- entry_points()
  expect_setequal(entries$routine, routines$name)
  expect_identical(entries$fn, entries$routine)
  expect_identical(entries$args, entries$formals)
  expect_identical(entries$args[match(routines$name, entries$routine)], routines$args)
})

test_that("the original six routines keep their names and their place in the table", {
  expect_identical(registered_routines()$name[1:6], c(
    "calc_local_weights", "esch_population_rcpp", "esch_mutation_rcpp", "graph_shortcut",
    "graph_shortcut_parallel", "graph_violation_score_cpp"
  ))
})

test_that("the low-level help lists every routine and each has a help page", {
  help <- low_level_help()
  routines <- registered_routines()$name
  listed <- vapply(routines, function(r) grepl(sprintf("varnel:::%s(", r), help, fixed = TRUE), logical(1))
  expect_identical(routines[!listed], character(0))
  aliases <- unlist(lapply(tools::Rd_db("varnel"), function(rd) {
    unlist(lapply(rd[vapply(rd, attr, "", "Rd_tag") == "\\alias"], as.character))
  }))
  expect_identical(setdiff(routines, aliases), character(0))
  expect_false(grepl("\\b(six|seven|eight|nine|ten|eleven|twelve) native routines\\b", help))
})

test_that("the fuzzer calls every routine", {
  expect_setequal(c(fuzz_routines, fuzz_simulation_routines, fuzz_event_routines), registered_routines()$name)
})
