// A tiled run's set-up rules: only_tiles and per-band settings against the
// grid, the output against the inputs, the fingerprint's coverage and the
// staging folder's life cycle (marker rule, owned files, lock).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "common/errors.hpp"
#include "io/paths.hpp"
#include "tiling/run.hpp"
#include "tiling/tiled_run.hpp"

namespace tiling = quorlib::tiling;
namespace json = quorlib::json;
namespace fs = std::filesystem;
using archive_fixtures::read_file;
using archive_fixtures::ScratchDir;
using archive_fixtures::write_file;

namespace {

// What a refused staging folder advises on every path that runs it.
constexpr const char* kAdvice =
    "; to train every chunk again, remove the folder, or write to another output (OUTPUT of quorlib auto_pipeline, "
    "paths.output_model of the configuration of quorlib compress), or pass skip_existing=False to encode_tiled";

// A complete baseline whose parts agree: two dates for T = 2, two scales and two names for C = 2,
// and one chunk of extent 2 x 10 x 12 spanning the single bound of each axis. Tests copy it and
// change a field or two, so a difference that is reported comes from that change alone.
tiling::RunFingerprint sample_fingerprint() {
  tiling::RunFingerprint fp;
  fp.input = "/data/in";
  fp.H = 10;
  fp.W = 12;
  fp.T = 2;
  fp.C = 2;
  fp.t_bounds = {{0, 2}};
  fp.row_bounds = {{0, 10}};
  fp.col_bounds = {{0, 12}};
  fp.read_type = "float16";
  fp.dates = {"2023-01-01T00:00:00", "2023-01-11T00:00:00"};
  fp.source = json::Object{{"dtype", "uint16"}, {"nodata", 0.0}};
  fp.data_scale = 1.0;
  fp.band_scales = {1.0, 1.0};
  fp.band_names = {"B1", "B2"};
  fp.params_override = json::Object{{"epochs", 3}, {"lr", 0.01}};
  fp.train_opts = json::Object{{"train_mode", "native_cpu"}, {"batch_size", 4096}};
  fp.chunk_models = json::Array{json::Object{{"extent", json::Array{2, 10, 12}}}};
  return fp;
}

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// a literal list. Dot files are included, which is how the marker and the lock show up.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs f and hands back the text of the E it throws, so a test can check the wording as well as
// the type. An exception of another type is not caught here and fails the test through gtest.
template <class E>
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // Marks the test as failed when nothing was thrown, so a missing refusal cannot go unnoticed
  // whatever the caller does with the returned text.
  ADD_FAILURE() << "no error";
  return "";
}

}  // namespace

// ---------------------------------------------------------------- settings against the cube

TEST(RunChecks, OnlyTilesInsideTheGrid) {
  // Tiles of 16 over 32 x 32 give row and column indices 0 and 1, so 2 is the first index out of
  // range on either axis.
  const tiling::Grid grid = tiling::make_grid(2, 32, 32, 16, -1, 0, 0);  // 2 x 2 spatial tiles
  using Tiles = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_NO_THROW(tiling::check_only_tiles(Tiles{{0, 0}, {1, 1}}, grid));
  // In order: no tile at all, a row past the end, a column past the end, a good tile followed by a
  // bad one, and a negative row. The fourth shows that every entry has to be looked at, not just
  // the first.
  for (const Tiles& bad : {Tiles{}, Tiles{{2, 0}}, Tiles{{0, 2}}, Tiles{{0, 0}, {5, 7}}, Tiles{{-1, 0}}})
    EXPECT_THROW(tiling::check_only_tiles(bad, grid), quorlib::ValueError) << bad.size();
  // The message has to carry both the offending tile and the size of the grid, so the user can see
  // the valid range.
  EXPECT_NE(message_of<quorlib::ValueError>([&] { tiling::check_only_tiles(Tiles{{5, 7}}, grid); })
                .find("[5, 7], outside the grid of 2 row bands x 2 column bands"),
            std::string::npos);
}

