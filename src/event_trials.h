// Event-driven trials drawn patient by patient: the model read from R
// (enrollment, allocation, strata, piecewise exponential hazards, dropout,
// hypotheses, analyses) and the draws of one trial.
//
// Random numbers. Trial t of a call takes its numbers from the counters
// (j, t, 0, 0) of the Threefry generator keyed from R's generator, as the
// normal trials of trial_draws.h do: each trial is its own block of the
// stream, so the thread or chunk that draws it changes no bit. Within a
// trial the order is fixed: the arrival gaps (Poisson arrivals only), then
// patient by patient in order of entry: the block's allocation (at the
// start of each block) or the patient's Bernoulli allocation, the stratum,
// the event times of each endpoint group, the dropout time of each endpoint.
// Uniforms take the upper 53 bits of a word, u = (w + 1/2) 2^-53 in (0, 1);
// unit exponentials come from Boost.Random's exponential ziggurat (exact, as
// the normal one is), and every piecewise exponential time is the inverse of
// its cumulative hazard at a unit exponential.
//
// Illness-death model (Markov, clock = time since randomisation): from the
// stable state the patient progresses at hazard h01 or dies at h02; after
// progression at time T1 death comes at hazard h12, i.e. at the time s > T1
// with H12(s) - H12(T1) = E for a third unit exponential. PFS is the first
// transition, OS the death. The third exponential is drawn only for a
// patient who progresses.

#ifndef VARNEL_EVENT_TRIALS_H
#define VARNEL_EVENT_TRIALS_H

#include "varnel.h"

#include <Rmath.h>
#include <threefry.h>

#include <boost/random/exponential_distribution.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace varnel {
namespace events VARNEL_LIBRARY_LOCAL {

const double infinity = std::numeric_limits<double>::infinity();
const int max_strata = 30;  // strata are bits of a population mask

// A piecewise constant hazard on common cut points: rate[p] on [cut[p],
// cut[p + 1]) (the last piece to infinity), cumulative hazard at[p] at
// cut[p].
struct PiecewiseHazard {
    std::vector<double> rate;
    std::vector<double> at;

    void set(const double* cut, const double* r, int pieces) {
        rate.assign(r, r + pieces);
        at.assign(pieces, 0.0);
        for (int p = 1; p < pieces; ++p) at[p] = at[p - 1] + rate[p - 1] * (cut[p] - cut[p - 1]);
    }

    // H(t) for t >= 0.
    double cumulative(const double* cut, double t) const {
        const int pieces = static_cast<int>(rate.size());
        int p = pieces - 1;
        while (p > 0 && t < cut[p]) --p;
        return at[p] + rate[p] * (t - cut[p]);
    }

    // The time t with H(t) = target (Inf when the hazard ends before it).
    double inverse(const double* cut, double target) const {
        const int pieces = static_cast<int>(rate.size());
        int p = pieces - 1;
        while (p > 0 && target < at[p]) --p;
        // Pieces of zero rate have equal `at` values: take the last piece
        // starting at or below the target, then move on past zero rates.
        while (p < pieces && rate[p] == 0.0) {
            if (p + 1 < pieces && at[p + 1] <= target) {
                ++p;
            } else {
                return infinity;
            }
        }
        if (p >= pieces) return infinity;
        return cut[p] + (target - at[p]) / rate[p];
    }
};

struct Hypothesis {
    int endpoint;
    std::uint32_t strata;  // bit s: stratum s belongs to the population
    bool stratified;
};

struct Analysis {
    int endpoint;          // -1: no events trigger
    std::uint32_t strata;  // the trigger's population
    double events;         // NaN: no events trigger
    double time;           // NaN: no calendar trigger
    bool later;            // max of the triggers given, else min
    double follow_up;      // NaN: none
    double gap;            // NaN: none
};

// The model of a call, read once on the main thread.
struct Model {
    // enrollment: piece p from start[p] to start[p + 1] at rate[p]
    std::vector<double> enroll_start, enroll_rate, enroll_cum;
    double enroll_total;  // expected arrivals over all pieces (may be Inf)
    int n_max;
    bool poisson;
    double treated;  // probability of treatment, ratio / (1 + ratio)
    int block, block_treated;
    std::vector<double> strata_cum;  // cumulative prevalences
    int S;
    std::vector<double> cut;
    int P;
    int groups, E;                 // endpoint groups, endpoints
    std::vector<int> kind;         // per group: 0 single, 1 illness-death
    std::vector<int> group_first;  // per group: its first endpoint
    // hazards[((g * 3 + r) * 2 + arm) * S + s]: group g, rate r (0: the
    // single hazard or h01, 1: h02, 2: h12), arm, stratum
    std::vector<PiecewiseHazard> hazards;
    std::vector<PiecewiseHazard> dropout;  // [e * 2 + arm]
    std::vector<bool> any_dropout;         // per endpoint
    std::vector<Hypothesis> hyp;
    int H;
    std::vector<Analysis> analyses;
    int K;
    std::vector<double> fixed_entry;  // fixed spacing: the entries of every trial

