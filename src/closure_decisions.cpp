// The closure test's decisions for every trial (a row of the p-value
// matrix), on several threads, from the constants of a closure plan
// (R/procedure_closure.R): the membership and weights w_j(J) of every
// intersection J, each member's group weight W(J) and truncated-test weight
// v_j(J), the fixed levels alpha * c_j(J) of Bonferroni and truncated Holm
// groups, and the bracket of levels of parametric groups.
//
// An intersection is rejected when one of its groups rejects it; within a
// group, some member j of J has p_j < alpha * c_j(J), where c_j is
//   fixed                        the given level (lower) already times alpha
//   simes                        S_le = sum(w_k(J) : p_k <= p_j)
//   hochberg                     W * w_j / (w_j + S_gt), 0 when w_j = 0,
//                                S_gt = sum(w_k(J) : p_k > p_j)
//   truncated hommel, hochberg   gamma * (the above) + (1 - gamma) * v_j
// with the sums over the group in the order of its members. These are the
// operations, in the same order and each rounded on its own, of
// critical_weights() in R/procedure_closure_groups.R, so the decisions agree
// with the R closure bit for bit. A parametric group rejects for certain when
// some p_j < lower; when none does but some p_j < upper, its decision needs
// an integral, which only R computes: the trial is then flagged undecided
// unless every hypothesis of that intersection is retained anyway, and the
// caller decides it in R. An elementary hypothesis is rejected when every
// intersection containing it is. Missing p-values (NA, NaN) count as Inf.
//
// Each trial is computed on its own from the same tables, so the result does
// not depend on the number of threads or the chunk size. Worker threads make
// no R call: the result is allocated before and the tables are copied into
// row-major order on the calling thread.
//
// The same decisions, one trial at a time, serve the routine that draws,
// decides and counts closure trials in one pass (closure_tables.h, at the
// end of this file).

#include "varnel.h"

