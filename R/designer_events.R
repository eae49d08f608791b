# The designer's event-driven trial: the page's fields in clinical terms
# (enrollment, populations, endpoints, analyses and hypotheses written one
# per line, spending) turned into the R code of a design_events() call,
# evaluated piece by piece so that an error names the field it comes from,
# and the examples the page loads.

# The fields of the event-driven trial, by input id, as the page holds
# them: text, except the numbers of numeric fields and the choices of
# selects. The defaults are the one-endpoint example of
# vignette("event-driven"): OS, an interim at 70% of the events with
# futility, the final analysis 6 months after the last patient.
events_fields_default <- function() {
  list(
    ev_rate = "5, 15, 30", ev_duration = "3, 3, Inf", ev_n_max = 693, ev_ratio = 1, ev_subgroup = "",
    ev_model = "one", ev_name = "OS", ev_median = "14", ev_hr = "0.7",
    ev_pfs_median = "7, 5", ev_os_median = "18, 14", ev_pfs_hr = "0.6, 0.8", ev_os_hr = "0.7, 0.85",
    ev_dropout = "0.05",
    ev_analyses = "70% of OS events\nfollow-up 6",
    ev_hypotheses = "OS: OS",
    ev_spending = "obrien_fleming", ev_gamma = -4, ev_futility = "hsd", ev_futility_gamma = -2
  )
}

# The examples the page loads: the fields and the graph over their
# hypotheses (the two designs of vignette("event-driven")).
events_examples <- function() {
  one <- events_fields_default()
  h <- c("PFS_S", "PFS_F", "OS_S", "OS_F")
  two <- utils::modifyList(one, list(
    ev_rate = "10, 30", ev_duration = "4, Inf", ev_n_max = 800, ev_subgroup = "0.4", ev_model = "pfs_os",
    ev_analyses = "450 PFS events in F\n400 OS events in F, gap 6",
    ev_hypotheses = paste(c("PFS_S: PFS in S at 1", "PFS_F: PFS in F at 1, stratified", "OS_S: OS in S",
                            "OS_F: OS in F, stratified"), collapse = "\n"),
    ev_futility = "none"
  ))
  list(
    one = list(label = "One endpoint: OS, an interim with futility", fields = one,
               graph = graph(1, matrix(0, 1, 1), names = "OS")),
    pfs_os = list(label = "PFS and OS in a subgroup and the whole population", fields = two,
                  graph = graph(c(0.4, 0.1, 0.4, 0.1),
                                rbind(c(0, 0.5, 0.5, 0), c(0, 0, 0, 1), c(0.5, 0, 0, 0.5), c(0, 1, 0, 0)),
                                names = h))
  )
}

events_example_choices <- function() {
  ex <- events_examples()
  stats::setNames(names(ex), vapply(ex, `[[`, "", "label"))
}

# Spending functions offered, as the code that makes them.
events_spending_code <- function(kind, gamma, field) {
  switch(kind,
    obrien_fleming = "spend_obrien_fleming()",
    pocock = "spend_pocock()",
    hsd = sprintf("spend_hwang_shih_decani(%s)", show_value(field_number(gamma, field, -40, 40))),
    none = "NULL",
    varnel_abort(sprintf("%s is %s; choose one of the listed spending functions.", field, show_value(kind)), "value")
  )
}

# Numbers of a text field as R code: one number, or c(...) of several,
# each written so that it reads back as the same double (Inf allowed).
# `labels` names them (as c(S = 7, "not S" = 5)) when there are several.
events_numbers_code <- function(text, field, labels = NULL, allow_inf = FALSE) {
  items <- strsplit(trimws(if (is.null(text)) "" else as.character(text)), "[,;[:space:]]+")[[1]]
  items <- items[nzchar(items)]
  if (!length(items)) varnel_abort(sprintf("%s is empty; enter a number or several separated by commas.", field), "type")
  values <- vapply(seq_along(items), function(k) {
    where <- if (length(items) == 1L) field else sprintf("%s, number %d,", field, k)
    if (allow_inf && tolower(items[k]) %in% c("inf", "infinity")) return(Inf)
    parse_entry(items[k], where)
  }, double(1))
  shown <- vapply(values, show_value, "")
  if (length(values) == 1L) return(shown)
  if (!is.null(labels)) {
    if (length(labels) != length(values)) {
      varnel_abort(sprintf("%s has %d numbers; enter one for all patients or one per stratum (%s).",
                           field, length(values), paste(labels, collapse = ", ")), "value")
    }
    shown <- paste(vapply(labels, event_label_code, ""), "=", shown)
  }
  sprintf("c(%s)", paste(shown, collapse = ", "))
}

