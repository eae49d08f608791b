// How far a candidate graph (w, G) is from a valid one: every weight and
// transition in [0, 1], weights summing to 1, every row of G summing to 1.
//
//   score = |sum(w) - 1| + sum penalty(w) + sum penalty(G)
//           + sum over rows k of |rowsum(G, k) - 1|
//
// where penalty(x) is -x below 0 and x - 1 above 1. Missing values (NA or
// NaN) are skipped everywhere. The additions are made in a fixed order, one
// accumulator per quantity, because that order decides the last bit.

#include "varnel.h"

#include <cmath>
#include <vector>

namespace varnel {

namespace {

inline void add_element_penalty(double& penalty, double x) {
    if (x < 0.0) {
        penalty = penalty - x;
    } else if (x > 1.0) {
        penalty = penalty + (x - 1.0);
    }
}

}  // namespace

double graph_violation_score_cpp(Rcpp::NumericVector w, Rcpp::NumericMatrix G) {
    const R_xlen_t m = w.size();
    if (m == 0) return 1.0;
    const double* pw = w.begin();

    double penalty = 0.0;
    for (R_xlen_t i = 0; i < m; ++i) {
        if (!ISNAN(pw[i])) add_element_penalty(penalty, pw[i]);
    }

    std::vector<double> row_sum(static_cast<std::size_t>(m), 0.0);

    // G is walked row by row, each row by increasing column. A G smaller
    // than m x m gets a warning for every position past its end, and the
    // position counts as missing.
    const double* pg = G.begin();
    const R_xlen_t nrow = G.nrow();
    const R_xlen_t len = G.size();
    for (R_xlen_t k = 0; k < m; ++k) {
        for (R_xlen_t j = 0; j < m; ++j) {
            const double g = checked_element(pg, len, k + nrow * j);
            if (ISNAN(g)) continue;
            add_element_penalty(penalty, g);
            row_sum[k] = row_sum[k] + g;
        }
    }

    double weight_sum = 0.0;
    for (R_xlen_t i = 0; i < m; ++i) {
        if (!ISNAN(pw[i])) weight_sum = weight_sum + pw[i];
    }

    double score = std::fabs(weight_sum - 1.0) + penalty;
    for (R_xlen_t k = 0; k < m; ++k) score = score + std::fabs(row_sum[k] - 1.0);
    return score;
}

}  // namespace varnel
