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
// A call of few trials visits the intersections one by one, from all
// hypotheses down, skipping those whose members are all retained already. A
// call of many trials first sorts, per hypothesis, the levels of the
// intersections containing it (FastTables below; one column per comparison
// set for Simes and Hochberg groups): a trial then takes one binary search
// and one bit set per hypothesis, after a look at the intersection of all
// hypotheses, which retains everything in most trials under the null. The
// decisions and the trials left to R are the same both ways.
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
#include "normal_cuts.h"
#include "trials_on_threads.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace varnel {
namespace closure VARNEL_LIBRARY_LOCAL {

struct FastTables;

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
    int* rejected;                           // n_trials x m, column-major
    int* undecided;                          // n_trials
    std::shared_ptr<const FastTables> fast;  // sorted levels, or null
};

// Working storage of one chunk, reused from trial to trial.
struct TrialScratch {
    explicit TrialScratch(int m, int words = 0)
        : p(m), le(m), gt(m), rejected(words), reach(words) {}
    std::vector<double> p;          // the trial's p-values, missing as Inf
    std::vector<std::uint32_t> le;  // {b : p_group[b] <= p_j}, bits by place in the group
    std::vector<std::uint32_t> gt;  // {b : p_group[b] > p_j}
    std::vector<std::uint64_t> rejected, reach;  // bit sets over the intersections (FastTables)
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

}  // namespace

// The same decisions from sorted levels, for calls with many trials. For
// every hypothesis j and every way its level can be set in this trial (one
// fixed level; the certain and the upper level of a parametric group; for
// Simes, Hochberg and their truncated forms one level per comparison set
// le[j], since le[j] fixes gt[j] as the rest of the group), the levels of
// the intersections containing j are sorted from the largest down, with the
// set of the first r of them as a bit set over the intersections. A trial
// then takes, per hypothesis, the number r of levels above p_j (a binary
// search: "level > p_j" is the same comparison as "p_j < level") and the
// set of those r intersections: the rejected intersections are the union
// of these sets over j, made without visiting an intersection. Each level
// is computed by the operations of data_level(), so the decisions are the
// same bit for bit; the retained and open hypotheses, unions over the
// intersections a trial does not reject, do not depend on the order in which
// intersections are looked at.
struct SortedLevels {
    std::size_t level_at = 0;   // first of `count` levels in `levels`
    std::size_t prefix_at = 0;  // first of count + 1 bit sets in `prefix`
    int count = 0;              // levels that are not NaN (NaN never rejects)
    std::size_t same_at = 0;    // a parametric upper column: first of count + 1 flags in `same`
};

struct FastTables {
    int words = 0;                      // 64-bit words of a bit set over the K intersections
    std::vector<std::uint64_t> all;     // words: the K intersections
    std::vector<std::uint64_t> within;  // m x words: the intersections containing j
    std::vector<double> levels;         // every column's levels, largest first
    std::vector<std::uint64_t> prefix;  // every column's bit sets of its first r
    std::vector<SortedLevels> columns;
    // the column of hypothesis j: certain[j] (fixed and parametric groups),
    // reach[j] (parametric: p_j below its upper level), data[j] + le[j]
    // (the other groups); -1 where there is none
    std::vector<int> certain, reach, data;
    // With `on_z` (every group fixed or parametric, for simulations), the
    // cut points of every level on the z scale (normal_cuts.h), made
    // monotone: a trial drawn as z statistics finds its r from z and
    // computes its p-value only between cuts.
    bool on_z = false;
    std::vector<double> keep, reject;
    // and, when the first intersection holds every hypothesis, a z_j at or
    // below first_keep[j] for every j leaves it neither rejected nor open
    // (empty: no such intersection)
    std::vector<double> first_keep;
    // For the upper column of a parametric hypothesis, whether its first r
    // levels belong to the same intersections as the first r of the lower
    // column, r = 0, ..., count: when they do and p reaches no further upper
    // level, the upper levels add no intersection that the lower ones do
    // not reject already (each upper level is at least its lower one).
    std::vector<std::uint8_t> same;
};

