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

// The jobs of one call, claimed one at a time by whichever thread is free,
// with the error of the lowest-numbered failing job kept for the caller. A
// failing job stops the jobs not yet claimed.
class JobQueue {
 public:
  explicit JobQueue(int n_jobs) : n_jobs_(n_jobs) {}

  // The next unclaimed job, or -1 when none is left.
  int claim() noexcept {
    if (next_.load(std::memory_order_relaxed) >= n_jobs_) return -1;
    const int j = next_.fetch_add(1);
    return j < n_jobs_ ? j : -1;
  }
  bool exhausted() const noexcept { return next_.load(std::memory_order_relaxed) >= n_jobs_; }

  template <class Fn>
  void run(int job, Fn&& run_job) noexcept {
    try {
      run_job(job);
    } catch (...) {
      record(job, std::current_exception());
    }
  }

  // Call once every thread that claimed a job has run it.
  void rethrow_error() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void record(int job, std::exception_ptr e) noexcept {
    {
      const std::lock_guard<std::mutex> lock(error_mutex_);
      if (!error_ || job < error_job_) {
        error_ = std::move(e);
        error_job_ = job;
      }
    }
    next_.store(n_jobs_);
  }

  const int n_jobs_;
  std::atomic<int> next_{0};
  std::mutex error_mutex_;
  std::exception_ptr error_;  // guarded by error_mutex_
  int error_job_ = 0;         // guarded by error_mutex_
};

// A parallel_for call as the pool sees it: a job group. Its caller is worker
// 0 (when it works); each pool thread that joins it takes the next worker
// index and keeps it for the group's life, so that no two threads ever share
// one.
struct Group {
  JobQueue queue;
  const std::function<void(int, int)>& fn;
  const int max_helpers;  // pool threads that may join: the threads asked for, less a working caller
  const int first_helper;  // the worker index of the first pool thread: 1, or 0 when the caller does not work
  std::uint64_t id = 0;   // set when added; guarded by the pool mutex
  int helpers = 0;        // pool threads that joined (worker indices first_helper...); pool mutex
  int inside = 0;         // pool threads running its jobs now; pool mutex

  Group(int n_jobs, const std::function<void(int, int)>& f, int helpers_wanted, bool caller_works)
      : queue(n_jobs), fn(f), max_helpers(helpers_wanted), first_helper(caller_works ? 1 : 0) {}

  // Claims and runs one job as `worker`; false when none was left.
  bool run_one(int worker) {
    const int job = queue.claim();
    if (job < 0) return false;
    queue.run(job, [&](int j) { fn(j, worker); });
    return true;
  }
};

// The pool's threads serve every group that is running, in turn: an idle
// thread takes one job of the next group that has jobs left and a worker
// index for it (the one it already holds there, or a free one), runs it and
// moves on to the next group. While one group is running, a thread keeps
// taking its jobs without returning to the pool's lock. The caller of a
// group works only on its own group, so a call made from inside a job always
// makes progress, on its own thread if every pool thread is busy.
class Pool {
 public:
  explicit Pool(int n_workers) {
    const std::lock_guard<std::mutex> lock(mutex_);
    grow(n_workers);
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

  // Runs the group's jobs on the pool threads that join it and, when
  // `caller_works`, on the caller (worker 0); returns once every claimed job
  // ended. A pool thread that has not joined when every job is claimed is
  // not waited for. A caller that does not work (a group whose first pool
  // thread is worker 0) waits until every job was claimed and has ended.
  void run(Group& group) {
    const bool caller_works = group.first_helper == 1;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      grow(group.max_helpers);
      group.id = ++last_id_;
      groups_.push_back(&group);
      n_groups_.store(groups_.size(), std::memory_order_relaxed);
    }
    wake_.notify_all();
    if (caller_works) {
      const InsideJob mark;
      while (group.run_one(0)) {
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return group.inside == 0 && group.queue.exhausted(); });
    groups_.erase(std::find(groups_.begin(), groups_.end(), &group));
    n_groups_.store(groups_.size(), std::memory_order_relaxed);
  }

