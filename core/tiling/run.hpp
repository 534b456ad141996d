// The rules of a tiled run's set-up that concern its settings against the
// grid and its files: only_tiles and per-band settings checked against the
// cube, the output checked against the inputs, and the staging folder that
// holds the chunk blobs of an interrupted run (its fingerprint, marker, lock
// and life cycle).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dates.hpp"
#include "io/atomic_file.hpp"
#include "io/unique_fd.hpp"
#include "json/json.hpp"
#include "tiling/tiling.hpp"

namespace quorlib::tiling {

// ---------------------------------------------------------------- settings against the cube

// ValueError for an empty list or for a (row band, column band) pair outside
// the grid: a run that encodes no chunk would write an empty container.
void check_only_tiles(std::span<const std::pair<std::int64_t, std::int64_t>> tiles, const Grid& grid);

// ValueError unless a per-band setting holds one value or one per band.
void check_per_band_count(std::string_view name, std::size_t count, std::int64_t bands);

// ValueError when the output would overwrite an input: when it is one of
// `inputs` (the same file, also through symbolic or hard links), or when an
// input is the staging folder or lies inside it. `out_path` and `parts_dir`
// are resolved paths; `inputs` are the input path and the files the source
// reads.
void check_output_against_inputs(const std::string& out_path, const std::string& parts_dir,
                                 std::span<const std::string> inputs);

// ---------------------------------------------------------------- the time axis

// A run's dates and the container's date range.
struct TimeAxis {
  std::vector<dates::DateTime> dates;  // one per frame
  dates::DateTime start, end;          // the container's global range
};

// The dates of a run's T frames and its global range: the source's dates, or
// evenly spaced ones (dates::evenly_spaced_dates) when it has none; the
// range is the given bounds (both given with the start after the end:
// dates::check_date_range refuses it), else the earliest and latest date,
// and a range that is then empty or reversed ends one day after its start.
// The frames' times over that range are then decided by dates::series_times (frames of two
// sensors may share a time; `names`, `sensors` and `borrowed` -- the frame's
// name carried no date -- when not empty, hold one entry per frame), so a run whose frames would share a time is refused
// before anything is trained. ValueError when the source gives other than T
// dates.
TimeAxis time_axis(std::int64_t T, const std::optional<std::vector<dates::DateTime>>& source_dates,
                   const std::optional<dates::DateTime>& start, const std::optional<dates::DateTime>& end,
                   std::span<const std::string> names, std::span<const std::int64_t> sensors,
                   const std::vector<bool>& borrowed = {});

// ---------------------------------------------------------------- the slab type

// How a run's slabs hold their values.
enum class SlabType {
  float32,
  // float16, except a slab holding a value beyond float16's range: that slab
  // is read again as float32, so no observed value is clamped.
  float16,
  // float16 throughout, values beyond its range clamped to +/-65504 (with the
  // warning of SlabReport::lines): what train_dtype "float16" asks for.
  float16_clamped,
};

// True for a value float16 cannot hold (beyond +/-65504): a float16 slab
// would clamp it. A band whose values lie within it needs no float32 slab
// however wide its range (+/-40000): the preparation normalises float16
// values in float (encoder::prepare_values).
bool beyond_float16(double value) noexcept;

// The smallest and largest of the values the input's probe sampled.
struct SampledRange {
  double min = 0.0, max = 0.0;
  // Per band, where the probe tells it: the largest magnitude of the band's
  // sampled values (nothing for a band without one).
  std::vector<std::optional<double>> band_largest{};
  double magnitude() const noexcept;
  // The largest magnitude each of `bands` bands takes in physical units: its
  // own sampled magnitude (the whole sample's where the probe does not tell
  // the band's) times its own scale (one scale serves every band). Empty
  // for another count of scales.
  std::vector<double> band_magnitudes(std::span<const double> scales, std::int64_t bands) const;
  // The range of the ends sampled: nothing without either; one end alone
  // tells only the magnitude, +/- its value.
  static std::optional<SampledRange> of(std::optional<double> min, std::optional<double> max) noexcept;
};

// The slab type of a run, decided before its first chunk: float32 when it
// trains in float32, and whenever it stores residual corrections (the
// corrections are selected and computed against the slab's values, so a
// float16 slab would leave values up to half a float16 step, 5e-4 at 1.0,
// beyond the threshold once read back against the source);
// float16_clamped for train_dtype "float16"; otherwise ("auto") float32 when
// the input's sampled values reach beyond float16's range, or lie so far
// from zero against their range that float16 would round them more coarsely
// than the normalised values (values::float16_holds_range: 50000 +/- 5),
// else float16 (the range of values float16 holds never overflows the
// preparation, which normalises in float).
// `sampled` gives the probe's sampled values in physical units (nothing
// when nothing was sampled); it is asked only for "auto".
SlabType slab_type(std::string_view train_dtype, bool save_residuals,
                   const std::function<std::optional<SampledRange>()>& sampled);

// Whether a slab read as float16 is read again as float32: for a run of type
// float16 when some of its values lay beyond float16's range (`beyond`), or
// when float16 rounds some of its bands more coarsely than their range needs
// (`coarse_bands`, values::bands_float16_rounds_coarsely).
bool read_again_as_float32(SlabType type, std::int64_t beyond, std::int64_t coarse_bands = 0) noexcept;

// ---------------------------------------------------------------- the entry point

// What a run's float16 lines name as the way to keep float values
// (values::float16_remedy_text), by the name of the entry point that started
// the run: "params_override" (encode_tiled called as it is),
// "configuration_file" (compress of a file, quorlib compress -c),
// "configuration_object" (compress of a QRVAConfig). ValueError for another
// name.
values::Float16Remedy entry_point_remedy(std::string_view entry_point);

// ---------------------------------------------------------------- the fingerprint

// The staging folder of an output: its path with ".parts" appended.
std::string staging_folder_of(std::string_view out_path);

// What a run records of one input file: a file rewritten in place changes
// its size or its modification time.
struct InputStamp {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const InputStamp&) const = default;
};

