// The segment list read from quantization information: which keys each mode
// reads, in which order problems are reported, and how JSON numbers convert.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "quant/weight_segments.hpp"
#include "json/json.hpp"

namespace quant = quorlib::quant;
using quant::WeightKind;

namespace {

// The prefix of the error for a mode that is not known; the printed form of the mode is appended
// to it.
constexpr const char* kUnsupported = "Unsupported quantization mode: ";

// raw_size is the payload's length in bytes. The modes with one segment derive their element count
// from it; in the per-tensor modes the listed sizes decide, and these tests pass 0.
quant::QuantLayout layout_of(const std::string& text, std::size_t raw_size) {
  return quant::weight_segments(quorlib::json::loads(text), raw_size, kUnsupported);
}

struct Expected {
  std::int64_t size;
  double scale;
  WeightKind kind;
};

void expect_segments(const quant::QuantLayout& layout, const std::vector<Expected>& want) {
  // The lengths must agree before the loop indexes both lists, so a mismatch ends the helper here.
  ASSERT_EQ(layout.segments.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(layout.segments[i].size, want[i].size) << i;
    EXPECT_DOUBLE_EQ(layout.segments[i].scale, want[i].scale) << i;
    EXPECT_EQ(layout.segments[i].kind, want[i].kind) << i;
  }
}

// Records the order in which the builder asks for the entries.
class LoggingSource final : public quant::QuantInfoSource {
 public:
  // The answer mode() gives; the test sets it before the source is used, and the other answers are
  // fixed.
  std::optional<Mode> mode_value;
  std::vector<std::string> log;

  // The comma operator logs the call first and then yields the value, here and in the overrides
  // below.
  std::optional<Mode> mode() override { return log.push_back("mode"), mode_value; }
  std::pair<std::size_t, std::size_t> list_lengths() override { return log.push_back("lengths"), std::pair{2u, 2u}; }
  std::size_t pair_count() override { return log.push_back("pairs"), 2; }
  std::int64_t size_at(std::size_t i) override { return log.push_back("size" + std::to_string(i)), 4; }
  double scale_at(std::size_t i) override { return log.push_back("scale" + std::to_string(i)), 2.0; }
  std::int64_t decoder_size() override { return log.push_back("decoder_size"), 1; }
  // Reports that no scale is given, which makes the reader fall back to 1.0.
  std::optional<double> scale() override { return log.push_back("scale"), std::nullopt; }
};

}  // namespace

TEST(WeightSegments, EachModeFamily) {
  // The decoder's weights come last, as a float16 segment of their own with scale 1, after the
  // int16 segments in list order.
  const auto f16dec = layout_of(R"({"mode": "int16_per_tensor_f16dec", "sizes": [3, 1], "scales": [0.5, 2],)"
                                R"( "decoder_size": 5})", 0);
  EXPECT_EQ(f16dec.mode, quant::QuantMode::int16_per_tensor_f16dec);
  expect_segments(f16dec, {{3, 0.5, WeightKind::int16}, {1, 2.0, WeightKind::int16}, {5, 1.0, WeightKind::float16}});

  expect_segments(layout_of(R"({"mode": "int8_per_tensor", "sizes": [7], "scales": [3.0], "decoder_size": "x"})", 0),
                  {{7, 3.0, WeightKind::int8}});  // decoder_size is not read without a float16 decoder
  // Six bytes of int16 make 3 elements. The whole-payload modes do not look at "sizes", so its
  // wrong type does no harm.
  expect_segments(layout_of(R"({"mode": "int16", "scale": 4, "sizes": "ignored"})", 6), {{3, 4.0, WeightKind::int16}});
  expect_segments(layout_of(R"({"mode": "int8"})", 5), {{5, 1.0, WeightKind::int8}});
  // Eight bytes at two bytes per float16 give 4 elements.
  const auto fallback = layout_of("{}", 8);  // no mode: float16
  EXPECT_EQ(fallback.mode, quant::QuantMode::float16);
  expect_segments(fallback, {{4, 1.0, WeightKind::float16}});
}

TEST(WeightSegments, NumbersConvertLikeIntAndFloat) {
  // Fractions are cut towards zero, so 2.9 becomes 2 and -1.5 becomes -1; true counts as 1 and
  // false as 0. A negative size passes this stage unchanged.
  expect_segments(layout_of(R"({"mode": "int8_per_tensor", "sizes": [2.9, true, -1.5], "scales": [1, false, 2.5]})", 0),
                  {{2, 1.0, WeightKind::int8}, {1, 0.0, WeightKind::int8}, {-1, 2.5, WeightKind::int8}});
  // A size beyond 64 bits saturates; a double that large is even.
  const auto huge = layout_of(R"({"mode": "int8_per_tensor", "sizes": [1e30, -1e30], "scales": [1, 1]})", 0);
  // The largest 64-bit integer is 2^63 - 1, which is odd, so the upper limit is the even number
  // just below it. The lower limit is -2^63, a power of two that a double holds exactly.
  EXPECT_EQ(huge.segments[0].size, std::numeric_limits<std::int64_t>::max() - 1);
  EXPECT_EQ(huge.segments[1].size, std::numeric_limits<std::int64_t>::min());
}