namespace {

// Columns of the levels of every hypothesis (certain, reach or one per
// comparison set), and their memory in bytes.
double fast_table_bytes(const ClosureCall& call) {
    const double words = std::ceil(call.K / 64.0);
    const double per_level = 8.0 * (words + 1);
    std::vector<double> within(call.m, 0.0);
    for (int J = 0; J < call.K; ++J) {
        for (int j = 0; j < call.m; ++j) within[j] += call.mask[J] >> j & 1u;
    }
    double bytes = 0;
    for (int j = 0; j < call.m; ++j) {
        const Group& g = call.groups[call.group_of[j]];
        double columns = 1, cut_bytes = 16;  // fixed levels may get two z cuts each
        if (g.kind == kind_parametric) columns = 2;
        if (g.kind != kind_fixed && g.kind != kind_parametric) {
            columns = std::ldexp(1.0, static_cast<int>(g.members.size()) - 1);
            cut_bytes = 0;
        }
        bytes += columns * (within[j] + 1) * (per_level + cut_bytes);
    }
    return bytes;
}

// Sorts one column of (level, intersection) pairs, largest level first and
// NaN last, and appends its levels and bit sets of its first r.
int add_column(FastTables& f, std::vector<std::pair<double, int>>& cells) {
    std::sort(cells.begin(), cells.end(),
              [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
                  if (std::isnan(a.first)) return false;
                  if (std::isnan(b.first)) return true;
                  return a.first > b.first;
              });
    SortedLevels c;
    c.level_at = f.levels.size();
    c.prefix_at = f.prefix.size();
    const std::size_t words = static_cast<std::size_t>(f.words);
    std::vector<std::uint64_t> set(words, 0);
    f.prefix.insert(f.prefix.end(), set.begin(), set.end());
    for (const std::pair<double, int>& cell : cells) {
        if (std::isnan(cell.first)) break;
        f.levels.push_back(cell.first);
        set[cell.second >> 6] |= std::uint64_t(1) << (cell.second & 63);
        f.prefix.insert(f.prefix.end(), set.begin(), set.end());
        ++c.count;
    }
    f.columns.push_back(c);
    return static_cast<int>(f.columns.size()) - 1;
}

// The column of a fixed table (lower or upper) for hypothesis j.
int fixed_column(FastTables& f, const ClosureCall& call, const std::vector<double>& table, int j,
                 std::vector<std::pair<double, int>>& cells) {
    cells.clear();
    for (int J = 0; J < call.K; ++J) {
        if (call.mask[J] >> j & 1u) {
            cells.emplace_back(table[static_cast<std::size_t>(J) * call.m + j], J);
        }
    }
    return add_column(f, cells);
}

// The level below which p_j rejects J in intersection_decision(): the
// Simes test's bounds there (p_j below alpha * w_j rejects, p_j at or above
// alpha * W does not, else the level) are the threshold
// max(alpha * w_j, min(alpha * W, level)), NaN terms left out, which is
// the level itself in a closure plan; for tables of any other numbers it
// keeps the decisions of the intersection by intersection path.
double member_level(const ClosureCall& call, const TrialScratch& s, const Group& g, int J, int j) {
    const double level = data_level(call, s, g, J, j);
    if (g.kind != kind_simes) return level;
    const std::size_t cell = static_cast<std::size_t>(J) * call.m + j;
    const double below = call.alpha * call.w[cell];
    const double bound = call.alpha * call.share[cell];
    double upper = std::isnan(bound) ? level : std::min(bound, level);
    if (std::isnan(level)) upper = level;
    if (std::isnan(below)) return upper;
    return std::isnan(upper) ? below : std::max(below, upper);
}

// The columns of member j of a group whose levels depend on the p-values,
// one per comparison set `le` holding j (at place `place` of the group);
// returns the index of the column of le = 0 (never used: le holds j).
int data_columns(FastTables& f, const ClosureCall& call, const Group& g, int j, int place,
                 std::vector<std::pair<double, int>>& cells) {
    const int size = static_cast<int>(g.members.size());
    const std::uint32_t full = size >= 32 ? ~0u : (1u << size) - 1u;
    const int base = static_cast<int>(f.columns.size());
    TrialScratch s(call.m);
    for (std::uint32_t le = 0; le <= full; ++le) {
        cells.clear();
        if (le >> place & 1u) {
            s.le[j] = le;
            s.gt[j] = full & ~le;
            for (int J = 0; J < call.K; ++J) {
                if (call.mask[J] >> j & 1u) cells.emplace_back(member_level(call, s, g, J, j), J);
            }
        }
        add_column(f, cells);
        if (le == full) break;
    }
    return base;
}

// The flags `same` of the upper column `upper` against the lower column
// `lower` of one hypothesis.
void add_same_prefixes(FastTables& f, int lower, int upper) {
    const SortedLevels& low = f.columns[lower];
    SortedLevels& up = f.columns[upper];
    const std::size_t words = static_cast<std::size_t>(f.words);
    up.same_at = f.same.size();
    for (int r = 0; r <= up.count; ++r) {
        const std::uint64_t* a = f.prefix.data() + low.prefix_at + r * words;
        const std::uint64_t* b = f.prefix.data() + up.prefix_at + r * words;
        f.same.push_back(r <= low.count && std::equal(a, a + words, b));
    }
}

// The sorted levels of a call, or null when they would take more than
// `max_bytes`.
std::unique_ptr<FastTables> fast_tables(const ClosureCall& call, double max_bytes) {
    if (call.m < 2 || fast_table_bytes(call) > max_bytes) return nullptr;
    std::unique_ptr<FastTables> f(new FastTables());
    f->words = (call.K + 63) / 64;
    const std::size_t words = static_cast<std::size_t>(f->words);
    f->all.assign(words, 0);
    f->within.assign(words * call.m, 0);
    for (int J = 0; J < call.K; ++J) {
        const std::uint64_t bit = std::uint64_t(1) << (J & 63);
        f->all[J >> 6] |= bit;
        for (int j = 0; j < call.m; ++j) {
            if (call.mask[J] >> j & 1u) f->within[j * words + (J >> 6)] |= bit;
        }
    }
    f->certain.assign(call.m, -1);
    f->reach.assign(call.m, -1);
    f->data.assign(call.m, -1);
    std::vector<std::pair<double, int>> cells;
    for (const Group& g : call.groups) {
        for (std::size_t b = 0; b < g.members.size(); ++b) {
            const int j = g.members[b];
            if (g.kind == kind_fixed || g.kind == kind_parametric) {
                f->certain[j] = fixed_column(*f, call, call.lower, j, cells);
                if (g.kind == kind_parametric) {
                    f->reach[j] = fixed_column(*f, call, call.upper, j, cells);
                    add_same_prefixes(*f, f->certain[j], f->reach[j]);
                }
            } else {
                f->data[j] = data_columns(*f, call, g, j, static_cast<int>(b), cells);
            }
        }
    }
    return f;
}

// The cut points on the z scale of every level of `f`, whose columns are
// all fixed levels, for the trials of simulations: z > reject[i] makes
// p < levels[i] certain, z <= keep[i] makes p >= levels[i] certain. Within
// a column (levels largest first) the rejecting cuts are raised to their
// running maximum and the keeping cuts lowered to their running minimum
// from the end, which keeps both certain and makes them nondecreasing, so
// that a binary search counts the levels each settles.
void add_z_cuts(FastTables& f, const ClosureCall& call) {
    f.keep.resize(f.levels.size());
    f.reject.resize(f.levels.size());
    for (const SortedLevels& c : f.columns) {
        double* keep = f.keep.data() + c.level_at;
        double* reject = f.reject.data() + c.level_at;
        for (int i = 0; i < c.count; ++i) {
            const cuts::LevelCut cut = cuts::level_cut(f.levels[c.level_at + i]);
            keep[i] = cut.keep;
            reject[i] = cut.reject;
        }
        for (int i = 1; i < c.count; ++i) reject[i] = std::max(reject[i], reject[i - 1]);
        for (int i = c.count - 2; i >= 0; --i) keep[i] = std::min(keep[i], keep[i + 1]);
    }
    if (call.mask[0] == (1u << call.m) - 1u) {
        for (int j = 0; j < call.m; ++j) {
            const bool parametric = call.groups[call.group_of[j]].kind == kind_parametric;
            const double lower = cuts::level_cut(call.lower[j]).keep;
            f.first_keep.push_back(parametric ? std::min(lower, cuts::level_cut(call.upper[j]).keep)
                                              : lower);
        }
    }
    f.on_z = true;
}

// The number of a column's levels above p (levels largest first): a binary
// search whose steps select without branching, since the branch of each
// step is a coin toss.
VARNEL_ALWAYS_INLINE int levels_above(const double* levels, int count, double p) {
    if (count == 0) return 0;
    const double* base = levels;
    while (count > 1) {
        const int half = count >> 1;
        base += (base[half - 1] > p) ? half : 0;
        count -= half;
    }
    return static_cast<int>(base - levels) + (*base > p ? 1 : 0);
}

// The number of cuts (nondecreasing) below z, the same way.
VARNEL_ALWAYS_INLINE int cuts_below(const double* cuts, int count, double z) {
    if (count == 0) return 0;
    const double* base = cuts;
    while (count > 1) {
        const int half = count >> 1;
        base += (base[half - 1] < z) ? half : 0;
        count -= half;
    }
    return static_cast<int>(base - cuts) + (*base < z ? 1 : 0);
}

// The number of a column's levels above p = upper_p(z), from its cuts: the
// first `sure` levels lie above p (their rejecting cuts lie below z), and
// when the next level's keeping cut does not lie below z, neither do those
// of the levels after it, which p does not reach; else p is computed.
// (Each keeping cut lies at or below its rejecting cut, so the levels
// before `sure` have theirs below z too.)
VARNEL_ALWAYS_INLINE int levels_above_z(const FastTables& f, const SortedLevels& col, double z) {
    const int sure = cuts_below(f.reject.data() + col.level_at, col.count, z);
    if (sure == col.count || !(f.keep[col.level_at + sure] < z)) return sure;
    return levels_above(f.levels.data() + col.level_at, col.count, cuts::upper_p(z));
}

// Adds to `set` the intersections of column c whose levels lie above p,
// or above upper_p(z) when z is given (a table `on_z`).
// Returns their number.
template <int Words>
VARNEL_ALWAYS_INLINE int add_levels_above(const FastTables& f, int c, double p, const double* z,
                                          std::uint64_t* set) {
    const SortedLevels& col = f.columns[c];
    const int r = z != nullptr ? levels_above_z(f, col, *z)
                               : levels_above(f.levels.data() + col.level_at, col.count, p);
    const int words = Words > 0 ? Words : f.words;
    const std::uint64_t* bits =
        f.prefix.data() + col.prefix_at + static_cast<std::size_t>(r) * words;
    for (int w = 0; w < words; ++w) set[w] |= bits[w];
    return r;
}

// Whether the upper column c of a parametric hypothesis, whose lower
// column has r levels above p (or upper_p(z)), adds no intersection to
// those: its first r levels are those intersections' and p does not reach
// its next one (for z: z lies at or below that level's keeping cut).
VARNEL_ALWAYS_INLINE bool upper_adds_nothing(const FastTables& f, int c, int r, double p,
                                             const double* z) {
    const SortedLevels& col = f.columns[c];
    if (r > col.count || !f.same[col.same_at + r]) return false;
    if (r == col.count) return true;
    const std::size_t next = col.level_at + r;
    return z != nullptr ? !(f.keep[next] < *z) : !(f.levels[next] > p);
}

// trial_masks() from the sorted levels, for bit sets of `Words` words (0:
// f.words, in the scratch's storage); from the z statistics z[0 .. m - 1]
// instead of s.p when z is given (a table `on_z`).
template <int Words>
void fast_trial_masks(const ClosureCall& call, const FastTables& f, TrialScratch& s,
                      const double* z, std::uint32_t& retained, std::uint32_t& open) {
    const std::size_t words = static_cast<std::size_t>(Words > 0 ? Words : f.words);
    std::uint64_t fixed_rejected[Words > 0 ? Words : 1], fixed_reach[Words > 0 ? Words : 1];
    std::uint64_t* rejected = Words > 0 ? fixed_rejected : s.rejected.data();
    std::uint64_t* reach = Words > 0 ? fixed_reach : s.reach.data();
    std::fill(rejected, rejected + words, 0);
    std::fill(reach, reach + words, 0);
    for (int j = 0; j < call.m; ++j) {
        const double pj = z != nullptr ? 0.0 : s.p[j];
        const double* zj = z != nullptr ? z + j : nullptr;
        if (f.data[j] >= 0) {
            add_levels_above<Words>(f, f.data[j] + static_cast<int>(s.le[j]), pj, zj, rejected);
            continue;
        }
        const int r = add_levels_above<Words>(f, f.certain[j], pj, zj, rejected);
        if (f.reach[j] >= 0 && !upper_adds_nothing(f, f.reach[j], r, pj, zj)) {
            add_levels_above<Words>(f, f.reach[j], pj, zj, reach);
        }
    }
    // kept: intersections not rejected and decided; undecided: not rejected, open
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint64_t left = f.all[w] & ~rejected[w];
        rejected[w] = left & ~reach[w];
        reach[w] = left & reach[w];
    }
    retained = 0;
    open = 0;
    for (int j = 0; j < call.m; ++j) {
        const std::uint64_t* in_j = f.within.data() + j * words;
        std::uint64_t kept = 0, undecided = 0;
        for (std::size_t w = 0; w < words; ++w) {
            kept |= in_j[w] & rejected[w];
            undecided |= in_j[w] & reach[w];
        }
        if (kept != 0) retained |= 1u << j;
        if (undecided != 0) open |= 1u << j;
    }
}

