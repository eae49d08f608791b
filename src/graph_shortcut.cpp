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
// The state of a row after some rejections (its levels and transition
// matrix) depends only on which hypotheses were rejected in which order, so
// the rows of a call share the states they meet in a tree (StateTree): most
// rows of a simulation only compare their p-values with levels that earlier
// rows have already computed.
//
// A row that goes beyond the states of the tree does not update the whole
// transition matrix at every rejection: it computes just the rows it needs
// (see "Rows of the transition matrix on demand"), cell by cell with the
// same formula as the full update.
//
// Up to 16 hypotheses, the row procedure is instantiated for each m, so the
// compiler unrolls and vectorises its loops; on x86-64 it is compiled a
// second time for AVX2 and chosen at run time.
//
// A row that rejects nothing never copies G, and nothing is allocated per
// row beyond the tree's own growth, which stops at a fixed budget.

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
#include <cstdlib>
#include <cstring>
#include <memory>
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
        : w_cur(m), rows(static_cast<std::size_t>(m) * m), p_row(m), rejected(m) {}
    std::vector<double> w_cur;  // current levels, indexed by hypothesis
    std::vector<double> rows;   // rows of the rejected hypotheses, m each
    std::vector<double> p_row;  // p-values of the row
    std::vector<int> rejected;  // the hypotheses of those rows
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

// Passes the level of hypothesis k on along row k of the m x m matrix g,
// literally: w[j] = w[j] + w[k] * g(k, j) for j in increasing order, with
// w[k] read afresh at every j.
inline void pass_level_full(double* w, const double* g, int k, int m) {
    const std::size_t sm = m;
    for (std::size_t j = 0; j < sm; ++j) w[j] = w[j] + w[k] * g[k + j * sm];
}

// The transition matrix without hypothesis k, written into out (not g):
//   d(l) = 1 - g(k, l) * g(l, k)
//   out(l, c) = (g(k, c) * g(l, k) + g(l, c)) * (1 / d(l)), 0 on the
//   diagonal, on every row with d(l) == 0, and on row and column k.
void update_graph_full(const double* g, double* out, int k, int m) {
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

// One column of the transition update, out of place:
//   out(l) = (g(kk, c) * g(l, kk) + g(l, c)) * q(l)
inline void update_column(const double* __restrict__ src, double* __restrict__ dst,
                          double g_kc, const double* __restrict__ col_k,
                          const double* __restrict__ q, int a) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (int l = 0; l < a; ++l) dst[l] = (g_kc * col_k[l] + src[l]) * q[l];
}

// The literal steps for a number of hypotheses M fixed at compile time,
// which the tree uses to compute its states. With M known the compiler
// unrolls and vectorises every loop.
template <int M>
VARNEL_ALWAYS_INLINE void pass_level_fixed(double* w, const double* g, int k) {
    double row_k[M];
    VARNEL_UNROLL
    for (int l = 0; l < M; ++l) row_k[l] = g[k + l * M];
    pass_level_on(w, k, row_k, M);
}

