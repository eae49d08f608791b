// Graphs tested on simulated event-driven trials with the boundaries of the
// information each trial observed, on threads; and group sequential
// boundary sets for R (gs_boundaries.h).
//
// A trial's statistics come from simulate_event_trials(): z and events per
// analysis and hypothesis. Hypothesis j is tested at the analyses where it
// is planned to be (`tested`) and has a statistic. The level it has spent
// by each such analysis comes from R, which evaluates its spending function
// (any, the user's own included) once per call at every level the graphs
// can give it (`levels`) and every point a trial can need (`spent`): with
// spending on observed information, at fraction min(d / D_j, 1) for every
// number of events d (D_j its planned events at its final analysis); with
// spending on planned information, at every analysis. At its final analysis
// a hypothesis has spent its whole level. Its information is the observed
// events d (so the boundaries use the correlation sqrt(d_k / d_l) the
// statistics have), or the planned events.
//
// Each graph tests the trial with the graphical procedure for group
// sequential trials (as src/simulate_sequential.cpp and
// R/sequential_test.R): at analysis k every hypothesis of the state whose z
// lies above its boundary at the level alpha * w(state) is rejected, the
// state loses it, and the test repeats at the same analysis. With
// look-back, a hypothesis is also rejected at analysis k when its z of an
// earlier analysis lies above the boundary its current level has there. The
// boundaries of a hypothesis at a level are computed once per trial, the
// first time the procedure meets that level. The result is, per trial,
// graph and hypothesis, the analysis of the rejection (0: never), which R
// counts as the sequential simulation's outcomes are counted.

#include "varnel.h"

#include "events.h"
#include "gs_boundaries.h"
#include "limits.h"
#include "trials_on_threads.h"

