// The decoder pool's bookkeeping (hit search, least-recently-used take-over,
// rebuild decisions, counters) and the field decoder's device routing (when a
// WGPU instance switches to the CPU, what it keeps of its weights).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "decoder/decoder_pool.hpp"
#include "decoder/field_route.hpp"

namespace dec = quorlib::decoder;
using Action = dec::PoolChoice::Action;

namespace {

// A pool with its slots and their owners, driven through the steps a binding makes.
struct Harness {
  // The pool only decides and counts; the harness owns the slots and passes pointers to them on
  // each call.
  dec::DecoderPool pool;
  std::vector<dec::PoolSlot> slots;  // reserved: pointers stay valid
  // Parallel to slots, with the same index. An empty entry marks a slot with no completed upload,
  // and it never equals an owner's name, so such a slot cannot be a hit.
  std::vector<std::optional<std::string>> owners;

  // The reservation covers 16 slots. A seventeenth would reallocate the vector and leave earlier
  // slot pointers dangling, so a test with a larger bound must raise it.
  explicit Harness(std::int64_t max_slots) : pool(max_slots) { slots.reserve(16); }

  // Pointers are in creation order, which makes the index in a PoolChoice usable directly on slots
  // and owners.
  std::vector<dec::PoolSlot*> states() {
    std::vector<dec::PoolSlot*> out;
    for (auto& s : slots) out.push_back(&s);
    return out;
  }

  // Not a pure query: the pool already counts a hit, advances its clock or counts an eviction in
  // here. Calling it twice for one request would distort the counters.
  dec::PoolChoice choose(const std::string& owner, const std::string& config) {
    const auto st = states();
    return pool.choose(st, config, [&](std::size_t i) { return owners[i] == owner; });
  }

  // A complete acquisition; returns the choice made.
  dec::PoolChoice acquire(const std::string& owner, const std::string& config, std::int64_t count = 10,
                          bool packed_given = false, bool packed_used = false) {
    const dec::PoolChoice c = choose(owner, config);
    // A hit needs no further step, since choose has already counted it and touched the slot.
    if (c.action == Action::hit) return c;
    // Both vectors grow together, so that c.index, the old size, is valid in each.
    if (c.action == Action::new_slot) {
      slots.emplace_back();
      owners.emplace_back();
    }
    dec::PoolSlot& slot = slots[c.index];
    // Building comes before release, so a build that fails leaves the slot with its previous owner
    // and weights.
    if (c.rebuild) pool.decoder_built(slot, config);
    // The old owner is dropped before the upload starts. If that upload failed, the slot would
    // stay unowned instead of passing half-replaced weights off as the old ones.
    dec::DecoderPool::release(slot);
    owners[c.index].reset();
    dec::UploadRecord up;
    up.weight_count = count;
    up.packed_given = packed_given;
    up.packed_used = packed_used;
    // A packed upload is modelled as one byte per weight, a float32 one as four. weight_bytes is
    // the expanded size in both cases: 8 weights send 8 or 32 bytes but occupy 32.
    up.bytes_sent = packed_used ? count : 4 * count;
    up.weight_bytes = 4 * count;
    pool.upload_completed(slot, up);
    // The name is recorded last, once the upload is complete, so a later request can match it.
    owners[c.index] = owner;
    return c;
  }
};

}  // namespace

TEST(DecoderPool, RefusesABoundBelowOne) {
  for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{INT64_MIN}}) {
    // A try block instead of EXPECT_THROW, because the message is part of what is checked.
    try {
      dec::DecoderPool pool(bad);
      FAIL() << bad;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "max_slots must be positive");
    }
  }
}

TEST(DecoderPool, OwnerIdsCountFromOne) {
  dec::DecoderPool pool(1);
  // Zero means no id has been handed out yet, so it is never a real owner's id.
  EXPECT_EQ(pool.last_owner(), 0);
  EXPECT_EQ(pool.new_owner(), 1);
  EXPECT_EQ(pool.new_owner(), 2);
  EXPECT_EQ(pool.last_owner(), 2);
}

TEST(DecoderPool, HitNeedsOwnerAndConfiguration) {
  Harness h(2);
  EXPECT_EQ(h.acquire("A", "c1").action, Action::new_slot);
  const std::int64_t clock = h.pool.clock();
  const dec::PoolChoice hit = h.acquire("A", "c1");
  EXPECT_EQ(hit.action, Action::hit);
  EXPECT_EQ(h.pool.clock(), clock + 1);  // a hit touches
  EXPECT_EQ(h.slots[0].last_used, h.pool.clock());
  // The bound of 2 leaves room, so the miss creates a second slot and the one for "c1" stays.
  EXPECT_EQ(h.acquire("A", "c2").action, Action::new_slot);  // same owner, other text: a miss
  const auto& c = h.pool.counters();
  EXPECT_EQ(c.hits, 1);
  EXPECT_EQ(c.uploads, 2);
  // The first build of a new slot counts as a rebuild too, hence 2 with no slot ever taken over.
  EXPECT_EQ(c.decoder_rebuilds, 2);
}

