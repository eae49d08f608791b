# Success criteria: named functions of a chunk's rejection matrix giving
# one TRUE or FALSE per trial.

# Success criteria: a named list of functions of the rejection matrix. The
# shorthands "any", "all" and a character vector of hypothesis names ("all
# of these") become such functions.
as_criteria <- function(success, names, arg = "success") {
  if (is.null(success)) return(list())
  if (is.function(success)) success <- list(success = success)
  if (is.character(success) && !length(success)) {
    varnel_abort(sprintf("`%s` is character(0), which names no hypothesis; use \"any\", \"all\" or hypothesis names.", arg), "names")
  }
  if (is.character(success)) success <- list(success)
  if (!is.list(success)) {
    varnel_abort(sprintf(
      "`%s` must be a named list of functions, \"any\", \"all\" or hypothesis names, not %s.",
      arg, describe_type(success)
    ), "type")
  }
  labels <- base::names(success)
  if (is.null(labels)) labels <- rep("", length(success))
  out <- vector("list", length(success))
  for (k in seq_along(success)) {
    s <- success[[k]]
    if (is.character(s)) {
      if (!nzchar(labels[k])) labels[k] <- if (length(s) == 1L) s else paste(s, collapse = "&")
      out[[k]] <- shorthand_criterion(s, names, sprintf("%s[[%d]]", arg, k))
    } else if (is.function(s)) {
      if (!nzchar(labels[k]) || is.na(labels[k])) {
        varnel_abort(sprintf("`%s[[%d]]` is a function without a name; name every criterion.", arg, k), "names")
      }
      out[[k]] <- s
    } else {
      varnel_abort(sprintf(
        "`%s[[%d]]` must be a function or a character shorthand, not %s.", arg, k, describe_type(s)
      ), "type")
    }
  }
  if (anyDuplicated(labels)) {
    varnel_abort(sprintf("`%s` names the criterion \"%s\" twice.", arg, labels[anyDuplicated(labels)]), "names")
  }
  stats::setNames(out, labels)
}

shorthand_criterion <- function(s, names, arg) {
  if (identical(s, "any")) return(function(r) rowSums(r) > 0)
  if (identical(s, "all")) return(function(r) rowSums(r) == ncol(r))
  if (!length(s)) {
    varnel_abort(sprintf(
      "`%s` is character(0), which names no hypothesis; use \"any\", \"all\" or names among %s.",
      arg, paste(names, collapse = ", ")
    ), "names")
  }
  unknown <- setdiff(s, names)
  if (length(unknown) || anyNA(s)) {
    varnel_abort(sprintf(
      "`%s` names %s, which is not a hypothesis; use \"any\", \"all\" or names among %s.",
      arg, show_value(unknown[1]), paste(names, collapse = ", ")
    ), "names")
  }
  force(s)
  function(r) rowSums(r[, s, drop = FALSE]) == length(s)
}

# Evaluates criterion `label` on a rejection matrix and checks its result.
evaluate_criterion <- function(fn, label, rejected) {
  value <- tryCatch(fn(rejected), error = function(e) {
    varnel_abort(sprintf(
      "The success criterion \"%s\" failed: %s", label, conditionMessage(e)
    ), "criterion", data = list(parent = e))
  })
  n <- nrow(rejected)
  if (!is.logical(value) || length(value) != n || anyNA(value)) {
    varnel_abort(sprintf(
      "The success criterion \"%s\" must return one TRUE or FALSE per trial (per row of the rejection matrix, here %d), but returned %s%s.",
      label, n, describe_type(value), if (is.logical(value) && anyNA(value)) " with NA" else ""
    ), "criterion")
  }
  as.vector(value)
}

# Success criteria of graph_power(): the measures "any" and "all" are always
# reported, so their shorthands add nothing; no criterion may take the name
# of a built-in measure.
power_criteria <- function(success, names) {
  if (is.character(success) && !length(success)) as_criteria(success, names)
  if (is.character(success)) success <- list(success)
  if (is.list(success) && !is.object(success)) {
    builtin <- vapply(seq_along(success), function(k) is_builtin_shorthand(success, k), logical(1))
    success <- success[!builtin]
  }
  criteria <- as_criteria(success, names)
  reserved <- intersect(base::names(criteria), c("power", "any", "all", "expected"))
  if (length(reserved)) {
    varnel_abort(sprintf(
      "`success` names a criterion \"%s\", which is a measure graph_power() always reports; choose another name.",
      reserved[1]
    ), "names")
  }
  criteria
}

is_builtin_shorthand <- function(success, k) {
  s <- success[[k]]
  label <- base::names(success)[k]
  is.character(s) && length(s) == 1L && s %in% c("any", "all") &&
    (is.null(label) || !nzchar(label) || identical(label, s))
}
