// The tiled run as a workflow: the models resolved once per extent, the cells
// and their resume decisions, the chunk loop in grid order with its lines,
// the look-ahead's life cycle, the assembly of records, payload and metrics,
// the clean-up and the overview decision; with fake hooks in place of the
// source, the trainer, the chunk reader and the writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "common/errors.hpp"
#include "tiling/tiled_run.hpp"

namespace tiling = quorlib::tiling;
namespace json = quorlib::json;
namespace fs = std::filesystem;
using archive_fixtures::read_file;
using archive_fixtures::ScratchDir;
using archive_fixtures::write_file;

namespace {

// Blobs are texts: "blob <id>" carries metrics, "junk" cannot be parsed.
struct FakeRun {
  explicit FakeRun(std::string path) : out(std::move(path)) {}
  std::string out;
  std::vector<std::string> lines;
  std::map<tiling::ExtentShape, bool> models;  // resolved shapes, with their single-frame flag
  std::deque<std::array<std::int64_t, 3>> queue;
  std::set<std::array<std::int64_t, 3>> nodata;
  std::optional<std::array<std::int64_t, 3>> fake_id;  // handed back instead of the next id
  std::vector<std::string> trained;
  int fail_after = -1;  // training fails once this many chunks are trained
  std::int64_t gaps_per_slab = 0;  // nodata values each slab's read counts of its own cells
  // What each slab's read counts besides, by chunk id.
  std::function<void(tiling::SlabReport&, const std::array<std::int64_t, 3>&)> report_of;
  bool unmarked_own_frames = false;  // each chunk's static mask leaves 1 value unmarked in each own frame
  // The bands each chunk's training finds without a value, by chunk id; the
  // fake prints their line as the preparation does.
  std::function<std::vector<std::int64_t>(const std::array<std::int64_t, 3>&)> empty_bands_of;
  int slabs_closed = 0, sources_closed = 0, bakes = 0;
  std::optional<std::string> bake_failure;
  std::vector<std::string> written_entries;
  tiling::AxisChunks axes[3];
  std::int64_t t_overlap = -1;
  std::optional<std::string> metrics;

  tiling::RunHooks hooks() {
    tiling::RunHooks h;
    h.print = [this](const std::string& l) { lines.push_back(l); };
    h.resolve_model = [this](const tiling::ExtentShape& s, bool single) {
      EXPECT_FALSE(models.count(s)) << "resolved twice";
      models[s] = single;
      return json::Object{{"model", json::Object{{"disable_temporal", single}}}, {"epochs", 3}, {"lr", 0.01}};
    };
    h.staged_blob_error = [](const std::string& p) -> std::optional<std::string> {
      if (read_file(p) == "junk") return "not a chunk blob";
      return std::nullopt;
    };
    h.open_slabs = [this](std::span<const tiling::RunCell* const> cells) {
      for (const tiling::RunCell* c : cells) queue.push_back(c->id());
    };
    h.next_slab = [this] {
      if (queue.empty()) throw std::out_of_range("no slab left");
      tiling::RunHooks::Slab s{fake_id ? *fake_id : queue.front(), nodata.count(queue.front()) > 0, {}};
      s.report.counts.nodata_value = gaps_per_slab;
      if (report_of) report_of(s.report, queue.front());
      queue.pop_front();
      return s;
    };
    h.close_slabs = [this] { ++slabs_closed; };
    h.train_chunk = [this](const tiling::RunCell& c, const std::string& path) -> tiling::RunHooks::Trained {
      if (fail_after >= 0 && static_cast<int>(trained.size()) >= fail_after) throw std::runtime_error("trainer failed");
      const std::string blob = "blob " + tiling::chunk_id_text(c);
      write_file(path, blob);
      trained.push_back(c.entry);
      std::vector<std::int64_t> unmarked;
      if (unmarked_own_frames)
        for (std::int64_t t = c.extent.t0; t < c.extent.t1; ++t) unmarked.push_back(t >= c.own.t0 && t < c.own.t1);
      std::vector<std::int64_t> empty = empty_bands_of ? empty_bands_of(c.id()) : std::vector<std::int64_t>{};
      if (const auto line = quorlib::values::empty_bands_line(empty)) lines.push_back(*line);
      return {static_cast<std::int64_t>(blob.size()), unmarked, empty};
    };
    h.close_source = [this] { ++sources_closed; };
    h.read_metrics = [](std::span<const std::byte> blob) -> std::optional<tiling::ChunkMetricsRead> {
      if (blob.size() < 4 || std::string(reinterpret_cast<const char*>(blob.data()), 4) != "blob")
        return std::nullopt;
      tiling::ChunkMetricsRead r;
      r.quality.metrics = json::Object{
          {"source", "train"}, {"n_valid", 10},
          {"bands", json::Array{json::Object{{"rmse", 0.1}, {"mae", 0.05}, {"max", 0.3}}}}};
      r.quality.ranges = {{0.0, 1.0}};
      r.pre_residual = r.quality;
      return r;
    };
    h.write_container = [this](tiling::Assembly& a) {
      axes[0] = a.time;
      axes[1] = a.y;
      axes[2] = a.x;
      t_overlap = a.t_overlap;
      metrics = a.metrics_json;
      std::string all;
      for (std::size_t i = 0; i < a.records.size(); ++i) {
        written_entries.push_back(a.records[i].cell->entry);
        all.append(reinterpret_cast<const char*>(a.blobs[i].data()), a.blobs[i].size());
      }
      write_file(out, all);
    };
    h.bake_overview = [this](const std::string& path, std::int64_t max_dim) {
      EXPECT_EQ(path, out);
      EXPECT_EQ(max_dim, 512);
      ++bakes;
      return bake_failure;
    };
    return h;
  }

