// The functions behind the routines of event-driven trials (registered in
// registration.cpp after the original routines).

#ifndef VARNEL_EVENTS_H
#define VARNEL_EVENTS_H

#include "varnel.h"

namespace varnel {

// Takes every vector and matrix by const reference and returns its results as one R list, with the
// counts n and patients and the threading arguments num_threads and grain_size passed as plain
// ints.
Rcpp::List simulate_event_trials(const Rcpp::NumericVector& key, double first, int n,
                                 const Rcpp::NumericMatrix& enrollment,
                                 const Rcpp::NumericVector& allocation,
                                 const Rcpp::NumericVector& strata, const Rcpp::NumericVector& cuts,
                                 const Rcpp::IntegerVector& kind, const Rcpp::NumericVector& hazard,
                                 const Rcpp::NumericMatrix& dropout,
                                 const Rcpp::NumericMatrix& hypotheses,
                                 const Rcpp::NumericMatrix& analyses, int patients, int num_threads,
                                 int grain_size);

// Takes two numeric matrices, increments and information, by const reference and returns an R
// list.
Rcpp::List gs_boundary_sets(const Rcpp::NumericMatrix& increments,
                            const Rcpp::NumericMatrix& information);

// Takes z, events and tested as numeric, integer and logical matrices, with alpha and observed as
// plain scalars, and returns an R list.
Rcpp::List test_event_trials(const Rcpp::NumericMatrix& z, const Rcpp::IntegerMatrix& events,
                             const Rcpp::LogicalMatrix& tested, const Rcpp::NumericVector& planned,
                             const Rcpp::NumericMatrix& weights, double alpha, int observed,
                             const Rcpp::NumericMatrix& levels, const Rcpp::NumericMatrix& spent,
                             int look_back, int num_threads, int grain_size);

}  // namespace varnel

#endif
