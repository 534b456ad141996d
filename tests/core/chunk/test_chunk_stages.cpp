// A chunk's stages one by one and composed: each reads back what it wrote
// (weights, mask, outlier track), checks its section against its header and
// the chunk's grid, and refuses truncated or hostile sections and headers
// with a ValueError; the composition reads them in blob order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chunk/stages.hpp"
#include "codec/xz.hpp"
#include "codec/zstd.hpp"
#include "common/errors.hpp"
#include "document/quant_info.hpp"
#include "quant/weight_segments.hpp"
#include "json/json.hpp"

namespace ch = quorlib::chunk;
namespace json = quorlib::json;
namespace quant = quorlib::quant;
namespace res = quorlib::residual;
namespace doc = quorlib::document;

namespace {

// Each frame holds 4 * 5 * 2 = 40 values and the chunk 120. The literal positions, byte counts and
// error texts below are worked out from these sizes, so changing one means redoing them.
constexpr std::int64_t T = 3, H = 4, W = 5, C = 2;
const ch::ChunkGrid kGrid{T, H, W, C};

// Repeats 17 values from -8 to 8 steps, so both signs and zero occur: a step of 0.01 starts at
// -0.08. The cast to int comes before the subtraction because an unsigned `i % 17` would wrap
// below 8.
std::vector<float> ramp(std::size_t n, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = step * static_cast<float>(static_cast<int>(i % 17) - 8);
  return v;
}

// A grid component and a decoder, stored at the given bit width.
struct Weights {
  // The 40 grid values reach 0.08 either side of zero and the 24 decoder values 0.8, so the two
  // components differ in range as well as in length.
  std::vector<float> grid = ramp(40, 0.01f), decoder = ramp(24, 0.1f);
  quant::EncodedWeights encoded;
  explicit Weights(int bits) {
    const std::vector<quant::WeightComponent> parts{{"spatial", grid}, {"decoder", decoder}};
    encoded = quant::encode_weights_payload(parts, bits);
  }
  std::size_t n() const { return grid.size() + decoder.size(); }
};

// Takes the JSON that the writer returned through the document's own parser, so the reader gets
// its header in the form it expects.
doc::QuantInfo header_of(const json::Value& info) { return doc::quant_info_from_json(info); }

// Takes the vector by value, so the caller's intact section can be reused for other cases.
std::vector<std::byte> cut(std::vector<std::byte> v, std::size_t keep) {
  v.resize(keep);
  return v;
}

// Returns the message of the ValueError that `fn` throws, or a fixed marker if it returns
// normally. An exception of another type passes through and fails the test, so a refusal of the
// wrong kind is not mistaken for the right one.
template <class Fn>
std::string value_error(Fn&& fn) {
  try {
    fn();
  } catch (const quorlib::ValueError& e) {
    return e.what();
  }
  return "(no ValueError)";
}

// ---- hand-made residual sections ----

template <class V>
void put(std::vector<std::byte>& out, V v) {
  // The old size is kept as an index, not a pointer, because resize may move the buffer. The width
  // written is that of V, which is why callers spell the type out.
  const auto at = out.size();
  out.resize(at + sizeof(V));
  std::memcpy(out.data() + at, &v, sizeof(V));
}

// A view, not a copy: the vector must outlive the span.
template <class V>
std::span<const std::byte> bytes_of(const std::vector<V>& v) {
  return std::as_bytes(std::span<const V>(v));
}

// One frame record of the given position deltas and int16 values; `count`
// replaces the count the record states.
std::vector<std::byte> frame_record(const std::vector<std::int32_t>& deltas, const std::vector<std::int16_t>& values,
                                    std::optional<std::uint32_t> count = std::nullopt) {
  // Positions and values are compressed separately, zstd for the first and xz for the second, and
  // each payload is preceded by its own compressed size.
  const auto pos = quorlib::codec::zstd_compress(bytes_of(deltas));
  const auto val = quorlib::codec::xz_compress(bytes_of(values));
  std::vector<std::byte> r;
  // A scale of 1 makes the stored integers read back as the same numbers: 3 and -2 become 3.0f and
  // -2.0f.
  put<float>(r, 1.0f);
  put<std::uint32_t>(r, static_cast<std::uint32_t>(pos.size()));
  r.insert(r.end(), pos.begin(), pos.end());
  // The stated count sits between the two payloads and is independent of them, so an override can
  // contradict what they hold.
  put<std::uint32_t>(r, count.value_or(static_cast<std::uint32_t>(values.size())));
  put<std::uint32_t>(r, static_cast<std::uint32_t>(val.size()));
  r.insert(r.end(), val.begin(), val.end());
  return r;
}

// A section of a grid whose frames start at `offsets` of the record area
// (one offset per frame; the area's length closes the table).
std::vector<std::byte> section_of(const res::OutlierGrid& g, const std::vector<std::uint64_t>& offsets,
                                  const std::vector<std::byte>& area) {
  std::vector<std::byte> s;
  put<std::uint32_t>(s, 0);
  put<std::uint8_t>(s, 1);
  // The dimensions stated here come from `g` alone, so a section can claim a grid other than the
  // one it is read for.
  for (const std::int64_t d : {g.t, g.h, g.w, g.c}) put<std::int32_t>(s, static_cast<std::int32_t>(d));
  // The table has one entry more than there are frames, so that each frame ends where the next
  // entry begins. Three frames give 4 entries, the last being the area's size.
  put<std::uint32_t>(s, static_cast<std::uint32_t>(offsets.size() + 1));
  for (const std::uint64_t o : offsets) put<std::uint64_t>(s, o);
  put<std::uint64_t>(s, area.size());
  s.insert(s.end(), area.begin(), area.end());
  return s;
}

// Records laid out one after another, with their offsets.
struct Area {
  std::vector<std::uint64_t> offsets;
  std::vector<std::byte> bytes;
  explicit Area(const std::vector<std::vector<std::byte>>& records) {
    for (const auto& r : records) {
      // Taken before the record is appended, so it is the record's start; the first is 0.
      offsets.push_back(bytes.size());
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
  }
};

}  // namespace

// ---- weights ----

TEST(WeightsStage, ReadsBackWhatItWroteInEveryWrittenMode) {
  for (const int bits : {8, 16, 0}) {
    SCOPED_TRACE(bits);
    const Weights w(bits);
    const ch::StoredWeights stored = ch::write_weights(w.encoded);
    // The section is exactly the compressed payload, with no framing of its own around it.
    EXPECT_EQ(stored.section, quorlib::codec::zstd_compress(w.encoded.payload));
    const std::vector<float> back = ch::read_weights(stored.section, header_of(stored.quantization_info), w.n());
    // The expected values come from decoding the uncompressed payload directly. The comparison can
    // therefore be exact: the loss from quantization is in both sides, and only the section and
    // header path can make them differ.
    const std::vector<float> expect = quant::decode_weights(
        w.encoded.payload,
        quant::weight_segments(stored.quantization_info, w.encoded.payload.size(), "").segments);
    EXPECT_EQ(back, expect);
    // Here the loss itself is bounded, against the original numbers. The grid is the first
    // component, so it fills the first 40 of the 64 values.
    for (std::size_t i = 0; i < w.grid.size(); ++i) EXPECT_NEAR(back[i], w.grid[i], 1e-3);
  }
}

TEST(WeightsStage, RefusesTruncatedSectionsAndHostileHeaders) {
  const Weights w(8);
  const ch::StoredWeights stored = ch::write_weights(w.encoded);
  const doc::QuantInfo header = header_of(stored.quantization_info);
  // Each altered header starts as a copy of the valid one, so the refusal can be traced to the
  // field that was changed.
  doc::QuantInfo unsupported = header;
  unsupported.mode = "int4";
  doc::QuantInfo huge = header;
  // The first size is 2^60 values, far more than the payload holds, and must end in a ValueError
  // rather than in an attempt to read or allocate that much.
  huge.sizes = json::Array{json::Value(std::int64_t{1} << 60), json::Value(std::int64_t{4})};
  huge.scales = json::Array{json::Value(1.0), json::Value(1.0)};
  const struct {
    const char* name;
    std::vector<std::byte> section;
    doc::QuantInfo header;
    std::size_t n;
    const char* message;  // a part of the error text
  } cases[] = {
      {"truncated frame", cut(stored.section, stored.section.size() - 3), header, w.n(), ""},
      {"empty section", {}, header, w.n(), ""},
      {"unsupported mode", stored.section, unsupported, w.n(), "Unsupported quantization mode: int4"},
      {"sizes beyond the payload", stored.section, huge, w.n(), ""},
      {"another value count", stored.section, header, w.n() + 1, "the model needs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string what = value_error([&] { ch::read_weights(c.section, c.header, c.n); });
    // Checked apart from the text because an empty `message` is found in any string, the marker
    // included; without this line those cases would pass even when nothing was thrown.
    EXPECT_NE(what, "(no ValueError)");
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
  }
}

// ---- mask ----

std::vector<std::uint8_t> validity(std::int64_t frames) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(frames * H * W));
  // The index runs on through the frames, and 20 pixels a frame is a multiple of neither 7 nor 11,
  // so the pattern shifts between frames. Pixel 0 is nodata in frame 0, where i = 0, but valid in
  // frame 1, where i = 20.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i % 7 == 3 || i % 11 == 0) ? 0 : 1;
  return v;
}

