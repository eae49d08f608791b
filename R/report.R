# graph_report(): one self-contained HTML document for a strategy or a
# comparison of strategies, rendered with rmarkdown from the template in
# inst/report.

#' A report of graphical testing strategies
#'
#' Writes one self-contained HTML file (no external resources, readable
#' offline and fit to attach to a statistical analysis plan) that documents
#' one strategy or a comparison of strategies: the graphs as figures and
#' tables, the design assumptions, the simulated power with Monte Carlo
#' standard errors and paired differences (from a [graph_power()] result),
#' optionally the test of observed p-values, the seed, the versions of R and
#' of the packages used, and the R code that reproduces the simulation (and
#' the test). Rendering uses rmarkdown and pandoc and needs no network.
#'
#' The numbers in the report are those of `x`; the code rebuilds the
#' graphs and the design from their exact values (17 significant digits)
#' and, run with the same seed, gives `x`'s table bit for bit. Success
#' criteria given as functions are named in the code but must be pasted in
#' by hand.
#'
#' @param x A `varnel_power` result of [graph_power()].
#' @param file Path of the HTML file to write.
#' @param p Optional observed p-values (one per hypothesis, names matched)
#'   to test with every graph at the design's alpha.
#' @param seed The seed set before `graph_power()` was called, shown in the
#'   report and used in its code (`NULL`: not known; the code then says so).
#' @param groups,tests,test_corr For a closure test: the arguments given to
#'   `graph_power()`, for the report's description, its code and the test
#'   of `p`.
#' @param title Title of the report.
#' @param digits Decimals of the power estimates.
#' When `x` was simulated on an event-driven design ([design_events()]),
#' the report also shows that design (analyses, events, power per
#' hypothesis), its timeline and the boundaries of each hypothesis at every
#' level it can reach along the first graph.
#' @return `file`, invisibly.
#' @references Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical
#'   approach to sequentially rejective multiple test procedures.
#'   *Statistics in Medicine* 28(4), 586-604. \doi{10.1002/sim.3495}
#' @seealso [graph_power()], [graph_test()]
#' @export
#' @examples
#' if (requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available()) {
#'   set.seed(1)
#'   d <- design(power = c(0.8, 0.7, 0.6, 0.5))
#'   pw <- graph_power(list(A = graph_two_doses(), B = graph_two_doses(gamma = 0.9)), d,
#'                     n_sim = 1000, progress = FALSE)
#'   out <- graph_report(pw, tempfile(fileext = ".html"), p = c(0.01, 0.02, 0.005, 0.3), seed = 1)
#' }
graph_report <- function(x, file, p = NULL, seed = NULL, groups = NULL, tests = NULL, test_corr = NULL,
                         title = "Graphical testing strategy", digits = 4) {
  if (!inherits(x, "varnel_power")) {
    varnel_abort(sprintf("`x` must be a result of graph_power(), not %s.", describe_type(x)), "type")
  }
  graphs <- check_graphs(x$graphs)
  names <- hypothesis_names(graphs[[1]])
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    varnel_abort(sprintf("`file` must be a single path, not %s.", describe_type(file)), "type")
  }
  if (!is.null(p)) p <- check_one_trial(p, names)
  if (!is.null(seed)) check_number(seed, "seed")
  if (!is.character(title) || length(title) != 1L || is.na(title)) {
    varnel_abort(sprintf("`title` must be a single string, not %s.", describe_type(title)), "type")
  }
  check_count(digits, "digits", min = 0, max = 15)
  if (x$test == "shortcut" && (!is.null(groups) || !is.null(tests) || !is.null(test_corr))) {
    varnel_abort("`groups`, `tests` and `test_corr` apply to a closure test; `x` used the shortcut test.", "value")
  }
  need_package("rmarkdown", "graph_report()")
  if (!rmarkdown::pandoc_available()) {
    varnel_abort("graph_report() needs pandoc to render HTML; install it (Debian: apt-get install pandoc).", "value")
  }
  label <- NULL
  if (x$test == "closure") {
    plan <- closure_plan(graphs[[1]], x$design$alpha, groups, tests,
                         if (is.null(test_corr)) unname(x$design$corr) else test_corr,
                         need_levels = FALSE, corr_arg = "test_corr")
    label <- paste(sprintf("{%s}: %s", vapply(plan$groups, function(g) paste(names[g], collapse = ", "), ""),
                           group_test_label(plan$tests, plan$gamma)), collapse = "; ")
  }
  report <- list(
    power = x, seed = seed, test_label = label,
    power_cells = power_matrix(x$table, digits),
    tests = if (!is.null(p)) observed_tests(graphs, p, x, groups, tests, test_corr),
    versions = package_versions(),
    events_text = if (!is.null(x$events)) html_escape(utils::capture.output(print(x$events))),
    boundaries_text = if (!is.null(x$events)) {
      html_escape(utils::capture.output(print(events_boundaries(x$events, graphs[[1]]))))
    },
    graph_text = lapply(graphs, function(g) html_escape(format(g))),
    code_html = html_escape(report_code(x, p, seed, groups, tests, test_corr))
  )
  dir <- tempfile("varnel-report-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  data <- file.path(dir, "report.rds")
  saveRDS(report, data)
  input <- file.path(dir, "report.Rmd")
  file.copy(system.file("report", "graph_report.Rmd", package = "varnel"), input)
  output <- rmarkdown::render(
    input, output_format = rmarkdown::html_document(self_contained = TRUE, mathjax = NULL),
    output_file = "report.html", output_dir = dir, intermediates_dir = dir,
    params = list(data = data, title = title, date = format(Sys.Date())),
    envir = new.env(parent = globalenv()), quiet = TRUE
  )
  if (!file.copy(output, file, overwrite = TRUE)) {
    varnel_abort(sprintf("`file` (%s) could not be written.", file), "value")
  }
  invisible(file)
}

