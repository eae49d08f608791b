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
// deleted from the graph:
//
//   w(l)    <- w(l) + w(j) * G(j, l)                 for every l, j included,
//                                                    w(j) the value before
//   d(i)     = 1 - G(i, j) * G(j, i)
//   G'(i, l) = (G(i, l) + G(i, j) * G(j, l)) / d(i)  for every i and l
//
// with G'(i, l) = 0 on the diagonal, on the rows with d(i) <= 0, and on row
// and column j; then w(j) <- 0. Every cell is computed, those of hypotheses
// deleted before included. Every product, sum and quotient is rounded on its
// own, in this order: these are the operations, in the same order, of the
// row-wise R code of graph_delete() (delete_rows() in R/graph_test.R), so
// the results agree with it bit for bit.
//
// Each trial is computed on its own from the same inputs, so the result does
// not depend on the number of threads or the chunk size. Worker threads make
// no R call: the result is allocated before and a failed allocation of
// working storage is reported after the loop.

#define VARNEL_VECTORIZE_LOOPS
#include "varnel.h"
#include "thread_pool.h"

#include <RcppParallel.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

namespace varnel {
namespace adjusted VARNEL_LIBRARY_LOCAL {

namespace {

// m * m must stay below 2^31, as for the shortcut test.
const int max_hypotheses = 46340;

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

// Working storage of one chunk, reused from trial to trial.
struct TrialScratch {
    explicit TrialScratch(int m)
        : p(m), w(m), g(static_cast<std::size_t>(m) * m), to_j(m), from_j(m), d(m), left(m) {}
    std::vector<double> p;       // the trial's p-values, NA as Inf
    std::vector<double> w;       // its current weights
    std::vector<double> g;       // its current transitions
    std::vector<double> to_j;    // column j of g before the deletion
    std::vector<double> from_j;  // row j of g before the deletion
    std::vector<double> d;       // the denominators of the rows
    std::vector<char> left;      // hypotheses not yet picked
};

// The weight update: w(j) read once, before the loop.
void pass_weight_on(double* VARNEL_RESTRICT w, const double* VARNEL_RESTRICT from_j, int j,
                    int m) {
    const double w_j = w[j];
    for (int l = 0; l < m; ++l) w[l] = w[l] + w_j * from_j[l];
    w[j] = 0.0;
}

// Column l of G', in place: every row by the formula.
void update_column(double* VARNEL_RESTRICT column, const double* VARNEL_RESTRICT to_j,
                   double from_jl, const double* VARNEL_RESTRICT d, int m) {
    for (int i = 0; i < m; ++i) column[i] = (column[i] + to_j[i] * from_jl) / d[i];
}

// G' in place, then the zeros: rows with d(i) <= 0, the diagonal, row and
// column j.
void delete_hypothesis(TrialScratch& s, int j, int m) {
    const std::size_t sm = m;
    double* g = s.g.data();
    double* to_j = s.to_j.data();
    double* from_j = s.from_j.data();
    double* d = s.d.data();
    for (int x = 0; x < m; ++x) {
        to_j[x] = g[x + j * sm];
        from_j[x] = g[j + x * sm];
    }
    pass_weight_on(s.w.data(), from_j, j, m);
    bool any_nonpositive = false;
    for (int i = 0; i < m; ++i) {
        d[i] = 1.0 - to_j[i] * from_j[i];
        any_nonpositive |= d[i] <= 0.0;
    }
    for (int l = 0; l < m; ++l) update_column(g + l * sm, to_j, from_j[l], d, m);
    if (any_nonpositive) {
        for (int i = 0; i < m; ++i) {
            if (!(d[i] <= 0.0)) continue;
            for (int l = 0; l < m; ++l) g[i + l * sm] = 0.0;
        }
    }
    for (int x = 0; x < m; ++x) {
        g[x + x * sm] = 0.0;
        g[j + x * sm] = 0.0;
        g[x + j * sm] = 0.0;
    }
}

// The steps of trial t.
void run_trial(const AdjustedCall& call, TrialScratch& s, std::size_t t) {
    const int m = call.m;
    const std::size_t n = call.n_trials;
    const double inf = std::numeric_limits<double>::infinity();
    double* p = s.p.data();
    double* w = s.w.data();
    char* left = s.left.data();
    for (int k = 0; k < m; ++k) {
        const double value = call.pvals[t + k * n];
        p[k] = std::isnan(value) ? inf : value;
        w[k] = call.w[k];
        left[k] = 1;
    }
    std::copy(call.G, call.G + static_cast<std::size_t>(m) * m, s.g.begin());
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
        delete_hypothesis(s, j, m);
    }
    for (int k = 0; k < m; ++k) {
        if (std::isnan(call.pvals[t + k * n])) call.adjusted[t + k * n] = NA_REAL;
    }
}

struct AdjustedWorker : public RcppParallel::Worker {
    const AdjustedCall& call;
    // Set when a chunk could not allocate its working storage; the calling
    // thread reports it after the loop, since no R call is allowed here.
    std::atomic<bool> out_of_memory;