#include <RcppParallel.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace varnel {
namespace gs VARNEL_LIBRARY_LOCAL {

namespace {

struct TestCall {
    const double* z;
    const int* events;
    std::size_t n;
    int m, K, G;
    std::vector<char> tested;     // [j * K + k]
    std::vector<double> planned;  // [j * K + k]
    std::vector<int> last;        // per hypothesis: its last planned analysis
    const double* levels;         // m x L
    int L;
    const double* spent;  // P x (m * L)
    int P;
    std::vector<int> level_of;  // [state + 2^m * (g * m + j)]: index into levels, -1: weight 0
    std::size_t states;
    bool observed, look_back;
    int* out;  // n x (m * G)
};

struct TrialScratch {
    explicit TrialScratch(const TestCall& c) : I(c.K), increment(c.K), at(c.K), zb(c.K), nom(c.K) {}
    Recursion recursion;
    std::vector<double> I, increment;
    std::vector<int> at;  // analyses of the hypothesis in this trial
    std::vector<double> zb, nom;
    std::vector<int> cache_j, cache_l;
    std::vector<double> cache_z;  // K per entry
};

double statistic(const TestCall& c, std::size_t row, int k, int j) {
    return c.z[row + (static_cast<std::size_t>(k) * c.m + j) * c.n];
}

int events_of(const TestCall& c, std::size_t row, int k, int j) {
    return c.events[row + (static_cast<std::size_t>(k) * c.m + j) * c.n];
}

// The boundaries (per analysis, Inf where not tested) of hypothesis j at
// its l-th level in trial `row`.
const double* boundary(const TestCall& c, TrialScratch& t, std::size_t row, int j, int l) {
    for (std::size_t e = 0; e < t.cache_j.size(); ++e) {
        if (t.cache_j[e] == j && t.cache_l[e] == l) return &t.cache_z[e * c.K];
    }
    const double level = c.levels[j + static_cast<std::size_t>(c.m) * l];
    const double* spent = c.spent + (static_cast<std::size_t>(j) * c.L + l) * c.P;
    int L = 0;
    double before = 0.0;
    for (int k = 0; k < c.K; ++k) {
        if (!c.tested[j * c.K + k] || std::isnan(statistic(c, row, k, j))) continue;
        const int d = events_of(c, row, k, j);
        const double cumulative = k == c.last[j] ? level : spent[c.observed ? d : k];
        t.increment[L] = cumulative - before;
        before = cumulative;
        t.I[L] = c.observed ? static_cast<double>(d) : c.planned[j * c.K + k];
        t.at[L++] = k;
    }
    t.recursion.boundaries(t.increment.data(), t.I.data(), L, t.zb.data(), t.nom.data());
    const std::size_t e = t.cache_j.size();
    t.cache_j.push_back(j);
    t.cache_l.push_back(l);
    t.cache_z.resize((e + 1) * c.K);
    std::fill(t.cache_z.begin() + e * c.K, t.cache_z.end(), infinity);
    for (int i = 0; i < L; ++i) t.cache_z[e * c.K + t.at[i]] = t.zb[i];
    return &t.cache_z[e * c.K];
}

// Whether hypothesis j crosses at analysis k (or, with look-back, at an
// earlier one) the boundaries b of its current level.
bool crosses(const TestCall& c, std::size_t row, int j, int k, const double* b) {
    for (int i = c.look_back ? 0 : k; i <= k; ++i) {
        if (!c.tested[j * c.K + i]) continue;
        const double z = statistic(c, row, i, j);
        if (!std::isnan(z) && z > b[i]) return true;
    }
    return false;
}

void test_trial(const TestCall& c, TrialScratch& t, std::size_t row) {
    t.cache_j.clear();
    t.cache_l.clear();
    t.cache_z.clear();
    const int m = c.m;
    for (int g = 0; g < c.G; ++g) {
        int* out = c.out + row + static_cast<std::size_t>(g) * m * c.n;
        for (int j = 0; j < m; ++j) out[static_cast<std::size_t>(j) * c.n] = 0;
        std::uint32_t state = static_cast<std::uint32_t>(c.states - 1);
        for (int k = 0; k < c.K && state != 0; ++k) {
            for (;;) {
                std::uint32_t hit = 0;
                for (int j = 0; j < m; ++j) {
                    if (((state >> j) & 1u) == 0) continue;
                    if (!c.look_back && !c.tested[j * c.K + k]) continue;
                    const int l =
                        c.level_of[state + c.states * (static_cast<std::size_t>(g) * m + j)];
                    if (l < 0) continue;
                    if (crosses(c, row, j, k, boundary(c, t, row, j, l)))
                        hit |= std::uint32_t(1) << j;
                }
                if (hit == 0) break;
                state &= ~hit;
                for (int j = 0; j < m; ++j) {
                    if ((hit >> j) & 1u) out[static_cast<std::size_t>(j) * c.n] = k + 1;
                }
                if (state == 0) break;
            }
        }
    }
}

void test_trials(const TestCall& call, TrialScratch& scratch, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) test_trial(call, scratch, i);
}

// The levels and spent table: each row of `levels` increasing, then NA;
// spent levels in [0, 1].
void read_levels(TestCall& c, const Rcpp::NumericMatrix& levels, const Rcpp::NumericMatrix& spent) {
    if (levels.nrow() != c.m || levels.ncol() < 1) Rcpp::stop("levels must have m rows.");
    c.L = levels.ncol();
    for (int j = 0; j < c.m; ++j) {
        bool ended = false;
        for (int l = 0; l < c.L; ++l) {
            const double v = levels(j, l);
            if (std::isnan(v)) {
                ended = true;
                continue;
            }
            if (ended || !(v > 0.0 && v < 1.0) || (l > 0 && !(v > levels(j, l - 1))))
                Rcpp::stop("each row of levels must increase within (0, 1), then hold NA.");
        }
    }
    c.levels = levels.begin();
    if (static_cast<double>(spent.ncol()) != static_cast<double>(c.m) * c.L || spent.nrow() < 1)
        Rcpp::stop("spent must have m * ncol(levels) columns.");
    c.P = spent.nrow();
    if (!c.observed && c.P != c.K) Rcpp::stop("spent must have K rows with planned information.");
    for (R_xlen_t i = 0; i < spent.size(); ++i) {
        if (!(spent[i] >= 0.0 && spent[i] <= 1.0)) Rcpp::stop("spent must lie in [0, 1].");
    }
    c.spent = spent.begin();
}

// The index in `levels` of every positive level alpha * w, found once.
void read_weights(TestCall& c, const Rcpp::NumericMatrix& weights, double alpha) {
    c.states = std::size_t(1) << c.m;
    if (static_cast<std::size_t>(weights.nrow()) != c.states || weights.ncol() < c.m ||
        weights.ncol() % c.m != 0) {
        Rcpp::stop("weights must have 2^m rows and m columns per graph.");
    }
    c.G = weights.ncol() / c.m;
    c.level_of.assign(weights.size(), -1);
    for (int col = 0; col < weights.ncol(); ++col) {
        const int j = col % c.m;
        for (std::size_t s = 0; s < c.states; ++s) {
            const double w = weights(static_cast<int>(s), col);
            if (!(w >= 0.0 && w <= 1.0)) Rcpp::stop("weights must lie in [0, 1].");
            if (w == 0.0) continue;
            const double level = alpha * w;
            int found = -1;
            for (int l = 0; l < c.L && found < 0; ++l) {
                if (c.levels[j + static_cast<std::size_t>(c.m) * l] == level) found = l;
            }
            if (found < 0) Rcpp::stop("levels must hold alpha * w for every positive weight.");
            c.level_of[s + c.states * col] = found;
        }
    }
}

// Events where a trial reads them: at least 0 and, with observed
// information, rows of `spent` at interim analyses.
void check_events(const TestCall& c) {
    for (int j = 0; j < c.m; ++j) {
        for (int k = 0; k < c.K; ++k) {
            if (!c.tested[j * c.K + k]) continue;
            for (std::size_t row = 0; row < c.n; ++row) {
                if (std::isnan(statistic(c, row, k, j))) continue;
                const int d = events_of(c, row, k, j);
                if (d < 0 || (c.observed && k != c.last[j] && d >= c.P))
                    Rcpp::stop("events must lie in [0, nrow(spent)) where tested.");
            }
        }
    }
}

}  // namespace

}  // namespace gs

