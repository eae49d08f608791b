// The shortcut (sequentially rejective Bonferroni) procedure of a graph,
// applied to every row of a p-value matrix, on the calling thread or on
// several threads.
//
// A row starts from the levels alpha * w and the transition matrix G. It
// rejects the first hypothesis whose p-value lies strictly below its level,
// passes that level on along the hypothesis' row of G, removes the
// hypothesis from the graph, and starts the scan again.
//
// Speed without changing a bit of the result
// -------------------------------------------
// Once a hypothesis has been rejected its row and column of the transition
// matrix are zero, so it neither receives nor passes on anything. The row
// procedure therefore keeps the graph of the hypotheses still active as a
// compact a x a matrix and never touches the zeros. That is exact as long as
// multiplying those zeros cannot produce a NaN, that is while the level of
// the rejected hypothesis and the entries of its row and column are finite.
// The condition is checked at every rejection (O(a) work); if it ever fails,
// the row goes on with the literal m x m procedure, which spreads NaN just as
// the definition says. The first transition update reads G in place, so a
// row that rejects nothing or only once never copies G.

#include "varnel.h"

#include <RcppParallel.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

namespace varnel {

namespace {

// Read-only inputs shared by all rows of one call.
struct ShortcutProblem {
    const double* pvals;       // n x m, column-major
    std::size_t pvals_nrow;    // n
    const double* G;           // m x m, column-major
    const double* alpha_w;     // alpha * w
    int m;
};

// Working storage of one thread, reused from row to row.
struct ShortcutScratch {
    explicit ShortcutScratch(int m)
        : w_cur(m), G_cur(static_cast<std::size_t>(m) * m),
          G_next(static_cast<std::size_t>(m) * m), p_row(m), col_k(m), q(m),
          active(m), zero_rows(m) {}
    std::vector<double> w_cur;   // current levels, indexed by hypothesis
    std::vector<double> G_cur;   // the two transition buffers
    std::vector<double> G_next;
    std::vector<double> p_row;   // p-values of the row
    std::vector<double> col_k;   // column of the removed hypothesis
    std::vector<double> q;       // 1 / d of every remaining row
    std::vector<int> active;     // hypotheses still in the compact graph
    std::vector<int> zero_rows;  // rows with d == 0 in one update
};

// Largest m whose m * m transition matrices the row procedure indexes.
const int max_hypotheses = 46340;

inline int first_below_level(const double* p, const double* level, int m) {
    for (int k = 0; k < m; ++k) {
        if (p[k] < level[k]) return k;
    }
    return -1;
}

inline int position_of(const int* active, int a, int k) {
    for (int t = 0; t < a; ++t) {
        if (active[t] == k) return t;
    }
    return -1;
}

// True when row kk and column kk of the a x a matrix g are finite.
inline bool row_and_column_finite(const double* g, int a, int kk) {
    const std::size_t sa = a;
    for (std::size_t t = 0; t < sa; ++t) {
        if (!std::isfinite(g[kk + t * sa]) || !std::isfinite(g[t + kk * sa])) return false;
    }
    return true;
}

// Removes the hypothesis at position kk from the a x a graph g and writes
// the updated (a - 1) x (a - 1) graph of the others to out:
//   d = 1 - g(kk, l) * g(l, kk)
//   out(l, c) = (g(kk, c) * g(l, kk) + g(l, c)) * (1 / d),  0 on the
//   diagonal and on every row with d == 0.
void remove_hypothesis_compact(const double* __restrict__ g, int a, int kk,
                               double* __restrict__ out, double* __restrict__ col_k,
                               double* __restrict__ q, int* __restrict__ zero_rows) {
    const std::size_t sa = a;
    const int b = a - 1;
    int n_zero = 0;
    for (int l = 0, ll = 0; l < a; ++l) {
        if (l == kk) continue;
        const double g_lk = g[l + kk * sa];
        const double d = 1.0 - g[kk + l * sa] * g_lk;
        col_k[ll] = g_lk;
        if (d == 0.0) {
            q[ll] = 0.0;
            zero_rows[n_zero++] = ll;
        } else {
            q[ll] = 1.0 / d;
        }
        ++ll;
    }
    for (int c = 0, cc = 0; c < a; ++c) {
        if (c == kk) continue;
        const double g_kc = g[kk + c * sa];
        const double* __restrict__ src = g + c * sa;
        double* __restrict__ dst = out + static_cast<std::size_t>(cc) * b;
        for (int l = 0; l < kk; ++l) dst[l] = (g_kc * col_k[l] + src[l]) * q[l];
        for (int l = kk; l < b; ++l) dst[l] = (g_kc * col_k[l] + src[l + 1]) * q[l];
        dst[cc] = 0.0;
        for (int z = 0; z < n_zero; ++z) dst[zero_rows[z]] = 0.0;
        ++cc;
    }
}

// Writes the compact a x a graph g over the hypotheses `active` into the
// full m x m matrix `full`, with zeros for the hypotheses already rejected.
void expand_to_full(const double* g, int a, const int* active, int m, double* full) {
    const std::size_t sm = m, sa = a;
    std::fill(full, full + sm * sm, 0.0);
    for (std::size_t cc = 0; cc < sa; ++cc) {
        for (std::size_t ll = 0; ll < sa; ++ll) {
            full[active[ll] + active[cc] * sm] = g[ll + cc * sa];
        }
    }
}

// The literal procedure on full m x m matrices, from the rejection of k
// (already recorded, r rejections so far, r < m) to the end of the row.
void finish_row_full(int k, int r, const double* p, double* w, double* g,
                     double* g_next, int m, int* rejected_row, std::size_t stride) {
    const std::size_t sm = m;
    for (;;) {
        for (std::size_t j = 0; j < sm; ++j) w[j] = w[j] + w[k] * g[k + j * sm];
        if (r < m - 1) {
            for (std::size_t l = 0; l < sm; ++l) {
                const double d = 1.0 - g[k + l * sm] * g[l + k * sm];
                if (d == 0.0) {
                    for (std::size_t c = 0; c < sm; ++c) g_next[l + c * sm] = 0.0;
                } else {
                    const double q = 1.0 / d;
                    for (std::size_t c = 0; c < sm; ++c) {
                        g_next[l + c * sm] =
                            c == l ? 0.0 : (g[k + c * sm] * g[l + k * sm] + g[l + c * sm]) * q;
                    }
                }
            }
            for (std::size_t c = 0; c < sm; ++c) {
                g_next[k + c * sm] = 0.0;
                g_next[c + k * sm] = 0.0;
            }
            std::swap(g, g_next);
        }
        w[k] = 0.0;
        k = first_below_level(p, w, m);
        if (k < 0) return;
        rejected_row[k * stride] = 1;
        if (++r == m) return;
    }
}

// Tests row i of the p-value matrix and sets the elements of its rejected
// hypotheses in `rejected_row` (element k at k * stride) to TRUE.
void shortcut_row(std::size_t i, const ShortcutProblem& problem, ShortcutScratch& s,
                  int* rejected_row, std::size_t stride) {
    const int m = problem.m;
    double* p = s.p_row.data();
    for (int k = 0; k < m; ++k) p[k] = problem.pvals[i + k * problem.pvals_nrow];

    int k = first_below_level(p, problem.alpha_w, m);
    if (k < 0) return;

    double* w = s.w_cur.data();
    std::copy(problem.alpha_w, problem.alpha_w + m, w);
    int* active = s.active.data();
    for (int j = 0; j < m; ++j) active[j] = j;

    // The graph of the active hypotheses: G itself until the first update,
    // afterwards the buffer last written. `spare` is always free.
    const double* g = problem.G;
    int a = m;
    double* spare = s.G_cur.data();
    double* other = s.G_next.data();

    for (int r = 1;; ++r) {
        rejected_row[k * stride] = 1;
        if (r == m) return;

        // A hypothesis rejected before (possible with a negative p-value)
        // has level 0 and no edges: passing its level and removing it again
        // change nothing.
        const int kk = a == m ? k : position_of(active, a, k);
        if (kk >= 0) {
            if (a < m && !(std::isfinite(w[k]) && row_and_column_finite(g, a, kk))) {
                expand_to_full(g, a, active, m, spare);
                finish_row_full(k, r, p, w, spare, other, m, rejected_row, stride);
                return;
            }
            const std::size_t sa = a;
            for (std::size_t jj = 0; jj < sa; ++jj) {
                const int j = active[jj];
                w[j] = w[j] + w[k] * g[kk + jj * sa];
            }
            if (r < m - 1) {
                remove_hypothesis_compact(g, a, kk, spare, s.col_k.data(), s.q.data(),
                                          s.zero_rows.data());
                g = spare;
                std::swap(spare, other);
                for (int t = kk; t < a - 1; ++t) active[t] = active[t + 1];
                --a;
            }
        }
        w[k] = 0.0;
        k = first_below_level(p, w, m);
        if (k < 0) return;
    }
}

void check_graph_dimensions(const Rcpp::NumericMatrix& G, const Rcpp::NumericVector& w,
                            int m) {
    if (G.nrow() != m || G.ncol() != m) {
        Rcpp::stop("G must be an m x m matrix matching ncol(pvals).");
    }
    if (w.size() != m) {
        Rcpp::stop("w must have length equal to ncol(pvals).");
    }
}

void check_supported_size(int m) {
    if (m > max_hypotheses) {
        Rcpp::stop("pvals has %d columns; the shortcut test supports at most %d "
                   "hypotheses (m * m must stay below 2^31).",
                   m, max_hypotheses);
    }
}

std::vector<double> initial_levels(const Rcpp::NumericVector& w, double alpha) {
    std::vector<double> alpha_w(w.size());
    for (std::size_t j = 0; j < alpha_w.size(); ++j) alpha_w[j] = w[j] * alpha;
    return alpha_w;
}

// Rows per chunk when the caller gives no grain: a chunk should cost about
// 100000 cell updates (a row costs up to m^3), hold at most a quarter of
// one thread's share of the rows, and never more than 10000 rows.
std::size_t default_grain(std::size_t n, int m, int num_threads) {
    const double dm = m;
    std::size_t by_cost = static_cast<std::size_t>(100000.0 / (dm * dm * dm));
    if (m == 0 || by_cost == 0) by_cost = 1;
    std::size_t by_share = n / (4 * static_cast<std::size_t>(num_threads));
    if (by_share == 0) by_share = 1;
    if (by_share > 10000) by_share = 10000;
    return std::min(by_cost, by_share);
}

struct GraphShortcutWorker : public RcppParallel::Worker {
    const RcppParallel::RMatrix<double> pvals;
    const RcppParallel::RMatrix<double> G;
    const std::vector<double>& alpha_w;
    const int m;
    RcppParallel::RMatrix<int> rejected;
    // Set when a chunk could not allocate its working storage; the calling
    // thread reports it after the loop, since no R call is allowed here.
    std::atomic<bool> out_of_memory;

