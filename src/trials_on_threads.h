// Trials on threads: the one way the routines spread independent trials
// over RcppParallel's threads. The thread count a routine may ask for, the
// default number of trials per task (grain), and the worker that runs a
// routine's trials in tasks, each thread with state of its own kept for the
// whole call, and that reports a failed allocation once, after the loop.
//
// Results never depend on the thread count or the grain: every trial is
// computed on its own, and what threads add up (counts) are whole numbers.
// Code in a task never calls R (see CONTRIBUTING.md, "Native code").
#pragma once

#include "varnel.h"

#include <RcppParallel.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#if !RCPP_PARALLEL_USE_TBB
#error "varnel needs RcppParallel with oneTBB (see Makevars)."
#endif

namespace varnel {

// Threads to ask of the thread pool. The pool never runs more threads than
// its parallelism limit (the number of cores unless set lower), and oneTBB
// prints a warning on standard error the first time an arena asks for more;
// since the result does not depend on the number of threads, the request is
// capped at the limit instead.
inline int threads_to_request(int num_threads) {
    const std::size_t limit =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    if (limit >= 1 && static_cast<std::size_t>(num_threads) > limit) {
        return static_cast<int>(limit);
    }
    return num_threads;
}

// A thread count asked of a routine: at least 1.
inline void check_num_threads(int num_threads) {
    if (num_threads < 1) Rcpp::stop("num_threads must be >= 1.");
}

// Trials per task when the caller gives no grain: a quarter of one thread's
// share of the n trials, so that threads that start late still find work,
// but no task much above 2^20 elementary operations (`trial_cost` per
// trial) and none above 8192 trials, so that a task stays in the cache and
// its thread comes back soon; at least 1.
inline std::size_t default_grain(std::size_t n, int num_threads, double trial_cost) {
    const std::size_t max_grain = 8192;
    const double by_cost = 1048576.0 / std::max(trial_cost, 1.0);
    std::size_t grain = n / (4 * static_cast<std::size_t>(num_threads));
    if (by_cost < static_cast<double>(grain)) grain = static_cast<std::size_t>(by_cost);
    return std::max<std::size_t>(std::min(grain, max_grain), 1);
}

// The trials per task: the caller's `grain_size` when given (>= 1), else
// `fallback` (for a negative value); 0 is refused.
inline std::size_t grain_or_default(int grain_size, std::size_t fallback) {
    if (grain_size < 0) return fallback;
    if (grain_size == 0) Rcpp::stop("grain_size must be >= 1 when specified.");
    return static_cast<std::size_t>(grain_size);
}

// The state each thread keeps for one call (scratch storage, a generator,
// state trees, counts), made on the thread's first task and released when
// the call returns. After the loop, each() visits the states of the threads
// that ran, to add up what they counted.
template <class Local>
class ThreadStates {
public:
    typedef Local value_type;

    template <class Make>
    Local& local(Make& make) {
        std::unique_ptr<Local>& state = states_.local();
        if (!state) state.reset(make());
        return *state;
    }

    template <class F>
    void each(F f) const {
        for (const std::unique_ptr<Local>& state : states_) {
            if (state) f(*state);
        }
    }

private:
    tbb::enumerable_thread_specific<std::unique_ptr<Local>> states_;
};

namespace detail {

template <class Local, class Make, class Body>
struct TrialWorker : public RcppParallel::Worker {
    ThreadStates<Local>& states;
    Make& make;
    Body& body;
    // Set when a task could not allocate; no R call is allowed here, so the
    // calling thread reports it after the loop.
    std::atomic<bool> out_of_memory;

    TrialWorker(ThreadStates<Local>& states_, Make& make_, Body& body_)
        : states(states_), make(make_), body(body_), out_of_memory(false) {}

    void operator()(std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        try {
            body(states.local(make), begin, end);
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true);
        }
    }
};

}  // namespace detail

// Runs body(state, begin, end) over the trials 0 .. n - 1 in tasks of
// `grain` trials on up to num_threads threads; `state` is the running
// thread's, made by make() (a new Local) on its first task. Throws
// std::bad_alloc once, on the calling thread, when a task could not
// allocate.
template <class Local, class Make, class Body>
void run_trials_on_threads(std::size_t n, std::size_t grain, int num_threads,
                           ThreadStates<Local>& states, Make make, Body body) {
    if (n == 0) return;
    detail::TrialWorker<Local, Make, Body> worker(states, make, body);
    RcppParallel::parallelFor(0, n, worker, grain, threads_to_request(num_threads));
    if (worker.out_of_memory.load()) throw std::bad_alloc();
}

}  // namespace varnel
