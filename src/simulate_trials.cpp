// Simulated trials drawn, tested and tallied in native code, on threads.
//
// simulate_normal_trials() draws trials (trial_draws.h) and returns their z
// statistics or p-values, for tests whose code runs in R (the closure test)
// and for the search of graph_optimize(). simulate_shortcut_patterns()
// draws trials, tests each with the shortcut procedure of every graph on
// the z scale (shortcut_z.h: the decisions of graph_shortcut.cpp on the
// p-values, with its state trees and its steps beyond them) and
// counts the distinct joint rejection patterns (pattern_table.h): a chunk of
// a million trials comes back as a few hundred patterns and their counts.
//
// Trial t of a call is trial first + t of the simulation, and its numbers
// depend on the key and that index only; each trial is tested on its own
// and the counts are whole numbers. So the results are the same, bit for
// bit, for any number of threads, any grain and any split into calls.
//
// Worker threads make no R call but R's qnorm and pnorm (see
// trial_draws.h): their storage is allocated in the thread, a failed
// allocation is reported after the loop, and the results are built on the
// calling thread.

#define VARNEL_OPTIMIZE_GENERATOR
#include "varnel.h"

#include "graph_shortcut.h"
#include "limits.h"
#include "shortcut_z.h"
#include "trial_draws.h"
#include "trial_tally.h"
#include "trials_on_threads.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace varnel {
namespace simulate VARNEL_LIBRARY_LOCAL {

namespace {

using draws::TrialDesign;
using draws::TrialGenerator;
using limits::batch_trials;
using patterns::PatternTable;
using patterns::TrialTally;

void check_count(int n) {
    if (n < 0) Rcpp::stop("n must be >= 0.");
}

// Drawing a trial costs about as much as testing it with a small graph.
const double draw_cost = 128.0;

// Draws: z statistics or p-values of trials first .. first + n - 1 into
// out (n x m, column-major), on threads.
void draw_trials(const TrialDesign& design, std::uint64_t first, std::size_t n, bool pvalues,
                 double* out, std::size_t grain, int num_threads) {
    ThreadStates<TrialGenerator> generators;
    run_trials_on_threads(
        n, grain, num_threads, generators, [&] { return new TrialGenerator(design); },
        [&](TrialGenerator& generator, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (pvalues) {
                    generator.pvalues(first + i, out + i, n);
                } else {
                    generator.statistics(first + i, out + i, n);
                }
            }
        });
}

// One call of the pattern routine: the trials, and the graphs (weights and
// transitions of graph g at g * m and g * m * m).
struct PatternCall {
    TrialDesign design;
    std::uint64_t first;
    std::size_t n;
    int m;
    int graphs;
    const double* G;              // m x m x graphs
    std::vector<double> alpha_w;  // m x graphs: alpha * w
    shortcut::ZBatchProcedure run_z;
};

// What a thread keeps for the whole call: its tally (a batch of z
// statistics, a trial's m values together) and each graph's procedure with
// its state tree.
struct ThreadTally {
    explicit ThreadTally(const PatternCall& call)
        : tally(call.design, batch_trials * call.m, static_cast<std::size_t>(call.m) * call.graphs,
                batch_trials) {
        const std::size_t mm = static_cast<std::size_t>(call.m) * call.m;
        for (int g = 0; g < call.graphs; ++g) {
            procedures.emplace_back(new shortcut::ZProcedure(call.alpha_w.data() + g * call.m,
                                                             call.G + g * mm, call.m,
                                                             shortcut::state_tree_budget));
        }
    }

    TrialTally tally;
    std::vector<std::unique_ptr<shortcut::ZProcedure>> procedures;
};

// Trials begin .. end - 1: drawn, tested with every graph, counted.
void run_batch(const PatternCall& call, ThreadTally& t, std::size_t begin, std::size_t end) {
    TrialTally& tally = t.tally;
    const std::size_t nb = end - begin;
    const std::size_t m = static_cast<std::size_t>(call.m);
    const std::size_t words = tally.table.words();
    for (std::size_t i = 0; i < nb; ++i) {
        tally.generator.statistics(call.first + begin + i, tally.z.data() + i * m, 1);
    }
    tally.clear_keys(nb);
    for (int g = 0; g < call.graphs && m > 0; ++g) {
        call.run_z(*t.procedures[g], tally.z.data(), nb, tally.key.data(), words, g * m);
    }
    for (std::size_t i = 0; i < nb; ++i) tally.table.add(&tally.key[i * words], 1);
}

}  // namespace

}  // namespace simulate

Rcpp::NumericMatrix simulate_normal_trials(const Rcpp::NumericVector& key, double first, int n,
                                           const Rcpp::NumericVector& mean,
                                           const Rcpp::NumericMatrix& root, int pvalues,
                                           int num_threads, int grain_size) {
    using namespace simulate;
    const TrialDesign design = draws::trial_design(key, mean, root);
    const std::uint64_t first_index = draws::first_trial(first);
    check_count(n);
    check_num_threads(num_threads);
    const std::size_t grain =
        grain_or_default(grain_size, default_grain(n, num_threads, draw_cost));
    Rcpp::NumericMatrix out(allocate_matrix(REALSXP, n, design.m));
    draw_trials(design, first_index, n, pvalues != 0, out.begin(), grain, num_threads);
    return out;
}

Rcpp::List simulate_shortcut_patterns(const Rcpp::NumericVector& key, double first, int n,
                                      const Rcpp::NumericVector& mean,
                                      const Rcpp::NumericMatrix& root, double alpha,
                                      const Rcpp::NumericMatrix& w, const Rcpp::NumericVector& G,
                                      int num_threads, int grain_size) {
    using namespace simulate;
    PatternCall call;
    call.design = draws::trial_design(key, mean, root);
    call.first = draws::first_trial(first);
    check_count(n);
    call.n = n;
    call.m = call.design.m;
    if (call.m > limits::max_hypotheses) {
        Rcpp::stop("At most %d hypotheses are supported.", limits::max_hypotheses);
    }
    if (w.nrow() != call.m) Rcpp::stop("w must be an m x g matrix, m = length(mean).");
    call.graphs = w.ncol();
    const double bits = static_cast<double>(call.m) * call.graphs;
    if (bits > limits::max_pattern_bits) Rcpp::stop("m * ncol(w) must stay below 2^31.");
    const double cells = static_cast<double>(call.m) * call.m * call.graphs;
    if (static_cast<double>(G.size()) != cells) Rcpp::stop("G must hold m x m x ncol(w) numbers.");
    check_num_threads(num_threads);
    const std::size_t grain =
        grain_or_default(grain_size, default_grain(n, num_threads, draw_cost));
    call.G = G.begin();
    call.alpha_w.resize(w.size());
    for (R_xlen_t i = 0; i < w.size(); ++i) call.alpha_w[i] = w[i] * alpha;
    call.run_z = shortcut::z_procedure_for(call.m);

    ThreadStates<ThreadTally> states;
    run_trials_on_threads(
        call.n, grain, num_threads, states, [&] { return new ThreadTally(call); },
        [&](ThreadTally& t, std::size_t begin, std::size_t end) {
            for (std::size_t start = begin; start < end; start += batch_trials) {
                run_batch(call, t, start, std::min(end, start + batch_trials));
            }
        });

    const std::size_t width = static_cast<std::size_t>(bits);
    const PatternTable total = patterns::total_of(states, width);
    return patterns::pattern_list(total, static_cast<int>(width), 1, LGLSXP, "patterns");
}

}  // namespace varnel
