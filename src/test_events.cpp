// Graphs tested on simulated event-driven trials with the boundaries of the
// information each trial observed, on threads; and group sequential
// boundary sets for R (gs_boundaries.h).
//
// A trial's statistics come from simulate_event_trials(): z and events per
// analysis and hypothesis. Hypothesis j is tested at the analyses where it
// is planned to be (`tested`) and has a statistic. Its spending fractions
// and information are, with spending on observed information, s = d / D_j
// (capped at 1) at its interim analyses and 1 at its final one, I = d (the
// observed events, so the boundaries use the correlation sqrt(d_k / d_l) the
// statistics have); with spending on planned information, both from the
// planned events. D_j is its planned number of events at its final analysis.
//
// Each graph tests the trial with the graphical procedure for group
// sequential trials (as src/simulate_sequential.cpp and
// R/sequential_test.R): at analysis k every hypothesis of the state whose z
// lies above its boundary at the level alpha * w(state) is rejected, the
// state loses it, and the test repeats at the same analysis. The boundaries
// of a hypothesis at a level are computed once per trial, the first time the
// procedure meets that level. The result is, per trial, graph and
// hypothesis, the analysis of the rejection (0: never), which R counts as
// the sequential simulation's outcomes are counted.

#include "varnel.h"

#include "events.h"
#include "gs_boundaries.h"
#include "trials_on_threads.h"

#include <RcppParallel.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

