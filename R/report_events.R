# The report's code for an event-driven design: the design_events() call
# that rebuilds it, written from the parts the design recorded (after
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
