# Event-driven trials drawn patient by patient: the checks of the event
# model (the plain list the event-driven design produces, see
# event_model_fields()), its flattening into the native routine's
# arguments, and the draws (src/simulate_events.cpp).
#
# Defaults, as the field's simulators of group sequential survival trials
# use them: arrivals at fixed spacing (patient i enters when i - 1/2 patients
# are expected, so the enrollment is the planned one and only the patients'
# outcomes vary; "poisson" draws a nonhomogeneous Poisson process stopped at
# n_max), permuted blocks of 4 (allocation "bernoulli" draws each patient's
# arm on its own).

# The fields of an event model, in order.
event_model_fields <- function() {
  c("enrollment", "ratio", "allocation", "block", "strata", "cuts", "endpoints", "hypotheses",
    "populations", "analyses", "tested")
}

# Checks an event model (as the event-driven design builds it, or written by
# hand) and fills its optional fields: `allocation` ("blocked"), `block`
# (4), `strata` (one stratum), `cuts` (0), `tested` (everywhere),
# `enrollment$arrivals` ("fixed"). Returns the model.
check_event_model <- function(model, arg = "model") {
  if (!is.list(model) || is.null(base::names(model))) {
    varnel_abort(sprintf("`%s` must be a named list (an event model), not %s.", arg, describe_type(model)), "type")
  }
  field <- function(name) sprintf("%s$%s", arg, name)
  e <- model$enrollment
  if (!is.list(e)) varnel_abort(sprintf("`%s` must be a list of rate, duration and n_max.", field("enrollment")), "type")
  check_numeric(e$rate, field("enrollment$rate"))
  if (any(e$rate < 0)) varnel_abort(sprintf("`%s` must be >= 0.", field("enrollment$rate")), "value")
  check_numeric(e$duration, field("enrollment$duration"), len = length(e$rate), finite = FALSE)
  if (anyNA(e$duration) || any(e$duration <= 0) || any(!is.finite(utils::head(e$duration, -1)))) {
    varnel_abort(sprintf("`%s` must be > 0, finite except the last.", field("enrollment$duration")), "value")
  }
  check_count(e$n_max, field("enrollment$n_max"), min = 1, max = 1e7)
  model$enrollment$arrivals <- check_choice(if (is.null(e$arrivals)) "fixed" else e$arrivals,
                                            field("enrollment$arrivals"), c("fixed", "poisson"))
  check_number(model$ratio, field("ratio"), 0, Inf, open = TRUE)
  model$allocation <- check_choice(if (is.null(model$allocation)) "blocked" else model$allocation,
                                   field("allocation"), c("blocked", "bernoulli"))
  if (is.null(model$block)) model$block <- 4L
  check_count(model$block, field("block"), min = 1, max = 10000)
  treated <- model$block * model$ratio / (1 + model$ratio)
  if (model$allocation == "blocked" && abs(treated - round(treated)) > 1e-9 * model$block) {
    varnel_abort(sprintf(
      "`%s` is %s; with ratio %s a block must hold a whole number of treated patients.",
      field("block"), format(model$block), format(model$ratio)
    ), "value")
  }
  if (is.null(model$strata)) model$strata <- c(all = 1)
  check_numeric(model$strata, field("strata"))
  if (any(model$strata < 0) || abs(sum(model$strata) - 1) > 1e-9 || length(model$strata) > 30) {
    varnel_abort(sprintf("`%s` must be at most 30 prevalences >= 0 summing to 1.", field("strata")), "value")
  }
  S <- length(model$strata)
  if (is.null(model$cuts)) model$cuts <- 0
  check_numeric(model$cuts, field("cuts"))
  if (model$cuts[1] != 0 || is.unsorted(model$cuts, strictly = TRUE)) {
    varnel_abort(sprintf("`%s` must start at 0 and increase.", field("cuts")), "value")
  }
  P <- length(model$cuts)
  ends <- check_event_endpoints(model$endpoints, P, S, field("endpoints"))
  h <- model$hypotheses
  if (!is.data.frame(h) || !all(c("name", "endpoint") %in% base::names(h)) || nrow(h) < 1) {
    varnel_abort(sprintf("`%s` must be a data frame with columns name and endpoint.", field("hypotheses")), "type")
  }
  if (is.null(h$stratified)) model$hypotheses$stratified <- FALSE
  bad <- which(!h$endpoint %in% ends)
  if (length(bad)) {
    varnel_abort(sprintf("`%s` is \"%s\"; endpoints are %s.", sprintf("%s$endpoint[%d]", field("hypotheses"), bad[1]),
                         h$endpoint[bad[1]], paste(ends, collapse = ", ")), "names")
  }
  m <- nrow(h)
  if (!is.list(model$populations) || length(model$populations) != m) {
    varnel_abort(sprintf("`%s` must be a list of %d sets of strata.", field("populations"), m), "type")
  }
  for (j in seq_len(m)) check_strata_set(model$populations[[j]], S, sprintf("%s[[%d]]", field("populations"), j))
  a <- model$analyses
  if (!is.data.frame(a) || nrow(a) < 1) varnel_abort(sprintf("`%s` must be a data frame.", field("analyses")), "type")
  K <- nrow(a)
  for (col in c("endpoint", "events", "time", "follow_up", "gap")) if (is.null(a[[col]])) a[[col]] <- NA
  if (is.null(a$combine)) a$combine <- "later"
  if (is.null(a$population)) a$population <- I(rep(list(seq_len(S)), K))
  for (k in seq_len(K)) {
    at <- sprintf("%s[%d, ]", field("analyses"), k)
    by_events <- !is.na(a$events[k])
    if (!by_events && is.na(a$time[k])) varnel_abort(sprintf("`%s` has neither events nor a calendar time.", at), "value")
    if (by_events) {
      if (!a$endpoint[k] %in% ends) varnel_abort(sprintf("`%s$endpoint` must be one of %s.", at, paste(ends, collapse = ", ")), "names")
      check_count(a$events[k], sprintf("%s$events", at), min = 1, max = 1e7)
      check_strata_set(a$population[[k]], S, sprintf("%s$population", at))
    }
    for (col in c("time", "follow_up", "gap")) {
      if (!is.na(a[[col]][k])) check_number(a[[col]][k], sprintf("%s$%s", at, col), 0, Inf)
    }
    check_choice(a$combine[k], sprintf("%s$combine", at), c("later", "earlier"))
  }
  model$analyses <- a
  if (is.null(model$tested)) model$tested <- matrix(TRUE, m, K)
  if (!is.logical(model$tested) || !identical(dim(model$tested), c(m, K)) || anyNA(model$tested) ||
      any(rowSums(model$tested) == 0)) {
    varnel_abort(sprintf("`%s` must be a %d x %d logical matrix with each hypothesis tested somewhere.",
                         field("tested"), m, K), "value")
  }
  model
}