# One row per hypothesis: the p-value, then each graph's adjusted p-value
# and decision.
observed_tests <- function(graphs, p, x, groups, tests, test_corr) {
  out <- data.frame(hypothesis = base::names(p), p = format_number(p, 4), stringsAsFactors = FALSE)
  for (label in base::names(graphs)) {
    res <- if (x$test == "shortcut") {
      graph_test(graphs[[label]], p, x$design$alpha)
    } else {
      corr <- if (is.null(test_corr)) x$design$corr else test_corr
      graph_test(graphs[[label]], p, x$design$alpha, "closure", groups, tests, corr)
    }
    out[[paste(label, "adjusted p")]] <- format_number(res$adjusted_p, 4)
    out[[paste(label, "rejected")]] <- ifelse(res$rejected, "yes", "no")
  }
  out
}

package_versions <- function() {
  packages <- c("varnel", "Rcpp", "RcppParallel", "mvtnorm", "rmarkdown")
  data.frame(
    software = c("R", packages),
    version = c(paste(R.version$major, R.version$minor, sep = "."),
                vapply(packages, function(p) as.character(utils::packageVersion(p)), character(1))),
    stringsAsFactors = FALSE
  )
}

value_code <- function(v) {
  paste(deparse(v, control = c("keepNA", "keepInteger", "niceNames", "showAttributes", "digits17")), collapse = "")
}

# The closure tests as code: names, and truncated_test() calls.
tests_code <- function(tests) {
  one <- function(t) {
    if (inherits(t, "varnel_group_test")) sprintf("truncated_test(%s, %s)", deparse(t$test), exact_numbers(t$gamma)) else value_code(t)
  }
  if (inherits(tests, "varnel_group_test")) return(one(tests))
  if (!is.list(tests)) return(value_code(tests))
  labels <- base::names(tests)
  items <- vapply(tests, one, character(1))
  if (!is.null(labels)) items <- paste(vapply(labels, deparse, ""), "=", items)
  sprintf("list(%s)", paste(items, collapse = ", "))
}

# Numbers written with the fewest significant digits (15 to 17) that read
# back to the same double, as R code: one number, or c(...) wrapped after
# eight numbers a line.
exact_numbers <- function(v) {
  text <- vapply(unname(v), function(a) {
    for (d in 15:17) {
      s <- sprintf("%.*g", d, a)
      if (as.numeric(s) == a) break
    }
    s
  }, character(1))
  if (length(text) == 1L) return(text)
  lines <- split(text, (seq_along(text) - 1L) %/% 8L)
  paste0("c(", paste(vapply(lines, paste, "", collapse = ", "), collapse = ",\n      "), ")")
}

html_escape <- function(text) {
  text <- gsub("&", "&amp;", text, fixed = TRUE)
  text <- gsub("<", "&lt;", text, fixed = TRUE)
  gsub(">", "&gt;", text, fixed = TRUE)
}

# R code that rebuilds the graphs and the design from their exact values
# and repeats the simulation (and the test of p).
report_code <- function(x, p, seed, groups, tests, test_corr) {
  exact <- function(v) exact_numbers(v)
  text <- function(v) paste(deparse(unname(v), width.cutoff = 70L), collapse = "\n    ")
  names <- base::names(x$design$noncentrality)
  m <- length(names)
  graphs <- vapply(base::names(x$graphs), function(label) {
    g <- x$graphs[[label]]
    sprintf("  %s = graph(\n    weights = %s,\n    transitions = matrix(%s, %d, %d),\n    names = %s\n  )",
            deparse(label), exact(g$weights), exact(as.vector(g$transitions)), m, m, text(names))
  }, character(1))
  closure <- if (x$test == "closure") {
    paste0(", test = \"closure\"",
           if (!is.null(groups)) paste0(",\n  groups = ", value_code(groups)),
           if (!is.null(tests)) paste0(",\n  tests = ", tests_code(tests)),
           if (!is.null(test_corr)) paste0(",\n  test_corr = ", value_code(test_corr)))
  } else ""
  criteria <- if (length(x$criteria)) {
    c(sprintf("# success criteria used: %s (give them as `success = list(...)`)", paste(x$criteria, collapse = ", ")))
  }
  c(
    "library(varnel)",
    if (!is.null(x$events)) c(
      "# The trials came from an event-driven design: the normal approximation below is its last analysis only;",
      "# rebuild the design with design_events() and pass it as `design` to repeat the sequential simulation."
    ),
    "graphs <- list(", paste(graphs, collapse = ",\n"), ")",
    sprintf("trials <- design(\n  noncentrality = %s,\n  corr = matrix(%s, %d, %d),\n  alpha = %s,\n  names = %s\n)",
            exact(x$design$noncentrality), exact(as.vector(x$design$corr)), m, m, exact(x$design$alpha), text(names)),
    if (is.null(seed)) "# the seed of the original run was not recorded" else sprintf("set.seed(%s)", deparse(seed)),
    criteria,
    sprintf("power <- graph_power(graphs, trials, n_sim = %s%s)",
            format(x$n_sim, scientific = FALSE), closure),
    "power",
    if (!is.null(p)) c(
      sprintf("p <- %s", exact(stats::setNames(p, NULL))),
      sprintf("lapply(graphs, graph_test, p = p, alpha = %s%s)", exact(x$design$alpha),
              sub("test_corr = ", "corr = ", closure, fixed = TRUE))
    )
  )
}