  bool printed(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::size_t count_starting(const std::string& prefix) const {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

// A 3-frame, 8 x 8 cube: two time segments (2 + 1 frames) x 2 x 2 tiles.
tiling::RunSettings settings(const std::string& out) {
  tiling::RunSettings s;
  s.out_path = out;
  s.source_name = "geotiff_folder";
  s.source_dtype = "uint16";
  s.T = 3;
  s.H = 8;
  s.W = 8;
  s.C = 1;
  s.xy_tile_size = 4;
  s.t_tile_size = 2;
  s.preview_max_dim = 512;
  s.band_names = {"red"};
  return s;
}

tiling::RunFingerprint fingerprint() {
  tiling::RunFingerprint fp;
  fp.input = "/data/in";
  fp.read_type = "float16";
  fp.band_names = {"red"};
  return fp;
}

}  // namespace

TEST(TiledRun, TrainsEveryCellInGridOrderAndAssemblesTheContainer) {
  ScratchDir d;
  FakeRun f(d / "out.qrva");
  tiling::RunSettings s = settings(f.out);
  s.overlap = 1;
  s.t_overlap = 1;
  tiling::TiledRun run(s, f.hooks());
  EXPECT_EQ(f.lines[0], "[encode_tiled] geotiff_folder input 3x8x8x1 (uint16) -> 2 t-seg x 2 row x 2 col = 8 chunks");
  EXPECT_EQ(f.lines[3], "[encode_tiled]   t  sizes: [2, 1]");
  const auto records = run.run(fingerprint());

  // One model per extent shape; the second segment (frames 1..3 with its
  // halo) has two frames, so no extent is single-frame here.
  EXPECT_EQ(f.models.size(), 2u);
  for (const auto& [shape, single] : f.models) EXPECT_EQ(single, shape[0] <= 1);
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(f.written_entries.front(), "chunks/t0000_y0000_x0000.qrvac");
  EXPECT_EQ(f.written_entries.back(), "chunks/t0001_y0001_x0001.qrvac");
  EXPECT_TRUE(std::is_sorted(f.written_entries.begin(), f.written_entries.end()));
  EXPECT_EQ(f.trained, f.written_entries);
  EXPECT_TRUE(f.printed("[encode_tiled] chunk [0, 0, 1] 3x5x5 +1px+1f halo -> 0.0 MB / 0.0 min"));
  EXPECT_TRUE(f.printed("[encode_tiled] assembling -> " + f.out));
  EXPECT_EQ(f.count_starting("\n[encode_tiled] 8 chunks trained, 0.0 MB, "), 1u);
  EXPECT_TRUE(f.printed("[encode_tiled]   quality red: RMSE=0.1000 PSNR=20.00dB n=80 incl. halo samples (train)"));
  EXPECT_EQ(f.axes[0].n, 2);
  EXPECT_EQ(f.axes[0].size, 2);
  EXPECT_EQ(f.axes[1].size, 4);
  EXPECT_EQ(f.t_overlap, 1);
  ASSERT_TRUE(f.metrics);
  EXPECT_NE(f.metrics->find("\"pre_residual\""), std::string::npos);
  EXPECT_EQ(f.slabs_closed, 1);
  EXPECT_EQ(f.sources_closed, 1);
  EXPECT_EQ(f.bakes, 1);
  EXPECT_FALSE(fs::exists(f.out + ".parts"));
  EXPECT_EQ(f.count_starting("[encode_tiled] done. " + f.out + "  (0.0 MB)"), 1u);
}

// Each slab's read counts its chunk's own cells; the run adds them up and
// prints the lines once, after the last chunk (an all-nodata slab's values
// count too).
TEST(TiledRun, PrintsTheCountsOfItsSlabsOnceAfterTheChunkLoop) {
  ScratchDir d;
  FakeRun f(d / "out.qrva");
  f.gaps_per_slab = 3;
  f.nodata = {{0, 1, 1}};
  tiling::RunSettings s = settings(f.out);
  s.overlap = 1;
  s.t_overlap = 1;
  tiling::TiledRun run(s, f.hooks());
  run.run(fingerprint());
  const std::string line =
      "Warning: 24 value(s) equal to their band's nodata value are gaps of their band, left out of training.";
  ASSERT_EQ(f.count_starting("Warning: "), 1u);
  const auto at = std::find(f.lines.begin(), f.lines.end(), line);
  ASSERT_NE(at, f.lines.end());
  EXPECT_EQ(*(at - 1), "[encode_tiled]   chunk 8 of 8");
  EXPECT_EQ(at[1].rfind("\n[encode_tiled] 7 chunks trained", 0), 0u);
}

// Each chunk hands back what its static mask leaves unmarked of its own
// cells, by frame of its extent; the run adds them up by frame of the cube and
// prints one line after the last chunk.
TEST(TiledRun, PrintsTheStaticMaskGapsOfItsChunksOnceAfterTheChunkLoop) {
  for (const bool unmarked : {true, false}) {
    ScratchDir d;
    FakeRun f(d / "out.qrva");
    f.unmarked_own_frames = unmarked;
    tiling::RunSettings s = settings(f.out);
    s.overlap = 1;
    s.t_overlap = 1;
    tiling::TiledRun run(s, f.hooks());
    run.run(fingerprint());
    // 4 spatial tiles x 3 own frames; the second segment's own frame is its extent's second.
    const std::string line = "Warning: the static mask marks a pixel as nodata only where no frame has a value: 12 "
                             "pixel(s) without a value in 3 frame(s) read back as values; mask_mode='dynamic' keeps "
                             "them as nodata.";
    ASSERT_EQ(f.count_starting("Warning: the static mask"), unmarked ? 1u : 0u);
    if (!unmarked) continue;
    const auto at = std::find(f.lines.begin(), f.lines.end(), line);
    ASSERT_NE(at, f.lines.end());
    EXPECT_EQ(*(at - 1), "[encode_tiled]   chunk 8 of 8");
  }
}

TEST(TiledRun, AnInterruptedRunResumesFromItsStagedBlobs) {
  ScratchDir d;
  FakeRun first(d / "out.qrva");
  first.fail_after = 3;
  tiling::RunSettings s = settings(first.out);
  {
    tiling::TiledRun run(s, first.hooks());
    EXPECT_THROW(run.run(fingerprint()), std::runtime_error);
  }
  EXPECT_EQ(first.slabs_closed, 1);  // the look-ahead closes on the error
  EXPECT_EQ(first.sources_closed, 0);
  EXPECT_FALSE(fs::exists(first.out));
  const std::string parts = first.out + ".parts";
  EXPECT_EQ(read_file(parts + "/t0000_y0000_x0001.qrvac"), "blob [0, 0, 1]");
  // A staged blob that no longer reads is removed and trained again.
  write_file(parts + "/t0000_y0000_x0000.qrvac", "junk");

  FakeRun second(first.out);
  tiling::TiledRun run(s, second.hooks());
  const auto records = run.run(fingerprint());
  EXPECT_EQ(records.size(), 8u);
  EXPECT_EQ(second.count_starting("[encode_tiled] chunk [0, 0, 1] skip existing ("), 1u);
  EXPECT_EQ(second.count_starting("[encode_tiled] chunk [0, 1, 0] skip existing ("), 1u);
  EXPECT_EQ(second.count_starting("Warning: staged chunk " + parts + "/t0000_y0000_x0000.qrvac cannot be read "
                                  "(not a chunk blob); it is removed and trained again"),
            1u);
  EXPECT_EQ(second.trained.size(), 6u);
  EXPECT_EQ(second.trained.front(), "chunks/t0000_y0000_x0000.qrvac");
  EXPECT_FALSE(fs::exists(parts));

  // Without skip_existing every cell is trained again.
  FakeRun third(d / "again.qrva");
  s.out_path = third.out;
  s.skip_existing = false;
  third.fail_after = 1;
  EXPECT_THROW(tiling::TiledRun(s, third.hooks()).run(fingerprint()), std::runtime_error);
  FakeRun fourth(third.out);
  tiling::TiledRun(s, fourth.hooks()).run(fingerprint());
  EXPECT_EQ(fourth.trained.size(), 8u);
  EXPECT_EQ(fourth.count_starting("[encode_tiled] chunk [0, 0, 0] skip existing"), 0u);
}

// Every counted line a run prints after its chunk loop: a run interrupted
// after three chunks and resumed (reusing them) prints the lines of a run
// that trained every chunk at once. The counts differ by chunk, so a resumed
// run that counted only the chunks it trains, or a reused one twice, differs.
TEST(TiledRun, AResumedRunPrintsTheCountedLinesOfAnUninterruptedOne) {
  using Id = std::array<std::int64_t, 3>;
  const auto weight = [](const Id& id) { return 1 + id[0] * 4 + id[1] * 2 + id[2]; };
  struct Case {
    const char* kind;
    std::function<void(tiling::SlabReport&, const Id&)> report_of;
    bool unmarked = false;
    std::optional<std::pair<double, double>> valid_range;
    std::function<std::vector<std::int64_t>(const Id&)> empty_bands_of = nullptr;
  };
  using Report = tiling::SlabReport;
  const auto no_range = std::nullopt;
  const Case cases[] = {
      {"nodata-equal values", [&](Report& r, const Id& id) { r.counts.nodata_value = weight(id); }, false, no_range},
      {"non-finite values",
       [&](Report& r, const Id& id) {
         r.counts.non_finite = 3 * weight(id);
         r.counts.gap_pixels = r.counts.non_finite_pixels = weight(id);
         r.counts.non_finite_at_gap_pixels = weight(id);
       },
       false, no_range},
      {"pixels without an observed band",
       [&](Report& r, const Id& id) {
         r.counts.gap_pixels = weight(id);
         r.counts.nodata_value = weight(id);
         r.counts.observed_per_band = {5};
       },
       false, no_range},
      {"saturated values", [&](Report& r, const Id& id) { r.counts.saturated = weight(id); }, false, no_range},
      {"values outside the valid range", [&](Report& r, const Id& id) { r.counts.out_of_range = weight(id); }, false,
       std::pair{0.0, 1.0}},
      {"values beyond float16's range", [&](Report& r, const Id& id) { r.above_half_range = weight(id); }, false,
       no_range},
      // Only a chunk the resumed run reuses has them.
      {"bands float16 rounds coarsely", [&](Report& r, const Id& id) { r.coarse_bands = id == Id{0, 0, 1}; }, false,
       no_range},
      {"static mask gaps", nullptr, true, no_range},
      {"values of channels a product lacks", [&](Report& r, const Id& id) { r.counts.absent_values = weight(id); },
       false, no_range},
      // Printed by each chunk's training, not after the loop: a reused chunk prints it in its place.
      {"bands without a value at a valid pixel", nullptr, false, no_range,
       [](const Id& id) { return id[2] == 1 ? std::vector<std::int64_t>{0} : std::vector<std::int64_t>{}; }},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    tiling::RunSettings s = settings(d / "whole.qrva");
    s.overlap = 1;
    s.t_overlap = 1;
    s.valid_range = c.valid_range;
    FakeRun whole(s.out_path);
    whole.report_of = c.report_of;
    whole.unmarked_own_frames = c.unmarked;
    whole.empty_bands_of = c.empty_bands_of;
    tiling::TiledRun(s, whole.hooks()).run(fingerprint());

    s.out_path = d / "resumed.qrva";
    FakeRun first(s.out_path);
    first.report_of = c.report_of;
    first.unmarked_own_frames = c.unmarked;
    first.empty_bands_of = c.empty_bands_of;
    first.fail_after = 3;
    EXPECT_THROW(tiling::TiledRun(s, first.hooks()).run(fingerprint()), std::runtime_error);
    FakeRun second(s.out_path);
    second.report_of = c.report_of;
    second.unmarked_own_frames = c.unmarked;
    second.empty_bands_of = c.empty_bands_of;
    tiling::TiledRun(s, second.hooks()).run(fingerprint());

    EXPECT_EQ(second.count_starting("[encode_tiled] chunk [0, 0, 0] skip existing ("), 1u) << c.kind;
    EXPECT_EQ(second.trained.size(), 5u) << c.kind;
    const auto lines = whole.starting("Warning: ");
    EXPECT_FALSE(lines.empty()) << c.kind;
    EXPECT_EQ(second.starting("Warning: "), lines) << c.kind;
    EXPECT_FALSE(fs::exists(s.out_path + ".parts")) << c.kind;
  }
}

// What a resumed run finds beside a staged blob: the record this build
// writes is reused; none (a blob an earlier build staged) or one that cannot
// be read, of another blob or hostile trains the chunk again. Either way the
// run prints an uninterrupted run's counted lines.
TEST(TiledRun, AStagedBlobIsReusedOnlyWithItsRecordOfCounts) {
  const std::string staged_name = "t0000_y0000_x0000.qrvac.counts.json";
  struct Case {
    const char* what;
    std::function<void(const std::string& record)> spoil;  // nothing: the record as staged
    std::optional<std::string> refusal;  // the reason the resumed run prints; nothing: no warning
    bool reused;
  };
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const Case cases[] = {
      {"as staged", nullptr, std::nullopt, true},
      {"none (an earlier build)", [](const std::string& p) { fs::remove(p); }, std::nullopt, false},
      // It holds no empty bands and no values of absent channels: read as none, not as a record of none.
      {"of an earlier build's format",
       [&](const std::string& p) {
         write_file(p, replace(replace(read_file(p), "\"format\": 2", "\"format\": 1"), ", \"empty_bands\": []", ""));
       },
       std::nullopt, false},
      {"of a later format",
       [&](const std::string& p) { write_file(p, replace(read_file(p), "\"format\": 2", "\"format\": 3")); },
       "the record of counts is of another format", false},
      {"an empty band twice",
       [&](const std::string& p) {
         write_file(p, replace(read_file(p), "\"empty_bands\": []", "\"empty_bands\": [0, 0]"));
       },
       "the record of counts holds 2 entries in \"empty_bands\", more than the chunk's 1", false},
      {"an empty band beyond the chunk's bands",
       [&](const std::string& p) {
         write_file(p, replace(read_file(p), "\"empty_bands\": []", "\"empty_bands\": [1]"));
       },
       "the record of counts names an empty band that is none of the chunk's, or one twice", false},
      {"not JSON", [](const std::string& p) { write_file(p, "{\"format\": 1, "); }, "the record of counts is not JSON",
       false},
      {"of another blob",
       [&](const std::string& p) { write_file(p, replace(read_file(p), "\"blob_bytes\": 14", "\"blob_bytes\": 15")); },
       "its record of counts belongs to a blob of 15 bytes, not 14", false},
      {"a negative count",
       [&](const std::string& p) {
         write_file(p, replace(read_file(p), "\"nodata_value\": 2", "\"nodata_value\": -2"));
       },
       "the record of counts holds a negative \"nodata_value\"", false},
      {"a count beyond the chunk's values",
       [&](const std::string& p) {
         write_file(p, replace(read_file(p), "\"nodata_value\": 2", "\"nodata_value\": 9223372036854775807"));
       },
       "the record of counts holds a \"nodata_value\" beyond the chunk's 32 values", false},
      {"more frames than its chunk",
       [&](const std::string& p) { write_file(p, replace(read_file(p), "\"unmarked\": [", "\"unmarked\": [0, 0, ")); },
       "the record of counts holds 4 entries in \"unmarked\", more than the chunk's 2", false},
      {"a symbolic link",
       [](const std::string& p) {
         const fs::path elsewhere = fs::path(p).parent_path().parent_path() / "elsewhere.json";
         fs::rename(p, elsewhere);
         fs::create_symlink(elsewhere, p);
       },
       ".counts.json is not a regular file", false},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    tiling::RunSettings s = settings(d / "whole.qrva");
    FakeRun whole(s.out_path);
    whole.gaps_per_slab = 2;
    whole.unmarked_own_frames = true;
    tiling::TiledRun(s, whole.hooks()).run(fingerprint());

    s.out_path = d / "resumed.qrva";
    const std::string parts = s.out_path + ".parts", record = parts + "/" + staged_name;
    FakeRun first(s.out_path);
    first.gaps_per_slab = 2;
    first.unmarked_own_frames = true;
    first.fail_after = 1;
    EXPECT_THROW(tiling::TiledRun(s, first.hooks()).run(fingerprint()), std::runtime_error);
    ASSERT_TRUE(fs::is_regular_file(record)) << c.what;
    if (c.spoil) c.spoil(record);
    FakeRun second(s.out_path);
    second.gaps_per_slab = 2;
    second.unmarked_own_frames = true;
    tiling::TiledRun(s, second.hooks()).run(fingerprint());

    const std::string blob = parts + "/t0000_y0000_x0000.qrvac";
    EXPECT_EQ(second.count_starting("[encode_tiled] chunk [0, 0, 0] skip existing ("), c.reused ? 1u : 0u) << c.what;
    EXPECT_EQ(second.trained.size(), c.reused ? 7u : 8u) << c.what;
    EXPECT_EQ(second.count_starting("[encode_tiled] chunk [0, 0, 0]: the staged " + blob +
                                    " has no record of what its read counted (an earlier version staged it); it is "
                                    "trained again"),
              c.spoil && !c.refusal ? 1u : 0u)
        << c.what;
    std::vector<std::string> expected = whole.starting("Warning: ");
    if (c.refusal) {
      const std::vector<std::string> refusals = second.starting("Warning: staged chunk " + blob + " cannot be read (");
      ASSERT_EQ(refusals.size(), 1u) << c.what;
      EXPECT_NE(refusals[0].find(*c.refusal), std::string::npos) << refusals[0];
      expected.insert(expected.begin(), refusals[0]);
    }
    EXPECT_EQ(second.starting("Warning: "), expected) << c.what;
    EXPECT_FALSE(fs::exists(parts)) << c.what;
  }
}

TEST(TiledRun, NodataCellsOnlyTilesAndTheOverviewDecision) {
  ScratchDir d;
  struct Case {
    std::vector<std::pair<std::int64_t, std::int64_t>> only;
    std::set<std::array<std::int64_t, 3>> nodata;
    std::optional<std::string> bake_failure;
    std::size_t records;
    int bakes;
  };
  const Case cases[] = {
      {{{1, 1}, {1, 1}}, {}, std::nullopt, 2, 1},                      // one tile in both segments, once
      {{{0, 0}}, {{1, 0, 0}}, std::nullopt, 1, 0},                     // one record left: no overview
      {{{0, 1}, {1, 0}}, {}, "ValueError: no preview", 4, 1},          // a failed bake is reported
      {{{0, 0}}, {{0, 0, 0}, {1, 0, 0}}, std::nullopt, 0, 0},          // all nodata: refused
  };
  int n = 0;
  for (const Case& c : cases) {
    FakeRun f(d / ("out" + std::to_string(n++) + ".qrva"));
    f.nodata = c.nodata;
    f.bake_failure = c.bake_failure;
    tiling::RunSettings s = settings(f.out);
    s.only_tiles = c.only;
    tiling::TiledRun run(s, f.hooks());
    if (c.records == 0) {
      // No observed value anywhere: refused, nothing written, no staging left.
      try {
        run.run(fingerprint());
        ADD_FAILURE() << "an all-nodata run was accepted";
      } catch (const quorlib::ValueError& e) {
        EXPECT_STREQ(e.what(), "no observed value in the cube");
      }
      EXPECT_FALSE(fs::exists(f.out)) << n;
      EXPECT_FALSE(fs::exists(f.out + ".parts")) << n;
      continue;
    }
    EXPECT_EQ(run.run(fingerprint()).size(), c.records) << n;
    EXPECT_EQ(f.bakes, c.bakes) << n;
    EXPECT_EQ(f.count_starting("[encode_tiled] overview bake skipped ("), c.bake_failure ? 1u : 0u) << n;
    if (c.bake_failure) {
      EXPECT_TRUE(f.printed("[encode_tiled] overview bake skipped (" + *c.bake_failure + ")"));
    }
    EXPECT_EQ(f.count_starting("[encode_tiled] chunk [1, 0, 0] 1x4x4 -> all nodata, skipped"),
              c.nodata.count({1, 0, 0})) << n;
    EXPECT_EQ(f.metrics.has_value(), c.records > 0) << n;
    EXPECT_EQ(f.count_starting("[encode_tiled]   quality "), c.records > 0 ? 1u : 0u) << n;
    EXPECT_FALSE(fs::exists(f.out + ".parts")) << n;
  }
  FakeRun outside(d / "outside.qrva");
  tiling::RunSettings s = settings(outside.out);
  s.only_tiles = std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 0}};
  EXPECT_THROW(tiling::TiledRun(s, outside.hooks()), quorlib::ValueError);
  EXPECT_TRUE(outside.lines.empty());
}

TEST(TiledRun, ASlabOfAnotherChunkStopsTheRun) {
  ScratchDir d;
  FakeRun f(d / "out.qrva");
  f.fake_id = std::array<std::int64_t, 3>{0, 0, 1};
  tiling::TiledRun run(settings(f.out), f.hooks());
  try {
    run.run(fingerprint());
    ADD_FAILURE() << "no error";
  } catch (const quorlib::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "chunk prefetch order mismatch");
  }
  EXPECT_EQ(f.slabs_closed, 1);
  EXPECT_TRUE(f.trained.empty());
  EXPECT_TRUE(fs::exists(f.out + ".parts"));  // the staging folder stays for a resume
}

