// What the two sources of the shortcut test share: graph_shortcut.cpp (the
// per-trial procedure and the entry points) and graph_shortcut_parallel.cpp
// (the worker that runs it on threads, and the thread and grain rules).
//
// A trial is a row of the p-value matrix, and the same row of the result;
// "row" on its own always means a row of a transition matrix.

#ifndef VARNEL_GRAPH_SHORTCUT_H
#define VARNEL_GRAPH_SHORTCUT_H

#include "varnel.h"

#include <cstddef>
#include <vector>

namespace varnel {
namespace shortcut VARNEL_LIBRARY_LOCAL {

class StateTree;

// One call: its read-only inputs and its result, which the trials write
// (each trial its own elements, so threads never write the same one).
struct ShortcutCall {
    const double* pvals;  // n_trials x m, column-major
    std::size_t n_trials;
    const double* G;        // m x m, column-major
    const double* alpha_w;  // alpha * w
    int m;
    int* rejected;  // n_trials x m, column-major: TRUE where rejected
};

// Working storage of one thread, reused from trial to trial.
struct TrialScratch {
    explicit TrialScratch(int m)
        : p(m), levels(m), rows(static_cast<std::size_t>(m) * m), hypotheses(m) {}
    std::vector<double> p;        // the trial's p-values
    std::vector<double> levels;   // its current levels
    std::vector<double> rows;     // the transition rows it keeps, m each
    std::vector<int> hypotheses;  // the hypotheses of those rows
};

// Runs the shortcut procedure on trials begin .. end - 1 of the call, whose
// elements of the result must be FALSE before.
typedef void (*TrialRangeProcedure)(const ShortcutCall& call, TrialScratch& scratch,
                                    StateTree& tree, std::size_t begin, std::size_t end);

// The procedure for m hypotheses, chosen in the calling thread (it reads
// the environment): unrolled up to 16, and built for AVX2 where available.
TrialRangeProcedure procedure_for(int m);

// Trials per chunk when the caller gives no grain.
std::size_t default_grain(std::size_t n_trials, int m, int num_threads);

// Runs the shortcut procedure on every trial of the call on up to
// num_threads threads, in chunks of `grain` trials; the result need not be
// cleared before.
void run_trials_in_parallel(const ShortcutCall& call, std::size_t grain, int num_threads);

}  // namespace shortcut
}  // namespace varnel

#endif
