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
#' The numbers in the report are those of `x`, and so is everything the
#' report says about how they were made: the test with its groups, group
#' tests and correlation, the success criteria, the sequential design and
#' the state of the random number generator are read from `x`, which
#' records them. The code rebuilds the graphs and the design from their
#' exact values (17 significant digits; a [design_trial()] design from its
#' endpoints, an event-driven design as the [design_events()] call of the
#' parts it recorded (a median written as its hazard, `log(2) / median`,
#' an annual dropout rate as its hazard; after [size_events()] the sized
#' enrollment or events), a [trial_simulator()] from its function's
#' source) and, run in
#' a fresh session, gives `x`'s table bit for bit: it sets the seed when
#' `seed` is given, else it restores the generator's recorded state.
#' Success criteria and spending functions given as functions are written
#' from their source; objects they use from their environment must be
#' defined before the code runs.
#'
#' @param x A `varnel_power` result of [graph_power()].
#' @param file Path of the HTML file to write.
#' @param p Optional observed p-values (one per hypothesis, names matched)
#'   to test with every graph at the design's alpha.
#' @param seed The seed set before `graph_power()` was called, shown in the
#'   report and used in its code; it must give the generator state `x`
#'   recorded (`NULL`: the code restores that state itself).
#' @param groups,tests,test_corr Not needed: they are read from `x`. Given,
#'   they must agree with the ones `x` was simulated with; a conflict is
#'   refused (class `varnel_error_value`).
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
  check_string(file, "file", "path", empty = FALSE)
  if (!is.null(p)) p <- check_one_trial(p, names)
  if (!is.null(seed)) check_number(seed, "seed")
  check_string(title, "title")
  check_count(digits, "digits", min = 0, max = 15)
  setup <- report_setup(x, graphs[[1]], groups, tests, test_corr)
  if (!is.null(seed)) check_report_seed(seed, x$stream)
  require_suggested("rmarkdown", "graph_report()")
  if (!rmarkdown::pandoc_available()) {
    varnel_abort("graph_report() needs pandoc to render HTML; install it (Debian: apt-get install pandoc).", "value")
  }
  label <- NULL
  if (x$test == "closure") {
    plan <- closure_plan(graphs[[1]], x$design$alpha, setup$groups, setup$tests, report_test_corr(x, setup),
                         need_levels = FALSE, corr_arg = "test_corr")
    label <- paste(sprintf("{%s}: %s", vapply(plan$groups, function(g) paste(names[g], collapse = ", "), ""),
                           group_test_label(plan$tests, plan$gamma)), collapse = "; ")
  }
  report <- list(
    power = x, seed = seed, test_label = label,
    power_cells = power_matrix(x$table, digits),
    tests = if (!is.null(p)) observed_tests(graphs, p, x, setup),
    trials_label = if (is_simulator(x$design)) x$design$label,
    sequential_text = if (!is.null(x$sequential)) utils::capture.output(print(x$sequential)),
    versions = package_versions(),
    events_text = if (!is.null(x$events)) html_escape(utils::capture.output(print(x$events))),
    boundaries_text = if (!is.null(x$events)) {
      html_escape(utils::capture.output(print(events_boundaries(x$events, graphs[[1]]))))
    },
    graph_text = lapply(graphs, function(g) html_escape(format(g))),
    code_html = html_escape(report_code(x, p, seed, setup))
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

# The closure test's arguments for the report: those `x` recorded; any
# given here must resolve to the same groups, tests and correlation. A
# result made before results recorded them takes the arguments given.
report_setup <- function(x, graph, groups, tests, test_corr) {
  given <- list(groups = groups, tests = tests, test_corr = test_corr)
  given <- given[!vapply(given, is.null, logical(1))]
  if (x$test == "shortcut" && length(given)) {
    varnel_abort(sprintf(
      "`%s` applies to a closure test; `x` used the shortcut test.", base::names(given)[1]
    ), "value")
  }
  if (is.null(x$setup)) return(list(groups = groups, tests = tests, test_corr = test_corr))
  recorded <- x$setup
  if (!length(given)) return(recorded)
  resolve <- function(s) {
    plan <- closure_plan(graph, x$design$alpha, s$groups, s$tests, report_test_corr(x, s),
                         need_levels = FALSE, corr_arg = "test_corr")
    list(groups = plan$groups, tests = plan$tests, gamma = plan$gamma,
         corr = if (any(plan$tests == "parametric")) unname(plan$corr))
  }
  truth <- resolve(recorded)
  for (arg in base::names(given)) {
    changed <- recorded
    changed[[arg]] <- given[[arg]]
    # Arguments that do not even fit the recorded ones conflict as well.
    if (!identical(tryCatch(resolve(changed), varnel_error = function(e) NULL), truth)) {
      varnel_abort(sprintf(
        "`%s` differs from the one `x` was simulated with; leave it out: the report reads it from `x`.", arg
      ), "value")
    }
  }
  recorded
}

# The correlation a parametric group test of `x` used: `test_corr`, else
# the design's (a simulator has none).
report_test_corr <- function(x, setup) {
  if (!is.null(setup$test_corr)) return(setup$test_corr)
  if (is_simulator(x$design)) NULL else unname(x$design$corr)
}

# A seed given to the report must give the generator state from which `x`
# drew its trials (when `x` recorded it).
check_report_seed <- function(seed, stream) {
  check_number(seed, "seed")
  if (is.null(stream)) return(invisible())
  if (!identical(seed_state(seed, stream$kind), stream$seed)) {
    varnel_abort(sprintf(
      "`seed` (%s) does not give the generator state `x` was simulated from; leave it out and the report's code restores that state.",
      format(seed)
    ), "value")
  }
  invisible()
}

# .Random.seed after set.seed(seed) with the generator `kind`, leaving the
# session's generator as it was.
seed_state <- function(seed, kind) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = globalenv(), inherits = FALSE)
  old_kind <- RNGkind()
  on.exit({
    do.call(RNGkind, as.list(old_kind))
    if (had) assign(".Random.seed", old, envir = globalenv()) else rm(".Random.seed", envir = globalenv())
  })
  suppressWarnings(do.call(RNGkind, as.list(kind)))
  set.seed(seed)
  get(".Random.seed", envir = globalenv(), inherits = FALSE)
}

