// The core's thread pool: job groups from several callers at once, nested
// calls, errors, fork, the CPU count and the slicing rule.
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
  std::vector<std::atomic<int>> calls(static_cast<std::size_t>(std::max(n_jobs, 0)));
  std::mutex m;
  std::set<int> workers;
  threads::parallel_for(n_jobs, n_threads, [&](int job, int worker) {
    calls[static_cast<std::size_t>(job)].fetch_add(1);
    const std::lock_guard<std::mutex> lock(m);
    workers.insert(worker);
  });
  for (int j = 0; j < n_jobs; ++j) EXPECT_EQ(calls[static_cast<std::size_t>(j)].load(), 1) << "job " << j;
  return workers;
}

}  // namespace

TEST(ThreadPool, HardwareThreadsFollowTheAffinity) {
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
  const auto [n_jobs, n_threads] = GetParam();
  const std::set<int> workers = run_counted(n_jobs, n_threads);
  if (n_jobs <= 0) {
    EXPECT_TRUE(workers.empty());
    return;
  }
  const int limit = std::min(n_threads <= 0 ? threads::hardware_threads() : n_threads, n_jobs);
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
  std::mutex m;
  std::condition_variable all_in;
  int arrived = 0;
  bool together = true;
  threads::parallel_for(wanted, wanted, [&](int, int) {
    std::unique_lock<std::mutex> lock(m);
    if (++arrived == wanted) all_in.notify_all();
    if (!all_in.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == wanted; })) together = false;
  });
  EXPECT_TRUE(together);
  EXPECT_EQ(run_counted(4 * wanted, wanted).size() <= static_cast<std::size_t>(wanted), true);
}