namespace varnel {
namespace gs VARNEL_LIBRARY_LOCAL {

namespace {

const int max_hypotheses = 16;

struct TestCall {
    const double* z;
    const int* events;
    std::size_t n;
    int m, K, G;
    std::vector<char> tested;  // [j * K + k]
    std::vector<Spending> spending;
    std::vector<double> planned;  // [j * K + k]
    std::vector<int> last;        // per hypothesis: its last planned analysis
    const double* weights;        // [state + 2^m * (g * m + j)]
    std::size_t states;
    double alpha;
    bool observed;
    int grid;
    int* out;  // n x (m * G)
};

struct TrialScratch {
    explicit TrialScratch(const TestCall& c)
        : recursion(c.grid), s(c.K), I(c.K), at(c.K), zb(c.K), nom(c.K) {}
    Recursion recursion;
    std::vector<double> s, I;
    std::vector<int> at;  // analyses of the hypothesis in this trial
    std::vector<double> zb, nom;
    std::vector<int> cache_j;
    std::vector<double> cache_level;
    std::vector<double> cache_z;  // K per entry
};

// The boundaries (per analysis, Inf where not tested) of hypothesis j at
// `level` in trial `row`.
const double* boundary(const TestCall& c, TrialScratch& t, std::size_t row, int j, double level) {
    for (std::size_t e = 0; e < t.cache_j.size(); ++e) {
        if (t.cache_j[e] == j && t.cache_level[e] == level) return &t.cache_z[e * c.K];
    }
    int L = 0;
    const double D = c.planned[j * c.K + c.last[j]];
    for (int k = 0; k < c.K; ++k) {
        if (!c.tested[j * c.K + k]) continue;
        const std::size_t col = static_cast<std::size_t>(k) * c.m + j;
        const double z = c.z[row + col * c.n];
        if (std::isnan(z)) continue;
        const double d = static_cast<double>(c.events[row + col * c.n]);
        if (c.observed) {
            t.s[L] = k == c.last[j] ? 1.0 : std::min(d / D, 1.0);
            t.I[L] = d;
        } else {
            t.s[L] = c.planned[j * c.K + k] / D;
            t.I[L] = c.planned[j * c.K + k];
        }
        t.at[L++] = k;
    }
    t.recursion.boundaries(c.spending[j], level, t.s.data(), t.I.data(), L, t.zb.data(),
                           t.nom.data());
    const std::size_t e = t.cache_j.size();
    t.cache_j.push_back(j);
    t.cache_level.push_back(level);
    t.cache_z.resize((e + 1) * c.K, infinity);
    std::fill(t.cache_z.begin() + e * c.K, t.cache_z.end(), infinity);
    for (int l = 0; l < L; ++l) t.cache_z[e * c.K + t.at[l]] = t.zb[l];
    return &t.cache_z[e * c.K];
}

void test_trial(const TestCall& c, TrialScratch& t, std::size_t row) {
    t.cache_j.clear();
    t.cache_level.clear();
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
                    if (((state >> j) & 1u) == 0 || !c.tested[j * c.K + k]) continue;
                    const double z = c.z[row + (static_cast<std::size_t>(k) * m + j) * c.n];
                    if (std::isnan(z)) continue;
                    const double w =
                        c.weights[state + c.states * (static_cast<std::size_t>(g) * m + j)];
                    if (!(w > 0.0)) continue;
                    const double* b = boundary(c, t, row, j, c.alpha * w);
                    if (z > b[k]) hit |= std::uint32_t(1) << j;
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

Spending read_spending(double type, double parameter) {
    // The type is checked before it is made an int (NaN or a huge value
    // would not convert).
    if (!(type >= 1.0 && type <= 4.0) || type != std::floor(type)) {
        Rcpp::stop("spending must be a type in 1:4 and a finite parameter (rho > 0).");
    }
    Spending f{static_cast<int>(type), parameter};
    if (!valid_spending(f))
        Rcpp::stop("spending must be a type in 1:4 and a finite parameter (rho > 0).");
    return f;
}

void check_grid(int grid) {
    if (grid < 4 || grid > 1000) Rcpp::stop("grid must lie between 4 and 1000.");
}

}  // namespace

}  // namespace gs

Rcpp::List gs_boundary_sets(const Rcpp::NumericVector& spending, double level,
                            const Rcpp::NumericMatrix& fractions,
                            const Rcpp::NumericMatrix& information, int grid) {
    using namespace gs;
    if (spending.size() != 2) Rcpp::stop("spending must hold a type and a parameter.");
    const Spending f = read_spending(spending[0], spending[1]);
    if (!(level >= 0.0 && level < 1.0)) Rcpp::stop("level must lie in [0, 1).");
    check_grid(grid);
    const int K = fractions.nrow(), sets = fractions.ncol();
    if (information.nrow() != K || information.ncol() != sets)
        Rcpp::stop("information must have the dimensions of fractions.");
    for (R_xlen_t i = 0; i < fractions.size(); ++i) {
        if (!R_FINITE(fractions[i]) || !R_FINITE(information[i]) || !(information[i] > 0.0)) {
            Rcpp::stop("fractions and information must be finite, information > 0.");
        }
    }
    Rcpp::NumericMatrix z(allocate_matrix(REALSXP, K, sets));
    Rcpp::NumericMatrix nominal(allocate_matrix(REALSXP, K, sets));
    Recursion recursion(grid);
    for (int j = 0; j < sets; ++j) {
        recursion.boundaries(f, level, &fractions[static_cast<std::size_t>(j) * K],
                             &information[static_cast<std::size_t>(j) * K], K,
                             &z[static_cast<std::size_t>(j) * K],
                             &nominal[static_cast<std::size_t>(j) * K]);
    }
    return Rcpp::List::create(Rcpp::Named("z") = z, Rcpp::Named("nominal") = nominal);
}

Rcpp::List test_event_trials(const Rcpp::NumericMatrix& z, const Rcpp::IntegerMatrix& events,
                             const Rcpp::LogicalMatrix& tested, const Rcpp::NumericMatrix& spending,
                             const Rcpp::NumericVector& planned, const Rcpp::NumericMatrix& weights,
                             double alpha, int observed, int grid, int num_threads,
                             int grain_size) {
    using namespace gs;
    TestCall c;
    c.m = tested.nrow();
    c.K = tested.ncol();
    if (c.m < 1 || c.m > max_hypotheses || c.K < 1)
        Rcpp::stop("tested must be m x K with 1 <= m <= %d.", max_hypotheses);
    const std::size_t width = static_cast<std::size_t>(c.m) * c.K;
    if (static_cast<std::size_t>(z.ncol()) != width || events.ncol() != z.ncol() ||
        events.nrow() != z.nrow()) {
        Rcpp::stop("z and events must be n x (K * m) matrices.");
    }
    c.n = z.nrow();
    c.z = z.begin();
    c.events = events.begin();
    if (spending.nrow() != c.m || spending.ncol() != 2)
        Rcpp::stop("spending must be an m x 2 matrix.");
    if (static_cast<std::size_t>(planned.size()) != width)
        Rcpp::stop("planned must hold m x K numbers.");
    c.tested.assign(width, 0);
    c.planned.assign(width, 0.0);
    c.last.assign(c.m, -1);
    for (int j = 0; j < c.m; ++j) {
        c.spending.push_back(read_spending(spending(j, 0), spending(j, 1)));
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
    c.states = std::size_t(1) << c.m;
    if (static_cast<std::size_t>(weights.nrow()) != c.states || weights.ncol() < c.m ||
        weights.ncol() % c.m != 0) {
        Rcpp::stop("weights must have 2^m rows and m columns per graph.");
    }
    c.G = weights.ncol() / c.m;
    for (R_xlen_t i = 0; i < weights.size(); ++i) {
        if (!(weights[i] >= 0.0 && weights[i] <= 1.0)) Rcpp::stop("weights must lie in [0, 1].");
    }
    c.weights = weights.begin();
    if (!(alpha > 0.0 && alpha < 1.0)) Rcpp::stop("alpha must lie in (0, 1).");
    c.alpha = alpha;
    if (observed != 0 && observed != 1) Rcpp::stop("observed must be 0 or 1.");
    c.observed = observed == 1;
    check_grid(grid);
    c.grid = grid;
    check_num_threads(num_threads);
    if (static_cast<double>(c.n) * c.m * c.G > 2147483647.0)
        Rcpp::stop("too many trials and graphs.");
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