template <int M>
VARNEL_ALWAYS_INLINE void update_graph_fixed(const double* g, double* out, int k) {
    double row_k[M], col_k[M], q[M];
    bool any_zero = false;
    VARNEL_UNROLL
    for (int l = 0; l < M; ++l) {
        row_k[l] = g[k + l * M];
        col_k[l] = g[l + k * M];
        const double d = 1.0 - row_k[l] * col_k[l];
        any_zero |= d == 0.0;
        q[l] = 1.0 / d;
    }
    VARNEL_UNROLL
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

// Rows of the transition matrix on demand
// -----------------------------------------
// A rejection needs just one row of the current transition matrix: the row
// of the rejected hypothesis, to pass its level on. And row x of the matrix
// after the rejection of k depends only on rows x and k before it:
//   out(x, c) = (g(k, c) * g(x, k) + g(x, c)) * (1 / d),
//   d = 1 - g(k, x) * g(x, k),
// 0 for c = x and c = k, and the whole row 0 if x = k or d == 0. So instead
// of updating all m x m cells at every rejection, a row keeps the rows of
// the hypotheses it has rejected (each taken when it was rejected) and
// forms the row it needs from the base matrix by applying the updates one
// by one. Every cell is computed by the formula above from the same inputs
// as in the full update, so the values are the same bit for bit (NaN and
// infinities included), at a cost of about m per update and row needed
// instead of m * m per update.

// The first hypothesis whose p-value lies below its level, or -1. M is the
// number of hypotheses m when fixed at compile time, else 0 (and so below).
template <int M>
VARNEL_ALWAYS_INLINE int first_selected(const double* p, const double* level, int m) {
    return M > 0 ? first_below_level_fixed<(M > 0 ? M : 1)>(p, level)
                 : first_below_level(p, level, m);
}

// Row x after the rejection of k, in place: row_x holds row x before it,
// row_k row k before it.
template <int M>
VARNEL_ALWAYS_INLINE void update_row(double* __restrict__ row_x,
                                     const double* __restrict__ row_k, int k, int x, int m) {
    if (M > 0) m = M;
    const double g_xk = row_x[k];
    const double d = 1.0 - row_k[x] * g_xk;
    if (x == k || d == 0.0) {
        std::fill(row_x, row_x + m, 0.0);
        return;
    }
    const double q = 1.0 / d;
    VARNEL_UNROLL
    for (int c = 0; c < m; ++c) row_x[c] = (row_k[c] * g_xk + row_x[c]) * q;
    row_x[x] = 0.0;
    row_x[k] = 0.0;
}

// Row x of the matrix `base` (m x m, column-major) after the rejections
// rejected[0], ..., rejected[t - 1], whose rows (each as it stood when that
// hypothesis was rejected) are rows[j * m ...], written into out.
template <int M>
VARNEL_ALWAYS_INLINE void current_row(const double* base, const int* rejected,
                                      const double* rows, int t, int x, double* out, int m) {
    if (M > 0) m = M;
    const std::size_t sm = m;
    VARNEL_UNROLL
    for (int c = 0; c < m; ++c) out[c] = base[x + c * sm];
    for (int j = 0; j < t; ++j) update_row<M>(out, rows + j * sm, rejected[j], x, m);
}

// The rest of a row, from the rejection of k (already recorded, r
// rejections so far, r < m) in the state of levels w and the matrix `base`
// after the rejections rejected[0 .. t) (rows as above; both arrays have
// room for m entries).
template <int M>
VARNEL_ALWAYS_INLINE void finish_row(const double* p, double* w, const double* base,
                                     int* rejected, double* rows, int t, int k, int r,
                                     int* rejected_row, std::size_t stride, int m) {
    if (M > 0) m = M;
    for (;;) {
        double* row_k = rows + static_cast<std::size_t>(t) * m;
        current_row<M>(base, rejected, rows, t, k, row_k, m);
        pass_level_on(w, k, row_k, m);
        rejected[t++] = k;
        w[k] = 0.0;
        k = first_selected<M>(p, w, m);
        if (k < 0) return;
        rejected_row[k * stride] = 1;
        if (++r == m) return;
    }
}

// The two kinds of steps, for the state tree below.
template <int M>
struct FixedSizeSteps {
    static void pass_level(double* w, const double* g, int k, int) {
        pass_level_fixed<M>(w, g, k);
    }
    static void update_graph(const double* g, double* out, int k, int) {
        update_graph_fixed<M>(g, out, k);
    }
};

#if VARNEL_HAVE_AVX2_CLONES
// The same for rows compiled for AVX2: a row and the states it adds to the
// tree use the same instructions (which also spares the processor switching
// between AVX and older SSE code, a costly transition on some models).
template <int M>
struct FixedSizeStepsAvx2 {
    __attribute__((target("avx2"))) static void pass_level(double* w, const double* g, int k,
                                                           int) {
        pass_level_fixed<M>(w, g, k);
    }
    __attribute__((target("avx2"))) static void update_graph(const double* g, double* out,
                                                             int k, int) {
        update_graph_fixed<M>(g, out, k);
    }
};
#endif

struct AnySizeSteps {
    static void pass_level(double* w, const double* g, int k, int m) {
        pass_level_full(w, g, k, m);
    }
    static void update_graph(const double* g, double* out, int k, int m) {
        update_graph_full(g, out, k, m);
    }
};

// Memory one state tree may use (see below), split between the nodes and
// the transition matrices. About the size of a core's second-level cache:
// the states that most rows share fit, and the tree stays fast to walk; a
// larger one would mostly hold states met by one row each, at the price of
// cache misses on every walk.
const std::size_t state_tree_budget = std::size_t(1) << 20;

// The states of a row, shared by the rows of a call.
//
// The levels and the transition matrix of a row after its rejections
// depend on nothing but the sequence of hypotheses rejected so far: every
// row starts from the same alpha * w and G, and its p-values only decide
// which hypothesis is rejected next. So the states met so far are kept in a
// tree: the node of a sequence (k1, ..., kr) holds the levels after those
// rejections and, per hypothesis, the node one rejection further. A row
// walks down the tree, comparing its p-values with the levels of each node;
// only a state that no earlier row has reached is computed, by the same
// steps a row would use, so every result is the same bit for bit.
//
// A node's transition matrix is needed only to compute its children, so it
// is computed (from its parent's) when the first child is: most nodes are
// leaves and never pay for one. The tree grows until its budget is spent;
// a row that then needs a state not in the tree goes on from the last node
// it reached, exactly as if it had computed that node itself.
class StateTree {
public:
    StateTree(const ShortcutProblem& problem, std::size_t budget)
        : m_(problem.m), record_size_(m_ + (m_ + 1) / 2), root_graph_(problem.G),
          node_capacity_(0), graph_capacity_(0) {
        const std::size_t node_bytes = record_size_ * sizeof(double) + 3 * sizeof(int);
        const std::size_t graph_bytes = std::size_t(m_) * m_ * sizeof(double);
        if (m_ < 2 || graph_bytes > budget / 64) return;  // too large to pay off
        node_capacity_ = std::min<std::size_t>(budget / 4 / node_bytes, 1 << 30);
        graph_capacity_ = (budget - budget / 4) / graph_bytes;
        if (add_node(-1, -1) < 0) return;
        std::copy(problem.alpha_w, problem.alpha_w + m_, records_.begin());
    }

    bool enabled() const { return node_capacity_ > 0; }

    // The levels of a node, followed in its record by its children.
    const double* levels(int node) const { return &records_[record_size_ * node]; }
    int child(int node, int k) const {
        int c;
        std::memcpy(&c, children(node) + k * sizeof(int), sizeof c);
        return c;
    }

    // The child of `node` for the rejection of k, computed now; -1 when the
    // tree is full.
    template <class Steps>
    int add_child(int node, int k) {
        if (nodes() == node_capacity_) return -1;
        const double* g = stored_graph<Steps>(node);
        if (g == nullptr) return -1;
        const int c = add_node(node, k);
        if (c < 0) return -1;
        double* w = &records_[record_size_ * c];
        std::copy(levels(node), levels(node) + m_, w);
        Steps::pass_level(w, g, k, m_);
        w[k] = 0.0;
        std::memcpy(children(node) + k * sizeof(int), &c, sizeof c);
        return c;
    }

    // A kept transition matrix from which the state of `node` follows: the
    // node's own (pending = -1), or its parent's, with `pending` the
    // hypothesis whose rejection leads from the parent to the node.
    template <class Steps>
    const double* graph_or_parent(int node, int& pending) {
        const double* g = stored_graph<Steps>(node);
        if (g != nullptr) {
            pending = -1;
            return g;
        }
        pending = via_[node];
        return stored_graph<Steps>(parent_[node]);
    }

private:
    std::size_t nodes() const { return parent_.size(); }

    const char* children(int node) const {
        return reinterpret_cast<const char*>(&records_[record_size_ * node + m_]);
    }
    char* children(int node) {
        return reinterpret_cast<char*>(&records_[record_size_ * node + m_]);
    }

    // Appends a node with unset levels and no children; -1 (and no more
    // growth) if the memory for it is refused.
    int add_node(int parent, int via) {
        const int node = static_cast<int>(nodes());
        try {
            records_.resize(records_.size() + record_size_);
            parent_.push_back(parent);
            via_.push_back(via);
            graph_of_.push_back(-1);
        } catch (const std::bad_alloc&) {
            records_.resize(record_size_ * node);
            parent_.resize(node);
            via_.resize(node);
            graph_of_.resize(node);
            node_capacity_ = node;
            return -1;
        }
        const int none = -1;
        for (int k = 0; k < m_; ++k) {
            std::memcpy(children(node) + k * sizeof(int), &none, sizeof none);
        }
        return node;
    }

    // The node's matrix if it is kept or there is room to keep it; else
    // nullptr. A node with children always has its matrix kept, so the
    // parent of any node has one.
    template <class Steps>
    const double* stored_graph(int node) {
        if (node == 0) return root_graph_;
        const std::size_t mm = std::size_t(m_) * m_;
        if (graph_of_[node] >= 0) return &graphs_[std::size_t(graph_of_[node]) * mm];
        const std::size_t slot = graphs_.size() / mm;
        if (slot == graph_capacity_) return nullptr;
        // The parent's matrix is kept (or is G), so this resize is the only
        // one; pointers into graphs_ are taken after it.
        try {
            graphs_.resize(graphs_.size() + mm);
        } catch (const std::bad_alloc&) {
            graph_capacity_ = slot;
            return nullptr;
        }
        Steps::update_graph(stored_graph<Steps>(parent_[node]), &graphs_[slot * mm],
                            via_[node], m_);
        graph_of_[node] = static_cast<int>(slot);
        return &graphs_[slot * mm];
    }

    const int m_;
    const std::size_t record_size_;  // doubles per node: m levels, m children
    const double* const root_graph_;
    std::size_t node_capacity_;
    std::size_t graph_capacity_;
    std::vector<int> parent_;     // per node: its parent (-1 for the root)
    std::vector<int> via_;        // per node: the hypothesis rejected last
    std::vector<int> graph_of_;   // per node: slot of its matrix, or -1
    std::vector<double> records_;  // per node: levels, then children (-1: none yet)
    std::vector<double> graphs_;   // m * m per slot
};


// Tests row i of the p-value matrix and sets the elements of its rejected
// hypotheses in `rejected_row` (element k at k * stride) to TRUE. M is the
// number of hypotheses when fixed at compile time, 0 otherwise.
template <int M, class Steps>
VARNEL_ALWAYS_INLINE void shortcut_row(std::size_t i, const ShortcutProblem& problem,
                                       ShortcutScratch& s, StateTree& tree, int* rejected_row,
                                       std::size_t stride) {
    const int m = M > 0 ? M : problem.m;
    double p_fixed[M > 0 ? M : 1];
    double* p = M > 0 ? p_fixed : s.p_row.data();
    for (int k = 0; k < m; ++k) p[k] = problem.pvals[i + k * problem.pvals_nrow];

    int k = first_selected<M>(p, problem.alpha_w, m);
    if (k < 0) return;

    int node = 0;
    int r = 1;
    rejected_row[k * stride] = 1;
    if (r == m) return;
    if (tree.enabled()) {
        for (;;) {
            int next = tree.child(node, k);
            if (next < 0) next = tree.add_child<Steps>(node, k);
            if (next < 0) break;
            node = next;
            k = first_selected<M>(p, tree.levels(node), m);
            if (k < 0) return;
            rejected_row[k * stride] = 1;
            if (++r == m) return;
        }
    }

    // Go on from the state of `node`, which the rejection of k leaves.
    double w_fixed[M > 0 ? M : 1];
    double* w = M > 0 ? w_fixed : s.w_cur.data();
    const double* level = tree.enabled() ? tree.levels(node) : problem.alpha_w;
    std::copy(level, level + m, w);
    int* rejected = s.rejected.data();
    double* rows = s.rows.data();
    int t = 0;
    const double* base = problem.G;
    if (tree.enabled()) {
        int pending;
        base = tree.graph_or_parent<Steps>(node, pending);
        if (pending >= 0) {
            current_row<M>(base, rejected, rows, 0, pending, rows, m);
            rejected[t++] = pending;
        }
    }
    finish_row<M>(p, w, base, rejected, rows, t, k, r, rejected_row, stride, m);
}

// Tests rows begin .. end - 1 into the rejection matrix `out` (n_rows rows).
template <int M, class Steps>
VARNEL_ALWAYS_INLINE void test_rows_in_tree(const ShortcutProblem& problem, ShortcutScratch& s,
                                            StateTree& tree, int* out, std::size_t n_rows,
                                            std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        shortcut_row<M, Steps>(i, problem, s, tree, out + i, n_rows);
    }
}

