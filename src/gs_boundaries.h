// Group sequential efficacy boundaries by the recursive numerical
// integration of Jennison and Turnbull (2000, chapter 19), for boundaries
// computed per trial from the information actually observed.
//
// One hypothesis has z statistics Z_1, ..., Z_K at information I_1 < ...
// < I_K (independent increments: Z_k sqrt(I_k) = Z_{k-1} sqrt(I_{k-1}) +
// N(0, I_k - I_{k-1})) and spends f(a, s_k) by spending fraction s_k. As in
// R/boundaries.R, the first analysis with something to spend has nominal
// level equal to its increment (z = qnorm(increment, upper)), an analysis
// with nothing to spend has boundary Inf and drops out of the recursion,
// and every later boundary c_k solves
//     P(Z_j < c_j for the earlier finite j, Z_k >= c_k) = f(a, s_k) - f(a, s_{k-1}).
// The sub-density of Z_k on the continuation region is carried on the grid
// of Jennison and Turnbull (6r - 1 points on the z scale, denser in the
// tails, cut at the boundary, with midpoints: Simpson's rule on each
// interval): h_k(z) = sum_i w_i h_j(z_i) f(z_i, z), and the crossing
// probability is sum_i w_i h_j(z_i) P(Z_k >= c | z_i), a sum of normal
// tails; c_k by safeguarded Newton steps within the bracket of
// R/boundaries.R. The second boundary needs no grid: its crossing
// probability is P(Z_2 >= c) - P(Z_1 >= c_1, Z_2 >= c), a bivariate normal
// tail (Genz's algorithm, accurate to about 1e-15), so designs of two
// analyses get boundaries exact to 1e-13 in about 5 microseconds. Later
// boundaries carry Simpson's error, about r^-4: with r = 64 they agree with
// the mvtnorm computation to about 1e-9 at level 0.025 (2e-8 at 1e-4, five
// analyses), at about a millisecond per boundary set.
//
// Spending functions: 1 O'Brien-Fleming type, 2 Pocock type, 3
// Hwang-Shih-DeCani (parameter gamma), 4 Kim-DeMets power (parameter rho),
// the formulas of R/spending.R; f(a, s) = a for s >= 1.

#ifndef VARNEL_GS_BOUNDARIES_H
#define VARNEL_GS_BOUNDARIES_H