TEST(ThreadPool, OneThreadRunsInOrderOnTheCaller) {
  const auto caller = std::this_thread::get_id();
  std::vector<int> order;
  threads::parallel_for(6, 1, [&](int job, int worker) {
    EXPECT_EQ(worker, 0);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(job);
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(ThreadPool, AJobErrorReachesTheCallerAndThePoolStaysUsable) {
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
    EXPECT_GE(ran.load(), 1);
    EXPECT_LE(ran.load(), 500);
    run_counted(200, 4);  // every job of the next call runs once
  }
}

TEST(ThreadPool, CallsFromInsideJobsComplete) {
  // Two levels of calls inside jobs, with more threads asked for at every
  // level than the pool may have free: every inner job runs once, with a
  // worker index inside its own call's range.
  constexpr int kOuter = 8, kMiddle = 6, kInner = 10, kThreads = 4;
  std::atomic<int> inner_jobs{0};
  std::atomic<bool> out_of_range{false};
  std::vector<std::atomic<int>> per_outer(kOuter);
  threads::parallel_for(kOuter, kThreads, [&](int outer, int) {
    threads::parallel_for(kMiddle, kThreads, [&](int, int middle_worker) {
      if (middle_worker < 0 || middle_worker >= kThreads) out_of_range = true;
      threads::parallel_for(kInner, kThreads, [&](int, int worker) {
        if (worker < 0 || worker >= kThreads) out_of_range = true;
        per_outer[static_cast<std::size_t>(outer)].fetch_add(1);
        inner_jobs.fetch_add(1);
      });
    });
  });
  EXPECT_EQ(inner_jobs.load(), kOuter * kMiddle * kInner);
  for (const auto& n : per_outer) EXPECT_EQ(n.load(), kMiddle * kInner);
  EXPECT_FALSE(out_of_range.load());
}

namespace {

// Two job groups submitted from two threads at once. Each job records the
// thread it runs on and then waits until both groups have had `wanted`
// distinct threads running their jobs at the same time: the jobs finish only
// when the pool serves both groups with several threads at once. A wait that
// gives up after `patience` marks the run failed instead of hanging.
struct TwoGroups {
  static constexpr int kGroups = 2;
  int jobs = 0, threads_asked = 0;
  std::size_t wanted = 0;
  std::chrono::seconds patience{20};

  std::mutex m;
  std::condition_variable changed;
  std::set<std::thread::id> running[kGroups];  // threads inside a job now, per group
  std::set<std::thread::id> seen[kGroups];     // threads that ran a job, per group
  bool met = false, timed_out = false;

  void job(int group) {
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m);
    running[group].insert(self);
    seen[group].insert(self);
    if (running[0].size() >= wanted && running[1].size() >= wanted) met = true;
    changed.notify_all();
    // After one wait gave up, the others do not wait.
    if (!changed.wait_for(lock, patience, [&] { return met || timed_out; })) timed_out = true;
    changed.notify_all();
    running[group].erase(self);
  }

  void run() {
    std::vector<std::jthread> callers;
    for (int g = 0; g < kGroups; ++g)
      callers.emplace_back([this, g] { threads::parallel_for(jobs, threads_asked, [&](int, int) { job(g); }); });
  }
};

}  // namespace

TEST(ThreadPool, TwoGroupsAtOnceBothUseSeveralThreads) {
  // Each group asks for three threads (its caller and two of the pool); the
  // pool is first grown to hold four, enough for both groups at once.
  threads::parallel_for(5, 5, [](int, int) {});
  for (int round = 0; round < 3; ++round) {
    TwoGroups two;
    two.jobs = 12;
    two.threads_asked = 3;
    two.wanted = 3;
    two.run();
    EXPECT_FALSE(two.timed_out) << "round " << round;
    EXPECT_TRUE(two.met);
    for (int g = 0; g < TwoGroups::kGroups; ++g) EXPECT_GE(two.seen[g].size(), 3u) << "group " << g;
  }
}

TEST(ThreadPool, AGroupStartedLaterGetsThreadsFromOneThatAskedForAll) {
  // Group A asks for more threads than the pool holds and has its threads
  // inside its jobs when group B starts. A's jobs that began before B wait
  // for B to start, those that begin later wait for B to have had three
  // threads at once; B's jobs wait for that too. B gets there only when A's
  // threads, once their job ended, take B's jobs in turn with A's.
  const int a_threads = threads::pool_threads() + 5;
  constexpr std::size_t kWanted = 3;
  const auto patience = std::chrono::seconds(20);
  std::mutex m;
  std::condition_variable changed;
  bool b_started = false, b_met = false, timed_out = false;
  std::set<std::thread::id> b_running;
  std::atomic<int> a_inside{0};
  // After one wait gave up, the others do not wait.
  auto wait_for = [&](std::unique_lock<std::mutex>& lock, auto&& ready) {
    if (!changed.wait_for(lock, patience, [&] { return ready() || timed_out; })) timed_out = true;
    changed.notify_all();
  };
  std::jthread a_caller([&] {
    threads::parallel_for(1000, a_threads, [&](int, int) {
      a_inside.fetch_add(1);
      std::unique_lock<std::mutex> lock(m);
      if (!b_started)
        wait_for(lock, [&] { return b_started; });
      else
        wait_for(lock, [&] { return b_met; });
    });
  });
  // B starts once A has several threads inside its jobs.
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (a_inside.load() < 3 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  threads::parallel_for(6, static_cast<int>(kWanted), [&](int, int) {
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m);
    b_started = true;
    b_running.insert(self);
    if (b_running.size() >= kWanted) b_met = true;
    changed.notify_all();
    wait_for(lock, [&] { return b_met; });
    b_running.erase(self);
  });
  a_caller.join();
  EXPECT_TRUE(b_met);
  EXPECT_FALSE(timed_out);
}

TEST(ThreadPool, ErrorsStayInTheirGroup) {
  // One caller's jobs fail while another's run beside them on the same pool:
  // the failing call gets its lowest failing job's error, the other none.
  constexpr int kRounds = 40, kJobs = 300;
  std::atomic<int> wrong{0};
  std::jthread failing([&] {
    for (int r = 0; r < kRounds; ++r) {
      try {
        threads::parallel_for(kJobs, 4, [&](int job, int) {
          if (job % 50 == 7) throw std::runtime_error("job " + std::to_string(job));
        });
        wrong.fetch_add(1);
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "job 7") wrong.fetch_add(1);
      }
    }
  });
  std::jthread clean([&] {
    for (int r = 0; r < kRounds; ++r) {
      std::vector<int> done(kJobs, 0);
      try {
        threads::parallel_for(kJobs, 4, [&](int job, int) { done[static_cast<std::size_t>(job)] = 1; });
      } catch (...) {
        wrong.fetch_add(1000);
      }
      if (std::count(done.begin(), done.end(), 1) != kJobs) wrong.fetch_add(1000);
    }
  });
  failing.join();
  clean.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ThreadPool, TheLowestFailingJobIsReported) {
  struct Case {
    std::set<int> failing;
    int threads;
  };
  for (const Case& c : {Case{{31, 9, 22}, 4}, Case{{0}, 3}, Case{{39}, 8}, Case{{5, 6}, 1}}) {
    try {
      threads::parallel_for(40, c.threads, [&](int job, int) {
        if (c.failing.count(job)) throw std::runtime_error("job " + std::to_string(job));
      });
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "job " + std::to_string(*c.failing.begin()));
    }
  }
}

