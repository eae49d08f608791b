// The log-rank statistics of one endpoint at one analysis, for every
// hypothesis of that endpoint, in one pass over the patients ordered by
// time on study.
//
// At calendar time T a patient who entered at e has time on study
// min(x, T - e), where x is the time to event or dropout, and an event when
// the event came first and by T. Patients ordered by x once per trial give
// the order at every T without another sort: those whose x ends by T keep
// x (the sorted list, filtered), the others are censored at T - e, which
// increases as e decreases (the entries in reverse); the two runs are
// merged. Each pass is O(n), the sort O(n log n) once per endpoint and
// trial.
//
// Per stratum s and arm, the numbers at risk and the events at each
// distinct time give, for a population (a set of strata), the log-rank
// score U = sum (E1 - O1) (treatment expected minus observed, so U > 0
// when treatment has the lower hazard) and its variance V = sum d (n1 / n)
// (1 - n1 / n) (n - d) / (n - 1) (ties handled by the hypergeometric
// variance); z = U / sqrt(V). The stratified test adds U and V over the
// population's strata; the unstratified test pools them before each term.
// Sums run in the order of the times, then of the strata.

#ifndef VARNEL_LOGRANK_H
#define VARNEL_LOGRANK_H

#include "varnel.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel {
namespace logrank VARNEL_LIBRARY_LOCAL {

struct Timed {
    double time;
    int patient;
};

struct Score {
    double u, v;
    int events;
};

// Running sums of the hypotheses of one endpoint at one analysis.
class Pass {
public:
    void reset(int strata, int hypotheses) {
        S_ = strata;
        risk_.assign(static_cast<std::size_t>(2) * strata, 0);
        dead_.assign(static_cast<std::size_t>(2) * strata, 0);
        score_.assign(hypotheses, Score{0.0, 0.0, 0});
    }

    int& at_risk(int arm, int s) { return risk_[static_cast<std::size_t>(arm) * S_ + s]; }
    int& died(int arm, int s) { return dead_[static_cast<std::size_t>(arm) * S_ + s]; }

    // Adds the terms of one distinct time with events for hypothesis h
    // (population mask `strata`).
    void add(int h, std::uint32_t strata, bool stratified) {
        Score& sc = score_[h];
        if (stratified) {
            for (int s = 0; s < S_; ++s) {
                if (((strata >> s) & 1u) == 0) continue;
                term(sc, risk_[s], risk_[S_ + s], dead_[s], dead_[S_ + s]);
            }
            return;
        }
        int n0 = 0, n1 = 0, d0 = 0, d1 = 0;
        for (int s = 0; s < S_; ++s) {
            if (((strata >> s) & 1u) == 0) continue;
            n0 += risk_[s];
            n1 += risk_[S_ + s];
            d0 += dead_[s];
            d1 += dead_[S_ + s];
        }
        term(sc, n0, n1, d0, d1);
    }

    const Score& score(int h) const { return score_[h]; }

private:
    int S_ = 0;
    std::vector<int> risk_, dead_;
    std::vector<Score> score_;

    static void term(Score& sc, int n0, int n1, int d0, int d1) {
        const int d = d0 + d1;
        if (d == 0) return;
        sc.events += d;
        const double n = static_cast<double>(n0 + n1);
        const double p1 = static_cast<double>(n1) / n;
        sc.u = sc.u + (static_cast<double>(d) * p1 - static_cast<double>(d1));
        if (n0 + n1 > 1) {
            sc.v = sc.v + static_cast<double>(d) * p1 * (1.0 - p1) * (n - static_cast<double>(d)) /
                              (n - 1.0);
        }
    }
};

}  // namespace logrank
}  // namespace varnel

#endif
