// A tiled run as one workflow object: from a source's facts and the run's
// settings it plans the grid, resolves each chunk extent's model once, takes
// the staging folder, decides which cells reuse a staged blob, walks the cells
// in grid order (training, staging and printing each), assembles the chunk
// records and the container's payload, pools the quality metrics into the
// metrics sidecar, writes the container, cleans the staging folder up and
// decides on the overview. Everything that calls back into the interpreter
// (the tile source, the chunk trainer, the chunk reader, the container writer
// and the overview baker) is one member of RunHooks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "document/chunk_meta.hpp"
#include "json/json.hpp"
#include "tiling/run.hpp"
#include "tiling/tiling.hpp"

namespace quorlib::tiling {

// The training options a chunk takes where the run's overrides do not set
// them, in their order.
json::Object train_option_defaults();

// ValueError for a negative halo ("overlap must be >= 0"), checked before the
// source is opened.
void check_halos(std::int64_t overlap, std::int64_t t_overlap);

// The rows, columns and frames of a chunk's read extent.
using ExtentShape = std::array<std::int64_t, 3>;  // frames, rows, columns
inline ExtentShape shape_of(const Extent& e) noexcept { return {e.t1 - e.t0, e.r1 - e.r0, e.c1 - e.c0}; }

// One cell of the grid the run visits.
struct RunCell {
  std::size_t ti = 0, ri = 0, ci = 0;
  Extent extent{};     // its read extent, halo included
  Extent own{};        // its own bounds
  std::string entry;   // "chunks/t0000_y0000_x0000.qrvac"
  std::string staged;  // its staged blob
  bool reuse = false;  // a readable staged blob is reused (skip_existing)
  StagedCounts counts;  // of a reused blob: what its read counted, added as a trained cell's

