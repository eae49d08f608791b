// The library's boundary with R: the table of .Call routines, R_init_varnel,
// and one wrapper per routine.
//
// The wrappers are Rcpp's export glue written by hand, because each routine
// converts its arguments in its own fixed order (which decides the error a
// caller sees when several arguments are bad). Each wrapper opens Rcpp's
// random-number scope, converts its arguments one by one into local Rcpp
// objects, calls one function and returns its result; BEGIN_RCPP/END_RCPP
// turn every exception into an R condition after the locals (arguments and
// the random-number scope) have been released.
//
// The coercions of accepted types (logical, integer, complex, raw) run under
// R's unwind protection, because a coercion warning becomes a jump under
// options(warn = 2); without it the jump would skip the destructors and
// leave the random-number scope open.

#include "varnel.h"

#include "events.h"
#include "parametric_constants.h"

#include <R_ext/Rdynload.h>

namespace {

// True for logical, integer, double, complex and raw vectors, and false for everything else, such
// as character vectors, lists, NULL or environments. Those other types reach Rcpp's conversion
// untouched, so the caller sees Rcpp's type error for them.
bool is_coercible_atomic(SEXP x) {
    switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP: return true;
    default: return false;
    }
}

// x coerced to `type` when it is an atomic vector of another type, else x
// itself; Rcpp's conversion then reports unsuitable types with its own
// messages.
SEXP coerce_safely(SEXP x, SEXPTYPE type) {
    // Nothing is allocated when x already has the target type, or when it is not one of the five
    // atomic types. Only a mismatched atomic vector is coerced, for example an integer matrix
    // given where a double one is wanted.
    if (TYPEOF(x) == type || !is_coercible_atomic(x)) return x;
    // Rf_coerceVector keeps the attributes, so a coerced matrix keeps its dim and passes Rcpp's
    // matrix check. A double 2.7 asked for as an integer becomes 2, truncated as in R. The new
    // vector is unprotected here: each caller holds it in a Shield until an Rcpp object takes it
    // over.
    return varnel::call_r_safely([&]() -> SEXP { return Rf_coerceVector(x, type); });
}

// The Shield protects the coerced vector only while the Rcpp vector is built from it. The Rcpp
// vector then keeps its own hold on it, so releasing the Shield at return leaves the result alive.
Rcpp::NumericVector as_numeric_vector(SEXP x) {
    Rcpp::Shield<SEXP> y(coerce_safely(x, REALSXP));
    return Rcpp::NumericVector(static_cast<SEXP>(y));
}

// If x has no dim attribute, Rcpp's matrix constructor throws, and the throw becomes an R error at
// END_RCPP. Coercion from a logical or integer matrix keeps the dimensions.
Rcpp::NumericMatrix as_numeric_matrix(SEXP x) {
    Rcpp::Shield<SEXP> y(coerce_safely(x, REALSXP));
    return Rcpp::NumericMatrix(static_cast<SEXP>(y));
}

// Integer and double matrices become logical here, so any nonzero entry reads as TRUE and NA stays
// NA.
Rcpp::LogicalMatrix as_logical_matrix(SEXP x) {
    Rcpp::Shield<SEXP> y(coerce_safely(x, LGLSXP));
    return Rcpp::LogicalMatrix(static_cast<SEXP>(y));
}

// Doubles are truncated to integers here, so 1.9 arrives as 1.
Rcpp::IntegerVector as_integer_vector(SEXP x) {
    Rcpp::Shield<SEXP> y(coerce_safely(x, INTSXP));
    return Rcpp::IntegerVector(static_cast<SEXP>(y));
}

// Converts like as_integer_vector, but Rcpp's matrix constructor also requires a dim attribute.
Rcpp::IntegerMatrix as_integer_matrix(SEXP x) {
    Rcpp::Shield<SEXP> y(coerce_safely(x, INTSXP));
    return Rcpp::IntegerMatrix(static_cast<SEXP>(y));
}

// Scalars: the length test comes before the type test.
template <typename T, SEXPTYPE type>
T as_scalar(SEXP x) {
    // Any length other than 1, including 0, goes straight to Rcpp::as, which reports the length.
    // So a character vector of length 2 gets the length error, not a type error, and a long vector
    // is never coerced just to be rejected.
    if (Rf_length(x) != 1) return Rcpp::as<T>(x);
    // A length-one value of another atomic type is coerced first. For example TRUE becomes 1 for
    // as_int, and the string "3" passes through unchanged for Rcpp::as to judge.
    Rcpp::Shield<SEXP> y(coerce_safely(x, type));
    return Rcpp::as<T>(static_cast<SEXP>(y));
}

