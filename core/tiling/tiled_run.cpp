/*
 * Encodes a cube as a grid of chunks, trains a field for each, and packs the blobs into one
 * container, keeping finished chunks in a staging folder so that an interrupted run can resume.
 * Construction plans the grid; run then completes the fingerprint, opens staging, decides which
 * staged blobs to reuse, trains the others, assembles and cleans up, in that order. Slab reading,
 * training, printing and container writing arrive as hooks, so the code here holds the sequence
 * and the bookkeeping. The cell list is filled before training, and chunk records point into it,
 * so it must not change while records are in use. The free functions build the printed lines, the
 * manifest record and the pooled quality metrics.
 */
#include "tiling/tiled_run.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "common/errors.hpp"
#include "encoder/chunk_packager.hpp"
#include "format/chunk_blob.hpp"
#include "format/chunk_names.hpp"
#include "format/mask_section.hpp"
#include "io/file_io.hpp"
#include "values/observation.hpp"

namespace quorlib::tiling {

namespace fs = std::filesystem;

namespace {

// Seconds on a monotonic clock with an arbitrary origin: only differences between two calls mean
// anything, and changes to the wall clock do not disturb them.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string dims_text(const Extent& e) {
  const ExtentShape s = shape_of(e);
  return std::to_string(s[0]) + "x" + std::to_string(s[1]) + "x" + std::to_string(s[2]);
}

}  // namespace

// Builds a new object on each call, so a caller can overwrite entries without changing the
// defaults others get.
json::Object train_option_defaults() {
  return json::Object{{"lr_hash", 0.005},
                      {"train_loss_type", "MSE"},
                      {"batch_size", 524288},
                      {"use_log", false},
                      {"force_zero_training", false},
                      {"train_dtype", "auto"},
                      {"train_mode", "native_wgpu"},
                      {"early_stop", true},
                      {"early_stop_patience", 8},
                      {"early_stop_min_delta_rel", 0.005},
                      {"early_stop_warmup_epochs", 20},
                      {"early_stop_ema_alpha", 0.3},
                      {"importance_sampling", false},
                      {"imp_warmup_frac", 0.4},
                      {"imp_alpha", 0.5},
                      {"imp_refresh_epochs", 3}};
}

// Zero passes and stands for no halo on that axis.
void check_halos(std::int64_t overlap, std::int64_t t_overlap) {
  if (overlap < 0) throw ValueError("overlap must be >= 0");
  if (t_overlap < 0) throw ValueError("t_overlap must be >= 0");
}

// The first chunk's length stands for the whole axis: bounds (0,256), (256,300) give n = 2 and
// size = 256. An axis without chunks gives zeros instead of reading bounds[0].
AxisChunks axis_chunks(std::span<const Bounds> bounds) noexcept {
  return {static_cast<std::int64_t>(bounds.size()), bounds.empty() ? 0 : bounds[0].second - bounds[0].first};
}

// ---------------------------------------------------------------- texts