// fast_trial_masks() for the width of the table's bit sets.
void fast_masks(const ClosureCall& call, const FastTables& f, TrialScratch& s, const double* z,
                std::uint32_t& retained, std::uint32_t& open) {
    switch (f.words) {
    case 1: fast_trial_masks<1>(call, f, s, z, retained, open); break;
    case 2: fast_trial_masks<2>(call, f, s, z, retained, open); break;
    case 4: fast_trial_masks<4>(call, f, s, z, retained, open); break;
    default: fast_trial_masks<0>(call, f, s, z, retained, open);
    }
}

// The decisions of the trial in s.p: from the sorted levels when the call
// has them, unless its first intersection (all hypotheses, in a closure
// plan) already retains every hypothesis, as it does in most trials under
// the global null.
void decide_masks(const ClosureCall& call, TrialScratch& s, std::uint32_t& retained,
                  std::uint32_t& open) {
    if (!call.fast) {
        trial_masks(call, s, retained, open);
        return;
    }
    comparison_sets(call, s);
    const std::uint32_t all = (1u << call.m) - 1u;
    if (call.mask[0] == all && intersection_decision(call, s, 0) == 0) {
        retained = all;
        open = 0;
        return;
    }
    fast_masks(call, *call.fast, s, nullptr, retained, open);
}

