// A sliding-window request limiter shared by every request thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fork_safe_mutex.hpp"

namespace quorlib::server {

// The outcome of one check: whether the request may proceed, the limit, the
// requests still allowed in the window after this one, and the whole seconds
// a refused client should wait.
struct RateDecision {
  bool allowed = false;
  std::int64_t limit = 0;
  std::int64_t remaining = 0;
  std::int64_t retry_after = 0;
};

// The headers of a refusal for too many requests, in their order:
// X-RateLimit-Limit, X-RateLimit-Remaining, Retry-After.
std::vector<std::pair<std::string, std::string>> rate_limit_headers(const RateDecision& decision);

// Seconds on the monotonic clock.
double monotonic_seconds() noexcept;

// Counts each client's requests over the last `window_seconds` seconds and
// refuses a request once `requests` of them fall in the window. A bucket
// holds the times of its client's allowed requests, oldest first, and never
// more than `requests` of them. One lock guards all buckets for the whole of
// each check and each cleanup.
class RateLimiter {
 public:
  // requests below 1 is a ValueError.
  RateLimiter(std::int64_t requests, std::int64_t window_seconds);

  std::int64_t requests() const noexcept { return requests_; }
  std::int64_t window_seconds() const noexcept { return window_; }

  // "<api_key>:<client_ip>"
  static std::string bucket_key(std::string_view api_key, std::string_view client_ip);

  // Checks (and, when allowed, records) one request of the client `key` at
  // time `now`, or at the monotonic clock's time read under the lock. Expired
  // buckets are dropped at most once per window as a side effect; that never
  // changes a result, since their times no longer count.
  RateDecision check(std::string_view key, std::optional<double> now = std::nullopt);

  // Removes the buckets whose every time is older than now - window (an
  // empty bucket counts as expired) and returns how many went.
  std::size_t cleanup(std::optional<double> now = std::nullopt);

  // A copy of the buckets, for inspection.
  std::vector<std::pair<std::string, std::vector<double>>> buckets() const;

 private:
  std::size_t drop_expired(double now);  // with the lock held
  // In a child of fork another thread of the parent may have been changing
  // the buckets: the child forgets them without touching them and starts
  // empty. With the lock held.
  void repair_after_fork() const;

  using Buckets = std::unordered_map<std::string, std::deque<double>>;

  std::int64_t requests_;
  std::int64_t window_;
  mutable threads::ForkSafeMutex mutex_;
  mutable std::unique_ptr<Buckets> buckets_ = std::make_unique<Buckets>();  // guarded by mutex_
  mutable std::optional<double> last_sweep_;                                // guarded by mutex_
};

}  // namespace quorlib::server