std::string fixed_text(double value, int decimals) {
  char buf[64];
  // The size limit cuts a text longer than 63 characters instead of writing past the buffer.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}
// Counts 1048576 bytes to the megabyte: 1572864 bytes print as 1.5.
std::string megabytes(double bytes) { return fixed_text(bytes / 1048576.0, 1); }

std::string chunk_id_text(const RunCell& cell) {
  const auto id = cell.id();
  return int_list_text(id);
}

// With overlap 16, t_overlap 2 and several time segments this gives "+16px+2f halo ". The closing
// space belongs to the text because chunk_loop appends "-> " directly, and without a halo the text
// is empty.
std::string halo_text(const Grid& grid) {
  std::string halo;
  if (grid.overlap != 0) halo.append("+").append(std::to_string(grid.overlap)).append("px");
  // A single time segment has no neighbour in time to share frames with, so its time halo goes
  // unmentioned; assemble and run record it as 0 under the same condition.
  if (grid.t_overlap != 0 && grid.t.size() > 1) halo.append("+").append(std::to_string(grid.t_overlap)).append("f");
  if (!halo.empty()) halo += " halo ";
  return halo;
}

namespace {

// An error to four decimals; one that four decimals would print as 0.0000
// though it is not zero (a band of small values: 2.3e-05), to two
// significant digits.
std::string error_text(double value) {
  // Infinities print as nan too.
  if (!std::isfinite(value)) return "nan";
  // The limit is half a unit of the fourth decimal: 0.00007 still rounds to 0.0001, while 0.00004
  // would round to 0.0000 and takes the two-digit form below.
  if (value == 0.0 || std::abs(value) >= 0.00005) return fixed_text(value, 4);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2g", value);
  return buf;
}

}  // namespace

std::string quality_line(const PooledBand& band, const json::Value& source, const Grid& grid) {
  const std::string rmse = error_text(band.rmse);
  // A missing PSNR and an infinite one, as a zero error would give, both print as nan, without the
  // unit.
  const std::string psnr = band.psnr && std::isfinite(*band.psnr) ? fixed_text(*band.psnr, 2) + "dB" : "nan";
  // The counts are those of the chunks' training data: with a halo they
  // include the samples neighbouring chunks share, so they are no cube counts.
  const std::string count = " n=" + std::to_string(band.n_valid) + std::string(halo_count_note(grid));
  // A string source is printed bare, since dumping it as JSON would add quotes; a null one prints
  // as None.
  const std::string src = source.is_string() ? source.as_string() : source.is_null() ? "None" : json::dumps(source);
  return "[encode_tiled]   quality " + band.band + ": RMSE=" + rmse + " PSNR=" + psnr + count + " (" + src + ")";
}

// ---------------------------------------------------------------- metrics

json::Object manifest_record(const Assembly& a) {
  // The assembly borrows its grid, and each record its cell, by pointer, so both must still be
  // alive here.
  const Grid& g = *a.grid;
  const auto axis = [](const AxisChunks& c) { return json::Object{{"n", c.n}, {"regular", true}, {"size", c.size}}; };
  const auto pair = [](const Bounds& b) { return json::Array{b.first, b.second}; };
  json::Array chunks;
  // Only chunks with a record are listed, while chunk_grid describes the axes as a whole. For a
  // 12-chunk grid with 3 chunks skipped as nodata, the list holds 9 entries, so a reader must go
  // by the ids and not by position.
  for (const ChunkRecord& r : a.records) {
    const RunCell& c = *r.cell;
    const auto id = c.id();
    chunks.emplace_back(json::Object{
        {"id", json::Array{id[0], id[1], id[2]}},
        {"bounds", json::Object{{"time", pair(g.t[c.ti])}, {"y", pair(g.rows[c.ri])}, {"x", pair(g.cols[c.ci])}}},
        {"file", c.entry},
        {"size_bytes", r.size_bytes}});
  }
  return json::Object{{"chunk_grid", json::Object{{"time", axis(a.time)}, {"y", axis(a.y)}, {"x", axis(a.x)}}},
                      {"chunks", std::move(chunks)},
                      {"overlap", a.overlap},
                      {"t_overlap", a.t_overlap}};
}

// The sections are split as well, though the result is dropped: a blob with a good head but
// sections that do not split then counts as unparsed too.
std::optional<document::ChunkMeta> parsed_chunk_meta(std::span<const std::byte> blob) {
  try {
    const format::ChunkBlobHead head = format::split_chunk_head(blob);
    document::ChunkMeta meta = document::chunk_meta_from_json(head.meta);
    (void)format::split_chunk_sections(blob, head.end, meta.has_residuals);
    return meta;
  } catch (const std::exception&) {  // any failure to parse leaves the blob out
    return std::nullopt;
  }
}

// Copies the metrics stored under the key together with the training ranges. If the key is missing
// or its value is empty, the result stays default and the ranges are not read at all.
ChunkMetrics chunk_metrics_under(const document::ChunkMeta& meta, std::string_view key) {
  ChunkMetrics c;
  const json::Value* m = meta.extras.find(key);
  if (m == nullptr || !m->truthy()) return c;
  c.metrics = *m;
  for (const json::Value& r : meta.train_data_range) {
    const json::Array& pair = r.as_array();
    // A range with fewer than two numbers throws. This runs outside the try block of
    // parsed_chunk_meta, so the error reaches the caller of read_chunk_metrics and is not turned
    // into an empty result.
    if (pair.size() < 2) throw IndexError("list index out of range");
    c.ranges.emplace_back(pair[0].as_double(), pair[1].as_double());
  }
  return c;
}

ChunkMetricsRead chunk_metrics_read(const document::ChunkMeta& meta) {
  return {chunk_metrics_under(meta, "quality_metrics"), chunk_metrics_under(meta, "quality_metrics_pre_residual")};
}

// An empty result means the blob did not parse. A blob that parses but carries no metrics gives a
// filled result with default metrics, and pooled_quality warns about the first case only.
std::optional<ChunkMetricsRead> read_chunk_metrics(std::span<const std::byte> blob) {
  const std::optional<document::ChunkMeta> meta = parsed_chunk_meta(blob);
  if (!meta) return std::nullopt;
  return chunk_metrics_read(*meta);
}

// The i-th read belongs to the i-th entry name, so both lists must be built in the same order.
// Unparsed blobs are left out of the pool and do not fail the run.
std::optional<PooledMetrics> pooled_quality(std::span<const std::optional<ChunkMetricsRead>> reads,
                                            std::span<const std::string> entries,
                                            std::span<const std::string> band_names,
                                            const std::function<void(const std::string&)>& print) {
  std::vector<ChunkMetrics> chunks;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (!reads[i]) {
      // The print function may be empty, and the name list may be shorter than the reads; in
      // either case the blob is left out without a warning.
      if (print && i < entries.size())
        print("Warning: chunk blob " + entries[i] + " could not be parsed; excluded from metrics.json");
      continue;
    }
    chunks.push_back(reads[i]->quality);
  }
  return pool_metrics(chunks, band_names);
}

