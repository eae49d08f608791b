# Printing, formatting and drawing a graph: weights and transitions in one
# aligned table; with base graphics, hypotheses as circles holding their
# weights and transitions as labelled arrows.

#' Print or format a graph
#'
#' Shows the weights and the transitions of a graph in one aligned table
#' with the hypothesis names as labels, followed by a line saying whether
#' the graph is complete: its weights sum to 1 and every row of its
#' transitions sums to 1, the condition under which the procedure passes all
#' of its level on (Bretz et al. 2009).
#'
#' @param x A `varnel_graph`.
#' @param digits Significant digits of the numbers shown.
#' @param ... Ignored.
#' @return `format()`: a character vector, one element per line. `print()`:
#'   `x`, invisibly.
#' @export
#' @examples
#' g <- graph_bonferroni_holm(c(0.5, 0.25, 0.25))
#' g
#' format(g, digits = 2)
format.varnel_graph <- function(x, digits = 4, ...) {
  check_graph(x, "x")
  check_count(digits, "digits", min = 1, max = 15)
  names <- hypothesis_names(x)
  m <- length(names)
  numbers <- function(v) format_number(v, digits)
  table <- rbind(
    c("", "weight", names),
    cbind(names, numbers(x$weights), matrix(numbers(x$transitions), m, m))
  )
  width <- apply(nchar(table), 2, max)
  table[] <- pad_left(table, rep(width, each = m + 1))
  table[, 1] <- pad_right(trimws(table[, 1]), width[1])
  lines <- apply(table, 1, function(row) {
    paste0(row[1], "  ", row[2], "  | ", paste(row[-(1:2)], collapse = "  "))
  })
  c(
    sprintf("A graph over %d %s (weights | transitions):", m, if (m == 1L) "hypothesis" else "hypotheses"),
    sub("\\s+$", "", lines),
    completeness_line(x, digits)
  )
}

#' @rdname format.varnel_graph
#' @export
print.varnel_graph <- function(x, digits = 4, ...) {
  check_graph(x, "x")
  writeLines(format(x, digits = digits))
  invisible(x)
}

completeness_line <- function(graph, digits) {
  gaps <- graph_incomplete(graph)
  if (!gaps$weights && !length(gaps$rows)) {
    return("The graph is complete: the weights and every row of the transitions sum to 1.")
  }
  why <- c(
    if (gaps$weights) sprintf("the weights sum to %s", format_number(sum(graph$weights), digits)),
    if (length(gaps$rows)) sprintf(
      "the transitions from %s sum to less than 1",
      paste(hypothesis_names(graph)[gaps$rows], collapse = ", ")
    )
  )
  sprintf("The graph is not complete: %s.", paste(why, collapse = "; "))
}

# Text padded with spaces to `width` characters (sprintf's "%*s" is
# limited to 8192 characters; names may be longer).
pad_left <- function(text, width) paste0(strrep(" ", pmax(width - nchar(text), 0)), text)

pad_right <- function(text, width) paste0(text, strrep(" ", pmax(width - nchar(text), 0)))

# Numbers as short as they can be shown at `digits` significant digits,
# each on its own (a 0 stays "0", not "0.0000").
format_number <- function(v, digits) {
  out <- vapply(v, function(a) format(signif(a, shown_digits(a, digits)), digits = 15), character(1))
  out[v == 0] <- "0"
  out
}

# More digits where rounding would show a fraction just below 1 as "1".
shown_digits <- function(a, digits) {
  while (digits < 15 && is.finite(a) && a != 1 && signif(a, digits) == 1) digits <- digits + 1
  digits
}

