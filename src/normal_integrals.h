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

// The standard normal's density and upper tail P(Z > u), the latter to the
// relative precision of erfc.
inline double density(double u) { return inv_sqrt_2pi * std::exp(-0.5 * (u * u)); }
inline double upper_tail(double u) { return 0.5 * std::erfc(u * sqrt_half); }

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

// The parts of the integrand at the points where it was evaluated, in
// order: phi(x), Q, P (see union_integrand_batch()) and, for j < d, the
// first two derivatives of log Phi at u_j, m_j = phi(u_j) / Phi(u_j) and
// -m_j (u_j + m_j), of each point. An integral over the same panels at
// thresholds near these can then be summed again without evaluating the
// integrand (resum_shifted()).
struct NodeRecord {
    std::size_t d = 0;
    std::vector<double> parts;  // its first `used` entries
    std::size_t used = 0;
    std::size_t stride() const { return 3 + 2 * d; }

    // Room for n more points, returned; the storage is kept from integral
    // to integral.
    double* add(int n) {
        const std::size_t start = used;
        used += static_cast<std::size_t>(n) * stride();
        if (parts.size() < used) parts.resize(std::max(used, 2 * parts.size()));
        return &parts[start];
    }
};

// The integrand's factors: thresholds z_j, loadings l_j, s_j = sqrt(1 - l_j^2),
// and for the derivatives in a parameter t of the thresholds, the rates
// -dz_j/dt (empty: no derivatives). With a `record`, every point evaluated
// is kept there.
struct OneFactor {
    std::vector<double> z, l, s, rate;
    NodeRecord* record = nullptr;
};

// The integrand at one point and its first two derivatives in t.
struct Point {
    double value, slope, curve;
};

// Whether the factors of loading `l` change fast enough in x (over less
// than about half a unit) to deserve a break point at their centre.
const double steep_loading = 0.9;
inline bool is_steep(double l) { return std::fabs(l) > steep_loading; }

// What a second-order step of log Phi may miss: the third derivative of
// log Phi is that of the Mills ratio phi / Phi, which is convex, and at
// most 0.2958 (near u = 1), so log Phi(u + e) lies within |e|^3 * 0.2958 /
// 6 < |e|^3 / 18 of log Phi(u) + e m + e^2 / 2 * (-m (u + m)), m the ratio
// at u. The exact sum of the logs being at most 0, the integrand at stepped
// thresholds, phi(x) * (1 - exp(sum_j log Phi(u_j + e_j))), misses by at
// most phi(x) * exp(r) * r, r the sum of the |e_j|^3 / 18 returned here.
inline double step_remainder(const std::vector<double>& e) {
    double r = 0.0;
    for (double v : e) r += std::fabs(v) * (v * v) / 18.0;
    return r;
}

// phi(x) * (1 - prod_j Phi(u_j)), u_j = (z_j - l_j x) / s_j; a zero s_j
// is a step. The product P = prod_j Phi(u_j) and Q = 1 - P are carried
// together, factor by factor: Q + P * (1 - Phi(u_j)) and P * Phi(u_j),
// each Phi(u_j) and 1 - Phi(u_j) taken from erfc on the side where it is
// accurate, so Q keeps its relative precision however close P is to 1 and
// only sums of non-negative terms are formed.
//
// With rates, also the derivatives in t: with m_j = phi(u_j) / Phi(u_j),
// du_j/dt = -rate_j / s_j, dm_j/du = -m_j (u_j + m_j) and drate_j/dt =
// -z_j rate_j^2, the first is phi(x) * P * H, H = sum_j rate_j m_j / s_j,
// and the second phi(x) * P * (dH/dt - H^2), dH/dt = sum_j rate_j^2 m_j /
// s_j * ((u_j + m_j) / s_j - z_j). Across a step they are NaN (the
// derivative there is a point mass).
//
// The integrand at the n <= max_batch points x, into out. Each
// transcendental function is applied to all n points at once
// (normal_vector_math.h).
const int max_batch = 16;

