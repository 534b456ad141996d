// The weights section: the writer's quantiser, host decoding of every mode,
// and the GPU recipe with its consumer-side checks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/errors.hpp"
#include "quant/weight_recipe.hpp"
#include "quant/weights_section.hpp"

namespace quant = quorlib::quant;
using quant::WeightKind;

namespace {

// Checks the weight payload from writing to reading. encode_weights_payload turns float components
// into integer codes followed by a float16 decoder, and decode_weights turns such bytes back into
// floats on the host. build_weight_recipe describes the same segments as five integers each, which
// recipe_segments validates against the payload and the weight count before dequantize uses them.
// The tests tie both reading paths together by comparing their results bit for bit, and show where
// the recipe refuses what the host decoder accepts.
std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

// Recipes carry multipliers as float32 bit patterns in integer fields. Comparing patterns also
// tells 0.0 from -0.0, which == does not.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

}  // namespace

TEST(WeightsWriter, WorkedExampleInMode8) {
  const std::vector<float> spatial{0.5f, -0.25f, 0.0f};
  const std::vector<float> decoder{1.0f, -2.0f};
  const std::vector<quant::WeightComponent> comps{{"spatial", spatial}, {"decoder", decoder}};
  const quant::EncodedWeights e = quant::encode_weights_payload(comps, 8);
  // The codes use the scale rounded to float32, 254: 0.5 gives 127 (0x7F) and -0.25 gives -63.5,
  // rounded to -64 (0xC0). The unrounded double is just below 254 and would give -63. The decoder
  // follows as little-endian float16: 1.0 is 0x3C00, stored as 00 3C.
  EXPECT_EQ(e.payload, bytes({0x7F, 0xC0, 0x00, 0x00, 0x3C, 0x00, 0xC0}));
  EXPECT_EQ(e.mode, "int8_per_tensor_f16dec");
  ASSERT_EQ(e.scales.size(), 1u);
  EXPECT_DOUBLE_EQ(e.scales[0], 127.0 / (0.5 + 1e-9));
  EXPECT_EQ(static_cast<float>(e.scales[0]), 254.0f);
  EXPECT_EQ(e.sizes, std::vector<std::int64_t>{3});
  EXPECT_EQ(e.components, std::vector<std::string>{"spatial"});
  EXPECT_EQ(e.decoder_size, 2);
  EXPECT_EQ(e.decoder_name, "decoder");
}

TEST(WeightsWriter, ModesAndEdgeCases) {
  const std::vector<float> zeros(5, 0.0f), dec{0.5f};
  const std::vector<quant::WeightComponent> comps{{"spatial", zeros}, {"decoder", dec}};
  const quant::EncodedWeights e16 = quant::encode_weights_payload(comps, 16);
  EXPECT_EQ(e16.mode, "int16_per_tensor_f16dec");
  // The 1e-9 added to the largest magnitude keeps this division finite when every weight is zero.
  EXPECT_DOUBLE_EQ(e16.scales[0], 32767.0 / 1e-9);  // all-zero component: stored as computed
  EXPECT_EQ(e16.payload.size(), 5u * 2 + 2);
  for (int bit : {4, 32}) {
    const quant::EncodedWeights e = quant::encode_weights_payload(comps, bit);
    EXPECT_EQ(e.mode, "float16");
    EXPECT_TRUE(e.scales.empty());
    // All six weights take two bytes here. The int16 payload above is 12 bytes as well, so only
    // the mode and the empty scales tell the two apart.
    EXPECT_EQ(e.payload.size(), 12u);
  }
  const std::vector<quant::WeightComponent> decoder_only{{"decoder", dec}};
  EXPECT_EQ(quant::encode_weights_payload(decoder_only, 8).payload, bytes({0x00, 0x38}));
  EXPECT_THROW(quant::encode_weights_payload({}, 8), quorlib::IndexError);
  EXPECT_THROW(quant::encode_weights_payload({}, 32), quorlib::ValueError);
  const std::vector<quant::WeightComponent> empty_grid{{"spatial", {}}, {"decoder", dec}};
  EXPECT_THROW(quant::encode_weights_payload(empty_grid, 8), quorlib::ValueError);
}