# A name as it is written left of `=` in c(...): bare when syntactic.
event_label_code <- function(label) {
  if (make.names(label) == label) label else encodeString(label, quote = "\"")
}

# The strata of the populations field: none (one population) or the
# subgroup and the rest (named as populations_nested() names them).
events_strata <- function(subgroup_text) {
  if (!nzchar(trimws(if (is.null(subgroup_text)) "" else subgroup_text))) return(NULL)
  c("S", "not S")
}

# One line of the analyses field as the code of the analysis: an events
# trigger ("450 PFS events in F", "70% of OS events") and/or the clauses
# "month T" (calendar time; with events, the later of the two, or the
# earlier with "earlier"), "follow-up F" (months after the last patient)
# and "gap G" (months after the previous analysis), separated by commas.
events_analysis_code <- function(line, k) {
  where <- sprintf("Analyses, line %d", k)
  clauses <- trimws(strsplit(line, ",", fixed = TRUE)[[1]])
  clauses <- clauses[nzchar(clauses)]
  trigger <- NULL
  extra <- list()
  number <- "([-+]?[0-9.]+(?:[eE][-+]?[0-9]+)?|[0-9.]+\\s*/\\s*[0-9.]+)"
  for (clause in clauses) {
    events <- regmatches(clause, regexec(sprintf("^%s\\s*(%%\\s*of\\s+)?(\\S+)\\s+events(\\s+in\\s+(\\S+))?$", number),
                                         clause, perl = TRUE))[[1]]
    keyword <- regmatches(clause, regexec(sprintf("^(month|follow-up|gap)\\s+%s$", number), clause, perl = TRUE))[[1]]
    if (length(events)) {
      if (!is.null(trigger)) varnel_abort(sprintf("%s has two events triggers; give one per analysis.", where), "value")
      value <- parse_entry(events[2], where)
      trigger <- list(
        value = if (nzchar(events[3])) sprintf("fraction = %s", show_value(value / 100)) else show_value(value),
        endpoint = events[4], population = if (nzchar(events[6])) events[6]
      )
    } else if (length(keyword)) {
      extra[[c(month = "time", "follow-up" = "follow_up", gap = "gap")[[keyword[2]]]]] <-
        show_value(parse_entry(keyword[3], sprintf("%s (%s)", where, keyword[2])))
    } else if (identical(clause, "earlier")) {
      extra$combine <- "\"earlier\""
    } else {
      varnel_abort(sprintf(
        "%s has %s; write an analysis as \"450 PFS events in F\", \"70%% of OS events\", \"month 24\" or \"follow-up 6\", with \", gap 6\" and the like after a comma.",
        where, show_value(clause)
      ), "value")
    }
  }
  if (is.null(trigger)) {
    if (!is.null(extra$combine)) varnel_abort(sprintf("%s says \"earlier\" without an events trigger.", where), "value")
    if (is.null(extra$time) && is.null(extra$follow_up)) {
      varnel_abort(sprintf("%s has no trigger; give events, \"month T\" or \"follow-up F\".", where), "value")
    }
    return(sprintf("analysis_time(%s)", paste(names(extra), "=", unlist(extra), collapse = ", ")))
  }
  args <- c(trigger$value, encodeString(trigger$endpoint, quote = "\""),
            if (!is.null(trigger$population)) encodeString(trigger$population, quote = "\""),
            if (length(extra)) paste(names(extra), "=", unlist(extra)))
  if (!is.null(trigger$population) && grepl("^fraction", trigger$value)) {
    args <- c(args[1], sprintf("endpoint = %s", args[2]), sprintf("population = %s", args[3]), args[-(1:3)])
  } else if (grepl("^fraction", trigger$value)) {
    args[2] <- sprintf("endpoint = %s", args[2])
  }
  sprintf("analysis_events(%s)", paste(args, collapse = ", "))
}

