// Closure weights: for every non-empty intersection of the m hypotheses, the
// weights that the graph gives its members once every other hypothesis has
// been deleted from the graph.
//
// Row r of the table (0-based) stands for the intersection whose indicators,
// read as a binary number with H1 as the most significant digit, equal
// 2^m - 1 - r. Row s >= 1 is made from row s - 2^b (2^b the highest power of
// two in s) by deleting hypothesis H(m - b); following the parents back to
// row 0, a row's graph is the full graph with the missing hypotheses deleted
// one at a time, highest number first. That order is part of the result,
// since another order may round differently in the last bits.
//
// The rows form a tree (each row's parent has a smaller number), so the
// table is filled depth first: only the graphs on the path from the root are
// alive at any time, O(m^3) doubles in all, and a row without children
// computes its weights but not its matrix.

#include "varnel.h"

#include "limits.h"

#include <vector>

namespace varnel {

namespace {

// A graph over k of the caller's hypotheses, in ascending order of their
// numbers: weights, hypothesis numbers (1-based) and the k x k transition
// matrix, column-major.
struct Graph {
    std::vector<double> w;
    std::vector<int> hypothesis;
    std::vector<double> G;
    int size() const { return static_cast<int>(w.size()); }
};

int position_of_hypothesis(const Graph& graph, int number) {
    for (int p = 0; p < graph.size(); ++p) {
        if (graph.hypothesis[p] == number) return p;
    }
    Rcpp::stop("Deletion index not found.");
}

// Deletes hypothesis `number` from `in` and writes the graph of the others
// to `out` (the input is never changed):
//   w'(i)    = w(i) + w(j) * G(j, i)
//   G'(i, l) = (G(i, l) + G(i, j) * G(j, l)) / d(i),  d(i) = 1 - G(j, i) * G(i, j)
// with 0 on the diagonal and on every row with d(i) <= 0. A NaN d fails that
// test, so its row comes out NaN. The matrix is computed only on request.
void delete_hypothesis(const Graph& in, int number, Graph& out, bool with_matrix,
                       std::vector<double>& d) {
    const int j = position_of_hypothesis(in, number);
    const int k = in.size();
    const int k1 = k - 1;
    const std::size_t sk = k;
    const double* w = in.w.data();
    const double* G = in.G.data();

    out.w.resize(k1);
    out.hypothesis.resize(k1);
    for (int i = 0, ii = 0; i < k; ++i) {
        if (i == j) continue;
        out.w[ii] = w[i] + (w[j] * G[j + i * sk]);
        out.hypothesis[ii] = in.hypothesis[i];
        ++ii;
    }
    if (!with_matrix) {
        out.G.clear();
        return;
    }

    // d of every remaining row, compacted; column j of G, compacted.
    d.resize(2 * static_cast<std::size_t>(k1));
    double* d_row = d.data();
    double* g_ij = d.data() + k1;
    for (int i = 0, ii = 0; i < k; ++i) {
        if (i == j) continue;
        g_ij[ii] = G[i + j * sk];
        d_row[ii] = 1.0 - (G[j + i * sk] * g_ij[ii]);
        ++ii;
    }

    out.G.resize(static_cast<std::size_t>(k1) * k1);
    for (int l = 0, ll = 0; l < k; ++l) {
        if (l == j) continue;
        const double g_jl = G[j + l * sk];
        const double* src = G + l * sk;
        double* dst = out.G.data() + static_cast<std::size_t>(ll) * k1;
        for (int i = 0; i < j; ++i) dst[i] = (src[i] + (g_ij[i] * g_jl)) / d_row[i];
        for (int i = j; i < k1; ++i) dst[i] = (src[i + 1] + (g_ij[i] * g_jl)) / d_row[i];
        for (int ii = 0; ii < k1; ++ii) {
            if (d_row[ii] <= 0.0) dst[ii] = 0.0;
        }
        dst[ll] = 0.0;
        ++ll;
    }
}

// Fills the table of one call, depth first over the tree of rows.
class ClosureTable {
public:
    ClosureTable(int m, double* result)
        : m_(m), n_rows_((std::size_t{1} << m) - 1), result_(result), graphs_(m) {}

    // Row 0 is the full graph; every other row descends from it.
    void fill(const double* w, const double* G) {
        Graph& full = graphs_[0];
        full.w.assign(w, w + m_);
        full.hypothesis.resize(m_);
        for (int i = 0; i < m_; ++i) full.hypothesis[i] = i + 1;
        full.G.assign(G, G + static_cast<std::size_t>(m_) * m_);
        write_row(0, full);
        visit_children(0, 0, 0);
    }

private:
    // Row s has children s + 2^b for b above its highest bit (b >= 0 for
    // row 0), as long as they stay below n.
    bool has_children(std::size_t s, int first_bit) const {
        return first_bit < m_ && s + (std::size_t{1} << first_bit) < n_rows_;
    }

    void visit_children(std::size_t r, int first_bit, int depth) {
        for (int b = first_bit; b < m_; ++b) {
            const std::size_t s = r + (std::size_t{1} << b);
            if (s >= n_rows_) break;
            const bool grows = has_children(s, b + 1);
            delete_hypothesis(graphs_[depth], m_ - b, graphs_[depth + 1], grows, scratch_);
            write_row(s, graphs_[depth + 1]);
            if (grows) visit_children(s, b + 1, depth + 1);
        }
    }

    // Indicator 1 and the weight for each member with a weight that is not
    // NaN; 0 and 0 for NaN weights and for hypotheses outside the row.
    void write_row(std::size_t s, const Graph& graph) {
        for (int p = 0; p < graph.size(); ++p) {
            const double weight = graph.w[p];
            if (ISNAN(weight)) continue;
            const std::size_t c = graph.hypothesis[p] - 1;
            result_[s + c * n_rows_] = 1.0;
            result_[s + (m_ + c) * n_rows_] = weight;
        }
    }

    const int m_;
    const std::size_t n_rows_;
    double* const result_;
    std::vector<Graph> graphs_;  // graphs_[depth]: the graph at that depth
    std::vector<double> scratch_;
};

}  // namespace

Rcpp::NumericMatrix calc_local_weights(Rcpp::NumericVector w, Rcpp::NumericMatrix G) {
    const R_xlen_t m = w.size();
    if (G.nrow() != m || G.ncol() != m) {
        Rcpp::stop("G must be an m x m matrix matching length(w).");
    }
    if (m > limits::max_closure_hypotheses) {
        Rcpp::stop("w has %d hypotheses; closure weights support at most %d "
                   "(the 2^m - 1 rows must be numbered by 32-bit integers).",
                   static_cast<long long>(m), limits::max_closure_hypotheses);
    }
    const int mi = static_cast<int>(m);
    const int n_rows = mi == 0 ? 0 : static_cast<int>((std::size_t{1} << mi) - 1);
    Rcpp::NumericMatrix result(allocate_zero_matrix(REALSXP, n_rows, 2 * mi));
    if (mi == 0) return result;

    ClosureTable table(mi, result.begin());
    table.fill(w.begin(), G.begin());
    return result;
}

}  // namespace varnel
