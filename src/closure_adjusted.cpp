// Adjusted p-values of the closure test for every trial (a row of the
// p-value matrix), on several threads, from the tables of a closure plan
// (R/procedure_closure.R): the membership and weights w_j(J) of every
// intersection J, each member's group weight W(J) and truncated-test weight
// v_j(J).
//
// The p-value of intersection J is the smallest over its groups of the
// group's p-value, min over the members j of J of p_j / c_j(J), with the
// critical weight c_j of the group's test:
//   fixed (Bonferroni, truncated Holm)  gamma * w_j + (1 - gamma) * v_j
//                                       (gamma = 1 for Bonferroni: w_j)
//   simes, truncated hommel             S_le = sum(w_k(J) : p_k <= p_j)
//   hochberg, truncated hochberg        W * w_j / (w_j + S_gt), 0 when w_j = 0,
//                                       S_gt = sum(w_k(J) : p_k > p_j)
//   truncated hommel, hochberg          gamma * (the above) + (1 - gamma) * v_j
// with the sums over the group in the order of its members, and p / 0 (and
// 0 / 0) never rejecting (Inf). Parametric groups need integrals, which only
// R computes: the caller passes their intersection p-values (`extra`, n x K)
// and they enter the minimum as they are. The adjusted p-value of j is the
// largest p-value of the intersections containing it, capped at 1; NA where
// p_j is missing (NA, NaN), which otherwise counts as Inf.
//
// These are the operations, in the same order and each rounded on its own,
// of intersection_pvalues() and closure_adjusted() in
// R/procedure_closure_decide.R, so the adjusted p-values are the R closure's
// bit for bit (minima and maxima are exact in any order). Each trial is
// computed on its own from the same tables, so the result does not depend
// on the number of threads or the chunk size; worker threads make no R call.

#include "varnel.h"

#include "closure_kinds.h"
#include "limits.h"
#include "trials_on_threads.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace varnel {
namespace closure VARNEL_LIBRARY_LOCAL {

namespace {

const double never = std::numeric_limits<double>::infinity();

// A group's test and its members in the hypotheses' order.
// The tables of one call, row-major (intersection by intersection), and the
// results, which each trial writes in its own row.
struct AdjustedCall {
    const double* pvals;  // n_trials x m, column-major
    std::size_t n_trials;
    int m;
    int K;
    std::vector<std::uint32_t> mask;    // K: the members of J
    std::vector<double> w, share, own;  // K x m, row-major
    std::vector<Group> groups;
    std::vector<int> group_of;  // m: the group of each hypothesis
    const double* extra;        // n_trials x K, column-major, or null
    double* adjusted;           // n_trials x m, column-major
    double* intersections;      // n_trials x K, column-major, or null
};

// Working storage of one thread, reused from trial to trial.
struct AdjustedScratch {
    explicit AdjustedScratch(int m) : p(m), le(m), gt(m), largest(m) {}
    std::vector<double> p;          // the trial's p-values, missing as Inf
    std::vector<std::uint32_t> le;  // {b : p_group[b] <= p_j}, bits by place in the group
    std::vector<std::uint32_t> gt;  // {b : p_group[b] > p_j}
    std::vector<double> largest;    // the largest intersection p-value so far
};

// c_j(J) for member j of J in a group other than a parametric one, as
// fixed_critical() and critical_table() compute it.
double critical_weight(const AdjustedCall& call, const AdjustedScratch& s, const Group& g, int J,
                       int j) {
    const std::size_t cell = static_cast<std::size_t>(J) * call.m + j;
    const double w = call.w[cell];
    if (g.kind == kind_fixed) return g.gamma * w + (1 - g.gamma) * call.own[cell];
    const double* w_J = call.w.data() + static_cast<std::size_t>(J) * call.m;
    return data_critical_weight(g, w_J, w, call.share[cell], call.own[cell], s.le[j], s.gt[j]);
}

// p / c, with 0 / 0 counted as never (as ratio() in R).
VARNEL_ALWAYS_INLINE double ratio(double p, double c) {
    const double r = p / c;
    return std::isnan(r) ? never : r;
}

// The comparison sets of every member of the groups that need them.
void comparison_sets(const AdjustedCall& call, AdjustedScratch& s) {
    closure::comparison_sets(call.groups, s.p.data(), s.le.data(), s.gt.data());
}

// The p-value of intersection J in trial t: the smallest level at which
// one of its groups rejects it (Inf when none ever does).
double intersection_pvalue(const AdjustedCall& call, const AdjustedScratch& s, std::size_t t,
                           int J) {
    double q = never;
    for (std::uint32_t left = call.mask[J]; left != 0; left &= left - 1) {
        const int j = lowest_set_bit(left);
        const Group& g = call.groups[call.group_of[j]];
        if (g.kind == kind_parametric) continue;
        const double r = ratio(s.p[j], critical_weight(call, s, g, J, j));
        if (r < q) q = r;
    }
    if (call.extra != nullptr) {
        const double e = call.extra[t + static_cast<std::size_t>(J) * call.n_trials];
        if (e < q || std::isnan(e)) q = e;
    }
    return q;
}

// Trial t: its adjusted p-values (and intersection p-values when asked).
void adjust_trial(const AdjustedCall& call, AdjustedScratch& s, std::size_t t) {
    const int m = call.m;
    for (int j = 0; j < m; ++j) {
        const double p = call.pvals[t + static_cast<std::size_t>(j) * call.n_trials];
        s.p[j] = std::isnan(p) ? never : p;
        s.largest[j] = 0;
    }
    comparison_sets(call, s);
    for (int J = 0; J < call.K; ++J) {
        const double q = intersection_pvalue(call, s, t, J);
        if (call.intersections != nullptr) {
            call.intersections[t + static_cast<std::size_t>(J) * call.n_trials] = q;
        }
        for (std::uint32_t left = call.mask[J]; left != 0; left &= left - 1) {
            const int j = lowest_set_bit(left);
            // a NaN from `extra` propagates as in pmax()
            if (q > s.largest[j] || std::isnan(q)) s.largest[j] = q;
        }
    }
    for (int j = 0; j < m; ++j) {
        const std::size_t cell = t + static_cast<std::size_t>(j) * call.n_trials;
        const double capped = s.largest[j] > 1 ? 1.0 : s.largest[j];
        call.adjusted[cell] = std::isnan(call.pvals[cell]) ? NA_REAL : capped;
    }
}

// A K x m table copied row by row.
std::vector<double> row_major(const Rcpp::NumericMatrix& x, const char* name, int K, int m) {
    if (x.nrow() != K || x.ncol() != m) {
        Rcpp::stop("%s must be a matrix of the same dimensions as member.", name);
    }
    std::vector<double> out(static_cast<std::size_t>(K) * m);
    for (int J = 0; J < K; ++J) {
        for (int j = 0; j < m; ++j) out[static_cast<std::size_t>(J) * m + j] = x(J, j);
    }
    return out;
}

// The groups from the group of each hypothesis (1-based) and the kind and
// gamma of each group; true when a group is parametric.
bool read_groups(AdjustedCall& call, const Rcpp::IntegerVector& group,
                 const Rcpp::IntegerVector& kind, const Rcpp::NumericVector& gamma) {
    if (group.size() != call.m) Rcpp::stop("group must have one entry per column of pvals.");
    return read_group_table(call.groups, call.group_of, group.begin(), call.m, kind, gamma);
}

}  // namespace
}  // namespace closure