// The stamps of the regular files among `paths` (links followed), in the
// order given; other entries (folders) are left out. The file system's
// errors propagate.
std::vector<InputStamp> input_stamps(std::span<const std::string> paths);

// Everything that decides the bytes of a run's chunk blobs, as resolved when
// the run was set up. Blobs staged by a run are reused only by a run with an
// equal fingerprint.
struct RunFingerprint {
  // The input and its grid.
  std::string input;
  std::vector<InputStamp> input_files;  // every file the source reads
  std::int64_t H = 0, W = 0, T = 0, C = 0;
  std::vector<Bounds> t_bounds, row_bounds, col_bounds;
  std::int64_t overlap = 0, t_overlap = 0;
  std::int64_t block_h = 1, block_w = 1;
  std::string read_type;
  std::vector<std::string> dates;
  json::Object source;  // how the source was opened and what it reports (mode, type, nodata, georeference, ...)
  // Values. The inputs of the observation rule the slabs are read with: the
  // source's nodata values as the slabs apply them (source.nodata,
  // nodata_record), the data scale and the valid range.
  json::Value data_scale;  // a number or one per band
  std::vector<double> band_scales;
  std::optional<std::pair<double, double>> valid_range;
  std::vector<std::string> band_names;
  // Model and training.
  json::Object params_override;  // every key, as given
  json::Object train_opts;       // the resolved training options
  std::optional<double> gpu_mem_gb;
  json::Array chunk_models;      // per chunk extent: the resolved model sizes, epochs and learning rate
  std::int64_t cords_norm_mode = 3;
  // Saving.
  std::int64_t quantization_bit = 8;
  std::string mask_mode = "dynamic";
  bool save_residuals = false;
  json::Value residual_threshold = 0.005;
  std::string residual_dtype = "int16";

  json::Value to_json() const;
};

// The marker file a staging folder carries (hidden, inside the folder), and
// the format of its text; markers of other formats (earlier builds) never match.
inline constexpr const char* staging_marker_name = ".encode_tiled-run.json";
inline constexpr std::int64_t staging_marker_format = 4;

// Text of the marker: the format and the fingerprint as JSON.
std::string marker_text(const RunFingerprint& fp);

// How a marker compares with a run's fingerprint.
struct MarkerComparison {
  bool readable = false;        // JSON holding a fingerprint
  bool same_format = false;     // written in staging_marker_format
  std::vector<std::string> differing;  // setting names ("data_scale", "params_override.epochs")

  bool matches() const noexcept { return readable && same_format && differing.empty(); }
};
MarkerComparison compare_marker(std::string_view text, const RunFingerprint& fp);
// True when a marker text holds this fingerprint.
bool marker_matches(std::string_view text, const RunFingerprint& fp);

// ---------------------------------------------------------------- what a staged chunk counted

// What a chunk's read and training counted of its own cells: the counts its
// slab's read made (SlabReport), the values its static mask leaves unmarked,
// frame by frame from its extent's first, and the bands its training found
// without a finite value at a valid pixel (the line it printed of them). It is
// staged beside the chunk's blob, so that a run reusing the blob prints the
// lines a run training it would. `blob_bytes` is the size of the blob it was
// written with: a record beside a blob of another size belongs to another
// training.
struct StagedCounts {
  std::int64_t blob_bytes = 0;
  SlabReport report;
  std::vector<std::int64_t> unmarked;
  std::vector<std::int64_t> empty_bands;
};

