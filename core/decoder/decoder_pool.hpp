// The bookkeeping of a bounded pool of device decoders shared by many readers:
// which slot serves an owner's model, which slot a newcomer takes over (the
// least recently used one), when a slot's decoder must be rebuilt, and the
// counters. The decoders, the owner keys (any values compared by equality)
// and the weights stay with the caller, who builds decoders and uploads
// weights between the steps below:
//
//   choice = pool.choose(slots, config, owner_matches)   hit, new slot or take-over
//   new slot or rebuild:  build the decoder, then pool.decoder_built(slot, config)
//   pool.release(slot)                                    before the weights are made
//   materialise and upload the weights
//   pool.upload_completed(slot, record)                   counters, recency
//
// A step that fails leaves the state the previous steps made: a failed build
// adds no slot and counts nothing (a take-over's eviction is already counted),
// a failed upload leaves the slot owned by nobody with its earlier counts and
// recency. Not thread-safe: the caller holds the pool's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quorlib::decoder {

// One slot's state, next to the caller's decoder and owner key.
struct PoolSlot {
  std::string config;           // configuration text the slot's decoder was built from
  bool owned = false;           // the decoder holds some owner's completed upload
  std::int64_t last_used = 0;   // pool clock at the last hit or completed upload
  std::int64_t weight_count = 0;
  std::int64_t weight_bytes = 0;  // float32 size of those weights, whatever form was sent
};

struct PoolChoice {
  enum class Action { hit, new_slot, take_over };
  Action action = Action::hit;
  std::size_t index = 0;  // hit, take_over: the slot in creation order
  bool rebuild = false;   // take_over: the slot's configuration differs, its decoder must be rebuilt
};

// One completed upload.
struct UploadRecord {
  std::int64_t weight_count = 0;
  bool packed_used = false;   // the packed path took the weights
  bool packed_given = false;  // the weights were packed (a float32 upload of them is a fallback)
  std::int64_t bytes_sent = 0;
  std::int64_t weight_bytes = 0;
};

struct PoolCounters {
  std::int64_t hits = 0;
  std::int64_t uploads = 0;
  std::int64_t quantized_uploads = 0;
  std::int64_t quantized_fallbacks = 0;
  std::int64_t uploaded_bytes = 0;
  std::int64_t evictions = 0;
  std::int64_t decoder_rebuilds = 0;
};

// The counters by name, in the order a pool's cache information lists them.
struct CounterField {
  std::string_view name;
  std::int64_t PoolCounters::*member;
};
std::span<const CounterField> pool_counter_fields() noexcept;

// What a device decoder reports of itself, by attribute name: a count (0 when
// the decoder has none) or a flag (false when it has none), in the order a
// pool's owner information lists them.
struct DecoderReport {
  const char* name;
  bool flag;
};
std::span<const DecoderReport> decoder_reports() noexcept;

class DecoderPool {
 public:
  // Throws ValueError "max_slots must be positive" for max_slots < 1.
  explicit DecoderPool(std::int64_t max_slots);

  std::int64_t max_slots() const noexcept { return max_slots_; }
  std::int64_t clock() const noexcept { return clock_; }
  std::int64_t last_owner() const noexcept { return next_owner_; }
  const PoolCounters& counters() const noexcept { return counters_; }

  // The next owner id: 1, 2, ...; never reused.
  std::int64_t new_owner() noexcept;
  // Marks a slot as just used.
  void touch(PoolSlot& slot) noexcept;

  // Where a request for (owner, config) goes. slots are in creation order;
  // owner_matches(i) tells whether slot i's owner key equals the requested
  // one. The first slot whose owner and configuration both match is a hit
  // (counted, touched). Otherwise a new slot while there are fewer than
  // max_slots, else a take-over of the slot with the smallest last_used (the
  // first among equals), counted as an eviction when it was owned.
  PoolChoice choose(std::span<PoolSlot* const> slots, std::string_view config,
                    const std::function<bool(std::size_t)>& owner_matches);
  // A decoder was built for the slot from config.
  void decoder_built(PoolSlot& slot, std::string_view config);
  // The slot is about to receive new weights: it is owned by nobody until they arrive.
  static void release(PoolSlot& slot) noexcept { slot.owned = false; }
  // The weights reached the slot's decoder.
  void upload_completed(PoolSlot& slot, const UploadRecord& upload) noexcept;

  // Sum of weight_bytes over the slots, owned or not.
  static std::int64_t resident_weight_bytes(std::span<PoolSlot* const> slots) noexcept;

 private:
  std::int64_t max_slots_;
  std::int64_t clock_ = 0;
  std::int64_t next_owner_ = 0;
  PoolCounters counters_;
};

}  // namespace quorlib::decoder