typedef void (*RowRangeProcedure)(const ShortcutProblem&, ShortcutScratch&, StateTree&, int*,
                                  std::size_t, std::size_t, std::size_t);

// The fixed-size procedure compiled twice: for the baseline instruction set
// and, on x86-64, for AVX2, whose four-wide vector products and sums round
// exactly like the scalar ones (no fused multiply-add is enabled). The
// processor's support is checked once per call. The loop over rows is part
// of each, so a row costs no indirect call.
template <int M>
void test_rows_fixed_default(const ShortcutProblem& problem, ShortcutScratch& s,
                             StateTree& tree, int* out, std::size_t n_rows, std::size_t begin,
                             std::size_t end) {
    test_rows_in_tree<M, FixedSizeSteps<M>>(problem, s, tree, out, n_rows, begin, end);
}

#if VARNEL_HAVE_AVX2_CLONES
template <int M>
__attribute__((target("avx2"))) void test_rows_fixed_avx2(
    const ShortcutProblem& problem, ShortcutScratch& s, StateTree& tree, int* out,
    std::size_t n_rows, std::size_t begin, std::size_t end) {
    test_rows_in_tree<M, FixedSizeStepsAvx2<M>>(problem, s, tree, out, n_rows, begin, end);
}
#endif

// True when the AVX2 procedures may be used: the processor has AVX2 and the
// environment variable VARNEL_NO_AVX2 is unset or empty (it lets the tests
// and benchmarks run the baseline procedures on any machine).
bool use_avx2() {
#if VARNEL_HAVE_AVX2_CLONES
    const char* no_avx2 = std::getenv("VARNEL_NO_AVX2");
    return __builtin_cpu_supports("avx2") && (no_avx2 == nullptr || *no_avx2 == '\0');
#else
    return false;
#endif
}

