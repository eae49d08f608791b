// Event-driven trials simulated patient by patient, on threads: for each
// trial the patients (event_trials.h), the calendar time of each analysis
// from its triggers, and the log-rank statistic and observed events of
// every hypothesis at every analysis (logrank.h).
//
// Analysis k happens at the time of its events trigger (the d-th event of
// its endpoint among the patients of its population, events counted in
// calendar time entry + time to event), its calendar trigger, or the later
// (or earlier) of both; then at least `follow_up` after the last patient's
// entry and `gap` after analysis k - 1, and never before analysis k - 1. A
// trial whose population never reaches d events takes the calendar time of
// its last event (of the last entry when there is none).
//
// Per trial the work is one sort of the patients per endpoint by time on
// study (O(n log n)), the event times of each trigger's endpoint and
// population gathered and counted by slices once, and, per analysis, a
// selection of the trigger's d-th event within one slice and one merge and
// pass per endpoint a hypothesis tests (O(n)). All memory is per
// thread, sized once; nothing is allocated per trial once a thread has
// sized its buffers.

#define VARNEL_OPTIMIZE_GENERATOR
#include "varnel.h"

#include "event_trials.h"
#include "events.h"
#include "logrank.h"
#include "trial_draws.h"
#include "trials_on_threads.h"

#include <RcppParallel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

