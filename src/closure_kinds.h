// The codes of the closure test's group tests, as the R closure plan passes
// them (closure_kind_codes() in R/procedure_closure_decide.R) to the native
// closure routines, the reading of the groups and the critical weights of
// the groups whose levels depend on the p-values: the decisions
// (closure_decisions.cpp) and the adjusted p-values (closure_adjusted.cpp)
// share them, so both compute c_j(J) with the same operations.
#pragma once

#include "varnel.h"

#include <cstdint>
#include <vector>

namespace varnel {
namespace closure VARNEL_LIBRARY_LOCAL {

enum GroupKind {
    kind_fixed = 1,  // levels fixed by the intersection: Bonferroni, truncated Holm
    kind_simes = 2,
    kind_hochberg = 3,
    kind_parametric = 4,
    kind_truncated_hommel = 5,
    kind_truncated_hochberg = 6
};

// One group of hypotheses and its test.
struct Group {
    int kind;
    double gamma;
    std::vector<int> members;
};

// The groups from the group of each hypothesis (1-based, group[0 .. m - 1])
// and the kind and gamma of each group; fills `groups` and `group_of`
// (0-based). True when a group is parametric.
inline bool read_group_table(std::vector<Group>& groups, std::vector<int>& group_of,
                             const int* group, int m, const Rcpp::IntegerVector& kind,
                             const Rcpp::NumericVector& gamma) {
    if (gamma.size() != kind.size()) Rcpp::stop("gamma must have one entry per group (kind).");
    const int n_groups = kind.size();
    groups.assign(n_groups, Group());
    for (int k = 0; k < n_groups; ++k) {
        if (kind[k] < kind_fixed || kind[k] > kind_truncated_hochberg) {
            Rcpp::stop("kind[%d] must be a whole number from 1 to 6.", k + 1);
        }
        groups[k].kind = kind[k];
        groups[k].gamma = gamma[k];
    }
    group_of.resize(m);
    bool parametric = false;
    for (int j = 0; j < m; ++j) {
        if (group[j] == NA_INTEGER || group[j] < 1 || group[j] > n_groups) {
            Rcpp::stop("group[%d] must be a group number from 1 to length(kind).", j + 1);
        }
        Group& g = groups[group[j] - 1];
        group_of[j] = group[j] - 1;
        g.members.push_back(j);
        if (g.kind == kind_parametric) parametric = true;
    }
    return parametric;
}

// sum(w_k(J) : bit b of `set`) over the group's members in their order.
VARNEL_ALWAYS_INLINE double weight_of_set(const double* w_J, const Group& g, std::uint32_t set) {
    double total = 0;
    const int size = static_cast<int>(g.members.size());
    for (int b = 0; b < size; ++b) {
        if (set >> b & 1u) total = total + w_J[g.members[b]];
    }
    return total;
}

// The comparison sets of every member of the groups that need them:
// le[j] = {b : p_group[b] <= p_j}, gt[j] = {b : p_group[b] > p_j}, bits by
// place in the group.
inline void comparison_sets(const std::vector<Group>& groups, const double* p, std::uint32_t* le,
                            std::uint32_t* gt) {
    for (const Group& g : groups) {
        if (g.kind == kind_fixed || g.kind == kind_parametric) continue;
        const int size = static_cast<int>(g.members.size());
        for (int a = 0; a < size; ++a) {
            const double pj = p[g.members[a]];
            std::uint32_t below = 0, above = 0;
            for (int b = 0; b < size; ++b) {
                const double pb = p[g.members[b]];
                if (pb <= pj) below |= 1u << b;
                if (pb > pj) above |= 1u << b;
            }
            le[g.members[a]] = below;
            gt[g.members[a]] = above;
        }
    }
}

// c_j(J) for member j of a group whose levels depend on the p-values
// (Simes, Hochberg and their truncated forms): `w_J` the weights of J,
// `w`, `share` and `own` the cells of j in J, `le` and `gt` its comparison
// sets.
VARNEL_ALWAYS_INLINE double data_critical_weight(const Group& g, const double* w_J, double w,
                                                 double share, double own, std::uint32_t le,
                                                 std::uint32_t gt) {
    double full;
    if (g.kind == kind_simes || g.kind == kind_truncated_hommel) {
        full = weight_of_set(w_J, g, le);
    } else {
        full = (share * w) / (w + weight_of_set(w_J, g, gt));
        if (w == 0) full = 0;
    }
    if (g.kind == kind_truncated_hommel || g.kind == kind_truncated_hochberg) {
        full = g.gamma * full + (1 - g.gamma) * own;
    }
    return full;
}

}  // namespace closure
}  // namespace varnel
