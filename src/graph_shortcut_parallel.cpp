// graph_shortcut_parallel(): the shortcut test of graph_shortcut.cpp on
// several threads, in tasks of trials (trials_on_threads.h). Every trial is
// tested on its own from the same levels and graph, so the result does not
// depend on the number of threads or the grain.

#define VARNEL_VECTORIZE_LOOPS
#include "varnel.h"

#include "graph_shortcut.h"
#include "state_tree.h"
#include "trial_scratch.h"
#include "trials_on_threads.h"

#include <algorithm>
#include <vector>

namespace varnel {
namespace shortcut VARNEL_LIBRARY_LOCAL {

namespace {

// Sets the elements of trials begin .. end - 1 in the result to FALSE.
void clear_trials(const ShortcutCall& call, std::size_t begin, std::size_t end) {
    for (int k = 0; k < call.m; ++k) {
        int* column = call.rejected + k * call.n_trials;
        std::fill(column + begin, column + end, 0);
    }
}

// What a thread keeps for the call: its scratch and its state tree (a tree
// pays off over many trials, and a thread runs many tasks).
struct ThreadState {
    explicit ThreadState(const ShortcutCall& call)
        : scratch(call.m), tree(call.alpha_w, call.G, call.m, state_tree_budget) {}
    TrialScratch scratch;
    StateTree tree;
};

// A trial costs up to m^3 cell updates, and about ten times that in all.
double trial_cost(int m) {
    const double dm = m;
    return 10.0 * dm * dm * dm;
}

// Runs the shortcut procedure on every trial of the call on up to
// num_threads threads, in tasks of `grain` trials; the result need not be
// cleared before: every task first sets its own trials to FALSE, so the
// result is cleared (and its pages touched) by the threads.
void run_trials_in_parallel(const ShortcutCall& call, std::size_t grain, int num_threads) {
    const TrialRangeProcedure run_trials = procedure_for(call.m);  // in the calling thread
    ThreadStates<ThreadState> states;
    run_trials_on_threads(
        call.n_trials, grain, num_threads, states, [&] { return new ThreadState(call); },
        [&](ThreadState& t, std::size_t begin, std::size_t end) {
            clear_trials(call, begin, end);
            run_trials(call, t.scratch, t.tree, begin, end);
        });
}

}  // namespace
}  // namespace shortcut

Rcpp::LogicalMatrix graph_shortcut_parallel(const Rcpp::NumericMatrix& pvals, double alpha,
                                            const Rcpp::NumericVector& w,
                                            const Rcpp::NumericMatrix& G, int num_threads,
                                            int grain_size) {
    using namespace shortcut;
    const int n = pvals.nrow();
    const int m = pvals.ncol();
    check_graph_dimensions(G, w, m);
    check_num_threads(num_threads);
    const std::vector<double> alpha_w = initial_levels(w, alpha);
    const std::size_t grain =
        grain_or_default(grain_size, default_grain(n, num_threads, trial_cost(m)));
    check_supported_size(m);

    Rcpp::LogicalMatrix rejected(allocate_matrix(LGLSXP, n, m));
    const ShortcutCall call{
        pvals.begin(), static_cast<std::size_t>(n), G.begin(), alpha_w.data(), m, rejected.begin()};
    run_trials_in_parallel(call, grain, num_threads);
    return rejected;
}

}  // namespace varnel