# One row per hypothesis: the p-value, then each graph's adjusted p-value
# and decision.
observed_tests <- function(graphs, p, x, setup) {
  out <- data.frame(hypothesis = base::names(p), p = format_number(p, 4), stringsAsFactors = FALSE)
  for (label in base::names(graphs)) {
    res <- if (x$test == "shortcut") {
      graph_test(graphs[[label]], p, x$design$alpha)
    } else {
      graph_test(graphs[[label]], p, x$design$alpha, "closure", setup$groups, setup$tests, report_test_corr(x, setup))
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

# R code that rebuilds the graphs and the trials and repeats the simulation
# (and the test of p) with everything `x` recorded.
report_code <- function(x, p, seed, setup) {
  exact <- function(v) exact_numbers(v)
  text <- function(v) paste(deparse(unname(v), width.cutoff = 70L), collapse = "\n    ")
  names <- hypothesis_names(x$graphs[[1]])
  m <- length(names)
  graphs <- vapply(base::names(x$graphs), function(label) {
    g <- x$graphs[[label]]
    sprintf("  %s = graph(\n    weights = %s,\n    transitions = matrix(%s, %d, %d),\n    names = %s\n  )",
            deparse(label), exact(g$weights), exact(as.vector(g$transitions)), m, m, text(names))
  }, character(1))
  closure <- if (x$test == "closure") {
    paste0(",\n  test = \"closure\"",
           if (!is.null(setup$groups)) paste0(",\n  groups = ", value_code(setup$groups)),
           if (!is.null(setup$tests)) paste0(",\n  tests = ", tests_code(setup$tests)),
           if (!is.null(setup$test_corr)) paste0(",\n  test_corr = ", value_code(setup$test_corr)))
  } else ""
  success <- if (!is.null(x$success)) paste0(",\n  success = ", success_code(x$success)) else ""
  # A result made before results recorded their criteria: named only.
  unrecorded <- if (is.null(x$success) && length(x$criteria)) {
    sprintf("# success criteria used: %s (give them as `success = list(...)`)", paste(x$criteria, collapse = ", "))
  }
  # An event-driven design brings its own analyses.
  staged <- if (!is.null(x$sequential) && is.null(x$events)) {
    paste0(",\n  sequential = ", sequential_code(x$sequential))
  } else ""
  chunks <- if (!is.null(x$chunk_size)) paste0(",\n  chunk_size = ", format(x$chunk_size, scientific = FALSE)) else ""
  if (identical(x$simulation, "patients")) chunks <- paste0(chunks, ",\n  simulation = \"patients\"")
  c(
    "library(varnel)",
    "graphs <- list(", paste(graphs, collapse = ",\n"), ")",
    if (is.null(x$events)) trials_code(x$design, names) else events_design_code(x$events),
    stream_code(seed, x$stream),
    unrecorded,
    sprintf("power <- graph_power(graphs, trials, n_sim = %s%s%s%s%s)",
            format(x$n_sim, scientific = FALSE), closure, success, staged, chunks),
    "power",
    if (!is.null(p)) c(
      sprintf("p <- %s", exact(stats::setNames(p, NULL))),
      sprintf("lapply(graphs, graph_test, p = p, alpha = %s%s)", exact(x$design$alpha),
              sub("test_corr = ", "corr = ", closure, fixed = TRUE))
    )
  )
}

# The trials as code: a simulator from its function's source, a trial
# design from its endpoints, any other design from its exact numbers.
trials_code <- function(design, names) {
  m <- length(names)
  text <- function(v) paste(deparse(unname(v), width.cutoff = 70L), collapse = "\n    ")
  if (is_simulator(design)) {
    return(sprintf(
      "# the simulator's function, from its source (define what it uses first)\ntrials <- trial_simulator(\n  %s,\n  names = %s,\n  alpha = %s,\n  label = %s\n)",
      function_code(design$simulate), text(design$names), exact_numbers(design$alpha), deparse(design$label)
    ))
  }
  if (inherits(design, "varnel_trial_design")) {
    t <- design$trial
    endpoints <- vapply(base::names(t$endpoints), function(label) {
      sprintf("    %s = %s", deparse(label), endpoint_code(t$endpoints[[label]]))
    }, character(1))
    return(sprintf(
      "trials <- design_trial(\n  list(\n%s\n  ),\n  n = %s,\n  ratio = %s,\n  endpoint_corr = matrix(%s, %d, %d),\n  alpha = %s,\n  arms = %s\n)",
      paste(endpoints, collapse = ",\n"), exact_numbers(t$n), exact_numbers(unname(t$ratio)),
      exact_numbers(as.vector(t$endpoint_corr)), nrow(t$endpoint_corr), nrow(t$endpoint_corr),
      exact_numbers(design$alpha), text(t$arms)
    ))
  }
  sprintf("trials <- design(\n  noncentrality = %s,\n  corr = matrix(%s, %d, %d),\n  alpha = %s,\n  names = %s\n)",
          exact_numbers(design$noncentrality), exact_numbers(as.vector(design$corr)), m, m,
          exact_numbers(design$alpha), text(names))
}

# An endpoint as the call that makes it.
endpoint_code <- function(endpoint) {
  effect <- function(v) {
    out <- exact_numbers(unname(v))
    if (is.null(base::names(v))) out else sprintf("stats::setNames(%s, %s)", out, value_code(base::names(v)))
  }
  switch(endpoint$type,
    continuous = sprintf("endpoint_continuous(delta = %s, sd = %s)", effect(endpoint$delta), exact_numbers(endpoint$sd)),
    binary = sprintf("endpoint_binary(control = %s, treatment = %s, statistic = %s)", exact_numbers(endpoint$control),
                     effect(endpoint$treatment), deparse(binary_statistic(endpoint))),
    survival = if (!is.null(endpoint$event_prob)) {
      sprintf("endpoint_survival(hazard_ratio = %s, event_prob = %s)", effect(endpoint$hazard_ratio), exact_numbers(endpoint$event_prob))
    } else {
      sprintf("endpoint_survival(hazard_ratio = %s, control_median = %s, accrual = %s, follow_up = %s)",
              effect(endpoint$hazard_ratio), exact_numbers(endpoint$control_median), exact_numbers(endpoint$accrual),
              exact_numbers(endpoint$follow_up))
    }
  )
}

# The generator's state: set.seed(seed), or the recorded state restored.
stream_code <- function(seed, stream) {
  kind <- if (!is.null(stream) && !identical(stream$kind, c("Mersenne-Twister", "Inversion", "Rejection"))) {
    sprintf("RNGkind(%s)", paste(sprintf("%s = %s", c("kind", "normal.kind", "sample.kind"), vapply(stream$kind, deparse, "")), collapse = ", "))
  }
  if (!is.null(seed)) return(c(kind, sprintf("set.seed(%s)", deparse(seed))))
  if (is.null(stream)) return("# the seed of the original run was not recorded")
  c(kind, "# the state of R's generator from which the trials were drawn",
    sprintf("assign(\".Random.seed\", %s, envir = globalenv())",
            paste(deparse(stream$seed, width.cutoff = 70L, control = c("keepInteger")), collapse = "\n  ")))
}

# Success criteria as given to graph_power(): names, vectors of names and
# functions (from their source).
success_code <- function(success) {
  if (is.character(success) || is.function(success)) return(criterion_code(success))
  labels <- base::names(success)
  items <- vapply(success, criterion_code, character(1))
  if (!is.null(labels)) items <- ifelse(nzchar(labels), paste(vapply(labels, deparse, ""), "=", items), items)
  sprintf("list(%s)", paste(items, collapse = ", "))
}

criterion_code <- function(criterion) {
  if (is.function(criterion)) function_code(criterion) else value_code(criterion)
}

function_code <- function(fn) {
  paste(deparse(fn, control = c("keepNA", "keepInteger", "niceNames", "digits17")), collapse = "\n  ")
}

# A sequential design as the design_sequential() call that makes it.
sequential_code <- function(sequential) {
  spending <- vapply(sequential$spending, spending_code, character(1))
  labels <- base::names(sequential$spending)
  if (!is.null(labels)) spending <- paste(vapply(labels, deparse, ""), "=", spending)
  fractions <- sequential$fractions
  fractions <- if (is.matrix(fractions)) {
    sprintf("matrix(%s, %d, %d, dimnames = %s)", exact_numbers(as.vector(fractions)), nrow(fractions), ncol(fractions),
            value_code(dimnames(fractions)))
  } else exact_numbers(fractions)
  sprintf("design_sequential(\n    fractions = %s,\n    spending = list(%s)%s\n  )", fractions, paste(spending, collapse = ", "),
          if (is.null(sequential$stop)) "" else paste0(",\n    stop = ", success_code(sequential$stop)))
}

spending_code <- function(spending) {
  switch(spending$type,
    obrien_fleming = "spend_obrien_fleming()",
    pocock = "spend_pocock()",
    hsd = sprintf("spend_hwang_shih_decani(%s)", exact_numbers(spending$gamma)),
    power = sprintf("spend_power(%s)", exact_numbers(spending$rho)),
    sprintf("spend_custom(%s, label = %s)", function_code(spending$fn), deparse(spending$label))
  )
}

# The code of an event-driven design: the design_events() call that
# rebuilds it, written from the parts the design recorded (after
# size_events() these are the sized parts), every number exact.

# The design_events(...) call of `design`, assigned to `trials`.
events_design_code <- function(design) {
  parts <- design$parts
  hypotheses <- vapply(base::names(parts$hypotheses), function(h) {
    sprintf("    %s = %s", deparse(h), logrank_code(parts$hypotheses[[h]]))
  }, character(1))
  analyses <- vapply(parts$analyses, function(a) paste0("    ", analysis_code(a)), character(1))
  endpoints <- vapply(parts$endpoints, function(e) paste0("    ", event_endpoint_code(e)), character(1))
  args <- c(
    sprintf("  enrollment = %s", enrollment_code(parts$enrollment)),
    sprintf("  endpoints = list(\n%s\n  )", paste(endpoints, collapse = ",\n")),
    sprintf("  hypotheses = list(\n%s\n  )", paste(hypotheses, collapse = ",\n")),
    sprintf("  analyses = list(\n%s\n  )", paste(analyses, collapse = ",\n")),
    sprintf("  populations = %s", populations_code(parts$populations)),
    sprintf("  ratio = %s", exact_numbers(parts$ratio)),
    sprintf("  alpha = %s", exact_numbers(parts$alpha)),
    if (!is.null(parts$graph)) sprintf("  graph = %s", graph_code(parts$graph)),
    sprintf("  information = %s", deparse(parts$information)),
    sprintf("  look_back = %s", deparse(isTRUE(parts$look_back)))
  )
  sprintf("trials <- design_events(\n%s\n)", paste(args, collapse = ",\n"))
}

# A number, vector or matrix with its names or dimnames, exactly.
exact_value <- function(v) {
  if (is.matrix(v)) {
    return(sprintf("matrix(%s, %d, %d%s)", exact_numbers(as.vector(v)), nrow(v), ncol(v),
                   if (is.null(dimnames(v))) "" else paste0(", dimnames = ", value_code(dimnames(v)))))
  }
  out <- exact_numbers(unname(v))
  if (is.null(base::names(v))) out else sprintf("stats::setNames(%s, %s)", out, value_code(base::names(v)))
}

enrollment_code <- function(e) {
  sprintf("enroll_piecewise(%s, %s, n_max = %s, arrivals = %s)", exact_value(e$rate), exact_value(e$duration),
          exact_numbers(e$n_max), deparse(e$arrivals))
}

populations_code <- function(p) {
  switch(p$kind,
    single = sprintf("populations_single(%s)", deparse(base::names(p$populations))),
    nested = sprintf("populations_nested(%s, names = %s)", exact_numbers(p$strata[[1]]),
                     value_code(base::names(p$populations))),
    disjoint = {
      whole <- base::names(p$populations)[lengths(p$populations) == length(p$strata) & length(p$strata) > 1L]
      sprintf("populations_disjoint(%s%s)", exact_value(p$strata),
              if (length(whole)) sprintf(", whole = %s", deparse(whole[1])) else "")
    }
  )
}

# Endpoints from the hazards they hold (a median is kept as its hazard,
# log(2) / median, which is what the design used), dropout as hazards.
event_endpoint_code <- function(e) {
  if (e$type == "single") {
    return(sprintf("endpoint_piecewise(%s, hazard = %s, hazard_ratio = %s, cuts = %s, dropout_hazard = %s)",
                   deparse(e$names), exact_value(e$hazard), exact_value(e$hazard_ratio), exact_value(e$cuts),
                   exact_value(e$dropout)))
  }
  sprintf(paste0("endpoint_illness_death(pfs_median = %s, os_median = %s, pfs_hazard_ratio = %s, ",
                 "os_hazard_ratio = %s, death_share = %s, dropout_hazard = %s, names = %s)"),
          exact_value(e$pfs_median), exact_value(e$os_median), exact_value(e$pfs_hazard_ratio),
          exact_value(e$os_hazard_ratio), exact_numbers(e$death_share), exact_value(e$dropout), value_code(e$names))
}

analysis_code <- function(a) {
  optional <- function(name, v) if (!is.na(v)) sprintf(", %s = %s", name, exact_numbers(v)) else ""
  if (is.na(a$endpoint)) {
    return(sprintf("analysis_time(%s)", sub("^, ", "", paste0(optional("time", a$time), optional("follow_up", a$follow_up),
                                                              optional("gap", a$gap)))))
  }
  trigger <- if (!is.na(a$events)) sprintf("events = %s", exact_numbers(a$events)) else
    sprintf("fraction = %s", exact_numbers(a$fraction))
  sprintf("analysis_events(%s, endpoint = %s%s%s, combine = %s%s%s)", trigger, deparse(a$endpoint),
          if (is.null(a$population)) "" else sprintf(", population = %s", deparse(a$population)),
          optional("time", a$time), deparse(a$combine), optional("follow_up", a$follow_up), optional("gap", a$gap))
}

logrank_code <- function(h) {
  sprintf("hypothesis_logrank(%s%s%s, stratified = %s, spending = %s%s)", deparse(h$endpoint),
          if (is.null(h$population)) "" else sprintf(", population = %s", deparse(h$population)),
          if (is.null(h$analyses)) "" else sprintf(", analyses = %s", value_code(h$analyses)),
          deparse(h$stratified), spending_code(h$spending),
          if (is.null(h$futility)) "" else sprintf(", futility = %s", spending_code(h$futility)))
}

graph_code <- function(g) {
  m <- length(g$weights)
  sprintf("graph(\n    weights = %s,\n    transitions = matrix(%s, %d, %d),\n    names = %s\n  )",
          exact_numbers(unname(g$weights)), exact_numbers(as.vector(g$transitions)), m, m,
          value_code(hypothesis_names(g)))
}