check_strata_set <- function(x, S, arg) {
  if (!is.numeric(x) || !length(x) || anyNA(x) || any(x != round(x)) || any(x < 1 | x > S) || anyDuplicated(x)) {
    varnel_abort(sprintf("`%s` must hold distinct strata among 1 to %d.", arg, S), "value")
  }
  invisible(x)
}

# Checks the endpoints (list of single or illness-death groups) and returns
# the endpoints' names in order.
check_event_endpoints <- function(endpoints, P, S, arg) {
  if (!is.list(endpoints) || !length(endpoints)) varnel_abort(sprintf("`%s` must be a list of endpoints.", arg), "type")
  hazard_array <- function(x, at) {
    if (!is.numeric(x) || length(x) != P * 2 * S || anyNA(x) || any(!is.finite(x)) || any(x < 0)) {
      varnel_abort(sprintf("`%s` must be a %d x 2 x %d array of finite hazards >= 0.", at, P, S), "value")
    }
  }
  dropout_array <- function(x, at) {
    if (!is.numeric(x) || length(x) != P * 2 || anyNA(x) || any(!is.finite(x)) || any(x < 0)) {
      varnel_abort(sprintf("`%s` must be a %d x 2 array of finite hazards >= 0.", at, P), "value")
    }
  }
  out <- character(0)
  for (g in seq_along(endpoints)) {
    ep <- endpoints[[g]]
    at <- sprintf("%s[[%d]]", arg, g)
    type <- check_choice(ep$type, sprintf("%s$type", at), c("single", "illness_death"))
    n_names <- if (type == "single") 1L else 2L
    if (!is.character(ep$names) || length(ep$names) != n_names || anyNA(ep$names)) {
      varnel_abort(sprintf("`%s$names` must be %d name(s).", at, n_names), "names")
    }
    if (type == "single") {
      hazard_array(ep$hazard, sprintf("%s$hazard", at))
      dropout_array(ep$dropout, sprintf("%s$dropout", at))
    } else {
      for (r in c("h01", "h02", "h12")) hazard_array(ep[[r]], sprintf("%s$%s", at, r))
      if (!is.list(ep$dropout) || length(ep$dropout) != 2L) {
        varnel_abort(sprintf("`%s$dropout` must be a list of two arrays (PFS, OS).", at), "type")
      }
      for (i in 1:2) dropout_array(ep$dropout[[i]], sprintf("%s$dropout[[%d]]", at, i))
    }
    out <- c(out, ep$names)
  }
  if (anyDuplicated(out)) varnel_abort(sprintf("`%s` names an endpoint twice.", arg), "names")
  out
}

