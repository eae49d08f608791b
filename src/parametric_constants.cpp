// The weighted parametric test's union probabilities and constants, for
// every intersection of a plan in one call (normal_integrals.h has the
// integrals). The constant c of an intersection with member weights w_j
// solves F(c) = P(some P_j < c * alpha * w_j) = alpha * sum(w); Bonferroni's
// inequality puts it in [1, sum(w) / max(w)]. A safeguarded secant search
// (the Illinois variant of regula falsi) on the estimates of F finds it,
// and the bracket returned has ends where the estimate is further from the
// target than its error bound, so the exact c lies between them. Rows whose
// correlation has no one-factor structure come back as NA: R computes them.

#include "varnel.h"

#include "limits.h"
#include "normal_integrals.h"
#include "parametric_constants.h"

#include <cmath>
#include <vector>

namespace varnel {

namespace {

using normal::Estimate;
using normal::OneFactor;
using normal::Panel;

// Checks what keeps the routines memory-safe and bounded in time.
void check_correlation(const Rcpp::NumericMatrix& corr, int d, const char* what) {
    if (d > limits::max_closure_test_hypotheses) {
        Rcpp::stop("at most %d tests share one parametric integral.", limits::max_closure_test_hypotheses);
    }
    if (corr.nrow() != d || corr.ncol() != d) {
        Rcpp::stop(what);
    }
}

// The members (columns with positive entries) of one row, or false when an
// entry is not a finite non-negative number.
bool row_members(const Rcpp::NumericMatrix& x, int row, std::vector<int>& members) {
    members.clear();
    for (int j = 0; j < x.ncol(); ++j) {
        const double v = x(row, j);
        if (!(v >= 0.0) || !std::isfinite(v)) return false;
        if (v > 0.0) members.push_back(j);
    }
    return true;
}

// P(some P_j <= x_j) for the members' thresholds, the structure's loadings
// and its fit's error; every error bound added.
struct UnionProblem {
    std::vector<double> loadings;
    double fit_error = 0.0;
    OneFactor factor;
    std::vector<Panel> panels;

