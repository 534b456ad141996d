// The chunk packager: which versions a save writes and where, what a chunk
// blob carries, the blob written whole into a folder made for it, and the
// lines that report the sections; with fake hooks in place of the encoder's
// assembly and the writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "common/errors.hpp"
#include "encoder/chunk_packager.hpp"
#include "json/json.hpp"

namespace enc = quorlib::encoder;
using archive_fixtures::bytes_of;
using archive_fixtures::read_file;
using archive_fixtures::ScratchDir;
using archive_fixtures::text_of;

namespace {

// The hooks record what the packager asks for, and a test sets assembled or fail_blob beforehand.
// The lambdas hold a pointer to this object, so it must stay alive and in place while the packager
// is used.
struct FakeEncoder {
  enc::AssembledChunk assembled;
  std::vector<std::string> lines;
  std::vector<std::string> containers;  // "path <- blob"
  std::optional<bool> dynamic_mask;     // what the assembly was asked for
  bool fail_blob = false;

  enc::ChunkPackager packager() {
    enc::PackagerHooks h;
    h.print = [this](const std::string& line) { lines.push_back(line); };
    h.assemble = [this](bool dynamic) {
      dynamic_mask = dynamic;
      return assembled;
    };
    // The texts differ in length, 4 bytes for "rect" and 3 for "std", so the reported size as well
    // as the content tells which version was asked for.
    h.chunk_bytes = [this](enc::ChunkVersion v) {
      if (fail_blob) throw quorlib::ValueError("no blob");
      return bytes_of(v == enc::ChunkVersion::rectified ? "rect" : "std");
    };
    h.write_container = [this](const std::string& path, std::span<const std::byte> blob) {
      containers.push_back(path + " <- " + text_of(blob));
    };
    return enc::ChunkPackager(std::move(h));
  }
};

// The second, rectified container needs three things together: residuals asked for, a rectified
// version described by the assembly, and more than zero outliers. The cases before the last miss
// at least one of them; when just the count is zero, a line explains the skip.
TEST(ChunkPackager, ContainerVersionsFollowTheResiduals) {
  struct Case {
    const char* name;
    bool save_residuals, has_rect;
    std::int64_t outliers;
    std::vector<std::string> containers;
    std::string last_but_one;  // the line before "All Versions Saved."
  };
  const std::vector<Case> cases = {
      {"no residuals asked", false, false, 0, {"out.qrva <- std"}, "=== Saving Standard Version: out.qrva ==="},
      {"residuals asked, none described", true, false, 5, {"out.qrva <- std"},
       "=== Saving Standard Version: out.qrva ==="},
      {"rect meta but not asked", false, true, 5, {"out.qrva <- std"}, "=== Saving Standard Version: out.qrva ==="},
      {"zero outliers", true, true, 0, {"out.qrva <- std"},
       "=== 0 outliers: skipping rectified version (residuals correct nothing) ==="},
      {"outliers", true, true, 3, {"out.qrva <- std", "out-rectified.qrva <- rect"},
       "=== Saving Rectified Version: out-rectified.qrva ==="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEncoder f;
    f.assembled = {c.has_rect, c.outliers};
    f.packager().save_container({"out.qrva", false, c.save_residuals});
    EXPECT_EQ(f.containers, c.containers);
    // An assertion, because size() - 2 below is unsigned and would wrap to a huge index with fewer
    // than two lines.
    ASSERT_GE(f.lines.size(), 2u);
    EXPECT_EQ(f.lines.back(), "All Versions Saved.");
    EXPECT_EQ(f.lines[f.lines.size() - 2], c.last_but_one);
    // The optional starts empty and an empty one is unequal to false, so this also proves that the
    // assembly was called.
    EXPECT_EQ(f.dynamic_mask, false);
  }
}

// The second request field reaches the assembly as dynamic = true from both ways of saving, but
// the warning is expected just from save_container, as its first line.
TEST(ChunkPackager, RemovedMaskModeWarnsOnlyForContainers) {
  FakeEncoder f;
  f.packager().save_container({"a.qrva", true, false});
  EXPECT_EQ(f.dynamic_mask, true);
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines.front(), "Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.");

  ScratchDir dir;
  FakeEncoder b;
  b.packager().save_chunk_blob({dir / "c.blob", true, false});
  EXPECT_EQ(b.dynamic_mask, true);
  for (const auto& line : b.lines) EXPECT_EQ(line.find("Warning"), std::string::npos) << line;
}

// A blob holds one version, so the rectified one takes the standard one's place where a container
// save would add a second file. The conditions are the same: {true, true, 2} gives rectified,
// while a zero count or residuals not asked for gives standard.
TEST(ChunkPackager, ChunkBlobCarriesOneVersionWrittenWhole) {
  struct Case {
    bool save_residuals, has_rect;
    std::int64_t outliers;
    enc::ChunkVersion version;
    bool zero_outlier_line;
  };
  const std::vector<Case> cases = {
      {false, false, 0, enc::ChunkVersion::standard, false},
      {true, true, 0, enc::ChunkVersion::standard, true},
      {true, true, 2, enc::ChunkVersion::rectified, false},
      {false, true, 2, enc::ChunkVersion::standard, false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string path = dir / "deep/er/0.0.0.blob";  // folders made for it
    FakeEncoder f;
    f.assembled = {c.has_rect, c.outliers};
    const auto saved = f.packager().save_chunk_blob({path, false, c.save_residuals});
    const std::string expect = c.version == enc::ChunkVersion::rectified ? "rect" : "std";
    EXPECT_EQ(saved.version, c.version);
    EXPECT_EQ(saved.size, expect.size());
    EXPECT_EQ(read_file(path), expect);
    EXPECT_TRUE(f.containers.empty());
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines.back(), " -> chunk blob written: " + path + "  (0.00 MB)");
    // The zero-outlier notice comes before the written line, so that case has two lines and the
    // others one.
    EXPECT_EQ(f.lines.size(), c.zero_outlier_line ? 2u : 1u);
    if (c.zero_outlier_line) {
      EXPECT_EQ(f.lines[0], " -> 0 outliers: saved as no-residual chunk (has_residuals=False)");
    }
  }
}

// The hook throws before the target is touched, so the caller gets the ValueError and the file
// keeps its old text.
TEST(ChunkPackager, FailedBlobLeavesTheOldFile) {
  ScratchDir dir;
  const std::string path = dir / "c.blob";
  archive_fixtures::write_file(path, "old");
  FakeEncoder f;
  f.fail_blob = true;
  EXPECT_THROW(f.packager().save_chunk_blob({path, false, false}), quorlib::ValueError);
  EXPECT_EQ(read_file(path), "old");
  // A folder in the way of the blob's folder is an OS error, not a partial file.
  archive_fixtures::write_file(dir / "file", "x");
  // A new fake, because f would still throw from its blob hook; here the error has to come from
  // the path.
  FakeEncoder g;
  EXPECT_THROW(g.packager().save_chunk_blob({dir / "file/c.blob", false, false}), quorlib::OsError);
}

// The assembly as a call sequence; "q:<record>" entries name the records
// that exist.
struct FakeAssembly {
  // One list for all the logging hooks, so comparing it checks their order as well. A step noted
  // within the stored weights' decoder stands in brackets.
  std::vector<std::string> calls;
  std::set<enc::QualityRecord> present;
  bool inside = false;  // within the stored weights' decoder