// A per-band setting takes either one value or exactly one per band. For 4 bands that means 1 or 4
// values; 0 and 3 are refused.
TEST(RunChecks, PerBandCounts) {
  EXPECT_NO_THROW(tiling::check_per_band_count("data_scale", 1, 4));
  EXPECT_NO_THROW(tiling::check_per_band_count("data_scale", 4, 4));
  EXPECT_THROW(tiling::check_per_band_count("residual_threshold", 0, 4), quorlib::ValueError);
  EXPECT_THROW(tiling::check_per_band_count("residual_threshold", 3, 4), quorlib::ValueError);
}

// The output is compared with the inputs as files, not as spellings of a path, and its staging
// folder is held to the same rule.
TEST(RunChecks, OutputThatWouldOverwriteAnInput) {
  ScratchDir d;
  const std::string frame = d / "in/S2_20230101.tif", other = d / "in/S2_20230111.tif";
  write_file(frame, "frame");
  write_file(other, "frame");
  fs::create_symlink(frame, d / "link.tif");
  // A hard link has a path of its own that resolves to itself, so comparing resolved paths would
  // miss it. Refusing it takes a comparison of the files behind the names.
  fs::create_hard_link(frame, d / "hard.tif");
  // The input folder is listed along with its frames. That makes the folder itself a refused
  // output, while a new file inside it, such as in/series.qrva, is still allowed.
  const std::vector<std::string> inputs{d / "in", frame, other};
  struct Case {
    std::string out;
    bool refused;
  };
  for (const Case& c : {Case{frame, true}, Case{d / "hard.tif", true}, Case{d / "in", true},
                        Case{d / "in/series.qrva", false}, Case{d / "out.qrva", false}}) {
    // The path is resolved before the check, which is what turns a symbolic link into the name of
    // the frame it points to.
    const std::string out = quorlib::io::resolve_path(c.out);
    if (c.refused)
      EXPECT_THROW(tiling::check_output_against_inputs(out, tiling::staging_folder_of(out), inputs),
                   quorlib::ValueError)
          << c.out;
    else
      EXPECT_NO_THROW(tiling::check_output_against_inputs(out, tiling::staging_folder_of(out), inputs)) << c.out;
  }
  // Through a symbolic link the output resolves to the input itself.
  const std::string linked = quorlib::io::resolve_path(d / "link.tif");
  EXPECT_THROW(tiling::check_output_against_inputs(linked, linked + ".parts", inputs), quorlib::ValueError);
  // Staging into the input folder's own name: "<d>/in" is the staging folder of "<d>/x" only by name, so
  // take an input that lies inside the staging folder of an output.
  const std::string out = d / "cube";
  // The output "cube" clashes with nothing, but its staging folder is "cube.parts", which holds
  // this input. Only the staging half of the check can refuse this case.
  write_file(d / "cube.parts/S2_20230121.tif", "frame");
  const std::vector<std::string> staged_input{d / "cube.parts/S2_20230121.tif"};
  EXPECT_NE(message_of<quorlib::ValueError>(
                [&] { tiling::check_output_against_inputs(out, tiling::staging_folder_of(out), staged_input); })
                .find("the staging folder of the output"),
            std::string::npos);
  // The check itself must not touch the disk: after all the refusals the frame still holds its
  // bytes.
  EXPECT_EQ(read_file(frame), "frame");
}

// ---------------------------------------------------------------- the fingerprint

TEST(StagingMarker, FingerprintRoundTrips) {
  tiling::RunFingerprint fp;
  fp.input = "/data/in";
  fp.H = 10;
  fp.row_bounds = {{0, 10}};
  const std::string text = tiling::marker_text(fp);
  EXPECT_TRUE(tiling::marker_matches(text, fp));
  // The same ten rows cut into two bands instead of one. The extent is equal but the chunks are
  // not, so the marker must stop matching.
  fp.row_bounds = {{0, 5}, {5, 10}};
  EXPECT_FALSE(tiling::marker_matches(text, fp));
  // Text that cannot be parsed counts as no match and does not throw.
  EXPECT_FALSE(tiling::marker_matches("not json", fp));
}