// Encoding then decoding stays within half a code step per grid weight and
// the float16 rounding of the decoder; codes never reach -qmax - 1.
TEST(WeightsWriter, RoundTripThroughTheDecoder) {
  std::mt19937 gen(5);
  std::normal_distribution<float> n(0.0f, 0.4f);
  // The odd length matters: in mode 8 the grids fill 1001 + 64 = 1065 bytes, so the float16
  // decoder starts at an odd offset.
  std::vector<float> a(1001), b(64), d(333);
  for (auto* v : {&a, &b, &d})
    for (float& x : *v) x = n(gen);
  const std::vector<quant::WeightComponent> comps{{"spatial", a}, {"phenology", b}, {"decoder", d}};
  for (int bit : {8, 16, 0}) {
    const quant::EncodedWeights e = quant::encode_weights_payload(comps, bit);
    std::vector<quant::SegmentInfo> infos;
    if (bit) {
      const WeightKind kind = bit == 8 ? WeightKind::int8 : WeightKind::int16;
      for (std::size_t i = 0; i < e.sizes.size(); ++i) infos.push_back({e.sizes[i], e.scales[i], kind});
      infos.push_back({e.decoder_size, 1.0, WeightKind::float16});
    } else {
      // With bit 0 the payload is float16 throughout, so one segment covers it.
      infos.push_back({static_cast<std::int64_t>(e.payload.size() / 2), 1.0, WeightKind::float16});
    }
    const std::vector<float> got = quant::decode_weights(e.payload, infos);
    ASSERT_EQ(got.size(), a.size() + b.size() + d.size());
    std::size_t at = 0;
    for (std::size_t c = 0; c < comps.size(); ++c) {
      const bool grid = bit && c + 1 < comps.size();
      const double step = grid ? e.max_abs[c] / (bit == 8 ? 127.0 : 32767.0) : 0.0;
      for (float w : comps[c].values) {
        // Rounding to a code costs at most half a step; the factor 1.0001 leaves room for float32
        // arithmetic. Float16 keeps 11 significant bits, hence a relative error of 2^-11, and the
        // 1e-7 covers values too small for that bound.
        const double tol = grid ? 0.5 * step * 1.0001 + 1e-12 : std::fabs(w) * std::ldexp(1.0, -11) + 1e-7;
        ASSERT_NEAR(got[at], w, tol) << "bit " << bit << " component " << c;
        ++at;
      }
    }
    if (bit == 8) {
      // 0x80 is -128 as int8. Component a comes first with one byte per code, so its index is also
      // the byte offset.
      for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NE(e.payload[i], std::byte{0x80});
    }
  }
}

TEST(WeightsDecode, LenientWhereTheRecipeIsStrict) {
  // int8 codes ending at an odd offset, then the float16 decoder.
  const std::vector<std::byte> raw = bytes({0x7F, 0xC0, 0x00, 0x00, 0x3C, 0x00, 0xC0});
  const std::vector<quant::SegmentInfo> infos{{3, 254.0, WeightKind::int8}, {2, 1.0, WeightKind::float16}};
  const std::vector<float> got = quant::decode_weights(raw, infos);
  // The comparison is exact, so the expected values must multiply by the rounded float32
  // reciprocal as the decoder does; dividing by 254 could differ in the last bit.
  const float m = 1.0f / 254.0f;
  EXPECT_EQ(got, (std::vector<float>{127 * m, -64 * m, 0.0f, 1.0f, -2.0f}));
  try {
    quant::build_weight_recipe(infos, raw.size());
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unaligned 16-bit weight segment");
  }
  // Empty segments decode to nothing; the recipe refuses them.
  const std::vector<quant::SegmentInfo> empty{{0, 1.0, WeightKind::int8}};
  EXPECT_TRUE(quant::decode_weights({}, empty).empty());
  EXPECT_THROW(quant::build_weight_recipe(empty, 0), quorlib::ValueError);
  // Sizes that do not cover the payload are refused before any allocation.
  const std::vector<quant::SegmentInfo> huge{{std::numeric_limits<std::int64_t>::max(), 1.0, WeightKind::int16}};
  EXPECT_THROW(quant::decode_weights(raw, huge), quorlib::ValueError);
  // The sizes add up to 7, the payload's length, so a check of the sum alone would accept the
  // negative one.
  const std::vector<quant::SegmentInfo> negative{{-1, 1.0, WeightKind::int8}, {8, 1.0, WeightKind::int8}};
  EXPECT_THROW(quant::decode_weights(raw, negative), quorlib::ValueError);
}

TEST(WeightRecipe, WorkedExampleAndLimits) {
  const std::vector<quant::SegmentInfo> infos{
      {6, 2.0, WeightKind::int8}, {2, 4.0, WeightKind::int8}, {4, 1.0, WeightKind::float16}};
  const quant::WeightRecipe r = quant::build_weight_recipe(infos, 16);
  // Five fields per segment: byte offset, first weight, number of weights, kind (0 int8, 1 int16,
  // 2 float16) and the bits of 1/scale. Scale 4 thus becomes 0.25. Offset and first weight agree
  // here only because the segments before each one are int8.
  EXPECT_EQ(r.fields, (std::vector<std::uint64_t>{0, 0, 6, 0, bits(0.5f), 6, 6, 2, 0, bits(0.25f), 8, 8, 4, 2,
                                                  bits(1.0f)}));
  EXPECT_EQ(r.count, 12u);

  // The value limit is inclusive; the payload itself is never read.
  const std::vector<quant::SegmentInfo> most{{0xFFFFFFFFll, 1.0, WeightKind::int8}};
  EXPECT_EQ(quant::build_weight_recipe(most, 0xFFFFFFFFull).count, 0xFFFFFFFFull);
  const std::vector<quant::SegmentInfo> too_many{{0x100000000ll, 1.0, WeightKind::int8}};
  EXPECT_THROW(quant::build_weight_recipe(too_many, 0x100000000ull), quorlib::ValueError);
  std::vector<quant::SegmentInfo> segs(64, {1, 1.0, WeightKind::int8});
  EXPECT_EQ(quant::build_weight_recipe(segs, 64).fields.size(), 320u);
  // The sizes still cover the 65 bytes, so the 65th segment alone causes the refusal.
  segs.push_back({1, 1.0, WeightKind::int8});
  EXPECT_THROW(quant::build_weight_recipe(segs, 65), quorlib::ValueError);
}

