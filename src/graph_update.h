// The graph update of the package, written once: what rejecting (or
// deleting) a hypothesis does to a graph. Every routine uses this rule
// except the closure weight table (closure_weights.cpp), which keeps its
// own arithmetic (CONTRIBUTING.md, "The graph update"): the shortcut test
// and its simulations, the adjusted p-values (shortcut_adjusted.cpp) and,
// in R, delete_rows() (R/graph_delete.R) with the oracle of the tests.
//
// Rejecting hypothesis k in the graph with levels w and transition matrix g
// (m x m) passes the level of k on and removes k from the graph:
//
//   w(j)    <- w(j) + w(k) * g(k, j)             for j = 0, 1, ..., m - 1
//   d(l)     = 1 - g(k, l) * g(l, k)
//   g'(l, c) = (g(k, c) * g(l, k) + g(l, c)) * (1 / d(l))
//
// with g'(l, c) = 0 on the diagonal (c == l), on every row with d(l) == 0,
// and on row and column k. The levels are updated in increasing order of j,
// k included, and w(k) is read afresh at every j; the caller then sets w(k)
// to 0. Every product and sum is rounded on its own, in this order. (A
// NaN d gives a row of NaN; d < 0 arises only from transitions above 1,
// which graphs never hold.)
//
// The forms:
//   - full matrix, any m: pass_level_full(), update_graph_full();
//   - full matrix, m fixed at compile time (unrolled and vectorised):
//     pass_level_fixed<M>(), update_graph_fixed<M>();
//   - one transition row on demand: update_row<M>(), current_row<M>().
// Each computes every cell by the formula above from the same inputs, so all
// three give the same values bit for bit, NaN and infinities included.
//
// Matrices are column-major: g(l, c) is g[l + c * m].

#ifndef VARNEL_GRAPH_UPDATE_H
#define VARNEL_GRAPH_UPDATE_H

#include "varnel.h"

#include <algorithm>
#include <cstddef>

