// A cache of loaded chunk models shared by the threads that read through it.
//
// Entries are keyed by the source they came from (a normalised container
// path) and the chunk's id. The least recently used entries go first when
// the cache holds more than its entry limit or more resident bytes than its
// byte limit (the entry just loaded always stays). Values are shared
// pointers: an evicted model stays alive for the readers still using it.
//
// Two threads asking for the same missing entry load it once: the second
// waits for the first one's result (a failed load is not cached; each
// waiter sees its error). Nothing is held locked while a loader runs. The
// lock is a ForkSafeMutex: a child of fork starts with an empty cache (a
// thread of the parent may have been changing it), so its reads load again.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fork_safe_mutex.hpp"

namespace quorlib::dataset {

struct CacheKey {
  std::string source;
  std::array<std::int64_t, 3> id{};
  friend auto operator<=>(const CacheKey&, const CacheKey&) = default;
};

struct CacheLimits {
  std::optional<std::size_t> max_entries;
  std::optional<std::size_t> max_bytes;
};

struct CacheInfo {
  std::size_t entries = 0;
  std::size_t resident_bytes = 0;
  std::size_t loads = 0;
  std::size_t hits = 0;
  std::optional<std::size_t> max_entries;
  std::optional<std::size_t> max_bytes;
};

template <class V>
class LoadCache {
 public:
  using Ptr = std::shared_ptr<const V>;
  using SizeOf = std::function<std::size_t(const V&)>;

  LoadCache(CacheLimits limits, SizeOf size_of) : limits_(limits), size_of_(std::move(size_of)) {}
  LoadCache(const LoadCache&) = delete;
  LoadCache& operator=(const LoadCache&) = delete;

  // The cached value, or loader()'s (called on this thread, unlocked).
  Ptr get_or_load(const CacheKey& key, const std::function<Ptr()>& loader) {
    std::shared_ptr<Pending> pending;
    bool mine = false;
    {
      std::lock_guard lock(mutex_);
      repair_after_fork();
      if (auto it = state_->entries.find(key); it != state_->entries.end()) {
        touch(it->second);
        ++hits_;
        return it->second.value;
      }
      if (auto it = state_->pending.find(key); it != state_->pending.end()) {
        pending = it->second;
      } else {
        pending = std::make_shared<Pending>();
        pending->future = pending->promise.get_future().share();
        state_->pending.emplace(key, pending);
        mine = true;
      }
    }
    if (!mine) return pending->future.get();

    Ptr value;
    try {
      value = loader();
      if (!value) throw std::logic_error("chunk loader returned nothing");
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        repair_after_fork();
        forget_pending(key, pending);
      }
      pending->promise.set_exception(std::current_exception());
      throw;
    }
    {
      std::lock_guard lock(mutex_);
      repair_after_fork();
      ++loads_;
      // Invalidated meanwhile (or dropped by a fork repair): hand the value
      // to the callers without keeping it.
      if (forget_pending(key, pending)) insert(key, value);
    }
    pending->promise.set_value(value);
    return value;
  }

  // The cached value without loading (and without counting a hit).
  Ptr find(const CacheKey& key) {
    std::lock_guard lock(mutex_);
    repair_after_fork();
    auto it = state_->entries.find(key);
    if (it == state_->entries.end()) return nullptr;
    return it->second.value;
  }

  // The removed value (null when there was none). Removes a running load's
  // claim too, so its result is not kept.
  Ptr erase(const CacheKey& key) {
    std::lock_guard lock(mutex_);
    repair_after_fork();
    state_->pending.erase(key);
    auto it = state_->entries.find(key);
    if (it == state_->entries.end()) return nullptr;
    Ptr value = it->second.value;
    drop(it);
    return value;
  }

