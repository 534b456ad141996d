// The loaded-container registry's policy: file ids, the slots that keep a
// value alive while callers use it, band selection and bounds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/fork_safe_mutex.hpp"
#include "common/grid_transform.hpp"

namespace quorlib::server {

// A random version-4 UUID from the operating system's random source, in its
// canonical 36-character lower-case text form.
std::string random_file_id();

// Which reader serves the file at `path`: the single-chunk reader for a
// container of exactly one chunk, and for anything that is no readable
// container (its own load then tells why); the multi-chunk dataset for
// every other container (a tiled container, one without chunks).
enum class ReaderKind { single_chunk, dataset };
ReaderKind reader_kind(const std::string& path);

// The "file_path" of a loaded file's metadata where its reader records no
// "source_path": the single-chunk reader records the path it loaded, the
// multi-chunk dataset none, so for a dataset it is the path it was opened
// from; nothing for a single-chunk reader that records none.
std::optional<std::string> unrecorded_file_path(ReaderKind kind, const std::string& loaded_path);

// The file a loaded id serves, as it stood when its load began: its device,
// inode, size and modification time. A reader keeps what it loaded (a
// single-chunk container whole, a tiled one's directory), so a file
// rewritten in place or replaced by another since (renamed over, a link
// pointed elsewhere, removed) is no longer the file it serves.
class LoadedFile {
 public:
  struct Stamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  // Stamps the file at `path` (a relative path counts from the working folder
  // of this moment); where no file can be looked at, the stamp is that none
  // is there.
  explicit LoadedFile(const std::string& path);
  // ValueError "<path> has changed since it was loaded; load it again" unless
  // the path still gives the stamp taken; one stat(2).
  void check_unchanged() const;

 private:
  std::string shown_;  // the path as given, for the message
  std::string path_;   // the path made absolute
  std::optional<Stamp> stamp_;
};

// A band selection as (series column, band entry) positions: each index
// counts from the end when negative. An index outside [-n, n) of either the
// series' `columns` or the `bands` entries is an IndexError.
std::vector<std::pair<std::size_t, std::size_t>> resolve_band_indices(std::span<const std::int64_t> indices, std::size_t columns,
                                              std::size_t bands);

// Map bounds of a raster of `height` x `width` pixels under its affine
// transform (a, b, c, d, e, f), as grid_bounds gives them: a grid along the
// axes keeps its edges unreordered (a positive y step gives a bottom greater
// than the top), a rotated one has the box around its four corners.
struct Bounds {
  double left, bottom, right, top;
};
Bounds raster_bounds(const AffineCoefficients& transform, double height, double width) noexcept;
// ValueError "transform must hold six coefficients" for a shorter transform.
void check_transform_size(std::size_t coefficients);

// IndexError unless a pixel series has a row for every stored timestamp.
void check_series_rows(std::size_t rows, std::size_t timestamps);

// The (timestamp, normalised time) pairs a container's metadata lists: as
// many as the shorter list holds, with a warning when the lists differ.
struct TimePairing {
  std::size_t count = 0;
  std::optional<std::string> warning;
};
TimePairing pair_times(std::size_t timestamps, std::size_t t_norms);

// Values by id, each access under one short lock. A lease keeps its value's
// slot alive and counted as in use; `take` removes a slot from the map and
// `wait_idle` then waits for its leases to end, so the value is never
// released while a caller still uses it. Nothing here calls back into the
// values: copies of T are made and dropped by the caller's thread, and the
// slot itself is destroyed where the last shared_ptr to it goes.
template <class T>
class SlotMap {
 public:
  struct Slot {
    explicit Slot(T v) : value(std::move(v)) {}
    T value;
    std::size_t users = 0;  // guarded by the map's lock
  };
  using SlotPtr = std::shared_ptr<Slot>;

  class Lease {
   public:
    Lease(SlotMap* owner, SlotPtr slot) : owner_(owner), slot_(std::move(slot)) {}
    Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), slot_(std::move(o.slot_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_ != nullptr && slot_) owner_->release(*slot_);
    }
    const T& value() const noexcept { return slot_->value; }

   private:
    SlotMap* owner_;
    SlotPtr slot_;
  };

  void insert(const std::string& id, T value) {
    auto slot = std::make_shared<Slot>(std::move(value));
    SlotPtr replaced;
    {
      const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
      SlotPtr& place = slots_[id];
      replaced = std::exchange(place, std::move(slot));
    }
  }

  // A copy of the value, or nothing.
  std::optional<T> get(const std::string& id) const {
    const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
    const auto it = slots_.find(id);
    if (it == slots_.end()) return std::nullopt;
    return it->second->value;
  }

  std::optional<Lease> lease(const std::string& id) {
    const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
    const auto it = slots_.find(id);
    if (it == slots_.end()) return std::nullopt;
    ++it->second->users;
    return std::optional<Lease>(std::in_place, this, it->second);
  }

  // Removes the slot of `id` and hands it over (null when there is none).
  SlotPtr take(const std::string& id) {
    const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
    const auto it = slots_.find(id);
    if (it == slots_.end()) return nullptr;
    SlotPtr slot = std::move(it->second);
    slots_.erase(it);
    return slot;
  }

  // Blocks until no lease of `slot` is left. `poll` runs between waits of a
  // tenth of a second (without the lock) and may throw to abandon the wait.
  void wait_idle(const Slot& slot, const std::function<void()>& poll) {
    std::unique_lock<threads::ForkSafeMutex> lock(mutex_);
    while (slot.users != 0) {
      if (idle_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout && slot.users != 0) {
        lock.unlock();
        poll();
        lock.lock();
      }
    }
  }

  bool contains(const std::string& id) const {
    const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
    return slots_.contains(id);
  }
  std::size_t size() const {
    const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
    return slots_.size();
  }
  std::vector<std::string> ids() const {
    const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
    std::vector<std::string> out;
    out.reserve(slots_.size());
    for (const auto& entry : slots_) out.push_back(entry.first);
    return out;
  }
  // Copies of every id and value.
  std::vector<std::pair<std::string, T>> entries() const {
    const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
    std::vector<std::pair<std::string, T>> out;
    out.reserve(slots_.size());
    for (const auto& [id, slot] : slots_) out.emplace_back(id, slot->value);
    return out;
  }

 private:
  void release(Slot& slot) {
    {
      const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
      --slot.users;
    }
    idle_.notify_all();
  }

  mutable threads::ForkSafeMutex mutex_;
  std::condition_variable_any idle_;
  std::map<std::string, SlotPtr> slots_;  // guarded by mutex_
};

}  // namespace quorlib::server
