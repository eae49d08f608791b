// The shortcut test on several threads: the worker that runs the per-trial
// procedure of graph_shortcut.cpp over chunks of trials, and the rules for
// the number of threads and the chunk size (grain). Every trial is tested on
// its own from the same levels and graph, so the result does not depend on
// either.

#define VARNEL_VECTORIZE_LOOPS
#include "varnel.h"

#include "graph_shortcut.h"
#include "state_tree.h"
#include "thread_pool.h"

#include <RcppParallel.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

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

// The state trees of the threads of one call. A tree pays off over many
// trials, and a thread runs many chunks, so with oneTBB each thread keeps
// one tree for the whole call (created on its first chunk, released when
// the call returns); otherwise each chunk has its own.
class ThreadStateTrees {
#if RCPP_PARALLEL_USE_TBB
public:
    // The calling thread's tree; the reference stays valid for the call.
    StateTree& local(const ShortcutCall& call) {
        std::unique_ptr<StateTree>& tree = trees_.local();
        if (!tree) tree.reset(new StateTree(call.alpha_w, call.G, call.m, state_tree_budget));
        return *tree;
    }

private:
    tbb::enumerable_thread_specific<std::unique_ptr<StateTree>> trees_;
#endif
};

struct ShortcutWorker : public RcppParallel::Worker {
    const ShortcutCall& call;
    const TrialRangeProcedure run_trials;  // chosen once, in the calling thread
    ThreadStateTrees trees;
    // Set when a chunk could not allocate its working storage; the calling
    // thread reports it after the loop, since no R call is allowed here.
    std::atomic<bool> out_of_memory;

    explicit ShortcutWorker(const ShortcutCall& call_)
        : call(call_), run_trials(procedure_for(call_.m)), out_of_memory(false) {}

    void operator()(std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        try {
            TrialScratch scratch(call.m);
#if RCPP_PARALLEL_USE_TBB
            StateTree& tree = trees.local(call);
#else
            StateTree tree(call.alpha_w, call.G, call.m, state_tree_budget);
#endif
            clear_trials(call, begin, end);
            run_trials(call, scratch, tree, begin, end);
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true);
        }
    }
};

}  // namespace

// A chunk should cost about 100000 cell updates (a trial costs up to m^3),
// hold at most a quarter of one thread's share of the trials, and never more
// than 10000 trials.
std::size_t default_grain(std::size_t n_trials, int m, int num_threads) {
    std::size_t by_cost = 1;
    if (m > 0) {
        const double dm = m;
        by_cost = static_cast<std::size_t>(100000.0 / (dm * dm * dm));
        if (by_cost == 0) by_cost = 1;
    }
    std::size_t by_share = n_trials / (4 * static_cast<std::size_t>(num_threads));
    if (by_share == 0) by_share = 1;
    if (by_share > 10000) by_share = 10000;
    return std::min(by_cost, by_share);
}

void run_trials_in_parallel(const ShortcutCall& call, std::size_t grain, int num_threads) {
    ShortcutWorker worker(call);
    RcppParallel::parallelFor(0, call.n_trials, worker, grain, threads_to_request(num_threads));
    if (worker.out_of_memory.load()) throw std::bad_alloc();
}

}  // namespace shortcut
}  // namespace varnel
