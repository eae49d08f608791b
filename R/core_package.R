#' varnel: fast graphical multiple testing
#'
#' Build a graph ([graph()], standard graphs such as
#' [graph_bonferroni_holm()]), test a trial's p-values with it
#' ([graph_test()]), simulate its power ([graph_power()]), search for the
#' graph with the most power ([graph_optimize()]) and run grids of scenarios
#' on any `future` backend ([power_grid()]).
#'
#' @keywords internal
#' @useDynLib varnel, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom RcppParallel RcppParallelLibs
"_PACKAGE"
