# Event models written by hand for the tests of the patient-level
# simulation, and a plain R oracle of its analyses and log-rank statistics.

# One endpoint (OS), exponential, 1:1, piecewise enrollment and dropout,
# an interim and a final analysis triggered by events.
event_model_os <- function(hr = 0.7, n_max = 700, events = c(235, 335), arrivals = "fixed",
                           allocation = "blocked") {
  lam <- log(2) / 14
  list(
    enrollment = list(rate = c(5, 15, 30), duration = c(3, 3, Inf), n_max = n_max, arrivals = arrivals),
    ratio = 1, allocation = allocation, block = 4L, strata = c(all = 1), cuts = 0,
    endpoints = list(list(type = "single", names = "OS", hazard = array(c(lam, hr * lam), c(1, 2, 1)),
                          dropout = array(-log(0.95) / 12, c(1, 2)))),
    hypotheses = data.frame(name = "H1", endpoint = "OS"),
    populations = list(1L),
    analyses = data.frame(endpoint = "OS", events = events)
  )
}

# PFS and OS (illness-death) in a subgroup S (40%) and the whole population:
# 4 hypotheses, PFS tested at the first analysis, OS at both; hazards with
# two pieces (cut at 6 months), a better prognosis in S.
event_model_pfs_os <- function(hr_pfs = c(0.6, 0.8), hr_os = c(0.7, 0.85), n_max = 900, stratified = TRUE,
                               arrivals = "fixed") {
  h <- function(rate, hr) {
    a <- array(0, c(2, 2, 2))
    for (s in 1:2) {
      a[, 1, s] <- rate[s] * c(1, 1.1)
      a[, 2, s] <- rate[s] * c(1, 1.1) * hr[s]
    }
    a
  }
  drop <- array(0.004, c(2, 2))
  list(
    enrollment = list(rate = c(10, 30), duration = c(4, Inf), n_max = n_max, arrivals = arrivals),
    ratio = 1, allocation = "blocked", block = 4L, strata = c(S = 0.4, "not S" = 0.6), cuts = c(0, 6),
    endpoints = list(list(type = "illness_death", names = c("PFS", "OS"),
                          h01 = h(c(0.05, 0.08), hr_pfs), h02 = h(c(0.01, 0.015), hr_os),
                          h12 = h(c(0.06, 0.09), hr_os), dropout = list(drop, drop))),
    hypotheses = data.frame(name = c("PFS_S", "PFS_F", "OS_S", "OS_F"), endpoint = c("PFS", "PFS", "OS", "OS"),
                            stratified = c(FALSE, stratified, FALSE, stratified)),
    populations = list(1L, 1:2, 1L, 1:2),
    analyses = data.frame(endpoint = c("PFS", "OS"), population = I(list(1:2, 1:2)), events = c(450, 330),
                          time = NA, combine = "later", follow_up = c(NA, 3), gap = c(NA, 6)),
    tested = cbind(c(TRUE, TRUE, TRUE, TRUE), c(FALSE, FALSE, TRUE, TRUE))
  )
}

# The analyses' calendar times of one trial's patients `pt` (as returned
# with patients = TRUE), by the trigger rules written out.
oracle_event_times <- function(pt, model) {
  ends <- unlist(lapply(model$endpoints, `[[`, "names"))
  a <- model$analyses
  last <- max(pt$entry)
  previous <- 0
  out <- numeric(nrow(a))
  for (k in seq_len(nrow(a))) {
    t_events <- NA
    if (!is.na(a$events[k])) {
      e <- match(a$endpoint[k], ends)
      pop <- if (is.null(a$population)) seq_along(model$strata) else a$population[[k]]
      cal <- sort((pt$entry + pt$time[, e])[pt$event[, e] == 1 & pt$stratum %in% pop])
      t_events <- if (length(cal) >= a$events[k]) cal[a$events[k]] else max(cal)
    }
    t_cal <- if (is.null(a$time)) NA else a$time[k]
    given <- c(t_events, t_cal)
    given <- given[!is.na(given)]
    t <- if (identical(a$combine[k], "earlier")) min(given) else max(given)
    if (!is.null(a$follow_up) && !is.na(a$follow_up[k])) t <- max(t, last + a$follow_up[k])
    if (k > 1 && !is.null(a$gap) && !is.na(a$gap[k])) t <- max(t, previous + a$gap[k])
    t <- max(t, previous)
    out[k] <- previous <- t
  }
  out
}

# The data of hypothesis h at calendar time T: time on study, status, arm,
# stratum of the patients of its population enrolled by T.
oracle_event_data <- function(pt, model, h, T) {
  ends <- unlist(lapply(model$endpoints, `[[`, "names"))
  e <- match(model$hypotheses$endpoint[h], ends)
  keep <- pt$entry <= T & pt$stratum %in% model$populations[[h]]
  end <- pt$entry + pt$time[, e]
  data.frame(time = pmin(pt$time[, e], T - pt$entry)[keep],
             status = (pt$event[, e] == 1 & end <= T)[keep] + 0,
             arm = pt$arm[keep], stratum = pt$stratum[keep])
}

# The log-rank z (treatment expected minus observed, over the square root
# of the hypergeometric variance), stratified or not, written out.
oracle_logrank <- function(d, stratified) {
  if (!stratified) d$stratum <- 1L
  u <- v <- 0
  for (s in unique(d$stratum)) {
    x <- d[d$stratum == s, ]
    for (t in sort(unique(x$time[x$status == 1]))) {
      at <- x$time >= t
      n <- sum(at)
      n1 <- sum(at & x$arm == 1)
      dd <- sum(x$time == t & x$status == 1)
      d1 <- sum(x$time == t & x$status == 1 & x$arm == 1)
      u <- u + dd * n1 / n - d1
      if (n > 1) v <- v + dd * (n1 / n) * (1 - n1 / n) * (n - dd) / (n - 1)
    }
  }
  u / sqrt(v)
}