    explicit AdjustedWorker(const AdjustedCall& call_) : call(call_), out_of_memory(false) {}

    void operator()(std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        try {
            TrialScratch scratch(call.m);
            for (std::size_t t = begin; t < end; ++t) run_trial(call, scratch, t);
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true);
        }
    }
};

// A chunk should cost about 1000000 cell updates (a trial costs m^3) and
// hold at most a quarter of one thread's share of the trials.
std::size_t default_grain(std::size_t n_trials, int m, int num_threads) {
    std::size_t by_cost = 1;
    if (m > 0) {
        const double dm = m;
        by_cost = static_cast<std::size_t>(1000000.0 / (dm * dm * dm));
        if (by_cost == 0) by_cost = 1;
    }
    std::size_t by_share = n_trials / (4 * static_cast<std::size_t>(num_threads));
    if (by_share == 0) by_share = 1;
    return std::min(by_cost, by_share);
}

// list(adjusted = adjusted, sequence = sequence).
SEXP named_pair(SEXP adjusted, SEXP sequence) {
    return call_r_safely([&]() -> SEXP {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(names, 0, Rf_mkChar("adjusted"));
        SET_STRING_ELT(names, 1, Rf_mkChar("sequence"));
        SET_VECTOR_ELT(out, 0, adjusted);
        SET_VECTOR_ELT(out, 1, sequence);
        Rf_setAttrib(out, R_NamesSymbol, names);
        UNPROTECT(2);
        return out;
    });
}

}  // namespace
}  // namespace adjusted

Rcpp::List graph_shortcut_adjusted(const Rcpp::NumericMatrix& pvals, const Rcpp::NumericVector& w,
                                   const Rcpp::NumericMatrix& G, int num_threads,
                                   int grain_size) {
    using namespace adjusted;
    const int n = pvals.nrow();
    const int m = pvals.ncol();
    if (G.nrow() != m || G.ncol() != m) {
        Rcpp::stop("G must be an m x m matrix matching ncol(pvals).");
    }
    if (w.size() != m) Rcpp::stop("w must have length equal to ncol(pvals).");
    check_num_threads(num_threads);
    const std::size_t grain = grain_or_default(grain_size, default_grain(n, m, num_threads));
    if (m > max_hypotheses) {
        Rcpp::stop("pvals has %d columns; the adjusted p-values support at most %d "
                   "hypotheses (m * m must stay below 2^31).",
                   m, max_hypotheses);
    }

    Rcpp::NumericMatrix adjusted(allocate_matrix(REALSXP, n, m));
    Rcpp::IntegerMatrix sequence(allocate_matrix(INTSXP, n, m));
    const AdjustedCall call{pvals.begin(), static_cast<std::size_t>(n), w.begin(), G.begin(),
                            m, adjusted.begin(), sequence.begin()};
    if (n > 0 && m > 0) {
        AdjustedWorker worker(call);
        RcppParallel::parallelFor(0, call.n_trials, worker, grain,
                                  threads_to_request(num_threads));
        if (worker.out_of_memory.load()) throw std::bad_alloc();
    }
    return Rcpp::List(named_pair(adjusted, sequence));
}

}  // namespace varnel
