// The cache of loaded chunk models: least-recently-used eviction by count and
// by bytes, invalidation by source, one load for concurrent requests, failed
// loads not kept.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dataset/load_cache.hpp"

namespace ds = quorlib::dataset;

namespace {

struct Model {
  std::size_t bytes;
};
using Cache = ds::LoadCache<Model>;

Cache make(ds::CacheLimits limits) {
  return Cache(limits, [](const Model& m) { return m.bytes; });
}

ds::CacheKey key(std::string source, std::int64_t x) { return {std::move(source), {0, 0, x}}; }

std::function<Cache::Ptr()> model(std::size_t bytes, int* calls = nullptr) {
  return [bytes, calls] {
    if (calls) ++*calls;
    return std::make_shared<const Model>(Model{bytes});
  };
}

std::vector<std::int64_t> resident_x(const Cache& c, const std::string& source) {
  std::vector<std::int64_t> out;
  for (const auto& k : c.keys(source)) out.push_back(k.id[2]);
  return out;
}

}  // namespace

TEST(DatasetCache, EvictsTheLeastRecentlyUsed) {
  struct Case {
    ds::CacheLimits limits;
    std::vector<std::int64_t> requests;  // x of each request, 10 bytes each
    std::vector<std::int64_t> resident;  // least to most recent
  };
  const std::vector<Case> cases = {
      {{2, std::nullopt}, {1, 2, 3}, {2, 3}},
      {{2, std::nullopt}, {1, 2, 1, 3}, {1, 3}},      // a hit refreshes 1
      {{std::nullopt, 25}, {1, 2, 3}, {2, 3}},        // 30 bytes > 25
      {{std::nullopt, 5}, {1, 2}, {2}},               // the newest stays even alone over the budget
      {{std::nullopt, std::nullopt}, {1, 2, 3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto cache = make(c.limits);
    for (auto x : c.requests) cache.get_or_load(key("a", x), model(10));
    EXPECT_EQ(resident_x(cache, "a"), c.resident);
    EXPECT_EQ(cache.info().resident_bytes, c.resident.size() * 10);
  }
}

TEST(DatasetCache, HitsDoNotLoadAgainAndLoweringTheLimitReleases) {
  auto cache = make({8, std::nullopt});
  int calls = 0;
  for (int round = 0; round < 3; ++round)
    for (std::int64_t x = 0; x < 4; ++x) cache.get_or_load(key("a", x), model(1, &calls));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(cache.info().hits, 8u);
  EXPECT_EQ(cache.set_max_entries(1), 3u);
  EXPECT_EQ(resident_x(cache, "a"), std::vector<std::int64_t>{3});
}

TEST(DatasetCache, SourcesAreForgottenSeparately) {
  auto cache = make({});
  for (std::int64_t x = 0; x < 3; ++x) {
    cache.get_or_load(key("a", x), model(4));
    cache.get_or_load(key("b", x), model(4));
  }
  EXPECT_EQ(cache.erase_source("a"), 3u);
  EXPECT_TRUE(cache.keys("a").empty());
  EXPECT_EQ(cache.keys("b").size(), 3u);
  EXPECT_EQ(cache.info().resident_bytes, 12u);
  auto removed = cache.erase(key("b", 1));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->bytes, 4u);  // still alive for its holder
  EXPECT_FALSE(cache.erase(key("b", 1)));
}

TEST(DatasetCache, AFailedLoadIsNotKept) {
  auto cache = make({});
  EXPECT_THROW(cache.get_or_load(key("a", 0), [] () -> Cache::Ptr { throw std::runtime_error("bad blob"); }),
               std::runtime_error);
  int calls = 0;
  cache.get_or_load(key("a", 0), model(1, &calls));
  EXPECT_EQ(calls, 1);
}

TEST(DatasetCache, ConcurrentRequestsLoadOnce) {
  auto cache = make({});
  std::atomic<int> calls{0};
  std::atomic<bool> go{false};
  auto slow = [&]() -> Cache::Ptr {
    ++calls;
    while (!go.load()) std::this_thread::yield();
    return std::make_shared<const Model>(Model{7});
  };
  std::vector<Cache::Ptr> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = cache.get_or_load(key("a", 0), slow); });
  // Let every thread reach the cache before the load finishes.
  while (calls.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(cache.info().entries, 1u);
}

TEST(DatasetCache, ALoadInvalidatedMeanwhileIsNotKept) {
  auto cache = make({});
  auto value = cache.get_or_load(key("a", 0), [&] {
    cache.erase_source("a");
    return std::make_shared<const Model>(Model{3});
  });
  EXPECT_EQ(value->bytes, 3u);
  EXPECT_EQ(cache.info().entries, 0u);
}

// A thread of the parent inside the cache's lock at the fork (here: sizing a
// value it is inserting) may leave the entries half-changed for the child.
// The child starts with an empty cache that works; the parent keeps its own.
TEST(DatasetCache, AForkedChildStartsEmptyWhileAnotherThreadHeldTheLock) {
  std::atomic<bool> inside{false}, release{false};
  Cache cache({std::nullopt, std::nullopt}, [&](const Model& m) {
    if (m.bytes == 99) {
      inside = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return m.bytes;
  });
  cache.get_or_load(key("a", 1), model(10));
  std::thread holder([&] { cache.get_or_load(key("a", 2), model(99)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!inside && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(inside);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit codes: 0 fine, 1 inherited entries seen, 2 a load not kept.
    if (cache.info().entries != 0 || !cache.keys("a").empty()) ::_exit(1);
    int calls = 0;
    cache.get_or_load(key("a", 1), model(10, &calls));
    cache.get_or_load(key("a", 1), model(10, &calls));
    ::_exit(calls == 1 && cache.info().entries == 1 ? 0 : 2);
  }
  release = true;
  holder.join();
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(resident_x(cache, "a"), (std::vector<std::int64_t>{1, 2}));
}
