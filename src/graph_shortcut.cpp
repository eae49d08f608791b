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
// Up to 16 hypotheses, the row procedure is instantiated for each m, so the
// compiler unrolls and vectorises the m x m transition update; on x86-64 it
// is compiled a second time for AVX2 and chosen at run time.
//
// Beyond 16, the procedure keeps the graph of the hypotheses still active as
// a compact a x a matrix: once a hypothesis has been rejected its row and
// column are zero, so it neither receives nor passes on anything. That is
// exact as long as multiplying those zeros cannot produce a NaN, that is
// while the level of the rejected hypothesis and the entries of its row and
// column are finite. The condition is checked at every rejection (O(a)
// work); if it ever fails, the row goes on with the literal m x m procedure,
// which spreads NaN just as the definition says.
//
// Both read G in place for the first update, so a row that rejects nothing
// or only once never copies G, and neither allocates per row.

// The transition update is an element-wise loop over columns; vectorising
// it changes no result (no sum is reassociated), so ask for it explicitly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

#include "varnel.h"

#include <RcppParallel.h>

#include <atomic>
#include <cstdint>
#include <cmath>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__)
#define VARNEL_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define VARNEL_ALWAYS_INLINE inline
#endif

#if defined(__GNUC__) && !defined(__clang__)
#define VARNEL_PRAGMA(x) _Pragma(#x)
#define VARNEL_UNROLL VARNEL_PRAGMA(GCC unroll 16)
#else
#define VARNEL_UNROLL
#endif

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VARNEL_HAVE_AVX2_CLONES 1
#else
#define VARNEL_HAVE_AVX2_CLONES 0
#endif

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
          G_next(static_cast<std::size_t>(m) * m), p_row(m), row_k(m), col_k(m), q(m),
          active(m), zero_rows(m) {}
    std::vector<double> w_cur;   // current levels, indexed by hypothesis
    std::vector<double> G_cur;   // the compact graph, leading dimension m
    std::vector<double> G_next;  // the full graph, when a row needs it
    std::vector<double> p_row;   // p-values of the row
    std::vector<double> row_k;   // row and column of the rejected hypothesis
    std::vector<double> col_k;
    std::vector<double> q;       // 1 / d
    std::vector<int> active;     // hypothesis at each position of the compact graph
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

// The same choice for M fixed at compile time, with one branch instead of
// one per hypothesis: the comparisons form a bit mask whose lowest set bit
// is the first hypothesis below its level.
template <int M>
inline int first_below_level_fixed(const double* p, const double* level) {
#if defined(__GNUC__)
    std::uint32_t below = 0;
    VARNEL_UNROLL
    for (int k = 0; k < M; ++k) below |= static_cast<std::uint32_t>(p[k] < level[k]) << k;
    return below == 0 ? -1 : __builtin_ctz(below);
#else
    return first_below_level(p, level, M);
#endif
}

inline int position_of(const int* active, int a, int k) {
    for (int t = 0; t < a; ++t) {
        if (active[t] == k) return t;
    }
    return -1;
}

// True when the first a entries of x are finite.
inline bool all_finite(const double* x, int a) {
    for (int t = 0; t < a; ++t) {
        if (!std::isfinite(x[t])) return false;
    }
    return true;
}

// Saves row and column kk of the compact graph g (a positions, leading
// dimension ld) into the scratch arrays row_k and col_k.
inline void save_row_and_column(const double* g, int a, std::size_t ld, int kk,
                                ShortcutScratch& s) {
    double* __restrict__ row_k = s.row_k.data();
    double* __restrict__ col_k = s.col_k.data();
    for (int t = 0; t < a; ++t) {
        row_k[t] = g[kk + t * ld];
        col_k[t] = g[t + kk * ld];
    }
}

// One column of the transition update, out of place and in place:
//   out(l) = (g(kk, c) * g(l, kk) + g(l, c)) * q(l)
inline void update_column(const double* __restrict__ src, double* __restrict__ dst,
                          double g_kc, const double* __restrict__ col_k,
                          const double* __restrict__ q, int a) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (int l = 0; l < a; ++l) dst[l] = (g_kc * col_k[l] + src[l]) * q[l];
}
inline void update_column_in_place(double* __restrict__ x, double g_kc,
                                   const double* __restrict__ col_k,
                                   const double* __restrict__ q, int a) {
    for (int l = 0; l < a; ++l) x[l] = (g_kc * col_k[l] + x[l]) * q[l];
}