// Every setting that changes a blob's bytes is part of the fingerprint, and a
// refusal names it.
TEST(StagingMarker, EverySettingThatChangesABlobIsCovered) {
  struct Case {
    // Serves as the failure label and also as the exact entry expected in the list of differences.
    // A key inside a nested object is written with a dot, as in params_override.epochs.
    const char* name;
    std::function<void(tiling::RunFingerprint&)> change;
  };
  // Each entry changes one setting of the sample. Besides changed values this covers a key the
  // sample lacks (decoder_hidden), an optional that was unset (valid_range), a number turned into
  // null (source.nodata) and a list emptied (chunk_models). A setting added to the fingerprint
  // needs an entry here.
  const std::vector<Case> cases = {
      {"data_scale", [](auto& f) { f.data_scale = 10.0; }},
      {"band_scales", [](auto& f) { f.band_scales = {10.0, 10.0}; }},
      {"valid_range", [](auto& f) { f.valid_range = std::pair{0.0, 1.0}; }},
      {"band_names", [](auto& f) { f.band_names = {"red", "nir"}; }},
      {"params_override.epochs", [](auto& f) { f.params_override.set("epochs", 30); }},
      {"params_override.lr", [](auto& f) { f.params_override.set("lr", 0.02); }},
      {"params_override.decoder_hidden", [](auto& f) { f.params_override.set("decoder_hidden", 64); }},
      {"train_opts.train_mode", [](auto& f) { f.train_opts.set("train_mode", "native_wgpu"); }},
      {"gpu_mem_gb", [](auto& f) { f.gpu_mem_gb = 4.0; }},
      {"chunk_models", [](auto& f) { f.chunk_models = json::Array{}; }},
      {"cords_norm_mode", [](auto& f) { f.cords_norm_mode = 2; }},
      {"quantization_bit", [](auto& f) { f.quantization_bit = 16; }},
      {"mask_mode", [](auto& f) { f.mask_mode = "static"; }},
      {"save_residuals", [](auto& f) { f.save_residuals = true; }},
      {"residual_threshold", [](auto& f) { f.residual_threshold = json::Array{0.01, 0.02}; }},
      {"residual_dtype", [](auto& f) { f.residual_dtype = "int8"; }},
      {"source.nodata", [](auto& f) { f.source.set("nodata", json::Value()); }},
      {"dates", [](auto& f) { f.dates.back() = "2023-01-12T00:00:00"; }},
      {"read_type", [](auto& f) { f.read_type = "float32"; }},
  };
  const tiling::RunFingerprint base = sample_fingerprint();
  const std::string text = tiling::marker_text(base);
  // The control: without it, a comparison that always reports a difference could not be told from
  // a working one.
  EXPECT_TRUE(tiling::compare_marker(text, base).matches());
  for (const Case& c : cases) {
    // A fresh copy for each case, so that changes do not pile up and each list of differences has
    // one entry.
    tiling::RunFingerprint fp = base;
    c.change(fp);
    const tiling::MarkerComparison m = tiling::compare_marker(text, fp);
    // The marker has to be read and recognised first, so that the mismatch comes from the setting
    // and not from a parse or format failure.
    EXPECT_TRUE(m.readable && m.same_format) << c.name;
    // Equality with a one-element list also rules out extra entries: epochs going from 3 to 30
    // must not report lr or the whole of params_override.
    EXPECT_EQ(m.differing, std::vector<std::string>{c.name}) << c.name;
  }
  // A NaN in a recorded setting equals itself.
  tiling::RunFingerprint nan = base;
  // NaN is unequal to itself in ordinary floating-point comparison. Compared that way, a run with
  // such a setting could never resume its own chunks.
  nan.params_override.set("imp_alpha", std::nan(""));
  EXPECT_TRUE(tiling::compare_marker(tiling::marker_text(nan), nan).matches());
}