// Without pooled quality there is no sidecar, even if chunks carry metrics from before the
// residual.
std::optional<std::string> sidecar_text(std::span<const std::optional<ChunkMetricsRead>> reads,
                                        const std::optional<PooledMetrics>& quality,
                                        std::span<const std::string> band_names) {
  if (!quality) return std::nullopt;
  std::vector<ChunkMetrics> pre;
  // Skips the same unparsed blobs as pooled_quality, so both sets of figures draw on the same
  // chunks.
  for (const auto& r : reads)
    if (r) pre.push_back(r->pre_residual);
  return metrics_sidecar_text(*quality, pool_metrics(pre, band_names));
}

// ---------------------------------------------------------------- the run

Grid plan_run_grid(RunSettings& s) {
  Grid grid = make_grid(s.T, s.H, s.W, s.xy_tile_size, s.t_tile_size, s.overlap, s.t_overlap);
  if (s.only_tiles) {
    // The set sorts the tiles and drops repeats: (1,0), (0,2), (1,0) becomes (0,2), (1,0). It
    // holds its own copies, which matters because emplace destroys the old list before building
    // the new one.
    const std::set<std::pair<std::int64_t, std::int64_t>> unique(s.only_tiles->begin(), s.only_tiles->end());
    s.only_tiles.emplace(unique.begin(), unique.end());
    check_only_tiles(*s.only_tiles, grid);
  }
  return grid;
}

TiledRun::TiledRun(RunSettings settings, RunHooks hooks) : s_(std::move(settings)), h_(std::move(hooks)) {
  // Planning works on the stored settings, not the moved-from parameter, because it rewrites
  // only_tiles in place and decide_cells reads that list later. It also comes before the first
  // print, so a plan that throws prints nothing.
  grid_ = plan_run_grid(s_);
  const std::size_t n_t = grid_.t.size(), n_r = grid_.rows.size(), n_c = grid_.cols.size();
  h_.print("[encode_tiled] " + s_.source_name + " input " + std::to_string(s_.T) + "x" + std::to_string(s_.H) + "x" +
           std::to_string(s_.W) + "x" + std::to_string(s_.C) + " (" + s_.source_dtype + ") -> " +
           std::to_string(n_t) + " t-seg x " + std::to_string(n_r) + " row x " + std::to_string(n_c) +
           " col = " + std::to_string(grid_.n_chunks()) + " chunks");
  h_.print("[encode_tiled]   row sizes: " + sizes_text(grid_.rows));
  h_.print("[encode_tiled]   col sizes: " + sizes_text(grid_.cols));
  if (n_t > 1) h_.print("[encode_tiled]   t  sizes: " + sizes_text(grid_.t));
  for (const std::string& line : s_.plan_lines) h_.print(line);
}