  // Removes every entry of `source`; returns how many were resident.
  std::size_t erase_source(std::string_view source) {
    std::lock_guard lock(mutex_);
    repair_after_fork();
    std::erase_if(state_->pending, [&](const auto& kv) { return kv.first.source == source; });
    std::size_t n = 0;
    for (auto it = state_->entries.begin(); it != state_->entries.end();) {
      if (it->first.source == source) {
        auto next = std::next(it);
        drop(it);
        it = next;
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // Keys of `source` from the least to the most recently used.
  std::vector<CacheKey> keys(std::string_view source) const {
    std::lock_guard lock(mutex_);
    repair_after_fork();
    std::vector<CacheKey> out;
    for (const CacheKey& k : state_->lru)
      if (k.source == source) out.push_back(k);
    return out;
  }

  // Resident entries and bytes of `source`.
  std::pair<std::size_t, std::size_t> usage(std::string_view source) const {
    std::lock_guard lock(mutex_);
    repair_after_fork();
    std::size_t n = 0, bytes = 0;
    for (const auto& [k, e] : state_->entries)
      if (k.source == source) ++n, bytes += e.bytes;
    return {n, bytes};
  }

  // New entry limit; returns the number of entries released to meet it.
  std::size_t set_max_entries(std::optional<std::size_t> n) {
    std::lock_guard lock(mutex_);
    repair_after_fork();
    limits_.max_entries = n;
    return evict(nullptr);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    repair_after_fork();
    state_->entries.clear();
    state_->lru.clear();
    state_->pending.clear();
    state_->bytes = 0;
  }

  CacheInfo info() const {
    std::lock_guard lock(mutex_);
    repair_after_fork();
    return {state_->entries.size(), state_->bytes, loads_, hits_, limits_.max_entries, limits_.max_bytes};
  }

 private:
  struct Pending {
    std::promise<Ptr> promise;
    std::shared_future<Ptr> future;
  };
  struct Entry {
    Ptr value;
    std::size_t bytes = 0;
    typename std::list<CacheKey>::iterator lru;
  };
  using EntryMap = std::map<CacheKey, Entry>;

  // In a child of fork, another thread of the parent may have been inside
  // a locked section, changing the entries, the order or the claims: the
  // child forgets the inherited state without touching it (nor destroying
  // it) and starts empty. Call with the lock held.
  void repair_after_fork() const {
    if (!mutex_.take_fork_reset()) return;
    [[maybe_unused]] State* inherited = state_.release();
    state_ = std::make_unique<State>();
  }

  // True when `pending` still held the key's claim (now released).
  bool forget_pending(const CacheKey& key, const std::shared_ptr<Pending>& pending) {
    auto it = state_->pending.find(key);
    if (it == state_->pending.end() || it->second != pending) return false;
    state_->pending.erase(it);
    return true;
  }

  void touch(Entry& e) { state_->lru.splice(state_->lru.end(), state_->lru, e.lru); }

  void drop(typename EntryMap::iterator it) {
    state_->bytes -= it->second.bytes;
    state_->lru.erase(it->second.lru);
    state_->entries.erase(it);
  }

  void insert(const CacheKey& key, const Ptr& value) {
    if (auto old = state_->entries.find(key); old != state_->entries.end()) drop(old);
    const std::size_t bytes = size_of_ ? size_of_(*value) : 0;
    state_->lru.push_back(key);
    state_->entries.emplace(key, Entry{value, bytes, std::prev(state_->lru.end())});
    state_->bytes += bytes;
    evict(&key);
  }

  bool over_limit() const {
    return (limits_.max_entries && state_->entries.size() > *limits_.max_entries) ||
           (limits_.max_bytes && state_->bytes > *limits_.max_bytes);
  }

  // Releases least recently used entries (never `keep`) until within limits.
  std::size_t evict(const CacheKey* keep) {
    std::size_t released = 0;
    auto it = state_->lru.begin();
    while (over_limit() && it != state_->lru.end()) {
      if (keep && *it == *keep) {
        ++it;
        continue;
      }
      const CacheKey victim = *it++;
      drop(state_->entries.find(victim));
      ++released;
    }
    return released;
  }

  // What the lock guards and a fork may leave half-changed.
  struct State {
    EntryMap entries;
    std::list<CacheKey> lru;
    std::map<CacheKey, std::shared_ptr<Pending>> pending;
    std::size_t bytes = 0;
  };

  mutable threads::ForkSafeMutex mutex_;
  CacheLimits limits_;
  SizeOf size_of_;
  mutable std::unique_ptr<State> state_ = std::make_unique<State>();
  std::size_t loads_ = 0;
  std::size_t hits_ = 0;
};

}  // namespace quorlib::dataset