// Requests are played in order against a pool of one slot; the numbers are the counter totals
// afterwards.
struct TakeOverCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> requests;  // (owner, config)
  std::int64_t uploads, evictions, rebuilds, hits;
};

class DecoderPoolOneSlot : public ::testing::TestWithParam<TakeOverCase> {};

TEST_P(DecoderPoolOneSlot, Counts) {
  const TakeOverCase& t = GetParam();
  Harness h(1);
  for (auto [owner, config] : t.requests) h.acquire(owner, config);
  const auto& c = h.pool.counters();
  EXPECT_EQ(c.uploads, t.uploads);
  EXPECT_EQ(c.evictions, t.evictions);
  EXPECT_EQ(c.decoder_rebuilds, t.rebuilds);
  EXPECT_EQ(c.hits, t.hits);
  EXPECT_EQ(h.slots.size(), 1u);
}

// With one slot, A, B, A uploads three times and evicts twice. Under the same text the decoder is
// built once and reused; with c, d, c it is built three times. Repeating A uploads once and then
// hits twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderPoolOneSlot,
    ::testing::Values(TakeOverCase{"same_text", {{"A", "c"}, {"B", "c"}, {"A", "c"}}, 3, 2, 1, 0},
                      TakeOverCase{"other_text", {{"A", "c"}, {"B", "d"}, {"A", "c"}}, 3, 2, 3, 0},
                      TakeOverCase{"repeat", {{"A", "c"}, {"A", "c"}, {"A", "c"}}, 1, 0, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecoderPool, CountersAndDecoderReportsByName) {
  // Distinct values in declaration order, so a name tied to the wrong member shows up as a wrong
  // number.
  const dec::PoolCounters c{1, 2, 3, 4, 5, 6, 7};
  std::vector<std::pair<std::string, std::int64_t>> named;
  for (const auto& f : dec::pool_counter_fields()) named.emplace_back(f.name, c.*f.member);
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"hits", 1}, {"uploads", 2}, {"quantized_uploads", 3}, {"quantized_fallbacks", 4},
                       {"uploaded_bytes", 5}, {"evictions", 6}, {"decoder_rebuilds", 7}}));
  std::vector<std::pair<std::string, bool>> reports;
  // The flag is true just for the two "enabled" reports and false for the numeric ones.
  for (const auto& r : dec::decoder_reports()) reports.emplace_back(r.name, r.flag);
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, bool>>{{"weight_buffer_count", false},
                                                                {"cache_allocation_count", false},
                                                                {"cooperative_decode_enabled", true},
                                                                {"fused_decode_enabled", true},
                                                                {"fused_decode_min_batch", false}}));
}

TEST(DecoderPool, TakesOverTheLeastRecentlyUsed) {
  Harness h(2);
  h.acquire("A", "c");
  h.acquire("B", "c");
  h.acquire("A", "c");  // hit: B is now the oldest
  const dec::PoolChoice c = h.acquire("C", "c");
  EXPECT_EQ(c.action, Action::take_over);
  EXPECT_EQ(c.index, 1u);
  // The slot taken from B was built from the same text, so only its weights are replaced.
  EXPECT_FALSE(c.rebuild);
  EXPECT_EQ(h.owners[0], "A");
  EXPECT_EQ(h.owners[1], "C");
  // Taking over a slot touches it, so C's slot is now the newest and A's would be next to go.
  EXPECT_LT(h.slots[0].last_used, h.slots[1].last_used);
}

TEST(DecoderPool, UnfinishedSlotsAreTakenOverFirstWithoutEviction) {
  Harness h(3);
  h.acquire("A", "c");
  // Two slots whose uploads failed: created, released, never completed.
  for (int i = 0; i < 2; ++i) {
    const dec::PoolChoice c = h.choose("X", "c");
    ASSERT_EQ(c.action, Action::new_slot);
    h.slots.emplace_back();
    h.owners.emplace_back();
    h.pool.decoder_built(h.slots.back(), "c");
    dec::DecoderPool::release(h.slots.back());
  }
  // Only A's upload completed; the failed ones are not counted.
  EXPECT_EQ(h.pool.counters().uploads, 1);
  const dec::PoolChoice c = h.choose("B", "c");
  EXPECT_EQ(c.action, Action::take_over);
  EXPECT_EQ(c.index, 1u);  // last_used 0, the first created among equals
  // Nobody owned the slot, so reusing it displaces no one and is not an eviction.
  EXPECT_EQ(h.pool.counters().evictions, 0);
}

TEST(DecoderPool, AFailedRebuildKeepsTheOwnerButCountsTheEviction) {
  Harness h(1);
  h.acquire("A", "c");
  // The eviction is counted at the moment of choosing, before the build is tried, which is why the
  // count stands even though B never gets the slot.
  const dec::PoolChoice c = h.choose("B", "d");
  EXPECT_EQ(c.action, Action::take_over);
  EXPECT_TRUE(c.rebuild);
  // The build fails here: nothing else happens to the slot.
  EXPECT_EQ(h.pool.counters().evictions, 1);
  // This one is A's original build; a rebuild is counted only when decoder_built is called.
  EXPECT_EQ(h.pool.counters().decoder_rebuilds, 1);
  EXPECT_TRUE(h.slots[0].owned);
  EXPECT_EQ(h.slots[0].config, "c");
}

