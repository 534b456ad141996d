// A small persistent pool of worker threads for the field kernels.
//
// parallel_for(n_jobs, n_threads, fn) calls fn(job, worker) once for every
// job in [0, n_jobs), on at most n_threads threads (the caller is one of
// them). Jobs are claimed dynamically; `worker` is in [0, threads used) and
// names the scratch a call may use. Results that must not depend on timing
// should be kept per job, not per worker. The first exception thrown by a job
// stops the remaining jobs and is rethrown to the caller.
//
// One parallel call runs at a time; a call made while the pool is busy (from
// another thread or from inside a job) runs on its caller's thread alone. A
// child process created by fork gets a fresh pool on first use.
#pragma once

#include <functional>

namespace quorlib::threads {

// Threads this process may run on (its CPU affinity), at least 1.
int hardware_threads();

// n_threads <= 0 means hardware_threads().
void parallel_for(int n_jobs, int n_threads, const std::function<void(int job, int worker)>& fn);

}  // namespace quorlib::threads
