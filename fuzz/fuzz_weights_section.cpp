// libFuzzer target: decoding a weights section whose payload and quantization
// information both come from a hostile chunk. The fuzzer's bytes give the
// mode, the segment sizes and scales (as the reader takes them from the
// chunk's metadata) and then the raw payload. Only the core's own errors may
// escape; a decode that succeeds yields exactly the values the segments
// describe, and never allocates in proportion to declared sizes the payload
// cannot hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/errors.hpp"
#include "quant/weights_section.hpp"

namespace quant = quorlib::quant;

namespace {

constexpr quant::QuantMode kModes[] = {
    quant::QuantMode::int8,           quant::QuantMode::int16,
    quant::QuantMode::float16,        quant::QuantMode::int8_per_tensor,
    quant::QuantMode::int16_per_tensor, quant::QuantMode::int8_per_tensor_f16dec,
    quant::QuantMode::int16_per_tensor_f16dec,
};

// A declared size as hostile metadata gives it: mostly small, sometimes huge
// or negative.
std::int64_t declared_size(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeIntegral<std::int64_t>();
    case 1: return in.ConsumeIntegralInRange<std::int64_t>(-2, 1 << 20);
    default: return in.ConsumeIntegralInRange<std::int64_t>(0, 512);
  }
}

double declared_scale(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeFloatingPoint<double>() : in.ConsumeFloatingPointInRange<double>(1e-3, 1e3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const quant::QuantMode mode = in.PickValueInArray(kModes);
  const quant::WeightKind kind = quant::main_kind(mode);
  std::vector<quant::SegmentInfo> infos;
  const int n_segments = in.ConsumeIntegralInRange<int>(0, 12);
  std::vector<std::int64_t> sizes;
  std::vector<double> scales;
  for (int i = 0; i < n_segments; ++i) {
    sizes.push_back(declared_size(in));
    scales.push_back(declared_scale(in));
  }
  const std::int64_t decoder_size = declared_size(in);
  const double whole_scale = declared_scale(in);
  const std::vector<std::uint8_t> payload = in.ConsumeRemainingBytes<std::uint8_t>();
  const std::span<const std::byte> raw(reinterpret_cast<const std::byte*>(payload.data()), payload.size());

  try {
    if (quant::is_per_tensor(mode)) {
      for (int i = 0; i < n_segments; ++i) infos.push_back({sizes[i], scales[i], kind});
      if (quant::has_float16_decoder(mode)) infos.push_back({decoder_size, 1.0, quant::WeightKind::float16});
    } else {
      infos.push_back({quant::whole_payload_size(mode, raw.size()), whole_scale, kind});
    }
    const std::vector<quant::Segment> segments = quant::place_segments(infos, raw.size());
    const std::vector<float> values = quant::decode_weights(raw, infos);
    if (values.size() != quant::decoded_count(segments)) std::abort();
    std::uint64_t bytes = 0;
    for (const quant::Segment& s : segments) bytes += s.size * quant::kind_width(s.kind);
    if (bytes != raw.size()) std::abort();
  } catch (const quorlib::Error&) {
  }
  return 0;
}