TEST(MaskStage, ReadsBackStaticAndDynamicMasks) {
  const std::vector<std::uint8_t> valid = validity(T);
  for (const auto kind : {quorlib::format::MaskKind::static_mask, quorlib::format::MaskKind::dynamic_mask}) {
    const bool dynamic = kind == quorlib::format::MaskKind::dynamic_mask;
    SCOPED_TRACE(dynamic ? "dynamic" : "static");
    const ch::ChunkMask mask = ch::read_mask(ch::write_mask(valid, {T, H, W, 1, 1}, kind), kGrid);
    // A static mask stores one frame for the whole chunk, yet the loops below still ask it about
    // each of the T frames.
    ASSERT_EQ(mask.frames, dynamic ? T : 1);
    for (std::int64_t t = 0; t < T; ++t)
      for (std::int64_t r = 0; r < H; ++r)
        for (std::int64_t c = 0; c < W; ++c) {
          bool nodata = valid[static_cast<std::size_t>((t * H + r) * W + c)] == 0;
          if (!dynamic) {  // nodata only where every frame is
            nodata = true;
            // One valid frame is enough to clear the flag, so pixel 0 counts as valid in the
            // static mask although frame 0 lacks it.
            for (std::int64_t f = 0; f < T; ++f) nodata &= valid[static_cast<std::size_t>((f * H + r) * W + c)] == 0;
          }
          ASSERT_EQ(mask.masked(t, r, c), nodata) << t << " " << r << " " << c;
        }
  }
  // An empty section stands for a chunk without a mask: it is accepted, and the pixel asked about
  // is not masked.
  const ch::ChunkMask none = ch::read_mask({}, kGrid);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.masked(0, 0, 0));
}

