// The routines of parametric_constants.cpp: union probabilities of normal
// tests with one-factor correlation, and the brackets of the weighted
// parametric test's constants.

#ifndef VARNEL_PARAMETRIC_CONSTANTS_H
#define VARNEL_PARAMETRIC_CONSTANTS_H

#include "varnel.h"

namespace varnel {

Rcpp::NumericMatrix normal_union_probabilities(const Rcpp::NumericMatrix& x,
                                               const Rcpp::NumericMatrix& corr);
Rcpp::NumericMatrix parametric_brackets(const Rcpp::NumericMatrix& weights,
                                        const Rcpp::NumericMatrix& corr, double alpha,
                                        int num_threads);

}  // namespace varnel

#endif