#' Plot a graph
#'
#' Draws the hypotheses as circles labelled with their names and initial
#' weights, and every positive transition as an arrow labelled with its
#' fraction. Names of several words go on two lines, and the circles grow
#' (as far as the space between them allows) so that names such as "PFS
#' high dose" stay readable. Two hypotheses that pass level to each other get two distinct
#' curved arrows; an arrow that would cross another hypothesis is bent
#' around it. Works on any graphics device.
#'
#' By default the hypotheses of standard graphs are arranged the way the
#' literature draws them (a sequence in a row, primary over secondary
#' hypotheses, families in rows) and other graphs on a circle, clockwise
#' from the top left.
#'
#' @param x A `varnel_graph`.
#' @param layout Optional m x 2 numeric matrix of node positions (x, y), one
#'   row per hypothesis in the graph's order.
#' @param digits Significant digits of the weights and fractions shown.
#' @param main Optional title.
#' @param node_color,edge_color Fill colour of the nodes and colour of the
#'   arrows.
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @export
#' @examples
#' plot(graph_two_doses())
#' plot(graph_bonferroni_holm(rep(1 / 3, 3)), main = "Holm")
#' plot(graph_fixed_sequence(3), layout = cbind(1:3, c(0, 1, 0)))
plot.varnel_graph <- function(x, layout = NULL, digits = 3, main = NULL,
                              node_color = "#DCE9F5", edge_color = "#33475B", ...) {
  check_graph(x, "x")
  names <- hypothesis_names(x)
  m <- length(names)
  if (is.null(layout)) layout <- attr(x, "layout")
  if (is.null(layout)) layout <- circle_layout(m)
  layout <- check_layout(layout, m)
  check_count(digits, "digits", min = 1, max = 15)
  check_color(node_color, "node_color")
  check_color(edge_color, "edge_color")
  pos <- normalise_layout(layout)
  old <- graphics::par(mar = c(0.5, 0.5, if (is.null(main)) 0.5 else 2.5, 0.5))
  on.exit(graphics::par(old))
  radius <- label_radius(pos, names, graphics::par("pin"))
  pad <- radius * 1.6
  graph_panel(x, pos, radius, range(pos[, 1]) + c(-pad, pad), range(pos[, 2]) + c(-pad, pad),
              digits, main, node_color, edge_color)
  invisible(x)
}

# Draws `graph` with its nodes at `pos` (normalised) in a new plot with
# the given limits; `ghosts` (names and positions) are hypotheses already
# rejected, drawn as dashed grey circles.
graph_panel <- function(graph, pos, radius, xlim, ylim, digits, main, node_color, edge_color,
                        ghosts = NULL, main_cex = 1.2) {
  graphics::plot.new()
  graphics::plot.window(xlim = xlim, ylim = ylim, asp = 1)
  if (!is.null(main)) graphics::title(main, cex.main = main_cex)
  if (!is.null(ghosts) && nrow(ghosts$pos)) {
    angle <- seq(0, 2 * pi, length.out = 100)
    for (i in seq_len(nrow(ghosts$pos))) {
      graphics::polygon(ghosts$pos[i, 1] + radius * cos(angle), ghosts$pos[i, 2] + radius * sin(angle),
                        border = "grey60", lty = 2)
    }
    graphics::text(ghosts$pos[, 1], ghosts$pos[, 2], ghosts$names, col = "grey55",
                   cex = fit_cex(ghosts$names, radius * 1.6, 1.1))
  }
  if (is.null(graph)) return(invisible())
  x <- graph
  label_cex <- fit_cex(format_number(x$transitions[x$transitions > 0], digits), radius * 1.1, 0.85)
  draw_edges(x$transitions, pos, radius, digits, edge_color, label_cex)
  draw_nodes(hypothesis_names(x), format_number(x$weights, digits), pos, radius, node_color, edge_color)
  invisible()
}

