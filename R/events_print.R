# Printing event-driven designs and their boundary tables, and drawing
# their timeline (enrollment, expected events per endpoint and
# population, the analyses).

#' @export
print.varnel_event_design <- function(x, digits = 4, ...) {
  check_count(digits, "digits", min = 1, max = 15)
  m <- length(x$levels)
  K <- nrow(x$analyses)
  cat(sprintf("Event-driven design: %d %s, %d %s, alpha = %s\n", m, if (m == 1L) "hypothesis" else "hypotheses",
              K, if (K == 1L) "analysis" else "analyses", format(x$alpha)))
  cat(sprintf("Enrollment: %s patients, the last at month %s; allocation %s:1\n",
              format(x$model$enrollment$n_max, digits = digits + 1), format(x$accrual, digits = digits),
              format(x$model$ratio)))
  cat("\nAnalyses\n")
  an <- x$analyses
  print(data.frame(analysis = an$analysis, month = format(an$time, digits = digits),
                   patients = format(an$patients, digits = digits), set_by = an$set_by), row.names = FALSE)
  cat("\nHypotheses by analysis (events both arms; mean of z under the design's effect)\n")
  tb <- x$table
  print(data.frame(hypothesis = tb$hypothesis, analysis = tb$analysis, tested = ifelse(tb$tested, "yes", "no"),
                   events = format(tb$events, digits = digits), fraction = format(tb$fraction, digits = 3),
                   hazard_ratio = format(tb$hazard_ratio, digits = 3), mean_z = format(tb$mean_z, digits = 3)),
        row.names = FALSE)
  cat("\nPower of each hypothesis alone at its initial level\n")
  p <- x$power
  print(data.frame(hypothesis = p$hypothesis, level = format_number(p$level, digits),
                   power = format(p$power, digits = digits), with_futility = format(p$power_futility, digits = digits)),
        row.names = FALSE)
  if (!is.null(x$size)) {
    what <- switch(x$size$solve, accrual = "accrual of %s months", patients = "%s patients", events = "events x %s")
    cat(sprintf("\nSized: %s%s\n", sprintf(what, format(x$size$value, digits = digits + 2)),
                if (x$size$met) "" else " -- the target power is NOT reached within the constraints"))
  }
  if (!is.null(x$endpoint_corr)) {
    ec <- x$endpoint_corr
    cat(sprintf("\nCorrelation of the PFS and OS times: %s\n", paste(sprintf(
      "%s %s %s", ec$stratum, ec$arm, format(ec$corr, digits = 3)), collapse = "; ")))
  }
  cat("Boundaries at every reachable level: events_boundaries(); correlations of the statistics: `$corr`.\n")
  invisible(x)
}

#' @export
print.varnel_event_boundaries <- function(x, digits = 4, ...) {
  check_count(digits, "digits", min = 1, max = 15)
  for (h in unique(x$hypothesis)) {
    b <- x[x$hypothesis == h, , drop = FALSE]
    cat(sprintf("Hypothesis %s\n", h))
    show <- function(v, d = 3) ifelse(is.na(v) | !is.finite(v), "-", formatC(v, format = "f", digits = d))
    print(data.frame(
      level = paste0(format_number(b$level, digits), ifelse(b$initial, "*", "")),
      analysis = b$analysis, month = formatC(b$time, format = "f", digits = 2),
      events = formatC(b$events, format = "f", digits = 1),
      z = show(b$z, 4), p = ifelse(is.finite(b$z), format(signif(b$nominal_p, digits)), "-"),
      hr = show(b$hazard_ratio, 4), fut_z = show(b$futility_z, 4), fut_hr = show(b$futility_hazard_ratio, 4),
      power = formatC(b$power, format = "f", digits = 3)
    ), row.names = FALSE, right = TRUE)
    cat("\n")
  }
  cat("* initial level; p: nominal p-value bound; hr: approximate hazard ratio at the bound, exp(-z / sqrt(information));\nfut_z, fut_hr: non-binding futility bound; ")
  cat("power: probability of crossing by that analysis at that level (the hypothesis alone).\n")
  invisible(x)
}

#' Draw the timeline of an event-driven design
#'
#' Patients enrolled and the expected events of each endpoint in each
#' population (both arms) against calendar time, with the analyses marked
#' by vertical lines labelled by their month.
#'
#' @param x A design made by [design_events()].
#' @param horizon Last month drawn; defaults to 15% past the last analysis.
#' @param ... Passed on to [graphics::plot()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' d <- design_events(
#'   enrollment = enroll_piecewise(c(5, 15, 30), c(3, 3, Inf), n_max = 700),
#'   endpoints = endpoint_piecewise("OS", median = 14, hazard_ratio = 0.7, dropout = 0.05),
#'   hypotheses = list(OS = hypothesis_logrank("OS")),
#'   analyses = list(analysis_events(235, "OS"), analysis_events(335, "OS"))
#' )
#' plot(d)
plot.varnel_event_design <- function(x, horizon = NULL, ...) {
  end <- max(x$analyses$time)
  if (is.null(horizon)) horizon <- 1.15 * end
  check_number(horizon, "horizon", 0, Inf, open = TRUE)
  t <- seq(0, horizon, length.out = 301)
  model <- x$model
  pops <- x$parts$populations$populations
  whole <- names(pops)[which.max(lengths(pops))]
  pop_names <- vapply(x$parts$hypotheses, function(h) if (is.null(h$population)) whole else h$population, "")
  curves <- events_curves(model, t, pop_names)
  patients <- enrolled_by(model$enrollment, t)
  top <- max(patients, unlist(curves))
  colours <- grDevices::hcl.colors(max(length(curves), 2L), "Dark 3")
  graphics::plot(t, patients, type = "l", lwd = 2, col = "grey30", ylim = c(0, top * 1.08), xlab = "Month",
                 ylab = "Patients / expected events", main = "Timeline", ...)
  at <- events_curves(model, x$analyses$time, pop_names)
  for (i in seq_along(curves)) {
    graphics::lines(t, curves[[i]], lwd = 2, col = colours[i])
    graphics::points(x$analyses$time, at[[i]], pch = 19, col = colours[i])
  }
  graphics::abline(v = x$analyses$time, lty = 2, col = "grey50")
  graphics::text(x$analyses$time, top * 1.06, sprintf("A%d: %.1f", x$analyses$analysis, x$analyses$time),
                 pos = 2, cex = 0.8)
  graphics::legend("topleft", c("enrolled", names(curves)), col = c("grey30", colours[seq_along(curves)]),
                   lwd = 2, bty = "n", cex = 0.85)
  invisible(x)
}

# Expected events over times t of every endpoint in every population its
# hypotheses use, named "endpoint in population".
events_curves <- function(model, t, pop_names) {
  kernels <- event_kernels(model)
  hyp <- model$hypotheses
  keys <- unique(data.frame(endpoint = hyp$endpoint, population = pop_names,
                            strata = vapply(model$populations, paste, "", collapse = ","), stringsAsFactors = FALSE))
  out <- list()
  for (i in seq_len(nrow(keys))) {
    strata <- as.integer(strsplit(keys$strata[i], ",")[[1]])
    label <- sprintf("%s in %s", keys$endpoint[i], keys$population[i])
    out[[label]] <- expected_events_total(model, kernels, keys$endpoint[i], strata, t)
  }
  out
}