#include "varnel.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace varnel {
namespace gs VARNEL_LIBRARY_LOCAL {

const double infinity = std::numeric_limits<double>::infinity();

struct Spending {
    int type;
    double parameter;
};

inline bool valid_spending(const Spending& s) {
    if (s.type < 1 || s.type > 4 || !R_FINITE(s.parameter)) return false;
    return s.type != 4 || s.parameter > 0.0;
}

inline double spent(const Spending& f, double level, double s) {
    if (level == 0.0) return 0.0;
    if (s >= 1.0) return level;
    if (s <= 0.0) return 0.0;
    double v;
    switch (f.type) {
    case 1:
        v = 2.0 * R::pnorm(R::qnorm(level / 2.0, 0.0, 1.0, 0, 0) / std::sqrt(s), 0.0, 1.0, 0, 0);
        break;
    case 2: v = level * std::log(1.0 + (std::exp(1.0) - 1.0) * s); break;
    case 3:
        v = f.parameter == 0.0 ? level * s
                               : level * std::expm1(-f.parameter * s) / std::expm1(-f.parameter);
        break;
    default: v = level * std::pow(s, f.parameter); break;
    }
    return std::min(v, level);
}

// P(X > h, Y > k) for standard bivariate normal X, Y with correlation r:
// Drezner and Wesolowsky (1990) as refined by Genz (2004, "Numerical
// computation of rectangular bivariate and trivariate normal and t
// probabilities", Statistics and Computing 14, 251-260), Gauss-Legendre
// rules of 6, 12 or 20 points by |r|; accurate to about 1e-15.
inline double bivariate_upper(double h, double k, double r) {
    static const double w6[3] = {0.1713244923791705, 0.3607615730481384, 0.4679139345726904};
    static const double x6[3] = {-0.9324695142031522, -0.6612093864662647, -0.2386191860831970};
    static const double w12[6] = {0.04717533638651177, 0.1069393259953183, 0.1600783285433464,
                                  0.2031674267230659,  0.2334925365383547, 0.2491470458134029};
    static const double x12[6] = {-0.9815606342467191, -0.9041172563704750, -0.7699026741943050,
                                  -0.5873179542866171, -0.3678314989981802, -0.1252334085114692};
    static const double w20[10] = {0.01761400713915212, 0.04060142980038694, 0.06267204833410906,
                                   0.08327674157670475, 0.1019301198172404,  0.1181945319615184,
                                   0.1316886384491766,  0.1420961093183821,  0.1491729864726037,
                                   0.1527533871307259};
    static const double x20[10] = {-0.9931285991850949, -0.9639719272779138, -0.9122344282513259,
                                   -0.8391169718222188, -0.7463319064601508, -0.6360536807265150,
                                   -0.5108670019508271, -0.3737060887154196, -0.2277858511416451,
                                   -0.07652652113349733};
    const double two_pi = 6.283185307179586;
    const double* w;
    const double* x;
    int lg;
    if (std::fabs(r) < 0.3) {
        w = w6;
        x = x6;
        lg = 3;
    } else if (std::fabs(r) < 0.75) {
        w = w12;
        x = x12;
        lg = 6;
    } else {
        w = w20;
        x = x20;
        lg = 10;
    }
    double hk = h * k;
    double bvn = 0.0;
    if (std::fabs(r) < 0.925) {
        const double hs = (h * h + k * k) / 2.0;
        const double asr = std::asin(r);
        for (int i = 0; i < lg; ++i) {
            double sn = std::sin(asr * (x[i] + 1.0) / 2.0);
            bvn = bvn + w[i] * std::exp((sn * hk - hs) / (1.0 - sn * sn));
            sn = std::sin(asr * (-x[i] + 1.0) / 2.0);
            bvn = bvn + w[i] * std::exp((sn * hk - hs) / (1.0 - sn * sn));
        }
        return bvn * asr / (2.0 * two_pi) +
               R::pnorm(-h, 0.0, 1.0, 1, 0) * R::pnorm(-k, 0.0, 1.0, 1, 0);
    }
    if (r < 0.0) {
        k = -k;
        hk = -hk;
    }
    if (std::fabs(r) < 1.0) {
        const double as = (1.0 - r) * (1.0 + r);
        double a = std::sqrt(as);
        const double bs = (h - k) * (h - k);
        const double c = (4.0 - hk) / 8.0;
        const double d = (12.0 - hk) / 16.0;
        bvn = a * std::exp(-(bs / as + hk) / 2.0) *
              (1.0 - c * (bs - as) * (1.0 - d * bs / 5.0) / 3.0 + c * d * as * as / 5.0);
        if (hk > -160.0) {
            const double b = std::sqrt(bs);
            bvn = bvn - std::exp(-hk / 2.0) * std::sqrt(two_pi) * R::pnorm(-b / a, 0.0, 1.0, 1, 0) *
                            b * (1.0 - c * bs * (1.0 - d * bs / 5.0) / 3.0);
        }
        a = a / 2.0;
        for (int i = 0; i < lg; ++i) {
            for (int sign = -1; sign <= 1; sign += 2) {
                double xs = a * (sign * x[i] + 1.0);
                xs = xs * xs;
                const double rs = std::sqrt(1.0 - xs);
                bvn = bvn + a * w[i] *
                                (std::exp(-bs / (2.0 * xs) - hk / (1.0 + rs)) / rs -
                                 std::exp(-(bs / xs + hk) / 2.0) * (1.0 + c * xs * (1.0 + d * xs)));
            }
        }
        bvn = -bvn / two_pi;
    }
    if (r > 0.0) return bvn + R::pnorm(-std::max(h, k), 0.0, 1.0, 1, 0);
    bvn = -bvn;
    if (k > h) bvn = bvn + R::pnorm(k, 0.0, 1.0, 1, 0) - R::pnorm(h, 0.0, 1.0, 1, 0);
    return bvn;
}

// Scratch of the recursion, reused from one boundary set to the next.
class Recursion {
public:
    explicit Recursion(int r = 32) : r_(r) {}