TEST(MaskStage, RefusesSectionsThatDoNotFitTheGrid) {
  const auto dynamic = quorlib::format::MaskKind::dynamic_mask;
  const std::vector<std::byte> good = ch::write_mask(validity(T), {T, H, W, 1, 1}, dynamic);
  // The first two cases keep the section and change the grid it is read for; the last two cut the
  // section and keep the grid. An empty `message` accepts the text of whichever ValueError is
  // thrown.
  const struct {
    const char* name;
    std::vector<std::byte> section;
    ch::ChunkGrid grid;
    const char* message;
  } cases[] = {
      {"other rows", good, {T, H + 1, W, C}, "chunk mask is 4x5 for a 5x5 chunk"},
      {"other frames", good, {T + 1, H, W, C}, "chunk mask has 3 frames, expected 4"},
      {"truncated header", cut(good, 6), kGrid, ""},
      {"truncated frame", cut(good, good.size() - 2), kGrid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string what = value_error([&] { ch::read_mask(c.section, c.grid); });
    EXPECT_NE(what, "(no ValueError)");
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
  }
}

// ---- outliers ----

struct Track {
  // In ascending order, with some in each frame: 1 and 7 in frame 0, 40 and 41 at the start of
  // frame 1, and 119 as the last value of the chunk, ((2*4 + 3)*5 + 4)*2 + 1.
  std::vector<std::int64_t> indices{1, 7, 40, 41, 119};  // flat ((t*H + y)*W + x)*C + b
  // Parallel to `indices`. The values are whole multiples of both band steps used below, 1.0 and
  // 0.5.
  std::vector<float> values{3.0f, -2.0f, 5.0f, 1.0f, -4.0f};
};

// Builds the header that belongs to a written section. The band steps go in only for the native
// mode, whose reader requires one per band, and they must equal the steps given to write_outliers.
res::ResidualInfo info_of(const res::EncodedResiduals& e) {
  res::ResidualInfo info;
  info.dtype = e.dtype;
  info.value_mode = std::string(res::value_mode_name(e.mode));
  if (e.mode == res::ValueMode::native) info.band_scales = std::vector<double>{1.0, 0.5};
  return info;
}

TEST(OutlierStage, ReadsBackTheCorrectionsInBothValueModes) {
  const Track tr;
  const std::vector<double> steps{1.0, 0.5};
  for (const auto mode : {res::ValueMode::perframe_int16, res::ValueMode::native}) {
    SCOPED_TRACE(std::string(res::value_mode_name(mode)));
    const res::EncodedResiduals e = ch::write_outliers({T, H, W, C}, tr.indices, tr.values, mode, steps);
    const ch::OutlierTrack track = ch::read_outliers(e.section, info_of(e), kGrid, ch::every_frame(kGrid));
    ASSERT_EQ(track.frames.size(), static_cast<std::size_t>(T));
    // The corrections are spread over all 120 values, so a correction that turns up at an unlisted
    // position is caught as well as a missing one.
    std::vector<float> got(static_cast<std::size_t>(T * H * W * C), 0.0f);
    for (std::int64_t t = 0; t < T; ++t)
      for (std::int64_t r = 0; r < H; ++r)
        for (std::int64_t c = 0; c < W; ++c)
          for (std::int64_t b = 0; b < C; ++b)
            got[static_cast<std::size_t>(((t * H + r) * W + c) * C + b)] = track.correction(t, r, c, b);
    std::vector<float> expect(got.size(), 0.0f);
    for (std::size_t k = 0; k < tr.indices.size(); ++k) expect[static_cast<std::size_t>(tr.indices[k])] = tr.values[k];
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expect[i], 1e-3) << i;
  }
  // A section without outliers: empty frames.
  const res::EncodedResiduals none = ch::write_outliers({T, H, W, C}, {}, {}, res::ValueMode::perframe_int16, {});
  // With nothing stored, the track still has an entry for each of the T frames, and a lookup gives
  // 0.
  const ch::OutlierTrack empty = ch::read_outliers(none.section, info_of(none), kGrid, ch::every_frame(kGrid));
  EXPECT_EQ(empty.frames.size(), static_cast<std::size_t>(T));
  EXPECT_EQ(empty.correction(1, 2, 3, 1), 0.0f);
}

