# Thin entry points to the native routines. They pass their arguments to
# .Call unchanged: argument conversion and every check happen in the
# compiled code, so the conditions users see come from one place.

graph_shortcut <- function(pvals, alpha, w, G) {
  .Call(`_varnel_graph_shortcut`, pvals, alpha, w, G)
}
