// Adjusted p-values of the shortcut test (Bretz et al. 2009, Algorithm 2)
// for every trial (a row of the p-value matrix), with the order of the
// steps, on several threads.
//
// A trial starts from the weights w and the transition matrix G and takes m
// steps. At each step it picks, among the hypotheses left, the first one
// with the smallest ratio p / w (a missing p-value counts as Inf, and so does
// a ratio that is not a number: 0 / 0, or one made of NA or NaN inputs);
// when every ratio left is Inf (or -Inf) it picks the first hypothesis left
// instead. The largest ratio so far, capped at 1, is the
// adjusted p-value of the picked hypothesis. The picked hypothesis j is then
// deleted from the graph by the package's graph update (graph_update.h, the
// rule of the shortcut test), every cell computed, those of hypotheses
// deleted before included; these are the operations, in the same order, of
// the row-wise R code of graph_delete() (delete_rows() in R/graph_delete.R),
// so the results agree with it bit for bit.
//
// Each trial is computed on its own from the same inputs, so the result does
// not depend on the number of threads or the chunk size (trials_on_threads.h).

#define VARNEL_VECTORIZE_LOOPS
#include "varnel.h"

#include "graph_update.h"
#include "limits.h"
#include "trial_scratch.h"
#include "trials_on_threads.h"

#include <cmath>
#include <limits>
#include <vector>

namespace varnel {
namespace adjusted VARNEL_LIBRARY_LOCAL {

namespace {

// One call: read-only inputs and the result, which each trial writes in its
// own row.
struct AdjustedCall {
    const double* pvals;  // n_trials x m, column-major
    std::size_t n_trials;
    const double* w;  // m
    const double* G;  // m x m, column-major
    int m;
    double* adjusted;  // n_trials x m, column-major
    int* sequence;     // n_trials x m, column-major, 1-based
};

// The steps of trial t.
void run_trial(const AdjustedCall& call, TrialScratch& s, std::size_t t) {
    const int m = call.m;
    const std::size_t n = call.n_trials;
    const double inf = std::numeric_limits<double>::infinity();
    double* p = s.p.data();
    double* w = s.levels.data();
    char* left = s.left.data();
    for (int k = 0; k < m; ++k) {
        const double value = call.pvals[t + k * n];
        p[k] = std::isnan(value) ? inf : value;
        w[k] = call.w[k];
        left[k] = 1;
    }
    std::copy(call.G, call.G + static_cast<std::size_t>(m) * m, s.rows.begin());
    double largest = 0.0;
    for (int step = 0; step < m; ++step) {
        // The first smallest ratio over all hypotheses, those picked before
        // counting as Inf.
        int j = 0;
        double smallest = 0.0;
        for (int k = 0; k < m; ++k) {
            double r = inf;
            if (left[k]) {
                r = p[k] / w[k];
                if (std::isnan(r)) r = inf;
            }
            if (k == 0 || r < smallest) {
                smallest = r;
                j = k;
            }
        }
        if (!std::isfinite(smallest)) {
            j = 0;
            while (!left[j]) ++j;
        }
        if (smallest > largest) largest = smallest;
        call.adjusted[t + j * n] = 1.0 < largest ? 1.0 : largest;
        call.sequence[t + step * n] = j + 1;
        left[j] = 0;
        if (step == m - 1) break;
        shortcut::pass_level_full(w, s.rows.data(), j, m);
        w[j] = 0.0;
        shortcut::update_graph_full(s.rows.data(), s.next.data(), j, m);
        s.rows.swap(s.next);
    }
    for (int k = 0; k < m; ++k) {
        if (std::isnan(call.pvals[t + k * n])) call.adjusted[t + k * n] = NA_REAL;
    }
}

// A trial costs about m^3 cell updates.
double trial_cost(int m) {
    const double dm = m;
    return dm * dm * dm;
}

}  // namespace
}  // namespace adjusted

Rcpp::List graph_shortcut_adjusted(const Rcpp::NumericMatrix& pvals, const Rcpp::NumericVector& w,
                                   const Rcpp::NumericMatrix& G, int num_threads, int grain_size) {
    using namespace adjusted;
    const int n = pvals.nrow();
    const int m = pvals.ncol();
    if (G.nrow() != m || G.ncol() != m) {
        Rcpp::stop("G must be an m x m matrix matching ncol(pvals).");
    }
    if (w.size() != m) Rcpp::stop("w must have length equal to ncol(pvals).");
    check_num_threads(num_threads);
    const std::size_t grain =
        grain_or_default(grain_size, default_grain(n, num_threads, trial_cost(m)));
    if (m > limits::max_hypotheses) {
        Rcpp::stop("pvals has %d columns; the adjusted p-values support at most %d "
                   "hypotheses (m * m must stay below 2^31).",
                   m, limits::max_hypotheses);
    }

    Rcpp::NumericMatrix adjusted(allocate_matrix(REALSXP, n, m));
    Rcpp::IntegerMatrix sequence(allocate_matrix(INTSXP, n, m));
    const AdjustedCall call{
        pvals.begin(),   static_cast<std::size_t>(n), w.begin(), G.begin(), m, adjusted.begin(),
        sequence.begin()};
    if (n > 0 && m > 0) {
        ThreadStates<TrialScratch> scratch;
        run_trials_on_threads(
            call.n_trials, grain, num_threads, scratch, [&] { return new TrialScratch(m, 2); },
            [&](TrialScratch& s, std::size_t begin, std::size_t end) {
                for (std::size_t t = begin; t < end; ++t) run_trial(call, s, t);
            });
    }
    return Rcpp::List(named_pair("adjusted", adjusted, "sequence", sequence));
}

}  // namespace varnel