# The hypotheses field, one line per hypothesis of the graph:
# "NAME: ENDPOINT [in POPULATION] [at 1, 2] [, stratified]". Returns the
# lines' code (named, in the graph's order) with the spending of every
# hypothesis.
events_hypotheses_code <- function(text, names, spending, futility) {
  lines <- trimws(strsplit(if (is.null(text)) "" else text, "\n", fixed = TRUE)[[1]])
  lines <- lines[nzchar(lines)]
  pattern <- "^([^:]+):\\s*(\\S+)(\\s+in\\s+(\\S+?))?(\\s+at\\s+([0-9][0-9,\\s]*?))?\\s*(,?\\s*stratified)?$"
  parsed <- lapply(seq_along(lines), function(k) {
    hit <- regmatches(lines[k], regexec(pattern, lines[k], perl = TRUE))[[1]]
    if (!length(hit)) {
      varnel_abort(sprintf(
        "Hypotheses, line %d is %s; write \"name: endpoint in population at 1, 2, stratified\" (population, analyses and stratified may be left out).",
        k, show_value(lines[k])), "value")
    }
    name <- trimws(hit[2])
    args <- c(encodeString(sub(",$", "", hit[3]), quote = "\""),
              if (nzchar(hit[5])) encodeString(hit[5], quote = "\""))
    if (nzchar(hit[7])) {
      at <- strsplit(trimws(hit[7]), "[,[:space:]]+")[[1]]
      at <- vapply(at[nzchar(at)], function(a) show_value(parse_entry(a, sprintf("Hypotheses, line %d (analyses)", k))), "")
      args <- c(args, sprintf("analyses = %s", if (length(at) == 1L) at else sprintf("c(%s)", paste(at, collapse = ", "))))
    }
    if (nzchar(hit[8])) args <- c(args, "stratified = TRUE")
    args <- c(args, sprintf("spending = %s", spending), if (futility != "NULL") sprintf("futility = %s", futility))
    list(name = name, code = sprintf("hypothesis_logrank(%s)", paste(args, collapse = ", ")), line = k)
  })
  given <- vapply(parsed, `[[`, "", "name")
  twice <- given[duplicated(given)]
  if (length(twice)) varnel_abort(sprintf("Hypotheses names %s twice; write one line per hypothesis.", show_value(twice[1])), "names")
  unknown <- setdiff(given, names)
  missing <- setdiff(names, given)
  if (length(unknown) || length(missing)) {
    varnel_abort(sprintf(
      "Hypotheses must have one line for each hypothesis of the graph (%s)%s%s; load an example to start from a matching graph.",
      paste(names, collapse = ", "),
      if (length(missing)) sprintf("; %s has none", show_value(missing[1])) else "",
      if (length(unknown)) sprintf("; %s is not in the graph", show_value(unknown[1])) else ""
    ), "names")
  }
  stats::setNames(vapply(parsed[match(names, given)], `[[`, "", "code"), names)
}

# The hypotheses field after hypothesis `old` is renamed `new`: the line
# of `old` becomes the line of `new`.
events_rename <- function(text, old, new) {
  if (is.null(text) || !nzchar(text) || identical(old, new)) return(text)
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  names <- trimws(sub(":.*$", "", lines))
  hit <- grepl(":", lines, fixed = TRUE) & names == old
  lines[hit] <- paste0(new, substring(lines[hit], regexpr(":", lines[hit], fixed = TRUE)))
  paste(lines, collapse = "\n")
}

# The pieces of the design_events() call as code, from the fields: each
# named by the field group an error in it is reported under.
events_pieces <- function(fields, names, alpha) {
  f <- fields
  strata <- events_strata(f$ev_subgroup)
  n_max <- field_number(f$ev_n_max, "Maximum patients", 0, Inf)
  enrollment <- sprintf("enroll_piecewise(rate = %s, duration = %s, n_max = %s)",
                        events_numbers_code(f$ev_rate, "Enrollment rates"),
                        events_numbers_code(f$ev_duration, "Durations", allow_inf = TRUE), show_value(n_max))
  populations <- if (is.null(strata)) {
    "populations_single()"
  } else {
    sprintf("populations_nested(subgroup = %s)", show_value(parse_entry(f$ev_subgroup, "Subgroup prevalence")))
  }
  dropout <- events_numbers_code(f$ev_dropout, "Annual dropout")
  endpoints <- if (identical(f$ev_model, "pfs_os")) {
    events_wrap_call("endpoint_illness_death", c(
      sprintf("pfs_median = %s", events_numbers_code(f$ev_pfs_median, "PFS median", strata)),
      sprintf("os_median = %s", events_numbers_code(f$ev_os_median, "OS median", strata)),
      sprintf("pfs_hazard_ratio = %s", events_numbers_code(f$ev_pfs_hr, "PFS hazard ratio", strata)),
      sprintf("os_hazard_ratio = %s", events_numbers_code(f$ev_os_hr, "OS hazard ratio", strata)),
      sprintf("dropout = %s", dropout)
    ))
  } else {
    sprintf("endpoint_piecewise(%s, median = %s, hazard_ratio = %s, dropout = %s)",
            encodeString(trimws(f$ev_name), quote = "\""), events_numbers_code(f$ev_median, "Control median", strata),
            events_numbers_code(f$ev_hr, "Hazard ratio", strata), dropout)
  }
  lines <- trimws(strsplit(if (is.null(f$ev_analyses)) "" else f$ev_analyses, "\n", fixed = TRUE)[[1]])
  lines <- lines[nzchar(lines)]
  if (!length(lines)) varnel_abort("Analyses is empty; write one analysis per line, in calendar order.", "type")
  analyses <- vapply(seq_along(lines), function(k) events_analysis_code(lines[k], k), "")
  spending <- events_spending_code(f$ev_spending, f$ev_gamma, "Efficacy spending gamma")
  futility <- events_spending_code(f$ev_futility, f$ev_futility_gamma, "Futility spending gamma")
  hypotheses <- events_hypotheses_code(f$ev_hypotheses, names, spending, futility)
  ratio <- field_number(f$ev_ratio, "Ratio", 0, Inf)
  list(
    Enrollment = enrollment, Populations = populations, Endpoints = endpoints,
    Analyses = sprintf("list(\n    %s\n  )", paste(analyses, collapse = ",\n    ")),
    Hypotheses = sprintf("list(\n    %s\n  )", paste(sprintf("%s = %s", vapply(names, event_label_code, ""), hypotheses),
                                                    collapse = ",\n    ")),
    ratio = show_value(ratio), alpha = show_value(alpha)
  )
}

