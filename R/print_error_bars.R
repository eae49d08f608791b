# Error bars, drawn the one way every plot of the package draws them.

# Vertical bars from `low` to `high` with short caps of half-width `cap`
# (segments rather than arrows, which warn when a bar is shorter than the
# device's resolution).
draw_error_bars <- function(at, low, high, cap, colour) {
  graphics::segments(at, low, at, high, col = colour)
  graphics::segments(at - cap, low, at + cap, low, col = colour)
  graphics::segments(at - cap, high, at + cap, high, col = colour)
}
