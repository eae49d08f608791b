# A graph for other tools: TikZ code for LaTeX, an igraph object, a
# ggplot2 plot. All place the nodes as plot.varnel_graph() does.

# Node positions (normalised, larger extent 1) of a graph: `layout`, else
# the graph's own, else a circle.
graph_positions <- function(graph, layout) {
  m <- length(graph$weights)
  if (is.null(layout)) layout <- attr(graph, "layout")
  if (is.null(layout)) layout <- circle_layout(m)
  normalise_layout(check_layout(layout, m))
}

#' A graph as TikZ code for LaTeX
#'
#' Writes the graph as a `tikzpicture`: hypotheses as circles holding their
#' names and initial weights, transitions as labelled arrows (bent apart
#' where two hypotheses pass level to each other), at the positions
#' [plot.varnel_graph()] uses. The code needs only the TikZ package
#' (`\usepackage{tikz}`) and takes the document's fonts.
#'
#' @param graph A `varnel_graph`.
#' @param layout Optional m x 2 matrix of node positions, as in
#'   [plot.varnel_graph()].
#' @param digits Significant digits of the weights and fractions.
#' @param size Width and height in centimetres of the square that the
#'   layout fills.
#' @param file Optional path to write the code to.
#' @return The TikZ code, a character vector with one element per line
#'   (invisibly when written to `file`).
#' @seealso [as_igraph()], [graph_ggplot()]
#' @export
#' @examples
#' cat(graph_tikz(graph_two_doses()), sep = "\n")
graph_tikz <- function(graph, layout = NULL, digits = 3, size = 6, file = NULL) {
  check_graph(graph)
  pos <- graph_positions(graph, layout)
  check_count(digits, "digits", min = 1, max = 15)
  check_number(size, "size", 0, Inf, open = TRUE)
  if (!is.null(file)) check_output_file(file, "file")
  names <- hypothesis_names(graph)
  xy <- format(round(pos * size, 3), nsmall = 3, trim = TRUE)
  nodes <- sprintf(
    "  \\node[hypothesis] (n%d) at (%s, %s) {%s\\\\%s};",
    seq_along(names), xy[, 1], xy[, 2], latex_escape(names), format_number(graph$weights, digits)
  )
  G <- graph$transitions
  edges <- which(G > 0, arr.ind = TRUE)
  edges <- edges[order(edges[, 1], edges[, 2]), , drop = FALSE]
  arrows <- vapply(seq_len(nrow(edges)), function(k) {
    i <- edges[k, 1]
    j <- edges[k, 2]
    bend <- if (G[j, i] > 0) "bend left=12" else "bend left=0"
    sprintf("  \\draw[transition] (n%d) to[%s] node[fraction] {%s} (n%d);", i, bend, format_number(G[i, j], digits), j)
  }, character(1))
  code <- c(
    "\\begin{tikzpicture}[>=stealth,",
    "  hypothesis/.style={circle, draw, thick, fill=blue!8, minimum size=1.3cm, align=center, inner sep=1pt},",
    "  transition/.style={->, thick},",
    "  fraction/.style={fill=white, inner sep=1pt, font=\\scriptsize, pos=0.35}]",
    nodes, arrows,
    "\\end{tikzpicture}"
  )
  if (is.null(file)) return(code)
  write_lines_or_abort(code, file, "file")
  invisible(code)
}

# A path a file can be written to: a non-empty string naming no directory,
# in a folder that exists (checked before anything is written).
check_output_file <- function(file, arg) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !is_plain_vector(file)) {
    varnel_abort(sprintf("`%s` must be a single path, not %s.", arg, describe_type(file)), "type")
  }
  if (!nzchar(file)) varnel_abort(sprintf("`%s` is \"\"; give the path of the file to write.", arg), "file")
  if (dir.exists(file)) {
    varnel_abort(sprintf("`%s` is %s, which is a directory; give the path of a file.", arg, show_value(file)), "file")
  }
  folder <- dirname(path.expand(file))
  if (!dir.exists(folder)) {
    varnel_abort(sprintf("`%s` is %s, but the folder %s does not exist.", arg, show_value(file), show_value(folder)), "file")
  }
  invisible(file)
}

# Writes `lines` to `file`; any failure (no permission, a folder that
# refuses files such as /proc, a path that is not a regular file, a full
# disk) is an error, not a warning. R does not report failed writes on a
# connection, so the size of the file written is compared with the bytes
# sent.
write_lines_or_abort <- function(lines, file, arg) {
  fail <- function(e) {
    varnel_abort(sprintf("Could not write `%s` (%s): %s", arg, show_value(file), conditionMessage(e)), "file")
  }
  con <- withCallingHandlers(tryCatch(file(file, open = "w"), error = fail), warning = fail)
  open <- TRUE
  on.exit(if (open) close(con))
  withCallingHandlers(tryCatch({
    writeLines(lines, con)
    open <- FALSE
    close(con)
  }, error = fail), warning = fail)
  # Devices (/dev/null, /dev/stdout) have no size to compare.
  if (startsWith(normalizePath(file, mustWork = FALSE), "/dev/")) return(invisible(file))
  sent <- sum(nchar(lines, type = "bytes")) + length(lines)
  written <- file.size(file)
  if (is.na(written) || written < sent) {
    fail(simpleCondition(sprintf("only %s of %s bytes reached the file (is the disk full?).",
                                 format(written), format(sent))))
  }
  invisible(file)
}

