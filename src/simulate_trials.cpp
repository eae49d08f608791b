// Simulated trials drawn, tested and tallied in native code, on threads.
//
// simulate_normal_trials() draws trials (trial_draws.h) and returns their z
// statistics or p-values, for tests whose code runs in R (the closure test)
// and for the search of graph_optimize(). simulate_shortcut_patterns()
// draws trials, tests each with the shortcut procedure of every graph (the
// per-trial procedure of graph_shortcut.cpp, with its state trees) and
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
#include "pattern_table.h"
#include "thread_pool.h"
#include "shortcut_z.h"
#include "trial_draws.h"

#include <RcppParallel.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#if !RCPP_PARALLEL_USE_TBB
#error "simulate_trials.cpp needs RcppParallel with oneTBB (see Makevars)."
#endif

namespace varnel {
namespace simulate VARNEL_LIBRARY_LOCAL {

namespace {

using draws::TrialDesign;
using draws::TrialGenerator;
using patterns::PatternTable;

// Trials drawn and tested together by a thread: the p-values of a batch
// stay in the first-level cache between the draw and the tests.
const std::size_t batch_trials = 128;

// m * m must stay below 2^31, as for the shortcut test.
const int max_hypotheses = 46340;

void check_count(int n) {
    if (n < 0) Rcpp::stop("n must be >= 0.");
}

// Draws: z statistics or p-values of trials first .. first + n - 1.
struct DrawWorker : public RcppParallel::Worker {
    const TrialDesign& design;
    const std::uint64_t first;
    const std::size_t n;
    const bool pvalues;
    double* out;  // n x m, column-major
    std::atomic<bool> out_of_memory;

    DrawWorker(const TrialDesign& design_, std::uint64_t first_, std::size_t n_, bool pvalues_,
               double* out_)
        : design(design_), first(first_), n(n_), pvalues(pvalues_), out(out_), out_of_memory(false) {}

    void operator()(std::size_t begin, std::size_t end) {
        try {
            TrialGenerator generator(design);
            for (std::size_t i = begin; i < end; ++i) {
                if (pvalues) {
                    generator.pvalues(first + i, out + i, n);
                } else {
                    generator.statistics(first + i, out + i, n);
                }
            }
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true);
        }
    }
};

// One call of the pattern routine: the trials, and the graphs (weights and
// transitions of graph g at g * m and g * m * m).
struct PatternCall {
    TrialDesign design;
    std::uint64_t first;
    std::size_t n;
    int m;
    int graphs;
    const double* G;             // m x m x graphs
    std::vector<double> alpha_w;  // m x graphs: alpha * w
    shortcut::TrialRangeProcedure run_trials;
    shortcut::ZBatchProcedure run_z;
};

// What a thread keeps for the whole call: its generator, a batch of z
// statistics (a trial's m values together), each graph's procedure with its
// state tree, and its pattern counts.
struct ThreadTally {
    explicit ThreadTally(const PatternCall& call)
        : generator(call.design), z(batch_trials * call.m),
          table(static_cast<std::size_t>(call.m) * call.graphs),
          keys(batch_trials * table.words()) {
        const std::size_t mm = static_cast<std::size_t>(call.m) * call.m;
        for (int g = 0; g < call.graphs; ++g) {
            procedures.emplace_back(new shortcut::ZProcedure(call.alpha_w.data() + g * call.m,
                                                             call.G + g * mm, call.m, call.run_trials));
        }
    }

    TrialGenerator generator;
    std::vector<double> z;
    std::vector<std::unique_ptr<shortcut::ZProcedure>> procedures;
    PatternTable table;
    std::vector<std::uint64_t> keys;  // batch_trials x words
};

struct PatternWorker : public RcppParallel::Worker {
    const PatternCall& call;
    tbb::enumerable_thread_specific<std::unique_ptr<ThreadTally>> tallies;
    std::atomic<bool> out_of_memory;

    explicit PatternWorker(const PatternCall& call_) : call(call_), out_of_memory(false) {}

