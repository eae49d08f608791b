// Random material for an ESCH evolutionary search driven from R: initial
// populations and single-coordinate mutations.
//
// Every value is drawn by randcauchy: a standard Cauchy variate cut to
// [-5, 5], folded so that negative values fill (0, 5] and non-negative ones
// [5, 10], scaled to (0, 1] and mapped between the bounds. All uniforms come
// from R's generator (Rf_runif) inside an RNGScope, so a seed set in R
// repeats a search exactly, whatever generator R is set to use.

#include "varnel.h"

#include <cmath>

namespace varnel {

namespace {

const double pi = 3.141592653589793;

// One folded, truncated Cauchy value between `lower` and `upper`. Draws
// from R's generator; the caller must hold a random-number scope.
double randcauchy(double lower, double upper) {
    double z;
    do {
        const double u = ::Rf_runif(0.0, 1.0);
        z = std::tan((u - 0.5) * pi);
    } while (z < -5.0 || z > 5.0);
    const double y = z < 0.0 ? -z : z + 5.0;
    const double f = y / 10.0;
    return (upper - lower) * f + lower;
}

// Bound j of a bound vector; past its end the bound is missing (NaN), with
// the subscript warning.
inline double bound(const Rcpp::NumericVector& bounds, R_xlen_t j) {
    return checked_element(bounds.begin(), bounds.size(), j);
}

}  // namespace

Rcpp::NumericMatrix esch_population_rcpp(int population_size, int n_params,
                                         Rcpp::NumericVector lower, Rcpp::NumericVector upper) {
    if (population_size < 0) Rcpp::stop("population_size must be >= 0.");
    if (n_params < 0) Rcpp::stop("n_params must be >= 0.");
    Rcpp::RNGScope rng_scope;

    Rcpp::NumericMatrix population(allocate_zero_matrix(REALSXP, population_size, n_params));
    double* cell = population.begin();
    const R_xlen_t rows = population_size;
    // Individuals outer, parameters inner: the first n_params values drawn
    // make up individual 0.
    for (R_xlen_t i = 0; i < rows; ++i) {
        for (R_xlen_t j = 0; j < n_params; ++j) {
            const double lo = bound(lower, j);
            const double up = bound(upper, j);
            cell[i + j * rows] = randcauchy(lo, up);
        }
    }
    return population;
}

Rcpp::NumericVector esch_mutation_rcpp(Rcpp::NumericVector candidate, Rcpp::NumericVector lower,
                                       Rcpp::NumericVector upper) {
    Rcpp::RNGScope rng_scope;

    const R_xlen_t n = candidate.size();
    const R_xlen_t k = static_cast<R_xlen_t>(::Rf_runif(0.0, static_cast<double>(n)));

    // A full copy, attributes included; the candidate is never modified.
    const SEXP source = candidate;
    Rcpp::NumericVector mutated(call_r_safely([&]() -> SEXP { return Rf_duplicate(source); }));

    // The coordinate is redrawn afresh between its bounds.
    const double lo = bound(lower, k);
    const double up = bound(upper, k);
    const double value = randcauchy(lo, up);
    if (k < mutated.size()) {
        mutated[k] = value;
    } else {
        warn_subscript_out_of_bounds(k, mutated.size());
    }
    return mutated;
}

}  // namespace varnel