# The design_events() call of the pieces. The design holds no graph: the
# graphs compared on it change while it stays, and the boundaries of a
# graph come from events_boundaries(design, graph).
events_call_code <- function(pieces) {
  sprintf(paste0(
    "trials <- design_events(\n  enrollment = %s,\n  endpoints = %s,\n  hypotheses = %s,\n",
    "  analyses = %s,\n  populations = %s,\n  ratio = %s,\n  alpha = %s\n)"
  ), pieces$Enrollment, pieces$Endpoints, pieces$Hypotheses, pieces$Analyses, pieces$Populations,
  pieces$ratio, pieces$alpha)
}

# A call with its arguments on one line, or one per line when long.
events_wrap_call <- function(fn, args) {
  one <- sprintf("%s(%s)", fn, paste(args, collapse = ", "))
  if (nchar(one) <= 100L) return(one)
  sprintf("%s(\n    %s\n  )", fn, paste(args, collapse = ",\n    "))
}

# Evaluates one piece of code among the package's exported functions; an
# error of the package comes back with the field group it belongs to.
events_eval <- function(code, group) {
  env <- new.env(parent = asNamespace("varnel"))
  tryCatch(eval(parse(text = code, keep.source = FALSE)[[1]], env), varnel_error = function(e) {
    varnel_abort(sprintf("%s: %s", group, conditionMessage(e)), sub("^varnel_error_", "", class(e)[1]))
  })
}

# The event-driven design of the fields for the hypotheses `names` (of the
# editor, in its order), through design_events() (its checks and
# messages): a list with the design and `pieces`, the code of its parts
# (for designer_code()). Errors name the field they come from.
events_design_checked <- function(fields, names, alpha) {
  alpha <- field_number(alpha, "alpha", 0, 1, open = TRUE)
  pieces <- events_pieces(fields, names, alpha)
  parts <- lapply(stats::setNames(nm = c("Enrollment", "Populations", "Endpoints", "Analyses", "Hypotheses")),
                  function(group) events_eval(pieces[[group]], group))
  design <- tryCatch(
    design_events(enrollment = parts$Enrollment, endpoints = parts$Endpoints, hypotheses = parts$Hypotheses,
                  analyses = parts$Analyses, populations = parts$Populations, ratio = as.double(pieces$ratio),
                  alpha = alpha),
    varnel_error = function(e) {
      varnel_abort(sprintf("Design: %s", conditionMessage(e)), sub("^varnel_error_", "", class(e)[1]))
    }
  )
  list(design = design, pieces = pieces)
}

# As events_design_checked() for the page: a list with `value` (the
# design or NULL), `error` (the message), `cells` (none: the fields are
# not cells of the editor) and `pieces`.
draft_events_design <- function(fields, names, alpha) {
  tryCatch({
    built <- events_design_checked(fields, names, alpha)
    list(value = built$design, error = NULL, cells = character(0), pieces = built$pieces)
  }, varnel_error = function(e) list(value = NULL, error = conditionMessage(e), cells = character(0), pieces = NULL))
}

