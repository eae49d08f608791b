# Printing and drawing the steps of the test of one trial (graph_steps()).

#' @rdname graph_steps
#' @param x A `varnel_steps` result.
#' @param digits Significant digits shown.
#' @param ... Ignored.
#' @export
print.varnel_steps <- function(x, digits = 4, ...) {
  check_steps_result(x, "x")
  invisible(result_guard(print_steps_checked(x = x, digits = digits, ...), "x", "the steps of a test", "printed"))
}

print_steps_checked <- function(x, digits = 4, ...) {
  check_count(digits, "digits", min = 1, max = 15)
  names <- hypothesis_names(x$graph)
  if (x$test == "shortcut") {
    cat(sprintf("Shortcut test at alpha = %s, step by step\n\n", format(x$alpha)))
    for (s in seq_along(x$graphs)) {
      if (s == 1L) {
        cat("Start:\n")
      } else {
        h <- x$order[s - 1L]
        cat(sprintf(
          "\nStep %d: reject %s (p = %s < level %s)\n", s - 1L, h,
          format_number(x$p[[h]], digits), format_number(x$levels[s - 1L, h], digits)
        ))
      }
      if (is.null(x$graphs[[s]])) {
        cat("  every hypothesis is rejected\n")
      } else {
        writeLines(paste0("  ", utils::head(format(x$graphs[[s]], digits = digits), -1L)))
      }
    }
    cat("\nLevels alpha * w at each step (NA: rejected):\n")
    shown <- x$levels
    shown[] <- ifelse(is.na(shown), "NA", format_number(shown, digits))
    rownames(shown) <- c("start", if (length(x$order)) paste0("after ", x$order))
    print(noquote(shown), right = TRUE)
    cat(sprintf(
      "\nRejected in order: %s\n", if (length(x$order)) paste(x$order, collapse = ", ") else "none"
    ))
  } else {
    cat(sprintf(
      "Closure test (%s) at alpha = %s: the level of every member in every intersection\n\n",
      paste(unique(x$tests), collapse = ", "), format(x$alpha)
    ))
    table <- x$intersections
    level_columns <- grep("^level_", colnames(table))
    shown <- data.frame(intersection = table$intersection, stringsAsFactors = FALSE)
    for (column in level_columns) {
      values <- table[[column]]
      shown[[sub("^level_", "", colnames(table)[column])]] <- ifelse(values == 0, ".", format_number(values, digits))
    }
    shown$p <- format_number(table$p, digits)
    shown$rejected <- table$rejected
    print(shown, row.names = FALSE, right = TRUE)
    cat(sprintf("\np: %s\n", paste(sprintf("%s %s", names, format_number(x$p, digits)), collapse = ", ")))
    cat(sprintf("Rejected: %s\n", if (any(x$rejected)) paste(names[x$rejected], collapse = ", ") else "none"))
  }
  invisible(x)
}

#' @rdname graph_steps
#' @param layout Optional m x 2 matrix of node positions, as in
#'   [plot.varnel_graph()]; the positions stay the same in every panel.
#' @param ncol Panels per row (default: all in one row, at most 4).
#' @export
plot.varnel_steps <- function(x, layout = NULL, digits = 3, ncol = NULL, ...) {
  check_steps_result(x, "x")
  invisible(result_guard(plot_steps_checked(x = x, layout = layout, digits = digits, ncol = ncol, ...), "x", "the steps of a test", "drawn"))
}

plot_steps_checked <- function(x, layout = NULL, digits = 3, ncol = NULL, ...) {
  if (x$test != "shortcut") {
    varnel_abort("`x` holds the steps of a closure test, which has no sequence of graphs to draw; print it.", "value")
  }
  check_count(digits, "digits", min = 1, max = 15)
  graph <- x$graph
  names <- hypothesis_names(graph)
  m <- length(names)
  if (is.null(layout)) layout <- attr(graph, "layout")
  if (is.null(layout)) layout <- circle_layout(m)
  layout <- check_layout(layout, m)
  panels <- length(x$graphs)
  if (is.null(ncol)) ncol <- min(panels, 4L)
  check_count(ncol, "ncol", min = 1)
  # More columns than panels would only shrink every panel to nothing.
  ncol <- min(ncol, panels)
  pos <- normalise_layout(layout)
  radius <- node_radius(pos)
  pad <- radius * 1.6
  xlim <- range(pos[, 1]) + c(-pad, pad)
  ylim <- range(pos[, 2]) + c(-pad, pad)
  old <- graphics::par(mfrow = c(ceiling(panels / ncol), ncol), mar = c(0.3, 0.3, 2.2, 0.3))
  on.exit(graphics::par(old))
  for (s in seq_len(panels)) {
    gone <- if (s == 1L) character(0) else x$order[seq_len(s - 1L)]
    left <- !names %in% gone
    main <- if (s == 1L) "Start" else sprintf("Step %d: %s rejected", s - 1L, x$order[s - 1L])
    graph_panel(
      x$graphs[[s]], pos[left, , drop = FALSE], radius, xlim, ylim, digits, main,
      "#DCE9F5", "#33475B", ghosts = list(names = names[!left], pos = pos[!left, , drop = FALSE]),
      main_cex = 1
    )
  }
  invisible(x)
}

# The parts of a graph_steps() result that its methods read.
check_steps_result <- function(x, arg) {
  check_result_parts(x, arg, "the steps of a test", c(
    p = "numeric", alpha = "number", test = "string", rejected = "logical", order = "?character",
    graphs = "?list", levels = "?matrix"
  ))
  check_graph(x$graph, sprintf("%s$graph", arg))
  invisible(x)
}
