// The HTTP API's request policy and the registry's slots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_fixtures.hpp"
#include "common/errors.hpp"
#include "server/rate_limiter.hpp"
#include "server/registry.hpp"
#include "server/request_checks.hpp"
#include "server/settings.hpp"

namespace server = quorlib::server;

// The limiter keeps the times of allowed requests and counts those still inside the window. At 30
// the three places are taken by 0, 10 and 20, so the wait is 0 + 60 - 30 = 30, plus 1, giving 31.
// At 60 the request from 0 is exactly one window old and already frees its place. At 61 the oldest
// is 10, so the wait is 10 + 60 - 61 + 1 = 10.
TEST(RateLimiter, TimelineOfOneClient) {
  server::RateLimiter limiter(3, 60);
  struct Step {
    double now;
    bool allowed;
    std::int64_t remaining, retry_after;
  };
  const std::vector<Step> steps = {{0, true, 2, 0},   {10, true, 1, 0},  {20, true, 0, 0},
                                   {30, false, 0, 31}, {60, true, 0, 0}, {61, false, 0, 10}};
  for (const Step& s : steps) {
    const auto d = limiter.check("k:1.2.3.4", s.now);
    EXPECT_EQ(d.allowed, s.allowed) << s.now;
    EXPECT_EQ(d.limit, 3);
    EXPECT_EQ(d.remaining, s.remaining) << s.now;
    EXPECT_EQ(d.retry_after, s.retry_after) << s.now;
  }
  const auto buckets = limiter.buckets();
  ASSERT_EQ(buckets.size(), 1u);
  // The refusals at 30 and 61 left no entry, so a client that keeps retrying does not push its own
  // wait further out.
  EXPECT_EQ(buckets[0].second, (std::vector<double>{10, 20, 60}));
}

// The comparison is against a vector of pairs, so the order of the headers is checked as well as
// their text.
TEST(RateLimiter, RefusalHeadersInTheirOrder) {
  server::RateDecision d;
  d.limit = 30;
  d.remaining = 0;
  d.retry_after = 12;
  EXPECT_EQ(server::rate_limit_headers(d), (std::vector<std::pair<std::string, std::string>>{
                                               {"X-RateLimit-Limit", "30"},
                                               {"X-RateLimit-Remaining", "0"},
                                               {"Retry-After", "12"}}));
}

TEST(RateLimiter, RetryAfterTruncatesAFractionalWait) {
  server::RateLimiter limiter(1, 60);
  EXPECT_TRUE(limiter.check("a", 0.5).allowed);
  // The request at 0.5 leaves the window at 60.5, which is 30.3 after 30.2; with the extra second
  // that is 31.3, reported as the whole number 31.
  EXPECT_EQ(limiter.check("a", 30.2).retry_after, 31);
  EXPECT_EQ(limiter.check("a", 0.5).retry_after, 61);  // the largest wait: window + 1
}

// With a limit of 1, a shared count would refuse the second key at once. The refusal of "k:a" at 2
// shows that its own earlier request still counts.
TEST(RateLimiter, ClientsCountSeparately) {
  server::RateLimiter limiter(1, 60);
  for (const char* key : {"k:a", "k:b", "j:a"}) EXPECT_TRUE(limiter.check(key, 1).allowed) << key;
  EXPECT_FALSE(limiter.check("k:a", 2).allowed);
  // The prefix and the address are joined by a single colon with no escaping, so an IPv6 address
  // keeps its own colons.
  EXPECT_EQ(server::RateLimiter::bucket_key("k", "::1"), "k:::1");
}

// A window of zero or less switches limiting off: five requests pass although the limit is 1.
TEST(RateLimiter, EmptyOrNegativeWindowLetsEverythingThrough) {
  for (const std::int64_t window : {0, -5}) {
    server::RateLimiter limiter(1, window);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.check("a", 100.0 + i).allowed) << window;
  }
}

