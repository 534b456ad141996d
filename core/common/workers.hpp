// Short-lived worker threads for the encoder's data passes: one task per
// slice of rows, started and joined within one call.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace quorlib::threads {

// Row range [first, second).
using RowSlice = std::pair<std::int64_t, std::int64_t>;

// `workers` contiguous slices of [0, n): slice k starts at the truncation of
// k * n / workers computed in double precision; the last ends exactly at n.
// One worker gives the single slice [0, n).
std::vector<RowSlice> even_slices(std::int64_t n, int workers);

// Runs task(k) for every k in [0, n_tasks) on up to `workers` threads (the
// caller's thread is one of them) and waits for all of them. Tasks never
// share mutable state through this helper. When tasks throw, the exception
// of the lowest-numbered failing task is rethrown after every task ended.
void run_tasks(int n_tasks, int workers, const std::function<void(int)>& task);

// Threads of the machine (at least 1), capped at `cap`.
int machine_threads(int cap);

}  // namespace quorlib::threads