Rcpp::List closure_adjusted_pvalues(
    const Rcpp::NumericMatrix& pvals, const Rcpp::LogicalMatrix& member,
    const Rcpp::NumericMatrix& weights, const Rcpp::NumericMatrix& share,
    const Rcpp::NumericMatrix& own, const Rcpp::IntegerVector& group,
    const Rcpp::IntegerVector& kind, const Rcpp::NumericVector& gamma,
    const Rcpp::NumericMatrix& extra, int intersections, int num_threads, int grain_size) {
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
    if (intersections != 0 && intersections != 1)
        Rcpp::stop("intersections must be TRUE or FALSE.");
    check_num_threads(num_threads);
    // a trial computes up to K * m critical weights, each a sum over a group
    const double trial_cost = static_cast<double>(K) * m * m;
    const std::size_t grain =
        grain_or_default(grain_size, default_grain(n, num_threads, trial_cost));

    AdjustedCall call;
    call.pvals = pvals.begin();
    call.n_trials = static_cast<std::size_t>(n);
    call.m = m;
    call.K = K;
    call.mask.assign(K, 0u);
    for (int J = 0; J < K; ++J) {
        for (int j = 0; j < m; ++j) {
            if (member(J, j) == TRUE) call.mask[J] |= 1u << j;
        }
    }
    call.w = row_major(weights, "weights", K, m);
    call.share = row_major(share, "share", K, m);
    call.own = row_major(own, "own", K, m);
    const bool parametric = read_groups(call, group, kind, gamma);
    const bool has_extra = extra.nrow() != 0 || extra.ncol() != 0;
    if (has_extra && (extra.nrow() != n || extra.ncol() != K)) {
        Rcpp::stop("extra must be an n x (2^m - 1) matrix (n = nrow(pvals)) or 0 x 0.");
    }
    if (parametric && !has_extra) {
        Rcpp::stop("extra must hold the intersection p-values of the parametric groups.");
    }
    call.extra = has_extra ? extra.begin() : nullptr;

    Rcpp::NumericMatrix adjusted(allocate_zero_matrix(REALSXP, n, m));
    Rcpp::RObject table;  // NULL unless asked for
    call.adjusted = adjusted.begin();
    call.intersections = nullptr;
    if (intersections) {
        Rcpp::NumericMatrix found(allocate_zero_matrix(REALSXP, n, K));
        call.intersections = found.begin();
        table = found;
    }
    if (n > 0 && m > 0) {
        ThreadStates<AdjustedScratch> scratch;
        run_trials_on_threads(
            call.n_trials, grain, num_threads, scratch, [&] { return new AdjustedScratch(m); },
            [&](AdjustedScratch& s, std::size_t begin, std::size_t end) {
                for (std::size_t t = begin; t < end; ++t) adjust_trial(call, s, t);
            });
    }
    return Rcpp::List(named_pair("adjusted", adjusted, "intersections", table));
}

}  // namespace varnel
