// The state tree: the states that the trials of one call share.
//
// The levels and the transition matrix of a trial after some rejections
// depend on nothing but the sequence of hypotheses rejected so far: every
// trial starts from the same levels alpha * w and matrix G, and its p-values
// only decide which hypothesis is rejected next. So the states met so far
// are kept in a tree: the node of a sequence (k1, ..., kr) holds the levels
// after those rejections and, per hypothesis k, the node one rejection (of
// k) further. The root holds alpha * w.
//
// A trial walks down the tree, comparing its p-values with the levels of
// each node. Only a state that no earlier trial has reached is computed, by
// the same steps a trial would use (graph_update.h), so every result is
// the same bit for bit. Most trials of a simulation only compare: in the
// reference scenario of bench/shortcut.R there are 64 states at m = 4 for a
// million trials.
//
// A node's transition matrix is needed only to compute its children, so it
// is computed (from its parent's) when the first child is: most nodes are
// leaves and never pay for one. The tree grows until its memory budget is
// spent; a trial that then needs a state not in the tree goes on from the
// last node it reached, exactly as if it had computed that node itself.
// The nodes are keyed by the sequence of rejections, not by the set: two
// orders of rejecting the same set give the same levels in exact
// arithmetic but not always in doubles, and each trial must meet the
// levels its own order gives.
//
// One tree serves one thread; it is not safe to share between threads.

#ifndef VARNEL_STATE_TREE_H
#define VARNEL_STATE_TREE_H

#include "varnel.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace varnel {
namespace shortcut VARNEL_LIBRARY_LOCAL {

// Memory one state tree may use, split between the nodes and the transition
// matrices. About the size of a core's second-level cache: the states that
// most trials share fit, and the tree stays fast to walk; a larger one would
// mostly hold states met by one trial each, at the price of cache misses on
// every walk. The simulations use the same budget: at m = 16 (bench/power.R,
// 10^6 trials, 2 threads) trees of 4 MB and 16 MB made graph_power() 11%
// and 43% slower than 1 MB, since the trials that leave the tree now go on
// cheaply on the z scale (shortcut_z.h).
const std::size_t state_tree_budget = std::size_t(1) << 20;

class StateTree {
public:
    // A tree whose root holds the levels alpha_w and the matrix G (m x m,
    // column-major, not copied). It stays empty (enabled() is false) when m
    // < 2 or when G is too large for a tree to pay off within the budget.
    StateTree(const double* alpha_w, const double* G, int m, std::size_t budget)
        : m_(m), record_size_(m_ + (m_ + 1) / 2), root_graph_(G), node_capacity_(0),
          graph_capacity_(0) {
        const std::size_t node_bytes = record_size_ * sizeof(double) + 3 * sizeof(int);
        const std::size_t graph_bytes = std::size_t(m_) * m_ * sizeof(double);
        if (m_ < 2 || graph_bytes > budget / 64) return;
        node_capacity_ = std::min<std::size_t>(budget / 4 / node_bytes, 1 << 30);
        graph_capacity_ = (budget - budget / 4) / graph_bytes;
        if (add_node(-1, -1) < 0) return;
        std::copy(alpha_w, alpha_w + m_, records_.begin());
    }

    bool enabled() const { return node_capacity_ > 0; }

    // The levels of a node (the root is node 0).
    const double* levels(int node) const { return &records_[record_size_ * node]; }

    // The child of `node` for the rejection of k, or -1 if not computed yet.
    int child(int node, int k) const {
        int c;
        std::memcpy(&c, children(node) + k * sizeof(int), sizeof c);
        return c;
    }

    // The child of `node` for the rejection of k, computed now; -1 when the
    // tree is full. Steps is one of the step sets of graph_update.h.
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

    // A node's children follow its levels in the same record (two int
    // indices per double, copied bytewise), so that a step of the walk reads
    // one contiguous record: the levels it compares with, then the child.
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
        Steps::update_graph(stored_graph<Steps>(parent_[node]), &graphs_[slot * mm], via_[node],
                            m_);
        graph_of_[node] = static_cast<int>(slot);
        return &graphs_[slot * mm];
    }

    const int m_;
    const std::size_t record_size_;  // doubles per node: m levels, m children
    const double* const root_graph_;
    std::size_t node_capacity_;
    std::size_t graph_capacity_;
    std::vector<int> parent_;      // per node: its parent (-1 for the root)
    std::vector<int> via_;         // per node: the hypothesis rejected last
    std::vector<int> graph_of_;    // per node: slot of its matrix, or -1
    std::vector<double> records_;  // per node: levels, then children (-1: none yet)
    std::vector<double> graphs_;   // m * m per slot
};

}  // namespace shortcut
}  // namespace varnel

#endif
