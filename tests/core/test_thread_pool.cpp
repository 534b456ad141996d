// The field's persistent worker pool and the encoder's per-call workers.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iterator>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fork_safe_mutex.hpp"
#include "common/thread_pool.hpp"

namespace {

namespace threads = quorlib::threads;

// Runs n_jobs jobs on n_threads threads and checks that each job ran once,
// with a worker index inside the threads used. Returns the workers seen.
std::set<int> run_counted(int n_jobs, int n_threads) {
  // Jobs run at the same time, so each counter is atomic. The max keeps a negative n_jobs from
  // turning into a huge unsigned size.
  std::vector<std::atomic<int>> calls(static_cast<std::size_t>(std::max(n_jobs, 0)));
  std::mutex m;
  std::set<int> workers;
  threads::parallel_for(n_jobs, n_threads, [&](int job, int worker) {
    calls[static_cast<std::size_t>(job)].fetch_add(1);
    // std::set is not made for concurrent inserts, so the worker indices are gathered under the
    // lock.
    const std::lock_guard<std::mutex> lock(m);
    workers.insert(worker);
  });
  // The counters and the set can be read without the lock here because parallel_for returns after
  // its jobs have ended.
  for (int j = 0; j < n_jobs; ++j) EXPECT_EQ(calls[static_cast<std::size_t>(j)].load(), 1) << "job " << j;
  return workers;
}

}  // namespace

TEST(ThreadPool, HardwareThreadsFollowTheAffinity) {
  // The expected count is read from the scheduler itself; pid 0 means the calling thread.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(threads::hardware_threads(), CPU_COUNT(&set));
  EXPECT_GE(threads::hardware_threads(), 1);
}

struct PoolCase {
  int n_jobs, n_threads;
};

class ThreadPoolJobs : public ::testing::TestWithParam<PoolCase> {};

TEST_P(ThreadPoolJobs, EveryJobRunsOnceOnAWorkerInRange) {
  // Both values may be zero or negative: a job count of 0 or -3 must run nothing, and a thread
  // count of 0 or -1 asks for the hardware's number.
  const auto [n_jobs, n_threads] = GetParam();
  const std::set<int> workers = run_counted(n_jobs, n_threads);
  // This return comes before the set is dereferenced below, which would be undefined for an empty
  // set.
  if (n_jobs <= 0) {
    EXPECT_TRUE(workers.empty());
    return;
  }
  // No more workers are used than there are jobs: 3 jobs on 64 threads allow the indices 0 to 2,
  // and 5 jobs on 1 thread allow only 0.
  const int limit = std::min(n_threads <= 0 ? threads::hardware_threads() : n_threads, n_jobs);
  // The set is ordered, so its first and last elements are the smallest and largest index seen.
  EXPECT_GE(*workers.begin(), 0);
  EXPECT_LT(*workers.rbegin(), std::max(limit, 1));
  if (limit <= 1) {
    EXPECT_EQ(workers, std::set<int>{0});
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadPoolJobs,
                         ::testing::Values(PoolCase{0, 4}, PoolCase{-3, 4}, PoolCase{1, 8}, PoolCase{5, 1},
                                           PoolCase{7, 3}, PoolCase{1000, 4}, PoolCase{1000, 0},
                                           PoolCase{3, 64}, PoolCase{10000, -1}));

TEST(ThreadPool, ACallAskingForMoreThreadsThanThePoolHoldsGetsThem) {
  // Every job waits until all of them run at once: that needs as many
  // threads as asked for, more than the pool was made with.
  const int wanted = threads::pool_threads() + 3;
  // The mutex guards both arrived and together, which the jobs change from different threads.
  std::mutex m;
  std::condition_variable all_in;
  int arrived = 0;
  bool together = true;
  threads::parallel_for(wanted, wanted, [&](int, int) {
    std::unique_lock<std::mutex> lock(m);
    if (++arrived == wanted) all_in.notify_all();
    // The predicate covers spurious wakeups and the last arrival, which finds the count already
    // full. With too few threads the wait ends after 20 seconds and clears the flag, so the test
    // fails instead of hanging.
    if (!all_in.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == wanted; })) together = false;
  });
  EXPECT_TRUE(together);
  // A later call with more jobs than threads must still keep to the number of threads it asked
  // for.
  EXPECT_EQ(run_counted(4 * wanted, wanted).size() <= static_cast<std::size_t>(wanted), true);
}