inline void union_integrand_batch(const OneFactor& f, const double* x, int n, Point* out) {
    const std::size_t d = f.z.size();
    const bool slope = !f.rate.empty();
    NodeRecord* record = f.record;
    double P[max_batch], Q[max_batch] = {}, hazard[max_batch] = {}, bend[max_batch] = {};
    double u[max_batch], t[max_batch], inside[max_batch], mills[max_batch];
    // A point beyond a step has the integrand phi(x): `stepped` marks it,
    // with the derivatives it had then.
    bool stepped[max_batch] = {};
    double stepped_slope[max_batch] = {};
    double* kept = record != nullptr ? record->add(n) : nullptr;
    const std::size_t stride = record != nullptr ? record->stride() : 0;
    for (int k = 0; k < n; ++k) P[k] = 1.0;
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
        const double inv_s = 1.0 / f.s[j];
        for (int k = 0; k < n; ++k) {
            u[k] = (f.z[j] - f.l[j] * x[k]) * inv_s;
            t[k] = (u[k] > 0 ? u[k] : -u[k]) * sqrt_half;
        }
        erfc_n(t, t, n);
        for (int k = 0; k < n; ++k) {
            // the tail beyond |u|: P(Z > u) for u > 0, else P(Z <= u)
            const double tail = 0.5 * t[k];
            const double outside = u[k] > 0 ? tail : 1.0 - tail;
            inside[k] = u[k] > 0 ? 1.0 - tail : tail;
            Q[k] += P[k] * outside;
            P[k] *= inside[k];
        }
        if (!slope && kept == nullptr) continue;
        for (int k = 0; k < n; ++k) mills[k] = -0.5 * (u[k] * u[k]);
        exp_n(mills, mills, n);
        for (int k = 0; k < n; ++k) {
            mills[k] = inside[k] > 0 ? inv_sqrt_2pi * mills[k] / inside[k] : 0.0;
            if (kept != nullptr) {
                kept[k * stride + 3 + 2 * j] = mills[k];
                kept[k * stride + 4 + 2 * j] = -mills[k] * (u[k] + mills[k]);
            }
            if (!slope) continue;
            const double rate = f.rate[j], a = rate * mills[k] * inv_s;
            hazard[k] += a;
            bend[k] += rate * a * ((u[k] + mills[k]) * inv_s - f.z[j]);
        }
    }
    double phi[max_batch];
    for (int k = 0; k < n; ++k) phi[k] = -0.5 * (x[k] * x[k]);
    exp_n(phi, phi, n);
    for (int k = 0; k < n; ++k) {
        phi[k] = inv_sqrt_2pi * phi[k];
        out[k].value = phi[k] * Q[k];
        out[k].slope = slope ? phi[k] * P[k] * hazard[k] : 0.0;
        out[k].curve = slope ? phi[k] * P[k] * (bend[k] - hazard[k] * hazard[k]) : 0.0;
        if (stepped[k]) out[k] = {phi[k], stepped_slope[k], stepped_slope[k]};
        if (kept != nullptr) {
            kept[k * stride] = phi[k];
            kept[k * stride + 1] = Q[k];
            kept[k * stride + 2] = P[k];
        }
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

// A panel's 15 points: the centre, then the pairs centre -+ half * node.
const int panel_points = 15;

// One panel [a, b]: the Kronrod values of the integral and of its first
// two derivatives, and QUADPACK's error estimate of the integral
// (Piessens et al. 1983: the Gauss-Kronrod difference scaled by the
// integrand's variation, never below 50 ulps of the integral of |f|).
// `serial`: the panel's place among those an integral evaluated, in order.
struct Panel {
    double a, b, value, slope, curve, error;
    std::size_t serial;
};

// The Kronrod and Gauss sums of one integrand's values v at a panel's
// points, and QUADPACK's error estimate.
struct PanelSums {
    double kronrod = 0.0, gauss = 0.0;
    double centre = 0.0, left[7] = {}, right[7] = {};

    explicit PanelSums(const double* v) {
        centre = v[0];
        kronrod = v[0] * kronrod_weights[7];
        gauss = v[0] * gauss_weights[3];
        for (int i = 0; i < 7; ++i) {
            const double v1 = v[1 + 2 * i], v2 = v[2 + 2 * i];
            left[i] = v1;
            right[i] = v2;
            kronrod += kronrod_weights[i] * (v1 + v2);
            if (i % 2 == 1) gauss += gauss_weights[i / 2] * (v1 + v2);
        }
    }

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
            const double r = 200.0 * e / variation;  // r^1.5, as r * sqrt(r)
            e = variation * std::min(1.0, r * std::sqrt(r));
        }
        // The integrand's own rounding, at most some 20 ulps with the vector
        // functions, is added: 32 ulps of the integral of |f|.
        return std::max(e, 50.0 * DBL_EPSILON * absolute) + 32.0 * DBL_EPSILON * absolute;
    }
};