// Trial t: its rejections, and whether R must decide it.
void decide_trial(const ClosureCall& call, TrialScratch& s, std::size_t t) {
    const int m = call.m;
    for (int j = 0; j < m; ++j) {
        const double p = call.pvals[t + static_cast<std::size_t>(j) * call.n_trials];
        s.p[j] = std::isnan(p) ? std::numeric_limits<double>::infinity() : p;
    }
    std::uint32_t retained, open;
    decide_masks(call, s, retained, open);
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
    explicit DeciderScratch(const ClosureCall& call)
        : TrialScratch(call.m, call.fast ? call.fast->words : 0) {}
};

namespace {

// Sorted levels for `trials` trials when they take at most `max_bytes` and
// save more than they cost to make: a trial compares up to K * m cells the
// slow way, and making the tables costs about 2 ns per byte against about
// 0.5 ns per cell saved (measured at m = 8).
//
// With `z_cuts` (simulations, which draw z statistics), tables whose groups
// are all fixed or parametric also get the cuts of their levels on the z
// scale when the trials' p-values would cost more: a cut costs about as
// much as six p-values (a quantile and two p-values to confirm it).
void add_fast_tables(ClosureCall& call, double trials, double max_bytes, bool z_cuts = false) {
    if (call.m < 2) return;
    const double bytes = fast_table_bytes(call);
    if (bytes > max_bytes || trials * call.K * call.m < 4 * bytes) return;
    std::unique_ptr<FastTables> f = fast_tables(call, max_bytes);
    if (f && z_cuts && trials * call.m >= 6.0 * static_cast<double>(f->levels.size()) &&
        std::all_of(f->data.begin(), f->data.end(), [](int c) { return c < 0; })) {
        add_z_cuts(*f, call);
    }
    call.fast = std::move(f);
}

}  // namespace

