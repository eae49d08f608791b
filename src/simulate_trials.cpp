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
// simulate_shortcut_counts() adds the same counts to a table kept natively
// between calls (an external pointer), so that a simulation of many chunks
// builds its R objects once, from the table of all its trials
// (shortcut_counts_list()), and its memory stays that of the distinct
// patterns however many trials it counts.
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

namespace simulate {
namespace {

// The call's graphs checked and the trials drawn, tested and counted on
// threads: the patterns of trials first .. first + n - 1, added up over the
// threads.
PatternTable count_shortcut_patterns(const Rcpp::NumericVector& key, double first, int n,
                                     const Rcpp::NumericVector& mean,
                                     const Rcpp::NumericMatrix& root, double alpha,
                                     const Rcpp::NumericMatrix& w, const Rcpp::NumericVector& G,
                                     int num_threads, int grain_size) {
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
    return patterns::total_of(states, static_cast<std::size_t>(bits));
}

// Counts kept between calls: a PatternTable behind an external pointer
// tagged with this symbol, freed by R's collector.
SEXP counts_tag() { return Rf_install("varnel_pattern_counts"); }

void free_counts(SEXP table) {
    delete static_cast<PatternTable*>(R_ExternalPtrAddr(table));
    R_ClearExternalPtr(table);
}

// The table behind `table` (an external pointer made by
// simulate_shortcut_counts()), or an error.
PatternTable& counts_of(SEXP table) {
    if (TYPEOF(table) != EXTPTRSXP || R_ExternalPtrTag(table) != counts_tag()) {
        Rcpp::stop("table must be a table of pattern counts.");
    }
    PatternTable* counts = static_cast<PatternTable*>(R_ExternalPtrAddr(table));
    if (counts == nullptr) Rcpp::stop("table is no longer valid (a saved table is not restored).");
    return *counts;
}

// A new external pointer owning `counts`.
SEXP new_counts(PatternTable&& counts) {
    std::unique_ptr<PatternTable> owned(new PatternTable(std::move(counts)));
    SEXP table = call_r_safely([]() -> SEXP {
        SEXP out = PROTECT(R_MakeExternalPtr(nullptr, counts_tag(), R_NilValue));
        R_RegisterCFinalizerEx(out, free_counts, TRUE);
        UNPROTECT(1);
        return out;
    });
    R_SetExternalPtrAddr(table, owned.release());
    return table;
}

}  // namespace
}  // namespace simulate

Rcpp::List simulate_shortcut_patterns(const Rcpp::NumericVector& key, double first, int n,
                                      const Rcpp::NumericVector& mean,
                                      const Rcpp::NumericMatrix& root, double alpha,
                                      const Rcpp::NumericMatrix& w, const Rcpp::NumericVector& G,
                                      int num_threads, int grain_size) {
    const patterns::PatternTable total =
        simulate::count_shortcut_patterns(key, first, n, mean, root, alpha, w, G, num_threads,
                                          grain_size);
    return patterns::pattern_list(total, static_cast<int>(total.bits()), 1, LGLSXP, "patterns");
}

SEXP simulate_shortcut_counts(SEXP table, const Rcpp::NumericVector& key, double first, int n,
                              const Rcpp::NumericVector& mean, const Rcpp::NumericMatrix& root,
                              double alpha, const Rcpp::NumericMatrix& w,
                              const Rcpp::NumericVector& G, int num_threads, int grain_size) {
    using namespace simulate;
    PatternTable* into = Rf_isNull(table) ? nullptr : &counts_of(table);
    PatternTable counts =
        count_shortcut_patterns(key, first, n, mean, root, alpha, w, G, num_threads, grain_size);
    if (into == nullptr) return new_counts(std::move(counts));
    if (into->bits() != counts.bits()) {
        Rcpp::stop("table counts patterns of %d bits, not m * ncol(w) = %d.",
                   static_cast<int>(into->bits()), static_cast<int>(counts.bits()));
    }
    into->add(counts);
    return table;
}

Rcpp::List shortcut_counts_list(SEXP table) {
    const patterns::PatternTable& counts = simulate::counts_of(table);
    return patterns::pattern_list(counts, static_cast<int>(counts.bits()), 1, LGLSXP, "patterns");
}

}  // namespace varnel
