# Scenario grids over event-driven designs: each row's design, either a
# cell of the list-column `design` or the base design (`sequential`) with
# clinical quantities changed by the row's columns (hazard ratio, control
# median, accrual rate, patients, events), built and checked when the grid
# is planned.

# Columns that change an event-driven design; `hazard_ratio_<endpoint>`
# and `median_<endpoint>` change one endpoint. In a grid of normal designs
# they are labels, carried into the result as before (a hazard ratio the
# powers were computed from).
grid_event_columns <- c("hazard_ratio", "median", "accrual_rate", "patients", "events")

is_grid_event_column <- function(columns) {
  columns %in% c("design", grid_event_columns) | startsWith(columns, "hazard_ratio_") | startsWith(columns, "median_")
}

# Whether the scenarios hold a list-column `design` of event-driven designs.
has_event_design_column <- function(scenarios) {
  is.data.frame(scenarios) && "design" %in% names(scenarios) && is.list(scenarios$design) &&
    length(scenarios$design) > 0L && any(vapply(scenarios$design, inherits, NA, "varnel_event_design"))
}

# The event-driven set-up of a grid: NULL for a grid of normal designs,
# else the base design (NULL when every row has its own `design`).
grid_event_setup <- function(sequential, scenarios, alpha_given) {
  base <- if (inherits(sequential, "varnel_event_design")) sequential
  by_row <- has_event_design_column(scenarios)
  if (is.null(base) && !by_row) return(NULL)
  if (by_row && !is.null(sequential) && is.null(base)) {
    varnel_abort("`scenarios` has a column `design` of event-driven designs, which bring their own analyses; leave `sequential` NULL.", "type")
  }
  if (alpha_given) {
    varnel_abort("`alpha` cannot be given with event-driven designs; each design holds its own level.", "value")
  }
  list(base = base)
}

# The event-driven design of row i, built from the row's columns and
# checked: errors name the row's column.
scenario_event_design <- function(scenarios, i, base) {
  columns <- names(scenarios)
  if ("design" %in% columns && is.list(scenarios$design)) {
    base <- event_cell(scenarios$design, i)
    if (!inherits(base, "varnel_event_design")) {
      varnel_abort(sprintf("`design` must hold designs made by design_events(), not %s.", describe_type(base)),
                   "scenario")
    }
  }
  varied <- columns[is_grid_event_column(columns) & columns != "design"]
  if (!length(varied)) return(base)
  parts <- base$parts
  # The enrollment first (the events a trial can have depend on it), the
  # event counts last.
  order <- c(intersect(c("accrual_rate", "patients"), varied), setdiff(varied, c("accrual_rate", "patients", "events")),
             intersect("events", varied))
  for (column in order) {
    value <- event_cell(scenarios[[column]], i)
    parts <- tryCatch(vary_event_parts(parts, column, value), error = function(e) {
      varnel_abort(sprintf("`%s` is %s: %s", column, show_value(value), conditionMessage(e)), "scenario")
    })
  }
  tryCatch(build_events_design(parts), error = function(e) {
    varnel_abort(sprintf("the design with %s cannot be built: %s",
                         paste(sprintf("`%s` = %s", order, vapply(order, function(column) {
                           show_value(event_cell(scenarios[[column]], i))
                         }, "")), collapse = ", "), conditionMessage(e)), "scenario")
  })
}

# The parts with one clinical quantity changed (errors say why the value
# does not fit; the caller names the column).
vary_event_parts <- function(parts, column, value) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || !is.finite(value) || value <= 0) {
    stop("it must be one finite number > 0", call. = FALSE)
  }
  enr <- parts$enrollment
  if (column == "accrual_rate") {
    # The steady rate (the last piece's); a ramp-up keeps its shares.
    last <- enr$rate[length(enr$rate)]
    if (last <= 0) stop("the enrollment's last piece has rate 0, so there is no steady rate to set", call. = FALSE)
    parts$enrollment <- enroll_piecewise(enr$rate * value / last, enr$duration, enr$n_max, enr$arrivals)
    return(parts)
  }
  if (column == "patients") {
    parts$enrollment <- enroll_piecewise(enr$rate, enr$duration, value, enr$arrivals)
    return(parts)
  }
  if (column == "events") {
    if (value != round(value)) stop("a number of events must be a whole number", call. = FALSE)
    return(events_size_change(parts, "events")$apply(value))
  }
  kind <- if (startsWith(column, "hazard_ratio")) "hazard_ratio" else "median"
  endpoint <- if (column == kind) NULL else substring(column, nchar(kind) + 2L)
  parts$endpoints <- vary_event_endpoints(parts$endpoints, kind, endpoint, value)
  parts
}

# The endpoints with the hazard ratio or control median of `endpoint` (all
# endpoints when NULL) set to `value`. An illness-death endpoint has both
# PFS and OS: a plain column sets both, `<kind>_<PFS name>` one of them.
vary_event_endpoints <- function(endpoints, kind, endpoint, value) {
  names <- unlist(lapply(endpoints, `[[`, "names"))
  if (!is.null(endpoint) && !endpoint %in% names) {
    stop(sprintf("the design has no endpoint \"%s\" (it has %s)", endpoint, paste(names, collapse = ", ")), call. = FALSE)
  }
  lapply(endpoints, function(e) {
    hit <- if (is.null(endpoint)) e$names else intersect(e$names, endpoint)
    if (!length(hit)) return(e)
    if (e$type == "single") {
      if (kind == "hazard_ratio") {
        e$hazard_ratio <- value
      } else {
        if (length(e$cuts) > 1L) stop(sprintf("endpoint \"%s\" has several pieces; a median sets one", e$names), call. = FALSE)
        e$hazard <- log(2) / value
      }
      return(e)
    }
    for (which in c("pfs", "os")[match(hit, e$names)]) e[[paste0(which, "_", kind)]] <- value
    args <- list(pfs_median = e$pfs_median, os_median = e$os_median, pfs_hazard_ratio = e$pfs_hazard_ratio,
                 os_hazard_ratio = e$os_hazard_ratio, death_share = e$death_share, dropout_hazard = e$dropout,
                 names = e$names)
    do.call(endpoint_illness_death, args)
  })
}

# A short label per row for the result's `design` column: the list's names,
# else "design <row>".
grid_design_labels <- function(scenarios) {
  if (!"design" %in% names(scenarios) || !is.list(scenarios$design)) return(NULL)
  labels <- names(scenarios$design)
  if (is.null(labels)) labels <- rep("", nrow(scenarios))
  labels[is.na(labels) | !nzchar(labels)] <- sprintf("design %d", seq_len(nrow(scenarios)))[is.na(labels) | !nzchar(labels)]
  labels
}

# Cell i of a scenario column (a list-column or an atomic one).
event_cell <- function(column, i) if (is.list(column)) column[[i]] else column[i]