// Asks the model hook once for each distinct chunk shape, in the order the shapes first occur:
// twelve chunks of one shape need one call. It walks the whole grid whatever only_tiles selects,
// so the recorded models do not depend on the selection.
void TiledRun::resolve_models(RunFingerprint& fp) {
  std::set<ExtentShape> seen;
  for (std::size_t ti = 0; ti < grid_.t.size(); ++ti)
    for (std::size_t ri = 0; ri < grid_.rows.size(); ++ri)
      for (std::size_t ci = 0; ci < grid_.cols.size(); ++ci) {
        const ExtentShape shape = shape_of(grid_.extent(ti, ri, ci));
        if (!seen.insert(shape).second) continue;
        // A single-frame chunk has no time axis to model.
        json::Object record{{"extent", json::Array{shape[0], shape[1], shape[2]}}};
        for (auto& [k, v] : h_.resolve_model(shape, shape[0] <= 1)) record.set(k, std::move(v));
        fp.chunk_models.emplace_back(std::move(record));
      }
}

void TiledRun::decide_cells(const StagingFolder& staging) {
  static const std::vector<std::string> axes{"time", "y", "x"};
  cells_.clear();
  // Tiles are chosen by row and column alone, so a selected tile keeps all its time segments: tile
  // (0,1) in a grid of three segments gives three cells.
  const auto wanted = [&](std::size_t ri, std::size_t ci) {
    if (!s_.only_tiles) return true;
    for (const auto& [r, c] : *s_.only_tiles)
      if (r == static_cast<std::int64_t>(ri) && c == static_cast<std::int64_t>(ci)) return true;
    return false;
  };
  // Time varies slowest and column fastest. The training list, the slabs and the records all
  // follow this order.
  for (std::size_t ti = 0; ti < grid_.t.size(); ++ti)
    for (std::size_t ri = 0; ri < grid_.rows.size(); ++ri)
      for (std::size_t ci = 0; ci < grid_.cols.size(); ++ci) {
        if (!wanted(ri, ci)) continue;
        RunCell cell;
        cell.ti = ti;
        cell.ri = ri;
        cell.ci = ci;
        cell.extent = grid_.extent(ti, ri, ci);
        cell.own = grid_.own_extent(ti, ri, ci);
        const auto id = cell.id();
        cell.entry = format::encode_chunk_filename(id, axes);
        cell.staged = staging.blob_path(cell.entry);
        // Comes after the extent, entry and staged path are set, since the decision reads all
        // three.
        decide_reuse(staging, cell);
        cells_.push_back(std::move(cell));
      }
}