// The message is compared in full, so its wording is part of what is tested.
struct Refusal {
  const char* info;
  std::size_t raw_size;
  const char* message;
};

class WeightSegmentsRefuse : public ::testing::TestWithParam<Refusal> {};

TEST_P(WeightSegmentsRefuse, WithTheFirstProblemInReadingOrder) {
  const Refusal& c = GetParam();
  try {
    // The result is dropped on purpose: the call has to throw, and coming back from it fails the
    // test.
    layout_of(c.info, c.raw_size);
    FAIL() << "accepted " << c.info;
  } catch (const quorlib::Error& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// Several inputs hold two problems, and the message shows which is met first. A missing key is
// reported by its bare name, "sizes" before "scales". The list lengths are compared before any
// element is converted, so ["x", 1] against [1] is a length error, while ["x"] against [1] is a
// type error. Three bytes cannot hold whole float16 values, so alignment is reported before the
// bad scale; for int8 three bytes are fine and the scale is reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeightSegmentsRefuse,
    ::testing::Values(
        Refusal{R"({"mode": "INT8"})", 4, "Unsupported quantization mode: INT8"},
        Refusal{R"({"mode": null})", 4, "Unsupported quantization mode: None"},
        Refusal{R"({"mode": 8})", 4, "Unsupported quantization mode: 8"},
        Refusal{R"({"mode": false, "sizes": 1})", 4, "Unsupported quantization mode: False"},
        Refusal{R"({"mode": "int8_per_tensor", "scales": []})", 0, "sizes"},
        Refusal{R"({"mode": "int8_per_tensor", "sizes": []})", 0, "scales"},
        Refusal{R"({"mode": "int8_per_tensor", "sizes": 3, "scales": []})", 0, "sizes must be a list, not int"},
        Refusal{R"({"mode": "int8_per_tensor", "sizes": ["x", 1], "scales": [1]})", 0,
                "Quantization sizes and scales differ in length"},
        Refusal{R"({"mode": "int8_per_tensor", "sizes": ["x"], "scales": [1]})", 0, "sizes must hold integers, not str"},
        Refusal{R"({"mode": "int8_per_tensor", "sizes": [1], "scales": [null]})", 0,
                "scales must hold numbers, not NoneType"},
        Refusal{R"({"mode": "int8_per_tensor_f16dec", "sizes": [1], "scales": [1]})", 0, "decoder_size"},
        Refusal{R"({"mode": "float16", "scale": "x"})", 3, "Unaligned quantized payload"},  // alignment first
        Refusal{R"({"mode": "int8", "scale": "x"})", 3, "scale must hold numbers, not str"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(WeightSegments, RefusesANonObject) {
  // The top level must be an object; neither a list nor null is taken as an object without a mode,
  // which would mean float16.
  EXPECT_THROW(layout_of("[]", 0), quorlib::TypeError);
  EXPECT_THROW(layout_of("null", 0), quorlib::TypeError);
}

TEST(WeightSegments, ReadsEachEntryOnceInOrder) {
  LoggingSource source;
  // The second member says whether the mode was given as text.
  source.mode_value = quant::QuantInfoSource::Mode{"int8_per_tensor_f16dec", true};
  quant::weight_segments(source, 0, kUnsupported);
  // The sizes and scales are read in turn, pair by pair, and not one list after the other, so with
  // bad entries in both lists the pair with the lower index is reported.
  EXPECT_EQ(source.log, (std::vector<std::string>{"mode", "lengths", "pairs", "size0", "scale0", "size1", "scale1",
                                                  "decoder_size"}));
  LoggingSource whole;
  whole.mode_value = quant::QuantInfoSource::Mode{"int16", true};
  // Four bytes of int16 make 2 elements, and the missing scale becomes 1.0.
  expect_segments(quant::weight_segments(whole, 4, kUnsupported), {{2, 1.0, WeightKind::int16}});
  // In a whole-payload mode the lists and the decoder size are not even asked for.
  EXPECT_EQ(whole.log, (std::vector<std::string>{"mode", "scale"}));
  // A mode that is not text is refused even when its printed form names a mode.
  LoggingSource printed;
  printed.mode_value = quant::QuantInfoSource::Mode{"int8", false};
  EXPECT_THROW(quant::weight_segments(printed, 4, kUnsupported), quorlib::ValueError);
}
