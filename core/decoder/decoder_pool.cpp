/*
 * Chooses which of the caller's slots serves a request and keeps the counters and the recency
 * clock behind that choice. choose compares the config and last_used values that decoder_built and
 * upload_completed leave in the slots, so those calls shape later choices. Clock and counters
 * belong to the pool, while slot state stays in structs the caller owns.
 */
#include "decoder/decoder_pool.hpp"

#include <limits>

#include "common/errors.hpp"

namespace quorlib::decoder {

std::span<const CounterField> pool_counter_fields() noexcept {
  static constexpr CounterField fields[] = {
      {"hits", &PoolCounters::hits},
      {"uploads", &PoolCounters::uploads},
      {"quantized_uploads", &PoolCounters::quantized_uploads},
      {"quantized_fallbacks", &PoolCounters::quantized_fallbacks},
      {"uploaded_bytes", &PoolCounters::uploaded_bytes},
      {"evictions", &PoolCounters::evictions},
      {"decoder_rebuilds", &PoolCounters::decoder_rebuilds},
  };
  return fields;
}

std::span<const DecoderReport> decoder_reports() noexcept {
  static constexpr DecoderReport reports[] = {
      {"weight_buffer_count", false},       {"cache_allocation_count", false}, {"cooperative_decode_enabled", true},
      {"fused_decode_enabled", true},       {"fused_decode_min_batch", false},
  };
  return reports;
}
namespace {

// Counters only grow; a sum beyond 64 bits stays at the largest value.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  // An addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

DecoderPool::DecoderPool(std::int64_t max_slots) : max_slots_(max_slots) {
  if (max_slots < 1) throw ValueError("max_slots must be positive");
}

std::int64_t DecoderPool::new_owner() noexcept { return ++next_owner_; }

void DecoderPool::touch(PoolSlot& slot) noexcept { slot.last_used = ++clock_; }

PoolChoice DecoderPool::choose(std::span<PoolSlot* const> slots, std::string_view config,
                               const std::function<bool(std::size_t)>& owner_matches) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // The owned flag is not consulted, so owner_matches alone decides whether a released slot can
    // still hit.
    if (owner_matches(i) && slots[i]->config == config) {
      ++counters_.hits;
      touch(*slots[i]);
      return {PoolChoice::Action::hit, i, false};
    }
  }
  // The constructor guarantees max_slots_ >= 1, so the cast keeps its value and the search below
  // has at least one slot to look at.
  if (static_cast<std::uint64_t>(slots.size()) < static_cast<std::uint64_t>(max_slots_))
    return {PoolChoice::Action::new_slot, slots.size(), true};
  std::size_t oldest = 0;
  // The strict comparison keeps the earliest slot among equals: last_used values 5, 3, 3 select
  // index 1.
  for (std::size_t i = 1; i < slots.size(); ++i)
    if (slots[i]->last_used < slots[oldest]->last_used) oldest = i;
  PoolSlot& slot = *slots[oldest];
  if (slot.owned) ++counters_.evictions;
  return {PoolChoice::Action::take_over, oldest, slot.config != config};
}

void DecoderPool::decoder_built(PoolSlot& slot, std::string_view config) {
  slot.config = std::string(config);
  ++counters_.decoder_rebuilds;
}

void DecoderPool::upload_completed(PoolSlot& slot, const UploadRecord& upload) noexcept {
  // A packed payload sent as float32 counts as a fallback and as an upload; weights that were
  // never packed count as an upload only.
  if (upload.packed_used)
    ++counters_.quantized_uploads;
  else if (upload.packed_given)
    ++counters_.quantized_fallbacks;
  counters_.uploaded_bytes = saturating_add(counters_.uploaded_bytes, upload.bytes_sent);
  slot.owned = true;
  slot.weight_count = upload.weight_count;
  slot.weight_bytes = upload.weight_bytes;
  ++counters_.uploads;
  touch(slot);
}

std::int64_t DecoderPool::resident_weight_bytes(std::span<PoolSlot* const> slots) noexcept {
  std::int64_t total = 0;
  for (const PoolSlot* slot : slots) total = saturating_add(total, slot->weight_bytes);
  return total;
}

}  // namespace quorlib::decoder