  int size() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(threads_.size());
  }

  // Whether this thread is running a job of some group (a pool thread
  // inside a group, or a caller working on its own).
  static bool inside_job() noexcept { return inside_job_; }

 private:
  // The worker index a pool thread holds in a group, by the group's id.
  struct Seat {
    std::uint64_t group;
    int worker;
  };

  // Marks the thread as running jobs for its scope.
  struct InsideJob {
    const bool before = inside_job_;
    InsideJob() noexcept { inside_job_ = true; }
    ~InsideJob() { inside_job_ = before; }
    InsideJob(const InsideJob&) = delete;
    InsideJob& operator=(const InsideJob&) = delete;
  };
  static thread_local bool inside_job_;

  void grow(int n_workers) {
    while (static_cast<int>(threads_.size()) < n_workers) threads_.emplace_back([this] { loop(); });
  }

  // The next group in turn that this thread can work for, with its worker
  // index there; nullptr when there is none. Called with the mutex held.
  Group* pick(std::vector<Seat>& seats, int& worker) {
    std::erase_if(seats, [&](const Seat& s) {
      return std::none_of(groups_.begin(), groups_.end(), [&](const Group* g) { return g->id == s.group; });
    });
    const std::size_t n = groups_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = (turn_ + i) % n;
      Group* g = groups_[at];
      if (g->queue.exhausted()) continue;
      const auto seat = std::find_if(seats.begin(), seats.end(), [&](const Seat& s) { return s.group == g->id; });
      if (seat != seats.end()) {
        worker = seat->worker;
      } else if (g->helpers < g->max_helpers) {
        worker = g->first_helper + g->helpers++;
        seats.push_back({g->id, worker});
      } else {
        continue;
      }
      turn_ = at + 1;
      return g;
    }
    return nullptr;
  }

  void loop() {
    std::vector<Seat> seats;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Group* group = nullptr;
      int worker = 0;
      wake_.wait(lock, [&] { return stop_ || (group = pick(seats, worker)) != nullptr; });
      if (stop_) return;
      ++group->inside;
      lock.unlock();
      {
        const InsideJob mark;
        while (group->run_one(worker) && n_groups_.load(std::memory_order_relaxed) == 1) {
        }
      }
      lock.lock();
      if (--group->inside == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;     // a group was added, or the pool stops
  std::condition_variable done_;     // a group has no pool thread inside
  std::vector<std::thread> threads_;  // guarded by mutex_
  std::vector<Group*> groups_;        // running groups, oldest first; guarded by mutex_
  std::atomic<std::size_t> n_groups_{0};  // groups_.size(), read without the lock
  std::size_t turn_ = 0;              // where the next pick starts; guarded by mutex_
  std::uint64_t last_id_ = 0;         // guarded by mutex_
  bool stop_ = false;                 // guarded by mutex_
};

thread_local bool Pool::inside_job_ = false;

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
  Group group(n_jobs, fn, wanted - 1, true);
  pool().run(group);
  group.queue.rethrow_error();
}

int pool_thread_count() { return pool().size(); }

void parallel_for_beside(int n_jobs, int n_threads, const std::function<void(int job, int worker)>& fn) {
  if (n_jobs <= 0) return;
  Pool& p = pool();
  const int helpers = std::min({n_threads <= 0 ? p.size() : n_threads, n_jobs, p.size(), kMaxThreads});
  // Inside a job the pool's threads may all be waiting for this one: the
  // caller works. So it does without pool threads.
  if (helpers < 1 || Pool::inside_job()) {
    for (int j = 0; j < n_jobs; ++j) fn(j, 0);
    return;
  }
  Group group(n_jobs, fn, helpers, false);
  p.run(group);
  group.queue.rethrow_error();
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