    const PiecewiseHazard& hazard(int g, int r, int arm, int s) const {
        return hazards[((static_cast<std::size_t>(g) * 3 + r) * 2 + arm) * S + s];
    }

    // Lambda^{-1}(x): the time by which x arrivals are expected.
    double enroll_inverse(double x) const {
        const int pieces = static_cast<int>(enroll_rate.size());
        int p = pieces - 1;
        while (p > 0 && x < enroll_cum[p]) --p;
        while (p < pieces && enroll_rate[p] == 0.0) ++p;
        if (p >= pieces) return infinity;
        return enroll_start[p] + (x - enroll_cum[p]) / enroll_rate[p];
    }
};

// One trial's patients (per-thread scratch, sized once for n_max).
struct Patients {
    int n = 0;
    std::vector<double> entry;
    std::vector<unsigned char> arm;  // 0 control, 1 treatment
    std::vector<int> stratum;
    std::vector<double> time;          // [e * n_max + i]: time on study to event or dropout
    std::vector<unsigned char> event;  // [e * n_max + i]: 1 event, 0 dropout
    std::vector<double> dropout;       // [e * n_max + i]: the unit exponential of dropout
    std::vector<int> slot;             // block allocation

    explicit Patients(const Model& m)
        : entry(m.n_max), arm(m.n_max), stratum(m.n_max),
          time(static_cast<std::size_t>(m.n_max) * m.E),
          event(static_cast<std::size_t>(m.n_max) * m.E),
          dropout(static_cast<std::size_t>(m.n_max) * m.E), slot(std::max(m.block, 1)) {}
};

// Draws the patients of trial t.
class PatientGenerator {
public:
    PatientGenerator(const Model& model, const std::uint64_t* key) : m_(model) {
        engine_.set_key(key[0], key[1], 0, 0);
    }

    void draw(std::uint64_t t, Patients& pt) {
        engine_.set_counter(0, t, 0, 0, 0);
        position_ = 0;
        enroll(pt);
        const int n = pt.n;
        const std::size_t nm = static_cast<std::size_t>(m_.n_max);
        const double* cut = m_.cut.data();
        // The numbers are drawn patient by patient in the order above; the
        // unit exponentials of single endpoints and of dropout are kept and
        // turned into times afterwards (times_from_draws()), where the
        // divisions of successive patients overlap instead of waiting on
        // the generator. An illness-death group needs its times at once
        // (whether a third exponential is drawn depends on them).
        for (int i = 0; i < n; ++i) {
            pt.arm[i] = allocate(pt);
            pt.stratum[i] = stratum();
            const int a = pt.arm[i], s = pt.stratum[i];
            for (int g = 0; g < m_.groups; ++g) {
                const int e = m_.group_first[g];
                if (m_.kind[g] == 0) {
                    pt.time[e * nm + i] = exponential();  // a unit exponential, for now
                    continue;
                }
                const double t01 = m_.hazard(g, 0, a, s).inverse(cut, exponential());
                const double t02 = m_.hazard(g, 1, a, s).inverse(cut, exponential());
                if (t02 <= t01) {
                    pt.time[e * nm + i] = t02;
                    pt.time[(e + 1) * nm + i] = t02;
                    continue;
                }
                const PiecewiseHazard& h12 = m_.hazard(g, 2, a, s);
                pt.time[e * nm + i] = t01;
                pt.time[(e + 1) * nm + i] =
                    h12.inverse(cut, h12.cumulative(cut, t01) + exponential());
            }
            for (int e = 0; e < m_.E; ++e) {
                if (m_.any_dropout[e]) pt.dropout[e * nm + i] = exponential();
            }
        }
        times_from_draws(pt);
    }

private:
    const Model& m_;
    sitmo::threefry_20_64 engine_;
    int position_ = 0;  // the patient's place in its block