// Updates the transitions among the hypotheses other than the one at
// position kk of the compact graph g (a positions, leading dimension ld),
// whose row and column have been saved in the scratch:
//   d(l) = 1 - g(kk, l) * g(l, kk)
//   out(l, c) = (g(kk, c) * g(l, kk) + g(l, c)) * (1 / d(l)),  0 on the
//   diagonal and on every row with d(l) == 0.
// Each cell depends only on itself and on the saved row and column, so out
// may be g itself. Row and column kk of out are left to the caller, which
// drops them. The order of positions is free: every cell is computed by the
// same formula wherever it is stored.
void update_transitions(const double* g, double* out, int a, std::size_t ld, int kk,
                        ShortcutScratch& s) {
    const double* row_k = s.row_k.data();
    const double* col_k = s.col_k.data();
    double* q = s.q.data();
    int* zero_rows = s.zero_rows.data();
    int n_zero = 0;
    for (int l = 0; l < a; ++l) {
        const double d = 1.0 - row_k[l] * col_k[l];
        if (d == 0.0) {
            zero_rows[n_zero++] = l;
            q[l] = 0.0;
        } else {
            q[l] = 1.0 / d;
        }
    }
    for (int c = 0; c < a; ++c) {
        if (c == kk) continue;
        double* dst = out + c * ld;
        if (g == out) {
            update_column_in_place(dst, row_k[c], col_k, q, a);
        } else {
            update_column(g + c * ld, dst, row_k[c], col_k, q, a);
        }
        dst[c] = 0.0;
        for (int z = 0; z < n_zero; ++z) dst[zero_rows[z]] = 0.0;
    }
}

// Drops position kk from the compact graph g (a positions, leading
// dimension ld) by moving the last position into its place.
void drop_position(double* g, int* active, int a, std::size_t ld, int kk) {
    const int last = a - 1;
    if (kk == last) return;
    for (int l = 0; l < a; ++l) g[l + kk * ld] = g[l + last * ld];
    for (int c = 0; c < last; ++c) g[kk + c * ld] = g[last + c * ld];
    active[kk] = active[last];
}