template <int M>
RowRangeProcedure fixed_size_procedure() {
#if VARNEL_HAVE_AVX2_CLONES
    if (use_avx2()) return test_rows_fixed_avx2<M>;
#endif
    return test_rows_fixed_default<M>;
}

// The procedure for any m, with m known only at run time.
void test_rows_any_size(const ShortcutProblem& problem, ShortcutScratch& s, StateTree& tree,
                        int* out, std::size_t n_rows, std::size_t begin, std::size_t end) {
    test_rows_in_tree<0, AnySizeSteps>(problem, s, tree, out, n_rows, begin, end);
}

// The procedure for m hypotheses: unrolled up to 16, for any m beyond.
RowRangeProcedure procedure_for(int m) {
    switch (m) {
    case 2: return fixed_size_procedure<2>();
    case 3: return fixed_size_procedure<3>();
    case 4: return fixed_size_procedure<4>();
    case 5: return fixed_size_procedure<5>();
    case 6: return fixed_size_procedure<6>();
    case 7: return fixed_size_procedure<7>();
    case 8: return fixed_size_procedure<8>();
    case 9: return fixed_size_procedure<9>();
    case 10: return fixed_size_procedure<10>();
    case 11: return fixed_size_procedure<11>();
    case 12: return fixed_size_procedure<12>();
    case 13: return fixed_size_procedure<13>();
    case 14: return fixed_size_procedure<14>();
    case 15: return fixed_size_procedure<15>();
    case 16: return fixed_size_procedure<16>();
    default: return test_rows_any_size;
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

// Sets rows begin .. end - 1 of the n_rows x m matrix `out` to FALSE.
void clear_rows(int* out, std::size_t n_rows, int m, std::size_t begin, std::size_t end) {
    for (int k = 0; k < m; ++k) std::fill(out + k * n_rows + begin, out + k * n_rows + end, 0);
}

// The state trees of the threads of one call. A tree pays off over many
// rows, and a thread runs many chunks, so with oneTBB each thread keeps one
// tree for the whole call (created on its first chunk, released when the
// call returns); otherwise each chunk has its own.
class ThreadStateTrees {
#if RCPP_PARALLEL_USE_TBB
public:
    // The calling thread's tree; the reference stays valid for the call.
    StateTree& local(const ShortcutProblem& problem) {
        std::unique_ptr<StateTree>& tree = trees_.local();
        if (!tree) tree.reset(new StateTree(problem, state_tree_budget));
        return *tree;
    }

private:
    tbb::enumerable_thread_specific<std::unique_ptr<StateTree>> trees_;
#endif
};

struct GraphShortcutWorker : public RcppParallel::Worker {
    const RcppParallel::RMatrix<double> pvals;
    const RcppParallel::RMatrix<double> G;
    const std::vector<double>& alpha_w;
    const int m;
    RcppParallel::RMatrix<int> rejected;
    const RowRangeProcedure test_rows;  // chosen once, in the calling thread
    ThreadStateTrees& trees;
    // Set when a chunk could not allocate its working storage; the calling
    // thread reports it after the loop, since no R call is allowed here.
    std::atomic<bool> out_of_memory;

    GraphShortcutWorker(const Rcpp::NumericMatrix& pvals_, const Rcpp::NumericMatrix& G_,
                        const std::vector<double>& alpha_w_, int m_,
                        Rcpp::LogicalMatrix& rejected_, ThreadStateTrees& trees_)
        : pvals(pvals_), G(G_), alpha_w(alpha_w_), m(m_), rejected(rejected_),
          test_rows(procedure_for(m_)), trees(trees_), out_of_memory(false) {}

    void operator()(std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        try {
            ShortcutScratch scratch(m);
            const ShortcutProblem problem{pvals.begin(), pvals.nrow(), G.begin(),
                                          alpha_w.data(), m};
#if RCPP_PARALLEL_USE_TBB
            StateTree& tree = trees.local(problem);
#else
            StateTree tree(problem, state_tree_budget);
#endif
            clear_rows(rejected.begin(), rejected.nrow(), m, begin, end);
            test_rows(problem, scratch, tree, rejected.begin(), rejected.nrow(), begin, end);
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
    StateTree tree(problem, state_tree_budget);
    procedure_for(m)(problem, scratch, tree, rejected.begin(), n, 0, n);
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

    // Every chunk first sets its own rows to FALSE, so the matrix is cleared
    // (and its pages touched) by the threads rather than before the loop.
    Rcpp::LogicalMatrix rejected(allocate_matrix(LGLSXP, n, m));
    ThreadStateTrees trees;
    GraphShortcutWorker worker(pvals, G, alpha_w, m, rejected, trees);
    RcppParallel::parallelFor(0, n, worker, grain, threads_to_request(num_threads));
    if (worker.out_of_memory.load()) throw std::bad_alloc();
    return rejected;
}

}  // namespace varnel