TEST(RateLimiter, RefusesALimitBelowOne) {
  for (const std::int64_t requests : {0, -1}) {
    try {
      server::RateLimiter limiter(requests, 60);
      // FAIL returns from the test body, so reaching this line ends the loop as well; it is
      // reached when the constructor does not throw.
      FAIL() << requests;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "requests must be positive");
    }
  }
}

// The boundary differs from the one in check: a request exactly one window old no longer counts
// against the limit there, but cleanup still keeps its bucket.
TEST(RateLimiter, CleanupRemovesOnlyBucketsOlderThanTheWindow) {
  server::RateLimiter limiter(5, 60);
  // Cleanup returns the number of buckets it removed, which is 0 for an empty limiter.
  EXPECT_EQ(limiter.cleanup(0.0), 0u);
  limiter.check("old", 0);
  limiter.check("edge", 40);
  limiter.check("new", 50);
  // At 100: "old" (0 < 40) goes; "edge" (40 is exactly 100 - 60) stays.
  EXPECT_EQ(limiter.cleanup(100.0), 1u);
  const auto buckets = limiter.buckets();
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[0].first, "edge");
  EXPECT_EQ(buckets[1].first, "new");
}

TEST(RateLimiter, ChecksSweepExpiredBucketsWithoutChangingResults) {
  server::RateLimiter limiter(2, 10);
  // These fifty clients do not come back, so their buckets could not be dropped by a later check
  // of the same key.
  for (int i = 0; i < 50; ++i) limiter.check("client" + std::to_string(i), 0);
  const auto d = limiter.check("late", 100);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.remaining, 1);
  // At 100 with a window of 10, the buckets from time 0 have expired, and the check for "late"
  // removed them without a call to cleanup. This bounds memory when many clients appear once.
  EXPECT_EQ(limiter.buckets().size(), 1u);
}

// Eight threads make 400 calls on one key and exactly 100 may pass, so counting and recording must
// be one atomic step. If two threads could both see the last free place, the total would exceed
// 100. The window of an hour keeps requests from expiring during the run.
TEST(RateLimiter, ExactLimitUnderManyThreads) {
  server::RateLimiter limiter(100, 3600);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) allowed += limiter.check("one") .allowed ? 1 : 0;
    });
  // The joins come before the total is read, so all increments are in.
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100);
}

TEST(ApiKeys, Verdicts) {
  const std::vector<std::string> keys = {"alpha", "Beta-2"};
  const std::vector<std::string> none;
  struct Case {
    const std::vector<std::string>* configured;
    std::optional<std::string_view> presented;
    server::KeyVerdict verdict;
  };
  // Without configured keys the verdict is open whatever is presented. With keys, an empty string
  // counts as missing rather than invalid, and a match needs the whole key in the same case:
  // neither a prefix such as "alph" nor an extension such as "alphaa" passes.
  const std::vector<Case> cases = {
      {&none, std::nullopt, server::KeyVerdict::open},   {&none, "anything", server::KeyVerdict::open},
      {&keys, std::nullopt, server::KeyVerdict::missing}, {&keys, "", server::KeyVerdict::missing},
      {&keys, "alpha", server::KeyVerdict::accepted},    {&keys, "Beta-2", server::KeyVerdict::accepted},
      {&keys, "ALPHA", server::KeyVerdict::invalid},     {&keys, "alph", server::KeyVerdict::invalid},
      {&keys, "alphaa", server::KeyVerdict::invalid},    {&keys, "dev-key", server::KeyVerdict::invalid},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server::verify_key(*c.configured, c.presented), c.verdict) << c.presented.value_or("<none>");
}

