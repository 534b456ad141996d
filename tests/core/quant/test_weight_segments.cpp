// The segment list read from quantization information: which keys each mode
// reads, in which order problems are reported, and how values convert (as
// Python's int(), float() and len() convert them).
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

// Checks how a JSON description of quantized weights turns into a list of segments, or into an
// error. Each test goes through layout_of, which parses the text and passes the result, the
// payload's byte count and this message prefix to weight_segments. Accepted texts are compared by
// their segments; refused objects are table rows whose whole message must match, which also fixes
// the order of the checks.
constexpr const char* kUnsupported = "Unsupported quantization mode: ";

// The per-tensor cases pass a raw_size of 0 and still get their listed sizes, so a layout does not
// prove that its segments fit the payload.
quant::QuantLayout layout_of(const std::string& text, std::size_t raw_size) {
  return quant::weight_segments(quorlib::json::loads(text), raw_size, kUnsupported);
}

struct Expected {
  std::int64_t size;
  double scale;
  WeightKind kind;
};

// The length check must be an ASSERT and come first: it leaves this helper before the loop can
// index past a shorter segment list.
void expect_segments(const quant::QuantLayout& layout, const std::vector<Expected>& want) {
  ASSERT_EQ(layout.segments.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(layout.segments[i].size, want[i].size) << i;
    EXPECT_DOUBLE_EQ(layout.segments[i].scale, want[i].scale) << i;
    EXPECT_EQ(layout.segments[i].kind, want[i].kind) << i;
  }
}

}  // namespace

TEST(WeightSegments, EachModeFamily) {
  const auto f16dec = layout_of(R"({"mode": "int16_per_tensor_f16dec", "sizes": [3, 1], "scales": [0.5, 2],)"
                                R"( "decoder_size": 5})", 0);
  EXPECT_EQ(f16dec.mode, quant::QuantMode::int16_per_tensor_f16dec);
  expect_segments(f16dec, {{3, 0.5, WeightKind::int16}, {1, 2.0, WeightKind::int16}, {5, 1.0, WeightKind::float16}});

  expect_segments(layout_of(R"({"mode": "int8_per_tensor", "sizes": [7], "scales": [3.0], "decoder_size": "x"})", 0),
                  {{7, 3.0, WeightKind::int8}});  // decoder_size is not read without a float16 decoder
  // Without per-tensor segments the count comes from the payload's length: 6 bytes of int16 make 3
  // weights. The text in sizes raises nothing because this mode does not read that key.
  expect_segments(layout_of(R"({"mode": "int16", "scale": 4, "sizes": "ignored"})", 6), {{3, 4.0, WeightKind::int16}});
  expect_segments(layout_of(R"({"mode": "int8"})", 5), {{5, 1.0, WeightKind::int8}});
  const auto fallback = layout_of("{}", 8);  // no mode: float16
  EXPECT_EQ(fallback.mode, quant::QuantMode::float16);
  expect_segments(fallback, {{4, 1.0, WeightKind::float16}});
}

TEST(WeightSegments, NumbersConvertLikeIntAndFloat) {
  // int() cuts toward zero, so 2.9 gives 2 and -1.5 gives -1. The negative size and the zero scale
  // come through as they are: conversion does not judge their range.
  expect_segments(layout_of(R"({"mode": "int8_per_tensor", "sizes": [2.9, true, -1.5], "scales": [1, false, 2.5]})", 0),
                  {{2, 1.0, WeightKind::int8}, {1, 0.0, WeightKind::int8}, {-1, 2.5, WeightKind::int8}});
  // A size beyond 64 bits saturates; a double that large is even.
  const auto huge = layout_of(R"({"mode": "int8_per_tensor", "sizes": [1e30, -1e30], "scales": [1, 1]})", 0);
  // The largest int64 is odd, so an even value above it lands one lower, at 2^63 - 2. The lower
  // limit, -2^63, is even already.
  EXPECT_EQ(huge.segments[0].size, std::numeric_limits<std::int64_t>::max() - 1);
  EXPECT_EQ(huge.segments[1].size, std::numeric_limits<std::int64_t>::min());
  // Texts are read as int() and float() read them, as the records' own conversion does.
  expect_segments(layout_of(R"({"mode": "int16_per_tensor_f16dec", "sizes": [" 3", "1_0"], "scales": ["0.5", "2e1"],)"
                            R"( "decoder_size": "+4"})", 0),
                  {{3, 0.5, WeightKind::int16}, {10, 20.0, WeightKind::int16}, {4, 1.0, WeightKind::float16}});
  expect_segments(layout_of(R"({"mode": "int8", "scale": "0.25"})", 4), {{4, 0.25, WeightKind::int8}});
  // This number is odd, so it saturates to the odd maximum itself.
  const auto odd = layout_of(R"({"mode": "int8_per_tensor", "sizes": ["99999999999999999999"], "scales": [1]})", 0);
  EXPECT_EQ(odd.segments[0].size, std::numeric_limits<std::int64_t>::max());  // keeps its parity
}

