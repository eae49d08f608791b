// The weighted parametric test's union probabilities and constants, for
// every intersection of a plan in one call (normal_integrals.h has the
// integrals). The constant c of an intersection with member weights w_j
// solves F(c) = P(some P_j < c * alpha * w_j) = alpha * sum(w); Bonferroni's
// inequality puts it in [1, sum(w) / max(w)]. A safeguarded search
// (Halley's method, F' and F'' from the same quadrature) on estimates of F
// finds it, and the bracket returned has ends where a precise integral is
// further from the target than its error bound, so the exact c lies
// between them. Rows whose correlation has no one-factor structure come
// back as NA: R computes them.

#include "varnel.h"

#include "limits.h"
#include "normal_integrals.h"
#include "parametric_constants.h"
#include "trials_on_threads.h"

#include <cmath>
#include <limits>
#include <vector>

namespace varnel {

namespace {

using normal::Integral;
using normal::NodeRecord;
using normal::OneFactor;
using normal::Panel;

// Checks what keeps the routines memory-safe and bounded in time.
void check_correlation(const Rcpp::NumericMatrix& corr, int d, const char* what) {
    if (d > limits::max_closure_test_hypotheses) {
        Rcpp::stop("at most %d tests share one parametric integral.",
                   limits::max_closure_test_hypotheses);
    }
    if (corr.nrow() != d || corr.ncol() != d) {
        Rcpp::stop(what);
    }
}

// The members (columns with positive entries) of row `row` of the n x d
// column-major matrix x, or false when an entry is not a finite
// non-negative number.
bool row_members(const double* x, std::size_t n, int d, std::size_t row,
                 std::vector<int>& members) {
    members.clear();
    for (int j = 0; j < d; ++j) {
        const double v = x[row + n * j];
        if (!(v >= 0.0) || !std::isfinite(v)) return false;
        if (v > 0.0) members.push_back(j);
    }
    return true;
}

// A `relative` that asks for an estimate: the integral on the panels of
// normal::estimate_breaks(), not refined.
const double estimate_only = std::numeric_limits<double>::infinity();

// P(some P_j <= x_j) for the members' thresholds, the structure's loadings
// and its fit's error; every error bound added. With `rates` (dx_j/dt),
// also the first two derivatives in t. With `keep`, the integrand's parts
// at every node are kept, and near() sums the integral again at nearby
// thresholds.
struct UnionProblem {
    std::vector<double> loadings;
    double fit_error = 0.0;
    OneFactor factor;
    NodeRecord record;
    std::vector<Panel> panels, previous, kept_panels;
    bool warm = false;

    // A later call starts from the panels of the last when the integrand
    // has no steep factor whose break point would move.
    bool may_warm_start() const {
        for (double l : loadings) {
            if (normal::is_steep(l)) return false;
        }
        return true;
    }

    // Shifted thresholds (near()) and second derivatives need a smooth
    // integrand: no factor is a step.
    bool smooth() const {
        for (double l : loadings) {
            if (!(std::fabs(l) < 1.0)) return false;
        }
        return true;
    }

    Integral at(const std::vector<double>& x, double relative,
                const std::vector<double>* rates = nullptr, bool keep = false) {
        const std::size_t d = x.size();
        factor.z.resize(d);
        factor.l = loadings;
        factor.s.resize(d);
        factor.rate.clear();
        double error = fit_error;
        for (std::size_t j = 0; j < d; ++j) {
            double residual = 0.0;
            factor.z[j] = normal::upper_quantile(x[j], &residual);
            error += residual;
            const double l = loadings[j];
            factor.s[j] = std::sqrt((1.0 - l) * (1.0 + l));
        }
        if (rates != nullptr) {
            // dz_j/dt = -(dx_j/dt) / phi(z_j)
            for (std::size_t j = 0; j < d; ++j) {
                factor.rate.push_back((*rates)[j] / normal::density(factor.z[j]));
            }
        }
        record.d = d;
        factor.record = keep ? &record : nullptr;
        const std::vector<double> breaks =
            relative == estimate_only ? normal::estimate_breaks(factor)
                                      : normal::starting_breaks(factor, warm ? &previous : nullptr);
        Integral e = normal::one_factor_union(factor, breaks, relative, panels);
        factor.record = nullptr;
        if (keep) kept_panels = panels;
        if (may_warm_start()) {
            previous.swap(panels);
            warm = true;
        }
        e.error += error;
        return e;
    }

