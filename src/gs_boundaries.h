// Group sequential efficacy boundaries from the level spent at each
// analysis: the one computation behind every boundary of the package
// (design_sequential() designs, graph_boundaries(), event designs, the
// sequential simulation's states and patient-level trials). R evaluates the
// spending function, whatever it is (the user's own included); this header
// turns the spent increments into boundaries.
//
// One hypothesis has z statistics Z_1, ..., Z_K at information I_1 < ...
// < I_K (independent increments: Z_k sqrt(I_k) = Z_{k-1} sqrt(I_{k-1}) +
// N(0, I_k - I_{k-1})) and spends `increment[k]` at analysis k. The first
// analysis with something to spend has nominal level equal to its increment
// (z = qnorm(increment, upper), no quantile in between, so one analysis
// tests at exactly its level); an analysis with nothing to spend (or no new
// information) has boundary Inf and drops out; every later boundary c_k
// solves
//     P(Z_j < c_j for the earlier finite j, Z_k >= c_k) = increment[k].
// The second boundary's crossing probability is P(Z_2 >= c) - P(Z_1 >= c_1,
// Z_2 >= c), a bivariate normal tail (Genz's algorithm, about 1e-15). From
// the third on, the recursion of Armitage, McPherson and Rowe (1969) as
// Jennison and Turnbull (2000, ch. 19) compute it: the sub-density of Z_k on
// the continuation region (-Inf, c_k) is the previous one integrated against
// the normal kernel of the increment, and the crossing probability is the
// previous sub-density integrated against the kernel's upper tail. The
// integrals use 10-point Gauss-Legendre panels on [-7, c_k] no wider than
// 1.5 and than twice the kernel's standard deviation on the z scale,
// sqrt((I_k - I_j) / I_k) (mass below -7 is about 1e-12 and almost none of
// it crosses later): nominal levels agree with mvtnorm's integrals to about
// 1e-11 (relative) and with a four times finer integration to about 1e-12.
// Each boundary is a safeguarded Newton root, bracketed by the quantiles of
// the increment (no earlier crossing: an upper bound) and of the cumulative
// level spent (a lower bound). Analyses closer than about 1e-4 in relative
// information would need thousands of panels; the panels are capped at
// max_panels, which keeps the cost bounded and such boundaries approximate.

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

// Panels of one Gauss-Legendre grid at most (10 nodes each).
const int max_panels = 400;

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

// The boundary c with excess(c) = P(cross at c) - increment = 0, by Newton
// steps kept inside the bracket [qnorm(cumulative), qnorm(increment)] (upper
// quantiles), bisecting where a step leaves it. `excess(c, &slope)` returns
// the excess and its derivative in c (negative: crossing gets less likely
// as c grows).
template <class Excess>
double solve_boundary(Excess excess, double increment, double cumulative) {
    // Clamped so that hostile increments (a level near 1) keep a finite
    // bracket; no valid level reaches these bounds.
    double hi = std::min(R::qnorm(increment, 0.0, 1.0, 0, 0), 40.0);
    double lo = std::max(R::qnorm(std::min(cumulative, 1.0), 0.0, 1.0, 0, 0), -40.0);
    if (!(lo < hi)) return hi;
    double slope;
    if (excess(hi, &slope) >= 0.0) return hi;
    if (excess(lo, &slope) <= 0.0) return lo;
    double c = hi;
    for (int it = 0; it < 100; ++it) {
        const double value = excess(c, &slope);
        if (value == 0.0) return c;
        if (value > 0.0) {
            lo = c;
        } else {
            hi = c;
        }
        double next = c - value / slope;
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        if (std::fabs(next - c) < 1e-13 || hi - lo < 1e-13) return next;
        c = next;
    }
    return c;
}

// The 10-point Gauss-Legendre rule on [-1, 1], nodes and weights of the
// positive half (the rule is symmetric).
const double gl_x[5] = {0.1488743389816312, 0.4333953941292472, 0.6794095682990244,
                        0.8650633666889845, 0.9739065285171717};
const double gl_w[5] = {0.2955242247147529, 0.2692667193099963, 0.2190863625159820,
                        0.1494513491505806, 0.0666713443086881};

// Scratch of the recursion, reused from one boundary set to the next.
class Recursion {
public:
    // Boundaries z[0..K-1] and nominal levels from the level spent at each
    // analysis (`increment`, each in [0, 1]) and the information I.
    void boundaries(const double* increment, const double* I, int K, double* z, double* nominal) {
        live_.clear();
        cumulative_.clear();
        double cumulative = 0.0;
        for (int k = 0; k < K; ++k) {
            z[k] = infinity;
            nominal[k] = 0.0;
            cumulative = cumulative + increment[k];
            // (An increment of 1 or more, which no level below 1 spends,
            // would put the first boundary at -Inf.)
            if (!(increment[k] > 0.0 && increment[k] < 1.0)) continue;
            if (!live_.empty() && !(I[k] > I[live_.back()])) continue;
            live_.push_back(k);
            cumulative_.push_back(cumulative);
        }
        int density_at = -1;  // the live analysis whose sub-density x_, wh_ hold
        for (std::size_t i = 0; i < live_.size(); ++i) {
            const int k = live_[i];
            if (i == 0) {
                nominal[k] = increment[k];
                z[k] = R::qnorm(increment[k], 0.0, 1.0, 0, 0);
                continue;
            }
            const int j = live_[i - 1];
            if (i == 1) {
                z[k] = second_boundary(z[j], std::sqrt(I[j] / I[k]), increment[k], cumulative_[i]);
            } else {
                if (density_at < 0) {
                    start_density(z[live_[0]], I[live_[0]], I[live_[1]]);
                    density_at = 0;
                }
                while (density_at < static_cast<int>(i) - 1) {
                    const int a = live_[density_at], b = live_[density_at + 1];
                    advance_density(I[a], I[b], I[live_[density_at + 2]], z[b]);
                    ++density_at;
                }
                z[k] = grid_boundary(I[j], I[k], increment[k], cumulative_[i]);
            }
            nominal[k] = R::pnorm(z[k], 0.0, 1.0, 0, 0);
        }
    }

private:
    std::vector<int> live_;           // analyses with something to spend
    std::vector<double> cumulative_;  // level spent by each of them
    std::vector<double> x_, wh_, nx_, nw_, nwh_;