  enc::AssemblyHooks hooks() {
    enc::AssemblyHooks h;
    // The lambdas copy note, so they outlast this function, but they share the pointer to this
    // object, which must outlive them. print and attach_quality push directly and so carry no
    // brackets, whatever inside says.
    const auto note = [this](std::string what) { calls.push_back(inside ? "[" + what + "]" : what); };
    h.print = [this](const std::string& line) { calls.push_back("print " + line); };
    h.build_weights = [note] { note("weights"); };
    h.build_mask = [note] { note("mask"); };
    h.with_stored_weights = [this](const std::function<void()>& body) {
      inside = true;
      body();
      inside = false;
    };
    h.build_residuals = [note] { note("residuals"); };
    h.measure_quality = [note] { note("quality"); };
    h.build_records = [note](bool rect) { note(rect ? "records+rect" : "records"); };
    h.has_quality = [this](enc::QualityRecord r) { return present.count(r) > 0; };
    h.attach_quality = [this](enc::ChunkVersion v, const std::string& key, enc::QualityRecord r) {
      // The enum value is the index, so this array must keep the order of QualityRecord: measured,
      // before_residuals, after_residuals.
      const char* names[] = {"measured", "before", "after"};
      calls.push_back(std::string(v == enc::ChunkVersion::rectified ? "rect." : "std.") + key + "=" +
                      names[static_cast<int>(r)]);
    };
    return h;
  }
};

// The request's first flag asks for residuals, the second for stored weights. With stored weights,
// the residuals or the quality step runs inside the decoder, before the records. With the model,
// residuals still come before the records, but quality is measured after them.
TEST(ChunkAssembly, SectionsRecordsAndErrorRecords) {
  using Q = enc::QualityRecord;
  struct Case {
    const char* name;
    enc::AssemblyRequest request;
    std::set<Q> present;
    std::vector<std::string> calls;  // after the line and the two sections
  };
  // A missing record is left out, not replaced. With residuals, the standard version takes the
  // record before and the rectified one the record after; quality_metrics_pre_residual appears
  // only where both exist.
  const std::vector<Case> cases = {
      {"stored weights, no residuals", {false, true}, {Q::measured},
       {"[quality]", "records", "std.quality_metrics=measured"}},
      {"stored weights, nothing measured", {false, true}, {}, {"[quality]", "records"}},
      {"stored weights, residuals", {true, true}, {Q::before_residuals, Q::after_residuals},
       {"[residuals]", "records+rect", "std.quality_metrics=before", "rect.quality_metrics=after",
        "rect.quality_metrics_pre_residual=before"}},
      {"model, no residuals", {false, false}, {Q::measured},
       {"records", "quality", "std.quality_metrics=measured"}},
      {"model, residuals without a record after", {true, false}, {Q::before_residuals},
       {"residuals", "records+rect", "std.quality_metrics=before"}},
      {"model, residuals without a record before", {true, false}, {Q::after_residuals},
       {"residuals", "records+rect", "rect.quality_metrics=after"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAssembly f;
    f.present = c.present;
    enc::assemble_chunk(c.request, f.hooks());
    // Weights and mask carry no brackets, since both are built before the decoder is entered.
    std::vector<std::string> expect = {"print Packaging QRVA assets...", "weights", "mask"};
    expect.insert(expect.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(f.calls, expect);
  }
}

TEST(ChunkPackager, RectifiedPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"out.qrva", "out-rectified.qrva"},       {"dir/OUT.QRVA", "dir/OUT-rectified.qrva"},
      {"a.QrVa", "a-rectified.qrva"},           {"noext", "noext-rectified.qrva"},
      {"x.qrva.zip", "x.qrva.zip-rectified.qrva"}, {".qrva", "-rectified.qrva"},
      {"qrva", "qrva-rectified.qrva"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(enc::rectified_path(in), out) << in;
}

// The mode picks what lies between the spatial part and the decoder. no_time overrides it, so even
// latent then yields neither code nor time.
TEST(ChunkPackagerSections, WeightPartsFollowTheTemporalMode) {
  const auto names = [](bool no_time, std::string_view mode) {
    std::vector<std::string> out;
    for (const auto& p : enc::weight_parts(no_time, mode)) out.push_back(std::string(p.attribute) + ":" + std::string(p.name));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(true, "latent"), (V{"enc_spatial:spatial", "decoder:decoder"}));
  EXPECT_EQ(names(false, "latent"), (V{"enc_spatial:spatial", "enc_code:code", "enc_time:time", "decoder:decoder"}));
  for (const char* mode : {"hash3d", "", "other"})
    EXPECT_EQ(names(false, mode), (V{"enc_spatial:spatial", "enc_phenology:phenology", "decoder:decoder"})) << mode;
}

// The match is exact and case-sensitive: "Static" and even "none" give a dynamic mask, so a
// misspelt mode does not switch the mask off.
TEST(ChunkPackagerSections, MaskKindOfTheMode) {
  using quorlib::format::MaskKind;
  EXPECT_EQ(enc::mask_kind("no"), std::nullopt);
  EXPECT_EQ(enc::mask_kind("static"), MaskKind::static_mask);
  for (const char* mode : {"dynamic", "dynamic-xor", "", "Static", "none"})
    EXPECT_EQ(enc::mask_kind(mode), MaskKind::dynamic_mask) << mode;
}

TEST(ChunkPackagerReports, SectionLines) {
  EXPECT_EQ(enc::megabytes(0), "0.00");
  EXPECT_EQ(enc::megabytes(512 * 1024), "0.50");
  // Bytes are divided by 1024 * 1024 and shown with two decimals: 3 + 10 / 1024 is 3.0098, printed
  // as 3.01.
  EXPECT_EQ(enc::megabytes(3 * 1024 * 1024 + 10 * 1024), "3.01");
  EXPECT_EQ(enc::weights_ready_line(1024 * 1024, "float16"), " -> Weights Ready: 1.00 MB (float16)");

  using quorlib::format::MaskKind;
  EXPECT_EQ(enc::mask_kind_line(MaskKind::static_mask), " -> Mask (Real): Static");
  EXPECT_EQ(enc::mask_kind_line(MaskKind::dynamic_mask), " -> Mask (Real): Dynamic");
  // A static mask is reported as 1 frame even though 7 is passed; the dynamic line uses the count.
  EXPECT_EQ(enc::mask_packed_line(2048, MaskKind::static_mask, 7), " -> Mask Packed: 0.00 MB (1 frames)");
  EXPECT_EQ(enc::mask_packed_line(2048, MaskKind::dynamic_mask, 7), " -> Mask Packed: 0.00 MB (7 frames)");
  EXPECT_EQ(enc::static_mask_gaps_line({}), std::nullopt);
  EXPECT_EQ(enc::static_mask_gaps_line({1392, 4}),
            "Warning: the static mask marks a pixel as nodata only where no frame has a value: 1392 pixel(s) without "
            "a value in 4 frame(s) read back as values; mask_mode='dynamic' keeps them as nodata.");

  const std::vector<double> steps = {0.5, 1e-05, 3.0};
  EXPECT_EQ(quorlib::json::format_float_list(steps), "[0.5, 1e-05, 3.0]");
  EXPECT_EQ(quorlib::json::format_float_list({}), "[]");
  const std::vector<double> sel = {0.25};
  EXPECT_EQ(enc::native_value_mode_line(steps), " -> Residual value mode: native DN (per-band scale=[0.5, 1e-05, 3.0])");
  EXPECT_EQ(enc::selection_threshold_line(sel),
            " -> Residual selection threshold: [0.25] (reserves native-DN rounding error)");
  // The native mode's lines in the order a section prints them; the bound only where whole steps miss.
  const quorlib::residual::ValuePlan native{quorlib::residual::ValueMode::native, {1.0}};
  // Scale 1.0 gives a half step of 0.5. The threshold 0.3 is tighter than that and draws the
  // warning; 2.0 is looser and does not.
  const std::vector<double> tight = {0.3}, loose = {2.0};
  EXPECT_EQ(enc::native_mode_lines(native, tight, std::span<const double>(sel)),
            (std::vector<std::string>{" -> Residual value mode: native DN (per-band scale=[1.0])",
                                      " -> Residual selection threshold: [0.25] (reserves native-DN rounding error)",
                                      "Warning: corrections hold values within half a step, 0.5, not 0.3."}));
  EXPECT_EQ(enc::native_mode_lines(native, loose),
            std::vector<std::string>{" -> Residual value mode: native DN (per-band scale=[1.0])"});

  quorlib::residual::EncodedResiduals r;
  // The total is the section's own length, 100 bytes or 0.00 MB, while the parts come from their
  // byte fields. That is why the parts can exceed the total further down.
  r.section.resize(100);
  EXPECT_EQ(enc::residuals_packed_line(r), " -> Residuals Packed: 0.00 MB (0 outliers)");
  r.outlier_count = 12;
  r.dtype = "int8";
  r.position_bytes = 1024 * 1024;
  r.value_bytes = 2 * 1024 * 1024;
  EXPECT_EQ(enc::residuals_packed_line(r),
            " -> Residuals Packed: 0.00 MB (delta-pos 1.00 MB + int8 vals 2.00 MB for 12 outliers)");
}

TEST(ChunkPackagerReports, WeightLines) {
  quorlib::quant::EncodedWeights e;
  e.mode = "float16";
  e.decoder_name = "decoder";
  e.decoder_size = 10;
  e.max_abs = {1.0};
  EXPECT_TRUE(enc::weights_report(e, 16).empty());

  // One component with one scale, one with three levels, then the decoder.
  e.mode = "int16_per_tensor_f16dec";
  // component_segments splits the flat lists: one entry for spatial, then three for time. scales
  // and sizes follow the entries, while max_abs has one value per component and the decoder's
  // last. So time reports 10 + 20 + 30 = 60 params and the range 2..8 from 4, 2 and 8.
  e.components = {"spatial", "time", "time", "time"};
  e.component_segments = {1, 3};
  e.scales = {100.0, 4.0, 2.0, 8.0};
  e.sizes = {1000, 10, 20, 30};
  e.max_abs = {0.5, 2.0, 0.25};
  // 512 params at 2 bytes each make the 1.0 KB of the decoder's line.
  e.decoder_size = 512;
  const auto lines = enc::weights_report(e, 16);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "   - spatial:        1000 params, |max|=0.5, int16 scale=100");
  EXPECT_EQ(lines[1], "   - time:          60 params, |max|=2, int16 scales=2..8 (3 levels)");
  EXPECT_EQ(lines[2], "   - decoder:       512 params, |max|=0.25, stored as float16 (1.0 KB)");
}

}  // namespace

// A packed section in the per-frame mode says the bound its corrections hold
// wherever that is beyond the threshold (or the whole-step bound a native
// plan stated); the figure it states bounds every decoded correction's error.
TEST(ChunkPackagerReports, PerFrameSectionsStateTheBoundTheyHold) {
  namespace res = quorlib::residual;
  struct Case {
    const char* name;
    res::ValuePlan plan;
    std::vector<float> values;  // corrections of one frame, one band per value (C bands)
    std::int64_t bands;
    std::vector<double> thresholds;
    std::vector<std::string> fixed_lines;  // the lines before the bound line
    const char* promise;                   // T of the bound line; nullptr: no bound line
  };
  const res::ValuePlan int16_perframe = res::plan_value_mode(std::nullopt, {}, 1, 1, std::vector<double>{40000.0});
  const res::ValuePlan two_perframe = res::plan_value_mode(std::nullopt, {}, 1, 2, std::vector<double>{40000.0});
  const res::ValuePlan int32_native = res::plan_value_mode("int32", std::vector<double>{1.0}, 1, 1, std::vector<double>{2e6});
  const std::string fallback(enc::kPerframeFallbackLine);
  // An error can reach half a step. 9000 / 32767 is a step of 0.27, so an error near 0.137 is
  // possible, above 0.003. In the fallback, 100000 exceeds int16 counts of 1.0; the step becomes
  // about 3.05 and the error can reach 1.5, beyond 0.5. 30000 fits and draws no line.
  const std::vector<Case> cases = {
      // frame largest 9000: a step of 0.27, far beyond 0.003
      {"perframe beyond the threshold", int16_perframe, {9000.0f, 17.3f, -4321.7f, 0.01f}, 1, {0.003}, {}, "0.003"},
      // frame largest 1.0: a step of 3e-5, within 0.003 with the float32 rounding of values up to 40000 (0.016)
      {"perframe within the threshold", int16_perframe, {1.0f, 0.3f, -0.71f, 0.02f}, 1, {0.02}, {}, nullptr},
      {"per band promises", two_perframe, {9000.0f, 0.5f, -4321.7f, 0.25f}, 2, {0.003, 0.5}, {}, "[0.003, 0.5]"},
      // beyond int16 counts: stored per frame, held against the whole-step bound 0.5 the plan stated
      {"native fallback", int32_native, {100000.0f, 3.0f, -77777.0f, 12.0f}, 1, {0.3}, {fallback}, "0.5"},
      {"native whole steps", int32_native, {30000.0f, 3.0f, -7777.0f, 12.0f}, 1, {0.3}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::int64_t>(c.values.size());
    std::vector<std::int64_t> indices(c.values.size());
    // Every value is an outlier at its own index, so a decoded position leads straight back into
    // c.values. Bands vary fastest: four values in two bands make two pixels.
    for (std::int64_t k = 0; k < n; ++k) indices[static_cast<std::size_t>(k)] = k;
    const res::OutlierGrid grid{1, 1, n / c.bands, c.bands};
    const enc::PackedResiduals packed = enc::pack_residuals(grid, indices, c.values, c.plan, c.thresholds);
    ASSERT_GE(packed.lines.size(), c.fixed_lines.size());
    EXPECT_EQ(std::vector<std::string>(packed.lines.begin(), packed.lines.begin() + static_cast<std::ptrdiff_t>(c.fixed_lines.size())),
              c.fixed_lines);
    if (c.promise == nullptr) {
      EXPECT_EQ(packed.lines.size(), c.fixed_lines.size());
      continue;
    }
    ASSERT_EQ(packed.lines.size(), c.fixed_lines.size() + 1);
    const std::string& line = packed.lines.back();
    const std::string head = "Warning: corrections stored per frame hold values within ";
    const std::string tail = std::string(", not ") + c.promise + ".";
    ASSERT_EQ(line.substr(0, head.size()), head) << line;
    // Keeps head and tail from overlapping; otherwise the unsigned length passed to substr below
    // would wrap.
    ASSERT_GE(line.size(), head.size() + tail.size());
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    const std::string x = line.substr(head.size(), line.size() - head.size() - tail.size());
    // X: one number, or one per band.
    std::vector<double> held;
    // A list is scanned from after its bracket, jumping past each comma and space. stod stops at
    // the first character outside the number, so the rest of the text may stay attached. A single
    // figure is repeated for every band.
    if (x.front() == '[')
      for (std::size_t at = 1; at < x.size(); at = x.find(", ", at) == std::string::npos ? x.size() : x.find(", ", at) + 2)
        held.push_back(std::stod(x.substr(at)));
    else
      held.assign(static_cast<std::size_t>(c.bands), std::stod(x));
    ASSERT_EQ(held.size(), static_cast<std::size_t>(c.bands)) << line;
    // Every decoded correction (stored integer times the stored float32 scale) is within X of its value.
    const res::DecodedResiduals d = res::decode_residual_section(packed.section.section, packed.section.dtype);
    ASSERT_EQ(d.frames.size(), 1u);
    for (std::size_t k = 0; k < d.frames[0].stored.size(); ++k) {
      const auto p = static_cast<std::size_t>(d.frames[0].positions[k]);
      // The product is formed in double and rounded to float32 once, so the error checked next
      // includes that rounding.
      const double decoded = static_cast<double>(static_cast<float>(d.frames[0].stored[k] * static_cast<double>(d.frames[0].scale)));
      // The remainder is the band: with two bands, position 2 is held to the first figure and
      // position 3 to the second.
      EXPECT_LE(std::abs(static_cast<double>(c.values[p]) - decoded), held[p % static_cast<std::size_t>(c.bands)]);
    }
    // And X is beyond the promise for a band whose corrections miss it, not a far looser figure.
    EXPECT_GT(*std::max_element(held.begin(), held.end()), std::stod(c.promise[0] == '[' ? c.promise + 1 : c.promise));
    // The added 1.0 leaves room where the error itself is small: a max_error of 0.137 lets X go up
    // to about 1.27.
    EXPECT_LT(held[0], 2.0 * packed.section.max_error[0] + 1.0);
  }
}

// The bound is the error plus four float32 spacings at the largest value, rounded up to three
// digits so that the stated figure is not too small. 0.1373 + 4 * 0.00390625 = 0.1529 becomes
// 0.153, and 1500 + 4 * 256 = 2524 becomes 2530, while 1.5 + 4 * 0.125 is exactly 2.0.
TEST(ChunkPackagerReports, StoredCorrectionBound) {
  struct Case {
    double error, largest, bound;
  };
  const std::vector<Case> cases = {
      {0.0, 0.0, 0.0},
      {0.1373, 0.0, 0.138},      // the error alone, rounded up to three digits
      {0.1373, 40000.0, 0.153},  // plus four float32 spacings of 40000 (0.0039 each)
      {1.5, 2e6, 2.0},           // spacing 0.125
      {1500.0, 2147483648.0, 2530.0},  // spacing 256 at 2^31
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_DOUBLE_EQ(quorlib::residual::stored_correction_bound(c.error, c.largest), c.bound);
  }
}
