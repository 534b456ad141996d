// A tiled run's request and the rules that turn it into a plan: the settings
// a caller gives (converted once by the binding), the facts the tile source
// reports, and what the run derives from them before the first slab is read
// -- the date axis and range, the data scale and per-band scales, the band
// names, the slab type, the grid settings and the fingerprint of the staged
// blobs. Beside it, the rules of one chunk: its model parameters (the planner
// a hook), its time range and its frames' times.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dates.hpp"
#include "json/json.hpp"
#include "tiling/run.hpp"
#include "tiling/tiled_run.hpp"

namespace quorlib::tiling {

// The arguments of encode_tiled, as the binding converted them.
struct RunRequest {
  std::string in_path, out_path;  // resolved
  std::int64_t xy_tile_size = 12288;
  std::optional<std::int64_t> tile_size;  // replaces xy_tile_size when given
  std::int64_t overlap = 0, t_overlap = 0, t_tile_size = -1;
  std::int64_t block_h = 1, block_w = 1;
  json::Object params_override;  // every key as given ({} for none)
  // The entry point that started the run, as its float16 lines name the remedy (entry_point_remedy).
  values::Float16Remedy float16_remedy = values::Float16Remedy::params_override;
  std::optional<double> gpu_mem_gb;
  std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> only_tiles;
  bool skip_existing = true, save_residuals = false, bake_preview = true;
  json::Value residual_threshold = 0.005;  // a number or one per band
  std::string residual_dtype = "int16", mask_mode = "dynamic";
  std::int64_t quantization_bit = 8, cords_norm_mode = 3, preview_max_dim = 2048;
  std::optional<std::vector<double>> data_scale;  // none: derived
  bool data_scale_per_band = false;               // given as a sequence
  std::optional<std::pair<double, double>> valid_range;
  std::optional<dates::DateTime> start, end;  // the global range's bounds
  // How the source was opened (recorded in the fingerprint).
  json::Value dataset_mode, layout;
  bool bands_as_time = false;
};

// What the tile source reports.
struct SourceFacts {
  std::string name, dtype;
  std::int64_t T = 0, H = 0, W = 0, C = 0;
  std::optional<std::vector<dates::DateTime>> dates;  // none: the frames carry no dates
  std::vector<std::string> frame_files;               // one per frame, or none
  std::optional<std::vector<std::int64_t>> sensor_ids;  // one per frame
  std::vector<bool> borrowed_dates;                   // per frame: its name carried no date
  std::optional<std::string> date_note;               // dates::LongerNumberNote of the names that date the frames
  std::optional<std::vector<double>> scales;          // per band
  std::vector<std::string> band_names;
  std::vector<std::string> files;  // every file it reads
  json::Value crs, transform;  // as reported (crs as text)
  SourceNodata slab_nodata;    // the nodata values it declares (each frame's own where it reads them so)
  bool masked = false;         // some file it reads carries a mask band, which the slabs apply
  // The smallest and largest of the stored values the input's probe sampled
  // (nothing when it sampled none); asked only when the slab type or the
  // corrections' bound needs it.
  std::function<std::optional<SampledRange>()> sampled_range;
};

// What set-up derives from a request and its source.
struct RunPlan {
  TimeAxis axis;
  std::vector<double> data_scale;  // one value, or one per band when given so
  bool data_scale_per_band = false;
  std::vector<double> band_scales;  // one per band
  std::vector<std::string> band_names;
  json::Object train_opts;  // the resolved training options
  SlabType slab = SlabType::float16;
  // The slabs are float32 from the first chunk on.
  bool read_float32() const noexcept { return slab == SlabType::float32; }
  json::Object time_record;  // the container's time record (time_record)
  RunSettings settings;
  RunFingerprint fingerprint;  // completed by TiledRun::run with the grid and the chunk models
};

// The plan of a run. Refuses (ValueError) a band-name list, a data scale or
// a residual threshold whose count fits neither one value nor the bands, and
// frames that would share a time (time_axis). Reads the input files' stamps.
RunPlan plan_run(const RunRequest& request, const SourceFacts& source);

// The data scale of a run: as given, else 1.0 when the source carries
// per-band scales, else the scale of its data type (planning::dtype_scale),
// else 1.0.
std::vector<double> run_data_scale(const std::optional<std::vector<double>>& given,
                                   const std::optional<std::vector<double>>& source_scales, std::string_view dtype);
// The per-band scales a run records: the source's, else the data scale's
// values; one value is repeated for every band.
std::vector<double> run_band_scales(std::span<const double> data_scale,
                                    const std::optional<std::vector<double>>& source_scales, std::int64_t bands);

// ---------------------------------------------------------------- the times of a chunk

// The date range of a chunk's frames: its first and last date, and one day
// after the first when the last is not later.
std::pair<dates::DateTime, dates::DateTime> segment_range(std::span<const dates::DateTime> dates);

// What a chunk's encoder metadata holds of its frames.
struct ChunkTimes {
  std::vector<std::string> timestamps;  // "2024-03-05 10:30:00"
  std::vector<double> t_norms;          // (d - start) / max(end - start, 1 s), not clamped
};
ChunkTimes chunk_times(std::span<const dates::DateTime> dates, const dates::DateTime& start,
                       const dates::DateTime& end);

// "2024-03-05T10:30:00Z": a date as the container's time record writes it
// (the letter Z literal, the date not converted).
std::string zulu_text(const dates::DateTime& d);
// The container's time record, as TimeInfo's to_dict gives it: the frames'
// and the range's texts, the Gregorian calendar and the frames' sensor ids.
json::Object time_record(const TimeAxis& axis, const std::optional<std::vector<std::int64_t>>& sensor_ids);

// ---------------------------------------------------------------- a chunk's model

// The model-size keys a chunk's model takes (the network's thirteen sizes and
// disable_temporal), and the sizes of a latent temporal encoding.
std::span<const std::string> chunk_model_keys();
std::span<const std::string> latent_model_keys();

// Every key a run reads of params_override, in one table: the chunk model's
// sizes and latent sizes, its extras (enable_deformation,
// ref_t_for_deformation, temporal_mode), epochs and lr, the training options,
// band_names, and the keys of the planner's plan, whose parameters a caller
// may hand over whole (the run reads the keys above of them).
std::span<const std::string_view> override_keys();
// ValueError for a key of `have` that override_keys() does not hold, refused
// as a configuration file's unknown key is ("unknown params_override key
// 'epoch' (known: ...)").
void check_override_keys(const json::Object& have);

// The training options of a run: each option's value in `have` when present
// (also null), else its default, in the defaults' order.
json::Object resolve_train_opts(const json::Object& have);

// What the planner is asked about a chunk.
struct ChunkProbe {
  std::int64_t frames = 0, height = 0, width = 0, bands = 0;
};
// The planner's parameters for a chunk (its "params" mapping): the hook a
// caller replaces.
using EstimateParams = std::function<json::Object(const ChunkProbe&)>;

// A chunk's model sizes and extras, epochs, learning rate and training
// options. With every model key in `have` the planner is not asked (epochs
// 30 and lr 0.01 unless given); otherwise the planner's sizes are taken and
// `have`'s model keys laid over them (epochs and lr from `have`, else the
// plan, else 30 and 0.01). The extras: enable_deformation (its truth),
// ref_t_for_deformation (as a float, default -1.0) and, for temporal_mode
// "latent", that mode and the latent keys `have` holds.
struct ChunkModel {
  json::Object model;
  json::Value epochs, lr;
  json::Object train_opts;
};
// In a run that stores corrections (`corrections`), train_dtype "auto" is
// "float32" in the chunk's training options: its encoder then holds the
// float32 slab's values as float32 targets, and the corrections are taken
// against float32 values whatever the training device.
ChunkModel resolve_chunk_model(const json::Object& have, const ChunkProbe& probe, const EstimateParams& estimate,
                               bool corrections = false);

}  // namespace quorlib::tiling