check_layout <- function(layout, m, arg = "layout") {
  if (!is.numeric(layout) || !is.matrix(layout)) {
    varnel_abort(sprintf(
      "`%s` must be a numeric %d x 2 matrix of node positions, not %s.", arg, m, describe_type(layout)
    ), "type")
  }
  if (!identical(dim(layout), c(m, 2L))) {
    varnel_abort(sprintf(
      "`%s` is %d x %d; it must be %d x 2, one row of (x, y) per hypothesis.", arg, nrow(layout), ncol(layout), m
    ), "type")
  }
  if (any(!is.finite(layout))) {
    varnel_abort(sprintf("`%s` must hold finite positions.", arg), "value")
  }
  layout <- scale_layout(unname(layout) + 0)
  if (m > 1 && any(stats::dist(layout) == 0)) {
    varnel_abort(sprintf("`%s` puts two hypotheses at the same position.", arg), "value")
  }
  layout
}

# Positions divided by a power of two (exact) so that the largest is below
# 1: positions near +-1e308 would overflow when their ranges and distances
# are taken.
scale_layout <- function(layout) {
  largest <- max(abs(layout))
  if (largest == 0) return(layout)
  # In two factors, each a power of two within the range of doubles.
  e <- floor(log2(largest)) + 1
  half <- e %/% 2
  layout * 2^(-half) * 2^(half - e)
}

# Nodes on a circle, clockwise, the first at the top left (so four nodes
# form a square and three a triangle standing on its tip).
circle_layout <- function(m) {
  if (m == 1) return(matrix(0, 1, 2))
  angle <- pi / 2 + pi / m - 2 * pi * (seq_len(m) - 1) / m
  cbind(cos(angle), sin(angle))
}

# Positions scaled so the larger extent is 1 (aspect ratio kept).
normalise_layout <- function(layout) {
  extent <- max(apply(layout, 2, function(v) diff(range(v))))
  if (extent == 0) extent <- 1
  sweep(layout, 2, colMeans(layout)) / extent
}

# A third of the smallest distance between two nodes, at most 0.15.
node_radius <- function(pos) {
  if (nrow(pos) < 2) return(0.15)
  min(0.15, min(stats::dist(pos)) / 3)
}

# The radius at which every name (on two lines when it has several words,
# see wrap_names()) fits its circle in bold at cex `least` on a plot region
# of `pin` inches (the names of real trials, such as "PFS high dose", are
# long): at least node_radius(), at most what leaves room for the arrows
# between the circles (the labels shrink beyond that).
label_radius <- function(pos, names, pin, least = 0.9) {
  radius <- node_radius(pos)
  if (nrow(pos) < 2L) return(radius)
  needed <- max(graphics::strwidth(wrap_names(names), units = "inches", cex = least, font = 2)) / 1.6
  extent <- apply(pos, 2, function(v) diff(range(v)))
  # Inches per unit are min(pin / (extent + 3.2 r)) (the plot keeps its
  # aspect ratio): the name fits when r times that reaches `needed`.
  room <- pin - 3.2 * needed
  grown <- if (all(room > 0)) max(needed * extent / room) else Inf
  min(max(radius, grown), min(stats::dist(pos)) / 2.8)
}

# Names of several words on two lines of about equal length.
wrap_names <- function(names) {
  vapply(names, function(name) {
    words <- strsplit(name, " ", fixed = TRUE)[[1]]
    words <- words[nzchar(words)]
    if (length(words) < 2L || nchar(name) <= 8L || grepl("\n", name, fixed = TRUE)) return(name)
    ends <- cumsum(nchar(words) + 1L)[-length(words)]
    cut <- which.min(abs(ends - nchar(name) / 2))
    paste(paste(words[seq_len(cut)], collapse = " "), paste(words[-seq_len(cut)], collapse = " "), sep = "\n")
  }, "", USE.NAMES = FALSE)
}

# The largest cex (at most `most`) at which every label is `width` wide.
fit_cex <- function(labels, width, most) {
  if (!length(labels)) return(most)
  min(most, width / max(graphics::strwidth(labels, cex = 1)))
}

