/*
 * Splits row ranges and runs numbered tasks on threads that live for one call. Workers claim task
 * numbers from a shared atomic counter, and errors wait in per-task slots until the threads have
 * joined.
 */
#include "common/workers.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

namespace quorlib::threads {

std::vector<RowSlice> even_slices(std::int64_t n, int workers) {
  std::vector<RowSlice> slices;
  if (workers <= 1) {
    slices.emplace_back(0, n);
    return slices;
  }
  std::vector<std::int64_t> bounds(static_cast<std::size_t>(workers) + 1);
  // For n = 10 and 4 workers the bounds are 0, 2, 5, 7, 10; with more workers than rows some
  // slices are empty.
  for (int k = 0; k < workers; ++k)
    bounds[static_cast<std::size_t>(k)] =
        static_cast<std::int64_t>(static_cast<double>(k) * static_cast<double>(n) / static_cast<double>(workers));
  bounds.back() = n;
  for (int k = 0; k < workers; ++k)
    slices.emplace_back(bounds[static_cast<std::size_t>(k)], bounds[static_cast<std::size_t>(k) + 1]);
  return slices;
}

void run_tasks(int n_tasks, int workers, const std::function<void(int)>& task) {
  if (n_tasks <= 0) return;
  workers = std::clamp(workers, 1, n_tasks);
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n_tasks));
  std::atomic<int> next{0};
  auto drain = [&] {
    for (int k = next.fetch_add(1); k < n_tasks; k = next.fetch_add(1)) {
      try {
        task(k);
      } catch (...) {
        // A failure does not stop the other tasks. Each k is claimed once, so the slots need no
        // lock.
        errors[static_cast<std::size_t>(k)] = std::current_exception();
      }
    }
  };
  {
    // Leaving this block joins the threads, which must happen before errors is read.
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(workers - 1));
    for (int w = 1; w < workers; ++w) threads.emplace_back(drain);
    drain();
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

int machine_threads(int cap) {
  // 0 means the count is unknown.
  const unsigned hw = std::thread::hardware_concurrency();
  const int n = hw == 0 ? 1 : static_cast<int>(hw);
  return std::max(1, std::min(n, cap));
}

}  // namespace quorlib::threads