TEST(ThreadPool, OneThreadRunsInOrderOnTheCaller) {
  const auto caller = std::this_thread::get_id();
  // A plain vector is enough: with one thread, all the jobs run one after another on the caller.
  std::vector<int> order;
  threads::parallel_for(6, 1, [&](int job, int worker) {
    EXPECT_EQ(worker, 0);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(job);
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(ThreadPool, AJobErrorReachesTheCallerAndThePoolStaysUsable) {
  // Several rounds show that a failed call leaves nothing behind that disturbs the next one,
  // neither the stored error nor unfinished jobs.
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ran{0};
    try {
      threads::parallel_for(500, 4, [&](int job, int) {
        ran.fetch_add(1);
        if (job == 17) throw std::runtime_error("job 17 failed");
      });
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "job 17 failed");
    }
    // How many jobs still run after the failure depends on timing, so only the bounds are checked;
    // job 17 itself has counted before it throws.
    EXPECT_GE(ran.load(), 1);
    EXPECT_LE(ran.load(), 500);
    run_counted(200, 4);  // every job of the next call runs once
  }
}

TEST(ThreadPool, ACallFromInsideAJobRunsOnItsThreadAlone) {
  std::atomic<int> inner_jobs{0};
  std::atomic<bool> inner_used_other_workers{false};
  // If a nested call waited for pool workers that are themselves busy with outer jobs, it could
  // block for good. The inner loop therefore has to stay on the thread of its outer job, as worker
  // 0.
  threads::parallel_for(8, 4, [&](int, int) {
    const auto here = std::this_thread::get_id();
    threads::parallel_for(10, 4, [&](int, int worker) {
      if (worker != 0 || std::this_thread::get_id() != here) inner_used_other_workers = true;
      inner_jobs.fetch_add(1);
    });
  });
  // 8 outer jobs times 10 inner jobs.
  EXPECT_EQ(inner_jobs.load(), 80);
  EXPECT_FALSE(inner_used_other_workers.load());
}

TEST(ThreadPool, CallsFromSeveralThreadsAllComplete) {
  constexpr int kCallers = 6, kRounds = 50, kJobs = 64;
  std::vector<std::int64_t> sums(kCallers, 0);
  {
    // The jthreads join when this block ends, so all sums are complete before they are read below.
    // Each caller adds only to its own element.
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&sums, c] {
        for (int r = 0; r < kRounds; ++r) {
          std::vector<std::int64_t> per_job(kJobs, 0);
          // Each job writes its own element, so no lock is needed; a job that is lost or handed to
          // another caller's call shows up as a wrong sum.
          threads::parallel_for(kJobs, 4, [&](int job, int) { per_job[static_cast<std::size_t>(job)] = job + 1; });
          for (const auto v : per_job) sums[static_cast<std::size_t>(c)] += v;
        }
      });
  }
  // One round adds 1 + 2 + ... + 64 = 2080, and 50 rounds give 104000.
  for (const auto s : sums) EXPECT_EQ(s, std::int64_t{kRounds} * kJobs * (kJobs + 1) / 2);
}

// A child forked after the pool started must not wait for the parent's
// workers, which do not exist in it. A hang ends the child by alarm.
TEST(ThreadPool, AForkedChildGetsAWorkingPool) {
  // This starts the workers in the parent before the fork; without it the child would simply make
  // a first pool of its own.
  run_counted(100, 4);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);
    // The child reports through its exit code and leaves by _exit, which skips the test
    // framework's exit handlers and static destructors inherited from the parent.
    std::atomic<int> n{0};
    threads::parallel_for(1000, 4, [&](int, int) { n.fetch_add(1); });
    ::_exit(n.load() == 1000 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that hangs is ended by SIGALRM, so it does not count as exited and the message gives
  // the signal number.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The bounds expected fit k * n / workers rounded down: for 10 rows and 3 workers 0, 3, 6, 10.
// With fewer rows than workers some slices are empty, but there is still one per worker.
TEST(EncoderWorkers, EvenSlicesCoverTheRowsInOrder) {
  EXPECT_EQ(threads::even_slices(10, 1), (std::vector<threads::RowSlice>{{0, 10}}));
  EXPECT_EQ(threads::even_slices(10, 0), (std::vector<threads::RowSlice>{{0, 10}}));
  EXPECT_EQ(threads::even_slices(10, 3), (std::vector<threads::RowSlice>{{0, 3}, {3, 6}, {6, 10}}));
  EXPECT_EQ(threads::even_slices(2, 4), (std::vector<threads::RowSlice>{{0, 0}, {0, 1}, {1, 1}, {1, 2}}));
  // The size of 2^40 rows needs 64-bit arithmetic throughout.
  for (const std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{97}, std::int64_t{1} << 40}) {
    for (const int w : {2, 3, 7, 8}) {
      const auto slices = threads::even_slices(n, w);
      ASSERT_EQ(slices.size(), static_cast<std::size_t>(w));
      EXPECT_EQ(slices.front().first, 0);
      EXPECT_EQ(slices.back().second, n);
      // Each slice starts where the one before ends; together with the checks of both ends this
      // leaves no gap and no overlap.
      for (std::size_t k = 0; k + 1 < slices.size(); ++k) EXPECT_EQ(slices[k].second, slices[k + 1].first);
      for (const auto& [a, b] : slices) EXPECT_LE(a, b);
    }
  }
}

