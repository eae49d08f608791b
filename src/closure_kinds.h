// The codes of the closure test's group tests, as the R closure plan passes
// them (closure_kind_codes() in R/procedure_closure_decide.R) to the native
// closure routines, and the reading of the groups: the decisions
// (closure_decisions.cpp) and the adjusted p-values (closure_adjusted.cpp)
// read the same codes the same way.
#pragma once

#include "varnel.h"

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

}  // namespace closure
}  // namespace varnel
