// The shortcut procedure of one graph applied to z statistics, for trials
// drawn in native code: the decisions of the procedure on the p-values
// pnorm(z, lower.tail = FALSE), without computing them.
//
// A trial walks down the state tree (state_tree.h) exactly as the p-value
// procedure does (graph_shortcut.cpp): at each node, the first hypothesis
// whose p-value lies below its level is rejected. Here each level of a node
// is met through its cut points on the z scale (normal_cuts.h), computed
// the first time a trial reaches the node, so a step is m comparisons of
// doubles. The tree's levels and children are computed by the same steps as
// in the p-value procedure, so the trials take the same paths. A trial that
// leaves the tree (only when its memory budget is spent, or with one
// hypothesis) gets its p-values computed and is run by the p-value
// procedure from the start: the same result, at its cost.

#ifndef VARNEL_SHORTCUT_Z_H
#define VARNEL_SHORTCUT_Z_H

#include "varnel.h"

#include "graph_shortcut.h"
#include "graph_update.h"
#include "normal_cuts.h"
#include "pattern_table.h"
#include "state_tree.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel {
namespace shortcut VARNEL_LIBRARY_LOCAL {

using patterns::clear_bit;
using patterns::set_bit;

// One graph's procedure on one thread: its tree, the cut points of the
// tree's nodes, and what a trial leaving the tree needs.
class ZProcedure {
public:
    // run_p is procedure_for(m), chosen in the calling thread.
    ZProcedure(const double* alpha_w, const double* G, int m, TrialRangeProcedure run_p)
        : m_(m), alpha_w_(alpha_w), G_(G), tree_(alpha_w, G, m, state_tree_budget), scratch_(m),
          p_(m), rejected_(m), path_(m), run_p_(run_p) {
        cuts_.reserve(64 * static_cast<std::size_t>(m));
        add_cuts(alpha_w);  // the root's
    }

    int size() const { return m_; }
    StateTree& tree() { return tree_; }
    bool tree_enabled() const { return tree_.enabled(); }

    // The cut points of node `node`'s levels (the root's when the tree is
    // off), computed on first use.
    const cuts::LevelCut* cuts_of(int node) {
        if (static_cast<std::size_t>(node) >= ready_) add_cuts_up_to(node);
        return &cuts_[static_cast<std::size_t>(node) * m_];
    }

    // Room for the hypotheses a trial rejects, in order.
    int* path() { return path_.data(); }

    // The rejections (m flags) of a trial with z statistics z, by the
    // p-value procedure.
    const int* run_on_pvalues(const double* z) {
        for (int k = 0; k < m_; ++k) {
            p_[k] = cuts::upper_p(z[k]);
            rejected_[k] = 0;
        }
        const ShortcutCall call{p_.data(), 1, G_, alpha_w_, m_, rejected_.data()};
        run_p_(call, scratch_, tree_, 0, 1);
        return rejected_.data();
    }

private:
    void add_cuts(const double* levels) {
        for (int k = 0; k < m_; ++k) cuts_.push_back(cuts::level_cut(levels[k]));
        ++ready_;
    }

    // Nodes are numbered in the order they are added to the tree.
    void add_cuts_up_to(int node) {
        while (ready_ <= static_cast<std::size_t>(node))
            add_cuts(tree_.levels(static_cast<int>(ready_)));
    }