    GraphShortcutWorker(const Rcpp::NumericMatrix& pvals_, const Rcpp::NumericMatrix& G_,
                        const std::vector<double>& alpha_w_, int m_,
                        Rcpp::LogicalMatrix& rejected_)
        : pvals(pvals_), G(G_), alpha_w(alpha_w_), m(m_), rejected(rejected_),
          out_of_memory(false) {}

    void operator()(std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        try {
            ShortcutScratch scratch(m);
            const ShortcutProblem problem{pvals.begin(), pvals.nrow(), G.begin(),
                                          alpha_w.data(), m};
            int* out = rejected.begin();
            const std::size_t stride = rejected.nrow();
            for (std::size_t i = begin; i < end; ++i) {
                shortcut_row(i, problem, scratch, out + i, stride);
            }
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true);
        }
    }
};

}  // namespace

Rcpp::LogicalMatrix graph_shortcut(const Rcpp::NumericMatrix& pvals, double alpha,
                                   const Rcpp::NumericVector& w,
                                   const Rcpp::NumericMatrix& G) {
    const int n = pvals.nrow();
    const int m = pvals.ncol();
    check_graph_dimensions(G, w, m);
    check_supported_size(m);

    Rcpp::LogicalMatrix rejected(allocate_zero_matrix(LGLSXP, n, m));
    const std::vector<double> alpha_w = initial_levels(w, alpha);
    ShortcutScratch scratch(m);
    const ShortcutProblem problem{pvals.begin(), static_cast<std::size_t>(n), G.begin(),
                                  alpha_w.data(), m};
    int* out = rejected.begin();
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        shortcut_row(i, problem, scratch, out + i, n);
    }
    return rejected;
}

Rcpp::LogicalMatrix graph_shortcut_parallel(const Rcpp::NumericMatrix& pvals,
                                            double alpha,
                                            const Rcpp::NumericVector& w,
                                            const Rcpp::NumericMatrix& G,
                                            int num_threads, int grain_size) {
    const int n = pvals.nrow();
    const int m = pvals.ncol();
    check_graph_dimensions(G, w, m);
    if (num_threads < 1) Rcpp::stop("num_threads must be >= 1.");
    const std::vector<double> alpha_w = initial_levels(w, alpha);
    std::size_t grain;
    if (grain_size < 0) {
        grain = default_grain(n, m, num_threads);
    } else if (grain_size == 0) {
        Rcpp::stop("grain_size must be >= 1 when specified.");
    } else {
        grain = grain_size;
    }
    check_supported_size(m);

    Rcpp::LogicalMatrix rejected(allocate_zero_matrix(LGLSXP, n, m));
    GraphShortcutWorker worker(pvals, G, alpha_w, m, rejected);
    RcppParallel::parallelFor(0, n, worker, grain, num_threads);
    if (worker.out_of_memory.load()) throw std::bad_alloc();
    return rejected;
}

}  // namespace varnel