TEST(TiledRun, MetricsOfBlobsThatDoNotParseAreLeftOut) {
  std::vector<std::optional<tiling::ChunkMetricsRead>> reads(3);
  for (int i : {0, 2}) {
    tiling::ChunkMetricsRead r;
    r.quality.metrics = json::Object{{"source", json::Value()}, {"n_valid", 10 * (i + 1)},
                                     {"bands", json::Array{json::Object{{"rmse", 1.0 + i}, {"mae", 0.5}, {"max", 2.0}}}}};
    reads[i] = r;
  }
  const std::vector<std::string> entries{"chunks/a.qrvac", "chunks/b.qrvac", "chunks/c.qrvac"}, names{"nir"};
  std::vector<std::string> warnings;
  const auto pooled =
      tiling::pooled_quality(reads, entries, names, [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(pooled);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Warning: chunk blob chunks/b.qrvac could not be parsed; excluded from metrics.json"}));
  EXPECT_EQ(pooled->bands[0].n_valid, 40);
  const tiling::Grid no_halo = tiling::make_grid(1, 4, 4, -1, -1, 0, 0);
  // No range maximum: no PSNR; a null source prints as None.
  EXPECT_EQ(tiling::quality_line(pooled->bands[0], pooled->source, no_halo),
            "[encode_tiled]   quality nir: RMSE=" + tiling::fixed_text(std::sqrt((10 * 1.0 + 30 * 9.0) / 40), 4) +
                " PSNR=nan n=40 (None)");
  const auto text = tiling::sidecar_text(reads, pooled, names);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("pre_residual"), std::string::npos);  // no chunk carries pre-residual metrics
  EXPECT_FALSE(tiling::sidecar_text(reads, std::nullopt, names));
}

TEST(TiledRun, HaloTexts) {
  struct Case {
    std::int64_t T, t_tile, overlap, t_overlap;
    const char* text;
  };
  for (const Case& c : {Case{1, -1, 0, 0, ""}, Case{1, -1, 16, 2, "+16px halo "}, Case{6, 2, 16, 2, "+16px+2f halo "},
                        Case{6, 2, 0, 2, "+2f halo "}})
    EXPECT_EQ(tiling::halo_text(tiling::make_grid(c.T, 64, 64, 32, c.t_tile, c.overlap, c.t_overlap)), c.text)
        << c.text;
  EXPECT_THROW(tiling::check_halos(-1, 0), quorlib::ValueError);
  EXPECT_THROW(tiling::check_halos(0, -1), quorlib::ValueError);
  const std::vector<tiling::Bounds> axis{{0, 5}, {5, 11}};
  EXPECT_EQ(tiling::axis_chunks(axis).n, 2);
  EXPECT_EQ(tiling::axis_chunks(axis).size, 5);
  EXPECT_EQ(tiling::axis_chunks({}).size, 0);
}

TEST(TiledRun, TrainingOptionDefaultsInTheirOrder) {
  const json::Object d = tiling::train_option_defaults();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.front(), "lr_hash");
  EXPECT_EQ(keys.back(), "imp_refresh_epochs");
  EXPECT_EQ(d.at("train_dtype").as_string(), "auto");
  EXPECT_EQ(d.at("train_mode").as_string(), "native_wgpu");
  EXPECT_TRUE(d.at("batch_size").is_int());
  EXPECT_TRUE(d.at("early_stop").as_bool());
}

// The quality line prints an error to four decimals, and one that four
// decimals would round to zero to two significant digits, never 0.0000.
TEST(TiledRun, TheQualityLineNeverPrintsANonzeroErrorAsZero) {
  const tiling::Grid no_halo = tiling::make_grid(1, 4, 4, -1, -1, 0, 0);
  const struct {
    double rmse;
    const char* text;
  } cases[] = {{0.1, "0.1000"}, {0.00005, "0.0001"}, {2.3e-05, "2.3e-05"}, {4.96e-06, "5e-06"}, {0.0, "0.0000"}};
  for (const auto& c : cases) {
    tiling::PooledBand band;
    band.band = "elevation";
    band.rmse = c.rmse;
    band.n_valid = 9;
    EXPECT_EQ(tiling::quality_line(band, json::Value("train"), no_halo),
              std::string("[encode_tiled]   quality elevation: RMSE=") + c.text + " PSNR=nan n=9 (train)");
  }
}
