// The codes of the closure test's group tests, as the R closure plan passes
// them (closure_kind_codes() in R/procedure_closure_decide.R) to the native
// closure routines: the decisions (closure_decisions.cpp) and the adjusted
// p-values (closure_adjusted.cpp) read the same codes.
#pragma once

#include "varnel.h"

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

}  // namespace closure
}  // namespace varnel
