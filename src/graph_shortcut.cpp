// The shortcut (sequentially rejective Bonferroni) procedure of a graph,
// applied to every trial (a row of the p-value matrix): the procedure for one
// trial, its builds for each number of hypotheses, and graph_shortcut()
// (graph_shortcut_parallel.cpp runs the same procedure on threads).
//
// A trial starts from the levels alpha * w and the transition matrix G. It
// rejects the first hypothesis whose p-value lies strictly below its level,
// passes that level on and removes the hypothesis from the graph
// (graph_update.h), and starts the scan again.
//
// A trial first walks down the state tree of the call (state_tree.h), whose
// nodes hold the levels after the rejection sequences met so far. Beyond the
// tree it goes on alone, forming only the transition rows it needs (form 3
// of graph_update.h). Up to 16 hypotheses, the procedure is compiled
// for each m, so that its loops are unrolled and vectorised; on x86-64 it is
// compiled a second time for AVX2 and chosen at run time. Nothing is
// allocated per trial beyond the tree's own growth, which stops at a fixed
// budget, and a trial that rejects nothing never copies G.

#define VARNEL_VECTORIZE_LOOPS
#include "varnel.h"

#include "graph_shortcut.h"
#include "graph_update.h"
#include "limits.h"
#include "state_tree.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace varnel {
namespace shortcut VARNEL_LIBRARY_LOCAL {

namespace {

// The first hypothesis whose p-value lies strictly below its level, or -1.
inline int first_below_level(const double* p, const double* level, int m) {
    for (int k = 0; k < m; ++k) {
        if (p[k] < level[k]) return k;
    }
    return -1;
}

// The same for M fixed at compile time, with one branch instead of one per
// hypothesis: the comparisons form a bit mask whose lowest set bit is the
// first hypothesis below its level.
template <int M>
inline int first_below_level_fixed(const double* p, const double* level) {
    std::uint32_t below = 0;
    VARNEL_UNROLL(16)
    for (int k = 0; k < M; ++k) below |= static_cast<std::uint32_t>(p[k] < level[k]) << k;
    return below == 0 ? -1 : lowest_set_bit(below);
}

// One trial while it is tested. M is the number of hypotheses when fixed at
// compile time, 0 otherwise (m then holds it).
template <int M>
struct Trial {
    const double* p;  // its p-values
    int* rejected;    // its element of hypothesis k in the result: rejected[k * stride]
    std::size_t stride;
    int m;
    int count;       // rejections so far
    double* levels;  // its current levels, once it leaves the tree
    KeptRows kept;   // the transition rows it keeps, once it leaves the tree

    int size() const { return M > 0 ? M : m; }

    // The first hypothesis whose p-value lies below `level`, or -1.
    int first_below(const double* level) const {
        return M > 0 ? first_below_level_fixed<(M > 0 ? M : 1)>(p, level)
                     : first_below_level(p, level, m);
    }