// The warning is handed out once per process. A forked child inherits the parent's memory,
// including the fact that the warning was taken, and must still get one of its own.
TEST(ApiKeys, NoKeysWarningOncePerProcessAndAgainInAForkedChild) {
  server::take_no_keys_warning();  // whether an earlier test of this process took it or not
  EXPECT_FALSE(server::take_no_keys_warning());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child answers through its exit status, because a failed expectation recorded in its copy
    // of the test state would not reach the parent. Leaving with _exit skips the exit handlers and
    // stdio buffers inherited from the parent.
    const bool first = server::take_no_keys_warning(), second = server::take_no_keys_warning();
    ::_exit(first && !second ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child taking its warning does not give the parent a new one.
  EXPECT_FALSE(server::take_no_keys_warning());
}

TEST(ApiKeys, ConstantTimeEqualIsExactEquality) {
  // The last pair holds a zero byte, built with an explicit length; a comparison that stopped at
  // the zero would wrongly call it equal to "a".
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""}, {"a", ""}, {"", "a"}, {"abc", "abc"}, {"abc", "abd"}, {"abc", "ab"}, {std::string("a\0b", 3), "a"}};
  for (const auto& [a, b] : pairs) EXPECT_EQ(server::constant_time_equal(a, b), a == b) << a << "|" << b;
}

