// The sizes the native routines accept, named once. Each bound follows
// from how a routine indexes its storage, and the routines check their
// arguments against these constants only.

#ifndef VARNEL_LIMITS_H
#define VARNEL_LIMITS_H

#include <cstddef>

namespace varnel {
namespace limits {

// Hypotheses of a routine that keeps m x m transition matrices: m * m must
// stay below 2^31, since R indexes the matrices with 32-bit integers. The
// shortcut test's bound (shortcut_max_hypotheses, check_test_size() in
// R/core_checks.R).
const int max_hypotheses = 46340;

// Hypotheses of the closure weight table, whose 2^m - 1 rows are numbered
// by 32-bit integers.
const int max_closure_hypotheses = 31;

// Hypotheses of the closure test's decisions and adjusted p-values
// (closure_max_hypotheses, check_test_size() in R/core_checks.R, refuses
// more before any work): every set of hypotheses is a 32-bit mask, the
// 2^m - 1 intersections' tables are copied per call (about 50 MB in all at
// 16, with the plan's tables in R), and a trial's test reads up to
// (2^m - 1) * m of their cells.
const int max_closure_test_hypotheses = 16;

// Hypotheses of a group sequential trial, whose state (the hypotheses not
// yet rejected) is a bit mask with a table of 2^m entries per graph.
const int max_sequential_hypotheses = 16;

// Bits of the joint rejection pattern of a call (hypotheses times graphs,
// times the bits of an analysis for sequential trials): counted in 32 bits.
const double max_pattern_bits = 2147483647.0;

// Trials drawn and tested together by a thread: their statistics stay in
// the first-level cache between the draw and the tests.
const std::size_t batch_trials = 128;

}  // namespace limits
}  // namespace varnel

#endif
