// The core's threads: one persistent pool for the field kernels and per-call
// workers for passes whose threads must end with the call, sharing how jobs
// are claimed, how CPUs are counted and how errors reach the caller.
//
// parallel_for(n_jobs, n_threads, fn) calls fn(job, worker) once for every
// job in [0, n_jobs) on the persistent pool, on at most n_threads threads
// (the caller is one of them). Jobs are claimed dynamically; `worker` is in
// [0, threads used) and names the scratch a call may use. Results that must
// not depend on timing should be kept per job, not per worker. A failing job
// stops the jobs not yet claimed; the error of the lowest-numbered failing
// job is rethrown to the caller once every claimed job ended.
//
// One parallel call runs on the pool at a time; a call made while the pool is
// busy (from another thread or from inside a job) runs on its caller's thread
// alone. A child process created by fork gets a fresh pool on first use.
//
// run_tasks(n_tasks, workers, task) starts its threads for the call and joins
// them before it returns: no thread outlives it. Every task runs, even after
// another failed; then the error of the lowest-numbered failing task is
// rethrown.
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

// n_threads <= 0 means pool_threads(); a larger count than the pool holds
// grows the pool (up to kMaxThreads) for that call and later ones.
void parallel_for(int n_jobs, int n_threads, const std::function<void(int job, int worker)>& fn);

// Runs task(k) for every k in [0, n_tasks) on up to `workers` threads started
// for this call (the caller's thread is one of them) and waits for all of
// them. Tasks never share mutable state through this helper.
void run_tasks(int n_tasks, int workers, const std::function<void(int)>& task);

// Row range [first, second).
using RowSlice = std::pair<std::int64_t, std::int64_t>;

// `workers` contiguous slices of [0, n): slice k starts at the truncation of
// k * n / workers computed in double precision; the last ends exactly at n.
// One worker gives the single slice [0, n).
std::vector<RowSlice> even_slices(std::int64_t n, int workers);

}  // namespace quorlib::threads
