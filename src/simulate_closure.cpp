// Closure power in one native pass: trials drawn (trial_draws.h), decided
// with the closure test of every graph (closure_tables.h, the decisions of
// closure_decisions()) and counted by joint rejection pattern
// (trial_tally.h), on threads, as simulate_shortcut_patterns() does for the
// shortcut test.
//
// Trial t of a call is trial first + t of the simulation: its p-values are
// those simulate_normal_trials() draws for it, bit for bit. A trial that a
// parametric group can decide only by an integral (a p-value inside the
// bracket of its level, in an intersection nothing else rejects) is not
// counted: its p-values come back, in the order of the trials, for R to
// decide. Counts are whole numbers and each trial is decided on its own, so
// the result is the same for any number of threads, grain and split into
// calls. A graph whose groups are all fixed or parametric decides on the
// z statistics (closure_tables.h), the others on the p-values. Worker
// threads make no R call but R's pnorm (trial_draws.h).

#define VARNEL_OPTIMIZE_GENERATOR
#include "varnel.h"

#include "closure_tables.h"
#include "limits.h"
#include "trial_draws.h"
#include "trial_tally.h"
#include "trials_on_threads.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace varnel {
namespace simulate_closure VARNEL_LIBRARY_LOCAL {

namespace {

using closure::Tables;
using closure::TrialDecider;
using patterns::TrialTally;

// Drawing a trial costs about as much as testing it with a small graph.
const double draw_cost = 128.0;

struct ClosureCall {
    draws::TrialDesign design;
    std::uint64_t first;
    int m;
    std::vector<std::shared_ptr<const Tables>> graphs;
};

// A thread's tally (one trial at a time), a decider per graph,
// and the trials left to R with their p-values.
struct ThreadTally {
    explicit ThreadTally(const ClosureCall& call)
        : tally(call.design, call.m, static_cast<std::size_t>(call.m) * call.graphs.size(), 1),
          p(call.m) {
        for (const std::shared_ptr<const Tables>& t : call.graphs) {
            deciders.emplace_back(new TrialDecider(*t));
        }
    }

    TrialTally tally;       // its z: the trial's z statistics
    std::vector<double> p;  // and their p-values
    std::vector<std::unique_ptr<TrialDecider>> deciders;
    std::vector<std::uint64_t> open_trials;
    std::vector<double> open_pvalues;  // m per trial of open_trials
};

// Trial t of the call: drawn, decided under every graph, counted or left to
// R. Its p-values are computed only for a graph that decides on them and
// for a trial left to R.
void run_trial(const ClosureCall& call, ThreadTally& t, std::size_t i) {
    TrialTally& tally = t.tally;
    const std::size_t m = static_cast<std::size_t>(call.m);
    double* z = tally.z.data();
    double* p = t.p.data();
    tally.generator.statistics(call.first + i, z, 1);
    bool have_p = false;
    auto pvalues = [&]() {
        if (!have_p) draws::upper_pvalues(z, p, m);
        have_p = true;
        return p;
    };
    tally.clear_keys(1);
    bool open = false;
    for (std::size_t g = 0; g < t.deciders.size(); ++g) {
        std::uint32_t rejected = 0;
        TrialDecider& decider = *t.deciders[g];
        open = (decider.on_z() ? decider.decide_z(z, rejected)
                               : decider.decide(pvalues(), rejected)) ||
               open;
        for (std::size_t j = 0; j < m; ++j) {
            if (rejected >> j & 1u) patterns::set_bit(tally.key.data(), g * m + j);
        }
    }
    if (!open) {
        tally.table.add(tally.key.data(), 1);
        return;
    }
    pvalues();
    t.open_trials.push_back(i);
    t.open_pvalues.insert(t.open_pvalues.end(), p, p + m);
}

void check_table(const Rcpp::NumericMatrix& x, const char* name, int K, double columns) {
    if (x.nrow() != K || static_cast<double>(x.ncol()) != columns) {
        Rcpp::stop("%s must be a (2^m - 1) x (m * ncol(group)) matrix.", name);
    }
}

// The trials left to R, in increasing order: list(trials = their indices
// in the call, pvalues = their p-values, a row each).
Rcpp::List open_trials(const ThreadStates<ThreadTally>& states, int m) {
    std::vector<std::pair<std::uint64_t, const double*>> open;
    states.each([&](const ThreadTally& t) {
        for (std::size_t k = 0; k < t.open_trials.size(); ++k) {
            open.emplace_back(t.open_trials[k], &t.open_pvalues[k * m]);
        }
    });
    std::sort(open.begin(), open.end());
    const int rows = static_cast<int>(open.size());
    Rcpp::NumericMatrix pvalues(allocate_matrix(REALSXP, rows, m));
    Rcpp::NumericVector trials(
        call_r_safely([&]() -> SEXP { return Rf_allocVector(REALSXP, rows); }));
    for (int r = 0; r < rows; ++r) {
        trials[r] = static_cast<double>(open[r].first);
        for (int j = 0; j < m; ++j) pvalues(r, j) = open[r].second[j];
    }
    return Rcpp::List::create(Rcpp::Named("trials") = trials, Rcpp::Named("pvalues") = pvalues);
}

}  // namespace
}  // namespace simulate_closure

