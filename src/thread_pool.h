// Threads and grains of the routines that spread trials over the thread
// pool. Their results never depend on either: every trial is computed on
// its own.
#pragma once

#include <Rcpp.h>
#include <RcppParallel.h>

#include <algorithm>
#include <cstddef>

namespace varnel {

// Threads to ask of the thread pool. The pool never runs more threads than
// its parallelism limit (the number of cores unless set lower), and oneTBB
// prints a warning on standard error the first time an arena asks for more;
// since the result does not depend on the number of threads, the request is
// capped at the limit instead.
inline int threads_to_request(int num_threads) {
#if RCPP_PARALLEL_USE_TBB
    const std::size_t limit =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    if (limit >= 1 && static_cast<std::size_t>(num_threads) > limit) {
        return static_cast<int>(limit);
    }
#endif
    return num_threads;
}

// A thread count asked of a routine: at least 1.
inline void check_num_threads(int num_threads) {
    if (num_threads < 1) Rcpp::stop("num_threads must be >= 1.");
}

// The trials per chunk: the caller's `grain_size` when given (>= 1), else
// `fallback` (for a negative value); 0 is refused.
// Trials per task when trials are drawn and tested on threads and the
// caller gives no grain: a quarter of a thread's share, between 256 and 8192.
inline std::size_t drawn_trials_grain(std::size_t n, int num_threads) {
    const std::size_t share = n / (4 * static_cast<std::size_t>(num_threads));
    return std::min<std::size_t>(std::max<std::size_t>(share, 256), 8192);
}

inline std::size_t grain_or_default(int grain_size, std::size_t fallback) {
    if (grain_size < 0) return fallback;
    if (grain_size == 0) Rcpp::stop("grain_size must be >= 1 when specified.");
    return static_cast<std::size_t>(grain_size);
}

}  // namespace varnel
