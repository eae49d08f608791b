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

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace varnel {
namespace logrank VARNEL_LIBRARY_LOCAL {

struct Timed {
    double time;
    int patient;
};

// The order of the patients by time on study, ties by patient: a strict
// total order, so any correct sort gives the same sequence.
struct ByTime {
    bool operator()(const Timed& a, const Timed& b) const {
        return a.time < b.time || (a.time == b.time && a.patient < b.patient);
    }
};

// Sorts v[0 .. n - 1], given in patient order, by time on study (ByTime),
// with tmp[0 .. n - 1] as scratch. Times are >= 0 (or +Inf), so their bit
// patterns, read as unsigned integers, order them as the doubles do. A
// stable counting sort on the top 24 bits (sign, exponent and 12 bits of
// the mantissa: 3 passes of a byte, a pass skipped when all share its
// byte) keeps the patient order within a key, and leaves out of order only
// times that agree to about 2^-12 of their size; an insertion sort with the
// full comparison finishes them, in O(n) when such runs are short. When the
// insertion sort has to move more than a few elements per patient (times
// crowded within such a relative width), std::sort takes over, so the worst
// case stays O(n log n). All three give the one sorted order; the counting
// sort replaces a comparison sort whose branches mispredict about half the
// time.
inline std::uint64_t time_bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline void sort_by_time(Timed* v, Timed* tmp, int n) {
    if (n < 2) return;
    std::uint32_t count[3][256];
    std::memset(count, 0, sizeof count);
    for (int i = 0; i < n; ++i) {
        const std::uint64_t key = time_bits(v[i].time) >> 40;
        ++count[0][key & 255u];
        ++count[1][(key >> 8) & 255u];
        ++count[2][key >> 16];
    }
    Timed* from = v;
    Timed* to = tmp;
    for (int pass = 0; pass < 3; ++pass) {
        std::uint32_t* c = count[pass];
        const int shift = 40 + 8 * pass;
        if (c[(time_bits(from[0].time) >> shift) & 255u] == static_cast<std::uint32_t>(n)) continue;
        std::uint32_t sum = 0;
        for (int d = 0; d < 256; ++d) {
            const std::uint32_t here = c[d];
            c[d] = sum;
            sum += here;
        }
        for (int i = 0; i < n; ++i) {
            const Timed x = from[i];
            to[c[(time_bits(x.time) >> shift) & 255u]++] = x;
        }
        std::swap(from, to);
    }
    if (from != v) std::memcpy(v, from, sizeof(Timed) * static_cast<std::size_t>(n));
    // Insertion sort of the nearly sorted result, within a budget of moves.
    const ByTime before;
    const double budget = 8.0 * n + 64.0;
    double moves = 0.0;
    for (int i = 1; i < n; ++i) {
        if (!before(v[i], v[i - 1])) continue;
        const Timed x = v[i];
        int j = i;
        do {
            v[j] = v[j - 1];
            --j;
        } while (j > 0 && before(x, v[j - 1]));
        v[j] = x;
        moves = moves + static_cast<double>(i - j);
        if (moves > budget) {
            std::sort(v, v + n, before);
            return;
        }
    }
}

struct Score {
    double u, v;
    int events;
};

// Running sums of the hypotheses of one endpoint at one analysis. The
// counts of each term are queued and the terms summed in batches, in the
// order they were queued (per hypothesis: times, then strata), so the sums
// are those of adding each term at once; the batch lets the divisions of
// successive terms overlap instead of waiting on the branchy pass.
class Pass {
public:
    void reset(int strata, int hypotheses) {
        S_ = strata;
        risk_.assign(static_cast<std::size_t>(2) * strata, 0);
        dead_.assign(static_cast<std::size_t>(2) * strata, 0);
        score_.assign(hypotheses, Score{0.0, 0.0, 0});
        if (queue_.size() != queue_size) queue_.resize(queue_size);
        queued_ = 0;
    }

    // Per cell arm * S + s: the numbers at risk and the events at the
    // current time.
    int* at_risk() { return risk_.data(); }
    int* died() { return dead_.data(); }

    // Adds the terms of one distinct time with events for hypothesis h
    // (population mask `strata`).
    void add(int h, std::uint32_t strata, bool stratified) {
        if (stratified) {
            for (int s = 0; s < S_; ++s) {
                if (((strata >> s) & 1u) == 0) continue;
                queue(h, risk_[s], risk_[S_ + s], dead_[s], dead_[S_ + s]);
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
        queue(h, n0, n1, d0, d1);
    }

    // The term of hypothesis h with the numbers at risk n0, n1 (control,
    // treatment) and events d0, d1, queued only when d0 + d1 > 0 (as by
    // add()), without a branch: the counts are always written and kept by
    // advancing the queue.
    void queue_if_events(int h, int n0, int n1, int d0, int d1) {
        queue_[queued_] = Counts{h, n0, n1, d0, d1};
        queued_ += (d0 + d1) != 0;
        if (queued_ == queue_size) flush();
    }

    // The sums of hypothesis h (after the last add()).
    const Score& score(int h) {
        flush();
        return score_[h];
    }

private:
    struct Counts {
        int h, n0, n1, d0, d1;
    };
    static const std::size_t queue_size = 1024;

    int S_ = 0;
    std::vector<int> risk_, dead_;
    std::vector<Score> score_;
    std::vector<Counts> queue_;
    std::size_t queued_ = 0;

    void queue(int h, int n0, int n1, int d0, int d1) {
        if (d0 + d1 == 0) return;  // no term (and none of its events)
        queue_[queued_++] = Counts{h, n0, n1, d0, d1};
        if (queued_ == queue_size) flush();
    }

    void flush() {
        const Counts* q = queue_.data();
        Score* score = score_.data();
        for (std::size_t i = 0; i < queued_; ++i)
            term(score[q[i].h], q[i].n0, q[i].n1, q[i].d0, q[i].d1);
        queued_ = 0;
    }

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
