// Decisions on the z scale that are the decisions on the p scale.
//
// The shortcut test rejects a hypothesis when its p-value lies strictly
// below its level c, with p = pnorm(z, lower.tail = FALSE) as R computes it.
// Computing p costs far more than a comparison, and a level is met by
// millions of trials, so each level gets two cut points on the z scale,
// computed once:
//
//   z <= keep   p >= c for sure: not rejected;
//   z >  reject p <  c for sure: rejected;
//   otherwise   p is computed and compared with c, as on the p scale.
//
// Why "for sure". Let P be R's upper tail and Q the exact one, which is
// strictly decreasing, and let P = Q (1 + e) with |e| <= E (R's pnorm is
// Cody's rational approximation, accurate to about 1e-16; E = 2^-40 leaves
// a margin of four orders of magnitude). If P(keep) >= c (1 + E) / (1 - E),
// then for z <= keep: P(z) >= (1 - E) Q(z) >= (1 - E) Q(keep) >= (1 - E)
// P(keep) / (1 + E) >= c. Likewise P(reject) < c (1 - E) / (1 + E) gives
// P(z) < c for z >= reject. So the decision equals the p-value's for every
// z, with no assumption on how R's pnorm rounds; the band between the two
// cuts is about 2e-9 wide in z, so p is computed for hardly any trial.
// Below 1e-280 P loses relative accuracy to underflow, and such levels
// compute p for every z (keep = -Inf, reject = Inf).

#ifndef VARNEL_NORMAL_CUTS_H
#define VARNEL_NORMAL_CUTS_H

#include "varnel.h"

#include <Rmath.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace varnel {
namespace cuts VARNEL_LIBRARY_LOCAL {

struct LevelCut {
    double keep;    // z <= keep: not rejected
    double reject;  // z > reject: rejected
    double level;   // in between: rejected when the p-value lies below it
};

inline double upper_p(double z) { return R::pnorm(z, 0.0, 1.0, 0, 0); }

// The decision of one z statistic at one cut.
inline bool rejects(double z, const LevelCut& cut) {
    if (z > cut.reject) return true;
    return z > cut.keep && upper_p(z) < cut.level;
}

// The decisions of m z statistics (m <= 32) at their cuts, for the
// hypotheses of the bit mask `among`: the bit mask of those rejected. M is m
// when fixed at compile time (the loop is then unrolled), else 0. The sure
// rejections and the z between their cut points come as bit masks; the
// p-value decides only the latter (hardly ever). This is the one decision
// on the z scale of the simulations: the shortcut test takes the lowest
// bit (shortcut_z.h), the group sequential test all of them
// (simulate_sequential.cpp).
template <int M>
inline std::uint32_t rejected_among(const double* z, const LevelCut* cut, int m,
                                    std::uint32_t among) {
    if (M > 0) m = M;
    std::uint32_t sure = 0, maybe = 0;
    VARNEL_UNROLL(32)
    for (int k = 0; k < m; ++k) {
        sure |= static_cast<std::uint32_t>(z[k] > cut[k].reject) << k;
        maybe |= static_cast<std::uint32_t>(z[k] > cut[k].keep) << k;
    }
    std::uint32_t hit = sure & among;
    for (std::uint32_t open = maybe & ~sure & among; open != 0; open &= open - 1) {
        const int k = lowest_set_bit(open);
        if (upper_p(z[k]) < cut[k].level) hit |= std::uint32_t(1) << k;
    }
    return hit;
}

namespace detail {

const double relative_error = 1.0 / 1099511627776.0;  // 2^-40
const double smallest_level = 1e-280;
const double last_z = 40.0;  // upper_p(40) is about 4e-350: 0 in doubles

// A z with upper_p(z) >= target: from `z`, stepping down by doubling steps
// until it holds; -Inf if none is found.
inline double z_at_least(double target, double z) {
    double step = 1e-9 * std::fmax(1.0, std::fabs(z));
    while (std::isfinite(z) && z > -last_z && !(upper_p(z) >= target)) {
        z -= step;
        step *= 2.0;
    }
    return std::isfinite(z) && z > -last_z ? z : -std::numeric_limits<double>::infinity();
}

// A z with upper_p(z) < target: from `z`, stepping up until it holds; Inf
// if none is found.
inline double z_below(double target, double z) {
    double step = 1e-9 * std::fmax(1.0, std::fabs(z));
    while (std::isfinite(z) && z < last_z && !(upper_p(z) < target)) {
        z += step;
        step *= 2.0;
    }
    return std::isfinite(z) && z < last_z ? z : std::numeric_limits<double>::infinity();
}

}  // namespace detail

// The cut points of a level c >= 0 (finite).
inline LevelCut level_cut(double c) {
    const double inf = std::numeric_limits<double>::infinity();
    LevelCut cut{-inf, inf, c};
    if (!(c > 0.0)) {  // p < 0 never holds
        cut.keep = inf;
        return cut;
    }
    if (c > 1.0) {  // p <= 1 < c always holds
        cut.reject = -inf;
        return cut;
    }
    if (c < detail::smallest_level) return cut;
    // (1 + E) / (1 - E) < 1 + 3E and (1 - E) / (1 + E) > 1 - 3E; the
    // targets use 4E, which also covers the rounding of the products.
    const double margin = 4.0 * detail::relative_error;
    const double keep_target = c * (1.0 + margin);
    const double reject_target = c * (1.0 - margin);
    // Both start 1e-9 (relative) away from the inverse of c, which moves
    // the upper tail by far more than 4E, so one evaluation each almost
    // always confirms them; the band between them stays about 1e-9 wide.
    const double z = R::qnorm(c, 0.0, 1.0, 0, 0);
    const double offset = 1e-9 * std::fmax(1.0, std::fabs(z));
    cut.keep = keep_target > 1.0 ? -inf : detail::z_at_least(keep_target, z - offset);
    cut.reject = detail::z_below(reject_target, z + offset);
    return cut;
}

}  // namespace cuts
}  // namespace varnel

#endif