TEST(ThreadPool, CallsFromSeveralThreadsAllComplete) {
  constexpr int kCallers = 6, kRounds = 50, kJobs = 64;
  std::vector<std::int64_t> sums(kCallers, 0);
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&sums, c] {
        for (int r = 0; r < kRounds; ++r) {
          std::vector<std::int64_t> per_job(kJobs, 0);
          threads::parallel_for(kJobs, 4, [&](int job, int) { per_job[static_cast<std::size_t>(job)] = job + 1; });
          for (const auto v : per_job) sums[static_cast<std::size_t>(c)] += v;
        }
      });
  }
  for (const auto s : sums) EXPECT_EQ(s, std::int64_t{kRounds} * kJobs * (kJobs + 1) / 2);
}

// A child forked after the pool started must not wait for the parent's
// workers, which do not exist in it. A hang ends the child by alarm.
TEST(ThreadPool, AForkedChildGetsAWorkingPool) {
  run_counted(100, 4);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);
    std::atomic<int> n{0};
    threads::parallel_for(1000, 4, [&](int, int) { n.fetch_add(1); });
    ::_exit(n.load() == 1000 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EncoderWorkers, EvenSlicesCoverTheRowsInOrder) {
  EXPECT_EQ(threads::even_slices(10, 1), (std::vector<threads::RowSlice>{{0, 10}}));
  EXPECT_EQ(threads::even_slices(10, 0), (std::vector<threads::RowSlice>{{0, 10}}));
  EXPECT_EQ(threads::even_slices(10, 3), (std::vector<threads::RowSlice>{{0, 3}, {3, 6}, {6, 10}}));
  EXPECT_EQ(threads::even_slices(2, 4), (std::vector<threads::RowSlice>{{0, 0}, {0, 1}, {1, 1}, {1, 2}}));
  for (const std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{97}, std::int64_t{1} << 40}) {
    for (const int w : {2, 3, 7, 8}) {
      const auto slices = threads::even_slices(n, w);
      ASSERT_EQ(slices.size(), static_cast<std::size_t>(w));
      EXPECT_EQ(slices.front().first, 0);
      EXPECT_EQ(slices.back().second, n);
      for (std::size_t k = 0; k + 1 < slices.size(); ++k) EXPECT_EQ(slices[k].second, slices[k + 1].first);
      for (const auto& [a, b] : slices) EXPECT_LE(a, b);
    }
  }
}

// Threads of this process, as the kernel lists them.
static long process_threads() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<long>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

TEST(ThreadPool, CallsStartNoThreadOnceThePoolHoldsThem) {
  threads::parallel_for(64, 6, [](int, int) {});  // the pool holds five threads or more
  const long before = process_threads();
  std::atomic<int> ran{0};
  for (int r = 0; r < 20; ++r)
    threads::parallel_for(16, 6, [&](int, int) {
      threads::parallel_for(4, 3, [&](int, int) { ran.fetch_add(1); });
    });
  EXPECT_EQ(ran.load(), 20 * 16 * 4);
  EXPECT_EQ(process_threads(), before);
}