// Has three outcomes: nothing usable is looked for and the cell is trained, the blob is reused
// with its counts, or the blob is removed with a printed reason and the cell is trained.
void TiledRun::decide_reuse(const StagingFolder& staging, RunCell& cell) {
  // Resume: a staged blob that reads, beside its record of what its read
  // counted, is this run's (the staging folder checked its fingerprint) and is
  // reused with its counts; one that does not is trained again. A blob an
  // earlier build staged has no record, or one of an earlier format that
  // lacks counts this build prints: it is trained again, so that the run
  // prints every count an uninterrupted one does.
  std::error_code ec;
  // The error-code overload makes a missing or inaccessible path count as no file instead of
  // throwing.
  if (!s_.skip_existing || !fs::is_regular_file(cell.staged, ec)) return;
  std::optional<std::string> error = h_.staged_blob_error(cell.staged);
  bool unrecorded = false;
  if (!error) {
    try {
      if (std::optional<StagedCounts> counts = staging.read_counts(cell.entry, shape_of(cell.extent), s_.C)) {
        // The size ties the record to its blob: a record written for 1000 bytes is refused beside
        // a blob of 1200, whose counts it could not vouch for.
        const auto size = static_cast<std::int64_t>(fs::file_size(cell.staged));
        if (counts->blob_bytes != size)
          error = "its record of counts belongs to a blob of " + std::to_string(counts->blob_bytes) + " bytes, not " +
                  std::to_string(size);
        else
          cell.counts = std::move(*counts);
      } else {
        unrecorded = true;
      }
    } catch (const Error& e) {
      // A record that fails to read is treated like an unreadable blob, so the cell is trained
      // again and the run goes on.
      error = e.what();
    }
  }
  if (error)
    h_.print("Warning: staged chunk " + cell.staged + " cannot be read (" + *error +
             "); it is removed and trained again");
  else if (unrecorded)
    h_.print("[encode_tiled] chunk " + chunk_id_text(cell) + ": the staged " + cell.staged +
             " has no record of what its read counted (an earlier version staged it); it is trained again");
  if (!error && !unrecorded) {
    cell.reuse = true;
    return;
  }
  // Reached for unreadable and unrecorded blobs alike. Problems with the removal come back as
  // texts and are printed as warnings.
  for (const std::string& w : staging.remove_staged(cell.entry)) h_.print("Warning: " + w);
}

// The estimate is the mean time per trained chunk times the chunks left: 3 trained in 6 minutes
// with 4 left gives about 8.0 min. Reused chunks are not in the mean, which they would pull down,
// and no estimate appears before the first chunk is trained.
std::string chunk_progress_line(std::size_t k, std::size_t n, std::size_t trained, double trained_minutes,
                                std::size_t left_to_train) {
  std::string line = "[encode_tiled]   chunk " + std::to_string(k) + " of " + std::to_string(n);
  if (left_to_train > 0 && trained > 0)
    line += "; about " + fixed_text(trained_minutes / static_cast<double>(trained) * static_cast<double>(left_to_train), 1) +
            " min for the " + std::to_string(left_to_train) + " left";
  return line;
}

std::string resumed_summary_line(std::size_t trained, std::size_t reused) {
  return "[encode_tiled]   of these, " + std::to_string(trained) + " trained in this run and " +
         std::to_string(reused) + " reused from the staged chunks of an earlier one";
}

std::string diverged_training_message(const std::string& lr_text) {
  return "training diverged at learning rate " + lr_text +
         " (the field's weights became non-finite); a lower learning rate helps (train.lr in a configuration "
         "file, lr in Python)";
}

