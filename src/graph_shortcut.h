// What the sources of the shortcut test share: graph_shortcut.cpp (the
// per-trial procedure and graph_shortcut()), graph_shortcut_parallel.cpp
// (graph_shortcut_parallel(): the procedure on threads) and the simulations
// (shortcut_z.h).
//
// A trial is a row of the p-value matrix, and the same row of the result;
// "row" on its own always means a row of a transition matrix.

#ifndef VARNEL_GRAPH_SHORTCUT_H
#define VARNEL_GRAPH_SHORTCUT_H

#include "varnel.h"

#include "trial_scratch.h"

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

// Runs the shortcut procedure on trials begin .. end - 1 of the call, whose
// elements of the result must be FALSE before.
typedef void (*TrialRangeProcedure)(const ShortcutCall& call, TrialScratch& scratch,
                                    StateTree& tree, std::size_t begin, std::size_t end);

// The procedure for m hypotheses, chosen in the calling thread (it reads
// the environment): unrolled up to 16, and built for AVX2 where available.
TrialRangeProcedure procedure_for(int m);

// The checks of the arguments both entry points share.
void check_graph_dimensions(const Rcpp::NumericMatrix& G, const Rcpp::NumericVector& w, int m);
void check_supported_size(int m);

// alpha * w, the levels a trial starts from.
std::vector<double> initial_levels(const Rcpp::NumericVector& w, double alpha);

}  // namespace shortcut
}  // namespace varnel

#endif
