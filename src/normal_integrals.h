// Normal probabilities of the weighted parametric test, each with an error
// bound: P(some Z_j > z_j) for standard normal Z_1, ..., Z_d whose
// correlation has one-factor structure, corr(i, j) = l_i * l_j with
// |l_j| <= 1 (every 2 x 2 correlation, the equicorrelated ones with rho >= 0,
// Dunnett's comparisons with a shared control). Given X = x, the Z_j are
// independent, so
//   P(all Z_j <= z_j) = integral phi(x) prod_j Phi((z_j - l_j x) / s_j) dx,
// s_j = sqrt(1 - l_j^2), a one-dimensional integral computed by adaptive
// Gauss-Kronrod quadrature (Piessens et al. 1983, QUADPACK) of the union's
// integrand 1 - prod_j Phi(...), which keeps its relative precision far in
// the tails. A loading of +-1 makes its factor a step at x = z_j / l_j; the
// steps and the steep regions of loadings near 1 are break points of the
// quadrature.
//
// Plain C++: no R API, so the numbers can be computed anywhere.

#ifndef VARNEL_NORMAL_INTEGRALS_H
#define VARNEL_NORMAL_INTEGRALS_H

#include "varnel.h"

#include "normal_vector_math.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace varnel {
namespace normal {

const double sqrt_half = 0.70710678118654752440;
const double inv_sqrt_2pi = 0.39894228040143267794;
const double two_pi = 6.28318530717958647693;

// The standard normal's density, upper tail P(Z > u) and lower tail
// P(Z <= u), each to the relative precision of erfc.
inline double density(double u) { return inv_sqrt_2pi * std::exp(-0.5 * (u * u)); }
inline double upper_tail(double u) { return 0.5 * std::erfc(u * sqrt_half); }
inline double lower_tail(double u) { return 0.5 * std::erfc(-u * sqrt_half); }

// log P(Z <= u), without cancellation on either side.
inline double log_lower_tail(double u) {
    return u > 0 ? std::log1p(-upper_tail(u)) : std::log(lower_tail(u));
}

// The z with P(Z > z) = p, 0 < p < 1: the rational start of Abramowitz and
// Stegun (26.2.23, error below 4.5e-4), refined by Newton's method on
// log P(Z > z), which converges quadratically in both tails. `residual`
// receives |P(Z > z) - p|, which bounds what the rounding of z changes in
// a probability (its derivative in z_j is at most phi(z_j)).
inline double upper_quantile(double p, double* residual) {
    const double q = p <= 0.5 ? p : 1.0 - p;
    const double t = std::sqrt(-2.0 * std::log(q));
    double z = t - (2.515517 + t * (0.802853 + t * 0.010328)) /
                       (1.0 + t * (1.432788 + t * (0.189269 + t * 0.001308)));
    if (p > 0.5) z = -z;
    const double log_p = std::log(p);
    for (int i = 0; i < 40; ++i) {
        const double tail = upper_tail(z);
        const double step = (std::log(tail) - log_p) * (tail / density(z));
        z += step;
        if (std::fabs(step) <= 1e-15 * std::max(1.0, std::fabs(z))) break;
    }
    *residual = std::fabs(upper_tail(z) - p) + 4.0 * DBL_EPSILON * p;
    return z;
}

// Loadings l with corr(i, j) = l_i * l_j (i != j) for the d x d correlation
// `corr` (column-major, leading dimension `ld`) restricted to the indices
// `idx`. Each |l_i| follows from a triple, l_i^2 = r_ij r_ik / r_jk, with
// the pair (j, k) of largest |r_jk|; signs follow the largest loading. The
// fit is accepted when no correlation misses its product by more than
// `max_misfit`; `misfit_error` receives a bound on what replacing corr by the
// fitted matrix changes in an orthant probability (Plackett's identity:
// its derivative in r_ij is a bivariate density, at most
// 1 / (2 pi sqrt(1 - r^2))). Returns false for other structures.
inline bool one_factor_loadings(const double* corr, int ld, const std::vector<int>& idx,
                                std::vector<double>& l, double* misfit_error) {
    const double max_misfit = 1e-12;
    const int d = static_cast<int>(idx.size());
    auto r = [&](int a, int b) { return corr[idx[a] + static_cast<std::size_t>(idx[b]) * ld]; };
    l.assign(d, 0.0);
    if (d == 2) {
        if (!(std::fabs(r(0, 1)) <= 1.0)) return false;
        const double s = std::sqrt(std::fabs(r(0, 1)));
        l[0] = s;
        l[1] = r(0, 1) < 0 ? -s : s;
    } else {
        for (int i = 0; i < d; ++i) {
            int bj = -1, bk = -1;
            double best = 0.0;
            for (int j = 0; j < d; ++j) {
                for (int k = j + 1; k < d; ++k) {
                    if (j == i || k == i) continue;
                    if (std::fabs(r(j, k)) > best) {
                        best = std::fabs(r(j, k));
                        bj = j;
                        bk = k;
                    }
                }
            }
            double square = 0.0;
            if (bj >= 0) square = r(i, bj) * r(i, bk) / r(bj, bk);
            if (!(square >= -max_misfit && square <= 1.0 + max_misfit)) return false;
            l[i] = std::sqrt(std::min(std::max(square, 0.0), 1.0));
        }
        int top = 0;
        for (int i = 1; i < d; ++i) {
            if (l[i] > l[top]) top = i;
        }
        for (int i = 0; i < d; ++i) {
            if (i != top && r(i, top) < 0) l[i] = -l[i];
        }
    }
    double bound = 0.0;
    for (int i = 0; i < d; ++i) {
        for (int j = i + 1; j < d; ++j) {
            const double product = l[i] * l[j];
            const double miss = std::fabs(r(i, j) - product);
            if (!(miss <= max_misfit)) return false;
            if (miss == 0.0) continue;
            const double reach = std::max(std::fabs(r(i, j)), std::fabs(product));
            if (reach >= 1.0) return false;
            bound += miss / (two_pi * std::sqrt((1.0 - reach) * (1.0 + reach)));
        }
    }
    *misfit_error = bound;
    return true;
}

// The integrand's factors: thresholds z_j, loadings l_j, s_j = sqrt(1 - l_j^2),
// and for the derivative in a parameter t of the thresholds, the rates
// -dz_j/dt (empty: no derivative). `shift[k]` (empty: none) holds, for
// thresholds z_j + d_j near these, the steps d_j / s_j of the arguments
// u_j; the integrand of those thresholds comes along at little cost (see
// union_integrand_batch()).
struct OneFactor {
    std::vector<double> z, l, s, rate;
    std::vector<double> shift[2];
};

// The integrand at one point, its derivative in t, and its values at the
// shifted thresholds.
struct Point {
    double value, slope;
    double shifted[2];
};

// Whether the factors of loading `l` change fast enough in x (over less
// than about half a unit) to deserve a break point at their centre.
const double steep_loading = 0.9;
inline bool is_steep(double l) { return std::fabs(l) > steep_loading; }

// What a first-order step of log Phi may miss: log Phi is concave with
// (log Phi)'' in (-1, 0), so log Phi(u + e) lies within e^2 / 2 of
// log Phi(u) + e * phi(u) / Phi(u). The integrand at shifted thresholds,
// phi(x) * (1 - exp(sum_j log Phi(u_j + e_j))), so misses at most
// phi(x) * exp(max(L, 0)) * expm1(sum_j e_j^2 / 2), L the stepped sum.
inline double shift_remainder(const std::vector<double>& e) {
    double r = 0.0;
    for (double v : e) r += 0.5 * (v * v);
    return r;
}

// phi(x) * (1 - prod_j Phi(u_j)), u_j = (z_j - l_j x) / s_j, summed on the
// log scale so that a product near 1 keeps its distance from 1; a zero s_j
// is a step. With rates, also the derivative in t,
// phi(x) * prod_j Phi(u_j) * sum_j rate_j * phi(u_j) / (s_j * Phi(u_j))
// (NaN across a step, whose derivative is a point mass). With shifts (no
// steps), also the integrand at u_j + e_j with each log Phi(u_j + e_j)
// taken as log Phi(u_j) + e_j * phi(u_j) / Phi(u_j), which misses by at
// most shift_remainder(e).
//
// The integrand at the n <= max_batch points x, into out. Each
// transcendental function is applied to all n points at once
// (normal_vector_math.h); with the standard functions every point gets
// the operations of a point taken alone, in the same order.
const int max_batch = 16;

inline void union_integrand_batch(const OneFactor& f, const double* x, int n, Point* out) {
    const std::size_t d = f.z.size();
    const bool slope = !f.rate.empty(), shifted = !f.shift[0].empty();
    double log_inside[max_batch] = {}, hazard[max_batch] = {}, moved[2][max_batch] = {};
    double u[max_batch], t[max_batch], tail_log[max_batch], lower_log[max_batch];
    double inside[max_batch], dens[max_batch];
    // A point beyond a step has the integrand phi(x): `stepped` marks it,
    // with the derivative it had then.
    bool stepped[max_batch] = {};
    double stepped_slope[max_batch] = {};
    for (std::size_t j = 0; j < d; ++j) {
        if (!(f.s[j] > 0)) {
            for (int k = 0; k < n; ++k) {
                if (stepped[k]) continue;
                if (slope && f.rate[j] != 0.0) hazard[k] = std::nan("");
                if (!(f.l[j] * x[k] < f.z[j])) {
                    stepped[k] = true;
                    stepped_slope[k] = slope ? hazard[k] * 0.0 : 0.0;
                }
            }
            continue;
        }
        bool any_upper = false, any_lower = false;
        for (int k = 0; k < n; ++k) {
            u[k] = (f.z[j] - f.l[j] * x[k]) / f.s[j];
            t[k] = (u[k] > 0 ? u[k] : -u[k]) * sqrt_half;
            any_upper = any_upper || u[k] > 0;
            any_lower = any_lower || !(u[k] > 0);
        }
        erfc_n(t, t, n);
        // u > 0: log1p(-P(Z > u)); else log P(Z <= u).
        for (int k = 0; k < n; ++k) {
            t[k] = 0.5 * t[k];
            tail_log[k] = -t[k];
        }
        if (any_upper) log1p_n(tail_log, tail_log, n);
        if (any_lower) log_n(t, lower_log, n);
        for (int k = 0; k < n; ++k) {
            if (u[k] > 0) {
                log_inside[k] += tail_log[k];
                inside[k] = 1.0 - t[k];
            } else {
                inside[k] = t[k];
                log_inside[k] += lower_log[k];
            }
        }
        if (!slope && !shifted) continue;
        for (int k = 0; k < n; ++k) dens[k] = -0.5 * (u[k] * u[k]);
        exp_n(dens, dens, n);
        for (int k = 0; k < n; ++k) {
            if (!(inside[k] > 0)) continue;
            const double mills = inv_sqrt_2pi * dens[k] / inside[k];
            if (slope) hazard[k] += f.rate[j] * mills / f.s[j];
            if (shifted) {
                moved[0][k] += f.shift[0][j] * mills;
                moved[1][k] += f.shift[1][j] * mills;
            }
        }
    }
    double phi[max_batch], value[max_batch];
    for (int k = 0; k < n; ++k) phi[k] = -0.5 * (x[k] * x[k]);
    exp_n(phi, phi, n);
    expm1_n(log_inside, value, n);
    for (int k = 0; k < n; ++k) {
        phi[k] = inv_sqrt_2pi * phi[k];
        out[k].value = phi[k] * -value[k];
        out[k].slope = 0.0;
        out[k].shifted[0] = out[k].shifted[1] = 0.0;
    }
    if (slope) {
        exp_n(log_inside, value, n);
        for (int k = 0; k < n; ++k) out[k].slope = phi[k] * value[k] * hazard[k];
    }
    for (int i = 0; shifted && i < 2; ++i) {
        for (int k = 0; k < n; ++k) value[k] = log_inside[k] + moved[i][k];
        expm1_n(value, value, n);
        for (int k = 0; k < n; ++k) out[k].shifted[i] = phi[k] * -value[k];
    }
    for (int k = 0; k < n; ++k) {
        if (stepped[k]) out[k] = {phi[k], stepped_slope[k], {0.0, 0.0}};
    }
}

// Nodes and weights of the 7-point Gauss and 15-point Kronrod rules on
// [-1, 1] (positive nodes, the last being 0; Gauss uses the odd ones).
const double kronrod_nodes[8] = {
    0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
    0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
    0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
    0.207784955007898467600689403773245, 0.000000000000000000000000000000000};
const double kronrod_weights[8] = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
    0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
    0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
const double gauss_weights[4] = {0.129484966168869693270611432679082,
                                 0.279705391489276667901467771423780,
                                 0.381830050505118944950369775488975,
                                 0.417959183673469387755102040816327};

// One panel [a, b]: the Kronrod values of the integral, of its derivative
// and of the integrals at shifted thresholds, and QUADPACK's error
// estimates of the integrals (Piessens et al. 1983: the Gauss-Kronrod
// difference scaled by the integrand's variation, never below 50 ulps of
// the integral of |f|).
struct Panel {
    double a, b, value, slope, error;
    double shifted[2], shifted_error[2];
};

// The Kronrod and Gauss sums of one integrand over a panel's 15 nodes
// (centre first, then the pairs), and QUADPACK's error estimate.
struct PanelSums {
    double kronrod = 0.0, gauss = 0.0;
    double centre = 0.0, left[7] = {}, right[7] = {};