// The Kronrod sum of w_k * v[k] over a panel's points.
inline double kronrod_sum(const double* v) {
    double sum = v[0] * kronrod_weights[7];
    for (int i = 0; i < 7; ++i) sum += kronrod_weights[i] * (v[1 + 2 * i] + v[2 + 2 * i]);
    return sum;
}

// One panel from `evaluate(x, n, points)`, the integrand at n points.
template <class Batch>
Panel kronrod_panel(const Batch& evaluate, double a, double b, std::size_t serial) {
    const double centre = 0.5 * (a + b), half = 0.5 * (b - a);
    double xs[panel_points];
    Point points[panel_points];
    xs[0] = centre;
    for (int i = 0; i < 7; ++i) {
        const double dx = half * kronrod_nodes[i];
        xs[1 + 2 * i] = centre - dx;
        xs[2 + 2 * i] = centre + dx;
    }
    evaluate(xs, panel_points, points);
    double value[panel_points], slope[panel_points], curve[panel_points];
    for (int k = 0; k < panel_points; ++k) {
        value[k] = points[k].value;
        slope[k] = points[k].slope;
        curve[k] = points[k].curve;
    }
    const PanelSums sums(value);
    return {a,
            b,
            sums.kronrod * half,
            kronrod_sum(slope) * half,
            kronrod_sum(curve) * half,
            sums.error(half),
            serial};
}

// An integral, its first two derivatives and the integral's error bound.
struct Integral {
    double value, slope, curve, error;
};