draw_nodes <- function(names, weights, pos, radius, fill, border) {
  angle <- seq(0, 2 * pi, length.out = 100)
  for (i in seq_along(names)) {
    graphics::polygon(pos[i, 1] + radius * cos(angle), pos[i, 2] + radius * sin(angle),
                      col = fill, border = border, lwd = 1.5)
  }
  names <- wrap_names(names)
  two_lines <- any(grepl("\n", names, fixed = TRUE))
  name_cex <- fit_cex(names, radius * 1.6, 1.2)
  if (two_lines) name_cex <- min(name_cex, radius * 0.95 / max(graphics::strheight(names, cex = 1, font = 2)))
  weight_cex <- fit_cex(weights, radius * 1.6, 1)
  graphics::text(pos[, 1], pos[, 2] + radius * if (two_lines) 0.25 else 0.3, names, font = 2, cex = name_cex)
  graphics::text(pos[, 1], pos[, 2] - radius * if (two_lines) 0.5 else 0.35, weights, cex = weight_cex)
}

draw_edges <- function(G, pos, radius, digits, color, cex) {
  edges <- which(G > 0, arr.ind = TRUE)
  for (k in seq_len(nrow(edges))) {
    i <- edges[k, 1]
    j <- edges[k, 2]
    bend <- edge_bend(pos, i, j, radius, paired = G[j, i] > 0)
    curve <- trimmed_curve(pos[i, ], pos[j, ], bend, radius)
    graphics::lines(curve, col = color, lwd = 1.4)
    last <- nrow(curve)
    graphics::arrows(curve[last - 1, 1], curve[last - 1, 2], curve[last, 1], curve[last, 2],
                     length = 0.12, angle = 22, col = color, lwd = 1.4)
    # Labels of straight arrows sit before the middle, so arrows that cross
    # in the middle keep their labels apart.
    at <- curve[max(1, round(last * if (bend == 0) 0.3 else 0.5)), ]
    edge_label(at, format_number(G[i, j], digits), cex)
  }
}

# How far the arrow bows to its right, as a share of its length: a pair of
# opposite arrows bows apart; an arrow that would pass through another node
# bows until it clears it.
edge_bend <- function(pos, i, j, radius, paired) {
  bend <- if (paired) 0.15 else 0
  others <- setdiff(seq_len(nrow(pos)), c(i, j))
  while (bend < 0.8 && length(others) && curve_hits(pos[i, ], pos[j, ], bend, pos[others, , drop = FALSE], radius * 1.2)) {
    bend <- bend + 0.1
  }
  bend
}

curve_points <- function(from, to, bend, n = 60) {
  direction <- to - from
  normal <- c(direction[2], -direction[1])
  control <- (from + to) / 2 + bend * normal
  t <- seq(0, 1, length.out = n)
  cbind(
    (1 - t)^2 * from[1] + 2 * (1 - t) * t * control[1] + t^2 * to[1],
    (1 - t)^2 * from[2] + 2 * (1 - t) * t * control[2] + t^2 * to[2]
  )
}

curve_hits <- function(from, to, bend, centers, clearance) {
  curve <- curve_points(from, to, bend)
  any(vapply(seq_len(nrow(centers)), function(k) {
    min(sqrt((curve[, 1] - centers[k, 1])^2 + (curve[, 2] - centers[k, 2])^2)) < clearance
  }, logical(1)))
}

# The part of the curve outside both end nodes.
trimmed_curve <- function(from, to, bend, radius) {
  curve <- curve_points(from, to, bend, n = 200)
  outside <- sqrt((curve[, 1] - from[1])^2 + (curve[, 2] - from[2])^2) > radius &
    sqrt((curve[, 1] - to[1])^2 + (curve[, 2] - to[2])^2) > radius * 1.05
  curve[outside, , drop = FALSE]
}

edge_label <- function(at, text, cex) {
  w <- graphics::strwidth(text, cex = cex) * 0.6 + graphics::strwidth("0", cex = cex) * 0.3
  h <- graphics::strheight(text, cex = cex) * 0.8
  graphics::rect(at[1] - w, at[2] - h, at[1] + w, at[2] + h, col = "white", border = NA)
  graphics::text(at[1], at[2], text, cex = cex)
}