Rcpp::List simulate_closure_patterns(
    const Rcpp::NumericVector& key, double first, int n, const Rcpp::NumericVector& mean,
    const Rcpp::NumericMatrix& root, const Rcpp::LogicalMatrix& member,
    const Rcpp::NumericMatrix& weights, const Rcpp::NumericMatrix& share,
    const Rcpp::NumericMatrix& own, const Rcpp::NumericMatrix& lower,
    const Rcpp::NumericMatrix& upper, const Rcpp::IntegerMatrix& group,
    const Rcpp::IntegerVector& kind, const Rcpp::NumericVector& gamma,
    const Rcpp::NumericVector& alpha, int num_threads, int grain_size) {
    using namespace simulate_closure;
    ClosureCall call;
    call.design = draws::trial_design(key, mean, root);
    call.first = draws::first_trial(first);
    if (n < 0) Rcpp::stop("n must be >= 0.");
    const int m = call.m = call.design.m;
    if (m > limits::max_closure_test_hypotheses) {
        Rcpp::stop("mean has %d entries; the closure test supports at most %d hypotheses "
                   "(2^m - 1 intersections); use the shortcut test.",
                   m, limits::max_closure_test_hypotheses);
    }
    const int K = m == 0 ? 0 : (1 << m) - 1;
    if (member.nrow() != K || member.ncol() != m) {
        Rcpp::stop("member must be a (2^m - 1) x m matrix, m = length(mean).");
    }
    if (group.nrow() != m || group.ncol() < 1) {
        Rcpp::stop("group must be an m x g matrix, m = length(mean), g >= 1 graphs.");
    }
    const int graphs = group.ncol();
    const double bits = static_cast<double>(m) * graphs;
    if (bits > limits::max_pattern_bits) Rcpp::stop("m * ncol(group) must stay below 2^31.");
    check_table(weights, "weights", K, bits);
    check_table(share, "share", K, bits);
    check_table(own, "own", K, bits);
    check_table(lower, "lower", K, bits);
    check_table(upper, "upper", K, bits);
    if (alpha.size() != graphs) Rcpp::stop("alpha must have one entry per column of group.");
    check_num_threads(num_threads);
    // a trial compares up to K * m cells per graph
    const double trial_cost = draw_cost + static_cast<double>(K) * m * graphs;
    const std::size_t grain =
        grain_or_default(grain_size, default_grain(n, num_threads, trial_cost));
    const closure::GraphTableArgs args{weights, share, own,   lower, upper,
                                       group,   kind,  gamma, alpha};
    // the sorted levels of all graphs share one budget of memory
    const double max_bytes = closure::max_fast_table_bytes / graphs;
    for (int g = 0; g < graphs; ++g) {
        call.graphs.push_back(closure::graph_tables(member, args, g, n, max_bytes));
    }

    ThreadStates<ThreadTally> states;
    run_trials_on_threads(
        static_cast<std::size_t>(n), grain, num_threads, states,
        [&] { return new ThreadTally(call); },
        [&](ThreadTally& t, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) run_trial(call, t, i);
        });

    const std::size_t width = static_cast<std::size_t>(bits);
    const patterns::PatternTable total = patterns::total_of(states, width);
    Rcpp::List counted =
        patterns::pattern_list(total, static_cast<int>(width), 1, LGLSXP, "patterns");
    Rcpp::List open = open_trials(states, m);
    return Rcpp::List::create(Rcpp::Named("patterns") = counted["patterns"],
                              Rcpp::Named("counts") = counted["counts"],
                              Rcpp::Named("trials") = open["trials"],
                              Rcpp::Named("pvalues") = open["pvalues"]);
}

}  // namespace varnel
