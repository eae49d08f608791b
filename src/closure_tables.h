// The closure test's decisions one trial at a time, for routines that draw,
// decide and count trials on threads (simulate_closure.cpp): the tables of
// one graph's closure plan, read on the calling thread, and a decider that
// each thread keeps. The decisions are those of closure_decisions(), made
// by the same code (closure_decisions.cpp).

#ifndef VARNEL_CLOSURE_TABLES_H
#define VARNEL_CLOSURE_TABLES_H

#include "varnel.h"

#include <cstdint>
#include <memory>

namespace varnel {
namespace closure VARNEL_LIBRARY_LOCAL {

// The tables of several graphs side by side: graph g takes columns
// g * m .. g * m + m - 1 of the K x (m * graphs) tables and column g of
// `group` (m x graphs; group numbers index `kind` and `gamma`, shared by all
// graphs), and its level alpha[g]. The caller checks the dimensions.
struct GraphTableArgs {
    const Rcpp::NumericMatrix& weights;
    const Rcpp::NumericMatrix& share;
    const Rcpp::NumericMatrix& own;
    const Rcpp::NumericMatrix& lower;
    const Rcpp::NumericMatrix& upper;
    const Rcpp::IntegerMatrix& group;
    const Rcpp::IntegerVector& kind;
    const Rcpp::NumericVector& gamma;
    const Rcpp::NumericVector& alpha;
};

struct Tables;
struct DeciderScratch;

// Sorted levels take at most this much memory per call.
const double max_fast_table_bytes = 8.0 * 1024 * 1024;

// Graph g's tables, row-major, with sorted levels of at most `max_bytes`
// when deciding `trials` trials pays for them; stops on a bad group number
// or kind.
std::shared_ptr<const Tables> graph_tables(const Rcpp::LogicalMatrix& member,
                                           const GraphTableArgs& args, int g, double trials,
                                           double max_bytes);

// A thread's decider of one graph's closure test.
class TrialDecider {
public:
    explicit TrialDecider(const Tables& tables);
    ~TrialDecider();

    // Decides the trial with p-values p[0 .. m - 1] (missing: NaN): bit j of
    // `rejected` set when H_j is rejected. Returns true when a parametric
    // group needs an integral that may change the rejections (R decides).
    bool decide(const double* p, std::uint32_t& rejected);

    // Whether decide_z() may be used: the same decisions from the trial's z
    // statistics (p = pnorm(z, lower.tail = FALSE)), which compute a
    // p-value only for a z within about 1e-9 of a level's cut.
    bool on_z() const;
    bool decide_z(const double* z, std::uint32_t& rejected);

private:
    const Tables& tables_;
    std::unique_ptr<DeciderScratch> scratch_;
};

}  // namespace closure
}  // namespace varnel

#endif