// Walks all cells in order, reusing or training each, and returns a record for every chunk that
// has a blob. The slab hooks see only the cells to train, so next_slab must be called exactly once
// for each of those and never for a reused one.
std::vector<ChunkRecord> TiledRun::chunk_loop(const StagingFolder& staging) {
  std::vector<const RunCell*> to_train;
  for (const RunCell& c : cells_)
    if (!c.reuse) to_train.push_back(&c);
  std::vector<ChunkRecord> records;
  std::size_t k = 0, trained = 0, left = to_train.size();
  double trained_minutes = 0.0;
  const auto progress = [&] { h_.print(chunk_progress_line(k, cells_.size(), trained, trained_minutes, left)); };
  // What the reads counted, each value once under its chunk: printed once, after the loop.
  SlabReport counted;
  // What the chunks' static masks leave unmarked of their own cells, by frame of the cube.
  std::vector<std::int64_t> unmarked(static_cast<std::size_t>(std::max<std::int64_t>(0, s_.T)), 0);
  const auto add_unmarked = [&](const RunCell& cell, std::span<const std::int64_t> of_chunk) {
    for (std::size_t i = 0; i < of_chunk.size(); ++i) {
      // Shifts the chunk's frame index to the cube's: for a chunk starting at frame 10, counts 5,
      // 0, 2 go to frames 10, 11 and 12. Frames beyond the cube are dropped.
      const auto t = static_cast<std::size_t>(cell.extent.t0) + i;
      if (t < unmarked.size()) unmarked[t] += of_chunk[i];
    }
  };
  h_.open_slabs(to_train);
  // The slabs are closed on both ways out: here before the error is passed on, and after the loop
  // when it ends normally.
  try {
    for (const RunCell& cell : cells_) {
      ++k;
      const std::string idt = chunk_id_text(cell);
      if (cell.reuse) {
        const auto size = static_cast<std::int64_t>(fs::file_size(cell.staged));
        // The line its training printed of its bands without a value, as a run training it prints it.
        if (const auto line = values::empty_bands_line(cell.counts.empty_bands)) h_.print(*line);
        h_.print("[encode_tiled] chunk " + idt + " skip existing (" + megabytes(static_cast<double>(size)) + " MB)");
        // Adds the counts stored at training time, so the totals after the loop cover reused
        // chunks without reading their data again.
        counted.add(cell.counts.report);
        add_unmarked(cell, cell.counts.unmarked);
        // The number left stays as it is, because it never included reused cells.
        progress();
        records.push_back({&cell, size});
        continue;
      }
      // The cell's time includes the wait for its slab.
      const double t_cell = now();
      const RunHooks::Slab slab = h_.next_slab();
      // Slabs are matched to cells by order alone, so a skipped or repeated call would pair a cell
      // with another chunk's data and counts. The id check stops the run at the first such slip.
      if (slab.id != cell.id()) throw RuntimeError("chunk prefetch order mismatch");
      counted.add(slab.report);
      // A chunk without data gets no blob and no record, though its counts are kept. It lowers the
      // number left but not the trained count or minutes, so its short time does not distort the
      // estimate.
      if (slab.all_nodata) {
        h_.print("[encode_tiled] chunk " + idt + " " + dims_text(cell.extent) + " -> all nodata, skipped");
        --left;
        progress();
        continue;
      }
      // The blob is written to a temporary path and takes its staged name only at commit, so a
      // training that fails midway leaves no partial blob for a later run to reuse.
      const std::unique_ptr<io::AtomicFile> tmp = staging.new_blob(cell.entry);
      const RunHooks::Trained chunk = h_.train_chunk(cell, tmp->temp_path());
      // The record of counts goes first: a committed blob always has its own.
      staging.write_counts(cell.entry, StagedCounts{static_cast<std::int64_t>(fs::file_size(tmp->temp_path())),
                                                    slab.report, chunk.unmarked, chunk.empty_bands});
      tmp->commit();
      const std::int64_t size = chunk.size;
      add_unmarked(cell, chunk.unmarked);
      const double minutes = (now() - t_cell) / 60.0;
      h_.print("[encode_tiled] chunk " + idt + " " + dims_text(cell.extent) + " " + halo_text(grid_) + "-> " +
               megabytes(static_cast<double>(size)) + " MB / " + fixed_text(minutes, 1) + " min");
      ++trained;
      --left;
      trained_minutes += minutes;
      progress();
      records.push_back({&cell, size});
    }
  } catch (...) {
    h_.close_slabs();
    throw;
  }
  h_.close_slabs();
  for (const std::string& line : counted.lines(s_.valid_range, s_.float16_remedy)) h_.print(line);
  if (const auto line = encoder::static_mask_gaps_line(format::static_mask_gaps(unmarked))) h_.print(*line);
  return records;
}