// Converts a scalar argument to int: coerced to integer when its length is 1, otherwise rejected
// by Rcpp::as.
int as_int(SEXP x) { return as_scalar<int, INTSXP>(x); }
// Converts a scalar argument to double in the same way as as_int.
double as_double(SEXP x) { return as_scalar<double, REALSXP>(x); }

// The four arguments the two shortcut routines share, converted from left to
// right (members are initialised in declaration order).
struct ShortcutArguments {
    // The initialiser list is written in the same order as the declarations below. The
    // declarations alone decide the conversion order, so moving a field changes which error a
    // caller sees first when several arguments are bad.
    ShortcutArguments(SEXP pvalsSEXP, SEXP alphaSEXP, SEXP wSEXP, SEXP GSEXP)
        : pvals(as_numeric_matrix(pvalsSEXP)), alpha(as_double(alphaSEXP)),
          w(as_numeric_vector(wSEXP)), G(as_numeric_matrix(GSEXP)) {}
    // The fields are const copies made once per call. The wrappers read them but never write back
    // to R.
    const Rcpp::NumericMatrix pvals;
    const double alpha;
    const Rcpp::NumericVector w;
    const Rcpp::NumericMatrix G;
};

// The graph (w, G) of the closure and the violation score, converted G
// first, then w (members are initialised in declaration order).
struct GraphArguments {
    // The constructor takes w before G, but G is declared first, so G is converted first. With
    // both arguments bad, the caller sees G's error.
    GraphArguments(SEXP wSEXP, SEXP GSEXP)
        : G(as_numeric_matrix(GSEXP)), w(as_numeric_vector(wSEXP)) {}
    // This field must stay above w to keep G's conversion first.
    const Rcpp::NumericMatrix G;
    const Rcpp::NumericVector w;
};

// The arguments the simulation routines share, converted from left to
// right (members are initialised in declaration order): the trials (key,
// first, n), then the design (mean, root).
struct TrialArguments {
    // Its members are converted in the order key, first, n, mean, root. Each simulation wrapper
    // builds this struct before its own further arguments, so a bad trial argument is reported
    // before any bad design or test argument.
    TrialArguments(SEXP keySEXP, SEXP firstSEXP, SEXP nSEXP, SEXP meanSEXP, SEXP rootSEXP)
        : key(as_numeric_vector(keySEXP)), first(as_double(firstSEXP)), n(as_int(nSEXP)),
          mean(as_numeric_vector(meanSEXP)), root(as_numeric_matrix(rootSEXP)) {}
    const Rcpp::NumericVector key;
    const double first;
    const int n;
    const Rcpp::NumericVector mean;
    const Rcpp::NumericMatrix root;
};

}  // namespace