    // Boundaries z[0..K-1] and nominal levels of spending `f` at `level`
    // with spending fractions s and information I (both increasing).
    void boundaries(const Spending& f, double level, const double* s, const double* I, int K,
                    double* z, double* nominal) {
        double previous = 0.0;
        bool started = false;
        double last_info = 0.0;
        int finite = 0;
        double first_z = 0.0;
        for (int k = 0; k < K; ++k) {
            z[k] = infinity;
            nominal[k] = 0.0;
            const double cumulative = spent(f, level, s[k]);
            const double increment = cumulative - previous;
            previous = std::max(previous, cumulative);
            if (!(increment > 0.0) || (started && !(I[k] > last_info))) continue;
            if (!started) {
                nominal[k] = increment;
                z[k] = R::qnorm(increment, 0.0, 1.0, 0, 0);
                started = true;
                finite = 1;
                first_z = z[k];
                last_info = I[k];
                continue;
            }
            if (finite == 1) {
                // Two analyses: the crossing probability in closed form.
                z[k] = second_boundary(first_z, std::sqrt(last_info / I[k]), increment, cumulative);
                if (k + 1 < K) {
                    start_density(first_z);
                    advance_density(last_info, I[k], z[k]);
                }
            } else {
                z[k] = next_boundary(last_info, I[k], increment, cumulative);
                if (k + 1 < K) advance_density(last_info, I[k], z[k]);
            }
            nominal[k] = R::pnorm(z[k], 0.0, 1.0, 0, 0);
            ++finite;
            last_info = I[k];
        }
    }

private:
    int r_;
    std::vector<double> x_, h_, nx_, nh_;  // grid points and weighted sub-density

    // The grid of Jennison and Turnbull on (-inf, c), with midpoints, into
    // `x` and Simpson weights into `w` (odd number of points).
    void grid(double c, std::vector<double>& x, std::vector<double>& w) const {
        const int r = r_;
        x.clear();
        w.clear();
        std::vector<double>& base = scratch_;
        base.clear();
        for (int i = 1; i <= 6 * r - 1; ++i) {
            double v;
            if (i < r) {
                v = -3.0 - 4.0 * std::log(static_cast<double>(r) / i);
            } else if (i <= 5 * r) {
                v = -3.0 + 3.0 * (i - r) / (2.0 * r);
            } else {
                v = 3.0 + 4.0 * std::log(static_cast<double>(r) / (6 * r - i));
            }
            if (v < c) base.push_back(v);
        }
        if (R_FINITE(c) && (base.empty() || c > base.back())) base.push_back(c);
        if (base.size() < 2) {
            // A boundary below the whole grid: two points below it.
            base.assign({c - 1.0, c});
        }
        x.push_back(base[0]);
        w.push_back(0.0);
        for (std::size_t i = 1; i < base.size(); ++i) {
            const double d = base[i] - base[i - 1];
            w.back() = w.back() + d / 6.0;
            x.push_back(0.5 * (base[i - 1] + base[i]));
            w.push_back(4.0 * d / 6.0);
            x.push_back(base[i]);
            w.push_back(d / 6.0);
        }
    }
    mutable std::vector<double> scratch_;
    std::vector<double> w_, nw_;

    void start_density(double c) {
        grid(c, x_, w_);
        h_.resize(x_.size());
        for (std::size_t i = 0; i < x_.size(); ++i) h_[i] = w_[i] * R::dnorm(x_[i], 0.0, 1.0, 0);
    }