    void operator()(std::size_t begin, std::size_t end) {
        try {
            std::unique_ptr<ThreadTally>& local = tallies.local();
            if (!local) local.reset(new ThreadTally(call));
            for (std::size_t start = begin; start < end; start += batch_trials) {
                run_batch(*local, start, std::min(end, start + batch_trials));
            }
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true);
        }
    }

    // Trials begin .. end - 1: drawn, tested with every graph, counted.
    void run_batch(ThreadTally& t, std::size_t begin, std::size_t end) {
        const std::size_t nb = end - begin;
        const std::size_t m = static_cast<std::size_t>(call.m);
        const std::size_t words = t.table.words();
        for (std::size_t i = 0; i < nb; ++i) t.generator.statistics(call.first + begin + i, t.z.data() + i * m, 1);
        std::fill(t.keys.begin(), t.keys.begin() + nb * words, 0);
        for (int g = 0; g < call.graphs && m > 0; ++g) {
            call.run_z(*t.procedures[g], t.z.data(), nb, t.keys.data(), words, g * m);
        }
        for (std::size_t i = 0; i < nb; ++i) t.table.add(&t.keys[i * words], 1);
    }
};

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
    const std::size_t grain = grain_or_default(grain_size, drawn_trials_grain(n, num_threads));
    Rcpp::NumericMatrix out(allocate_matrix(REALSXP, n, design.m));
    DrawWorker worker(design, first_index, n, pvalues != 0, out.begin());
    RcppParallel::parallelFor(0, n, worker, grain, threads_to_request(num_threads));
    if (worker.out_of_memory.load()) throw std::bad_alloc();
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
    if (call.m > max_hypotheses) Rcpp::stop("At most %d hypotheses are supported.", max_hypotheses);
    if (w.nrow() != call.m) Rcpp::stop("w must be an m x g matrix, m = length(mean).");
    call.graphs = w.ncol();
    const double bits = static_cast<double>(call.m) * call.graphs;
    if (bits > 2147483647.0) Rcpp::stop("m * ncol(w) must stay below 2^31.");
    const double cells = static_cast<double>(call.m) * call.m * call.graphs;
    if (static_cast<double>(G.size()) != cells) Rcpp::stop("G must hold m x m x ncol(w) numbers.");
    check_num_threads(num_threads);
    const std::size_t grain = grain_or_default(grain_size, drawn_trials_grain(n, num_threads));
    call.G = G.begin();
    call.alpha_w.resize(w.size());
    for (R_xlen_t i = 0; i < w.size(); ++i) call.alpha_w[i] = w[i] * alpha;
    call.run_trials = shortcut::procedure_for(call.m);
    call.run_z = shortcut::z_procedure_for(call.m);

    PatternWorker worker(call);
    RcppParallel::parallelFor(0, call.n, worker, grain, threads_to_request(num_threads));
    if (worker.out_of_memory.load()) throw std::bad_alloc();

    // The threads' counts added up in the calling thread.
    const std::size_t width = static_cast<std::size_t>(bits);
    PatternTable total(width);
    for (const std::unique_ptr<ThreadTally>& t : worker.tallies) {
        if (t) total.add(t->table);
    }
    const std::vector<std::size_t> slots = total.sorted_slots();
    const int rows = static_cast<int>(slots.size());
    Rcpp::LogicalMatrix patterns(allocate_matrix(LGLSXP, rows, static_cast<int>(width)));
    Rcpp::NumericVector counts(call_r_safely([&]() -> SEXP { return Rf_allocVector(REALSXP, rows); }));
    for (int r = 0; r < rows; ++r) {
        counts[r] = static_cast<double>(total.count(slots[r]));
        for (std::size_t b = 0; b < width; ++b) {
            patterns[r + b * static_cast<std::size_t>(rows)] = total.bit(slots[r], b);
        }
    }
    return Rcpp::List::create(Rcpp::Named("patterns") = patterns, Rcpp::Named("counts") = counts);
}

}  // namespace varnel
