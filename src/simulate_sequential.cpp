// Group sequential trials drawn, tested and counted in native code, on
// threads.
//
// A trial of K analyses and m hypotheses is one draw of K * m z statistics
// (trial_draws.h), analysis by analysis: value k * m + j is hypothesis j at
// analysis k. Each graph tests it with the graphical procedure for group
// sequential trials (as R/sequential_test.R defines it): the state is the
// set of hypotheses not yet rejected (bit j for hypothesis j); at analysis
// k every hypothesis j of the state whose p-value lies strictly below the
// nominal level of its boundary, nominal[state, j, k], is rejected, the
// state loses them, and the comparison is repeated at the same analysis
// until nothing more is rejected. The p-values are never formed: each
// nominal level is met through its cut points on the z scale
// (normal_cuts.h), which give the p-value's decision for every z.
//
// The nominal levels come from R, which computes the boundaries of a level
// once and only for the states that trials reach. So the routine gets the
// states known so far; a trial that reaches a state not given is left out
// of the counts and the state is reported as missing. R then computes the
// missing states and runs the same trials again: the draws and decisions
// are the same, so the second run repeats the first and goes further.
//
// The outcome of a trial under a graph is the analysis at which each
// hypothesis is rejected (0: never), `bits` bits per hypothesis; the joint
// outcome under every graph is counted (pattern_table.h). Counts are whole
// numbers and every trial is drawn and tested on its own, so the results
// are the same for any number of threads and any split into calls.

#define VARNEL_OPTIMIZE_GENERATOR
#include "varnel.h"

#include "limits.h"
#include "normal_cuts.h"
#include "trial_draws.h"
#include "trial_tally.h"
#include "trials_on_threads.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace varnel {
namespace sequential VARNEL_LIBRARY_LOCAL {

namespace {

using cuts::LevelCut;
using draws::TrialDesign;
using draws::TrialGenerator;
using patterns::PatternTable;
using patterns::TrialTally;

// The states given for the graphs: the cut points of state s of graph g
// at analysis k for hypothesis j at cuts[offset[g * states + s] + k * m + j]
// (offset -1 when the state is not given).
struct StateCuts {
    int m;
    int K;
    int graphs;
    std::size_t states;  // 2^m
    std::vector<long> offset;
    std::vector<LevelCut> cuts;

    const LevelCut* of(int g, std::uint32_t state, int k) const {
        const long o = offset[static_cast<std::size_t>(g) * states + state];
        return o < 0 ? nullptr
                     : &cuts[static_cast<std::size_t>(o) + static_cast<std::size_t>(k) * m];
    }
};

struct SequentialCall {
    TrialDesign design;  // K * m statistics per trial
    std::uint64_t first;
    std::size_t n;
    int bits;  // per hypothesis
    const StateCuts* states;
};

// What a thread keeps for the whole call: its tally (one trial's
// statistics and pattern at a time) and the states its trials found
// missing.
struct ThreadTally {
    explicit ThreadTally(const SequentialCall& call)
        : tally(call.design, static_cast<std::size_t>(call.design.m),
                static_cast<std::size_t>(call.states->m) * call.bits * call.states->graphs, 1),
          missing(call.states->states * call.states->graphs, 0) {}

