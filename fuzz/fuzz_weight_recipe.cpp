// libFuzzer target: the GPU weight recipe, both ways. First a recipe is built
// from hostile segment sizes and scales; one that builds must be accepted by
// the consumer's check and place the same segments as host decoding. Then a
// recipe taken verbatim from the bytes (as a device decoder receives it) goes
// through the consumer's check; whatever passes must be safe to expand into a
// buffer of the expected size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/errors.hpp"
#include "quant/weight_recipe.hpp"
#include "quant/weights_section.hpp"

namespace quant = quorlib::quant;

namespace {

constexpr quant::WeightKind kKinds[] = {quant::WeightKind::int8, quant::WeightKind::int16, quant::WeightKind::float16};

bool same(const quant::Segment& a, const quant::Segment& b) {
  return a.byte_offset == b.byte_offset && a.first == b.first && a.size == b.size && a.kind == b.kind &&
         (a.multiplier == b.multiplier || (a.multiplier != a.multiplier && b.multiplier != b.multiplier));
}

void from_infos(FuzzedDataProvider& in) {
  std::vector<quant::SegmentInfo> infos(in.ConsumeIntegralInRange<std::size_t>(0, 70));
  for (quant::SegmentInfo& info : infos) {
    info.size = in.ConsumeBool() ? in.ConsumeIntegral<std::int64_t>() : in.ConsumeIntegralInRange<std::int64_t>(-1, 300);
    info.scale = in.ConsumeBool() ? in.ConsumeFloatingPoint<double>() : in.ConsumeFloatingPointInRange<double>(0.01, 100);
    info.kind = in.PickValueInArray(kKinds);
  }
  const std::size_t raw_size =
      in.ConsumeBool() ? in.ConsumeIntegral<std::size_t>() : in.ConsumeIntegralInRange<std::size_t>(0, 4096);
  quant::WeightRecipe recipe;
  try {
    recipe = quant::build_weight_recipe(infos, raw_size);
  } catch (const quorlib::Error&) {
    return;
  }
  if (recipe.fields.size() != infos.size() * quant::kRecipeFieldsPerSegment) std::abort();
  const std::vector<quant::Segment> checked = quant::recipe_segments(recipe.fields, raw_size, recipe.count);
  const std::vector<quant::Segment> placed = quant::place_segments(infos, raw_size);
  if (checked.size() != placed.size() || quant::decoded_count(placed) != recipe.count) std::abort();
  for (std::size_t i = 0; i < placed.size(); ++i)
    if (!same(checked[i], placed[i])) std::abort();
}

void verbatim(FuzzedDataProvider& in) {
  const std::uint64_t expected = in.ConsumeIntegralInRange<std::uint64_t>(0, 1 << 14);
  std::vector<std::uint64_t> fields(in.ConsumeIntegralInRange<std::size_t>(0, 6 * quant::kRecipeFieldsPerSegment));
  for (std::uint64_t& f : fields)
    f = in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>() : in.ConsumeIntegralInRange<std::uint64_t>(0, 1 << 12);
  const std::vector<std::uint8_t> payload = in.ConsumeRemainingBytes<std::uint8_t>();
  const std::span<const std::byte> raw(reinterpret_cast<const std::byte*>(payload.data()), payload.size());
  std::vector<quant::Segment> segments;
  try {
    segments = quant::recipe_segments(fields, raw.size(), expected);
  } catch (const quorlib::Error&) {
    return;
  }
  if (quant::decoded_count(segments) != expected) std::abort();
  std::vector<float> out(expected);
  quant::dequantize(raw, segments, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool())
    from_infos(in);
  else
    verbatim(in);
  return 0;
}