// Under a CPU limit (an affinity of one CPU) the thread counts follow it.
TEST(EncoderWorkers, ThreadCountsFollowACpuLimit) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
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
    m.lock();
    const bool reset = m.take_fork_reset();
    m.unlock();
    m.lock();
    const bool again = m.take_fork_reset();
    m.unlock();
    ::_exit(reset && !again ? 0 : 3);
  }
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
  EXPECT_EQ(threads::machine_threads(1), 1);
  EXPECT_EQ(threads::machine_threads(0), 1);
  EXPECT_GE(threads::machine_threads(8), 1);
  EXPECT_LE(threads::machine_threads(8), 8);
}

// ---- jobs run beside other groups, by the pool's threads alone ----

TEST(ThreadPoolBeside, EveryJobRunsOnceOnAPoolThreadInRange) {
  threads::parallel_for(4, 4, [](int, int) {});  // the pool holds three threads or more
  const auto caller = std::this_thread::get_id();
  for (const auto [n_jobs, n_threads] : {PoolCase{0, 2}, PoolCase{1, 1}, PoolCase{7, 3}, PoolCase{300, 2},
                                         PoolCase{50, 0}}) {
    std::vector<std::atomic<int>> calls(static_cast<std::size_t>(n_jobs));
    std::mutex m;
    std::set<int> workers;
    bool on_caller = false;
    threads::parallel_for_beside(n_jobs, n_threads, [&](int job, int worker) {
      calls[static_cast<std::size_t>(job)].fetch_add(1);
      const std::lock_guard<std::mutex> lock(m);
      workers.insert(worker);
      on_caller = on_caller || std::this_thread::get_id() == caller;
    });
    for (int j = 0; j < n_jobs; ++j) EXPECT_EQ(calls[static_cast<std::size_t>(j)].load(), 1) << "job " << j;
    EXPECT_FALSE(on_caller) << n_jobs << " jobs";
    const int limit = n_threads <= 0 ? threads::pool_thread_count() : n_threads;
    if (!workers.empty()) {
      EXPECT_GE(*workers.begin(), 0);
      EXPECT_LT(*workers.rbegin(), limit);
    }
  }
}

TEST(ThreadPoolBeside, ErrorsAndCallsFromInsideJobs) {
  try {
    threads::parallel_for_beside(40, 3, [](int job, int) {
      if (job == 12 || job == 30) throw std::runtime_error("job " + std::to_string(job));
    });
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "job 12");
  }
  // Inside jobs that hold every pool thread, the calls run on their callers.
  std::atomic<int> inner{0};
  const int all = threads::pool_thread_count() + 1;
  threads::parallel_for(all, all, [&](int, int) {
    threads::parallel_for_beside(5, 2, [&](int, int) { inner.fetch_add(1); });
  });
  EXPECT_EQ(inner.load(), all * 5);
}

TEST(ThreadPoolBeside, AddsNoRunningThreadToAGroupThatHoldsThePool) {
  // A group holds the caller and every pool thread in jobs that last a
  // while; jobs run beside it take those threads in turn. At no moment do
  // more threads run jobs than the pool's threads and that group's caller.
  threads::parallel_for(3, 3, [](int, int) {});
  const int all = threads::pool_thread_count() + 1;
  std::atomic<int> running{0}, most{0}, beside_done{0};
  auto enter = [&] {
    const int now = running.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  };
  std::atomic<bool> beside_started{false};
  std::jthread holder([&] {
    threads::parallel_for(all * 40, all, [&](int, int) {
      enter();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      running.fetch_sub(1);
    });
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running.load() < all && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  threads::parallel_for_beside(all * 4, all, [&](int, int) {
    beside_started = true;
    enter();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    running.fetch_sub(1);
    beside_done.fetch_add(1);
  });
  holder.join();
  EXPECT_EQ(beside_done.load(), all * 4);
  EXPECT_TRUE(beside_started.load());
  EXPECT_LE(most.load(), all);
}