    const int m_;
    const double* alpha_w_;
    const double* G_;
    StateTree tree_;
    TrialScratch scratch_;
    std::vector<double> p_;
    std::vector<int> rejected_;
    std::vector<int> path_;
    TrialRangeProcedure run_p_;
    std::vector<cuts::LevelCut> cuts_;  // m per node, nodes 0, 1, ... in order
    std::size_t ready_ = 0;             // nodes with cut points
};

// The first hypothesis rejected at the cut points `cut`, or -1; M is m when
// fixed at compile time (up to 32: the decisions of normal_cuts.h as a bit
// mask), else 0 (one hypothesis at a time, by the same decision).
template <int M>
inline int first_rejected(const double* z, const cuts::LevelCut* cut, int m) {
    if (M > 0) {
        const std::uint32_t all = M >= 32 ? ~std::uint32_t(0) : (std::uint32_t(1) << M) - 1;
        const std::uint32_t hit = cuts::rejected_among<M>(z, cut, M, all);
        return hit == 0 ? -1 : lowest_set_bit(hit);
    }
    for (int k = 0; k < m; ++k) {
        if (cuts::rejects(z[k], cut[k])) return k;
    }
    return -1;
}

// Runs the procedure on trial z (m values) and sets bit `bit0 + k` of `key`
// for each hypothesis k rejected. Steps is the step set of the p-value
// procedure for m (graph_update.h), so that the nodes this adds to the
// tree are those the p-value procedure would add.
template <int M, class Steps>
void run_z_trial(ZProcedure& proc, const double* z, std::uint64_t* key, std::size_t bit0) {
    const int m = M > 0 ? M : proc.size();
    int k = first_rejected<M>(z, proc.cuts_of(0), m);
    if (k < 0) return;
    int* path = proc.path();
    int count = 0;
    int node = 0;
    for (;;) {
        set_bit(key, bit0 + k);
        path[count++] = k;
        if (count == m) return;
        if (!proc.tree_enabled()) break;
        StateTree& tree = proc.tree();
        int next = tree.child(node, k);
        if (next < 0) next = tree.add_child<Steps>(node, k);
        if (next < 0) break;  // the tree is full
        node = next;
        k = first_rejected<M>(z, proc.cuts_of(node), m);
        if (k < 0) return;
    }
    // Beyond the tree: the p-value procedure, from the start.
    for (int i = 0; i < count; ++i) clear_bit(key, bit0 + path[i]);
    const int* rejected = proc.run_on_pvalues(z);
    for (int j = 0; j < m; ++j) {
        if (rejected[j]) set_bit(key, bit0 + j);
    }
}

// Trials 0 .. n - 1 of a batch, trial i's z statistics at z + i * m and its
// pattern at keys + i * words.
typedef void (*ZBatchProcedure)(ZProcedure& proc, const double* z, std::size_t n,
                                std::uint64_t* keys, std::size_t words, std::size_t bit0);

template <int M, class Steps>
void run_z_batch(ZProcedure& proc, const double* z, std::size_t n, std::uint64_t* keys,
                 std::size_t words, std::size_t bit0) {
    const std::size_t m = static_cast<std::size_t>(M > 0 ? M : proc.size());
    for (std::size_t i = 0; i < n; ++i)
        run_z_trial<M, Steps>(proc, z + i * m, keys + i * words, bit0);
}

// The batch procedure for m hypotheses: unrolled up to 16.
inline ZBatchProcedure z_procedure_for(int m) {
    switch (m) {
    case 2: return run_z_batch<2, FixedSizeSteps<2>>;
    case 3: return run_z_batch<3, FixedSizeSteps<3>>;
    case 4: return run_z_batch<4, FixedSizeSteps<4>>;
    case 5: return run_z_batch<5, FixedSizeSteps<5>>;
    case 6: return run_z_batch<6, FixedSizeSteps<6>>;
    case 7: return run_z_batch<7, FixedSizeSteps<7>>;
    case 8: return run_z_batch<8, FixedSizeSteps<8>>;
    case 9: return run_z_batch<9, FixedSizeSteps<9>>;
    case 10: return run_z_batch<10, FixedSizeSteps<10>>;
    case 11: return run_z_batch<11, FixedSizeSteps<11>>;
    case 12: return run_z_batch<12, FixedSizeSteps<12>>;
    case 13: return run_z_batch<13, FixedSizeSteps<13>>;
    case 14: return run_z_batch<14, FixedSizeSteps<14>>;
    case 15: return run_z_batch<15, FixedSizeSteps<15>>;
    case 16: return run_z_batch<16, FixedSizeSteps<16>>;
    default: return run_z_batch<0, AnySizeSteps>;
    }
}

}  // namespace shortcut
}  // namespace varnel

#endif
