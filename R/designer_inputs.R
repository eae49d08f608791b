# The designer's text entries: numbers typed into its cells, p-values and
# success criteria typed as text, and where on the page an error of the
# package points (which cell holds the offending entry).

# One typed entry as a number: a decimal ("0.5", "1e-3"), a fraction
# ("1/3") or nothing (read as `empty`). Anything else is refused, naming
# the entry as `where`.
parse_entry <- function(text, where, empty = 0) {
  text <- trimws(if (is.null(text) || is.na(text)) "" else as.character(text))
  if (!nzchar(text)) return(empty)
  number <- "[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?"
  if (!grepl(sprintf("^%s(\\s*/\\s*%s)?$", number, number), text)) {
    varnel_abort(sprintf(
      "%s is %s; enter a number such as 0.5 or a fraction such as 1/3.", where, show_value(text)
    ), "type")
  }
  parts <- as.double(strsplit(text, "/", fixed = TRUE)[[1]])
  if (length(parts) == 2L) {
    if (parts[2] == 0) {
      varnel_abort(sprintf("%s is %s; a fraction needs a denominator other than 0.", where, show_value(text)), "value")
    }
    return(parts[1] / parts[2])
  }
  parts
}

# Numbers typed in one text field, separated by commas, semicolons or
# spaces (as p-values: "0.01, 0.04"); `arg` names the field.
parse_numbers <- function(text, arg) {
  items <- strsplit(trimws(if (is.null(text)) "" else text), "[,;[:space:]]+")[[1]]
  items <- items[nzchar(items)]
  if (!length(items)) varnel_abort(sprintf("`%s` is empty; enter one number per hypothesis.", arg), "type")
  vapply(seq_along(items), function(k) parse_entry(items[k], sprintf("`%s[%d]`", arg, k)), double(1))
}

# Success criteria typed one per line, each a set of hypotheses that must
# all be rejected ("H1 & H2"); blank lines are skipped. Returns a list of
# character vectors named as typed, for graph_power(success = ).
parse_success <- function(text, names) {
  lines <- trimws(strsplit(if (is.null(text)) "" else text, "\n", fixed = TRUE)[[1]])
  lines <- lines[nzchar(lines)]
  if (!length(lines)) return(NULL)
  criteria <- lapply(seq_along(lines), function(k) {
    hyps <- trimws(strsplit(lines[k], "&", fixed = TRUE)[[1]])
    unknown <- hyps[!hyps %in% names]
    if (length(unknown)) {
      varnel_abort(sprintf(
        "`success` line %d names %s, which is not a hypothesis of the graph (%s); write hypotheses joined by &.",
        k, show_value(unknown[1]), paste(names, collapse = ", ")
      ), "names")
    }
    hyps
  })
  stats::setNames(criteria, vapply(criteria, paste, "", collapse = " & "))
}

# The cells of the editor that an error message of the package points to:
# ids of the form w_<i> (weight), p_<i> (marginal power), t_<i>_<j>
# (transition from i to j) and n_<i> (a name), for hypotheses i, j in the
# order of `names`; a whole row of transitions for a row sum, the whole
# weight column for the weights' sum. Other messages point to no cell.
error_cells <- function(message, names) {
  m <- length(names)
  index <- function(name) match(name, names)
  quoted <- "\"((?:[^\"\\\\]|\\\\.)*)\""
  grab <- function(pattern) {
    hit <- regmatches(message, regexec(pattern, message, perl = TRUE))[[1]]
    if (length(hit)) hit[-1] else NULL
  }
  unquote <- function(x) gsub("\\\\(.)", "\\1", x)
  if (!is.null(hit <- grab(sprintf("transitions\\[%s, %s\\]", quoted, quoted)))) {
    i <- index(unquote(hit[1]))
    j <- index(unquote(hit[2]))
    if (!is.na(i) && !is.na(j)) return(sprintf("t_%d_%d", i, j))
  }
  if (!is.null(hit <- grab(sprintf("transitions from %s", quoted)))) {
    i <- index(unquote(hit[1]))
    if (!is.na(i)) return(sprintf("t_%d_%d", i, setdiff(seq_len(m), i)))
  }
  if (!is.null(hit <- grab(sprintf("weights\\[%s\\]", quoted)))) {
    i <- index(unquote(hit[1]))
    if (!is.na(i)) return(sprintf("w_%d", i))
  }
  if (grepl("`weights` sum", message, fixed = TRUE)) return(sprintf("w_%d", seq_len(m)))
  if (!is.null(hit <- grab("power\\[([0-9]+)\\]"))) return(sprintf("p_%s", hit[1]))
  if (!is.null(hit <- grab(sprintf("`names` repeats %s", quoted)))) {
    return(sprintf("n_%d", which(names == unquote(hit[1]))))
  }
  if (!is.null(hit <- grab("`names\\[([0-9]+)\\]` is empty"))) return(sprintf("n_%s", hit[1]))
  character(0)
}