TEST(StagingMarker, EarlierAndUnreadableMarkersNeverMatch) {
  const tiling::RunFingerprint fp = sample_fingerprint();
  // What an earlier build wrote: the grid only, without a format.
  json::Object old = fp.to_json().as_object();
  for (const char* k : {"source", "data_scale", "params_override", "train_opts", "quantization_bit"}) old.erase(k);
  // The text is valid JSON holding a fingerprint but no format key, so it is readable, yet it must
  // not match even where the remaining settings agree.
  const auto earlier = tiling::compare_marker(json::dumps(json::Object{{"fingerprint", old}}), fp);
  EXPECT_TRUE(earlier.readable);
  EXPECT_FALSE(earlier.same_format);
  EXPECT_FALSE(earlier.matches());
  // These run from text that is not JSON, through JSON that is no object, to an object whose
  // fingerprint is absent or is a number. Each is reported as unreadable instead of throwing.
  for (const char* text : {"", "not json", "[]", "{\"format\": 2}", "{\"format\": 2, \"fingerprint\": 3}"})
    EXPECT_FALSE(tiling::compare_marker(text, fp).readable) << text;
}

// ---------------------------------------------------------------- the staging folder

TEST(StagingFolder, FreshRunCreatesLocksAndFinishes) {
  ScratchDir d;
  const std::string dir = d / "out.qrva.parts";
  const tiling::RunFingerprint fp = sample_fingerprint();
  {
    // Construction creates the folder, writes the marker and takes the lock. The last argument is
    // the skip_existing choice: true refuses chunks made with other settings, false clears them.
    tiling::StagingFolder s(dir, fp, true);
    // The marker sorts first because '-' comes before '.' in ASCII.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".encode_tiled-run.json", ".encode_tiled.lock"}));
    EXPECT_TRUE(tiling::marker_matches(read_file(dir + "/.encode_tiled-run.json"), fp));
    // Blobs are addressed by their archive entry name. The leading "chunks/" is dropped, so the
    // staging folder stays flat.
    EXPECT_EQ(s.blob_path("chunks/t0000_y0000_x0000.qrvac"), dir + "/t0000_y0000_x0000.qrvac");
    {
      const auto kept = s.new_blob("chunks/t0000_y0000_x0000.qrvac");
      // A blob is written under a hidden name carrying the process id, and gets its final name on
      // commit. A file under the final name is therefore a committed one.
      EXPECT_NE(kept->temp_path().find("/.t0000_y0000_x0000.qrvac." + std::to_string(::getpid()) + "."),
                std::string::npos);
      write_file(kept->temp_path(), "blob");
      kept->commit();
      // Written but never committed, like a chunk whose training failed halfway. Leaving the scope
      // must not make it appear under its final name.
      const auto dropped = s.new_blob("chunks/t0000_y0000_x0001.qrvac");
      write_file(dropped->temp_path(), "half");
    }
    EXPECT_EQ(read_file(dir + "/t0000_y0000_x0000.qrvac"), "blob");
    EXPECT_FALSE(fs::exists(dir + "/t0000_y0000_x0001.qrvac"));
    const std::vector<std::string> entries{"chunks/t0000_y0000_x0000.qrvac", "chunks/t0000_y0000_x0001.qrvac"};
    // finish takes the entries of this run and returns an empty result when nothing went wrong.
    // The second entry has no blob on disk, and that is not an error.
    EXPECT_TRUE(s.finish(entries).empty());
  }
  // Checked after the object is destroyed. With no blob left, the marker and the lock go too, and
  // the folder with them.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(StagingFolder, MatchingMarkerKeepsItsBlobsAndFinishKeepsOtherTiles) {
  ScratchDir d;
  const std::string dir = d / "o.parts";
  const tiling::RunFingerprint fp = sample_fingerprint();
  { tiling::StagingFolder first(dir, fp, true); }
  // The folder and its marker outlive the first run because finish was not called, so these files
  // land beside a valid marker and count as its chunks.
  write_file(dir + "/t0000_y0000_x0000.qrvac", "a");
  write_file(dir + "/t0000_y0000_x0001.qrvac", "b");
  // Each blob with its record of counts; one record whose blob was never committed.
  for (const char* name : {"t0000_y0000_x0000", "t0000_y0000_x0001", "t0000_y0000_x0002"})
    write_file(dir + "/" + name + ".qrvac.counts.json", "{}");
  // When the settings match, both values keep the blobs: skip_existing=False clears only what a
  // different marker left.
  for (const bool skip : {true, false}) {
    tiling::StagingFolder again(dir, fp, skip);
    EXPECT_EQ(read_file(dir + "/t0000_y0000_x0000.qrvac"), "a");
  }
  // A run of one tile removes its blob and record, and the record left
  // without a blob; the other tile's blob stays reusable under the marker.
  {
    tiling::StagingFolder one(dir, fp, true);
    const std::vector<std::string> entries{"chunks/t0000_y0000_x0000.qrvac"};
    EXPECT_TRUE(one.finish(entries).empty());
  }
  // The marker stays because one blob still depends on it. Without it, the next run would refuse
  // the folder as holding files of unknown origin. The lock file is gone.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".encode_tiled-run.json", "t0000_y0000_x0001.qrvac",
                                                     "t0000_y0000_x0001.qrvac.counts.json"}));
  tiling::StagingFolder resumed(dir, fp, true);
}