    // P(continue so far, Z_k >= c) and its derivative in c.
    double crossing(double I0, double I1, double c, double* slope) const {
        const double a = std::sqrt(I0), b = std::sqrt(I1), sd = std::sqrt(I1 - I0);
        double p = 0.0, d = 0.0;
        for (std::size_t i = 0; i < x_.size(); ++i) {
            const double u = (c * b - x_[i] * a) / sd;
            p = p + h_[i] * R::pnorm(u, 0.0, 1.0, 0, 0);
            d = d + h_[i] * R::dnorm(u, 0.0, 1.0, 0);
        }
        *slope = -d * b / sd;
        return p;
    }

    // c with P(Z1 < c1, Z2 >= c) = increment, corr(Z1, Z2) = rho:
    // P(Z2 >= c) - P(Z1 >= c1, Z2 >= c), whose derivative in c is
    // -phi(c) P(Z1 < c1 | Z2 = c).
    static double second_boundary(double c1, double rho, double increment, double cumulative) {
        const double sd = std::sqrt((1.0 - rho) * (1.0 + rho));
        auto excess = [&](double c, double* slope) {
            *slope = -R::dnorm(c, 0.0, 1.0, 0) * R::pnorm((c1 - rho * c) / sd, 0.0, 1.0, 1, 0);
            return R::pnorm(c, 0.0, 1.0, 0, 0) - bivariate_upper(c1, c, rho) - increment;
        };
        double hi = R::qnorm(increment, 0.0, 1.0, 0, 0);
        double lo = R::qnorm(std::min(cumulative, 1.0), 0.0, 1.0, 0, 0);
        double slope;
        const double at_hi = excess(hi, &slope);
        if (at_hi >= 0.0) return hi;
        const double at_lo = excess(lo, &slope);
        if (at_lo <= 0.0) return lo;
        double c = hi;
        double g = at_hi;
        excess(c, &slope);
        for (int it = 0; it < 100; ++it) {
            if (g > 0.0)
                lo = c;
            else
                hi = c;
            double next = slope < 0.0 ? c - g / slope : 0.5 * (lo + hi);
            if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
            if (std::fabs(next - c) < 1e-14 * std::max(1.0, std::fabs(c)) || hi - lo < 1e-14)
                return next;
            c = next;
            g = excess(c, &slope);
            if (g == 0.0) return c;
        }
        return c;
    }

    double next_boundary(double I0, double I1, double increment, double cumulative) {
        double hi = R::qnorm(increment, 0.0, 1.0, 0, 0);
        double lo = R::qnorm(std::min(cumulative, 1.0), 0.0, 1.0, 0, 0);
        double slope;
        const double at_hi = crossing(I0, I1, hi, &slope) - increment;
        if (at_hi >= 0.0) return hi;
        const double at_lo = crossing(I0, I1, lo, &slope) - increment;
        if (at_lo <= 0.0) return lo;
        double c = 0.5 * (lo + hi);
        for (int it = 0; it < 100; ++it) {
            const double g = crossing(I0, I1, c, &slope) - increment;
            if (g == 0.0) return c;
            if (g > 0.0)
                lo = c;
            else
                hi = c;
            double next = slope < 0.0 ? c - g / slope : 0.5 * (lo + hi);
            if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
            if (std::fabs(next - c) < 1e-13 || hi - lo < 1e-13) return next;
            c = next;
        }
        return c;
    }

    void advance_density(double I0, double I1, double c) {
        grid(c, nx_, nw_);
        const double a = std::sqrt(I0), b = std::sqrt(I1), sd = std::sqrt(I1 - I0);
        nh_.assign(nx_.size(), 0.0);
        for (std::size_t k = 0; k < nx_.size(); ++k) {
            double sum = 0.0;
            for (std::size_t i = 0; i < x_.size(); ++i) {
                sum = sum + h_[i] * R::dnorm((nx_[k] * b - x_[i] * a) / sd, 0.0, 1.0, 0);
            }
            nh_[k] = nw_[k] * sum * b / sd;
        }
        x_.swap(nx_);
        h_.swap(nh_);
    }
};

}  // namespace gs
}  // namespace varnel

#endif
