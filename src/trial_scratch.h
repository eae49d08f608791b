// The working storage of one trial, reused from trial to trial by the
// thread that owns it: the trial's p-values, its current levels (or
// weights), room for m x m transitions, and per-hypothesis indices and
// flags. The shortcut test keeps transition rows in `rows` and their
// hypotheses in `hypotheses`; the adjusted p-values keep the current
// matrix in `rows`, the updated one in `next`, and the hypotheses not yet
// picked in `left`.

#ifndef VARNEL_TRIAL_SCRATCH_H
#define VARNEL_TRIAL_SCRATCH_H

#include "varnel.h"

#include <cstddef>
#include <vector>

namespace varnel {

struct TrialScratch {
    // `matrices`: how many m x m matrices the trial needs (1 or 2).
    explicit TrialScratch(int m, int matrices = 1)
        : p(m), levels(m), rows(static_cast<std::size_t>(m) * m),
          next(matrices > 1 ? static_cast<std::size_t>(m) * m : 0), hypotheses(m), left(m) {}
    std::vector<double> p;        // the trial's p-values
    std::vector<double> levels;   // its current levels or weights
    std::vector<double> rows;     // m x m: kept transition rows, or the current matrix
    std::vector<double> next;     // m x m: the matrix after an update
    std::vector<int> hypotheses;  // the hypotheses of the kept rows
    std::vector<char> left;       // hypotheses not yet picked
};

}  // namespace varnel

#endif