#include "closure_kinds.h"
#include "closure_tables.h"
#include "limits.h"
#include "trials_on_threads.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace varnel {
namespace closure VARNEL_LIBRARY_LOCAL {

namespace {

// A group's test and its members in the hypotheses' order.
// The tables of one call, row-major (intersection by intersection), and the
// result, which each trial writes in its own row.
struct ClosureCall {
    const double* pvals;  // n_trials x m, column-major
    std::size_t n_trials;
    int m;
    int K;
    std::vector<std::uint32_t> mask;                  // K: the members of J
    std::vector<double> w, share, own, lower, upper;  // K x m, row-major
    std::vector<Group> groups;
    std::vector<int> group_of;  // m: the group of each hypothesis
    double alpha;
    int* rejected;   // n_trials x m, column-major
    int* undecided;  // n_trials
};

// Working storage of one chunk, reused from trial to trial.
struct TrialScratch {
    explicit TrialScratch(int m) : p(m), le(m), gt(m) {}
    std::vector<double> p;          // the trial's p-values, missing as Inf
    std::vector<std::uint32_t> le;  // {b : p_group[b] <= p_j}, bits by place in the group
    std::vector<std::uint32_t> gt;  // {b : p_group[b] > p_j}
};

// alpha * c_j(J) for member j of a group whose levels depend on the p-values.
double data_level(const ClosureCall& call, const TrialScratch& s, const Group& g, int J, int j) {
    const std::size_t cell = static_cast<std::size_t>(J) * call.m + j;
    const double* w_J = call.w.data() + static_cast<std::size_t>(J) * call.m;
    return call.alpha * data_critical_weight(g, w_J, call.w[cell], call.share[cell], call.own[cell],
                                             s.le[j], s.gt[j]);
}

// The comparison sets of every member of the groups that need them.
void comparison_sets(const ClosureCall& call, TrialScratch& s) {
    closure::comparison_sets(call.groups, s.p.data(), s.le.data(), s.gt.data());
}

// 1 when J is rejected, 0 when not, -1 when a parametric group needs an
// integral and nothing rejects J for certain.
int intersection_decision(const ClosureCall& call, const TrialScratch& s, int J) {
    const std::uint32_t members = call.mask[J];
    const std::size_t row = static_cast<std::size_t>(J) * call.m;
    bool open = false;
    for (std::uint32_t left = members; left != 0; left &= left - 1) {
        const int j = lowest_set_bit(left);
        const Group& g = call.groups[call.group_of[j]];
        const double pj = s.p[j];
        if (g.kind == kind_fixed) {
            if (pj < call.lower[row + j]) return 1;
        } else if (g.kind == kind_parametric) {
            if (pj < call.lower[row + j]) return 1;
            if (pj < call.upper[row + j]) open = true;
        } else if (g.kind == kind_simes) {
            // S_le holds w_j and lies within the group's weight W(J) (sums
            // of nonnegative terms in one order, rounded monotonically), so
            // most p-values are settled without the sum
            if (pj < call.alpha * call.w[row + j]) return 1;
            if (pj >= call.alpha * call.share[row + j]) continue;
            if (pj < data_level(call, s, g, J, j)) return 1;
        } else if (pj < data_level(call, s, g, J, j)) {
            return 1;
        }
    }
    return open ? -1 : 0;
}

// The hypotheses retained by the trial in s.p, and those in an intersection
// only an integral can decide.
void trial_masks(const ClosureCall& call, TrialScratch& s, std::uint32_t& retained,
                 std::uint32_t& open) {
    comparison_sets(call, s);
    const std::uint32_t all = (1u << call.m) - 1u;
    retained = 0;
    open = 0;
    for (int J = 0; J < call.K && retained != all; ++J) {
        const std::uint32_t members = call.mask[J];
        if ((members & ~retained) == 0) continue;  // its decision changes nothing
        const int decision = intersection_decision(call, s, J);
        if (decision == 0) retained |= members;
        if (decision < 0) open |= members;
    }
}

// Trial t: its rejections, and whether R must decide it.
void decide_trial(const ClosureCall& call, TrialScratch& s, std::size_t t) {
    const int m = call.m;
    for (int j = 0; j < m; ++j) {
        const double p = call.pvals[t + static_cast<std::size_t>(j) * call.n_trials];
        s.p[j] = std::isnan(p) ? std::numeric_limits<double>::infinity() : p;
    }
    std::uint32_t retained, open;
    trial_masks(call, s, retained, open);
    for (int j = 0; j < m; ++j) {
        call.rejected[t + static_cast<std::size_t>(j) * call.n_trials] = (retained >> j & 1u) == 0;
    }
    call.undecided[t] = (open & ~retained) != 0;
}

// A logical vector of n FALSE.
SEXP allocate_zero_vector(int n) {
    SEXP x = call_r_safely([&]() -> SEXP { return Rf_allocVector(LGLSXP, n); });
    std::fill(LOGICAL(x), LOGICAL(x) + n, 0);
    return x;
}

// Columns first .. first + m - 1 of a K-row table, copied row by row.
std::vector<double> row_major_block(const Rcpp::NumericMatrix& x, int K, int m, int first) {
    std::vector<double> out(static_cast<std::size_t>(K) * m);
    for (int J = 0; J < K; ++J) {
        for (int j = 0; j < m; ++j) out[static_cast<std::size_t>(J) * m + j] = x(J, first + j);
    }
    return out;
}

// A K x m table copied row by row.
std::vector<double> row_major(const Rcpp::NumericMatrix& x, const char* name, int K, int m) {
    if (x.nrow() != K || x.ncol() != m) {
        Rcpp::stop("%s must be a matrix of the same dimensions as member.", name);
    }
    return row_major_block(x, K, m, 0);
}

// The groups of a call from the group of each hypothesis (group[0 .. m - 1]).
void read_group_numbers(ClosureCall& call, const int* group, const Rcpp::IntegerVector& kind,
                        const Rcpp::NumericVector& gamma) {
    read_group_table(call.groups, call.group_of, group, call.m, kind, gamma);
}

void read_groups(ClosureCall& call, const Rcpp::IntegerVector& group,
                 const Rcpp::IntegerVector& kind, const Rcpp::NumericVector& gamma) {
    if (group.size() != call.m) Rcpp::stop("group must have one entry per column of pvals.");
    read_group_numbers(call, group.begin(), kind, gamma);
}

// The membership masks of the K intersections.
std::vector<std::uint32_t> member_masks(const Rcpp::LogicalMatrix& member, int K, int m) {
    std::vector<std::uint32_t> mask(K, 0u);
    for (int J = 0; J < K; ++J) {
        for (int j = 0; j < m; ++j) {
            if (member(J, j) == TRUE) mask[J] |= 1u << j;
        }
    }
    return mask;
}

}  // namespace

// One trial at a time, for closure_tables.h: a graph's tables, and a
// thread's working storage.
struct Tables {
    ClosureCall call;
};

struct DeciderScratch : TrialScratch {
    explicit DeciderScratch(int m) : TrialScratch(m) {}
};

std::shared_ptr<const Tables> graph_tables(const Rcpp::LogicalMatrix& member,
                                           const GraphTableArgs& a, int g) {
    std::shared_ptr<Tables> out = std::make_shared<Tables>();
    ClosureCall& call = out->call;
    call.pvals = nullptr;
    call.n_trials = 0;
    call.m = member.ncol();
    call.K = member.nrow();
    call.alpha = a.alpha[g];
    call.mask = member_masks(member, call.K, call.m);
    const int first = g * call.m;
    call.w = row_major_block(a.weights, call.K, call.m, first);
    call.share = row_major_block(a.share, call.K, call.m, first);
    call.own = row_major_block(a.own, call.K, call.m, first);
    call.lower = row_major_block(a.lower, call.K, call.m, first);
    call.upper = row_major_block(a.upper, call.K, call.m, first);
    read_group_numbers(call, a.group.begin() + first, a.kind, a.gamma);
    call.rejected = nullptr;
    call.undecided = nullptr;
    return out;
}

TrialDecider::TrialDecider(const Tables& tables)
    : tables_(tables), scratch_(new DeciderScratch(tables.call.m)) {}

TrialDecider::~TrialDecider() = default;

bool TrialDecider::decide(const double* p, std::uint32_t& rejected) {
    const ClosureCall& call = tables_.call;
    TrialScratch& s = *scratch_;
    for (int j = 0; j < call.m; ++j) {
        s.p[j] = std::isnan(p[j]) ? std::numeric_limits<double>::infinity() : p[j];
    }
    std::uint32_t retained, open;
    trial_masks(call, s, retained, open);
    rejected = ~retained & ((1u << call.m) - 1u);
    return (open & ~retained) != 0;
}

}  // namespace closure

