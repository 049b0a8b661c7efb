#pragma once
// The blocking pool: a few plain threads beside the asynchronous runtime for work that blocks
// (a process stop, a pipe exchange with the service, registry writes), so that such work
// never holds one of the runtime's own threads.

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ombrel/common/run_on.h"

namespace ombrel::engine {

// The process's pool; created on first use and never destroyed, so that work still queued
// when the process exits is never run against a pool that is gone.
boost::asio::thread_pool& blocking_pool();
inline constexpr int kBlockingThreads = 4;

// Returns once every job queued on the pool before the call has ended, and every thread of
// the pool has let go of what the job's completion held (the awaiting runtime's executor
// among it). A runtime that is about to be destroyed waits for this first.
void wait_for_blocking_pool();

// Runs fn() on the blocking pool; the awaiting coroutine resumes on its own executor once fn
// has returned. An exception of fn comes back at the co_await. fn gives its results through
// what it captures by reference: the awaiting frame outlives the job.
template <class Fn>
boost::asio::awaitable<void> run_blocking(Fn fn) {
    return run_on(blocking_pool().get_executor(), std::move(fn));
}

// A seam (ombrel/common/seams.h) reached from a coroutine: on the blocking pool while a test
// holds seams, so that a held job holds no thread of the runtime; nothing otherwise.
boost::asio::awaitable<void> reach_seam(const char* seam, std::string detail = {});

// The text of a job that ended with an exception instead of a result.
std::string failed_job_text(const std::exception_ptr& failure);

}  // namespace ombrel::engine