TEST(ClientAddress, ForwardingRules) {
  const std::vector<std::string> proxies = {"127.0.0.1", "10.0.0.9"};
  using Opt = std::optional<std::string_view>;
  struct Case {
    Opt peer, forwarded, real;
    std::string expected;
  };
  // The forwarded list is consulted when the peer is a known proxy, and read from the right, since
  // entries further left were supplied by earlier hops. X-Real-IP counts when the forwarded header
  // is absent or empty, not when the list holds proxies alone: that row yields the peer and not
  // 3.3.3.3. Entries of the list are trimmed, while X-Real-IP is passed on with its spaces.
  const std::vector<Case> cases = {
      {std::nullopt, "1.1.1.1", "2.2.2.2", "unknown"},
      {"8.8.8.8", "1.1.1.1", "2.2.2.2", "8.8.8.8"},            // not a known proxy: headers ignored
      {"127.0.0.1", " 1.1.1.1 ", std::nullopt, "1.1.1.1"},      // trimmed
      {"127.0.0.1", " 1.1.1.1 , 2.2.2.2", std::nullopt, "2.2.2.2"},  // rightmost untrusted entry
      {"127.0.0.1", "1.1.1.1, 10.0.0.9 ,127.0.0.1", std::nullopt, "1.1.1.1"},  // known proxies skipped
      {"127.0.0.1", "10.0.0.9, 127.0.0.1", "3.3.3.3", "127.0.0.1"},  // only proxies: the peer
      {"127.0.0.1", "1.1.1.1, ", std::nullopt, "127.0.0.1"},   // an empty entry: the peer
      {"127.0.0.1", "", " 3.3.3.3 ", " 3.3.3.3 "},              // empty: X-Real-IP as sent
      {"127.0.0.1", std::nullopt, "3.3.3.3", "3.3.3.3"},
      {"127.0.0.1", std::nullopt, "", "127.0.0.1"},
      {"127.0.0.1", std::nullopt, std::nullopt, "127.0.0.1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server::client_address(c.peer, proxies, c.forwarded, c.real), c.expected)
        << c.peer.value_or("-") << " | " << c.forwarded.value_or("-");
}

TEST(PixelChecks, Messages) {
  // A coordinate carries its number for the range test and its text for the message.
  const auto at = [](std::int64_t v) { return server::Coordinate{v, std::to_string(v)}; };
  EXPECT_EQ(server::coordinate_errors(at(99), at(199), 100, 200), std::nullopt);
  EXPECT_EQ(server::coordinate_errors(at(0), at(0), 100, 200), std::nullopt);
  // Both faults are gathered into one message, row before column. The upper bounds are one less
  // than the dimensions, so row 100 of height 100 is already outside.
  EXPECT_EQ(server::coordinate_errors(at(100), at(-1), 100, 200).value(),
            "Invalid coordinates: row=100 is outside bounds [0, 99]; col=-1 is outside bounds [0, 199]. "
            "Dataset dimensions: height=100, width=200");
  EXPECT_EQ(server::coordinate_errors(at(5), at(200), 100, 200).value(),
            "Invalid coordinates: col=200 is outside bounds [0, 199]. Dataset dimensions: height=100, width=200");
  // The text is too large for 64 bits, so the number stands at the maximum and fails the range
  // test, while the message still shows the digits of the text.
  const server::Coordinate huge{INT64_MAX, "100000000000000000000000"};
  EXPECT_EQ(server::coordinate_errors(huge, at(0), 1, 1).value(),
            "Invalid coordinates: row=100000000000000000000000 is outside bounds [0, 0]. "
            "Dataset dimensions: height=1, width=1");
}

TEST(Settings, Parsing) {
  // Items are trimmed and empty ones dropped, so doubled or trailing commas do no harm.
  EXPECT_EQ(server::parse_list(" a, b,,c ,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(server::parse_list("").empty());
  for (const char* on : {"1", "true", " Yes ", "ON"}) EXPECT_TRUE(server::parse_switch(on, "V")) << on;
  for (const char* off : {"0", "False", "no", "off"}) EXPECT_FALSE(server::parse_switch(off, "V")) << off;
  EXPECT_THROW(server::parse_switch("maybe", "V"), quorlib::ValueError);
  EXPECT_EQ(server::parse_integer(" +42 ", "V"), 42);
  EXPECT_EQ(server::parse_integer("-3", "V"), -3);
  // The whole text must be one integer: trailing letters, fractions and an empty value are
  // refused, and so are twenty nines, which exceed the 64-bit range, instead of being wrapped or
  // clamped.
  for (const char* bad : {"", "4x", "1.5", "99999999999999999999"})
    EXPECT_THROW(server::parse_integer(bad, "V"), quorlib::ValueError) << bad;
}

TEST(Registry, FileIdsAreVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = server::random_file_id();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      // The hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12; the other 32 must be
      // lower-case hex digits.
      if (k == 8 || k == 13 || k == 18 || k == 23)
        EXPECT_EQ(id[k], '-');
      else
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) && !std::isupper(static_cast<unsigned char>(id[k])));
    }
    // Position 14 holds the version digit. Position 19 holds the variant, whose top two bits are
    // 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Registry, BandSelection) {
  using Picks = std::vector<std::pair<std::size_t, std::size_t>>;
  // Negative indices count from the end, so -1 of 3 bands becomes 2. The requested order and the
  // repeats are kept in the result.
  const std::vector<std::int64_t> reorder = {2, 0, -1, 2};
  EXPECT_EQ(server::resolve_band_indices(reorder, 3, 3), (Picks{{2, 2}, {0, 0}, {2, 2}, {2, 2}}));
  // An empty request selects no bands; it does not mean all of them.
  EXPECT_TRUE(server::resolve_band_indices({}, 3, 3).empty());
  // These are the first values outside the accepted range of -3 to 2 on either side.
  for (const std::int64_t bad : {3, -4}) {
    const std::vector<std::int64_t> one = {bad};
    EXPECT_THROW(server::resolve_band_indices(one, 3, 3), quorlib::IndexError) << bad;
  }
  const std::vector<std::int64_t> two = {2};
  // Index 2 fits the count of 3 but not the count of 2, so an index has to fit both.
  EXPECT_THROW(server::resolve_band_indices(two, 3, 2), quorlib::IndexError);
}

// The count is the smaller of the two lengths, and a difference in either direction gives a
// warning, not an error.
TEST(Registry, TimestampsPairWithNormalisedTimes) {
  struct Case {
    std::size_t stamps, t_norms, count;
    const char* warning;  // empty: none
  };
  for (const Case& c : {Case{4, 4, 4, ""}, Case{0, 0, 0, ""},
                        Case{5, 3, 3, "Warning: the container lists 5 timestamps and 3 normalised times; the first 3 are paired"},
                        Case{1, 0, 0, "Warning: the container lists 1 timestamps and 0 normalised times; the first 0 are paired"},
                        Case{2, 6, 2, "Warning: the container lists 2 timestamps and 6 normalised times; the first 2 are paired"}}) {
    const server::TimePairing p = server::pair_times(c.stamps, c.t_norms);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.warning.value_or(""), c.warning);
  }
}

