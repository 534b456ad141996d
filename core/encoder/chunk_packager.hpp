// Saving a trained chunk: which versions a save writes and where, what each
// version carries, and the lines that report the sections. The encoder builds
// the sections and records (a subclass may replace how each is built); the
// packager reaches them through one hooks structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/mask_section.hpp"
#include "quant/weights_section.hpp"
#include "residual/outlier_section.hpp"
#include "residual/residual_info.hpp"

namespace quorlib::encoder {

// The standard version has no residual section; the rectified one carries
// the outlier track and the chunk metadata that describes it.
enum class ChunkVersion { standard, rectified };

// A mask mode that is no longer written: a save stores "dynamic" for it.
inline constexpr std::string_view kRemovedMaskMode = "dynamic-xor";

// The rectified twin of a container: "x.qrva" (any case of the suffix) gives
// "x-rectified.qrva", any other name gets "-rectified.qrva" appended.
std::string rectified_path(std::string_view filename);

// Bytes as megabytes with two decimals ("0.50" for 512 KiB).
std::string megabytes(std::uint64_t bytes);

// ----------------------------------------------------------------- sections

// The weight components of a field that does not list its own: the model
// attribute that holds each one's parameters and the name it is stored
// under, the decoder last. Without time a field has its spatial grid and
// decoder; the "latent" mode adds a code and a time grid, every other mode a
// phenology grid.
struct WeightPart {
  std::string_view attribute, name;
};
std::vector<WeightPart> weight_parts(bool disable_temporal, std::string_view temporal_mode);

// The mask section a mask mode asks for: none for "no", a static mask for
// "static", a dynamic one for any other mode.
std::optional<format::MaskKind> mask_kind(std::string_view mask_mode);

// ------------------------------------------------------------------ reports

// The lines that describe the quantised weights, one per grid component and
// one for the decoder; none for the float16 mode.
std::vector<std::string> weights_report(const quant::EncodedWeights& weights, int quantization_bit);
// The line once the weights section is compressed.
std::string weights_ready_line(std::uint64_t compressed_bytes, std::string_view mode);

// " -> Mask (Real): Static" / "Dynamic".
std::string mask_kind_line(format::MaskKind kind);
inline constexpr std::string_view kNoMaskLine = " -> Mask (Real): None";
// The warning for the nodata pixels of single frames that a static mask
// leaves unmarked (they read back as values), with their count and the mask
// mode that keeps them; nothing when there are none.
std::optional<std::string> static_mask_gaps_line(const format::StaticMaskGaps& unmarked);
// The packed size and the frames stored (one for a static mask).
std::string mask_packed_line(std::uint64_t section_bytes, format::MaskKind kind, std::int64_t frames);

// A residual track stored as native counts: its band steps, and the
// selection thresholds they lead to.
std::string native_value_mode_line(std::span<const double> steps);
std::string selection_threshold_line(std::span<const double> selection);
// What a residual section in the native value mode says before it selects:
// the mode with its steps, the selection thresholds when it lowers them
// (`selection`; nothing: it does not), and the bound of `thresholds` when whole
// steps cannot meet them (residual::correction_bound_line).
std::vector<std::string> native_mode_lines(const residual::ValuePlan& plan, std::span<const double> thresholds,
                                           std::optional<std::span<const double>> selection = std::nullopt);
// The residual section of a chunk stored under `plan`. The native mode keeps
// its corrections in whole steps, int16 counts at most; where a correction
// is beyond that, the whole section is stored in the perframe_int16 mode
// instead (which holds any magnitude, to 1/32767 of its frame's largest, so
// that no correction is clipped), `plan` becomes that mode's and `lines`
// holds kPerframeFallbackLine. Where a section in the perframe_int16 mode
// cannot hold `thresholds` (or the correction bound the native plan stated),
// `lines` then holds residual::stored_bound_line.
struct PackedResiduals {
  residual::EncodedResiduals section;
  residual::ValuePlan plan;
  std::vector<std::string> lines;
};
PackedResiduals pack_residuals(const residual::OutlierGrid& grid, std::span<const std::int64_t> indices,
                               std::span<const float> values, residual::ValuePlan plan,
                               std::span<const double> thresholds);
inline constexpr std::string_view kPerframeFallbackLine =
    " -> Residual value mode: corrections beyond int16 counts, stored as perframe_int16";
inline constexpr std::string_view kComputingResidualsLine = " -> Computing Residuals for Ultra version (sparse)...";
// The packed residual section: its size, and where outliers exist the
// position and value payloads.
std::string residuals_packed_line(const residual::EncodedResiduals& residuals);

// ----------------------------------------------------------- the assembly

// The error records a chunk metadata's extras can carry: the one measured for
// the standard version, and the residual pass's records of the field before
// and after its corrections.
enum class QualityRecord { measured, before_residuals, after_residuals };

struct AssemblyHooks {
  std::function<void(const std::string&)> print;
  // The weights section with its quantisation info, and the mask section.
  std::function<void()> build_weights, build_mask;
  // Runs `measure` with the model replaced by a decoder of the stored weights
  // (used when AssemblyRequest::measure_stored_weights is set).
  std::function<void(const std::function<void()>& measure)> with_stored_weights;
  // The residual section and its info; leaves the records before and after
  // the corrections.
  std::function<void()> build_residuals;
  // Measures the standard version's record.
  std::function<void()> measure_quality;
  // The dataset metadata, the standard version's chunk metadata, and the
  // rectified one's when `rectified`.
  std::function<void(bool rectified)> build_records;
  // Whether the record exists (a measurement may find nothing to measure).
  std::function<bool(QualityRecord)> has_quality;
  // Sets extras[key] of the version's chunk metadata to the record.
  std::function<void(ChunkVersion, const std::string& key, QualityRecord)> attach_quality;
};

struct AssemblyRequest {
  bool save_residuals = false;
  // Residuals or the standard record are measured on the stored weights
  // (what a reader decodes) rather than on the trained model.
  bool measure_stored_weights = false;
};

// The sections, then the records, then the error records in their extras:
// without residuals the standard version carries the measured record; with
// them it carries the record before the corrections, and the rectified one
// the record after them ("quality_metrics") beside the one before
// ("quality_metrics_pre_residual").
void assemble_chunk(const AssemblyRequest& request, const AssemblyHooks& hooks);

// --------------------------------------------------------------- the save

// What the encoder's assembly produced, as far as the save's choices go.
struct AssembledChunk {
  bool has_rectified_meta = false;  // residuals were computed and described
  std::int64_t residual_outliers = 0;
};

struct PackagerHooks {
  std::function<void(const std::string&)> print;
  // Builds the sections and records; `dynamic_mask` asks for the mask mode
  // "dynamic" in place of the one given (which was the removed one).
  std::function<AssembledChunk(bool dynamic_mask)> assemble;
  // The chunk blob of a version, from the assembled sections and records.
  std::function<std::vector<std::byte>(ChunkVersion version)> chunk_bytes;
  // Writes a one-chunk container holding the blob.
  std::function<void(const std::string& path, std::span<const std::byte> blob)> write_container;
};

struct SaveRequest {
  std::string path;
  bool removed_mask_mode = false;  // the mask mode given is kRemovedMaskMode
  bool save_residuals = false;
};

class ChunkPackager {
 public:
  explicit ChunkPackager(PackagerHooks hooks);

  // The standard container at request.path and, when residuals were asked for
  // and correct at least one value, the rectified twin beside it.
  void save_container(const SaveRequest& request);

  struct SavedBlob {
    ChunkVersion version = ChunkVersion::standard;
    std::uint64_t size = 0;
  };
  // One chunk blob at request.path, written atomically (a blob that exists is
  // whole) after creating its folder: the rectified version when residuals
  // correct at least one value, else the standard one.
  SavedBlob save_chunk_blob(const SaveRequest& request);

 private:
  PackagerHooks hooks_;
};

}  // namespace quorlib::encoder