TEST(EncoderWorkers, RunTasksRunsEveryTaskOnce) {
  // Counts below one must still run all the tasks, and 100 workers exceed the 37 tasks.
  for (const int workers : {-1, 0, 1, 3, 8, 100}) {
    std::vector<std::atomic<int>> calls(37);
    threads::run_tasks(37, workers, [&](int k) { calls[static_cast<std::size_t>(k)].fetch_add(1); });
    for (auto& c : calls) EXPECT_EQ(c.load(), 1) << workers << " workers";
  }
  bool called = false;
  threads::run_tasks(0, 4, [&](int) { called = true; });
  threads::run_tasks(-2, 4, [&](int) { called = true; });
  EXPECT_FALSE(called);
}

TEST(EncoderWorkers, TheLowestFailingTaskIsReportedAfterAllTasksEnded) {
  std::atomic<int> ran{0};
  try {
    // Three tasks fail in an order that depends on timing. The reported error must still be that
    // of the lowest index, 9, and the other tasks must run to the end, so the count reaches 40.
    threads::run_tasks(40, 4, [&](int k) {
      ran.fetch_add(1);
      if (k == 31 || k == 9 || k == 22) throw std::runtime_error("task " + std::to_string(k));
    });
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "task 9");
  }
  EXPECT_EQ(ran.load(), 40);
}

// Threads of this process, as the kernel lists them.
static long process_threads() {
  // The directory has one entry per thread. Counting uses the iterator up, so a new one is made
  // for each call.
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<long>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

TEST(EncoderWorkers, NoThreadOutlivesTheCall) {
  threads::parallel_for(64, 4, [](int, int) {});  // the persistent pool exists before counting
  const long before = process_threads();
  std::atomic<int> ran{0};
  threads::run_tasks(16, 6, [&](int) {
    // The sleep keeps a task busy long enough for other workers to be running at the same time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ran.fetch_add(1);
  });
  EXPECT_EQ(ran.load(), 16);
  EXPECT_EQ(process_threads(), before);
}

// Under a CPU limit (an affinity of one CPU) neither the pool nor the
// per-call workers count more threads than the process may run on.
TEST(EncoderWorkers, ThreadCountsFollowACpuLimit) {
  // The affinity is changed in a child, so the tests that follow in this process keep their CPUs.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    // The exit codes tell the steps apart: 2 when the limit could not be set, for instance because
    // CPU 0 is not allowed to this process, 3 and 4 for the two counts.
    if (sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(2);
    if (threads::hardware_threads() != 1) ::_exit(3);
    if (threads::machine_threads(8) != 1) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child forked while another thread of the parent holds the lock can take
// it, and learns once that the guarded state may be half-changed.
TEST(ForkSafeMutex, AChildTakesALockHeldInTheParent) {
  threads::ForkSafeMutex m;
  // locked tells the main thread that the mutex is held, and release lets the holder go; the fork
  // thus falls in between, with the mutex taken.
  std::promise<void> locked, release;
  std::jthread holder([&] {
    const std::lock_guard<threads::ForkSafeMutex> lock(m);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    // The holder thread does not exist in the child, so nobody there will unlock the copied mutex.
    // The first lock must succeed and report the reset; the second must find the report already
    // taken.
    m.lock();
    const bool reset = m.take_fork_reset();
    m.unlock();
    m.lock();
    const bool again = m.take_fork_reset();
    m.unlock();
    ::_exit(reset && !again ? 0 : 3);
  }
  // This comes before the check of pid: if the fork failed, the assertion would leave the test,
  // and the destructor of holder would wait forever for a thread still blocked on release.
  release.set_value();
  ASSERT_GE(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  m.lock();
  EXPECT_FALSE(m.take_fork_reset());  // the parent's lock was never replaced
  m.unlock();
}

TEST(EncoderWorkers, MachineThreadsAreCapped) {
  // The argument is an upper limit, and the result never falls below one, even for 0.
  EXPECT_EQ(threads::machine_threads(1), 1);
  EXPECT_EQ(threads::machine_threads(0), 1);
  EXPECT_GE(threads::machine_threads(8), 1);
  EXPECT_LE(threads::machine_threads(8), 8);
}
