// The shortcut procedure of one graph applied to z statistics, for trials
// drawn in native code: the decisions of the procedure on the p-values
// pnorm(z, lower.tail = FALSE), computing hardly any of them.
//
// A trial walks down the state tree (state_tree.h) exactly as the p-value
// procedure does (graph_shortcut.cpp): at each node, the first hypothesis
// whose p-value lies below its level is rejected. Here each level of a node
// is met through its cut points on the z scale (normal_cuts.h), computed
// the first time a trial reaches the node, so a step is m comparisons of
// doubles. The tree's levels and children are computed by the same steps as
// in the p-value procedure, so the trials take the same paths.
//
// A trial that leaves the tree (its memory budget spent; with many
// hypotheses most trials do) goes on from the last node it reached with the
// same arithmetic as the p-value procedure beyond the tree: the levels of
// that node, the transition rows formed on demand (graph_update.h, form 3).
// Its levels beyond the node have no cut points of their own, but the
// node's cut points still decide most hypotheses: z above the node's
// rejection cut means p below the node's level, hence below any level at
// least as large (levels only grow along a trial when the transitions are
// not negative; this is checked level by level, not assumed), and z at or
// below the keep cut means p at or above any level not larger than the
// node's. A level the node's cuts leave open is met through a grid of
// levels fixed in advance (LevelGrid: 128 per power of two, each level's
// cut points computed the first time a trial needs them): with L <= c < L'
// two neighbours of the grid, z above L's rejection cut means p < L <= c,
// and z at or below L''s keep cut means p >= L' > c; L' is then kept as a
// floor of that p-value for the rest of the trial, so that the next levels
// below it are decided by one comparison. Only the hypotheses
// whose z falls between those two cuts (levels 0.8% apart: a z band some
// thousandths wide) get their p-value computed, once per trial, when the
// scan reaches them.

#ifndef VARNEL_SHORTCUT_Z_H
#define VARNEL_SHORTCUT_Z_H

#include "varnel.h"

#include "graph_shortcut.h"
#include "graph_update.h"
#include "normal_cuts.h"
#include "pattern_table.h"
#include "state_tree.h"
#include "trial_scratch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace varnel {
namespace shortcut VARNEL_LIBRARY_LOCAL {

using patterns::set_bit;

// The cut points of a grid of levels: L_i, the positive double whose bits
// are i << shift, for the levels of [2^-64, 2). The bits of positive
// doubles increase with their values, so the band of a level c, between
// L_i <= c < L_(i + 1), is the top bits of c, found with no logarithm.
// A band holds the rejection cut of L_i and the keep cut of L_(i + 1);
// NaN until a trial first needs it.
class LevelGrid {
public:
    struct Band {
        double reject;  // z > reject: p < L_i <= c
        double keep;    // z <= keep: p >= L_(i + 1) > c
        double upper;   // L_(i + 1)
    };

    LevelGrid()
        : bands_(last_ - first_ + 1, Band{std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0}) {}

    // The band of level c, or nullptr when c lies outside the grid (c not
    // positive, NaN, below 2^-64 or at least 2).
    const Band* band_of(double c) {
        std::uint64_t bits;
        std::memcpy(&bits, &c, sizeof bits);
        const std::uint64_t i = bits >> shift;
        if (i < first_ || i > last_) return nullptr;
        Band& band = bands_[i - first_];
        if (band.reject != band.reject) band = band_at(i);
        return &band;
    }

private:
    static const int shift = 45;  // 52 - 7: 128 bands per power of two
    static const std::uint64_t first_ = std::uint64_t(1023 - 64) << (52 - shift);  // 2^-64
    static const std::uint64_t last_ = (std::uint64_t(1023 + 1) << (52 - shift)) - 1;

    static double level_at(std::uint64_t i) {
        const std::uint64_t bits = i << shift;
        double level;
        std::memcpy(&level, &bits, sizeof level);
        return level;
    }

    static Band band_at(std::uint64_t i) {
        return Band{cuts::level_cut(level_at(i)).reject, cuts::level_cut(level_at(i + 1)).keep,
                    level_at(i + 1)};
    }

    std::vector<Band> bands_;
};

// One graph's procedure on one thread: its tree, the cut points of the
// tree's nodes, and the working storage of a trial beyond the tree.
class ZProcedure {
public:
    ZProcedure(const double* alpha_w, const double* G, int m, std::size_t budget)
        : m_(m), alpha_w_(alpha_w), G_(G), tree_(alpha_w, G, m, budget), scratch_(m), p_(m),
          floor_(m) {
        cuts_.reserve(64 * static_cast<std::size_t>(m));
        add_cuts(alpha_w);  // the root's
    }

    int size() const { return m_; }
    StateTree& tree() { return tree_; }
    bool tree_enabled() const { return tree_.enabled(); }
    const double* initial_levels() const { return alpha_w_; }
    const double* initial_graph() const { return G_; }
    TrialScratch& scratch() { return scratch_; }
    LevelGrid& grid() { return grid_; }

    // The cut points of node `node`'s levels (the root's when the tree is
    // off), computed on first use.
    const cuts::LevelCut* cuts_of(int node) {
        if (static_cast<std::size_t>(node) >= ready_) add_cuts_up_to(node);
        return &cuts_[static_cast<std::size_t>(node) * m_];
    }

    // Starts a trial beyond the tree from the cut points `bound` of its last
    // node: the p-values of the last trial forgotten, and each p-value known
    // to be at least the node's level where z is at most its keep cut.
    void start_beyond(const double* z, const cuts::LevelCut* bound) {
        std::fill(p_.begin(), p_.end(), -1.0);
        for (int j = 0; j < m_; ++j) floor_[j] = z[j] <= bound[j].keep ? bound[j].level : 0.0;
    }