// The integral over the panels between consecutive `breaks` (sorted) of
// the integrand that `f(x, n, points)` evaluates at n points at a time,
// bisecting the panel of largest error until the summed error is at most
// `relative` times the value (an infinite `relative`: never), or
// `max_panels` are used. `panels` receives the final panels.
template <class F>
Integral adaptive_integral(const F& f, const std::vector<double>& breaks, double relative,
                           std::size_t max_panels, std::vector<Panel>& panels) {
    panels.clear();
    std::size_t made = 0;
    for (std::size_t i = 0; i + 1 < breaks.size(); ++i) {
        if (breaks[i + 1] > breaks[i])
            panels.push_back(kronrod_panel(f, breaks[i], breaks[i + 1], made++));
    }
    auto worse = [](const Panel& x, const Panel& y) { return x.error < y.error; };
    while (true) {
        Integral sum = {0.0, 0.0, 0.0, 0.0};
        for (const Panel& p : panels) {
            sum.value += p.value;
            sum.slope += p.slope;
            sum.curve += p.curve;
            sum.error += p.error;
        }
        const bool fine = std::isinf(relative) || sum.error <= relative * std::fabs(sum.value);
        if (fine || panels.size() >= max_panels) return sum;
        auto it = std::max_element(panels.begin(), panels.end(), worse);
        const Panel p = *it;
        const double middle = 0.5 * (p.a + p.b);
        if (!(middle > p.a && middle < p.b)) return sum;
        *it = kronrod_panel(f, p.a, middle, made++);
        panels.push_back(kronrod_panel(f, middle, p.b, made++));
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

// Panel ends for a quick estimate of a union probability without steep
// factors, placed on where the integrand's mass lies. Factor j's
// contribution, phi(x) * P(Z_j > z_j | X = x), is a normal bump centred at
// l_j z_j with standard deviation s_j (the law of X given Z_j = z_j, which
// the tail's Mills factor skews a little), and above z_j / l_j the
// integrand approaches phi(x). Ends at each bump's centre and two standard
// deviations to each side, and at the cut and 0, merged where closer than
// `closest`: on such panels the 15-point rule is right to about 1e-9 of
// the union (some 1e-8 at worst in our checks) for thresholds of tests at
// usual levels, enough to guide a search; the bound that certifies a
// result comes from the adaptive integral, not from these.
inline std::vector<double> estimate_breaks(const OneFactor& f) {
    const double L = integration_limit, closest = 0.5;
    std::vector<double> breaks = {-L, 0.0, L};
    for (std::size_t j = 0; j < f.z.size(); ++j) {
        const double centre = f.l[j] * f.z[j];
        for (double k : {-2.0, 0.0, 2.0}) {
            const double x = centre + k * f.s[j];
            if (x > -L && x < L) breaks.push_back(x);
        }
    }
    std::sort(breaks.begin(), breaks.end());
    std::vector<double> kept = {breaks[0]};
    for (std::size_t i = 1; i + 1 < breaks.size(); ++i) {
        if (breaks[i] - kept.back() >= closest && L - breaks[i] >= closest)
            kept.push_back(breaks[i]);
    }
    kept.push_back(L);
    return kept;
}

// P(some Z_j > z_j) for the one-factor structure `f` (and its derivatives
// when `f` has rates), with an error bound (quadrature, truncation; the
// caller adds what the thresholds and the fit contribute) at most
// `relative` times the value, on panels refined from those between
// `breaks` (see starting_breaks() and estimate_breaks()); `panels` receives
// the final panels.
inline Integral one_factor_union(const OneFactor& f, const std::vector<double>& breaks,
                                 double relative, std::vector<Panel>& panels) {
    if (f.record != nullptr) f.record->used = 0;
    auto integrand = [&f](const double* x, int n, Point* out) {
        union_integrand_batch(f, x, n, out);
    };
    Integral e = adaptive_integral(integrand, breaks, relative, 400, panels);
    e.error += truncation_error;
    e.value = std::min(std::max(e.value, 0.0), 1.0);
    return e;
}

// The probability of one_factor_union() over its `panels` and with its
// `record`, at thresholds whose arguments u_j are stepped by e_j: each
// log Phi(u_j + e_j) taken to second order, log Phi(u_j) + e_j m_j +
// e_j^2 / 2 * (log Phi)''(u_j), the integrand is phi(x) * (Q - P *
// expm1(M)), M the sum of the steps. The error bound adds to QUADPACK's
// estimate on these values the cut's and what the step may miss,
// exp(r) * r, r = step_remainder(e). A record that does not hold the
// panels gives NaN.
inline Integral resum_shifted(const std::vector<Panel>& panels, const NodeRecord& record,
                              const std::vector<double>& e) {
    const std::size_t stride = record.stride(), d = record.d;
    const std::size_t block = static_cast<std::size_t>(panel_points) * stride;
    Integral sum = {0.0, 0.0, 0.0, 0.0};
    double moved[panel_points], v[panel_points];
    for (const Panel& p : panels) {
        if (e.size() != d || (p.serial + 1) * block > record.used) {
            return {std::nan(""), 0.0, 0.0, HUGE_VAL};
        }
        const double* node = &record.parts[p.serial * block];
        for (int k = 0; k < panel_points; ++k) {
            const double* q = node + k * stride + 3;
            double M = 0.0;
            for (std::size_t j = 0; j < d; ++j) M += e[j] * (q[2 * j] + 0.5 * e[j] * q[2 * j + 1]);
            moved[k] = M;
        }
        expm1_n(moved, v, panel_points);
        for (int k = 0; k < panel_points; ++k) {
            const double* q = node + k * stride;
            v[k] = q[0] * (q[1] - q[2] * v[k]);
        }
        const PanelSums sums(v);
        const double half = 0.5 * (p.b - p.a);
        sum.value += sums.kronrod * half;
        sum.error += sums.error(half);
    }
    const double r = step_remainder(e);
    sum.error += truncation_error + std::exp(r) * r;
    sum.value = std::min(std::max(sum.value, 0.0), 1.0);
    return sum;
}

}  // namespace normal
}  // namespace varnel

#endif
