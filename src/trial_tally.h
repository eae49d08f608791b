// What a thread keeps while it draws trials and counts their outcomes, the
// sum of the threads' counts, and the counts turned into R objects: the one
// tally of the routines that draw, test and count trials on threads
// (simulate_trials.cpp, simulate_sequential.cpp).
//
// An outcome is a pattern of bits (pattern_table.h) read as `fields` fields
// of `field_bits` bits each: one bit per hypothesis and graph for the
// shortcut test (rejected or not), the analysis of the rejection for group
// sequential trials.

#ifndef VARNEL_TRIAL_TALLY_H
#define VARNEL_TRIAL_TALLY_H

#include "varnel.h"

#include "pattern_table.h"
#include "trial_draws.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel {
namespace patterns VARNEL_LIBRARY_LOCAL {

// A thread's generator, room for the statistics of a batch of trials
// (`values` doubles), the patterns of the batch (`keys` patterns of
// table.words() words) and its counts.
struct TrialTally {
    TrialTally(const draws::TrialDesign& design, std::size_t values, std::size_t bits,
               std::size_t keys)
        : generator(design), z(values), table(bits), key(keys * table.words()) {}

    draws::TrialGenerator generator;
    std::vector<double> z;
    PatternTable table;
    std::vector<std::uint64_t> key;

    // Clears the patterns of the first n trials of the batch.
    void clear_keys(std::size_t n) { std::fill(key.begin(), key.begin() + n * table.words(), 0); }
};

// The counts of every thread added up (States: ThreadStates of a type with
// a member `tally`).
template <class States>
PatternTable total_of(const States& states, std::size_t bits) {
    PatternTable total(bits);
    states.each([&](const typename States::value_type& t) { total.add(t.tally.table); });
    return total;
}

// list(<name> = the distinct patterns in increasing order, one row each and
// one column per field, as an R matrix of `type` (LGLSXP or INTSXP, whose
// elements are both int), counts = the trials of each).
inline Rcpp::List pattern_list(const PatternTable& total, int fields, int field_bits, SEXPTYPE type,
                               const char* name) {
    const std::vector<std::size_t> slots = total.sorted_slots();
    const int rows = static_cast<int>(slots.size());
    SEXP values = allocate_matrix(type, rows, fields);
    Rcpp::RObject matrix(values);
    int* cell = type == LGLSXP ? LOGICAL(values) : INTEGER(values);
    Rcpp::NumericVector counts(
        call_r_safely([&]() -> SEXP { return Rf_allocVector(REALSXP, rows); }));
    for (int r = 0; r < rows; ++r) {
        counts[r] = static_cast<double>(total.count(slots[r]));
        for (int f = 0; f < fields; ++f) {
            int value = 0;
            for (int b = 0; b < field_bits; ++b) {
                const std::size_t bit = static_cast<std::size_t>(f) * field_bits + b;
                if (total.bit(slots[r], bit)) value |= 1 << b;
            }
            cell[r + static_cast<std::size_t>(f) * rows] = value;
        }
    }
    return Rcpp::List::create(Rcpp::Named(name) = matrix, Rcpp::Named("counts") = counts);
}

}  // namespace patterns
}  // namespace varnel

#endif