    // Marks k rejected; true when that is the m-th rejection, which ends
    // the trial.
    bool reject(int k) {
        rejected[k * stride] = 1;
        return ++count == size();
    }
};

// The rest of a trial beyond the tree, from the rejection of k (already
// marked): pass the level on along the row of k, formed from the kept rows,
// and scan again.
template <int M>
VARNEL_ALWAYS_INLINE void finish_trial(Trial<M>& trial, int k) {
    const int m = trial.size();
    for (;;) {
        const double* row_k = keep_row_of<M>(trial.kept, k, m);
        pass_level_on(trial.levels, k, row_k, m);
        trial.levels[k] = 0.0;
        k = trial.first_below(trial.levels);
        if (k < 0 || trial.reject(k)) return;
    }
}

// Runs the shortcut procedure on trial i of the call, whose elements of the
// result are FALSE.
template <int M, class Steps>
VARNEL_ALWAYS_INLINE void run_trial(std::size_t i, const ShortcutCall& call, TrialScratch& s,
                                    StateTree& tree) {
    const int m = M > 0 ? M : call.m;
    double p_fixed[M > 0 ? M : 1];
    double* p = M > 0 ? p_fixed : s.p.data();
    for (int k = 0; k < m; ++k) p[k] = call.pvals[i + k * call.n_trials];
    Trial<M> trial{p, call.rejected + i, call.n_trials, m, 0, nullptr, KeptRows()};

    int k = trial.first_below(call.alpha_w);
    if (k < 0 || trial.reject(k)) return;

    int node = 0;
    if (tree.enabled()) {
        for (;;) {
            int next = tree.child(node, k);
            if (next < 0) next = tree.add_child<Steps>(node, k);
            if (next < 0) break;
            node = next;
            k = trial.first_below(tree.levels(node));
            if (k < 0 || trial.reject(k)) return;
        }
    }

    // Go on alone from the state of `node`, which the rejection of k leaves.
    double levels_fixed[M > 0 ? M : 1];
    trial.levels = M > 0 ? levels_fixed : s.levels.data();
    const double* level = tree.enabled() ? tree.levels(node) : call.alpha_w;
    std::copy(level, level + m, trial.levels);
    trial.kept = KeptRows{call.G, s.hypotheses.data(), s.rows.data(), 0};
    if (tree.enabled()) {
        int pending;
        trial.kept.base = tree.graph_or_parent<Steps>(node, pending);
        if (pending >= 0) keep_row_of<M>(trial.kept, pending, m);
    }
    finish_trial<M>(trial, k);
}

template <int M, class Steps>
VARNEL_ALWAYS_INLINE void run_trial_range(const ShortcutCall& call, TrialScratch& s,
                                          StateTree& tree, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) run_trial<M, Steps>(i, call, s, tree);
}

// The procedures. The fixed-size one is compiled twice: for the baseline
// instruction set and, on x86-64, for AVX2, whose four-wide vector products
// and sums round exactly like the scalar ones (no fused multiply-add is
// enabled). The loop over trials is part of each, so a trial costs no
// indirect call.
template <int M>
void run_trials_fixed(const ShortcutCall& call, TrialScratch& s, StateTree& tree, std::size_t begin,
                      std::size_t end) {
    run_trial_range<M, FixedSizeSteps<M>>(call, s, tree, begin, end);
}

#if VARNEL_HAVE_AVX2_CLONES
template <int M>
VARNEL_TARGET_AVX2 void run_trials_fixed_avx2(const ShortcutCall& call, TrialScratch& s,
                                              StateTree& tree, std::size_t begin, std::size_t end) {
    run_trial_range<M, FixedSizeStepsAvx2<M>>(call, s, tree, begin, end);
}
#endif

void run_trials_any_size(const ShortcutCall& call, TrialScratch& s, StateTree& tree,
                         std::size_t begin, std::size_t end) {
    run_trial_range<0, AnySizeSteps>(call, s, tree, begin, end);
}

// True when the AVX2 procedures may be used: the processor has AVX2 and the
// environment variable VARNEL_NO_AVX2 is unset or empty (it lets the tests
// and benchmarks run the baseline procedures on any machine).
#if VARNEL_HAVE_AVX2_CLONES
bool use_avx2() {
    const char* no_avx2 = std::getenv("VARNEL_NO_AVX2");
    return cpu_has_avx2() && (no_avx2 == nullptr || *no_avx2 == '\0');
}
#endif

template <int M>
TrialRangeProcedure fixed_size_procedure() {
#if VARNEL_HAVE_AVX2_CLONES
    if (use_avx2()) return run_trials_fixed_avx2<M>;
#endif
    return run_trials_fixed<M>;
}

}  // namespace

void check_graph_dimensions(const Rcpp::NumericMatrix& G, const Rcpp::NumericVector& w, int m) {
    if (G.nrow() != m || G.ncol() != m) {
        Rcpp::stop("G must be an m x m matrix matching ncol(pvals).");
    }
    if (w.size() != m) {
        Rcpp::stop("w must have length equal to ncol(pvals).");
    }
}

void check_supported_size(int m) {
    if (m > limits::max_hypotheses) {
        Rcpp::stop("pvals has %d columns; the shortcut test supports at most %d "
                   "hypotheses (m * m must stay below 2^31).",
                   m, limits::max_hypotheses);
    }
}

std::vector<double> initial_levels(const Rcpp::NumericVector& w, double alpha) {
    std::vector<double> alpha_w(w.size());
    for (std::size_t j = 0; j < alpha_w.size(); ++j) alpha_w[j] = w[j] * alpha;
    return alpha_w;
}

TrialRangeProcedure procedure_for(int m) {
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
    default: return run_trials_any_size;
    }
}

}  // namespace shortcut

Rcpp::LogicalMatrix graph_shortcut(const Rcpp::NumericMatrix& pvals, double alpha,
                                   const Rcpp::NumericVector& w, const Rcpp::NumericMatrix& G) {
    using namespace shortcut;
    const int n = pvals.nrow();
    const int m = pvals.ncol();
    check_graph_dimensions(G, w, m);
    check_supported_size(m);

    Rcpp::LogicalMatrix rejected(allocate_zero_matrix(LGLSXP, n, m));
    const std::vector<double> alpha_w = initial_levels(w, alpha);
    const ShortcutCall call{
        pvals.begin(), static_cast<std::size_t>(n), G.begin(), alpha_w.data(), m, rejected.begin()};
    TrialScratch scratch(m);
    StateTree tree(call.alpha_w, call.G, m, state_tree_budget);
    procedure_for(m)(call, scratch, tree, 0, call.n_trials);
    return rejected;
}

}  // namespace varnel
