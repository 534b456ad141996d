/*
 * Limits how often a client may call by keeping, per key, the times of its allowed requests and
 * counting those inside a sliding window. The methods that touch the map first take the lock and
 * then run repair_after_fork, an order any new one must keep. A check discards stale times, then
 * either records the request or works out the wait, and rate_limit_headers turns that decision
 * into response headers.
 */
#include "server/rate_limiter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "common/errors.hpp"

namespace quorlib::server {

std::vector<std::pair<std::string, std::string>> rate_limit_headers(const RateDecision& d) {
  return {{"X-RateLimit-Limit", std::to_string(d.limit)},
          {"X-RateLimit-Remaining", std::to_string(d.remaining)},
          {"Retry-After", std::to_string(d.retry_after)}};
}

double monotonic_seconds() noexcept {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

RateLimiter::RateLimiter(std::int64_t requests, std::int64_t window_seconds)
    : requests_(requests), window_(window_seconds) {
  if (requests < 1) throw ValueError("requests must be positive");
}

std::string RateLimiter::bucket_key(std::string_view api_key, std::string_view client_ip) {
  std::string key;
  key.reserve(api_key.size() + 1 + client_ip.size());
  key.append(api_key).append(1, ':').append(client_ip);
  return key;
}

// A bucket goes when all its times lie strictly below the horizon: with a window of 60 at time
// 100, that is below 40. A time of exactly 40 keeps its bucket here, though check no longer counts
// it.
std::size_t RateLimiter::drop_expired(double now) {
  const double horizon = now - static_cast<double>(window_);
  return std::erase_if(*buckets_, [horizon](const auto& entry) {
    const auto& times = entry.second;
    return std::all_of(times.begin(), times.end(), [horizon](double t) { return t < horizon; });
  });
}

void RateLimiter::repair_after_fork() const {
  if (!mutex_.take_fork_reset()) return;
  // Released and not reset, because running the map's destructor would walk a structure that a
  // thread of the parent may have left half changed.
  [[maybe_unused]] Buckets* inherited = buckets_.release();
  buckets_ = std::make_unique<Buckets>();
  last_sweep_.reset();
}

RateDecision RateLimiter::check(std::string_view key, std::optional<double> at) {
  const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
  repair_after_fork();
  const double now = at ? *at : monotonic_seconds();
  const double window = static_cast<double>(window_);
  const double window_start = now - window;

  // Sweep the other clients' expired buckets once per window (at least a
  // second apart), so memory follows the clients seen recently.
  if (!last_sweep_ || now - *last_sweep_ >= std::max(window, 1.0) || now < *last_sweep_) {
    drop_expired(now);
    last_sweep_ = now;
  }

  // Looked up only after the sweep, which may have erased this key's own bucket.
  auto found = buckets_->find(std::string(key));
  if (found == buckets_->end()) found = buckets_->emplace(std::string(key), std::deque<double>{}).first;
  std::deque<double>& times = found->second;
  // Times are appended under this lock, but a caller-supplied clock need not
  // be ordered; keep only the times inside the window, in their order.
  std::erase_if(times, [window_start](double t) { return !(t > window_start); });

  const auto count = static_cast<std::int64_t>(times.size());
  const std::int64_t remaining = std::max<std::int64_t>(0, requests_ - count);
  if (count >= requests_) {
    const double oldest = *std::min_element(times.begin(), times.end());
    // The wait lasts until the oldest counted time leaves the window. With a limit of 2, a window
    // of 60 and times 10 and 30, a check at 45 gives 25, returned as 26. The added second makes up
    // for the truncation, and the cap keeps the cast and the addition within 64 bits.
    const double wait = std::trunc(oldest + window - now);
    const std::int64_t retry = wait >= 9.0e18 ? INT64_MAX : static_cast<std::int64_t>(wait) + 1;
    return {false, requests_, 0, retry};
  }
  // Refused requests return before this point and leave no time behind, so retrying early does not
  // lengthen the wait.
  times.push_back(now);
  return {true, requests_, remaining - 1, 0};
}

std::size_t RateLimiter::cleanup(std::optional<double> at) {
  const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
  repair_after_fork();
  return drop_expired(at ? *at : monotonic_seconds());
}

std::vector<std::pair<std::string, std::vector<double>>> RateLimiter::buckets() const {
  const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
  repair_after_fork();
  std::vector<std::pair<std::string, std::vector<double>>> out;
  out.reserve(buckets_->size());
  for (const auto& [key, times] : *buckets_) out.emplace_back(key, std::vector<double>(times.begin(), times.end()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorlib::server
