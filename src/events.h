// The functions behind the routines of event-driven trials (registered in
// registration.cpp after the original routines).

#ifndef VARNEL_EVENTS_H
#define VARNEL_EVENTS_H

#include "varnel.h"

namespace varnel {

Rcpp::List simulate_event_trials(const Rcpp::NumericVector& key, double first, int n,
                                 const Rcpp::NumericMatrix& enrollment,
                                 const Rcpp::NumericVector& allocation,
                                 const Rcpp::NumericVector& strata, const Rcpp::NumericVector& cuts,
                                 const Rcpp::IntegerVector& kind, const Rcpp::NumericVector& hazard,
                                 const Rcpp::NumericMatrix& dropout,
                                 const Rcpp::NumericMatrix& hypotheses,
                                 const Rcpp::NumericMatrix& analyses, int patients, int num_threads,
                                 int grain_size);

Rcpp::List gs_boundary_sets(const Rcpp::NumericVector& spending, double level,
                            const Rcpp::NumericMatrix& fractions,
                            const Rcpp::NumericMatrix& information, int grid);

Rcpp::List test_event_trials(const Rcpp::NumericMatrix& z, const Rcpp::IntegerMatrix& events,
                             const Rcpp::LogicalMatrix& tested, const Rcpp::NumericMatrix& spending,
                             const Rcpp::NumericVector& planned, const Rcpp::NumericMatrix& weights,
                             double alpha, int observed, int grid, int num_threads, int grain_size);

}  // namespace varnel

#endif