// A read decodes the frames it lists and no others: its track holds exactly
// those frames, each once whatever their order and repeats, with the
// corrections that a read of every frame gives them, in both value modes and
// both stored integer types. A frame whose record is corrupt spoils only the
// reads that list it, and the memory budget holds the listed frames alone.
TEST(OutlierStage, ReadsTheListedFramesAlone) {
  // Frame 0 corrects 2 values, frame 1 none, frame 2 30 of its 40.
  const auto track_of = [](float large) {
    Track tr;
    tr.indices = {1, 7};
    tr.values = {3.0f, -2.0f};
    // Frame 2 starts at flat index 2 * 40 = 80, so these positions are 80 to 109. The last one
    // takes `large`, which decides the integer type in native mode: it falls in band 1, where 6 is
    // 12 steps of 0.5 and fits int8, while 1000 is 2000 steps and needs int16.
    for (std::int64_t p = 0; p < 30; ++p) {
      tr.indices.push_back(2 * H * W * C + p);
      tr.values.push_back(p == 29 ? large : static_cast<float>(p % 5 + 1));
    }
    return tr;
  };
  const std::vector<double> steps{1.0, 0.5};
  const struct {
    const char* name;
    res::ValueMode mode;
    float large;
    const char* dtype;
  } sections[] = {
      {"per-frame int16", res::ValueMode::perframe_int16, 6.0f, "int16"},
      {"native int8", res::ValueMode::native, 6.0f, "int8"},
      {"native int16", res::ValueMode::native, 1000.0f, "int16"},
  };
  // Covers an empty list, single frames, the frame without corrections, a list out of order with a
  // repeat, and a full list in reverse.
  const std::vector<std::vector<std::int64_t>> selections{{}, {0}, {2}, {1}, {2, 0, 2}, {2, 1, 0}};
  for (const auto& sc : sections) {
    SCOPED_TRACE(sc.name);
    const Track tr = track_of(sc.large);
    const res::EncodedResiduals e = ch::write_outliers({T, H, W, C}, tr.indices, tr.values, sc.mode, steps);
    // Makes sure the section really has the integer type its row is meant to cover; otherwise a
    // change in the writer could leave one type untested.
    ASSERT_EQ(e.dtype, sc.dtype);
    const ch::OutlierTrack all = ch::read_outliers(e.section, info_of(e), kGrid, ch::every_frame(kGrid));
    ASSERT_EQ(all.frame_ids, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(all.frames[0]->positions.size(), 2u);
    EXPECT_EQ(all.frames[1]->positions.size(), 0u);
    EXPECT_EQ(all.frames[2]->positions.size(), 30u);
    for (const auto& list : selections) {
      SCOPED_TRACE(::testing::PrintToString(list));
      const ch::OutlierTrack got = ch::read_outliers(e.section, info_of(e), kGrid, list);
      // The expected frame numbers are the list sorted and without repeats: {2, 0, 2} becomes {0,
      // 2}. std::unique needs the sort, since it drops only neighbouring repeats.
      std::vector<std::int64_t> held = list;
      std::sort(held.begin(), held.end());
      held.erase(std::unique(held.begin(), held.end()), held.end());
      EXPECT_EQ(got.frame_ids, held);
      ASSERT_EQ(got.frames.size(), held.size());
      for (std::int64_t t = 0; t < T; ++t) {
        // `frame(t)` looks up by frame number, while `frames` is indexed by place among the frames
        // held: after reading {2}, frame 2 is at `frames[0]`. In `all` the two agree because it
        // holds 0, 1 and 2.
        const ch::FrameOutliers* fr = got.frame(t);
        if (std::find(held.begin(), held.end(), t) == held.end()) {
          EXPECT_EQ(fr, nullptr) << t;
          // Frames 0 and 2 do store a correction at this place, so a 0 here shows that a frame
          // left out of the list contributes nothing.
          EXPECT_EQ(got.correction(t, 0, 0, 1), 0.0f);
          continue;
        }
        ASSERT_NE(fr, nullptr) << t;
        EXPECT_EQ(fr->positions, all.frames[static_cast<std::size_t>(t)]->positions) << t;
        EXPECT_EQ(fr->values, all.frames[static_cast<std::size_t>(t)]->values) << t;
      }
    }
    // T is the first number past the end. One bad entry refuses the list even beside a valid one,
    // and with an IndexError, not the ValueError used for bad sections.
    const std::int64_t beyond[] = {0, T};
    EXPECT_THROW(ch::read_outliers(e.section, info_of(e), kGrid, beyond), quorlib::IndexError);
  }

  // Frame 2's second position lies beyond its frame: only reads that list it
  // decode its record and are refused.
  const Track tr;
  // Supplies only the header for the reads below; the section they use is the hand-made one.
  const res::EncodedResiduals e = ch::write_outliers({T, H, W, C}, tr.indices, tr.values,
                                                     res::ValueMode::perframe_int16, {});
  // Deltas add up to positions within the frame: {1, 6} gives 1 and 7, while {30, 10} gives 30 and
  // 40, one past the last valid position 39.
  const Area bad({frame_record({1, 6}, {3, -2}), frame_record({}, {}), frame_record({30, 10}, {1, 2})});
  const std::vector<std::byte> section = section_of({T, H, W, C}, bad.offsets, bad.bytes);
  // Listed in reverse on purpose: the track is still ordered by frame number, so `frames[0]` below
  // is frame 0.
  const std::int64_t first_two[] = {1, 0}, last[] = {2};
  const ch::OutlierTrack two = ch::read_outliers(section, info_of(e), kGrid, first_two);
  EXPECT_EQ(two.frames[0]->positions, (std::vector<std::int64_t>{1, 7}));
  EXPECT_EQ(two.frames[0]->values, (std::vector<float>{3.0f, -2.0f}));
  EXPECT_NE(value_error([&] { ch::read_outliers(section, info_of(e), kGrid, last); })
                .find("frame 2 has a position out of order or range"),
            std::string::npos);

  // 12 bytes a correction: runs of listed frames end where the next frame's
  // corrections (24, 0 and 360 bytes) would take a run beyond its cap; a
  // frame without corrections never does.
  const Track many = track_of(6.0f);
  const res::EncodedResiduals m =
      ch::write_outliers({T, H, W, C}, many.indices, many.values, res::ValueMode::perframe_int16, {});
  const ch::StoredOutliers stored(m.section, info_of(m), kGrid);
  const struct {
    std::vector<std::int64_t> frames;
    std::int64_t cap;
    // Exclusive ends, counted in places of `frames` and not in frame numbers. For {0, 1, 2} the
    // total is 24 + 0 + 360 = 384 bytes, so a cap of 384 gives one run, and 383 ends it at 2 and
    // leaves frame 2 a run of its own. A frame larger than the cap still gets a run, and an empty
    // list gives the single end 0.
    std::vector<std::size_t> ends;
  } runs[] = {
      {{0, 1, 2}, 400, {3}},      {{0, 1, 2}, 384, {3}},       {{0, 1, 2}, 383, {2, 3}}, {{0, 1, 2}, 0, {1, 2, 3}},
      {{2, 0, 2}, 360, {1, 2, 3}}, {{1, 1}, 0, {2}},            {{}, 10, {0}},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(::testing::PrintToString(r.frames) + " within " + std::to_string(r.cap));
    EXPECT_EQ(stored.runs(r.frames, r.cap), r.ends);
  }
  EXPECT_THROW(stored.runs(std::vector<std::int64_t>{T}, 10), quorlib::IndexError);

  // A track this small keeps the frames read: a later read takes them as
  // decoded, alike from every thread, and counts them all as held.
  const ch::OutlierTrack once = stored.read(first_two), again = stored.read(last), both = stored.read(first_two);
  // Compares addresses, not contents: the later read must hand out the same decoded frame, not an
  // equal one decoded again.
  EXPECT_EQ(both.frames[0].get(), once.frames[0].get());
  EXPECT_EQ(both.frame(0)->positions, (std::vector<std::int64_t>{1, 7}));
  EXPECT_EQ(again.frame(2)->positions.size(), 30u);
  // Frames 0 and 2 have 2 + 30 = 32 corrections, each an int64 position and a float value. This is
  // a lower bound, which leaves room for bookkeeping.
  EXPECT_GE(stored.bytes(), m.section.size() + 32 * sizeof(std::int64_t) + 32 * sizeof(float));
  std::vector<std::thread> readers;
  // Sized before the threads start, so each writes its own element and the vector never moves
  // under them.
  std::vector<ch::OutlierTrack> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i)
    readers.emplace_back([&, i] { seen[i] = stored.read(ch::every_frame(kGrid)); });
  // The results may be read only after the joins, which order the threads' writes before the
  // comparison.
  for (auto& r : readers) r.join();
  for (const auto& got : seen) EXPECT_EQ(got.frame(2), again.frame(2));

  // A budget of 120 bytes holds frames 0 and 1 (2 corrections), not frame 2 (30).
  struct Budget {
    // Changing the environment must not overlap with other threads reading it, so this has to stay
    // after the joins above. The destructor drops the variable at the end of the block, even if an
    // exception leaves it, so later tests do not inherit the limit.
    Budget() { ::setenv("QUORLIB_MEMORY_BUDGET", "120", 1); }
    ~Budget() { ::unsetenv("QUORLIB_MEMORY_BUDGET"); }
  };
  {
    const Budget budget;
    // These reads start from the section and not from `stored`, which already holds the decoded
    // frames. The two frames need 24 bytes and fit in 120; frame 2 needs 30 * 12 = 360.
    EXPECT_EQ(ch::read_outliers(m.section, info_of(m), kGrid, first_two).frames[0]->positions.size(), 2u);
    EXPECT_NE(value_error([&] { ch::read_outliers(m.section, info_of(m), kGrid, last); })
                  .find("reading the residual track needs 360 bytes of memory, more than the memory budget of "
                        "120 bytes"),
              std::string::npos);
  }
}