TEST(StagingFolder, OtherSettingsAreRefusedOrClearedOfWhatTheMarkerOwns) {
  ScratchDir d;
  const std::string dir = d / "o.parts";
  const tiling::RunFingerprint fp = sample_fingerprint();
  { tiling::StagingFolder first(dir, fp, true); }
  // The names a run may delete: blobs, records of counts, the unfinished versions of both, and a
  // temporary marker. Temporary names occur with a process id alone and with a hexadecimal suffix
  // after it.
  const std::vector<std::string> owned{"t0000_y0000_x0000.qrvac", ".t0000_y0000_x0001.qrvac.123.part",
                                       ".t0000_y0000_x0001.qrvac.99999999.0123456789abcdef.part",
                                       ".marker.77.tmp", "t0000_y0000_x0000.qrvac.counts.json",
                                       ".t0000_y0000_x0000.qrvac.counts.json.123.0123456789abcdef.part"};
  // Near misses of those names, such as an extra .bak or a counts record without .qrvac. A loose
  // prefix or suffix match would delete these user files.
  const std::vector<std::string> kept{"notes.txt", "t0000_y0000_x0000.qrvac.bak", ".hidden",
                                      "t0000_y0000_x0000.counts.json", "t0000_y0000_x0000.qrvac.counts.json.bak"};
  for (const auto& n : owned) write_file(dir + "/" + n, "x");
  for (const auto& n : kept) write_file(dir + "/" + n, "user");
  tiling::RunFingerprint other = fp;
  // Two settings change, so the message must list both, separated by a comma: "data_scale,
  // params_override.epochs differ".
  other.data_scale = 10.0;
  other.params_override.set("epochs", 30);
  const std::string msg =
      message_of<quorlib::ValueError>([&] { tiling::StagingFolder refused(dir, other, true); });
  EXPECT_NE(msg.find("holds chunks of a run with other settings (data_scale, params_override.epochs differ)"),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find(kAdvice), std::string::npos) << msg;
  // A refusal deletes nothing, so the chunks can still be used by a run with the old settings.
  EXPECT_TRUE(fs::exists(dir + "/t0000_y0000_x0000.qrvac"));
  {
    // The owned files go and the user's stay. A new marker then replaces the old one, so that
    // later runs are compared with the settings now in use.
    tiling::StagingFolder cleared(dir, other, false);
    std::vector<std::string> expected = kept;
    expected.push_back(".encode_tiled-run.json");
    expected.push_back(".encode_tiled.lock");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir), expected);
    EXPECT_TRUE(tiling::marker_matches(read_file(dir + "/.encode_tiled-run.json"), other));
  }
  // Unreadable and earlier-format markers follow the same rule.
  for (const char* marker : {"garbage", "{\"fingerprint\": {\"H\": 1}}"}) {
    write_file(dir + "/.encode_tiled-run.json", marker);
    write_file(dir + "/t0000_y0000_x0000.qrvac", "x");
    // The refused constructor must leave no lock behind, or the one after it would fail as if the
    // folder were in use.
    EXPECT_THROW(tiling::StagingFolder refused(dir, fp, true), quorlib::ValueError) << marker;
    tiling::StagingFolder cleared(dir, fp, false);
    EXPECT_FALSE(fs::exists(dir + "/t0000_y0000_x0000.qrvac")) << marker;
  }
}

