#include "common/thread_pool.hpp"

#include <sched.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/errors.hpp"
#include "common/fork_safe_mutex.hpp"
#include "common/text.hpp"

namespace quorlib::threads {
namespace {

// The jobs of one call: claimed one at a time by whichever thread is free,
// with the error of the lowest-numbered failing job kept for the caller.
class JobQueue {
 public:
  enum class OnError { stop, finish };

  JobQueue(int n_jobs, OnError on_error) : n_jobs_(n_jobs), on_error_(on_error) {}

  template <class Fn>
  void drain(Fn&& run_job) {
    for (int j = next_.fetch_add(1); j < n_jobs_; j = next_.fetch_add(1)) {
      try {
        run_job(j);
      } catch (...) {
        record(j, std::current_exception());
      }
    }
  }

  // Call once every thread left drain().
  void rethrow_error() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void record(int job, std::exception_ptr e) {
    {
      const std::lock_guard<std::mutex> lock(error_mutex_);
      if (!error_ || job < error_job_) {
        error_ = std::move(e);
        error_job_ = job;
      }
    }
    if (on_error_ == OnError::stop) next_.store(n_jobs_);
  }

  const int n_jobs_;
  const OnError on_error_;
  std::atomic<int> next_{0};
  std::mutex error_mutex_;
  std::exception_ptr error_;  // guarded by error_mutex_
  int error_job_ = 0;         // guarded by error_mutex_
};

// A parallel_for call as the pool sees it.
struct PoolJob {
  JobQueue queue;
  const std::function<void(int, int)>& fn;
  int n_helpers = 0;     // workers besides the caller; guarded by the pool mutex once running
  int next_worker = 1;   // guarded by the pool mutex
  int helpers_done = 0;  // guarded by the pool mutex

  PoolJob(int n_jobs, const std::function<void(int, int)>& f, int helpers)
      : queue(n_jobs, JobQueue::OnError::stop), fn(f), n_helpers(helpers) {}

  void work(int worker) {
    queue.drain([&](int job) { fn(job, worker); });
  }
};

class Pool {
 public:
  explicit Pool(int n_workers) { grow(n_workers); }
  ~Pool() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int n_workers() const noexcept { return static_cast<int>(threads_.size()); }

  // Returns false when the pool is busy, also when the caller is itself
  // inside a job of the running call; the caller then runs the jobs itself.
  bool run(PoolJob& job) {
    if (busy_.exchange(true, std::memory_order_acquire)) return false;
    // Only the call that owns the pool adds threads to it.
    grow(job.n_helpers);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    job.work(0);
    {
      // Every job is claimed: a helper that has not joined yet (not woken or
      // not scheduled, as on a loaded machine) is not waited for.
      std::unique_lock<std::mutex> lock(mutex_);
      job.n_helpers = job.next_worker - 1;
      done_.wait(lock, [&] { return job.helpers_done == job.n_helpers; });
      job_ = nullptr;
    }
    busy_.store(false, std::memory_order_release);
    return true;
  }

 private:
  void grow(int n_workers) {
    while (static_cast<int>(threads_.size()) < n_workers) threads_.emplace_back([this] { loop(); });
  }

  void loop() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      PoolJob* job = job_;
      if (job == nullptr || job->next_worker > job->n_helpers) continue;
      const int worker = job->next_worker++;
      lock.unlock();
      job->work(worker);
      lock.lock();
      if (++job->helpers_done == job->n_helpers) done_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<bool> busy_{false};  // a call owns the pool
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  PoolJob* job_ = nullptr;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

// The process's pool, made on first use. In a child created by fork the
// workers are gone: the first use there forgets the inherited pool (joining
// absent threads would hang; it is not destroyed) and makes a new one.
Pool& pool() {
  static ForkSafeMutex slot_mutex;
  static std::unique_ptr<Pool> slot;
  const std::lock_guard<ForkSafeMutex> lock(slot_mutex);
  if (slot_mutex.take_fork_reset()) {
    [[maybe_unused]] Pool* stale = slot.release();
  }
  if (!slot) slot = std::make_unique<Pool>(pool_threads() - 1);
  return *slot;
}

}  // namespace

int hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

// QUORLIB_THREADS as read at first use: the count, or the error to raise.
struct ThreadSetting {
  std::optional<int> count;
  std::string error;
};

ThreadSetting read_thread_setting() {
  const char* raw = std::getenv("QUORLIB_THREADS");
  if (raw == nullptr) return {};
  std::string_view text(raw);
  const auto first = text.find_first_not_of(" \t\n\r");
  text = first == std::string_view::npos ? std::string_view() : text.substr(first);
  text = text.substr(0, text.find_last_not_of(" \t\n\r") + 1);
  const std::string refusal = "QUORLIB_THREADS must be an integer from 1 to " + std::to_string(kMaxThreads) +
                              ", not " + text::python_repr(raw);
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return {std::nullopt, refusal};
  const int n = std::stoi(std::string(text));
  if (n < 1 || n > kMaxThreads) return {std::nullopt, refusal};
  return {n, {}};
}

}  // namespace

int pool_threads() {
  static const ThreadSetting setting = read_thread_setting();
  if (!setting.error.empty()) throw ValueError(setting.error);
  return setting.count ? *setting.count : hardware_threads();
}

int machine_threads(int cap) { return std::clamp(pool_threads(), 1, std::max(cap, 1)); }

void parallel_for(int n_jobs, int n_threads, const std::function<void(int job, int worker)>& fn) {
  if (n_jobs <= 0) return;
  if (n_threads <= 0) n_threads = pool_threads();
  const int wanted = std::min({n_threads, n_jobs, kMaxThreads});
  if (wanted <= 1) {
    for (int j = 0; j < n_jobs; ++j) fn(j, 0);
    return;
  }
  Pool& p = pool();
  PoolJob job(n_jobs, fn, wanted - 1);
  if (job.n_helpers == 0 || !p.run(job)) {
    for (int j = 0; j < n_jobs; ++j) fn(j, 0);
    return;
  }
  job.queue.rethrow_error();
}

void run_tasks(int n_tasks, int workers, const std::function<void(int)>& task) {
  if (n_tasks <= 0) return;
  workers = std::clamp(workers, 1, n_tasks);
  JobQueue queue(n_tasks, JobQueue::OnError::finish);
  {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(workers - 1));
    for (int w = 1; w < workers; ++w) threads.emplace_back([&] { queue.drain(task); });
    queue.drain(task);
  }
  queue.rethrow_error();
}

std::vector<RowSlice> even_slices(std::int64_t n, int workers) {
  std::vector<RowSlice> slices;
  if (workers <= 1) {
    slices.emplace_back(0, n);
    return slices;
  }
  std::vector<std::int64_t> bounds(static_cast<std::size_t>(workers) + 1);
  for (int k = 0; k < workers; ++k)
    bounds[static_cast<std::size_t>(k)] =
        static_cast<std::int64_t>(static_cast<double>(k) * static_cast<double>(n) / static_cast<double>(workers));
  bounds.back() = n;
  for (int k = 0; k < workers; ++k)
    slices.emplace_back(bounds[static_cast<std::size_t>(k)], bounds[static_cast<std::size_t>(k) + 1]);
  return slices;
}

}  // namespace quorlib::threads