// The format of the record this build writes. A record of an earlier format
// lacks counts this build prints (the empty bands, the values of channels a
// product lacks): it is read as no record at all, so that its chunk is
// trained again, as a blob an earlier build staged without one is.
inline constexpr std::int64_t staged_counts_format = 2;

// The record as JSON text, and back: nothing for a record of an earlier
// format. ValueError for a text that is not such a record: not JSON, of a
// later or unknown format, a count that is missing, not an integer, negative
// or beyond the values of the chunk's extent `shape` (frames, rows, columns)
// in `bands` bands, more unmarked frames than the extent's, more bands, or
// an empty band that is none of the `bands` or named twice.
std::string staged_counts_text(const StagedCounts& counts);
std::optional<StagedCounts> parse_staged_counts(std::string_view text, const std::array<std::int64_t, 3>& shape,
                                                std::int64_t bands);

// ---------------------------------------------------------------- the staging folder

// The staging folder of one run, held from set-up until the container is
// written. One rule decides what a run finds there:
// - a marker with the run's fingerprint: its staged blobs are the run's to
//   reuse (with skip_existing) or to overwrite;
// - a marker with another fingerprint, an unreadable one or one of an earlier
//   format: refused with a ValueError naming the settings or input files that
//   differ, the folder to remove and what else trains every chunk again (another
//   output; skip_existing=False where the caller can pass it) when
//   skip_existing is true and the folder holds a staged blob; otherwise cleared, that is the files the marker
//   owns (staged blobs named like chunk entries, their temporaries and the
//   marker) are removed, and nothing else (a folder holding no blob, as a run
//   that failed during set-up leaves it, is taken over);
// - no marker: an empty folder is taken; a folder holding anything else is
//   neither reused nor wiped but refused with a ValueError naming it.
// A live run holds a lock on a file in the folder for its whole duration; a
// second run on the same output is refused (RuntimeError) while it lives. The
// lock dies with its process, so a killed run leaves no lock behind.
class StagingFolder {
 public:
  // Creates the folder when missing, takes the lock, removes the temporaries
  // of writers that no longer run, applies the rule above and writes the
  // run's marker.
  StagingFolder(std::string dir, const RunFingerprint& fp, bool skip_existing);
  ~StagingFolder();  // releases the lock, leaves every file in place

  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::string& path() const noexcept { return dir_; }
  // The staged blob of a chunk entry: "chunks/t0000_y0000_x0000.qrvac" is
  // staged as <folder>/t0000_y0000_x0000.qrvac.
  std::string blob_path(std::string_view entry) const;
  // An exclusive temporary for a chunk's staged blob, carrying the process
  // id; its writer fills it by path, then commits it onto the staged blob.
  // Removed when dropped uncommitted; a killed writer's is removed by the
  // next run.
  std::unique_ptr<io::AtomicFile> new_blob(std::string_view entry) const;
  // The record of what a chunk entry's read counted, staged as
  // <folder>/t0000_y0000_x0000.qrvac.counts.json. A chunk writes it (atomically)
  // before it commits its blob, so a staged blob written by this build always
  // has one beside it.
  std::string counts_path(std::string_view entry) const;
  void write_counts(std::string_view entry, const StagedCounts& counts) const;
  // The record beside a staged blob: nothing when there is none or it is of
  // an earlier format (a blob an earlier build staged); ValueError when it
  // cannot be read as one (parse_staged_counts, not a regular file, too large).
  std::optional<StagedCounts> read_counts(std::string_view entry, const std::array<std::int64_t, 3>& shape,
                                          std::int64_t bands) const;
  // Removes a chunk entry's staged blob and its record; what cannot be
  // removed is returned as warning texts.
  std::vector<std::string> remove_staged(std::string_view entry) const;

  // After the container is written: removes the staged blobs of `entries`
  // (this run's chunks) with their records, and records left without a blob,
  // then the marker when no staged blob is left (blobs of other tiles stay
  // reusable, with their records), the lock, and the folder when it is empty.
  // What cannot be removed is returned as warning texts.
  std::vector<std::string> finish(std::span<const std::string> entries);

 private:
  void take_lock();
  void apply_rule(const RunFingerprint& fp, bool skip_existing);
  void clear_owned_files();
  void write_marker(const RunFingerprint& fp);

  std::string dir_;
  io::UniqueFd dir_fd_;
  io::UniqueFd lock_fd_;
};

// True for a file name the encoder gives staged blobs ("t0000_y0000_x0000.qrvac").
bool is_staged_blob_name(std::string_view name);
// True for the name of a staged blob's record of counts ("t0000_y0000_x0000.qrvac.counts.json").
bool is_staged_counts_name(std::string_view name);

}  // namespace quorlib::tiling