    // A level that p-value j of the current trial is known not to lie below.
    double& floor(int j) { return floor_[j]; }
    const double* floors() const { return floor_.data(); }

    // The p-value of z statistic j of the current trial, computed once.
    double pvalue(const double* z, int j) {
        if (p_[j] < 0.0) p_[j] = cuts::upper_p(z[j]);
        return p_[j];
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
    LevelGrid grid_;
    std::vector<double> p_;             // p-values beyond the tree; -1: not computed
    std::vector<double> floor_;         // per p-value of the trial: a level it is not below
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

// Whether the p-value of hypothesis j, which neither the cut points of the
// trial's last node nor its floor decide, lies strictly below its level c:
// by the grid's band of c where it suffices, else by the p-value itself.
// What is learnt is kept as the floor of the p-value.
inline bool below_level(ZProcedure& proc, const double* z, int j, double c) {
    double& at_least = proc.floor(j);
    const LevelGrid::Band* band = proc.grid().band_of(c);
    if (band != nullptr) {
        if (z[j] > band->reject) return true;  // p < L_i <= c
        if (z[j] <= band->keep) {              // p >= L_(i + 1) > c
            at_least = band->upper;
            return false;
        }
    }
    const double p = proc.pvalue(z, j);
    if (p < c) return true;
    at_least = p;
    return false;
}

// The first hypothesis whose p-value lies strictly below its level
// `levels` (a state beyond the tree), or -1, deciding by the cut points
// `bound` of an earlier state and the floors of the p-values where they
// suffice (see the head of the file). M is m when fixed at compile time
// (up to 32): the sure rejections and the hypotheses left open are then
// found for all m at once as bit masks, with no branch per hypothesis, and
// the open ones below the first sure rejection are decided in order.
template <int M>
inline int first_below_beyond(ZProcedure& proc, const double* z, const double* levels,
                              const cuts::LevelCut* bound, int m) {
    if (M > 0 && M <= 32) {
        const double* floor = proc.floors();
        std::uint32_t sure = 0, open = 0;
        VARNEL_UNROLL(32)
        for (int j = 0; j < M; ++j) {
            const double c = levels[j];
            const bool positive = c > 0.0;  // p >= 0: never below 0 (or NaN)
            const bool below = (z[j] > bound[j].reject) & (c >= bound[j].level);  // p < level <= c
            const bool kept = c <= floor[j];                                      // p >= floor >= c
            sure |= static_cast<std::uint32_t>(positive & below) << j;
            open |= static_cast<std::uint32_t>(positive & !below & !kept) << j;
        }
        const std::uint32_t before = sure == 0 ? ~std::uint32_t(0) : (sure & (0u - sure)) - 1;
        for (std::uint32_t o = open & before; o != 0; o &= o - 1) {
            const int j = lowest_set_bit(o);
            if (below_level(proc, z, j, levels[j])) return j;
        }
        return sure == 0 ? -1 : lowest_set_bit(sure);
    }
    for (int j = 0; j < m; ++j) {
        const double c = levels[j];
        if (!(c > 0.0)) continue;  // p >= 0: never below
        const cuts::LevelCut& b = bound[j];
        if (z[j] > b.reject && c >= b.level) return j;  // p < b.level <= c
        if (c <= proc.floor(j)) continue;               // p >= floor >= c
        if (below_level(proc, z, j, c)) return j;
    }
    return -1;
}

// The rest of a trial beyond the tree, from node `node` (the root's state
// when the tree is off) and the rejection of k there (already counted,
// `count` rejections in all): the p-value procedure's steps beyond the
// tree (graph_shortcut.cpp), on the same levels and rows.
template <int M, class Steps>
void finish_beyond_tree(ZProcedure& proc, const double* z, int node, int k, int count,
                        std::uint64_t* key, std::size_t bit0) {
    const int m = M > 0 ? M : proc.size();
    StateTree& tree = proc.tree();
    TrialScratch& s = proc.scratch();
    double* levels = s.levels.data();
    const double* from = proc.tree_enabled() ? tree.levels(node) : proc.initial_levels();
    std::copy(from, from + m, levels);
    KeptRows kept{proc.initial_graph(), s.hypotheses.data(), s.rows.data(), 0};
    if (proc.tree_enabled()) {
        int pending;
        kept.base = tree.graph_or_parent<Steps>(node, pending);
        if (pending >= 0) keep_row_of<M>(kept, pending, m);
    }
    const cuts::LevelCut* bound = proc.cuts_of(node);
    proc.start_beyond(z, bound);
    for (;;) {
        const double* row_k = keep_row_of<M>(kept, k, m);
        pass_level_on(levels, k, row_k, m);
        levels[k] = 0.0;
        k = first_below_beyond<M>(proc, z, levels, bound, m);
        if (k < 0) return;
        set_bit(key, bit0 + k);
        if (++count == m) return;
    }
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
    int count = 0;
    int node = 0;
    for (;;) {
        set_bit(key, bit0 + k);
        if (++count == m) return;
        if (!proc.tree_enabled()) break;
        StateTree& tree = proc.tree();
        int next = tree.child(node, k);
        if (next < 0) next = tree.add_child<Steps>(node, k);
        if (next < 0) break;  // the tree is full
        node = next;
        k = first_rejected<M>(z, proc.cuts_of(node), m);
        if (k < 0) return;
    }
    finish_beyond_tree<M, Steps>(proc, z, node, k, count, key, bit0);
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