TEST(Registry, SeriesRowsAndTransformSize) {
  // Surplus rows are accepted; too few are refused, since some timestamps would have no row.
  EXPECT_NO_THROW(server::check_series_rows(4, 4));
  EXPECT_NO_THROW(server::check_series_rows(5, 4));
  try {
    server::check_series_rows(2, 4);
    // Unlike FAIL, this records the failure and goes on, so the transform checks below still run.
    ADD_FAILURE();
  } catch (const quorlib::IndexError& e) {
    EXPECT_STREQ(e.what(), "the series has 2 time steps, fewer than the 4 timestamps");
  }
  EXPECT_NO_THROW(server::check_transform_size(6));
  for (std::size_t n : {0, 5}) EXPECT_THROW(server::check_transform_size(n), quorlib::ValueError) << n;
}

TEST(Registry, Bounds) {
  // The transform gives x = 2 * column + 100 and y = -2 * row + 80. With 30 rows and 50 columns,
  // right is 100 + 2 * 50 = 200 and bottom is 80 - 2 * 30 = 20.
  const auto b = server::raster_bounds({2, 0, 100, 0, -2, 80}, 30, 50);
  EXPECT_EQ(b.left, 100.0);
  EXPECT_EQ(b.right, 200.0);
  EXPECT_EQ(b.top, 80.0);
  EXPECT_EQ(b.bottom, 20.0);
  // With a positive row step, y grows downwards, and the edges keep their roles instead of being
  // sorted: top is 0 and bottom is 10.
  const auto up = server::raster_bounds({1, 0, 0, 0, 1, 0}, 10, 10);
  EXPECT_GT(up.bottom, up.top);
  // A rotated grid: the box of its four corners, 130 m on each side for 20 x
  // 20 pixels of steps (1.5, -5) and (-5, -1.5).
  const auto turned = server::raster_bounds({1.5, -5, 1841001.75, -5, -1.5, 1144003.25}, 20, 20);
  // The corner offsets in x are 0, 1.5 * 20 = 30, -5 * 20 = -100 and their sum -70, so the box
  // runs from -100 to 30. In y they are 0, -100, -30 and -130, so the origin is the top.
  EXPECT_EQ(turned.left, 1841001.75 - 100);
  EXPECT_EQ(turned.right, 1841001.75 + 30);
  EXPECT_EQ(turned.bottom, 1144003.25 - 130);
  EXPECT_EQ(turned.top, 1144003.25);
}

TEST(Registry, TakenSlotWaitsForItsLeases) {
  server::SlotMap<int> map;
  map.insert("a", 7);
  auto lease = map.lease("a");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->value(), 7);
  EXPECT_FALSE(map.lease("b"));
  // Taking removes the entry from the map at once, even while a lease is out. New leases and a
  // second take then find nothing, while the slot itself lives on with the caller and the existing
  // lease.
  auto slot = map.take("a");
  ASSERT_TRUE(slot);
  EXPECT_FALSE(map.contains("a"));
  EXPECT_EQ(map.take("a"), nullptr);
  std::atomic<bool> released{false};
  // The flag is set before the lease is dropped, so a wait that returns with the flag still false
  // did not wait for the lease. The sleep gives the main thread time to start waiting first.
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
    lease.reset();
  });
  int polls = 0;
  map.wait_idle(*slot, [&] { ++polls; });
  EXPECT_TRUE(released.load());
  // The wait can end as soon as the lease is gone, while the thread is still finishing, so it must
  // be joined before the locals it refers to are destroyed.
  user.join();
  EXPECT_EQ(slot->value, 7);
}

TEST(Registry, AbandonedWaitLeavesTheSlotToTheCaller) {
  server::SlotMap<int> map;
  map.insert("a", 1);
  auto lease = map.lease("a");
  auto slot = map.take("a");
  // The callback runs while a lease is still out, and what it throws leaves wait_idle; this is how
  // a caller can break off a wait.
  EXPECT_THROW(map.wait_idle(*slot, [] { throw quorlib::RuntimeError("interrupted"); }), quorlib::RuntimeError);
  lease.reset();
  // The abandoned wait did not spoil the slot: once the lease is gone, a second wait on it returns
  // normally.
  map.wait_idle(*slot, [] {});
}