TEST(StagingFolder, FolderWithoutMarkerIsNeitherReusedNorWiped) {
  ScratchDir d;
  const std::string dir = d / "o.parts";
  write_file(dir + "/t0000_y0000_x0000.qrvac", "someone's");
  // Even skip_existing=False does not clear this folder. With no marker, nothing shows that the
  // files came from a run, although one of them is named like a blob.
  for (const bool skip : {true, false}) {
    const std::string msg = message_of<quorlib::ValueError>([&] { tiling::StagingFolder s(dir, sample_fingerprint(), skip); });
    EXPECT_NE(msg.find("the staging folder " + dir + " holds files but no run marker"), std::string::npos) << msg;
    EXPECT_EQ(read_file(dir + "/t0000_y0000_x0000.qrvac"), "someone's");
  }
  // A folder holding only a lock left by a killed run is taken.
  const std::string empty = d / "e.parts";
  // The lock file's presence does not mean that it is held, so a leftover one with a process id
  // inside does not block a new run.
  write_file(empty + "/.encode_tiled.lock", "4242\n");
  EXPECT_NO_THROW(tiling::StagingFolder s(empty, sample_fingerprint(), true));
}

TEST(StagingFolder, AFolderHoldingNoBlobIsTakenOverWhateverItsMarker) {
  // A run that failed during set-up leaves its marker and lock only: every
  // corrected run takes the folder over, whatever its settings.
  ScratchDir d;
  const std::string dir = d / "o.parts";
  const tiling::RunFingerprint fp = sample_fingerprint();
  { tiling::StagingFolder failed(dir, fp, true); }
  tiling::RunFingerprint corrected = fp;
  corrected.params_override.set("epochs", 30);
  for (const char* marker : {"", "garbage"}) {
    // An entry with text overwrites the marker; otherwise the one already in the folder stays,
    // which records other settings. Both must give way when there is no blob to protect.
    if (*marker) write_file(dir + "/.encode_tiled-run.json", marker);
    { EXPECT_NO_THROW(tiling::StagingFolder taken(dir, corrected, true)) << marker; }
    EXPECT_TRUE(tiling::marker_matches(read_file(dir + "/.encode_tiled-run.json"), corrected)) << marker;
    // New settings for the next pass, so it cannot succeed merely by finding the marker that this
    // pass wrote.
    corrected.params_override.set("epochs", 31);
  }
  // With a blob it stays refused, and the refusal names the folder to remove.
  write_file(dir + "/t0000_y0000_x0000.qrvac", "x");
  // The marker on disk now records epochs 31 while fp has 3. The one blob just written turns the
  // earlier takeover into a refusal.
  const std::string msg = message_of<quorlib::ValueError>([&] { tiling::StagingFolder refused(dir, fp, true); });
  EXPECT_NE(msg.find("(the folder to remove: " + dir + ")"), std::string::npos) << msg;
}

TEST(StagingFolder, ARunOfChangedInputFilesIsRefusedNamingTheFile) {
  ScratchDir d;
  const std::string frame = d / "in/S2_20230101.tif", other = d / "in/S2_20230111.tif";
  write_file(frame, "frame one");
  write_file(other, "frame two");
  const std::vector<std::string> inputs{d / "in", frame, other};
  tiling::RunFingerprint fp = sample_fingerprint();
  fp.input_files = tiling::input_stamps(inputs);
  // An assertion that stops the test, since the lines below index into the list.
  ASSERT_EQ(fp.input_files.size(), 2u);  // the folder itself is no file
  EXPECT_EQ(fp.input_files[0].path, frame);
  // "frame one" is nine bytes long.
  EXPECT_EQ(fp.input_files[0].size, 9);
  const std::string dir = d / "o.parts";
  { tiling::StagingFolder first(dir, fp, true); }
  write_file(dir + "/t0000_y0000_x0000.qrvac", "blob");
  // Rewritten in place: same name, other values (and size).
  write_file(other, "frame two, rewritten");
  tiling::RunFingerprint again = fp;
  // Only the stamps differ from the recorded run, so the refusal must blame the input and name the
  // file, not list settings.
  again.input_files = tiling::input_stamps(inputs);
  const std::string msg = message_of<quorlib::ValueError>([&] { tiling::StagingFolder refused(dir, again, true); });
  EXPECT_NE(msg.find("holds chunks made from other input: " + other + " was changed"), std::string::npos) << msg;
  EXPECT_NE(msg.find("(the folder to remove: " + dir + ")"), std::string::npos) << msg;
  EXPECT_EQ(read_file(dir + "/t0000_y0000_x0000.qrvac"), "blob");
  // The same stamps match.
  EXPECT_NO_THROW(tiling::StagingFolder same(dir, fp, true));
}