  std::array<std::int64_t, 3> id() const noexcept {
    return {static_cast<std::int64_t>(ti), static_cast<std::int64_t>(ri), static_cast<std::int64_t>(ci)};
  }
};

// A stored chunk: its cell and the staged blob's size in bytes.
struct ChunkRecord {
  const RunCell* cell = nullptr;
  std::int64_t size_bytes = 0;
};

// One axis of the manifest's chunk grid: the number of tiles and the first
// tile's length (also when the last tile is longer or shorter).
struct AxisChunks {
  std::int64_t n = 0, size = 0;
};
AxisChunks axis_chunks(std::span<const Bounds> bounds) noexcept;

// What the container gets: the grid, the records in grid order with their
// blob bytes (moved out by the writer), and the metrics sidecar's text.
struct Assembly {
  const Grid* grid = nullptr;
  AxisChunks time, y, x;
  std::int64_t overlap = 0, t_overlap = 0;  // t_overlap only with more than one time segment
  std::vector<ChunkRecord> records;
  std::vector<std::vector<std::byte>> blobs;  // one per record
  std::optional<std::string> metrics_json;    // none when no chunk carries metrics
};

// The container's "manifest.json" record of an assembly, as Manifest's
// to_dict gives it: the chunk grid (time, y, x), one entry per record in
// record order with its own bounds (without halo), the halos.
json::Object manifest_record(const Assembly& assembly);

// What pooling reads of one chunk blob: the metrics under both pooled keys.
struct ChunkMetricsRead {
  ChunkMetrics quality, pre_residual;
};

// What pooling reads of a chunk blob: the metrics under `key` of its
// metadata's extras (null when absent or empty) and its per-band training
// ranges. Nothing when the blob does not parse as a chunk blob. A training
// range whose bounds are not numbers is a TypeError.
ChunkMetrics chunk_metrics_under(const document::ChunkMeta& meta, std::string_view key);
std::optional<document::ChunkMeta> parsed_chunk_meta(std::span<const std::byte> blob);
ChunkMetricsRead chunk_metrics_read(const document::ChunkMeta& meta);  // under both pooled keys
std::optional<ChunkMetricsRead> read_chunk_metrics(std::span<const std::byte> blob);

// The metrics sidecar of a run's blobs, in record order: none when no blob
// carries usable quality metrics. A blob that could not be parsed (nullopt)
// is left out, with a warning naming its entry.
std::optional<PooledMetrics> pooled_quality(std::span<const std::optional<ChunkMetricsRead>> reads,
                                            std::span<const std::string> entries,
                                            std::span<const std::string> band_names,
                                            const std::function<void(const std::string&)>& print);
std::optional<std::string> sidecar_text(std::span<const std::optional<ChunkMetricsRead>> reads,
                                        const std::optional<PooledMetrics>& quality,
                                        std::span<const std::string> band_names);

// The lines a run prints.
std::string chunk_id_text(const RunCell& cell);
// "+16px+2f halo " (or "" without a halo): the spatial halo, then the time
// halo when there is more than one time segment.
std::string halo_text(const Grid& grid);
std::string quality_line(const PooledBand& band, const json::Value& source, const Grid& grid);
std::string megabytes(double bytes);
std::string fixed_text(double value, int decimals);
// The line beside each chunk's line: "[encode_tiled]   chunk <k> of <n>",
// then, while chunks are left to train, "; about <m> min for the <r> left"
// (the mean time of the chunks trained so far, times those left; before the
// first one is trained, no estimate).
std::string chunk_progress_line(std::size_t k, std::size_t n, std::size_t trained, double trained_minutes,
                                std::size_t left_to_train);
// The line after the summary of a resumed run: "[encode_tiled]   of these,
// <t> trained in this run and <r> reused from the staged chunks of an
// earlier one".
std::string resumed_summary_line(std::size_t trained, std::size_t reused);
// A run that diverged: which learning rate it used and that a lower one helps.
std::string diverged_training_message(const std::string& lr_text);

// The places where the run calls back into the interpreter. Each may throw;
// the error leaves the run unchanged (the staged blobs stay).
struct RunHooks {
  std::function<void(const std::string&)> print;
  // The model of a chunk extent (frames, rows, columns), resolved once per
  // extent; `disable_temporal` is set for a single-frame extent. Returns the
  // fingerprint's record of it: the model sizes, epochs and learning rate.
  std::function<json::Object(const ExtentShape& shape, bool disable_temporal)> resolve_model;
  // Why a staged blob cannot be reused (its text), or nothing when it reads.
  std::function<std::optional<std::string>(const std::string& path)> staged_blob_error;
  // The look-ahead over the cells to train, in order.
  std::function<void(std::span<const RunCell* const> cells)> open_slabs;
  // The next slab: the chunk id it belongs to, whether all of it is nodata,
  // and what the read counted of its chunk's own cells.
  struct Slab {
    std::array<std::int64_t, 3> id{};
    bool all_nodata = false;
    SlabReport report;
  };
  std::function<Slab()> next_slab;
  std::function<void()> close_slabs;
  // Trains the current slab's chunk into the blob at `blob_path`: the blob's
  // size, the count of the chunk's own cells that its static mask leaves
  // unmarked, frame by frame from the extent's first (empty: none), and the
  // bands its preparation found without a finite value at a valid pixel (the
  // line values::empty_bands_line it printed; empty: none).
  struct Trained {
    std::int64_t size = 0;
    std::vector<std::int64_t> unmarked;
    std::vector<std::int64_t> empty_bands;
  };
  std::function<Trained(const RunCell& cell, const std::string& blob_path)> train_chunk;
  std::function<void()> close_source;
  // The metrics of one blob, or nothing when it cannot be parsed.
  std::function<std::optional<ChunkMetricsRead>(std::span<const std::byte> blob)> read_metrics;
  std::function<void(Assembly& assembly)> write_container;
  // Bakes the overview; returns the failure's "Type: message" when it is only
  // to be reported.
  std::function<std::optional<std::string>(const std::string& out_path, std::int64_t max_dim)> bake_overview;
};

struct RunSettings {
  std::string out_path;  // resolved
  std::string input_path;  // as the messages name it ("" for arrays)
  std::string source_name, source_dtype;
  std::int64_t T = 0, H = 0, W = 0, C = 0;
  std::int64_t xy_tile_size = 12288, t_tile_size = -1;  // tile_size already applied
  std::int64_t overlap = 0, t_overlap = 0;
  std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> only_tiles;  // (row, column) bands
  bool skip_existing = true;
  bool bake_preview = true;
  std::int64_t preview_max_dim = 2048;
  std::vector<std::string> band_names;  // as text, for the metrics
  std::vector<std::string> plan_lines;  // said with the grid, before training (unapplied declared scaling, the correction bound)
  std::optional<std::pair<double, double>> valid_range;  // named by the slabs' count lines
  // What the float16 lines name as the way to keep float values: the run's entry point (entry_point_remedy).
  values::Float16Remedy float16_remedy = values::Float16Remedy::params_override;
};

// The grid of a run's settings, its only_tiles made unique (sorted) and
// checked against it (check_only_tiles): what a run plans first, and what a
// check made before a run refuses the same way.
Grid plan_run_grid(RunSettings& settings);

class TiledRun {
 public:
  // Plans the grid (checking only_tiles against it) and prints its lines,
  // then the settings' plan_lines.
  TiledRun(RunSettings settings, RunHooks hooks);

  const Grid& grid() const noexcept { return grid_; }

  // Resolves the chunk models, completes `fp` with the grid and them, takes
  // the staging folder, decides the cells, trains, assembles and writes the
  // container; returns the chunk records in grid order.
  std::vector<ChunkRecord> run(RunFingerprint fp);

  // The cells of the run in grid order, after run() decided them.
  const std::vector<RunCell>& cells() const noexcept { return cells_; }

 private:
  void resolve_models(RunFingerprint& fp);
  void decide_cells(const StagingFolder& staging);
  void decide_reuse(const StagingFolder& staging, RunCell& cell);
  std::vector<ChunkRecord> chunk_loop(const StagingFolder& staging);
  Assembly assemble(std::vector<ChunkRecord> records, double run_start);
  void finish(StagingFolder& staging, const Assembly& assembly);

  RunSettings s_;
  RunHooks h_;
  Grid grid_;
  std::vector<RunCell> cells_;
};

}  // namespace quorlib::tiling