# Text safe in LaTeX's text mode.
latex_escape <- function(text) {
  map <- c("\\" = "\\textbackslash{}", "#" = "\\#", "$" = "\\$", "%" = "\\%", "&" = "\\&",
           "_" = "\\_", "{" = "\\{", "}" = "\\}", "~" = "\\textasciitilde{}", "^" = "\\textasciicircum{}")
  vapply(strsplit(text, ""), function(ch) {
    hit <- ch %in% base::names(map)
    ch[hit] <- map[ch[hit]]
    paste(ch, collapse = "")
  }, character(1))
}

#' A graph as an igraph object
#'
#' Converts a graph to a directed `igraph` graph (package igraph, which
#' must be installed): one vertex per hypothesis with attributes `name`,
#' `weight` (the initial weight) and `x`, `y` (the positions
#' [plot.varnel_graph()] uses), one edge per positive transition with
#' attribute `weight` (the fraction passed on).
#'
#' @param graph A `varnel_graph`.
#' @param layout Optional m x 2 matrix of node positions.
#' @return An `igraph` object.
#' @seealso [graph_tikz()], [graph_ggplot()]
#' @export
#' @examples
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   ig <- as_igraph(graph_two_doses())
#'   igraph::E(ig)$weight
#' }
as_igraph <- function(graph, layout = NULL) {
  check_graph(graph)
  pos <- graph_positions(graph, layout)
  require_suggested("igraph", "as_igraph()")
  G <- graph$transitions
  edges <- which(G > 0, arr.ind = TRUE)
  edges <- edges[order(edges[, 1], edges[, 2]), , drop = FALSE]
  names <- hypothesis_names(graph)
  vertices <- data.frame(name = names, weight = unname(graph$weights), x = pos[, 1], y = pos[, 2],
                         stringsAsFactors = FALSE)
  links <- data.frame(from = names[edges[, 1]], to = names[edges[, 2]], weight = G[edges],
                      stringsAsFactors = FALSE)
  igraph::graph_from_data_frame(links, directed = TRUE, vertices = vertices)
}

#' A graph drawn with ggplot2
#'
#' The plot of [plot.varnel_graph()] as a `ggplot` object (package
#' ggplot2, which must be installed), so that themes, fonts and
#' `ggplot2::ggsave()` of a report's other figures apply to it: hypotheses
#' as circles with their names and weights, transitions as labelled
#' arrows, bent apart where two hypotheses pass level to each other.
#'
#' @inheritParams graph_tikz
#' @param node_color,edge_color Fill colour of the nodes and colour of the
#'   arrows.
#' @return A `ggplot` object.
#' @seealso [plot.varnel_graph()], [graph_tikz()]
#' @export
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   graph_ggplot(graph_two_doses())
#' }
graph_ggplot <- function(graph, layout = NULL, digits = 3, node_color = "#DCE9F5", edge_color = "#33475B") {
  check_graph(graph)
  pos <- graph_positions(graph, layout)
  check_count(digits, "digits", min = 1, max = 15)
  check_color(node_color, "node_color")
  check_color(edge_color, "edge_color")
  require_suggested("ggplot2", "graph_ggplot()")
  names <- hypothesis_names(graph)
  radius <- node_radius(pos)
  G <- graph$transitions
  edges <- which(G > 0, arr.ind = TRUE)
  paths <- do.call(rbind, c(list(data.frame(x = numeric(0), y = numeric(0), edge = integer(0))), lapply(seq_len(nrow(edges)), function(k) {
    i <- edges[k, 1]
    j <- edges[k, 2]
    bend <- edge_bend(pos, i, j, radius, paired = G[j, i] > 0)
    curve <- trimmed_curve(pos[i, ], pos[j, ], bend, radius)
    data.frame(x = curve[, 1], y = curve[, 2], edge = k)
  })))
  labels <- do.call(rbind, c(list(data.frame(x = numeric(0), y = numeric(0), label = character(0))), lapply(seq_len(nrow(edges)), function(k) {
    curve <- paths[paths$edge == k, ]
    bend <- edge_bend(pos, edges[k, 1], edges[k, 2], radius, paired = G[edges[k, 2], edges[k, 1]] > 0)
    at <- curve[max(1, round(nrow(curve) * if (bend == 0) 0.3 else 0.5)), ]
    data.frame(x = at$x, y = at$y, label = format_number(G[edges[k, 1], edges[k, 2]], digits))
  })))
  angle <- seq(0, 2 * pi, length.out = 100)
  circles <- data.frame(
    x = rep(pos[, 1], each = 100) + radius * cos(angle), y = rep(pos[, 2], each = 100) + radius * sin(angle),
    node = rep(seq_along(names), each = 100)
  )
  nodes <- data.frame(x = pos[, 1], y = pos[, 2], name = names, weight = format_number(graph$weights, digits))
  x <- y <- edge <- node <- label <- name <- weight <- NULL
  ggplot2::ggplot() +
    ggplot2::geom_path(ggplot2::aes(x, y, group = edge), data = paths, colour = edge_color, linewidth = 0.6,
                       arrow = ggplot2::arrow(length = ggplot2::unit(0.1, "inches"), type = "open")) +
    ggplot2::geom_label(ggplot2::aes(x, y, label = label), data = labels, size = 3, label.size = 0,
                        label.padding = ggplot2::unit(0.08, "lines")) +
    ggplot2::geom_polygon(ggplot2::aes(x, y, group = node), data = circles, fill = node_color, colour = edge_color,
                          linewidth = 0.7) +
    ggplot2::geom_text(ggplot2::aes(x, y + radius * 0.3, label = name), data = nodes, fontface = "bold", size = 4.5) +
    ggplot2::geom_text(ggplot2::aes(x, y - radius * 0.35, label = weight), data = nodes, size = 3.8) +
    ggplot2::coord_equal() +
    ggplot2::theme_void()
}
