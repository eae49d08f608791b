# Thin entry points to the native routines. They pass their arguments to
# .Call unchanged: argument conversion and every check happen in the
# compiled code, so the conditions users see come from one place.

graph_shortcut <- function(pvals, alpha, w, G) {
  .Call(`_varnel_graph_shortcut`, pvals, alpha, w, G)
}

graph_shortcut_parallel <- function(pvals, alpha, w, G, num_threads, grain_size) {
  .Call(`_varnel_graph_shortcut_parallel`, pvals, alpha, w, G, num_threads, grain_size)
}

calc_local_weights <- function(w, G) {
  .Call(`_varnel_calc_local_weights`, w, G)
}

graph_violation_score_cpp <- function(w, G) {
  .Call(`_varnel_graph_violation_score_cpp`, w, G)
}

esch_population_rcpp <- function(population_size, n_params, lower, upper) {
  .Call(`_varnel_esch_population_rcpp`, population_size, n_params, lower, upper)
}

esch_mutation_rcpp <- function(candidate, lower, upper) {
  .Call(`_varnel_esch_mutation_rcpp`, candidate, lower, upper)
}