Rcpp::List gs_boundary_sets(const Rcpp::NumericMatrix& increments,
                            const Rcpp::NumericMatrix& information) {
    using namespace gs;
    const int K = increments.nrow(), sets = increments.ncol();
    if (information.nrow() != K || information.ncol() != sets)
        Rcpp::stop("information must have the dimensions of increments.");
    for (R_xlen_t i = 0; i < increments.size(); ++i) {
        if (!(increments[i] >= 0.0 && increments[i] < 1.0))
            Rcpp::stop("increments must lie in [0, 1).");
        if (!R_FINITE(information[i]) || !(information[i] > 0.0))
            Rcpp::stop("information must be finite and > 0.");
    }
    Rcpp::NumericMatrix z(allocate_matrix(REALSXP, K, sets));
    Rcpp::NumericMatrix nominal(allocate_matrix(REALSXP, K, sets));
    Recursion recursion;
    for (int j = 0; j < sets; ++j) {
        const std::size_t at = static_cast<std::size_t>(j) * K;
        recursion.boundaries(&increments[at], &information[at], K, &z[at], &nominal[at]);
    }
    return Rcpp::List::create(Rcpp::Named("z") = z, Rcpp::Named("nominal") = nominal);
}

Rcpp::List test_event_trials(const Rcpp::NumericMatrix& z, const Rcpp::IntegerMatrix& events,
                             const Rcpp::LogicalMatrix& tested, const Rcpp::NumericVector& planned,
                             const Rcpp::NumericMatrix& weights, double alpha, int observed,
                             const Rcpp::NumericMatrix& levels, const Rcpp::NumericMatrix& spent,
                             int look_back, int num_threads, int grain_size) {
    using namespace gs;
    TestCall c;
    c.m = tested.nrow();
    c.K = tested.ncol();
    if (c.m < 1 || c.m > limits::max_sequential_hypotheses || c.K < 1)
        Rcpp::stop("tested must be m x K with 1 <= m <= %d.", limits::max_sequential_hypotheses);
    const std::size_t width = static_cast<std::size_t>(c.m) * c.K;
    if (static_cast<std::size_t>(z.ncol()) != width || events.ncol() != z.ncol() ||
        events.nrow() != z.nrow()) {
        Rcpp::stop("z and events must be n x (K * m) matrices.");
    }
    c.n = z.nrow();
    c.z = z.begin();
    c.events = events.begin();
    if (static_cast<std::size_t>(planned.size()) != width)
        Rcpp::stop("planned must hold m x K numbers.");
    c.tested.assign(width, 0);
    c.planned.assign(width, 0.0);
    c.last.assign(c.m, -1);
    for (int j = 0; j < c.m; ++j) {
        for (int k = 0; k < c.K; ++k) {
            const int v = tested(j, k);
            if (v == NA_LOGICAL) Rcpp::stop("tested must not hold NA.");
            c.tested[j * c.K + k] = v ? 1 : 0;
            const double p = planned[j + static_cast<std::size_t>(c.m) * k];
            if (v) {
                if (!(p > 0.0) || !R_FINITE(p))
                    Rcpp::stop("planned information must be finite and > 0 where tested.");
                if (c.last[j] >= 0 && !(p > c.planned[j * c.K + c.last[j]]))
                    Rcpp::stop("planned information must increase.");
                c.last[j] = k;
            }
            c.planned[j * c.K + k] = p;
        }
        if (c.last[j] < 0) Rcpp::stop("every hypothesis must be tested at some analysis.");
    }
    if (!(alpha > 0.0 && alpha < 1.0)) Rcpp::stop("alpha must lie in (0, 1).");
    if (observed != 0 && observed != 1) Rcpp::stop("observed must be 0 or 1.");
    c.observed = observed == 1;
    read_levels(c, levels, spent);
    read_weights(c, weights, alpha);
    if (look_back != 0 && look_back != 1) Rcpp::stop("look_back must be 0 or 1.");
    c.look_back = look_back == 1;
    check_num_threads(num_threads);
    if (static_cast<double>(c.n) * c.m * c.G > 2147483647.0)
        Rcpp::stop("too many trials and graphs.");
    check_events(c);
    Rcpp::IntegerMatrix out(allocate_matrix(INTSXP, static_cast<int>(c.n), c.m * c.G));
    c.out = out.begin();
    // Boundaries are found per trial: small tasks.
    const std::size_t grain = grain_or_default(grain_size, default_grain(c.n, num_threads, 4096.0));
    ThreadStates<TrialScratch> states;
    run_trials_on_threads(
        c.n, grain, num_threads, states, [&]() { return new TrialScratch(c); },
        [&](TrialScratch& scratch, std::size_t begin, std::size_t end) {
            test_trials(c, scratch, begin, end);
        });
    return Rcpp::List::create(Rcpp::Named("analysis") = out);
}

}  // namespace varnel