    TrialTally tally;
    std::vector<char> missing;  // per graph and state
};

// Tests trial z with graph g, writing the analysis of each rejection into
// the key; false (and the state marked missing) when it reaches a state
// not given.
bool test_trial(const SequentialCall& call, int g, const double* z, ThreadTally& t) {
    const StateCuts& s = *call.states;
    const int m = s.m;
    std::uint32_t state = static_cast<std::uint32_t>(s.states - 1);
    for (int k = 0; k < s.K && state != 0; ++k) {
        const double* zk = z + static_cast<std::size_t>(k) * m;
        for (;;) {
            const LevelCut* cut = s.of(g, state, k);
            if (cut == nullptr) {
                t.missing[static_cast<std::size_t>(g) * s.states + state] = 1;
                return false;
            }
            const std::uint32_t hit = cuts::rejected_among<0>(zk, cut, m, state);
            if (hit == 0) break;
            state &= ~hit;
            for (int j = 0; j < m; ++j) {
                if (((hit >> j) & 1u) == 0) continue;
                const std::size_t b0 = (static_cast<std::size_t>(g) * m + j) * call.bits;
                const std::uint64_t value = static_cast<std::uint64_t>(k + 1);
                for (int b = 0; b < call.bits; ++b) {
                    if ((value >> b) & 1u) {
                        const std::size_t bit = b0 + b;
                        patterns::set_bit(t.tally.key.data(), bit);
                    }
                }
            }
            if (state == 0) break;
        }
    }
    return true;
}

// Trial i: drawn, tested with every graph, counted unless a graph met a
// state not given.
void run_trial(const SequentialCall& call, ThreadTally& t, std::size_t i) {
    TrialTally& tally = t.tally;
    tally.generator.statistics(call.first + i, tally.z.data(), 1);
    tally.clear_keys(1);
    bool counted = true;
    for (int g = 0; g < call.states->graphs && counted; ++g) {
        counted = test_trial(call, g, tally.z.data(), t);
    }
    if (counted) tally.table.add(tally.key.data(), 1);
}

int bits_for(int K) {
    int bits = 1;
    while ((1 << bits) <= K) ++bits;
    return bits;
}

// The cut points of the given states, from the nominal levels
// (2^m x m x K x graphs, column-major) and the states given (2^m x graphs).
void build_state_cuts(StateCuts& s, const Rcpp::NumericVector& nominal,
                      const Rcpp::LogicalMatrix& known) {
    const std::size_t per_state = static_cast<std::size_t>(s.m) * s.K;
    s.offset.assign(s.states * s.graphs, -1);
    std::size_t given = 0;
    for (R_xlen_t i = 0; i < known.size(); ++i) {
        if (known[i] == NA_LOGICAL) Rcpp::stop("known must not hold NA.");
        if (known[i]) ++given;
    }
    s.cuts.reserve(given * per_state);
    for (int g = 0; g < s.graphs; ++g) {
        for (std::size_t state = 0; state < s.states; ++state) {
            if (!known[static_cast<std::size_t>(g) * s.states + state]) continue;
            s.offset[static_cast<std::size_t>(g) * s.states + state] =
                static_cast<long>(s.cuts.size());
            for (int k = 0; k < s.K; ++k) {
                for (int j = 0; j < s.m; ++j) {
                    const std::size_t index =
                        state + s.states * (j + static_cast<std::size_t>(s.m) *
                                                    (k + static_cast<std::size_t>(s.K) * g));
                    const double level = nominal[index];
                    if (!R_FINITE(level) || level < 0.0)
                        Rcpp::stop("nominal levels must be finite and >= 0.");
                    s.cuts.push_back(cuts::level_cut(level));
                }
            }
        }
    }
}

}  // namespace

}  // namespace sequential

Rcpp::List simulate_sequential_patterns(const Rcpp::NumericVector& key, double first, int n,
                                        const Rcpp::NumericVector& mean,
                                        const Rcpp::NumericMatrix& root, int m,
                                        const Rcpp::NumericVector& nominal,
                                        const Rcpp::LogicalMatrix& known, int num_threads,
                                        int grain_size) {
    using namespace sequential;
    SequentialCall call;
    call.design = draws::trial_design(key, mean, root);
    call.first = draws::first_trial(first);
    if (n < 0) Rcpp::stop("n must be >= 0.");
    call.n = n;
    if (m < 1 || m > limits::max_sequential_hypotheses) {
        Rcpp::stop("m must lie between 1 and %d.", limits::max_sequential_hypotheses);
    }
    if (call.design.m % m != 0) Rcpp::stop("length(mean) must be a multiple of m.");
    StateCuts states;
    states.m = m;
    states.K = call.design.m / m;
    states.states = std::size_t(1) << m;
    if (static_cast<std::size_t>(known.nrow()) != states.states || known.ncol() < 1) {
        Rcpp::stop("known must have 2^m rows and a column per graph.");
    }
    states.graphs = known.ncol();
    const double cells = static_cast<double>(states.states) * m * states.K * states.graphs;
    if (static_cast<double>(nominal.size()) != cells)
        Rcpp::stop("nominal must hold 2^m x m x K x ncol(known) numbers.");
    call.bits = bits_for(states.K);
    const double width = static_cast<double>(m) * call.bits * states.graphs;
    if (width > limits::max_pattern_bits) Rcpp::stop("too many graphs.");
    check_num_threads(num_threads);
    build_state_cuts(states, nominal, known);
    call.states = &states;
    const std::size_t grain =
        grain_or_default(grain_size, default_grain(call.n, num_threads, 128.0 * states.K));

    ThreadStates<ThreadTally> threads;
    run_trials_on_threads(
        call.n, grain, num_threads, threads, [&] { return new ThreadTally(call); },
        [&](ThreadTally& t, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) run_trial(call, t, i);
        });

    const PatternTable total = patterns::total_of(threads, static_cast<std::size_t>(width));
    std::vector<char> missing(states.states * states.graphs, 0);
    threads.each([&](const ThreadTally& t) {
        for (std::size_t i = 0; i < missing.size(); ++i) missing[i] |= t.missing[i];
    });
    const Rcpp::List found =
        patterns::pattern_list(total, m * states.graphs, call.bits, INTSXP, "analysis");
    Rcpp::LogicalMatrix missed(
        allocate_matrix(LGLSXP, static_cast<int>(states.states), states.graphs));
    for (std::size_t i = 0; i < missing.size(); ++i) missed[i] = missing[i] ? TRUE : FALSE;
    return Rcpp::List::create(Rcpp::Named("analysis") = found["analysis"],
                              Rcpp::Named("counts") = found["counts"],
                              Rcpp::Named("missing") = missed);
}

}  // namespace varnel