// The registry reads a container of exactly one chunk with the single-chunk
// reader and every other container through the dataset; what is no readable
// container goes to the single-chunk reader, whose load says why.
TEST(Registry, ReaderKindFollowsTheChunkCount) {
  using archive_fixtures::RawEntry;
  archive_fixtures::ScratchDir dir;
  const auto container = [&](const std::string& name, int chunks) {
    std::vector<RawEntry> entries = {RawEntry::stored("meta.json", "{}"), RawEntry::stored("manifest.json", "{}")};
    // The index is appended to three zeros, which keeps the four-digit form for up to ten chunks.
    for (int i = 0; i < chunks; ++i)
      entries.push_back(RawEntry::stored("chunks/t0000_y0000_x000" + std::to_string(i) + ".qrvac", "c"));
    archive_fixtures::write_file(dir / name, archive_fixtures::build_zip(entries));
    return dir / name;
  };
  using quorlib::server::ReaderKind;
  EXPECT_EQ(quorlib::server::reader_kind(container("one.qrva", 1)), ReaderKind::single_chunk);
  EXPECT_EQ(quorlib::server::reader_kind(container("tiled.qrva", 4)), ReaderKind::dataset);
  // A readable container without chunks goes to the dataset reader; zero is not treated like one.
  EXPECT_EQ(quorlib::server::reader_kind(container("empty.qrva", 0)), ReaderKind::dataset);
  archive_fixtures::write_file(dir / "junk.qrva", "not a zip");
  // The last path is the directory itself, which exists but cannot be read as a container.
  for (const std::string& path : {dir / "junk.qrva", dir / "missing.qrva", dir.path()})
    EXPECT_EQ(quorlib::server::reader_kind(path), ReaderKind::single_chunk) << path;
}

// A loaded file is the one served while its path gives the stamp taken at
// the load: device, inode, size and modification time.
TEST(Registry, LoadedFileNoticesAChangeAtItsPath) {
  struct Case {
    const char* name;
    bool there_at_load;
    std::function<void(const std::string&)> change;
    bool changed;
  };
  // The step of a whole second shows even on file systems with coarse time stamps. The access time
  // is written back as it was, and the content is untouched, so size and inode stay the same.
  const auto later_mtime = [](const std::string& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  const std::vector<Case> cases = {
      {"untouched", true, [](const std::string&) {}, false},
      {"rewritten shorter", true, [](const std::string& p) { archive_fixtures::write_file(p, "ab"); }, true},
      {"same size, later mtime", true, later_mtime, true},
      {"renamed over", true,
       [](const std::string& p) {
         // The replacement has the same four bytes. It is written beside the old file before the
         // rename, so both exist at once and must have different inodes.
         archive_fixtures::write_file(p + ".new", "abcd");
         ASSERT_EQ(std::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       true},
      {"removed", true, [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, true},
      {"never there", false, [](const std::string&) {}, false},
      {"there since", false, [](const std::string& p) { archive_fixtures::write_file(p, "abcd"); }, true},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps one case's file from being present at the next one's
    // load.
    archive_fixtures::ScratchDir dir;
    const std::string path = dir / "c.qrva";
    if (c.there_at_load) archive_fixtures::write_file(path, "abcd");
    // The stamp is taken here, before the change is made. A path with no file is accepted too:
    // staying absent counts as unchanged, and a file appearing later counts as a change.
    const server::LoadedFile file(path);
    c.change(path);
    if (c.changed) {
      try {
        file.check_unchanged();
        ADD_FAILURE() << c.name;
      } catch (const quorlib::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), path + " has changed since it was loaded; load it again") << c.name;
      }
    } else {
      EXPECT_NO_THROW(file.check_unchanged()) << c.name;
    }
  }
}