extern "C" {

// A thin wrapper: GraphArguments converts G then w, the routine runs, and its result goes back to
// R. The routine's R object is stored in result so the return passes a SEXP out of the BEGIN_RCPP
// block.
SEXP _varnel_calc_local_weights(SEXP wSEXP, SEXP GSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    // The random-number scope is created before any conversion and destroyed after the return
    // value is formed. The routine therefore reads R's generator state, and its draws are saved
    // back even when a later step throws.
    Rcpp::RNGScope rng_scope;
    const GraphArguments args(wSEXP, GSEXP);
    result = varnel::calc_local_weights(args.w, args.G);
    return result;
    END_RCPP
}

// The arguments are converted in reverse order of the parameters: upper, lower, n_params, then
// population_size. With several bad arguments, the error names upper's problem first.
SEXP _varnel_esch_population_rcpp(SEXP population_sizeSEXP, SEXP n_paramsSEXP, SEXP lowerSEXP,
                                  SEXP upperSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::NumericVector upper = as_numeric_vector(upperSEXP);
    Rcpp::NumericVector lower = as_numeric_vector(lowerSEXP);
    const int n_params = as_int(n_paramsSEXP);
    const int population_size = as_int(population_sizeSEXP);
    result = varnel::esch_population_rcpp(population_size, n_params, lower, upper);
    return result;
    END_RCPP
}

// The reverse order again: upper and lower are checked before candidate.
SEXP _varnel_esch_mutation_rcpp(SEXP candidateSEXP, SEXP lowerSEXP, SEXP upperSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::NumericVector upper = as_numeric_vector(upperSEXP);
    Rcpp::NumericVector lower = as_numeric_vector(lowerSEXP);
    Rcpp::NumericVector candidate = as_numeric_vector(candidateSEXP);
    result = varnel::esch_mutation_rcpp(candidate, lower, upper);
    return result;
    END_RCPP
}

// All four arguments go through ShortcutArguments, so they convert left to right: pvals, alpha, w,
// G.
SEXP _varnel_graph_shortcut(SEXP pvalsSEXP, SEXP alphaSEXP, SEXP wSEXP, SEXP GSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const ShortcutArguments args(pvalsSEXP, alphaSEXP, wSEXP, GSEXP);
    result = varnel::graph_shortcut(args.pvals, args.alpha, args.w, args.G);
    return result;
    END_RCPP
}

// The shared four convert first, then grain_size before num_threads, which is the reverse of their
// parameter order.
SEXP _varnel_graph_shortcut_parallel(SEXP pvalsSEXP, SEXP alphaSEXP, SEXP wSEXP, SEXP GSEXP,
                                     SEXP num_threadsSEXP, SEXP grain_sizeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const ShortcutArguments args(pvalsSEXP, alphaSEXP, wSEXP, GSEXP);
    const int grain_size = as_int(grain_sizeSEXP);
    const int num_threads = as_int(num_threadsSEXP);
    result = varnel::graph_shortcut_parallel(args.pvals, args.alpha, args.w, args.G, num_threads,
                                             grain_size);
    return result;
    END_RCPP
}

// The routine returns a plain C++ value, not an R object, so Rcpp::wrap turns it into one before
// it is stored in result.
SEXP _varnel_graph_violation_score_cpp(SEXP wSEXP, SEXP GSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const GraphArguments args(wSEXP, GSEXP);
    result = Rcpp::wrap(varnel::graph_violation_score_cpp(args.w, args.G));
    return result;
    END_RCPP
}

// There is no alpha here, so ShortcutArguments does not fit. The three are converted by hand in
// the same relative order, pvals, w, G, and then grain_size before num_threads.
SEXP _varnel_graph_shortcut_adjusted(SEXP pvalsSEXP, SEXP wSEXP, SEXP GSEXP, SEXP num_threadsSEXP,
                                     SEXP grain_sizeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::NumericMatrix pvals = as_numeric_matrix(pvalsSEXP);
    const Rcpp::NumericVector w = as_numeric_vector(wSEXP);
    const Rcpp::NumericMatrix G = as_numeric_matrix(GSEXP);
    const int grain_size = as_int(grain_sizeSEXP);
    const int num_threads = as_int(num_threadsSEXP);
    result = varnel::graph_shortcut_adjusted(pvals, w, G, num_threads, grain_size);
    return result;
    END_RCPP
}

// The trial arguments are converted first, then pvalues, num_threads and grain_size, left to
// right. pvalues is taken as an int, so TRUE arrives as 1.
SEXP _varnel_simulate_normal_trials(SEXP keySEXP, SEXP firstSEXP, SEXP nSEXP, SEXP meanSEXP,
                                    SEXP rootSEXP, SEXP pvaluesSEXP, SEXP num_threadsSEXP,
                                    SEXP grain_sizeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const TrialArguments a(keySEXP, firstSEXP, nSEXP, meanSEXP, rootSEXP);
    const int pvalues = as_int(pvaluesSEXP);
    const int num_threads = as_int(num_threadsSEXP);
    const int grain_size = as_int(grain_sizeSEXP);
    result = varnel::simulate_normal_trials(a.key, a.first, a.n, a.mean, a.root, pvalues,
                                            num_threads, grain_size);
    return result;
    END_RCPP
}

// Here w is converted as a matrix and G as a vector, the reverse of the shapes in
// ShortcutArguments. A plain vector passed as w is rejected by Rcpp's matrix check.
SEXP _varnel_simulate_shortcut_patterns(SEXP keySEXP, SEXP firstSEXP, SEXP nSEXP, SEXP meanSEXP,
                                        SEXP rootSEXP, SEXP alphaSEXP, SEXP wSEXP, SEXP GSEXP,
                                        SEXP num_threadsSEXP, SEXP grain_sizeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const TrialArguments a(keySEXP, firstSEXP, nSEXP, meanSEXP, rootSEXP);
    const double alpha = as_double(alphaSEXP);
    const Rcpp::NumericMatrix w = as_numeric_matrix(wSEXP);
    const Rcpp::NumericVector G = as_numeric_vector(GSEXP);
    const int num_threads = as_int(num_threadsSEXP);
    const int grain_size = as_int(grain_sizeSEXP);
    result = varnel::simulate_shortcut_patterns(a.key, a.first, a.n, a.mean, a.root, alpha, w, G,
                                                num_threads, grain_size);
    return result;
    END_RCPP
}

// known must arrive with a dim attribute. A numeric matrix is accepted and read as logical,
// nonzero meaning TRUE.
SEXP _varnel_simulate_sequential_patterns(SEXP keySEXP, SEXP firstSEXP, SEXP nSEXP, SEXP meanSEXP,
                                          SEXP rootSEXP, SEXP mSEXP, SEXP nominalSEXP,
                                          SEXP knownSEXP, SEXP num_threadsSEXP,
                                          SEXP grain_sizeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const TrialArguments a(keySEXP, firstSEXP, nSEXP, meanSEXP, rootSEXP);
    const int m = as_int(mSEXP);
    const Rcpp::NumericVector nominal = as_numeric_vector(nominalSEXP);
    const Rcpp::LogicalMatrix known = as_logical_matrix(knownSEXP);
    const int num_threads = as_int(num_threadsSEXP);
    const int grain_size = as_int(grain_sizeSEXP);
    result = varnel::simulate_sequential_patterns(a.key, a.first, a.n, a.mean, a.root, m, nominal,
                                                  known, num_threads, grain_size);
    return result;
    END_RCPP
}

// Each argument is converted in parameter order. kind is coerced to integer, so doubles are
// truncated, while enrollment, dropout, hypotheses and analyses must each carry a dim attribute.
SEXP _varnel_simulate_event_trials(SEXP keySEXP, SEXP firstSEXP, SEXP nSEXP, SEXP enrollmentSEXP,
                                   SEXP allocationSEXP, SEXP strataSEXP, SEXP cutsSEXP,
                                   SEXP kindSEXP, SEXP hazardSEXP, SEXP dropoutSEXP,
                                   SEXP hypothesesSEXP, SEXP analysesSEXP, SEXP patientsSEXP,
                                   SEXP num_threadsSEXP, SEXP grain_sizeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::NumericVector key = as_numeric_vector(keySEXP);
    const double first = as_double(firstSEXP);
    const int n = as_int(nSEXP);
    const Rcpp::NumericMatrix enrollment = as_numeric_matrix(enrollmentSEXP);
    const Rcpp::NumericVector allocation = as_numeric_vector(allocationSEXP);
    const Rcpp::NumericVector strata = as_numeric_vector(strataSEXP);
    const Rcpp::NumericVector cuts = as_numeric_vector(cutsSEXP);
    const Rcpp::IntegerVector kind = as_integer_vector(kindSEXP);
    const Rcpp::NumericVector hazard = as_numeric_vector(hazardSEXP);
    const Rcpp::NumericMatrix dropout = as_numeric_matrix(dropoutSEXP);
    const Rcpp::NumericMatrix hypotheses = as_numeric_matrix(hypothesesSEXP);
    const Rcpp::NumericMatrix analyses = as_numeric_matrix(analysesSEXP);
    const int patients = as_int(patientsSEXP);
    const int num_threads = as_int(num_threadsSEXP);
    const int grain_size = as_int(grain_sizeSEXP);
    result = varnel::simulate_event_trials(key, first, n, enrollment, allocation, strata, cuts,
                                           kind, hazard, dropout, hypotheses, analyses, patients,
                                           num_threads, grain_size);
    return result;
    END_RCPP
}

// Both arguments must be matrices; integer or logical ones are widened to double.
SEXP _varnel_gs_boundary_sets(SEXP incrementsSEXP, SEXP informationSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::NumericMatrix increments = as_numeric_matrix(incrementsSEXP);
    const Rcpp::NumericMatrix information = as_numeric_matrix(informationSEXP);
    result = varnel::gs_boundary_sets(increments, information);
    return result;
    END_RCPP
}

// The arguments convert left to right. events is coerced to an integer matrix and tested to a
// logical matrix, so a double event count such as 12.6 arrives as 12.
SEXP _varnel_test_event_trials(SEXP zSEXP, SEXP eventsSEXP, SEXP testedSEXP, SEXP plannedSEXP,
                               SEXP weightsSEXP, SEXP alphaSEXP, SEXP observedSEXP, SEXP levelsSEXP,
                               SEXP spentSEXP, SEXP look_backSEXP, SEXP num_threadsSEXP,
                               SEXP grain_sizeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::NumericMatrix z = as_numeric_matrix(zSEXP);
    const Rcpp::IntegerMatrix events = as_integer_matrix(eventsSEXP);
    const Rcpp::LogicalMatrix tested = as_logical_matrix(testedSEXP);
    const Rcpp::NumericVector planned = as_numeric_vector(plannedSEXP);
    const Rcpp::NumericMatrix weights = as_numeric_matrix(weightsSEXP);
    const double alpha = as_double(alphaSEXP);
    const int observed = as_int(observedSEXP);
    const Rcpp::NumericMatrix levels = as_numeric_matrix(levelsSEXP);
    const Rcpp::NumericMatrix spent = as_numeric_matrix(spentSEXP);
    const int look_back = as_int(look_backSEXP);
    const int num_threads = as_int(num_threadsSEXP);
    const int grain_size = as_int(grain_sizeSEXP);
    result = varnel::test_event_trials(z, events, tested, planned, weights, alpha, observed, levels,
                                       spent, look_back, num_threads, grain_size);
    return result;
    END_RCPP
}

// Everything converts in parameter order. In this routine group is an integer vector, while
// simulate_closure_patterns takes it as an integer matrix.
SEXP _varnel_closure_decisions(SEXP pvalsSEXP, SEXP memberSEXP, SEXP weightsSEXP, SEXP shareSEXP,
                               SEXP ownSEXP, SEXP lowerSEXP, SEXP upperSEXP, SEXP groupSEXP,
                               SEXP kindSEXP, SEXP gammaSEXP, SEXP alphaSEXP, SEXP num_threadsSEXP,
                               SEXP grain_sizeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::NumericMatrix pvals = as_numeric_matrix(pvalsSEXP);
    const Rcpp::LogicalMatrix member = as_logical_matrix(memberSEXP);
    const Rcpp::NumericMatrix weights = as_numeric_matrix(weightsSEXP);
    const Rcpp::NumericMatrix share = as_numeric_matrix(shareSEXP);
    const Rcpp::NumericMatrix own = as_numeric_matrix(ownSEXP);
    const Rcpp::NumericMatrix lower = as_numeric_matrix(lowerSEXP);
    const Rcpp::NumericMatrix upper = as_numeric_matrix(upperSEXP);
    const Rcpp::IntegerVector group = as_integer_vector(groupSEXP);
    const Rcpp::IntegerVector kind = as_integer_vector(kindSEXP);
    const Rcpp::NumericVector gamma = as_numeric_vector(gammaSEXP);
    const double alpha = as_double(alphaSEXP);
    const int num_threads = as_int(num_threadsSEXP);
    const int grain_size = as_int(grain_sizeSEXP);
    result = varnel::closure_decisions(pvals, member, weights, share, own, lower, upper, group,
                                       kind, gamma, alpha, num_threads, grain_size);
    return result;
    END_RCPP
}

// The trial arguments convert first, then the closure's own arguments in order. In this routine
// group is an integer matrix and alpha a numeric vector, not the scalar that closure_decisions
// takes.
SEXP _varnel_simulate_closure_patterns(SEXP keySEXP, SEXP firstSEXP, SEXP nSEXP, SEXP meanSEXP,
                                       SEXP rootSEXP, SEXP memberSEXP, SEXP weightsSEXP,
                                       SEXP shareSEXP, SEXP ownSEXP, SEXP lowerSEXP, SEXP upperSEXP,
                                       SEXP groupSEXP, SEXP kindSEXP, SEXP gammaSEXP,
                                       SEXP alphaSEXP, SEXP num_threadsSEXP, SEXP grain_sizeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const TrialArguments a(keySEXP, firstSEXP, nSEXP, meanSEXP, rootSEXP);
    const Rcpp::LogicalMatrix member = as_logical_matrix(memberSEXP);
    const Rcpp::NumericMatrix weights = as_numeric_matrix(weightsSEXP);
    const Rcpp::NumericMatrix share = as_numeric_matrix(shareSEXP);
    const Rcpp::NumericMatrix own = as_numeric_matrix(ownSEXP);
    const Rcpp::NumericMatrix lower = as_numeric_matrix(lowerSEXP);
    const Rcpp::NumericMatrix upper = as_numeric_matrix(upperSEXP);
    const Rcpp::IntegerMatrix group = as_integer_matrix(groupSEXP);
    const Rcpp::IntegerVector kind = as_integer_vector(kindSEXP);
    const Rcpp::NumericVector gamma = as_numeric_vector(gammaSEXP);
    const Rcpp::NumericVector alpha = as_numeric_vector(alphaSEXP);
    const int num_threads = as_int(num_threadsSEXP);
    const int grain_size = as_int(grain_sizeSEXP);
    result = varnel::simulate_closure_patterns(a.key, a.first, a.n, a.mean, a.root, member, weights,
                                               share, own, lower, upper, group, kind, gamma, alpha,
                                               num_threads, grain_size);
    return result;
    END_RCPP
}

// The arguments convert left to right. intersections is a scalar and goes through as_int, so a
// length other than 1 is rejected before num_threads is looked at.
SEXP _varnel_closure_adjusted_pvalues(SEXP pvalsSEXP, SEXP memberSEXP, SEXP weightsSEXP,
                                      SEXP shareSEXP, SEXP ownSEXP, SEXP groupSEXP, SEXP kindSEXP,
                                      SEXP gammaSEXP, SEXP extraSEXP, SEXP intersectionsSEXP,
                                      SEXP num_threadsSEXP, SEXP grain_sizeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::NumericMatrix pvals = as_numeric_matrix(pvalsSEXP);
    const Rcpp::LogicalMatrix member = as_logical_matrix(memberSEXP);
    const Rcpp::NumericMatrix weights = as_numeric_matrix(weightsSEXP);
    const Rcpp::NumericMatrix share = as_numeric_matrix(shareSEXP);
    const Rcpp::NumericMatrix own = as_numeric_matrix(ownSEXP);
    const Rcpp::IntegerVector group = as_integer_vector(groupSEXP);
    const Rcpp::IntegerVector kind = as_integer_vector(kindSEXP);
    const Rcpp::NumericVector gamma = as_numeric_vector(gammaSEXP);
    const Rcpp::NumericMatrix extra = as_numeric_matrix(extraSEXP);
    const int intersections = as_int(intersectionsSEXP);
    const int num_threads = as_int(num_threadsSEXP);
    const int grain_size = as_int(grain_sizeSEXP);
    result = varnel::closure_adjusted_pvalues(pvals, member, weights, share, own, group, kind,
                                              gamma, extra, intersections, num_threads, grain_size);
    return result;
    END_RCPP
}

// `table` is passed on as it is: the routine checks that it is NULL or a
// table of counts it made.
SEXP _varnel_simulate_shortcut_counts(SEXP tableSEXP, SEXP keySEXP, SEXP firstSEXP, SEXP nSEXP,
                                      SEXP meanSEXP, SEXP rootSEXP, SEXP alphaSEXP, SEXP wSEXP,
                                      SEXP GSEXP, SEXP num_threadsSEXP, SEXP grain_sizeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    // Only the arguments after table are converted: the trial arguments, then alpha, w as a
    // matrix, G as a vector, num_threads and grain_size.
    const TrialArguments a(keySEXP, firstSEXP, nSEXP, meanSEXP, rootSEXP);
    const double alpha = as_double(alphaSEXP);
    const Rcpp::NumericMatrix w = as_numeric_matrix(wSEXP);
    const Rcpp::NumericVector G = as_numeric_vector(GSEXP);
    const int num_threads = as_int(num_threadsSEXP);
    const int grain_size = as_int(grain_sizeSEXP);
    result = varnel::simulate_shortcut_counts(tableSEXP, a.key, a.first, a.n, a.mean, a.root, alpha,
                                              w, G, num_threads, grain_size);
    return result;
    END_RCPP
}

// The single argument is not converted, so any R object reaches the routine. No other work is done
// here; the random-number scope is opened just as in the other wrappers.
SEXP _varnel_shortcut_counts_list(SEXP tableSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = varnel::shortcut_counts_list(tableSEXP);
    return result;
    END_RCPP
}

// x and corr must both be matrices. Rcpp's matrix checks throw before the routine runs if either
// lacks a dim attribute.
SEXP _varnel_normal_union_probabilities(SEXP xSEXP, SEXP corrSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::NumericMatrix x = as_numeric_matrix(xSEXP);
    const Rcpp::NumericMatrix corr = as_numeric_matrix(corrSEXP);
    result = varnel::normal_union_probabilities(x, corr);
    return result;
    END_RCPP
}

// The arguments convert in parameter order, with alpha and num_threads as length-one scalars.
SEXP _varnel_parametric_brackets(SEXP weightsSEXP, SEXP corrSEXP, SEXP alphaSEXP,
                                 SEXP num_threadsSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::NumericMatrix weights = as_numeric_matrix(weightsSEXP);
    const Rcpp::NumericMatrix corr = as_numeric_matrix(corrSEXP);
    const double alpha = as_double(alphaSEXP);
    const int num_threads = as_int(num_threadsSEXP);
    result = varnel::parametric_brackets(weights, corr, alpha, num_threads);
    return result;
    END_RCPP
}

// Each entry gives the name used in R's .Call, the wrapper, and its argument count, which R checks
// on each call. The counts must match the wrappers' parameter lists, and the all-NULL entry ends
// the table.
static const R_CallMethodDef call_entries[] = {
    {"_varnel_calc_local_weights", (DL_FUNC)&_varnel_calc_local_weights, 2},
    {"_varnel_esch_population_rcpp", (DL_FUNC)&_varnel_esch_population_rcpp, 4},
    {"_varnel_esch_mutation_rcpp", (DL_FUNC)&_varnel_esch_mutation_rcpp, 3},
    {"_varnel_graph_shortcut", (DL_FUNC)&_varnel_graph_shortcut, 4},
    {"_varnel_graph_shortcut_parallel", (DL_FUNC)&_varnel_graph_shortcut_parallel, 6},
    {"_varnel_graph_violation_score_cpp", (DL_FUNC)&_varnel_graph_violation_score_cpp, 2},
    {"_varnel_graph_shortcut_adjusted", (DL_FUNC)&_varnel_graph_shortcut_adjusted, 5},
    {"_varnel_simulate_normal_trials", (DL_FUNC)&_varnel_simulate_normal_trials, 8},
    {"_varnel_simulate_shortcut_patterns", (DL_FUNC)&_varnel_simulate_shortcut_patterns, 10},
    {"_varnel_simulate_sequential_patterns", (DL_FUNC)&_varnel_simulate_sequential_patterns, 10},
    {"_varnel_simulate_event_trials", (DL_FUNC)&_varnel_simulate_event_trials, 15},
    {"_varnel_gs_boundary_sets", (DL_FUNC)&_varnel_gs_boundary_sets, 2},
    {"_varnel_test_event_trials", (DL_FUNC)&_varnel_test_event_trials, 12},
    {"_varnel_closure_decisions", (DL_FUNC)&_varnel_closure_decisions, 13},
    {"_varnel_simulate_closure_patterns", (DL_FUNC)&_varnel_simulate_closure_patterns, 17},
    {"_varnel_closure_adjusted_pvalues", (DL_FUNC)&_varnel_closure_adjusted_pvalues, 12},
    {"_varnel_simulate_shortcut_counts", (DL_FUNC)&_varnel_simulate_shortcut_counts, 11},
    {"_varnel_shortcut_counts_list", (DL_FUNC)&_varnel_shortcut_counts_list, 1},
    {"_varnel_normal_union_probabilities", (DL_FUNC)&_varnel_normal_union_probabilities, 2},
    {"_varnel_parametric_brackets", (DL_FUNC)&_varnel_parametric_brackets, 4},
    {NULL, NULL, 0}};

// R runs this when it loads the shared library of the same name. Only .Call routines are
// registered. With dynamic symbols turned off, .Call finds only the routines in the table, not
// other exported symbols.
void R_init_varnel(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