// All three hold 8 weights. Given and used counts as a quantized upload, given but not used as a
// fallback, and not given as neither.
TEST(DecoderPool, PackedUploadsAndFallbacks) {
  Harness h(3);
  h.acquire("A", "c", 8, /*packed_given=*/true, /*packed_used=*/true);
  h.acquire("B", "c", 8, /*packed_given=*/true, /*packed_used=*/false);
  h.acquire("C", "c", 8);
  const auto& c = h.pool.counters();
  EXPECT_EQ(c.quantized_uploads, 1);
  EXPECT_EQ(c.quantized_fallbacks, 1);
  EXPECT_EQ(c.uploaded_bytes, 8 + 32 + 32);
  // Resident size counts the expanded weights, 32 bytes per slot, however few bytes were sent.
  EXPECT_EQ(dec::DecoderPool::resident_weight_bytes(h.states()), 3 * 32);
  EXPECT_EQ(h.slots[0].weight_count, 8);
}

// The requested device and the installed one are separate, because an instance asked for on WGPU
// may end up running on the CPU.
struct RouteCase {
  const char* requested;
  bool has_pool;
  const char* installed;  // the decoder the instance runs on after construction
  bool pooled, switches, keeps;
};

class FieldRouteCases : public ::testing::TestWithParam<RouteCase> {};

TEST_P(FieldRouteCases, Decisions) {
  const RouteCase& c = GetParam();
  dec::FieldRoute route(c.requested, c.has_pool);
  route.install(c.installed);
  EXPECT_EQ(route.pooled(c.has_pool), c.pooled);
  EXPECT_EQ(route.switches_on_upload_failure(), c.switches);
  // Passing true gives the same answer as the switch decision; passing false rules out a retry in
  // every case.
  EXPECT_EQ(route.retries_on_cpu(true), c.switches);
  EXPECT_FALSE(route.retries_on_cpu(false));
  EXPECT_EQ(route.keeps_weights(), c.keeps);
  EXPECT_EQ(route.last_device, c.installed);
}

// Switching needs WGPU to be installed at the moment, so it turns false once the CPU has taken
// over. Keeping weights follows the requested device and stays true after the switch. Pooling
// needs both a pool and an installed WGPU decoder.
INSTANTIATE_TEST_SUITE_P(Cases, FieldRouteCases,
                         ::testing::Values(RouteCase{"cpu", false, "cpu", false, false, false},
                                           RouteCase{"cuda", false, "cuda", false, false, false},
                                           RouteCase{"wgpu", false, "wgpu", false, true, true},
                                           RouteCase{"wgpu", false, "cpu", false, false, true},  // switched
                                           RouteCase{"wgpu", true, "wgpu", true, true, true},
                                           RouteCase{"wgpu", true, "cpu", false, false, true}));

TEST(FieldRoute, ChecksDeviceAndPool) {
  for (const char* ok : {"cpu", "wgpu", "cuda"}) EXPECT_NO_THROW(dec::check_device(ok));
  // Names must match exactly: other case, a leading space and the empty string are refused.
  for (const char* bad : {"gpu", "CPU", " cpu", ""}) {
    try {
      dec::check_device(bad);
      FAIL() << bad;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "native device must be 'cpu', 'wgpu', or 'cuda'");
    }
  }
  // A pool is refused for a CPU route and accepted for a WGPU one.
  EXPECT_THROW(dec::FieldRoute("cpu", true), quorlib::ValueError);
  EXPECT_NO_THROW(dec::FieldRoute("wgpu", true));
}

TEST(FieldRoute, GenerationsAndQueries) {
  dec::FieldRoute route("wgpu", true);
  EXPECT_EQ(route.generation, 0);
  // The counter is advanced first and then returned, so the first generation handed out is 1 and 0
  // stays the initial state.
  EXPECT_EQ(route.next_generation(), 1);
  EXPECT_EQ(route.next_generation(), 2);
  route.install("cpu");
  // A pooled query reports "wgpu" even though the CPU is installed on this route; the plain query
  // that follows reports the installed device again.
  route.pooled_query();
  EXPECT_EQ(route.last_device, "wgpu");
  route.query();
  EXPECT_EQ(route.last_device, "cpu");
  // Of the combinations checked, only true with false asks for a private copy; the other two keep
  // the weights as given.
  EXPECT_EQ(dec::kept_weights(true, false), dec::KeptWeights::private_copy);
  EXPECT_EQ(dec::kept_weights(true, true), dec::KeptWeights::as_given);
  EXPECT_EQ(dec::kept_weights(false, false), dec::KeptWeights::as_given);
}
