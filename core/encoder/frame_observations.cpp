#include "encoder/frame_observations.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "common/errors.hpp"

namespace quorlib::encoder {

values::ObservationCounts count_frame_values(raster::RawValues values, std::int64_t bands) {
  if (bands <= 0) throw ValueError("the band count must be positive");
  const auto total = static_cast<std::int64_t>(std::visit([](auto s) { return s.size(); }, values));
  if (total % bands != 0) throw ValueError("the values do not hold whole pixels");
  values::ObservationCounts counts;
  counts.observed_per_band.assign(static_cast<std::size_t>(bands), 0);
  constexpr std::int64_t kBlockValues = std::int64_t{1} << 20;
  const std::int64_t block = std::max<std::int64_t>(1, kBlockValues / bands) * bands;
  std::vector<float> scratch(static_cast<std::size_t>(std::min(block, total)));
  std::vector<std::uint8_t> flags(scratch.size() / static_cast<std::size_t>(bands));
  values::ObservationRules rules;
  rules.zero_nodata_pixels = false;
  for (std::int64_t first = 0; first < total; first += block) {
    const auto n = static_cast<std::size_t>(std::min(block, total - first));
    const std::span<float> out(scratch.data(), n);
    const std::span<std::uint8_t> nodata(flags.data(), n / static_cast<std::size_t>(bands));
    std::fill(nodata.begin(), nodata.end(), std::uint8_t{0});
    std::visit(
        [&](auto s) {
          using Raw = std::remove_const_t<typename decltype(s)::element_type>;
          counts.add(values::observe<Raw, float>(s.subspan(static_cast<std::size_t>(first), n), bands, rules, out,
                                                 nodata));
        },
        values);
  }
  return counts;
}

FrameObservations::FrameObservations(std::int64_t frame_count, std::int64_t bands)
    : bands_(bands), counted_(static_cast<std::size_t>(std::max<std::int64_t>(frame_count, 0)), false),
      remaining_(std::max<std::int64_t>(frame_count, 0)) {
  if (bands <= 0) throw ValueError("the band count must be positive");
  counts_.observed_per_band.assign(static_cast<std::size_t>(bands), 0);
}

void FrameObservations::add(std::span<const std::int64_t> frames, raster::RawValues values) {
  const auto total = static_cast<std::int64_t>(std::visit([](auto s) { return s.size(); }, values));
  const auto k = static_cast<std::int64_t>(frames.size());
  if (k == 0) return;
  if (total % k != 0) throw ValueError("the values do not hold whole frames");
  const std::int64_t frame = total / k;
  const std::lock_guard lock(mutex_);
  for (const std::int64_t f : frames)
    if (f < 0 || f >= static_cast<std::int64_t>(counted_.size()))
      throw ValueError("frame " + std::to_string(f) + " is outside the source's " + std::to_string(counted_.size()) +
                       " frame(s)");
  for (std::int64_t i = 0; i < k; ++i) {
    const auto f = static_cast<std::size_t>(frames[static_cast<std::size_t>(i)]);
    if (counted_[f]) continue;
    counted_[f] = true;
    --remaining_;
    const raster::RawValues one = std::visit(
        [&](auto s) -> raster::RawValues {
          return s.subspan(static_cast<std::size_t>(i * frame), static_cast<std::size_t>(frame));
        },
        values);
    counts_.add(count_frame_values(one, bands_));
  }
  if (remaining_ == 0 && !counted_.empty()) values::require_observation(counts_, "the cube");
}

values::ObservationCounts FrameObservations::counts() const {
  const std::lock_guard lock(mutex_);
  return counts_;
}

std::vector<std::string> FrameObservations::lines() const {
  const std::lock_guard lock(mutex_);
  return values::warning_lines(counts_, std::nullopt);
}

}  // namespace quorlib::encoder