    double uniform() {
        return (static_cast<double>(engine_() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    }
    // Boost.Random's exponential_distribution divides this unit exponential
    // by its rate; at rate 1 the division changes no bit and only costs a
    // division per draw, so the unit exponential is taken as it is.
    double exponential() {
        return boost::random::detail::unit_exponential_distribution<double>()(engine_);
    }

    void enroll(Patients& pt) {
        if (!m_.poisson) {
            pt.n = static_cast<int>(m_.fixed_entry.size());
            std::copy(m_.fixed_entry.begin(), m_.fixed_entry.end(), pt.entry.begin());
            return;
        }
        double x = 0.0;
        int n = 0;
        while (n < m_.n_max) {
            x = x + exponential();
            if (!(x <= m_.enroll_total)) break;
            const double at = m_.enroll_inverse(x);
            if (!(at < infinity)) break;  // as for fixed spacing: never enters, so T stays finite
            pt.entry[n++] = at;
        }
        pt.n = n;
    }

    // Permuted blocks: at the start of a block, block_treated of its slots
    // chosen at random (a partial Fisher-Yates shuffle) are treatment.
    // Patients come in order, so the place in the block is counted rather
    // than taken as i % block (a division per patient).
    unsigned char allocate(Patients& pt) {
        if (m_.block == 0) return uniform() < m_.treated ? 1 : 0;
        const int b = m_.block;
        const int position = position_;
        position_ = position + 1 == b ? 0 : position + 1;
        if (position == 0) {
            for (int j = 0; j < b; ++j) pt.slot[j] = j < m_.block_treated ? 1 : 0;
            for (int j = b - 1; j > 0; --j) {
                int k = static_cast<int>(uniform() * (j + 1));
                if (k > j) k = j;
                std::swap(pt.slot[j], pt.slot[k]);
            }
        }
        return static_cast<unsigned char>(pt.slot[position]);
    }

    // The times of single endpoints (from their unit exponentials), the
    // dropout times, and which comes first, patient by patient.
    void times_from_draws(Patients& pt) const {
        const int n = pt.n;
        const std::size_t nm = static_cast<std::size_t>(m_.n_max);
        const double* cut = m_.cut.data();
        for (int g = 0; g < m_.groups; ++g) {
            if (m_.kind[g] != 0) continue;
            double* time = pt.time.data() + m_.group_first[g] * nm;
            for (int i = 0; i < n; ++i)
                time[i] = m_.hazard(g, 0, pt.arm[i], pt.stratum[i]).inverse(cut, time[i]);
        }
        for (int e = 0; e < m_.E; ++e) {
            double* time = pt.time.data() + e * nm;
            unsigned char* event = pt.event.data() + e * nm;
            const double* drawn = pt.dropout.data() + e * nm;
            const bool any = m_.any_dropout[e];
            for (int i = 0; i < n; ++i) {
                const double dropout =
                    any ? m_.dropout[e * 2 + pt.arm[i]].inverse(cut, drawn[i]) : infinity;
                event[i] = time[i] <= dropout && time[i] < infinity;
                if (dropout < time[i]) time[i] = dropout;
            }
        }
    }

    int stratum() {
        if (m_.S == 1) return 0;
        const double u = uniform();
        int s = 0;
        while (s < m_.S - 1 && u >= m_.strata_cum[s]) ++s;
        return s;
    }
};

}  // namespace events
}  // namespace varnel

#endif
