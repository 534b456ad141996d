// The typed state of one native encoder object: the backend and precision it
// was built for, and what its last load and preparation left that the later
// steps read, with the training arrays the preparation made
// (encoder/prepared_arrays.hpp). The binding's Python attributes of the same
// names read and write it; the metadata mapping callers extend, the loader,
// the streaming source and the trainer stay the caller's Python objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encoder/backend_settings.hpp"
#include "encoder/prepared_arrays.hpp"
#include "raster/values.hpp"

namespace quorlib::encoder {

class EncoderState {
 public:
  EncoderState() = default;
  explicit EncoderState(BackendSettings backend) : backend_(std::move(backend)) {}

  const BackendSettings& backend() const noexcept { return backend_; }
  BackendSettings& backend() noexcept { return backend_; }
  bool native() const noexcept { return backend_.backend == "native"; }

  // The training precision: "float16" or "float32" (ValueError "Native
  // training requires train_dtype='float16' or 'float32'." for another).
  std::string train_dtype() const { return backend_.float16 ? "float16" : "float32"; }
  void set_train_dtype(const std::string& dtype);
  raster::ValueType value_type() const noexcept {
    return backend_.float16 ? raster::ValueType::float16 : raster::ValueType::float32;
  }
  // The element type the loaded and prepared values are held in, for a
  // volume given in `given` (nothing: one still to be loaded): the training
  // precision where it was asked for by name; under "auto" float32, or
  // float16 for a volume given as float16, which holds exactly those values.
  // Only the training pools' targets then round to float16: residuals and
  // quality figures are taken against the values as held.
  raster::ValueType held_type(std::optional<raster::ValueType> given = std::nullopt) const noexcept {
    if (!backend_.chosen) return value_type();
    return given == raster::ValueType::float16 ? raster::ValueType::float16 : raster::ValueType::float32;
  }
  int bytes_per_value() const noexcept { return backend_.float16 ? 2 : 4; }

  bool use_amp = false;

  // The training matrix, its masks, the coordinate cache and the time table.
  PreparedArrays prepared;

  // Bands without a finite training value (the last preparation's): their
  // chunk ranges are written as NaN, so that they decode as NaN.
  std::vector<std::int64_t> empty_bands;
  // The gaps (NaN values at valid pixels) the last load's warning lines
  // counted in the volume it left.
  std::int64_t loaded_gaps = 0;
  // The valid range by which a Zarr load normalised the volume it left.
  std::optional<std::pair<double, double>> zarr_range;

  // A new load: nothing of the previous load is known about the new volume.
  void forget_load() noexcept {
    loaded_gaps = 0;
    zarr_range.reset();
  }

 private:
  BackendSettings backend_;
};

}  // namespace quorlib::encoder