    // The probability at thresholds x near those of the last at() with
    // `keep` (a smooth integrand), summed again from its nodes with each
    // argument u_j stepped to first order (normal::resum_shifted()).
    Integral near(const std::vector<double>& x) const {
        std::vector<double> e(x.size());
        double error = fit_error;
        for (std::size_t j = 0; j < x.size(); ++j) {
            double residual = 0.0;
            const double z = normal::upper_quantile(x[j], &residual);
            error += residual;
            e[j] = (z - factor.z[j]) / factor.s[j];
        }
        Integral out = normal::resum_shifted(kept_panels, record, e);
        out.error += error;
        return out;
    }
};

// The smallest threshold whose quantile keeps its precision.
const double smallest_threshold = 1e-280;

// Relative precisions of the integrals of the root search (whose values
// only guide it) and of the bracket's ends (whose error bounds certify
// them), and the first half-width of the bracket, relative to the root:
// the ends' error bounds, at most about 1e-10 of F, lie well inside F's
// change over 1e-9 of c (F'(c) * c is of the order of F). A bracket this
// narrow leaves about one trial in 10^8 per intersection to an integral.
const double search_precision = 1e-6;
const double end_precision = 1e-10;
const double first_half_width = 1e-9;

// The search stops after a step below these fractions of c. Newton's steps
// shrink quadratically, so the root is then within about 1e-14 of c. On a
// smooth integrand the precise integral at the search's root moves it the
// rest of the way (constant_bracket()), so Halley's method, whose first
// step from c = 1 lands within some 3e-5 of the root in groups of four
// with correlation 0.5, stops after a step below a fifth of c.
const double newton_last_step = 1e-7;
const double halley_last_step = 0.2;

// How far the precise integral at the search's root may move it (Halley's
// step on that integral) for the bracket's ends to be summed again from
// its nodes: the second-order step's remainder then stays below about
// 1e-12, well inside F's change over the first half-width for tests at
// usual levels.
const double max_recentring = 3e-4;

// The root of the estimates of F(c) - target: Halley's method where the
// integrand is smooth (F'' from the same quadrature, on estimates placed
// on its mass when no factor is steep), else Newton's on adaptive
// integrals, from c = 1 (where F(1) <= target by Bonferroni), kept inside
// the interval that the estimates bracket and falling back on a secant or
// bisection. When F meets the target at an end of Bonferroni's bracket
// (F(1) for strongly negative correlations, F(upper) for identical tests),
// that end is the root.
template <class Excess>
double constant_root(const Excess& excess, double upper, bool smooth, bool estimates) {
    const double precision = estimates ? estimate_only : search_precision;
    double a = 1.0, b = upper, c = 1.0;
    double last_c = std::nan(""), last_value = std::nan("");
    bool upper_seen = false;
    Integral e = excess(c, precision, false);
    for (int iteration = 0; iteration < 100; ++iteration) {
        if ((e.value >= 0 && c == 1.0) || (e.value <= 0 && c == upper)) break;
        if (e.value < 0) {
            a = c;
        } else {
            b = c;
        }
        const double halley = 2.0 * e.slope * e.slope - e.value * e.curve;
        const bool cubic = smooth && std::isfinite(e.curve) && halley > 0;
        double next = cubic ? c - 2.0 * e.value * e.slope / halley : c - e.value / e.slope;
        if (!(e.slope > 0) || !std::isfinite(next)) {
            next = std::isnan(last_c) ? std::nan("")
                                      : c - e.value * (c - last_c) / (e.value - last_value);
        }
        if (!(next > a && next < b)) {
            // Beyond Bonferroni's upper end, F may meet the target there
            // exactly (identical tests): look at that end once.
            next = (next >= b && b == upper && !upper_seen) ? upper : 0.5 * (a + b);
        }
        upper_seen = upper_seen || next == upper;
        const double last_step = cubic ? halley_last_step : newton_last_step;
        const bool converged = std::fabs(next - c) <= last_step * c || b - a <= 1e-12 * upper;
        last_c = c;
        last_value = e.value;
        c = next;
        if (converged) break;
        e = excess(c, precision, false);
    }
    return c;
}

// The bracket of one intersection's constant: the root c of the estimates
// (constant_root()), then one point at each side, further out eightfold
// until its estimate is beyond its error bound of the target on that side.
// On a smooth integrand the first two points, c -+ first_half_width * c,
// come from one precise integral at c: its Halley step moves c to F's
// root (an integral at the new c when the step is beyond max_recentring),
// and both ends are summed again from its nodes (UnionProblem::near()). A
// side they do not settle is searched with integrals of its own. The ends
// returned are those points, or Bonferroni's ends where none was found.
void constant_bracket(const std::vector<double>& w, UnionProblem& problem, double alpha,
                      double* lower_end, double* upper_end) {
    double total = 0.0, largest = 0.0;
    for (double v : w) {
        total += v;
        largest = std::max(largest, v);
    }
    const double upper = total / largest;
    const double target = alpha * total;
    std::vector<double> x(w.size()), rates(w.size());
    for (std::size_t j = 0; j < w.size(); ++j) rates[j] = alpha * w[j];
    auto thresholds = [&](double c) -> const std::vector<double>& {
        for (std::size_t j = 0; j < w.size(); ++j) x[j] = c * alpha * w[j];
        return x;
    };
    auto excess = [&](double c, double relative, bool keep) {
        Integral e = problem.at(thresholds(c), relative, &rates, keep);
        e.value -= target;
        return e;
    };
    problem.warm = false;
    const bool smooth = problem.smooth();
    double c = constant_root(excess, upper, smooth, smooth && problem.may_warm_start());
    double L = 1.0, U = upper;
    bool settled[2] = {false, false};
    auto inside = [&](double at) {
        return at - first_half_width * at > L && at + first_half_width * at < U;
    };
    bool shared = false;
    for (int attempt = 0; smooth && attempt < 3 && !shared && inside(c); ++attempt) {
        const Integral at_c = excess(c, end_precision, true);
        const double halley = 2.0 * at_c.slope * at_c.slope - at_c.value * at_c.curve;
        const double centre =
            halley > 0 ? c - 2.0 * at_c.value * at_c.slope / halley : c - at_c.value / at_c.slope;
        if (!(at_c.slope > 0) || !std::isfinite(centre) || !inside(centre)) {
            shared = true;
        } else if (std::fabs(centre - c) <= max_recentring * c) {
            c = centre;
            shared = true;
        } else {
            c = centre;  // too far for the nodes: integrate again there
        }
    }
    const double first_step = first_half_width * c;
    if (shared) {
        const Integral below = problem.near(thresholds(c - first_step));
        if (below.value - target < -below.error) {
            L = c - first_step;
            settled[0] = true;
        }
        const Integral above = problem.near(thresholds(c + first_step));
        if (above.value - target > above.error) {
            U = c + first_step;
            settled[1] = true;
        }
    }
    for (int direction = -1; direction <= 1; direction += 2) {
        if (settled[direction > 0]) continue;
        double step = shared ? 8.0 * first_step : first_step;
        for (int i = 0; i < 8; ++i) {
            const double end = c + direction * step;
            if (direction < 0 ? end <= L : end >= U) break;
            const Integral at_end = problem.at(thresholds(end), end_precision);
            if (direction * (at_end.value - target) > at_end.error) {
                (direction < 0 ? L : U) = end;
                break;
            }
            step *= 8.0;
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
        if (!row_members(x.begin(), n, d, r, members)) continue;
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
        problem.warm = false;
        const Integral e = problem.at(thresholds, normal::quadrature_precision);
        out(r, 0) = e.value;
        out(r, 1) = e.error;
    }
    return out;
}

namespace {

// What one thread keeps for its rows: the current row's members and
// weights, and the integrals' state.
struct BracketScratch {
    std::vector<int> members;
    std::vector<double> w;
    UnionProblem problem;
};

// The bracket of row r of the n x d `weights` (column-major) into out[r]
// and out[r + n]: `na` when the row is invalid, its members' correlation is
// not one-factor or a threshold is too small, c = 1 with fewer than two
// members. Plain C++: rows run on worker threads.
void bracket_row(const double* weights, std::size_t n, int d, const double* corr, double alpha,
                 double na, std::size_t r, BracketScratch& s, double* out) {
    out[r] = out[r + n] = na;
    if (!row_members(weights, n, d, r, s.members)) return;
    if (s.members.size() < 2) {
        out[r] = out[r + n] = 1.0;
        return;
    }
    s.w.clear();
    double total = 0.0, smallest = 1.0;
    for (int j : s.members) {
        const double v = weights[r + n * j];
        s.w.push_back(v);
        total += v;
        smallest = std::min(smallest, alpha * v);
    }
    if (!(alpha * total < 1.0) || smallest < smallest_threshold) return;
    if (!normal::one_factor_loadings(corr, d, s.members, s.problem.loadings,
                                     &s.problem.fit_error)) {
        return;
    }
    constant_bracket(s.w, s.problem, alpha, &out[r], &out[r + n]);
}

}  // namespace

Rcpp::NumericMatrix parametric_brackets(const Rcpp::NumericMatrix& weights,
                                        const Rcpp::NumericMatrix& corr, double alpha,
                                        int num_threads) {
    const int n = weights.nrow(), d = weights.ncol();
    check_correlation(corr, d, "corr must be a d x d matrix matching ncol(weights).");
    if (!(alpha > 0.0 && alpha < 1.0)) Rcpp::stop("alpha must lie in (0, 1).");
    check_num_threads(num_threads);
    Rcpp::NumericMatrix out(n, 2);
    const double* w = weights.begin();
    const double* c = corr.begin();
    double* o = out.begin();
    const double na = NA_REAL;
    // Every row is found on its own, so the brackets do not depend on the
    // threads; a row takes about 0.1 ms, so tasks of a few rows suffice.
    ThreadStates<BracketScratch> states;
    run_trials_on_threads(
        static_cast<std::size_t>(n), 4, num_threads, states, [] { return new BracketScratch(); },
        [&](BracketScratch& s, std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                bracket_row(w, n, d, c, alpha, na, r, s, o);
            }
        });
    return out;
}

}  // namespace varnel
