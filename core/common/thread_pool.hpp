// The core's one executor: a persistent pool of threads shared by every
// parallel loop of the process, how CPUs are counted and how errors reach
// the caller.
//
// parallel_for(n_jobs, n_threads, fn) calls fn(job, worker) once for every
// job in [0, n_jobs) on the pool, on at most n_threads threads (the caller
// is one of them). Jobs are claimed dynamically; `worker` is in [0, threads
// used) and names the scratch a call may use: no two threads run jobs of one
// call under the same index. Results that must not depend on timing should
// be kept per job, not per worker. A failing job stops the jobs not yet
// claimed; the error of the lowest-numbered failing job is rethrown to the
// caller once every claimed job ended.
//
// Several calls run on the pool at once (from several threads, or from
// inside a job of another call), each a job group of its own: an idle pool
// thread takes one job of each running group in turn, so that the groups
// share the threads; the caller of a group works on its own group only, and
// a call made from inside a job completes even when every pool thread is
// busy. Errors stay within their group. A child process created by fork
// gets a fresh pool on first use.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace quorlib::threads {

// The most threads one call may ask for.
inline constexpr int kMaxThreads = 4096;

// Threads this process may run on (its CPU affinity), at least 1.
int hardware_threads();

// The size of the process's thread pool, the package's thread count: the
// QUORLIB_THREADS setting (an integer from 1 to kMaxThreads) when set, else
// hardware_threads(). The setting is read once; a bad value is a ValueError
// naming it, raised on every use.
int pool_threads();

// pool_threads() capped at `cap`, at least 1.
int machine_threads(int cap);

// The pool's threads now: pool_threads() - 1 until a call asked for more.
int pool_thread_count();

// n_threads <= 0 means pool_threads(); a larger count than the pool holds
// grows the pool (up to kMaxThreads) for that call and later ones.
void parallel_for(int n_jobs, int n_threads, const std::function<void(int job, int worker)>& fn);

// The same jobs run by the pool's threads alone: the caller waits, without
// running jobs, until every job ended (errors as parallel_for), and at most
// n_threads pool threads join (n_threads <= 0: the pool's size). For work a
// thread prepares beside the groups of other threads (the batch preparation
// of a training run beside its steps): its jobs take pool threads in turn
// with those groups instead of adding a runnable thread, so that the process
// never runs more threads at once than the pool's size. A caller inside a
// job, or a pool without threads (one thread in all), runs the jobs itself,
// in order.
void parallel_for_beside(int n_jobs, int n_threads, const std::function<void(int job, int worker)>& fn);

// Row range [first, second).
using RowSlice = std::pair<std::int64_t, std::int64_t>;

// `workers` contiguous slices of [0, n): slice k starts at the truncation of
// k * n / workers computed in double precision; the last ends exactly at n.
// One worker gives the single slice [0, n).
std::vector<RowSlice> even_slices(std::int64_t n, int workers);

}  // namespace quorlib::threads