TEST(WeightRecipe, ExpandsLikeTheHostDecode) {
  std::vector<std::byte> raw;
  for (int i = 0; i < 40; ++i) raw.push_back(static_cast<std::byte>(i * 37));
  // The segments take 10 + 6 * 2 + 9 * 2 = 40 bytes, with the 16-bit ones at even offsets 10 and
  // 22 as the recipe demands. The reciprocals of 3.0 and 0.7 are inexact, so both paths must round
  // alike.
  const std::vector<quant::SegmentInfo> infos{
      {10, 3.0, WeightKind::int8}, {6, 0.7, WeightKind::int16}, {9, 1.0, WeightKind::float16}};
  const quant::WeightRecipe r = quant::build_weight_recipe(infos, raw.size());
  const std::vector<quant::Segment> segs = quant::recipe_segments(r.fields, raw.size(), r.count);
  std::vector<float> out(r.count);
  quant::dequantize(raw, segs, out);
  const std::vector<float> decoded = quant::decode_weights(raw, infos);
  ASSERT_EQ(out.size(), decoded.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(bits(out[i]), bits(decoded[i])) << i;
}

TEST(WeightRecipe, ConsumerRefusesRecipesThatDoNotFit) {
  // Four int8 and two float16 weights: 8 bytes, 6 weights.
  const std::vector<std::uint64_t> good{0, 0, 4, 0, bits(1.0f), 4, 4, 2, 2, bits(1.0f)};
  EXPECT_EQ(quant::recipe_segments(good, 8, 6).size(), 2u);
  const auto refused = [](std::vector<std::uint64_t> f, std::size_t raw, std::uint64_t count) {
    EXPECT_THROW(quant::recipe_segments(f, raw, count), quorlib::ValueError);
  };
  refused({0, 0, 4, 0}, 8, 4);                                                   // not five per segment
  refused(good, 7, 6);                                                           // past the payload
  refused(good, 8, 5);                                                           // more weights than the model
  refused(good, 8, 7);                                                           // fewer
  refused({0, 0, 4, 3, bits(1.0f), 4, 4, 2, 2, bits(1.0f)}, 8, 6);               // unknown kind
  refused({0, 1, 4, 0, bits(1.0f), 4, 4, 2, 2, bits(1.0f)}, 8, 6);               // not contiguous
  refused({0, 0, 6, 0, bits(INFINITY)}, 8, 6);                                   // nonfinite multiplier
  refused({0, 0, 6, 0, 1ull << 32}, 8, 6);                                       // not a float32 pattern
  // In 64 bits this offset plus one byte wraps to 0, which would seem to fit.
  refused({~0ull, 0, 1, 0, bits(1.0f)}, 8, 1);                                   // offset overflow
  // 2^62 two-byte weights need 2^63 bytes, one more than int64 can hold.
  refused({0, 0, 1ull << 62, 1, bits(1.0f)}, 8, 1ull << 62);                     // size overflow
}

TEST(QuantModes, NamesAndKinds) {
  for (const char* name : {"int8", "int16", "float16", "int8_per_tensor", "int16_per_tensor",
                           "int8_per_tensor_f16dec", "int16_per_tensor_f16dec"}) {
    const auto mode = quant::parse_quant_mode(name);
    ASSERT_TRUE(mode) << name;
    EXPECT_EQ(quant::quant_mode_name(*mode), name);
  }
  EXPECT_FALSE(quant::parse_quant_mode("Int8"));
  EXPECT_FALSE(quant::parse_quant_mode("int8 "));
  // The main kind is that of the grids, not of the float16 decoder.
  EXPECT_EQ(quant::main_kind(quant::QuantMode::int8_per_tensor_f16dec), WeightKind::int8);
  EXPECT_EQ(quant::main_kind(quant::QuantMode::int16), WeightKind::int16);
  EXPECT_EQ(quant::main_kind(quant::QuantMode::float16), WeightKind::float16);
  EXPECT_EQ(quant::whole_payload_size(quant::QuantMode::int16, 6), 3);
  EXPECT_THROW(quant::whole_payload_size(quant::QuantMode::float16, 5), quorlib::ValueError);
  // The reciprocal, 1e39, is beyond float32's largest value of about 3.4e38.
  EXPECT_THROW(quant::segment_multiplier(1e-39), quorlib::ValueError);
}