TEST(StagingFolder, ALiveRunLocksItsFolderAndTheLockDiesWithIt) {
  ScratchDir d;
  const std::string dir = d / "o.parts";
  const tiling::RunFingerprint fp = sample_fingerprint();
  {
    tiling::StagingFolder first(dir, fp, true);
    // The second attempt comes from the same process, so the lock must also conflict within one.
    // POSIX record locks belong to the process and would let this through. The error is a
    // RuntimeError, unlike the ValueError for wrong settings.
    const std::string msg = message_of<quorlib::RuntimeError>([&] { tiling::StagingFolder second(dir, fp, true); });
    EXPECT_NE(msg.find("is in use by another running encode_tiled (process " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << msg;
  }
  // Another process holds it until it is killed.
  int ready[2];
  // The pipe carries the child's signal that it holds the lock, so the test needs no sleep.
  ASSERT_EQ(::pipe(ready), 0);
  // The fork comes after the first folder object is destroyed, so the child inherits no lock and
  // has to take its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into gtest, or it would run the remaining tests a second time. It
  // swallows exceptions and leaves through _exit, which skips the exit handlers copied from the
  // parent.
  if (child == 0) {
    try {
      tiling::StagingFolder held(dir, fp, true);
      ::write(ready[1], "1", 1);
      ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  char c = 0;
  // Blocks until the child has written its byte, which it does only after its constructor
  // succeeded. The refusal below is therefore no race.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_THROW(tiling::StagingFolder refused(dir, fp, true), quorlib::RuntimeError);
  ::kill(child, SIGKILL);
  // The child must be reaped before the folder is tried again, because kill returns before the
  // process has ended and the lock could still be held. SIGKILL runs no destructor, so only the
  // system can release it.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_NO_THROW(tiling::StagingFolder taken(dir, fp, true));
}

// The line beside each chunk's line: the estimate is the mean time of the
// chunks trained so far times the chunks left; none before the first chunk
// is trained, none once nothing is left.
TEST(TiledRunLines, ChunkProgress) {
  // k is the chunk's position among n, trained counts those trained in this run, minutes is their
  // total time, and left is what remains to be done.
  struct Case { std::size_t k, n, trained; double minutes; std::size_t left; const char* line; };
  // 0.5 min for one chunk times 7 left gives 3.5. In the second case 0.3 / 2 * 5 = 0.75 prints as
  // 0.8; dividing by the position 3 instead of the 2 trained would give 0.5. With none trained
  // there is no mean to take, and the line ends after the count.
  for (const Case c : {Case{1, 8, 1, 0.5, 7, "[encode_tiled]   chunk 1 of 8; about 3.5 min for the 7 left"},
                       Case{3, 8, 2, 0.3, 5, "[encode_tiled]   chunk 3 of 8; about 0.8 min for the 5 left"},
                       Case{1, 2, 0, 0.0, 1, "[encode_tiled]   chunk 1 of 2"},
                       Case{8, 8, 8, 4.0, 0, "[encode_tiled]   chunk 8 of 8"}})
    EXPECT_EQ(tiling::chunk_progress_line(c.k, c.n, c.trained, c.minutes, c.left), c.line);
  // The trained count comes first and the reused one second. Swapping the two arguments would
  // still compile, so the text pins their order.
  EXPECT_EQ(tiling::resumed_summary_line(3, 1),
            "[encode_tiled]   of these, 3 trained in this run and 1 reused from the staged chunks of an earlier one");
}