Assembly TiledRun::assemble(std::vector<ChunkRecord> records, double run_start) {
  std::int64_t total = 0;
  for (const ChunkRecord& r : records) total += r.size_bytes;
  h_.print("\n[encode_tiled] " + std::to_string(records.size()) + " chunks trained, " +
           megabytes(static_cast<double>(total)) + " MB, " + fixed_text((now() - run_start) / 60.0, 1) + " min");
  std::size_t reused = 0;
  // Reused chunks are counted from their cells, and the remainder of the records is what this run
  // trained.
  for (const ChunkRecord& r : records) reused += r.cell->reuse ? 1 : 0;
  if (reused > 0) h_.print(resumed_summary_line(records.size() - reused, reused));
  h_.print("[encode_tiled] assembling -> " + s_.out_path);
  Assembly a;
  a.grid = &grid_;
  a.time = axis_chunks(grid_.t);
  a.y = axis_chunks(grid_.rows);
  a.x = axis_chunks(grid_.cols);
  a.overlap = grid_.overlap;
  a.t_overlap = grid_.t.size() > 1 ? grid_.t_overlap : 0;
  std::vector<std::string> entries;
  // Blobs are read back from staging whether trained now or reused, so both kinds take the same
  // path. Blobs, entries, records and metric reads share one index from here on.
  for (const ChunkRecord& r : records) {
    a.blobs.push_back(io::read_all(io::open_regular_file(r.cell->staged).get(), r.cell->staged));
    entries.push_back(r.cell->entry);
  }
  // Moving the vector leaves the cell pointers valid, since they point into cells_ and not into
  // the records.
  a.records = std::move(records);
  std::vector<std::optional<ChunkMetricsRead>> reads;
  for (const auto& blob : a.blobs) reads.push_back(h_.read_metrics(blob));
  const auto quality = pooled_quality(reads, entries, s_.band_names, h_.print);
  a.metrics_json = sidecar_text(reads, quality, s_.band_names);
  h_.write_container(a);
  // Every blob was held in memory for the container; they are released here, and the returned
  // assembly carries none.
  a.blobs.clear();
  if (quality)
    for (const PooledBand& b : quality->bands) h_.print(quality_line(b, quality->source, grid_));
  return a;
}

void TiledRun::finish(StagingFolder& staging, const Assembly& assembly) {
  // Staging clean-up: only what this run put there.
  std::vector<std::string> staged_entries;
  // Takes every cell the run decided on, not just those with records, so cells skipped as nodata
  // are named too.
  for (const RunCell& c : cells_) staged_entries.push_back(c.entry);
  for (const std::string& w : staging.finish(staged_entries)) h_.print("Warning: " + w);
  const auto written = fs::file_size(s_.out_path);
  h_.print("[encode_tiled] done. " + s_.out_path + "  (" + megabytes(static_cast<double>(written)) + " MB)");
  // An overview is baked only for more than one chunk. A failure comes back as text and is
  // printed, leaving the finished container as the result; after a success the file size is read
  // again.
  if (s_.bake_preview && assembly.records.size() > 1) {
    if (const auto failure = h_.bake_overview(s_.out_path, s_.preview_max_dim))
      h_.print("[encode_tiled] overview bake skipped (" + *failure + ")");
    else
      h_.print("[encode_tiled] with its overview: " + s_.out_path + "  (" +
               megabytes(static_cast<double>(fs::file_size(s_.out_path))) + " MB)");
  }
}

std::vector<ChunkRecord> TiledRun::run(RunFingerprint fp) {
  // The fingerprint must be complete, models and bounds included, before the staging folder is
  // opened with it, because it decides whether earlier staged chunks belong to this run.
  resolve_models(fp);
  fp.H = s_.H;
  fp.W = s_.W;
  fp.T = s_.T;
  fp.C = s_.C;
  fp.t_bounds = grid_.t;
  fp.row_bounds = grid_.rows;
  fp.col_bounds = grid_.cols;
  fp.overlap = grid_.overlap;
  fp.t_overlap = grid_.t.size() > 1 ? grid_.t_overlap : 0;
  StagingFolder staging(staging_folder_of(s_.out_path), fp, s_.skip_existing);
  decide_cells(staging);
  const double run_start = now();
  std::vector<ChunkRecord> records = chunk_loop(staging);
  h_.close_source();
  if (records.empty()) {
    // No chunk holds an observed value: nothing is written, and the staging
    // folder this run made goes again.
    std::vector<std::string> staged_entries;
    for (const RunCell& c : cells_) staged_entries.push_back(c.entry);
    for (const std::string& w : staging.finish(staged_entries)) h_.print("Warning: " + w);
    values::throw_no_observation(s_.input_path.empty() ? "the cube" : s_.input_path);
  }
  Assembly assembly = assemble(std::move(records), run_start);
  // Clean-up comes after the container is written, so an error while assembling never reaches the
  // removal of the staged chunks.
  finish(staging, assembly);
  // The records still point into this object's cells, so they are usable only while it lives and
  // until another run rebuilds the list.
  return std::move(assembly.records);
}

}  // namespace quorlib::tiling