// Writes the compact graph g over the hypotheses `active` into the full
// m x m matrix `full`, with zeros for the hypotheses already rejected.
void expand_to_full(const double* g, int a, const int* active, int m, double* full) {
    const std::size_t sm = m;
    std::fill(full, full + sm * sm, 0.0);
    for (int cc = 0; cc < a; ++cc) {
        for (int ll = 0; ll < a; ++ll) {
            full[active[ll] + active[cc] * sm] = g[ll + cc * sm];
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

// Passes the level of hypothesis k on along its row row_k of the graph, in
// increasing order of the receiving hypothesis, k included:
//   w[j] = w[j] + w[k] * G(k, j)
// Only the term j = k changes w[k], so the loop is split there instead of
// reading w[k] afresh at every j; the values are the same.
inline void pass_level_on(double* __restrict__ w, int k, const double* __restrict__ row_k,
                          int m) {
    const double before = w[k];
    for (int j = 0; j < k; ++j) w[j] = w[j] + before * row_k[j];
    w[k] = before + before * row_k[k];
    const double after = w[k];
    for (int j = k + 1; j < m; ++j) w[j] = w[j] + after * row_k[j];
}

// The literal procedure for a number of hypotheses M fixed at compile time.
// With M known the compiler unrolls and vectorises every loop, so updating
// all M x M cells (zeros of rejected hypotheses included) is cheaper than
// keeping a compact graph; and being literal, it needs no finiteness checks.
// The first update reads G in place; the two buffers then take turns.
template <int M>
VARNEL_ALWAYS_INLINE void shortcut_row_fixed(std::size_t i, const ShortcutProblem& problem,
                                             ShortcutScratch& s, int* rejected_row,
                                             std::size_t stride) {
    double p[M];
    for (int k = 0; k < M; ++k) p[k] = problem.pvals[i + k * problem.pvals_nrow];
    int k = first_below_level_fixed<M>(p, problem.alpha_w);
    if (k < 0) return;

    double w[M];
    std::copy(problem.alpha_w, problem.alpha_w + M, w);
    const double* g = problem.G;
    double* next = s.G_cur.data();
    double* spare = s.G_next.data();
    double row_k[M], col_k[M], q[M];

    for (int r = 1;; ++r) {
        rejected_row[k * stride] = 1;
        if (r == M) return;
        VARNEL_UNROLL
        for (int l = 0; l < M; ++l) row_k[l] = g[k + l * M];
        pass_level_on(w, k, row_k, M);
        if (r < M - 1) {
            bool any_zero = false;
            VARNEL_UNROLL
            for (int l = 0; l < M; ++l) {
                col_k[l] = g[l + k * M];
                const double d = 1.0 - row_k[l] * col_k[l];
                any_zero |= d == 0.0;
                q[l] = 1.0 / d;
            }
            VARNEL_UNROLL
            for (int c = 0; c < M; ++c) {
                double* dst = next + c * M;
                update_column(g + c * M, dst, row_k[c], col_k, q, M);
                dst[c] = 0.0;
                dst[k] = 0.0;
            }
            if (any_zero) {
                for (int l = 0; l < M; ++l) {
                    if (1.0 - row_k[l] * col_k[l] != 0.0) continue;
                    for (int c = 0; c < M; ++c) next[l + c * M] = 0.0;
                }
            }
            std::fill(next + k * M, next + (k + 1) * M, 0.0);
            g = next;
            std::swap(next, spare);
        }
        w[k] = 0.0;
        k = first_below_level_fixed<M>(p, w);
        if (k < 0) return;
    }
}

// The fixed-size procedure compiled twice: for the baseline instruction set
// and, on x86-64, for AVX2, whose four-wide vector products and sums round
// exactly like the scalar ones (no fused multiply-add is enabled). The
// processor's support is checked once per call.
template <int M>
void shortcut_row_fixed_default(std::size_t i, const ShortcutProblem& problem,
                                ShortcutScratch& s, int* rejected_row, std::size_t stride) {
    shortcut_row_fixed<M>(i, problem, s, rejected_row, stride);
}

#if VARNEL_HAVE_AVX2_CLONES
template <int M>
__attribute__((target("avx2"))) void shortcut_row_fixed_avx2(
    std::size_t i, const ShortcutProblem& problem, ShortcutScratch& s, int* rejected_row,
    std::size_t stride) {
    shortcut_row_fixed<M>(i, problem, s, rejected_row, stride);
}
#endif

typedef void (*RowProcedure)(std::size_t, const ShortcutProblem&, ShortcutScratch&, int*,
                             std::size_t);

template <int M>
RowProcedure fixed_row_procedure() {
#if VARNEL_HAVE_AVX2_CLONES
    if (__builtin_cpu_supports("avx2")) return shortcut_row_fixed_avx2<M>;
#endif
    return shortcut_row_fixed_default<M>;
}

// Tests row i of the p-value matrix and sets the elements of its rejected
// hypotheses in `rejected_row` (element k at k * stride) to TRUE.
void shortcut_row(std::size_t i, const ShortcutProblem& problem, ShortcutScratch& s,
                  int* rejected_row, std::size_t stride) {
    const int m = problem.m;
    const std::size_t ld = m;
    double* p = s.p_row.data();
    for (int k = 0; k < m; ++k) p[k] = problem.pvals[i + k * problem.pvals_nrow];

    int k = first_below_level(p, problem.alpha_w, m);
    if (k < 0) return;

    double* w = s.w_cur.data();
    std::copy(problem.alpha_w, problem.alpha_w + m, w);
    int* active = s.active.data();
    for (int j = 0; j < m; ++j) active[j] = j;

    // The graph of the a active hypotheses: G itself until the first
    // update, then the buffer G_cur, updated in place.
    const double* g = problem.G;
    double* buffer = s.G_cur.data();
    int a = m;

    for (int r = 1;; ++r) {
        rejected_row[k * stride] = 1;
        if (r == m) return;

        // A hypothesis rejected before (possible with a negative p-value)
        // has level 0 and no edges: passing its level and removing it again
        // change nothing.
        const int kk = a == m ? k : position_of(active, a, k);
        if (kk >= 0) {
            save_row_and_column(g, a, ld, kk, s);
            if (a < m) {
                if (!(std::isfinite(w[k]) && all_finite(s.row_k.data(), a) &&
                      all_finite(s.col_k.data(), a))) {
                    expand_to_full(g, a, active, m, s.G_next.data());
                    finish_row_full(k, r, p, w, s.G_next.data(), buffer, m, rejected_row,
                                    stride);
                    return;
                }
            }
            for (int jj = 0; jj < a; ++jj) {
                const int j = active[jj];
                w[j] = w[j] + w[k] * s.row_k[jj];
            }
            if (r < m - 1) {
                update_transitions(g, buffer, a, ld, kk, s);
                g = buffer;
                drop_position(buffer, active, a, ld, kk);
                --a;
            }
        }
        w[k] = 0.0;
        k = first_below_level(p, w, m);
        if (k < 0) return;
    }
}

// The row procedure for m hypotheses: unrolled for small m, compact beyond.
RowProcedure row_procedure_for(int m) {
    switch (m) {
    case 2: return fixed_row_procedure<2>();
    case 3: return fixed_row_procedure<3>();
    case 4: return fixed_row_procedure<4>();
    case 5: return fixed_row_procedure<5>();
    case 6: return fixed_row_procedure<6>();
    case 7: return fixed_row_procedure<7>();
    case 8: return fixed_row_procedure<8>();
    case 9: return fixed_row_procedure<9>();
    case 10: return fixed_row_procedure<10>();
    case 11: return fixed_row_procedure<11>();
    case 12: return fixed_row_procedure<12>();
    case 13: return fixed_row_procedure<13>();
    case 14: return fixed_row_procedure<14>();
    case 15: return fixed_row_procedure<15>();
    case 16: return fixed_row_procedure<16>();
    default: return shortcut_row;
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

// Threads to ask of the thread pool. The pool never runs more threads than
// its parallelism limit (the number of cores unless set lower), and oneTBB
// prints a warning on standard error the first time an arena asks for more;
// since the result does not depend on the number of threads, the request is
// capped at the limit instead.
int threads_to_request(int num_threads) {
#if RCPP_PARALLEL_USE_TBB
    const std::size_t limit = tbb::global_control::active_value(
        tbb::global_control::max_allowed_parallelism);
    if (limit >= 1 && static_cast<std::size_t>(num_threads) > limit) {
        return static_cast<int>(limit);
    }
#endif
    return num_threads;
}

// Tests rows begin .. end - 1 into the rejection matrix `out` (n_rows rows).
void test_rows(const ShortcutProblem& problem, RowProcedure test_row, ShortcutScratch& scratch,
               int* out, std::size_t n_rows, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) test_row(i, problem, scratch, out + i, n_rows);
}

struct GraphShortcutWorker : public RcppParallel::Worker {
    const RcppParallel::RMatrix<double> pvals;
    const RcppParallel::RMatrix<double> G;
    const std::vector<double>& alpha_w;
    const int m;
    RcppParallel::RMatrix<int> rejected;
    const RowProcedure test_row;  // chosen once, in the calling thread
    // Set when a chunk could not allocate its working storage; the calling
    // thread reports it after the loop, since no R call is allowed here.
    std::atomic<bool> out_of_memory;

    GraphShortcutWorker(const Rcpp::NumericMatrix& pvals_, const Rcpp::NumericMatrix& G_,
                        const std::vector<double>& alpha_w_, int m_,
                        Rcpp::LogicalMatrix& rejected_)
        : pvals(pvals_), G(G_), alpha_w(alpha_w_), m(m_), rejected(rejected_),
          test_row(row_procedure_for(m_)), out_of_memory(false) {}

    void operator()(std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        try {
            ShortcutScratch scratch(m);
            const ShortcutProblem problem{pvals.begin(), pvals.nrow(), G.begin(),
                                          alpha_w.data(), m};
            test_rows(problem, test_row, scratch, rejected.begin(), rejected.nrow(), begin,
                      end);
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
    test_rows(problem, row_procedure_for(m), scratch, rejected.begin(), n, 0, n);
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
    RcppParallel::parallelFor(0, n, worker, grain, threads_to_request(num_threads));
    if (worker.out_of_memory.load()) throw std::bad_alloc();
    return rejected;
}

}  // namespace varnel