# The native routine's arguments for a checked model (no trials).
event_native_model <- function(model) {
  ends <- unlist(lapply(model$endpoints, `[[`, "names"))
  S <- length(model$strata)
  P <- length(model$cuts)
  zeros <- numeric(P * 2 * S)
  hazard <- unlist(lapply(model$endpoints, function(ep) {
    if (ep$type == "single") c(as.double(ep$hazard), zeros, zeros) else c(as.double(ep$h01), as.double(ep$h02), as.double(ep$h12))
  }), use.names = FALSE)
  dropout <- do.call(cbind, lapply(model$endpoints, function(ep) {
    if (ep$type == "single") cbind(as.double(ep$dropout)) else cbind(as.double(ep$dropout[[1]]), as.double(ep$dropout[[2]]))
  }))
  mask <- function(strata) sum(2^(strata - 1))
  h <- model$hypotheses
  a <- model$analyses
  by_events <- !is.na(a$events)
  list(
    enrollment = cbind(as.double(model$enrollment$rate), as.double(model$enrollment$duration)),
    allocation = c(model$enrollment$n_max, model$enrollment$arrivals == "poisson", model$ratio,
                   if (model$allocation == "blocked") model$block else 0),
    strata = unname(as.double(model$strata)), cuts = as.double(model$cuts),
    kind = vapply(model$endpoints, function(ep) if (ep$type == "single") 0L else 1L, integer(1)),
    hazard = hazard, dropout = dropout,
    hypotheses = cbind(match(h$endpoint, ends) - 1, vapply(model$populations, mask, numeric(1)), h$stratified + 0),
    analyses = cbind(ifelse(by_events, match(a$endpoint, ends) - 1, NA), ifelse(by_events, vapply(a$population, mask, numeric(1)), NA),
                     ifelse(by_events, a$events, NA), as.double(a$time), (a$combine == "later") + 0,
                     as.double(a$follow_up), as.double(a$gap)),
    names = h$name, K = nrow(a), tested = model$tested
  )
}

# Trials first + 1, ..., first + n of a flattened model: z and events (n x
# (K * m), column (k - 1) * m + j for hypothesis j at analysis k; z is NA
# where the hypothesis is not tested or has no information), the analyses'
# calendar times and patients enrolled (n x K); with `patients`, the drawn
# patients of every trial (for the tests).
draw_event_trials <- function(key, first, n, native, threads = 1L, patients = FALSE, grain = -1L) {
  out <- simulate_event_trials(key, first, n, native$enrollment, native$allocation, native$strata, native$cuts,
                               native$kind, native$hazard, native$dropout, native$hypotheses, native$analyses,
                               as.integer(patients), threads, grain)
  labels <- paste0(rep(native$names, native$K), "@", rep(seq_len(native$K), each = length(native$names)))
  colnames(out$z) <- colnames(out$events) <- labels
  out$z[, !as.vector(native$tested)] <- NA_real_
  out
}

# The trials of a checked event model as the engine draws them, patient by
# patient: the flattened model (event_native_model()), and whether the
# moments of the z statistics are tallied for their correlation.
patient_trials <- function(model, correlation = FALSE) {
  native <- event_native_model(model)
  structure(list(native = native, names = native$names, K = native$K, correlation = correlation),
            class = "varnel_patient_trials")
}

is_patient_trials <- function(x) inherits(x, "varnel_patient_trials")
