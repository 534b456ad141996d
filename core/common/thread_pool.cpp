#include "common/thread_pool.hpp"

#include "common/fork_safe_mutex.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorlib::threads {
namespace {

struct Job {
  const std::function<void(int, int)>* fn = nullptr;
  int n_jobs = 0;
  int n_helpers = 0;  // workers besides the caller
  std::atomic<int> next_job{0};
  int next_worker = 1;   // guarded by the pool mutex
  int helpers_done = 0;  // guarded by the pool mutex
  std::mutex error_mutex;
  std::exception_ptr error;

  void work(int worker) {
    for (int j = next_job.fetch_add(1); j < n_jobs; j = next_job.fetch_add(1)) {
      try {
        (*fn)(j, worker);
      } catch (...) {
        {
          const std::lock_guard<std::mutex> lock(error_mutex);
          if (!error) error = std::current_exception();
        }
        next_job.store(n_jobs);
      }
    }
  }
};

class Pool {
 public:
  explicit Pool(int n_workers) {
    threads_.reserve(static_cast<std::size_t>(n_workers));
    for (int i = 0; i < n_workers; ++i) threads_.emplace_back([this] { loop(); });
  }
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

  // Returns false when the pool is busy; the caller then runs the jobs itself.
  bool run(Job& job) {
    std::unique_lock<std::mutex> busy(run_mutex_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    job.work(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return job.helpers_done == job.n_helpers; });
    job_ = nullptr;
    return true;
  }

 private:
  void loop() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      Job* job = job_;
      if (job == nullptr || job->next_worker > job->n_helpers) continue;
      const int worker = job->next_worker++;
      lock.unlock();
      job->work(worker);
      lock.lock();
      if (++job->helpers_done == job->n_helpers) done_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job* job_ = nullptr;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

std::unique_ptr<Pool>& pool_slot() {
  static std::unique_ptr<Pool> slot;
  return slot;
}

std::mutex& pool_slot_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<std::uint64_t>& generation_counter() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

std::mutex& repair_mutex() {
  static std::mutex m;
  return m;
}

// Around fork the slot and the repair mutex are locked, so that the child
// never inherits them held by a thread that does not exist there. In the
// child the workers are gone: the old pool is forgotten, not destroyed
// (joining absent threads would hang), and the next parallel call starts a
// new one; the fork generation tells every ForkSafeMutex to start afresh.
void lock_before_fork() {
  repair_mutex().lock();
  pool_slot_mutex().lock();
}
void unlock_in_parent() {
  pool_slot_mutex().unlock();
  repair_mutex().unlock();
}
void reset_in_child() {
  [[maybe_unused]] Pool* stale = pool_slot().release();
  generation_counter().fetch_add(1, std::memory_order_relaxed);
  pool_slot_mutex().unlock();
  repair_mutex().unlock();
}

void register_fork_handlers() {
  static const bool registered = [] {
    pthread_atfork(lock_before_fork, unlock_in_parent, reset_in_child);
    return true;
  }();
  (void)registered;
}

Pool& pool() {
  register_fork_handlers();
  const std::lock_guard<std::mutex> lock(pool_slot_mutex());
  std::unique_ptr<Pool>& slot = pool_slot();
  if (!slot) slot = std::make_unique<Pool>(hardware_threads() - 1);
  return *slot;
}

}  // namespace

std::uint64_t fork_generation() noexcept {
  register_fork_handlers();
  return generation_counter().load(std::memory_order_relaxed);
}

std::mutex& fork_repair_mutex() noexcept { return repair_mutex(); }

int hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void parallel_for(int n_jobs, int n_threads, const std::function<void(int job, int worker)>& fn) {
  if (n_jobs <= 0) return;
  if (n_threads <= 0) n_threads = hardware_threads();
  const int wanted = std::min(n_threads, n_jobs);
  if (wanted <= 1) {
    for (int j = 0; j < n_jobs; ++j) fn(j, 0);
    return;
  }
  Pool& p = pool();
  Job job;
  job.fn = &fn;
  job.n_jobs = n_jobs;
  job.n_helpers = std::min(wanted - 1, p.n_workers());
  if (job.n_helpers == 0 || !p.run(job)) {
    for (int j = 0; j < n_jobs; ++j) fn(j, 0);
    return;
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace quorlib::threads