std::shared_ptr<const Tables> graph_tables(const Rcpp::LogicalMatrix& member,
                                           const GraphTableArgs& a, int g, double trials,
                                           double max_bytes) {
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
    add_fast_tables(call, trials, max_bytes, true);
    return out;
}

TrialDecider::TrialDecider(const Tables& tables)
    : tables_(tables), scratch_(new DeciderScratch(tables.call)) {}

TrialDecider::~TrialDecider() = default;

bool TrialDecider::on_z() const { return tables_.call.fast && tables_.call.fast->on_z; }

bool TrialDecider::decide_z(const double* z, std::uint32_t& rejected) {
    const ClosureCall& call = tables_.call;
    const FastTables& f = *call.fast;
    std::uint32_t retained, open;
    // as decide_masks(): a trial whose first intersection retains every
    // hypothesis, as most do under the global null, ends there
    bool all_kept = !f.first_keep.empty();
    for (int j = 0; all_kept && j < call.m; ++j) all_kept = z[j] <= f.first_keep[j];
    if (all_kept) {
        rejected = 0;
        return false;
    }
    fast_masks(call, f, *scratch_, z, retained, open);
    rejected = ~retained & ((1u << call.m) - 1u);
    return (open & ~retained) != 0;
}

bool TrialDecider::decide(const double* p, std::uint32_t& rejected) {
    const ClosureCall& call = tables_.call;
    TrialScratch& s = *scratch_;
    for (int j = 0; j < call.m; ++j) {
        s.p[j] = std::isnan(p[j]) ? std::numeric_limits<double>::infinity() : p[j];
    }
    std::uint32_t retained, open;
    decide_masks(call, s, retained, open);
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
    add_fast_tables(call, n, max_fast_table_bytes);
    const int words = call.fast ? call.fast->words : 0;

    Rcpp::LogicalMatrix rejected(allocate_zero_matrix(LGLSXP, n, m));
    Rcpp::LogicalVector undecided(allocate_zero_vector(n));
    call.rejected = rejected.begin();
    call.undecided = undecided.begin();
    if (n > 0 && m > 0) {
        ThreadStates<TrialScratch> scratch;
        run_trials_on_threads(
            call.n_trials, grain, num_threads, scratch, [&] { return new TrialScratch(m, words); },
            [&](TrialScratch& s, std::size_t begin, std::size_t end) {
                for (std::size_t t = begin; t < end; ++t) decide_trial(call, s, t);
            });
    }
    return Rcpp::List(named_pair("rejected", rejected, "undecided", undecided));
}

}  // namespace varnel