TEST(OutlierStage, RefusesHostileHeadersAndSections) {
  const Track tr;
  const res::EncodedResiduals e = ch::write_outliers({T, H, W, C}, tr.indices, tr.values,
                                                     res::ValueMode::perframe_int16, {});
  const res::ResidualInfo good = info_of(e);
  // Hand-made sections of the chunk's grid (40 values a frame).
  const std::vector<std::byte> empty = frame_record({}, {});
  // One record for three frames. With the offsets {0, 0, 0} frame 0 is left an empty range, since
  // it ends where frame 1 begins.
  const Area one({frame_record({0, 1, 1}, {5, 6, 7})});
  // Three well-formed records whose offsets the cases below rearrange. Setting the second offset
  // to 8, for example, leaves frame 0 only its scale and first size field.
  const Area full({frame_record({0, 1}, {5, 6}), frame_record({3}, {1}), frame_record({39}, {2})});
  // A record written field by field, because frame_record would compress real payloads. Both
  // payloads are 4 bytes that are not compressed data, and the count is 2^20 = 1048576, against 40
  // values in a frame.
  std::vector<std::byte> beyond;
  put<float>(beyond, 1.0f);
  put<std::uint32_t>(beyond, 4);
  put<std::uint32_t>(beyond, 0xDEADBEEFu);
  put<std::uint32_t>(beyond, std::uint32_t{1} << 20);
  put<std::uint32_t>(beyond, 4);
  put<std::uint32_t>(beyond, 0xDEADBEEFu);
  const Area counted({empty, empty, beyond});
  const Area past({empty, frame_record({30, 10}, {1, 2}), empty});
  // A delta of 0 after the first repeats position 3; positions must strictly increase.
  const Area repeated({empty, frame_record({3, 0}, {1, 2}), empty});
  const Area negative({empty, frame_record({-1}, {1}), empty});
  // The count of 3 is within the frame's 40 values, so the limit on counts does not catch it; it
  // is wrong only against the two corrections in the payloads.
  const Area miscounted({empty, frame_record({1, 2}, {1, 2}, 3), empty});
  // Edits a copy of the valid header, so each case differs from it only in what its lambda sets.
  const auto with = [&](const std::function<void(res::ResidualInfo&)>& edit) {
    res::ResidualInfo i = good;
    edit(i);
    return i;
  };
  const struct {
    const char* name;
    std::vector<std::byte> section;
    res::ResidualInfo header;
    ch::ChunkGrid grid;
    const char* message;
  } cases[] = {
      {"value type", e.section, with([](auto& i) { i.dtype = "float32"; }), kGrid, "'residual_info.dtype'"},
      {"layout", e.section, with([](auto& i) { i.outlier_layout = "chunked_v2"; }), kGrid, "'chunked_v2'"},
      {"native without steps", e.section, with([](auto& i) { i.value_mode = "native"; }), kGrid,
       "'residual_info.band_scales' is required"},
      {"native with three steps", e.section,
       with([](auto& i) {
         // The mode is switched along with the steps because the step count is checked against the
         // C = 2 bands in native mode.
         i.value_mode = "native";
         i.band_scales = std::vector<double>{1, 2, 3};
       }),
       kGrid, "has 3 values for 2 bands"},
      {"other grid", e.section, good, {T, H, W + 1, C}, "chunk residual section is 3x4x5x2"},
      {"truncated", cut(e.section, e.section.size() - 5), good, kGrid, ""},
      {"header only", cut(e.section, 5), good, kGrid, ""},
      {"frames naming one record", section_of({T, H, W, C}, {0, 0, 0}, one.bytes), good, kGrid,
       "frame 0 runs past its record"},
      {"section of more frames than the chunk", section_of({200, H, W, C}, std::vector<std::uint64_t>(200, 0), one.bytes),
       good, kGrid, "chunk residual section is 200x4x5x2 for a 3x4x5x2 chunk"},
      {"records overlapping", section_of({T, H, W, C}, {0, 8, full.offsets[2]}, full.bytes), good, kGrid,
       "frame 0 runs past its record"},
      {"offsets out of order", section_of({T, H, W, C}, {full.offsets[1], 0, full.offsets[2]}, full.bytes), good,
       kGrid, "offsets are out of order at frame 0"},
      {"offset beyond the area", section_of({T, H, W, C}, {0, 1u << 30, full.offsets[2]}, full.bytes), good, kGrid,
       "frame 0 ends beyond the record area"},
      // The count is refused before the (garbage) payloads are decompressed.
      {"more corrections than values", section_of({T, H, W, C}, counted.offsets, counted.bytes), good, kGrid,
       "frame 2 stores 1048576 corrections for 40 values"},
      {"position beyond the frame", section_of({T, H, W, C}, past.offsets, past.bytes), good, kGrid,
       "frame 1 has a position out of order or range"},
      {"position repeated", section_of({T, H, W, C}, repeated.offsets, repeated.bytes), good, kGrid,
       "frame 1 has a position out of order or range"},
      {"first position negative", section_of({T, H, W, C}, negative.offsets, negative.bytes), good, kGrid,
       "frame 1 has a position out of order or range"},
      {"count other than the payloads'", section_of({T, H, W, C}, miscounted.offsets, miscounted.bytes), good, kGrid,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame list is built from the case's own grid, so it stays in range for that grid and the
    // refusal comes from the header or the section.
    const std::string what =
        value_error([&] { ch::read_outliers(c.section, c.header, c.grid, ch::every_frame(c.grid)); });
    EXPECT_NE(what, "(no ValueError)");
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
  }
}

// ---- composition ----

TEST(ChunkStages, ReadsTheStagesInBlobOrder) {
  const Weights w(16);
  const ch::StoredWeights stored = ch::write_weights(w.encoded);
  const std::vector<std::byte> mask =
      ch::write_mask(validity(T), {T, H, W, 1, 1}, quorlib::format::MaskKind::dynamic_mask);
  const Track tr;
  const res::EncodedResiduals outliers =
      ch::write_outliers({T, H, W, C}, tr.indices, tr.values, res::ValueMode::perframe_int16, {});
  doc::ChunkMeta meta;
  meta.quantization_info = header_of(stored.quantization_info);
  // This flag, not the presence of bytes in the third section, decides whether a residual stage is
  // set up.
  meta.has_residuals = true;
  meta.residual_info = info_of(outliers);

  const ch::ChunkStages all = ch::read_stages({stored.section, mask, outliers.section}, meta, kGrid, w.n());
  // Each stage read through the composition must equal the same section read alone, so the
  // composition adds only the order and the choice of stages.
  EXPECT_EQ(all.weights, ch::read_weights(stored.section, meta.quantization_info, w.n()));
  EXPECT_EQ(all.mask.nodata, ch::read_mask(mask, kGrid).nodata);
  ASSERT_TRUE(all.outliers.has_value());
  const std::int64_t first[] = {0};
  // Row 0, column 0, band 1 of frame 0 is flat index 1, the track's first correction of 3.0. The
  // stage decodes frames on request, hence the read of a frame list before the lookup.
  EXPECT_NEAR(all.outliers->read(first).correction(0, 0, 0, 1), 3.0f, 1e-3);

  // Without residuals the residual section is not read.
  meta.has_residuals = false;
  EXPECT_FALSE(ch::read_stages({stored.section, {}, {}}, meta, kGrid, w.n()).outliers.has_value());
  // The first bad stage is the one reported.
  EXPECT_NE(value_error([&] { ch::read_stages({stored.section, cut(mask, 3), {}}, meta, kGrid, w.n() + 1); })
                .find("the model needs"),
            std::string::npos);
}