    // c with P(Z1 < c1, Z2 >= c) = increment, corr(Z1, Z2) = rho:
    // P(Z2 >= c) - P(Z1 >= c1, Z2 >= c), whose derivative in c is
    // -phi(c) P(Z1 < c1 | Z2 = c).
    static double second_boundary(double c1, double rho, double increment, double cumulative) {
        const double sd = std::sqrt((1.0 - rho) * (1.0 + rho));
        auto excess = [&](double c, double* slope) {
            *slope = -R::dnorm(c, 0.0, 1.0, 0) * R::pnorm((c1 - rho * c) / sd, 0.0, 1.0, 1, 0);
            return R::pnorm(c, 0.0, 1.0, 0, 0) - bivariate_upper(c1, c, rho) - increment;
        };
        return solve_boundary(excess, increment, cumulative);
    }

    // c with P(continue so far, Z >= c) = increment at information I1, from
    // the sub-density at I0.
    double grid_boundary(double I0, double I1, double increment, double cumulative) const {
        const double sd = std::sqrt(I1 - I0);
        const double a = std::sqrt(I0) / sd, b = std::sqrt(I1) / sd;
        auto excess = [&](double c, double* slope) {
            double p = 0.0, d = 0.0;
            for (std::size_t i = 0; i < x_.size(); ++i) {
                const double u = x_[i] * a - c * b;
                p = p + wh_[i] * R::pnorm(u, 0.0, 1.0, 1, 0);
                d = d + wh_[i] * R::dnorm(u, 0.0, 1.0, 0);
            }
            *slope = -b * d;
            return p - increment;
        };
        return solve_boundary(excess, increment, cumulative);
    }

    // Gauss-Legendre nodes x and weights w on [min(-7, upper - 1), upper] in
    // equal panels at most `width` wide.
    static void nodes(double upper, double width, std::vector<double>& x, std::vector<double>& w) {
        const double lowest = std::min(-7.0, upper - 1.0);
        const double span = upper - lowest;
        const double wanted = std::ceil(span / width);
        // (NaN, from a span or width out of range, takes the cap.)
        const int panels = wanted < 1.0          ? 1
                           : wanted < max_panels ? static_cast<int>(wanted)
                                                 : max_panels;
        x.clear();
        w.clear();
        for (int p = 0; p < panels; ++p) {
            const double left = lowest + span * p / panels;
            const double right = p + 1 == panels ? upper : lowest + span * (p + 1) / panels;
            const double half = (right - left) / 2.0;
            const double middle = right - half;
            for (int i = 4; i >= 0; --i) {
                x.push_back(middle - gl_x[i] * half);
                w.push_back(gl_w[i] * half);
            }
            for (int i = 0; i < 5; ++i) {
                x.push_back(middle + gl_x[i] * half);
                w.push_back(gl_w[i] * half);
            }
        }
    }

    static double panel_width(double now, double after) {
        return std::min(1.5, 2.0 * std::sqrt((after - now) / now));
    }

    // The standard normal sub-density on (-Inf, c) at information `now`,
    // on nodes fine enough for the step to `after`.
    void start_density(double c, double now, double after) {
        nodes(c, panel_width(now, after), x_, nw_);
        wh_.resize(x_.size());
        for (std::size_t i = 0; i < x_.size(); ++i) wh_[i] = nw_[i] * R::dnorm(x_[i], 0.0, 1.0, 0);
    }

    // The sub-density on (-Inf, c) at `now`, carried from `before`.
    void advance_density(double before, double now, double after, double c) {
        const double width =
            std::min(panel_width(now, after), 2.0 * std::sqrt((now - before) / now));
        nodes(c, width, nx_, nw_);
        const double sd = std::sqrt(now - before);
        const double a = std::sqrt(now), b = std::sqrt(before);
        nwh_.resize(nx_.size());
        for (std::size_t k = 0; k < nx_.size(); ++k) {
            double sum = 0.0;
            for (std::size_t i = 0; i < x_.size(); ++i) {
                sum = sum + R::dnorm((nx_[k] * a - x_[i] * b) / sd, 0.0, 1.0, 0) * wh_[i];
            }
            nwh_[k] = nw_[k] * (sum * a / sd);
        }
        x_.swap(nx_);
        wh_.swap(nwh_);
    }
};

}  // namespace gs
}  // namespace varnel

#endif