namespace varnel {
namespace events VARNEL_LIBRARY_LOCAL {

namespace {

using logrank::Timed;

const int max_patients = 10000000;
const int select_buckets = 256;  // slices of the analysis trigger's selection

struct Output {
    double* z;      // n x (K * H)
    int* events;    // n x (K * H)
    double* time;   // n x K
    int* enrolled;  // n x K
    std::size_t n;
};

// The calendar times of the events of one endpoint in one population, for
// the events triggers of a trial's analyses: gathered once and kept while
// the analyses share the endpoint and population (as the interim and final
// analyses of a design usually do), with their smallest and largest and
// their counts per slice (select_dth()).
struct TriggerTimes {
    explicit TriggerTimes(int n_max)
        : calendar(n_max), slice_of(n_max), picked(n_max), slices(select_buckets) {}
    int endpoint = -1;  // -1: none gathered in this trial
    std::uint32_t mask = 0;
    int count = 0;
    double lo = 0.0, hi = 0.0, scale = 0.0;
    bool sliced = false;
    std::vector<double> calendar;  // [0, count): the event times
    std::vector<int> slice_of;     // per event time, once sliced
    std::vector<double> picked;    // the times of one slice
    std::vector<int> slices;       // counts per slice
};

struct Scratch {
    explicit Scratch(const Model& m, const std::uint64_t* key)
        : generator(m, key), patients(m), sorted(m.E), ends_sorted(m.E), merged(m.n_max + 1),
          censored(m.n_max + 1), trigger(m.n_max), when(m.K), cell(m.n_max),
          treated_before(m.n_max + 1), group(m.n_max), hypotheses_of(m.E) {
        for (auto& s : sorted) s.resize(m.n_max);
        for (auto& s : ends_sorted) s.resize(m.n_max);
        for (int h = 0; h < m.H; ++h) hypotheses_of[m.hyp[h].endpoint].push_back(h);
        pass.reset(m.S, m.H);
    }
    PatientGenerator generator;
    Patients patients;
    std::vector<std::vector<Timed>> sorted;        // per endpoint, by time on study
    std::vector<std::vector<double>> ends_sorted;  // the calendar times these end, in that order
    std::vector<Timed> merged;  // the sort's scratch, then the patients ended by an analysis
    std::vector<Timed> censored;
    TriggerTimes trigger;
    std::vector<double> when;
    std::vector<int> cell;                        // per patient: arm * S + stratum
    std::vector<int> treated_before;              // [i]: treated among patients 0 .. i - 1
    std::vector<int> group;                       // the cells of the patients of one distinct time
    std::vector<std::vector<int>> hypotheses_of;  // per endpoint, in order
    logrank::Pass pass;
};

// The d-th smallest of the times (1 <= d <= count, lo < hi). The times are
// spread over `select_buckets` equal slices of [lo, hi]: the slice of a
// time, floor((x - lo) * scale), never decreases as the time increases
// (each step rounds monotonically), so the d-th time lies in the slice
// where the cumulative count reaches d, and is the (d - below)-th of that
// slice's times. Counting passes and a selection among a few times replace
// a selection over all of them, whose comparisons mispredict about half the
// time; the time selected is the same.
double select_dth(TriggerTimes& tr, int d) {
    const int buckets = select_buckets;
    const double* x = tr.calendar.data();
    const int count = tr.count;
    int* slice_of = tr.slice_of.data();
    int* slices = tr.slices.data();
    if (!tr.sliced) {
        tr.sliced = true;
        tr.scale = static_cast<double>(buckets) / (tr.hi - tr.lo);
        std::fill(slices, slices + buckets, 0);
        if (tr.scale < infinity) {
            for (int i = 0; i < count; ++i) {
                const int b = std::min(static_cast<int>((x[i] - tr.lo) * tr.scale), buckets - 1);
                slice_of[i] = b;
                ++slices[b];
            }
        }
    }
    double* picked = tr.picked.data();
    if (!(tr.scale < infinity)) {  // lo and hi a few ulps apart: no slices
        std::copy(x, x + count, picked);
        std::nth_element(picked, picked + (d - 1), picked + count);
        return picked[d - 1];
    }
    int b = 0, below = 0;
    while (below + slices[b] < d) below += slices[b++];
    int kept = 0;
    for (int i = 0; i < count; ++i) {  // without a branch: each time written, kept by the count
        picked[kept] = x[i];
        kept += slice_of[i] == b;
    }
    const int r = d - below - 1;
    std::nth_element(picked, picked + r, picked + kept);
    return picked[r];
}

// Gathers the event times of endpoint e in the strata `mask` unless they
// are those gathered last in this trial.
void gather_trigger_times(const Model& m, Scratch& s, int e, std::uint32_t mask) {
    TriggerTimes& tr = s.trigger;
    if (tr.endpoint == e && tr.mask == mask) return;
    const Patients& pt = s.patients;
    const std::size_t nm = static_cast<std::size_t>(m.n_max);
    const double* entry = pt.entry.data();
    const double* time = pt.time.data() + e * nm;
    const unsigned char* event = pt.event.data() + e * nm;
    const int* stratum = pt.stratum.data();
    double* calendar = tr.calendar.data();
    int count = 0;
    double lo = infinity, hi = -infinity;
    for (int i = 0; i < pt.n; ++i) {  // without a branch, as the censored below
        const double c = entry[i] + time[i];
        calendar[count] = c;
        const int kept = event[i] & static_cast<int>((mask >> stratum[i]) & 1u);
        count += kept;
        // Kept times are finite (an event time is): the others count as
        // neither bound.
        lo = std::min(lo, kept ? c : infinity);
        hi = std::max(hi, kept ? c : -infinity);
    }
    tr.endpoint = e;
    tr.mask = mask;
    tr.count = count;
    tr.lo = lo;
    tr.hi = hi;
    tr.sliced = false;
}

// The calendar time of the d-th event of endpoint e in the strata `mask`.
double events_trigger(const Model& m, Scratch& s, int e, std::uint32_t mask, int d) {
    gather_trigger_times(m, s, e, mask);
    const TriggerTimes& tr = s.trigger;
    const Patients& pt = s.patients;
    if (tr.count == 0) return pt.n > 0 ? pt.entry[pt.n - 1] : 0.0;
    if (tr.count < d) return tr.hi;
    if (!(tr.lo < tr.hi)) return tr.lo;
    return select_dth(s.trigger, d);
}

void analysis_times(const Model& m, Scratch& s) {
    s.trigger.endpoint = -1;  // a new trial's patients
    const Patients& pt = s.patients;
    const double last_entry = pt.n > 0 ? pt.entry[pt.n - 1] : 0.0;
    double previous = 0.0;
    for (int k = 0; k < m.K; ++k) {
        const Analysis& a = m.analyses[k];
        double t;
        const bool by_events = a.endpoint >= 0;
        const bool by_time = !std::isnan(a.time);
        const double te =
            by_events ? events_trigger(m, s, a.endpoint, a.strata, static_cast<int>(a.events))
                      : 0.0;
        if (by_events && by_time) {
            t = a.later ? std::max(te, a.time) : std::min(te, a.time);
        } else {
            t = by_events ? te : a.time;
        }
        if (!std::isnan(a.follow_up)) t = std::max(t, last_entry + a.follow_up);
        if (k > 0 && !std::isnan(a.gap)) t = std::max(t, previous + a.gap);
        t = std::max(t, previous);
        s.when[k] = t;
        previous = t;
    }
}

// The merge of the patients ended by T (`ended`, ne of them) with those
// censored at T (`censored`, nc), both ordered by time on study and closed
// by a time of +Inf, a distinct time at a time: the events at that time are
// counted, the terms of every hypothesis of the endpoint (`mine`) queued
// when there is one, and the patients of the time leave the risk sets of
// the `in` patients enrolled.
//
// Most distinct times hold one patient: the patient is taken from the head
// of either list, the terms added when it is an event, and it leaves the
// risk set. When the next head shares its time (ties), the whole group of
// that time is gathered first. Times are finite (T is), so +Inf marks the
// end of each list.
void merge_terms(const Model& m, Scratch& s, const unsigned char* event, const Timed* ended, int ne,
                 const Timed* censored, int nc, int in, const int* mine, int n_mine) {
    logrank::Pass& pass = s.pass;
    int* risk = pass.at_risk();
    int* died = pass.died();
    const int* cell = s.cell.data();
    for (int i = 0; i < in; ++i) ++risk[cell[i]];
    int* group = s.group.data();
    int a = 0, c = 0;
    while (a < ne || c < nc) {
        const Timed* heads[2] = {censored + c, ended + a};  // picked by index, as below
        const int from_ended = !(censored[c].time < ended[a].time);
        const Timed x = *heads[from_ended];
        if (ended[a + from_ended].time != x.time && censored[c + 1 - from_ended].time != x.time) {
            a += from_ended;
            c += 1 - from_ended;
            const int cl = cell[x.patient];
            if (from_ended && event[x.patient]) {
                ++died[cl];
                for (int q = 0; q < n_mine; ++q) {
                    const Hypothesis& hy = m.hyp[mine[q]];
                    pass.add(mine[q], hy.strata, hy.stratified);
                }
                died[cl] = 0;
            }
            --risk[cl];
            continue;
        }
        const double t = x.time;
        int g = 0;
        int any = 0;
        for (; a < ne && ended[a].time == t; ++a) {
            const int p = ended[a].patient;
            group[g++] = cell[p];
            died[cell[p]] += event[p];
            any |= event[p];
        }
        while (c < nc && censored[c].time == t) group[g++] = cell[censored[c++].patient];
        if (any) {
            for (int q = 0; q < n_mine; ++q) {
                const Hypothesis& hy = m.hyp[mine[q]];
                pass.add(mine[q], hy.strata, hy.stratified);
            }
        }
        for (int q = 0; q < g; ++q) {
            --risk[group[q]];
            died[group[q]] = 0;
        }
    }
}

// merge_terms() for one stratum and one hypothesis h of the endpoint (the
// cell of a patient is its arm): the numbers at risk and the events of a
// time kept in registers, from the count of treated patients by entry,
// and a patient's term queued without a branch, kept only when it is an
// event (a coin toss the branch predictor loses). The terms queued are
// those of merge_terms(), in the same order.
void merge_one_term(Scratch& s, const unsigned char* event, const Timed* ended, int ne,
                    const Timed* censored, int nc, int in, int h) {
    logrank::Pass& pass = s.pass;
    const int* arm = s.cell.data();
    int n1 = s.treated_before[in];
    int n0 = in - n1;
    int a = 0, c = 0;
    while (a < ne || c < nc) {
        // The head taken is picked from a pair by index, not by a branch
        // (which list it comes from is a coin toss).
        const Timed* heads[2] = {censored + c, ended + a};
        const int from_ended = !(censored[c].time < ended[a].time);
        const Timed x = *heads[from_ended];
        if (ended[a + from_ended].time != x.time && censored[c + 1 - from_ended].time != x.time) {
            a += from_ended;
            c += 1 - from_ended;
            const int treated = arm[x.patient];
            const int died = from_ended & event[x.patient];
            pass.queue_if_events(h, n0, n1, died & (treated ^ 1), died & treated);
            n0 -= treated ^ 1;
            n1 -= treated;
            continue;
        }
        const double t = x.time;
        int d0 = 0, d1 = 0, r0 = 0, r1 = 0;
        for (; a < ne && ended[a].time == t; ++a) {
            const int p = ended[a].patient;
            const int treated = arm[p];
            d0 += event[p] & (treated ^ 1);
            d1 += event[p] & treated;
            r0 += treated ^ 1;
            r1 += treated;
        }
        for (; c < nc && censored[c].time == t; ++c) {
            const int treated = arm[censored[c].patient];
            r0 += treated ^ 1;
            r1 += treated;
        }
        pass.queue_if_events(h, n0, n1, d0, d1);
        n0 -= r0;
        n1 -= r1;
    }
}

// The statistics of endpoint e at analysis k (calendar time T), in one pass
// that merges the patients ended by T (the sorted list, filtered) with those
// censored at T (entries in reverse), a distinct time at a time: the events
// at that time are counted, the terms of every hypothesis of e added when
// there is one, and the patients of the time leave the risk sets
// (merge_terms(), or merge_one_term() for one stratum and one hypothesis).
void endpoint_statistics(const Model& m, Scratch& s, int e, int k, int in, const Output& out,
                         std::size_t row) {
    const int n_mine = static_cast<int>(s.hypotheses_of[e].size());
    if (n_mine == 0) return;  // an endpoint no hypothesis tests (it may trigger analyses)
    const Patients& pt = s.patients;
    const std::size_t nm = static_cast<std::size_t>(m.n_max);
    const double T = s.when[k];
    const int n = pt.n;
    const double* entry = pt.entry.data();
    const double* time = pt.time.data() + e * nm;
    const unsigned char* event = pt.event.data() + e * nm;
    const Timed* sorted = s.sorted[e].data();
    const double* ends = s.ends_sorted[e].data();
    // Censored at T: reverse entry order is increasing time on study.
    // Written without a branch (each patient is written, and kept by
    // advancing the count): whether a patient is censored is a coin toss
    // the branch predictor loses.
    Timed* censored = s.censored.data();
    int nc = 0;
    for (int i = in - 1; i >= 0; --i) {
        censored[nc] = Timed{T - entry[i], i};
        nc += entry[i] + time[i] > T;
    }
    // Ended by T, in the order of the sort (the same way). A patient not
    // enrolled by T (entry > T) ends after T too, so the calendar time of
    // the end alone decides.
    Timed* ended = s.merged.data();
    int ne = 0;
    for (int a = 0; a < n; ++a) {
        ended[ne] = sorted[a];
        ne += !(ends[a] > T);
    }

    logrank::Pass& pass = s.pass;
    pass.reset(m.S, m.H);
    const int* mine = s.hypotheses_of[e].data();
    ended[ne] = Timed{infinity, -1};
    censored[nc] = Timed{infinity, -1};
    if (m.S == 1 && n_mine == 1) {
        merge_one_term(s, event, ended, ne, censored, nc, in, mine[0]);
    } else {
        merge_terms(m, s, event, ended, ne, censored, nc, in, mine, n_mine);
    }
    for (int q = 0; q < n_mine; ++q) {
        const int h = mine[q];
        const logrank::Score& sc = pass.score(h);
        const std::size_t col = static_cast<std::size_t>(k) * m.H + h;
        out.z[row + col * out.n] = sc.v > 0.0 ? sc.u / std::sqrt(sc.v) : NA_REAL;
        out.events[row + col * out.n] = sc.events;
    }
}

void simulate_trial(const Model& m, Scratch& s, std::uint64_t t, const Output& out,
                    std::size_t row) {
    Patients& pt = s.patients;
    s.generator.draw(t, pt);
    const std::size_t nm = static_cast<std::size_t>(m.n_max);
    const int n = pt.n;
    int* treated_before = s.treated_before.data();
    treated_before[0] = 0;
    for (int i = 0; i < n; ++i) {
        s.cell[i] = pt.arm[i] * m.S + pt.stratum[i];
        treated_before[i + 1] = treated_before[i] + pt.arm[i];
    }
    for (int e = 0; e < m.E; ++e) {
        if (s.hypotheses_of[e].empty()) continue;  // the order serves the statistics only
        Timed* v = s.sorted[e].data();
        const double* time = pt.time.data() + e * nm;
        for (int i = 0; i < n; ++i) v[i] = Timed{time[i], i};
        logrank::sort_by_time(v, s.merged.data(), n);
        double* ends = s.ends_sorted[e].data();
        for (int a = 0; a < n; ++a) ends[a] = pt.entry[v[a].patient] + v[a].time;
    }
    analysis_times(m, s);
    for (int k = 0; k < m.K; ++k) {
        const int in = static_cast<int>(
            std::upper_bound(pt.entry.begin(), pt.entry.begin() + n, s.when[k]) - pt.entry.begin());
        out.time[row + static_cast<std::size_t>(k) * out.n] = s.when[k];
        out.enrolled[row + static_cast<std::size_t>(k) * out.n] = in;
        for (int e = 0; e < m.E; ++e) endpoint_statistics(m, s, e, k, in, out, row);
    }
}

// Trials first + begin, ..., first + end - 1 into rows begin, ..., end - 1.
void simulate_trials(const Model& model, Scratch& scratch, std::uint64_t first, const Output& out,
                     std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) simulate_trial(model, scratch, first + i, out, i);
}

// Reading the model ----------------------------------------------------------

bool finite_nonnegative(double x) { return R_FINITE(x) && x >= 0.0; }

void read_enrollment(Model& m, const Rcpp::NumericMatrix& enrollment,
                     const Rcpp::NumericVector& allocation) {
    if (enrollment.ncol() != 2 || enrollment.nrow() < 1)
        Rcpp::stop("enrollment must be a matrix of rates and durations, 2 columns.");
    if (allocation.size() != 4) Rcpp::stop("allocation must hold n_max, poisson, ratio and block.");
    const int pieces = enrollment.nrow();
    m.enroll_start.assign(pieces, 0.0);
    m.enroll_rate.assign(pieces, 0.0);
    m.enroll_cum.assign(pieces, 0.0);
    for (int p = 0; p < pieces; ++p) {
        const double rate = enrollment(p, 0), duration = enrollment(p, 1);
        if (!finite_nonnegative(rate)) Rcpp::stop("enrollment rates must be finite and >= 0.");
        if (!(duration > 0.0) || std::isnan(duration))
            Rcpp::stop("enrollment durations must be > 0.");
        if (p + 1 < pieces && !R_FINITE(duration))
            Rcpp::stop("only the last enrollment duration may be Inf.");
        m.enroll_rate[p] = rate;
        if (p + 1 < pieces) {
            m.enroll_start[p + 1] = m.enroll_start[p] + duration;
            m.enroll_cum[p + 1] = m.enroll_cum[p] + rate * duration;
        } else {
            m.enroll_total = rate == 0.0 ? m.enroll_cum[p] : m.enroll_cum[p] + rate * duration;
        }
    }
    const double n_max = allocation[0];
    if (!(n_max >= 0.0 && n_max <= max_patients) || n_max != std::floor(n_max)) {
        Rcpp::stop("n_max must be a whole number in [0, %d].", max_patients);
    }
    m.n_max = static_cast<int>(n_max);
    if (allocation[1] != 0.0 && allocation[1] != 1.0) Rcpp::stop("poisson must be 0 or 1.");
    m.poisson = allocation[1] == 1.0;
    const double ratio = allocation[2];
    if (!(ratio > 0.0) || !R_FINITE(ratio)) Rcpp::stop("ratio must be finite and > 0.");
    m.treated = ratio / (1.0 + ratio);
    const double block = allocation[3];
    if (!(block >= 0.0 && block <= 10000.0) || block != std::floor(block))
        Rcpp::stop("block must be a whole number in [0, 10000].");
    m.block = static_cast<int>(block);
    if (m.block > 0) {
        const double treated = m.block * m.treated;
        const double whole = std::floor(treated + 0.5);
        if (std::fabs(treated - whole) > 1e-9 * m.block)
            Rcpp::stop("block * ratio / (1 + ratio) must be a whole number.");
        m.block_treated = static_cast<int>(whole);
    } else {
        m.block_treated = 0;
    }
    if (!m.poisson) {
        for (int i = 0; i < m.n_max; ++i) {
            const double x = i + 0.5;
            if (!(x <= m.enroll_total)) break;
            const double at = m.enroll_inverse(x);
            if (!(at < infinity))
                break;  // never enters: x is the total, reached at the end of time
            m.fixed_entry.push_back(at);
        }
    }
}

void read_hazards(Model& m, const Rcpp::IntegerVector& kind, const Rcpp::NumericVector& hazard,
                  const Rcpp::NumericMatrix& dropout) {
    m.groups = kind.size();
    if (m.groups < 1) Rcpp::stop("kind must name at least one endpoint group.");
    m.E = 0;
    for (int g = 0; g < m.groups; ++g) {
        if (kind[g] != 0 && kind[g] != 1)
            Rcpp::stop("kind must hold 0 (single) or 1 (illness-death).");
        m.kind.push_back(kind[g]);
        m.group_first.push_back(m.E);
        m.E += kind[g] + 1;
    }
    const std::size_t per = static_cast<std::size_t>(m.P) * 2 * m.S;
    if (static_cast<std::size_t>(hazard.size()) != per * 3 * m.groups) {
        Rcpp::stop("hazard must hold pieces x 2 x strata x 3 x groups numbers.");
    }
    for (R_xlen_t i = 0; i < hazard.size(); ++i) {
        if (!finite_nonnegative(hazard[i])) Rcpp::stop("hazards must be finite and >= 0.");
    }
    m.hazards.resize(static_cast<std::size_t>(m.groups) * 3 * 2 * m.S);
    std::vector<double> r(m.P);
    for (int g = 0; g < m.groups; ++g)
        for (int q = 0; q < 3; ++q)
            for (int a = 0; a < 2; ++a)
                for (int s = 0; s < m.S; ++s) {
                    // hazard[piece + P * (arm + 2 * (stratum + S * (rate + 3 * group)))]
                    for (int p = 0; p < m.P; ++p)
                        r[p] = hazard[p + m.P * (a + 2 * (s + static_cast<std::size_t>(m.S) *
                                                                  (q + 3 * g)))];
                    m.hazards[((static_cast<std::size_t>(g) * 3 + q) * 2 + a) * m.S + s].set(
                        m.cut.data(), r.data(), m.P);
                }
    if (dropout.nrow() != 2 * m.P || dropout.ncol() != m.E)
        Rcpp::stop("dropout must be a (2 x pieces) x endpoints matrix.");
    m.dropout.resize(static_cast<std::size_t>(m.E) * 2);
    m.any_dropout.assign(m.E, false);
    for (int e = 0; e < m.E; ++e)
        for (int a = 0; a < 2; ++a) {
            for (int p = 0; p < m.P; ++p) {
                r[p] = dropout(p + m.P * a, e);
                if (!finite_nonnegative(r[p]))
                    Rcpp::stop("dropout hazards must be finite and >= 0.");
                if (r[p] > 0.0) m.any_dropout[e] = true;
            }
            m.dropout[e * 2 + a].set(m.cut.data(), r.data(), m.P);
        }
}

std::uint32_t strata_mask(double x, int S) {
    if (!(x >= 1.0 && x < std::ldexp(1.0, S)) || x != std::floor(x))
        Rcpp::stop("populations must be masks of the strata.");
    return static_cast<std::uint32_t>(x);
}

void read_design(Model& m, const Rcpp::NumericMatrix& hypotheses,
                 const Rcpp::NumericMatrix& analyses) {
    if (hypotheses.ncol() != 3 || hypotheses.nrow() < 1)
        Rcpp::stop("hypotheses must have 3 columns and a row per hypothesis.");
    m.H = hypotheses.nrow();
    for (int h = 0; h < m.H; ++h) {
        const double e = hypotheses(h, 0);
        if (!(e >= 0.0 && e < m.E) || e != std::floor(e))
            Rcpp::stop("hypotheses' endpoints must index the endpoints.");
        const double st = hypotheses(h, 2);
        if (st != 0.0 && st != 1.0) Rcpp::stop("stratified must be 0 or 1.");
        m.hyp.push_back(
            Hypothesis{static_cast<int>(e), strata_mask(hypotheses(h, 1), m.S), st == 1.0});
    }
    if (analyses.ncol() != 7 || analyses.nrow() < 1 || analyses.nrow() > 100)
        Rcpp::stop("analyses must have 7 columns and 1 to 100 rows.");
    m.K = analyses.nrow();
    for (int k = 0; k < m.K; ++k) {
        Analysis a;
        const double e = analyses(k, 0);
        a.time = analyses(k, 3);
        if (std::isnan(e)) {
            a.endpoint = -1;
            a.strata = 0;
            a.events = NA_REAL;
            if (std::isnan(a.time))
                Rcpp::stop("every analysis needs an events or a calendar trigger.");
        } else {
            if (!(e >= 0.0 && e < m.E) || e != std::floor(e))
                Rcpp::stop("analyses' endpoints must index the endpoints.");
            a.endpoint = static_cast<int>(e);
            a.strata = strata_mask(analyses(k, 1), m.S);
            a.events = analyses(k, 2);
            if (!(a.events >= 1.0 && a.events <= max_patients) ||
                a.events != std::floor(a.events)) {
                Rcpp::stop("analyses' events must be whole numbers >= 1.");
            }
        }
        if (!std::isnan(a.time) && !finite_nonnegative(a.time))
            Rcpp::stop("analyses' times must be finite and >= 0.");
        const double later = analyses(k, 4);
        if (later != 0.0 && later != 1.0) Rcpp::stop("analyses' combine must be 0 or 1.");
        a.later = later == 1.0;
        a.follow_up = analyses(k, 5);
        a.gap = analyses(k, 6);
        if (!std::isnan(a.follow_up) && !finite_nonnegative(a.follow_up))
            Rcpp::stop("follow_up must be finite and >= 0.");
        if (!std::isnan(a.gap) && !finite_nonnegative(a.gap))
            Rcpp::stop("gap must be finite and >= 0.");
        m.analyses.push_back(a);
    }
}

void read_model(Model& m, const Rcpp::NumericMatrix& enrollment,
                const Rcpp::NumericVector& allocation, const Rcpp::NumericVector& strata,
                const Rcpp::NumericVector& cuts, const Rcpp::IntegerVector& kind,
                const Rcpp::NumericVector& hazard, const Rcpp::NumericMatrix& dropout,
                const Rcpp::NumericMatrix& hypotheses, const Rcpp::NumericMatrix& analyses) {
    m.S = strata.size();
    if (m.S < 1 || m.S > max_strata)
        Rcpp::stop("strata must hold 1 to %d prevalences.", max_strata);
    double sum = 0.0;
    for (int s = 0; s < m.S; ++s) {
        if (!(strata[s] >= 0.0 && strata[s] <= 1.0)) Rcpp::stop("prevalences must lie in [0, 1].");
        sum = sum + strata[s];
        m.strata_cum.push_back(sum);
    }
    if (std::fabs(sum - 1.0) > 1e-9) Rcpp::stop("prevalences must sum to 1.");
    m.P = cuts.size();
    if (m.P < 1 || cuts[0] != 0.0) Rcpp::stop("cuts must start at 0.");
    for (int p = 1; p < m.P; ++p) {
        if (!(cuts[p] > cuts[p - 1]) || !R_FINITE(cuts[p]))
            Rcpp::stop("cuts must be finite and increasing.");
    }
    m.cut.assign(cuts.begin(), cuts.end());
    read_enrollment(m, enrollment, allocation);
    read_hazards(m, kind, hazard, dropout);
    read_design(m, hypotheses, analyses);
}

// The patients of trial t, as an R list (main thread only).
Rcpp::List patients_list(const Model& m, const std::uint64_t* key, std::uint64_t t) {
    Scratch s(m, key);
    s.generator.draw(t, s.patients);
    const Patients& pt = s.patients;
    const int n = pt.n;
    const std::size_t nm = static_cast<std::size_t>(m.n_max);
    Rcpp::NumericVector entry(n);
    Rcpp::IntegerVector arm(n), stratum(n);
    Rcpp::NumericMatrix time(n, m.E);
    Rcpp::IntegerMatrix event(n, m.E);
    for (int i = 0; i < n; ++i) {
        entry[i] = pt.entry[i];
        arm[i] = pt.arm[i];
        stratum[i] = pt.stratum[i] + 1;
        for (int e = 0; e < m.E; ++e) {
            time(i, e) = pt.time[e * nm + i];
            event(i, e) = pt.event[e * nm + i];
        }
    }
    return Rcpp::List::create(Rcpp::Named("entry") = entry, Rcpp::Named("arm") = arm,
                              Rcpp::Named("stratum") = stratum, Rcpp::Named("time") = time,
                              Rcpp::Named("event") = event);
}

}  // namespace

}  // namespace events