namespace varnel {
namespace shortcut VARNEL_LIBRARY_LOCAL {

// Passing the level on
// --------------------

// The level update, literally: w(k) read afresh at every j.
inline void pass_level_full(double* w, const double* g, int k, int m) {
    const std::size_t sm = m;
    for (std::size_t j = 0; j < sm; ++j) w[j] = w[j] + w[k] * g[k + j * sm];
}

// The same from row k of g, held in row_k. Only the term j = k changes
// w(k), so the loop is split there instead of reading w(k) afresh at every
// j; the values are the same.
inline void pass_level_on(double* VARNEL_RESTRICT w, int k, const double* VARNEL_RESTRICT row_k,
                          int m) {
    const double before = w[k];
    for (int j = 0; j < k; ++j) w[j] = w[j] + before * row_k[j];
    w[k] = before + before * row_k[k];
    const double after = w[k];
    for (int j = k + 1; j < m; ++j) w[j] = w[j] + after * row_k[j];
}

template <int M>
VARNEL_ALWAYS_INLINE void pass_level_fixed(double* w, const double* g, int k) {
    double row_k[M];
    VARNEL_UNROLL(16)
    for (int l = 0; l < M; ++l) row_k[l] = g[k + l * M];
    pass_level_on(w, k, row_k, M);
}

// Form 1: the full matrix, any m
// ------------------------------

// g' written into out (not g).
inline void update_graph_full(const double* g, double* out, int k, int m) {
    const std::size_t sm = m;
    for (std::size_t l = 0; l < sm; ++l) {
        const double d = 1.0 - g[k + l * sm] * g[l + k * sm];
        if (d == 0.0) {
            for (std::size_t c = 0; c < sm; ++c) out[l + c * sm] = 0.0;
        } else {
            const double q = 1.0 / d;
            for (std::size_t c = 0; c < sm; ++c) {
                out[l + c * sm] =
                    c == l ? 0.0 : (g[k + c * sm] * g[l + k * sm] + g[l + c * sm]) * q;
            }
        }
    }
    for (std::size_t c = 0; c < sm; ++c) {
        out[k + c * sm] = 0.0;
        out[c + k * sm] = 0.0;
    }
}

// Form 2: the full matrix, m fixed at compile time
// ------------------------------------------------
// Column by column, every cell first by the formula, then the zeros written
// over it: the diagonal, row k, the rows with d(l) == 0, column k.

// Column c of g', out of place: dst(l) = (g(k, c) * g(l, k) + g(l, c)) * q(l),
// with src = column c of g and col_k = column k of g.
inline void update_column(const double* VARNEL_RESTRICT src, double* VARNEL_RESTRICT dst,
                          double g_kc, const double* VARNEL_RESTRICT col_k,
                          const double* VARNEL_RESTRICT q, int a) {
    VARNEL_UNROLL(8)
    for (int l = 0; l < a; ++l) dst[l] = (g_kc * col_k[l] + src[l]) * q[l];
}

template <int M>
VARNEL_ALWAYS_INLINE void update_graph_fixed(const double* g, double* out, int k) {
    double row_k[M], col_k[M], q[M];
    bool any_zero = false;
    VARNEL_UNROLL(16)
    for (int l = 0; l < M; ++l) {
        row_k[l] = g[k + l * M];
        col_k[l] = g[l + k * M];
        const double d = 1.0 - row_k[l] * col_k[l];
        any_zero |= d == 0.0;
        q[l] = 1.0 / d;
    }
    VARNEL_UNROLL(16)
    for (int c = 0; c < M; ++c) {
        double* dst = out + c * M;
        update_column(g + c * M, dst, row_k[c], col_k, q, M);
        dst[c] = 0.0;
        dst[k] = 0.0;
    }
    if (any_zero) {
        for (int l = 0; l < M; ++l) {
            if (1.0 - row_k[l] * col_k[l] != 0.0) continue;
            for (int c = 0; c < M; ++c) out[l + c * M] = 0.0;
        }
    }
    std::fill(out + k * M, out + (k + 1) * M, 0.0);
}

// Form 3: one transition row on demand
// ------------------------------------
// A rejection needs just one row of the current matrix: the row of the
// rejected hypothesis, to pass its level on. And row x of g' depends only on
// rows x and k of g:
//   g'(x, c) = (g(k, c) * g(x, k) + g(x, c)) * (1 / d(x)),
//   d(x) = 1 - g(k, x) * g(x, k),
// 0 for c = x and c = k, and the whole row 0 if x = k or d(x) == 0. So
// instead of updating all m x m cells at every rejection, a trial keeps the
// row of each hypothesis it rejects (as it stood then) and forms the row it
// needs from the matrix it started from by applying the updates one by one:
// about m operations per update and row needed instead of m * m per update.

// Row x of g', in place: row_x holds row x of g, row_k row k of g.
template <int M>
VARNEL_ALWAYS_INLINE void update_row(double* VARNEL_RESTRICT row_x,
                                     const double* VARNEL_RESTRICT row_k, int k, int x, int m) {
    if (M > 0) m = M;
    const double g_xk = row_x[k];
    const double d = 1.0 - row_k[x] * g_xk;
    if (x == k || d == 0.0) {
        std::fill(row_x, row_x + m, 0.0);
        return;
    }
    const double q = 1.0 / d;
    VARNEL_UNROLL(16)
    for (int c = 0; c < m; ++c) row_x[c] = (row_k[c] * g_xk + row_x[c]) * q;
    row_x[x] = 0.0;
    row_x[k] = 0.0;
}

// The rows a trial keeps: the hypotheses it rejected since the matrix
// `base`, in order, each with its row as it stood when it was rejected.
// Both arrays have room for m entries.
struct KeptRows {
    const double* base;  // m x m
    int* hypotheses;
    double* rows;  // m per hypothesis
    int count;
};

// Row x of the current matrix (base after the kept rejections), into out.
template <int M>
VARNEL_ALWAYS_INLINE void current_row(const KeptRows& kept, int x, double* out, int m) {
    if (M > 0) m = M;
    const std::size_t sm = m;
    VARNEL_UNROLL(16)
    for (int c = 0; c < m; ++c) out[c] = kept.base[x + c * sm];
    for (int j = 0; j < kept.count; ++j) {
        update_row<M>(out, kept.rows + j * sm, kept.hypotheses[j], x, m);
    }
}

// Keeps the row of k, which is rejected now, and returns it.
template <int M>
VARNEL_ALWAYS_INLINE const double* keep_row_of(KeptRows& kept, int k, int m) {
    if (M > 0) m = M;
    double* row_k = kept.rows + static_cast<std::size_t>(kept.count) * m;
    current_row<M>(kept, k, row_k, m);
    kept.hypotheses[kept.count++] = k;
    return row_k;
}

// The steps the state tree computes its states with
// -------------------------------------------------
// pass_level(w, g, k, m) and update_graph(g, out, k, m) of one form.

struct AnySizeSteps {
    static void pass_level(double* w, const double* g, int k, int m) {
        pass_level_full(w, g, k, m);
    }
    static void update_graph(const double* g, double* out, int k, int m) {
        update_graph_full(g, out, k, m);
    }
};

template <int M>
struct FixedSizeSteps {
    static void pass_level(double* w, const double* g, int k, int) { pass_level_fixed<M>(w, g, k); }
    static void update_graph(const double* g, double* out, int k, int) {
        update_graph_fixed<M>(g, out, k);
    }
};

// The same compiled for AVX2, for the trials compiled for AVX2: a trial and
// the states it adds to the tree use the same instructions (which also
// spares the processor switching between AVX and older SSE code, a costly
// transition on some models).
template <int M>
struct FixedSizeStepsAvx2 {
    VARNEL_TARGET_AVX2 static void pass_level(double* w, const double* g, int k, int) {
        pass_level_fixed<M>(w, g, k);
    }
    VARNEL_TARGET_AVX2 static void update_graph(const double* g, double* out, int k, int) {
        update_graph_fixed<M>(g, out, k);
    }
};

}  // namespace shortcut
}  // namespace varnel

#endif
