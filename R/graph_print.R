# Printing a graph: weights and transitions in one aligned table.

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