struct Refusal {
  const char* info;
  std::size_t raw_size;
  const char* message;
};

class WeightSegmentsRefuse : public ::testing::TestWithParam<Refusal> {};

// FAIL returns from the test without throwing, so the handler below cannot swallow it.
TEST_P(WeightSegmentsRefuse, WithTheFirstProblemInReadingOrder) {
  const Refusal& c = GetParam();
  try {
    layout_of(c.info, c.raw_size);
    FAIL() << "accepted " << c.info;
  } catch (const quorlib::Error& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// A missing key is reported by its bare name. Lengths are compared before any element is
// converted, so two sizes against one scale give the length message although "x" is no number.
// Three bytes cannot hold whole float16 values, which hides the bad scale; int8 takes any byte
// count and gets as far as the scale.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeightSegmentsRefuse,
    ::testing::Values(
        Refusal{R"({"mode": "INT8"})", 4, "Unsupported quantization mode: INT8"},
        Refusal{R"({"mode": null})", 4, "Unsupported quantization mode: None"},
        Refusal{R"({"mode": 8})", 4, "Unsupported quantization mode: 8"},
        Refusal{R"({"mode": false, "sizes": 1})", 4, "Unsupported quantization mode: False"},
        Refusal{R"({"mode": "int8_per_tensor", "scales": []})", 0, "sizes"},
        Refusal{R"({"mode": "int8_per_tensor", "sizes": []})", 0, "scales"},
        Refusal{R"({"mode": "int8_per_tensor", "sizes": 3, "scales": []})", 0, "object of type 'int' has no len()"},
        Refusal{R"({"mode": "int8_per_tensor", "sizes": ["x", 1], "scales": [1]})", 0,
                "Quantization sizes and scales differ in length"},
        Refusal{R"({"mode": "int8_per_tensor", "sizes": ["x"], "scales": [1]})", 0,
                "invalid literal for int() with base 10: 'x'"},
        Refusal{R"({"mode": "int8_per_tensor", "sizes": [1], "scales": [null]})", 0,
                "float() argument must be a string or a real number, not 'NoneType'"},
        // Each size before its scale, the pairs before the decoder's size.
        Refusal{R"({"mode": "int8_per_tensor", "sizes": [1, "x"], "scales": ["y", 1]})", 0,
                "could not convert string to float: 'y'"},
        Refusal{R"({"mode": "int8_per_tensor_f16dec", "sizes": [null], "scales": [1]})", 0,
                "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
        Refusal{R"({"mode": "int8_per_tensor_f16dec", "sizes": [1], "scales": [1]})", 0, "decoder_size"},
        Refusal{R"({"mode": "float16", "scale": "x"})", 3, "Unaligned quantized payload"},  // alignment first
        Refusal{R"({"mode": "int8", "scale": "x"})", 3, "could not convert string to float: 'x'"},
        Refusal{R"({"mode": ["int8"]})", 4, "Unsupported quantization mode: ['int8']"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Both texts are valid JSON, so the error comes from weight_segments and not from the parser.
TEST(WeightSegments, RefusesANonObject) {
  EXPECT_THROW(layout_of("[]", 0), quorlib::TypeError);
  EXPECT_THROW(layout_of("null", 0), quorlib::TypeError);
}
