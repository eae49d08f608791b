# Error bars, drawn the one way every plot of the package draws them, at
# a confidence level given the one way every plot takes it (`level`).

# Vertical bars from `low` to `high` with short caps of half-width `cap`
# (segments rather than arrows, which warn when a bar is shorter than the
# device's resolution).
draw_error_bars <- function(at, low, high, cap, colour) {
  graphics::segments(at, low, at, high, col = colour)
  graphics::segments(at - cap, low, at + cap, low, col = colour)
  graphics::segments(at - cap, high, at + cap, high, col = colour)
}

# Half-width in standard errors of the error bars at confidence `level`
# (normal approximation). `z`, the half-width itself, is the older name of
# the argument of plot.varnel_power() and plot.varnel_sample_size().
error_bar_z <- function(level, z = NULL) {
  if (!is.null(z)) {
    warn_deprecated("z", "level")
    check_number(z, "z", 0, Inf)
    return(z)
  }
  check_number(level, "level", 0, 1, open = TRUE)
  stats::qnorm((1 - level) / 2, lower.tail = FALSE)
}