Rcpp::List simulate_event_trials(const Rcpp::NumericVector& key, double first, int n,
                                 const Rcpp::NumericMatrix& enrollment,
                                 const Rcpp::NumericVector& allocation,
                                 const Rcpp::NumericVector& strata, const Rcpp::NumericVector& cuts,
                                 const Rcpp::IntegerVector& kind, const Rcpp::NumericVector& hazard,
                                 const Rcpp::NumericMatrix& dropout,
                                 const Rcpp::NumericMatrix& hypotheses,
                                 const Rcpp::NumericMatrix& analyses, int patients, int num_threads,
                                 int grain_size) {
    using namespace events;
    std::uint64_t words[2];
    draws::key_words(key, words);
    const std::uint64_t first_trial = draws::first_trial(first);
    if (n < 0) Rcpp::stop("n must be >= 0.");
    Model model;
    read_model(model, enrollment, allocation, strata, cuts, kind, hazard, dropout, hypotheses,
               analyses);
    if (patients != 0 && patients != 1) Rcpp::stop("patients must be 0 or 1.");
    if (patients == 1 && n > 1000) Rcpp::stop("patients of at most 1000 trials are returned.");
    check_num_threads(num_threads);
    const double cells = static_cast<double>(n) * model.K * model.H;
    if (cells > 2147483647.0) Rcpp::stop("n x analyses x hypotheses must be below 2^31.");

    const int KH = model.K * model.H;
    Rcpp::NumericMatrix z(allocate_matrix(REALSXP, n, KH));
    Rcpp::IntegerMatrix events(allocate_matrix(INTSXP, n, KH));
    Rcpp::NumericMatrix time(allocate_matrix(REALSXP, n, model.K));
    Rcpp::IntegerMatrix enrolled(allocate_matrix(INTSXP, n, model.K));
    Output out{z.begin(), events.begin(), time.begin(), enrolled.begin(),
               static_cast<std::size_t>(n)};
    // A patient-level trial costs thousands of operations: small tasks.
    const std::size_t grain =
        grain_or_default(grain_size,
                         default_grain(static_cast<std::size_t>(n), num_threads, 4096.0));
    ThreadStates<Scratch> states;
    run_trials_on_threads(
        static_cast<std::size_t>(n), grain, num_threads, states,
        [&]() { return new Scratch(model, words); },
        [&](Scratch& scratch, std::size_t begin, std::size_t end) {
            simulate_trials(model, scratch, first_trial, out, begin, end);
        });

    Rcpp::List result =
        Rcpp::List::create(Rcpp::Named("z") = z, Rcpp::Named("events") = events,
                           Rcpp::Named("time") = time, Rcpp::Named("patients") = enrolled);
    if (patients == 1) {
        Rcpp::List each(n);
        for (int i = 0; i < n; ++i) each[i] = patients_list(model, words, first_trial + i);
        result["trials"] = each;
    }
    return result;
}

}  // namespace varnel
