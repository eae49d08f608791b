// Shared declarations of the varnel native library.
//
// The compiler-specific spellings every source uses, the C++ functions
// behind the registered routines, and the few helpers that more than one
// source file needs: R calls that may jump (warnings and allocations) made
// safe for C++ frames, and a checked element read.

#ifndef VARNEL_H
#define VARNEL_H

// Compiler-specific spellings
// ---------------------------
// Every pragma and attribute that depends on the compiler is written here,
// once; the sources use these macros and no raw pragma or attribute. GCC and
// clang (which also defines __GNUC__) get the same meaning where both have
// it; other compilers get plain C++, with the same results.

// A source that defines VARNEL_VECTORIZE_LOOPS before including this header
// asks GCC to vectorise its loops with the dynamic cost model (clang
// vectorises at -O2 anyway). Vectorising an element-wise loop changes no
// result: no sum is reassociated. Like the pragma below, it comes before any
// other header, so it covers every function of the source.
#if defined(VARNEL_VECTORIZE_LOOPS) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

// A source that defines VARNEL_OPTIMIZE_GENERATOR asks GCC for its full
// optimisation without vectorisation, for the random number generator's
// long chains of integer additions, rotations and exclusive ors, which run
// twice as fast with it, and slower when vectorised (bench/README.md).
// Neither changes a floating-point result.
#if defined(VARNEL_OPTIMIZE_GENERATOR) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3", "no-tree-vectorize")
#endif

// Every product and sum of the package is rounded on its own, in the order
// of the definitions, so results are identical on every platform: the
// compiler may not contract a * b + c into a fused multiply-add. The pragma
// comes before any other header so that every function of a source file,
// inline ones from headers included, is compiled with the same options, and
// it outranks flags such as -ffp-contract=fast in a user's Makevars.
// (Value-changing reorderings such as -ffast-math are never enabled.)
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <Rcpp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#define VARNEL_PRAGMA(x) _Pragma(#x)

#if defined(__GNUC__)
// A function inlined into every caller, whatever the optimiser's estimate.
#define VARNEL_ALWAYS_INLINE inline __attribute__((always_inline))
// Pointers that the function declares not to alias each other.
#define VARNEL_RESTRICT __restrict__
// A namespace whose functions are not exported from the shared library:
// calls to them are direct (not through the procedure linkage table), and
// the compiler may inline and specialise them as it does static functions.
#define VARNEL_LIBRARY_LOCAL __attribute__((visibility("hidden")))
#else
#define VARNEL_ALWAYS_INLINE inline
#define VARNEL_RESTRICT
#define VARNEL_LIBRARY_LOCAL
#endif

// Unroll the loop that follows up to n times.
#if defined(__clang__)
#define VARNEL_UNROLL(n) VARNEL_PRAGMA(unroll n)
#elif defined(__GNUC__)
#define VARNEL_UNROLL(n) VARNEL_PRAGMA(GCC unroll n)
#else
#define VARNEL_UNROLL(n)
#endif

// On x86-64, functions may be compiled a second time for AVX2
// (VARNEL_TARGET_AVX2) and chosen at run time (cpu_has_avx2() below).
#if defined(__GNUC__) && defined(__x86_64__)
#define VARNEL_HAVE_AVX2_CLONES 1
#define VARNEL_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define VARNEL_HAVE_AVX2_CLONES 0
#define VARNEL_TARGET_AVX2
#endif