Rcpp::List closure_decisions(const Rcpp::NumericMatrix& pvals, const Rcpp::LogicalMatrix& member,
                             const Rcpp::NumericMatrix& weights, const Rcpp::NumericMatrix& share,
                             const Rcpp::NumericMatrix& own, const Rcpp::NumericMatrix& lower,
                             const Rcpp::NumericMatrix& upper, const Rcpp::IntegerVector& group,
                             const Rcpp::IntegerVector& kind, const Rcpp::NumericVector& gamma,
                             double alpha, int num_threads, int grain_size) {
    using namespace closure;
    const int n = pvals.nrow();
    const int m = pvals.ncol();
    if (m > limits::max_closure_test_hypotheses) {
        Rcpp::stop("pvals has %d columns; the closure test supports at most %d hypotheses "
                   "(2^m - 1 intersections); use the shortcut test.",
                   m, limits::max_closure_test_hypotheses);
    }
    const int K = m == 0 ? 0 : (1 << m) - 1;
    if (member.nrow() != K || member.ncol() != m) {
        Rcpp::stop("member must be a (2^m - 1) x m matrix, m = ncol(pvals).");
    }
    check_num_threads(num_threads);
    // a trial compares up to K * m cells
    const double trial_cost = static_cast<double>(K) * m;
    const std::size_t grain =
        grain_or_default(grain_size, default_grain(n, num_threads, trial_cost));

    ClosureCall call;
    call.pvals = pvals.begin();
    call.n_trials = static_cast<std::size_t>(n);
    call.m = m;
    call.K = K;
    call.alpha = alpha;
    call.mask = member_masks(member, K, m);
    call.w = row_major(weights, "weights", K, m);
    call.share = row_major(share, "share", K, m);
    call.own = row_major(own, "own", K, m);
    call.lower = row_major(lower, "lower", K, m);
    call.upper = row_major(upper, "upper", K, m);
    read_groups(call, group, kind, gamma);

    Rcpp::LogicalMatrix rejected(allocate_zero_matrix(LGLSXP, n, m));
    Rcpp::LogicalVector undecided(allocate_zero_vector(n));
    call.rejected = rejected.begin();
    call.undecided = undecided.begin();
    if (n > 0 && m > 0) {
        ThreadStates<TrialScratch> scratch;
        run_trials_on_threads(
            call.n_trials, grain, num_threads, scratch, [&] { return new TrialScratch(m); },
            [&](TrialScratch& s, std::size_t begin, std::size_t end) {
                for (std::size_t t = begin; t < end; ++t) decide_trial(call, s, t);
            });
    }
    return Rcpp::List(named_pair("rejected", rejected, "undecided", undecided));
}

}  // namespace varnel