    double error(double half) const {
        const double mean = 0.5 * kronrod;
        double variation = kronrod_weights[7] * std::fabs(centre - mean);
        double absolute = std::fabs(centre) * kronrod_weights[7];
        for (int i = 0; i < 7; ++i) {
            variation +=
                kronrod_weights[i] * (std::fabs(left[i] - mean) + std::fabs(right[i] - mean));
            absolute += kronrod_weights[i] * (std::fabs(left[i]) + std::fabs(right[i]));
        }
        variation *= std::fabs(half);
        absolute *= std::fabs(half);
        double e = std::fabs((kronrod - gauss) * half);
        if (variation != 0.0 && e != 0.0) {
            e = variation * std::min(1.0, std::pow(200.0 * e / variation, 1.5));
        }
        // The integrand's own rounding, at most some 20 ulps with the vector
        // functions, is added: 32 ulps of the integral of |f|.
        return std::max(e, 50.0 * DBL_EPSILON * absolute) + 32.0 * DBL_EPSILON * absolute;
    }
};

// One panel from `evaluate(x, n, points)`, the integrand at n points: the
// centre, then the pairs centre -+ half * node.
template <class Batch>
Panel kronrod_panel(const Batch& evaluate, double a, double b, bool shifted = false) {
    const double centre = 0.5 * (a + b), half = 0.5 * (b - a);
    double xs[15];
    Point points[15];
    xs[0] = centre;
    for (int i = 0; i < 7; ++i) {
        const double dx = half * kronrod_nodes[i];
        xs[1 + 2 * i] = centre - dx;
        xs[2 + 2 * i] = centre + dx;
    }
    evaluate(xs, 15, points);
    const Point pc = points[0];
    PanelSums sums[3];
    double slope = pc.slope * kronrod_weights[7];
    const int count = shifted ? 3 : 1;
    for (int k = 0; k < count; ++k) {
        const double v = k == 0 ? pc.value : pc.shifted[k - 1];
        sums[k].centre = v;
        sums[k].kronrod = v * kronrod_weights[7];
        sums[k].gauss = v * gauss_weights[3];
    }
    for (int i = 0; i < 7; ++i) {
        const Point p1 = points[1 + 2 * i], p2 = points[2 + 2 * i];
        slope += kronrod_weights[i] * (p1.slope + p2.slope);
        for (int k = 0; k < count; ++k) {
            const double v1 = k == 0 ? p1.value : p1.shifted[k - 1];
            const double v2 = k == 0 ? p2.value : p2.shifted[k - 1];
            sums[k].left[i] = v1;
            sums[k].right[i] = v2;
            sums[k].kronrod += kronrod_weights[i] * (v1 + v2);
            if (i % 2 == 1) sums[k].gauss += gauss_weights[i / 2] * (v1 + v2);
        }
    }
    Panel out = {a,          b,         sums[0].kronrod * half, slope * half, sums[0].error(half),
                 {0.0, 0.0}, {0.0, 0.0}};
    for (int k = 1; k < count; ++k) {
        out.shifted[k - 1] = sums[k].kronrod * half;
        out.shifted_error[k - 1] = sums[k].error(half);
    }
    return out;
}

// An integral, its derivative and the integral's error bound; with shifts,
// also the integrals at the shifted thresholds and their error bounds.
struct Integral {
    double value, slope, error;
    double shifted[2], shifted_error[2];
};

// The integral over the panels between consecutive `breaks` (sorted) of
// the integrand that `f(x, n, points)` evaluates at n points at a time,
// bisecting the panel of largest error until the summed error is at most
// `relative` times the value, or `max_panels` are used. `panels` receives
// the final panels. With `shifted`, the integrals of f's shifted values
// come along, on the same panels.
template <class F>
Integral adaptive_integral(const F& f, const std::vector<double>& breaks, double relative,
                           std::size_t max_panels, std::vector<Panel>& panels,
                           bool shifted = false) {
    panels.clear();
    for (std::size_t i = 0; i + 1 < breaks.size(); ++i) {
        if (breaks[i + 1] > breaks[i]) {
            panels.push_back(kronrod_panel(f, breaks[i], breaks[i + 1], shifted));
        }
    }
    auto worse = [](const Panel& x, const Panel& y) { return x.error < y.error; };
    while (true) {
        Integral sum = {0.0, 0.0, 0.0, {0.0, 0.0}, {0.0, 0.0}};
        for (const Panel& p : panels) {
            sum.value += p.value;
            sum.slope += p.slope;
            sum.error += p.error;
            for (int k = 0; k < 2; ++k) {
                sum.shifted[k] += p.shifted[k];
                sum.shifted_error[k] += p.shifted_error[k];
            }
        }
        if (sum.error <= relative * std::fabs(sum.value) || panels.size() >= max_panels) return sum;
        auto it = std::max_element(panels.begin(), panels.end(), worse);
        const Panel p = *it;
        const double middle = 0.5 * (p.a + p.b);
        if (!(middle > p.a && middle < p.b)) return sum;
        *it = kronrod_panel(f, p.a, middle, shifted);
        panels.push_back(kronrod_panel(f, middle, p.b, shifted));
    }
}

// Where the integral is cut: P(|X| > 9) < 2.3e-19 bounds what the cut
// leaves out, since the integrand is at most phi(x).
const double integration_limit = 9.0;
const double truncation_error = 2.3e-19;

// Relative precision asked of the quadrature for a union probability on
// its own: it keeps the union's tails to 1e-10 of their size. (The error
// estimate is cautious: at 1e-6 the values are usually right to 1e-15.)
const double quadrature_precision = 1e-12;

// The panel ends to start from: `warm` (the panels of a previous integral of
// a nearby problem, sorted) when given, else the cut, 0, and the points
// z_j / l_j where a steep factor changes fastest (its step when |l_j| = 1).
inline std::vector<double> starting_breaks(const OneFactor& f, const std::vector<Panel>* warm) {
    const double L = integration_limit;
    std::vector<double> breaks;
    if (warm != nullptr && !warm->empty()) {
        for (const Panel& p : *warm) breaks.push_back(p.a);
        breaks.push_back(L);
    } else {
        breaks = {-L, 0.0, L};
        for (std::size_t j = 0; j < f.z.size(); ++j) {
            if (!is_steep(f.l[j])) continue;
            const double x = f.z[j] / f.l[j];
            if (x > -L && x < L) breaks.push_back(x);
        }
    }
    std::sort(breaks.begin(), breaks.end());
    breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
    return breaks;
}

// P(some Z_j > z_j) for the one-factor structure `f` (and its derivative
// when `f` has rates), with an error bound (quadrature, truncation; the
// caller adds what the thresholds and the fit contribute) at most
// `relative` times the value. `warm`: see starting_breaks(); `panels`
// receives the final panels. With shifts in `f`, also the probabilities at
// the shifted thresholds, their bounds including the first-order step's.
inline Integral one_factor_union(const OneFactor& f, double relative,
                                 const std::vector<Panel>* warm, std::vector<Panel>& panels) {
    const std::vector<double> breaks = starting_breaks(f, warm);
    auto integrand = [&f](const double* x, int n, Point* out) {
        union_integrand_batch(f, x, n, out);
    };
    const bool shifted = !f.shift[0].empty();
    Integral e = adaptive_integral(integrand, breaks, relative, 400, panels, shifted);
    e.error += truncation_error;
    e.value = std::min(std::max(e.value, 0.0), 1.0);
    for (int k = 0; shifted && k < 2; ++k) {
        // The stepped integrand misses the exact one by at most
        // phi(x) * exp(r) * r, r = shift_remainder() (exp(L_exact) <= 1).
        const double r = shift_remainder(f.shift[k]);
        e.shifted_error[k] += truncation_error + std::exp(r) * r;
        e.shifted[k] = std::min(std::max(e.shifted[k], 0.0), 1.0);
    }
    return e;
}

}  // namespace normal
}  // namespace varnel

#endif