namespace varnel {

// True when the processor runs AVX2 code.
inline bool cpu_has_avx2() {
#if VARNEL_HAVE_AVX2_CLONES
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// The index of the lowest set bit of x, which must not be 0.
inline int lowest_set_bit(std::uint32_t x) {
#if defined(__GNUC__)
    return __builtin_ctz(x);
#else
    int k = 0;
    while ((x & 1u) == 0) {
        x >>= 1;
        ++k;
    }
    return k;
#endif
}

// Runs an R API call that may leave by a long jump (an error, a warning that
// options(warn = 2) or a calling handler turns into an exit) so that the jump
// becomes a C++ exception: destructors of the frames in between run, and the
// call boundary resumes the jump afterwards.
template <typename F>
inline SEXP call_r_safely(F&& f) {
    return Rcpp::unwindProtect([&]() -> SEXP { return f(); });
}

// list(<first> = a, <second> = b): the two-part results of several routines.
inline SEXP named_pair(const char* first, SEXP a, const char* second, SEXP b) {
    return call_r_safely([&]() -> SEXP {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(names, 0, Rf_mkChar(first));
        SET_STRING_ELT(names, 1, Rf_mkChar(second));
        SET_VECTOR_ELT(out, 0, a);
        SET_VECTOR_ELT(out, 1, b);
        Rf_setAttrib(out, R_NamesSymbol, names);
        UNPROTECT(2);
        return out;
    });
}

// Issues the R warning for a read or write past the end of a vector.
inline void warn_subscript_out_of_bounds(R_xlen_t index, R_xlen_t size) {
    const std::string msg =
        tinyformat::format("subscript out of bounds (index %s >= vector size %s)", index, size);
    call_r_safely([&]() -> SEXP {
        Rf_warning("%s", msg.c_str());
        return R_NilValue;
    });
}

// x[i] for a vector of `size` doubles; an index at or beyond the end warns
// and yields NaN, which every caller treats as a missing value.
inline double checked_element(const double* x, R_xlen_t size, R_xlen_t i) {
    if (i < size) return x[i];
    warn_subscript_out_of_bounds(i, size);
    return R_NaN;
}

// An R matrix of the given type (REALSXP or LGLSXP) with "dim" set, its
// elements not yet written. An allocation that R refuses, or negative
// extents, arrive as an R error after the C++ frames have been unwound.
inline SEXP allocate_matrix(SEXPTYPE type, int nrow, int ncol) {
    return call_r_safely([&]() -> SEXP { return Rf_allocMatrix(type, nrow, ncol); });
}

// The same with every element zero.
inline SEXP allocate_zero_matrix(SEXPTYPE type, int nrow, int ncol) {
    SEXP x = allocate_matrix(type, nrow, ncol);
    const std::size_t n = static_cast<std::size_t>(XLENGTH(x));
    if (type == REALSXP) {
        std::fill(REAL(x), REAL(x) + n, 0.0);
    } else {
        std::fill(INTEGER(x), INTEGER(x) + n, 0);
    }
    return x;
}

// The functions behind the registered routines.
Rcpp::LogicalMatrix graph_shortcut(const Rcpp::NumericMatrix& pvals, double alpha,
                                   const Rcpp::NumericVector& w, const Rcpp::NumericMatrix& G);
Rcpp::LogicalMatrix graph_shortcut_parallel(const Rcpp::NumericMatrix& pvals, double alpha,
                                            const Rcpp::NumericVector& w,
                                            const Rcpp::NumericMatrix& G, int num_threads,
                                            int grain_size);
Rcpp::NumericMatrix calc_local_weights(Rcpp::NumericVector w, Rcpp::NumericMatrix G);
double graph_violation_score_cpp(Rcpp::NumericVector w, Rcpp::NumericMatrix G);
Rcpp::NumericMatrix esch_population_rcpp(int population_size, int n_params,
                                         Rcpp::NumericVector lower, Rcpp::NumericVector upper);
Rcpp::NumericVector esch_mutation_rcpp(Rcpp::NumericVector candidate, Rcpp::NumericVector lower,
                                       Rcpp::NumericVector upper);
Rcpp::List graph_shortcut_adjusted(const Rcpp::NumericMatrix& pvals, const Rcpp::NumericVector& w,
                                   const Rcpp::NumericMatrix& G, int num_threads, int grain_size);
Rcpp::NumericMatrix simulate_normal_trials(const Rcpp::NumericVector& key, double first, int n,
                                           const Rcpp::NumericVector& mean,
                                           const Rcpp::NumericMatrix& root, int pvalues,
                                           int num_threads, int grain_size);
Rcpp::List simulate_shortcut_patterns(const Rcpp::NumericVector& key, double first, int n,
                                      const Rcpp::NumericVector& mean,
                                      const Rcpp::NumericMatrix& root, double alpha,
                                      const Rcpp::NumericMatrix& w, const Rcpp::NumericVector& G,
                                      int num_threads, int grain_size);
Rcpp::List simulate_sequential_patterns(const Rcpp::NumericVector& key, double first, int n,
                                        const Rcpp::NumericVector& mean,
                                        const Rcpp::NumericMatrix& root, int m,
                                        const Rcpp::NumericVector& nominal,
                                        const Rcpp::LogicalMatrix& known, int num_threads,
                                        int grain_size);
Rcpp::List closure_decisions(const Rcpp::NumericMatrix& pvals, const Rcpp::LogicalMatrix& member,
                             const Rcpp::NumericMatrix& weights, const Rcpp::NumericMatrix& share,
                             const Rcpp::NumericMatrix& own, const Rcpp::NumericMatrix& lower,
                             const Rcpp::NumericMatrix& upper, const Rcpp::IntegerVector& group,
                             const Rcpp::IntegerVector& kind, const Rcpp::NumericVector& gamma,
                             double alpha, int num_threads, int grain_size);
Rcpp::List simulate_closure_patterns(
    const Rcpp::NumericVector& key, double first, int n, const Rcpp::NumericVector& mean,
    const Rcpp::NumericMatrix& root, const Rcpp::LogicalMatrix& member,
    const Rcpp::NumericMatrix& weights, const Rcpp::NumericMatrix& share,
    const Rcpp::NumericMatrix& own, const Rcpp::NumericMatrix& lower,
    const Rcpp::NumericMatrix& upper, const Rcpp::IntegerMatrix& group,
    const Rcpp::IntegerVector& kind, const Rcpp::NumericVector& gamma,
    const Rcpp::NumericVector& alpha, int num_threads, int grain_size);
Rcpp::List closure_adjusted_pvalues(
    const Rcpp::NumericMatrix& pvals, const Rcpp::LogicalMatrix& member,
    const Rcpp::NumericMatrix& weights, const Rcpp::NumericMatrix& share,
    const Rcpp::NumericMatrix& own, const Rcpp::IntegerVector& group,
    const Rcpp::IntegerVector& kind, const Rcpp::NumericVector& gamma,
    const Rcpp::NumericMatrix& extra, int intersections, int num_threads, int grain_size);
SEXP simulate_shortcut_counts(SEXP table, const Rcpp::NumericVector& key, double first, int n,
                              const Rcpp::NumericVector& mean, const Rcpp::NumericMatrix& root,
                              double alpha, const Rcpp::NumericMatrix& w,
                              const Rcpp::NumericVector& G, int num_threads, int grain_size);
Rcpp::List shortcut_counts_list(SEXP table);

}  // namespace varnel

#endif