    Estimate at(const std::vector<double>& x) {
        const std::size_t d = x.size();
        factor.z.resize(d);
        factor.l = loadings;
        factor.s.resize(d);
        double error = fit_error;
        for (std::size_t j = 0; j < d; ++j) {
            double residual = 0.0;
            factor.z[j] = normal::upper_quantile(x[j], &residual);
            error += residual;
            const double l = loadings[j];
            factor.s[j] = std::sqrt((1.0 - l) * (1.0 + l));
        }
        Estimate e = normal::one_factor_union(factor, panels);
        e.error += error;
        return e;
    }
};

// The smallest threshold whose quantile keeps its precision.
const double smallest_threshold = 1e-280;

// The bracket of one intersection's constant; NA when its correlation is
// not one-factor or its thresholds leave the range computed here.
void constant_bracket(const std::vector<double>& w, UnionProblem& problem, double alpha,
                      double* lower_end, double* upper_end) {
    double total = 0.0, largest = 0.0;
    for (double v : w) {
        total += v;
        largest = std::max(largest, v);
    }
    const double upper = total / largest;
    const double target = alpha * total;
    std::vector<double> x(w.size());
    auto excess = [&](double c) {
        for (std::size_t j = 0; j < w.size(); ++j) x[j] = c * alpha * w[j];
        Estimate e = problem.at(x);
        e.value -= target;
        return e;
    };
    // Certified ends (Bonferroni's bracket is always valid).
    double L = 1.0, U = upper;
    auto certify = [&](double c, const Estimate& e) {
        if (e.value < -e.error) L = std::max(L, c);
        if (e.value > e.error) U = std::min(U, c);
    };
    double a = 1.0, b = upper;
    Estimate ea = excess(a), eb = excess(b);
    certify(a, ea);
    certify(b, eb);
    double found = std::nan(""), found_miss = 0.0, found_error = 0.0;
    if (ea.value >= 0.0) {
        found = a;
        found_miss = ea.value;
        found_error = ea.error;
    } else if (eb.value <= 0.0) {
        found = b;
        found_miss = eb.value;
        found_error = eb.error;
    }
    const double slope_start = (eb.value - ea.value) / (b - a);
    // Illinois: the secant between the ends that bracket the estimates'
    // root, halving the value kept at an end that stays twice.
    double fa = ea.value, fb = eb.value;
    int side = 0;
    for (int iteration = 0; std::isnan(found) && iteration < 100; ++iteration) {
        if (U - L <= 1e-13 * upper) break;
        double c = b - fb * (b - a) / (fb - fa);
        if (!(c > a && c < b)) c = 0.5 * (a + b);
        if (!(c > a && c < b)) break;
        const Estimate e = excess(c);
        certify(c, e);
        if (std::fabs(e.value) <= e.error) {
            found = c;
            found_miss = e.value;
            found_error = e.error;
            break;
        }
        if (e.value < 0) {
            a = c;
            fa = e.value;
            if (side == -1) fb *= 0.5;
            side = -1;
        } else {
            b = c;
            fb = e.value;
            if (side == 1) fa *= 0.5;
            side = 1;
        }
    }
    if (!std::isnan(found)) {
        // Step out from a point within its error of the target, far enough
        // that F, rising at about the secant's slope, clears the error.
        double slope = (b > a && fb > fa) ? (fb - fa) / (b - a) : slope_start;
        double first = 4.0 * (found_error + std::fabs(found_miss)) / slope;
        if (!std::isfinite(first) || first <= 0.0) first = 1e-9 * upper;
        first = std::max(first, 1e-13 * upper);
        for (int direction = -1; direction <= 1; direction += 2) {
            double step = first;
            for (int i = 0; i < 8; ++i) {
                const double c = found + direction * step;
                if (direction < 0 ? c <= L : c >= U) break;
                const Estimate e = excess(c);
                certify(c, e);
                if (direction * e.value > e.error) break;
                step *= 8.0;
            }
        }
    }
    *lower_end = L;
    *upper_end = U;
}

}  // namespace

Rcpp::NumericMatrix normal_union_probabilities(const Rcpp::NumericMatrix& x,
                                               const Rcpp::NumericMatrix& corr) {
    const int n = x.nrow(), d = x.ncol();
    check_correlation(corr, d, "corr must be a d x d matrix matching ncol(x).");
    Rcpp::NumericMatrix out(n, 2);
    std::vector<int> members;
    std::vector<double> thresholds;
    UnionProblem problem;
    for (int r = 0; r < n; ++r) {
        out(r, 0) = out(r, 1) = NA_REAL;
        if (!row_members(x, r, members)) continue;
        thresholds.clear();
        bool certain = false;
        for (int j : members) {
            thresholds.push_back(x(r, j));
            if (x(r, j) >= 1.0) certain = true;
        }
        if (certain || members.empty() || members.size() == 1) {
            out(r, 0) = certain ? 1.0 : members.empty() ? 0.0 : thresholds[0];
            out(r, 1) = 0.0;
            continue;
        }
        if (*std::min_element(thresholds.begin(), thresholds.end()) < smallest_threshold) continue;
        if (!normal::one_factor_loadings(&corr[0], d, members, problem.loadings,
                                         &problem.fit_error)) {
            continue;
        }
        const Estimate e = problem.at(thresholds);
        out(r, 0) = e.value;
        out(r, 1) = e.error;
    }
    return out;
}

Rcpp::NumericMatrix parametric_brackets(const Rcpp::NumericMatrix& weights,
                                        const Rcpp::NumericMatrix& corr, double alpha) {
    const int n = weights.nrow(), d = weights.ncol();
    check_correlation(corr, d, "corr must be a d x d matrix matching ncol(weights).");
    if (!(alpha > 0.0 && alpha < 1.0)) Rcpp::stop("alpha must lie in (0, 1).");
    Rcpp::NumericMatrix out(n, 2);
    std::vector<int> members;
    std::vector<double> w;
    UnionProblem problem;
    for (int r = 0; r < n; ++r) {
        out(r, 0) = out(r, 1) = NA_REAL;
        if (!row_members(weights, r, members)) continue;
        if (members.size() < 2) {
            out(r, 0) = out(r, 1) = 1.0;
            continue;
        }
        w.clear();
        double total = 0.0, smallest = 1.0;
        for (int j : members) {
            w.push_back(weights(r, j));
            total += weights(r, j);
            smallest = std::min(smallest, alpha * weights(r, j));
        }
        if (!(alpha * total < 1.0) || smallest < smallest_threshold) continue;
        if (!normal::one_factor_loadings(&corr[0], d, members, problem.loadings,
                                         &problem.fit_error)) {
            continue;
        }
        constant_bracket(w, problem, alpha, &out(r, 0), &out(r, 1));
    }
    return out;
}

}  // namespace varnel
