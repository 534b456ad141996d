/*
 * Checks how a smaller preview of a raster is sampled, placed on the map, stored as a GeoTIFF and
 * kept inside a zip container. The sizes planned by the sampling are also used as the reference
 * for which sizes count as an overview, the rule the decoder applies to a file before reading its
 * pixels. The GeoTIFF tests work on bytes in memory. The container tests start from a fresh file
 * in a scratch folder and keep its first bytes, so that a rewrite that fails or is undone can be
 * compared with them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <cpl_vsi.h>
#include <gdal.h>

#include "archive_fixtures.hpp"
#include "common/errors.hpp"
#include "overview/preview.hpp"
#include "zip/reader.hpp"

using namespace archive_fixtures;
namespace ov = quorlib::overview;

namespace {

// The first three values go into plan_sampling, the last three are what it must give back.
struct SamplingCase {
  std::int64_t height, width, max_dim, stride, rows, cols;
};

// Instantiated under the prefix Cases, so the plain tests below can use the same suite name
// without mixing fixtures in one suite.
class OverviewSampling : public ::testing::TestWithParam<SamplingCase> {};

TEST_P(OverviewSampling, StrideSizeAndEnds) {
  const SamplingCase c = GetParam();
  const ov::Sampling s = ov::plan_sampling(c.height, c.width, c.max_dim);
  EXPECT_EQ(s.stride, c.stride);
  EXPECT_EQ(s.rows, c.rows);
  EXPECT_EQ(s.cols, c.cols);
  // Fatal checks, because front() and back() below are undefined on an empty index list.
  ASSERT_EQ(static_cast<std::int64_t>(s.row_index.size()), c.rows);
  ASSERT_EQ(static_cast<std::int64_t>(s.col_index.size()), c.cols);
  EXPECT_EQ(s.row_index.front(), 0);
  EXPECT_EQ(s.col_index.front(), 0);
  // With a single sample the index stays at 0, as checked above; from two samples on, the last one
  // must be the far edge.
  if (c.rows > 1) {
    EXPECT_EQ(s.row_index.back(), c.height - 1);
  }
  if (c.cols > 1) {
    EXPECT_EQ(s.col_index.back(), c.width - 1);
  }
}

// The stride is the longer side divided by max_dim, rounded up, and it is shared by both axes. For
// 10 x 4097 and 2048 that is 3, giving ceil(10 / 3) = 4 rows and ceil(4097 / 3) = 1366 columns.
INSTANTIATE_TEST_SUITE_P(Cases, OverviewSampling,
                         ::testing::Values(SamplingCase{5000, 5000, 2048, 3, 1667, 1667},
                                           SamplingCase{1000, 4096, 2048, 2, 500, 2048},
                                           SamplingCase{4096, 10, 2048, 2, 2048, 5},
                                           SamplingCase{10, 4097, 2048, 3, 4, 1366},
                                           SamplingCase{100, 100, 2048, 1, 100, 100},
                                           SamplingCase{37, 91, 1, 91, 1, 1}));

TEST(OverviewSampling, FiveThousandSamplesNearestToTheEvenSpacing) {
  const ov::Sampling s = ov::plan_sampling(5000, 5000, 2048);
  // 1,667 samples leave 1,666 gaps over 4,999 pixels, a spacing of about 3.0006. Plain steps of 3
  // would end at 4998 and miss the last pixel, so each index has to be the even position rounded
  // to the nearest pixel, at most half a pixel away.
  for (std::size_t k = 0; k < s.row_index.size(); ++k)
    EXPECT_LE(std::abs(static_cast<double>(s.row_index[k]) - static_cast<double>(k) * 4999.0 / 1666.0), 0.5) << k;
  EXPECT_EQ(s.row_index[1], 3);
  EXPECT_EQ(s.row_index[2], 6);
  EXPECT_EQ(s.row_index, s.col_index);
}

TEST(OverviewSampling, FullResolutionSamplesEveryPixel) {
  const ov::Sampling s = ov::plan_sampling(100, 100, 2048);
  for (std::int64_t k = 0; k < 100; ++k) EXPECT_EQ(s.row_index[static_cast<std::size_t>(k)], k);
}

TEST(OverviewSampling, NonPositiveMaxDimIsRefused) {
  for (std::int64_t bad : {0, -5}) {
    // Caught by hand because the text is checked too, not only the type of the error.
    try {
      ov::plan_sampling(10, 10, bad);
      FAIL() << bad;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "max_dim must be positive");
    }
  }
}

// Each corner of the preview lands on the world point of the dataset's
// corner it stands for, on a rotated grid as on a north-up one.
TEST(OverviewTransform, KeepsTheGridsPlacement) {
  // The six coefficients are two rows of an affine matrix, x first, each with its offset last.
  // With {30, 0, 1000, 0, -30, 2000}, column 1 and row 1 land on (1030, 1970).
  const auto world = [](const ov::Transform& t, double col, double row) {
    return std::pair{t[0] * col + t[1] * row + t[2], t[3] * col + t[4] * row + t[5]};
  };
  struct Case {
    std::int64_t height, width, rows, cols;
  };
  for (const ov::Transform& src : {ov::Transform{10.0, 0.25, 500.0, -0.5, -10.0, 900.0},
                                   ov::Transform{1.5, -5.0, 1841001.75, -5.0, -1.5, 1144003.25},
                                   ov::Transform{30.0, 0.0, 1000.0, 0.0, -30.0, 2000.0}}) {
    // None of these sizes divides evenly: 5000 columns over 1667 make a preview pixel about 2.9994
    // source pixels wide, not 3. The 20 x 40 case has a different ratio on each axis, which would
    // expose swapped axes.
    for (const Case& c : {Case{5000, 5000, 1667, 1667}, Case{37, 91, 1, 1}, Case{20, 40, 7, 3}}) {
      const ov::Transform t = ov::preview_transform(src, c.height, c.width, c.rows, c.cols);
      // These are outer edges, not pixel centres: column 0 is the left edge and column c.cols the
      // right edge of the last pixel.
      for (const auto& [i, j] : {std::pair{0.0, 0.0}, std::pair{double(c.cols), 0.0}, std::pair{0.0, double(c.rows)},
                                 std::pair{double(c.cols), double(c.rows)}}) {
        const auto [x, y] = world(t, i, j);
        const auto [want_x, want_y] = world(src, i * double(c.width) / double(c.cols), j * double(c.height) / double(c.rows));
        // The relative part covers coordinates in the millions, the absolute part a coordinate
        // near zero.
        EXPECT_NEAR(x, want_x, 1e-9 * std::abs(want_x) + 1e-9) << c.width << "x" << c.height;
        EXPECT_NEAR(y, want_y, 1e-9 * std::abs(want_y) + 1e-9) << c.width << "x" << c.height;
      }
    }
    // With nothing to scale the transform must come back exactly, hence no tolerance.
    EXPECT_EQ(ov::preview_transform(src, 100, 100, 100, 100), src);
  }
  // Without a source transform the result is the plain identity, not one scaled by 100 / 10.
  EXPECT_EQ(ov::preview_transform(std::nullopt, 100, 100, 10, 10), ov::kIdentity);
}

// A kilobyte is 1,024 bytes here. 1536 is 1.5 and goes up to 2, 2560 is 2.5 and goes down to 2,
// 3584 is 3.5 and goes up to 4.
TEST(OverviewReport, KilobytesRoundHalfToEven) {
  EXPECT_EQ(ov::kilobytes(1536000), 1500);
  EXPECT_EQ(ov::kilobytes(1536), 2);
  EXPECT_EQ(ov::kilobytes(2560), 2);
  EXPECT_EQ(ov::kilobytes(3584), 4);
  EXPECT_EQ(ov::kilobytes(511), 0);
  EXPECT_EQ(ov::kilobytes(0), 0);
}

TEST(OverviewGeoTiff, RoundTripStoresNaNAsZeroAndClampsInfinities) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values{1.0f, 2.0f, NAN, 4.0f, inf, -inf, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f};
  const ov::Transform t{30.0, 0.0, 1000.0, 0.0, -30.0, 2000.0};
  // Rows, columns and bands in that order: 2 x 3 x 2 takes the 12 values.
  const auto file = ov::encode_geotiff(values, 2, 3, 2, t, std::string("EPSG:32633"));
  const ov::Image img = ov::decode_geotiff(file);
  EXPECT_EQ(img.rows, 2);
  EXPECT_EQ(img.cols, 3);
  EXPECT_EQ(img.bands, 2);
  EXPECT_EQ(img.transform, t);
  const float big = std::numeric_limits<float>::max();
  // The NaN has to come back as a number for this comparison to work at all, since NaN equals
  // nothing, itself included.
  EXPECT_EQ(img.values, (std::vector<float>{1, 2, 0, 4, big, -big, 7, 8, 9, 10, 11, 12}));
}

TEST(OverviewGeoTiff, GarbageIsAValueError) {
  const Bytes junk = bytes_of("not a tiff at all");
  EXPECT_THROW(ov::decode_geotiff(junk), quorlib::ValueError);
}

// Every size plan_sampling gives is an overview size, and only those are.
TEST(OverviewGeoTiff, OverviewSizesAreTheSamplingsOfTheCube) {
  // The limits reach both extremes: 1 shrinks any of these images to a single pixel, 5000 exceeds
  // the longest side and leaves the size as it is.
  for (const std::int64_t h : {1, 7, 16, 100, 4097})
    for (const std::int64_t w : {1, 5, 16, 333})
      for (const std::int64_t max_dim : {1, 2, 3, 7, 64, 5000}) {
        const ov::Sampling s = ov::plan_sampling(h, w, max_dim);
        EXPECT_TRUE(ov::is_overview_size(h, w, s.rows, s.cols)) << h << "x" << w << " " << max_dim;
      }
  EXPECT_TRUE(ov::is_overview_size(16, 16, 16, 16));
  EXPECT_TRUE(ov::is_overview_size(16, 10, 6, 4));     // s = 3
  EXPECT_FALSE(ov::is_overview_size(16, 16, 20000, 20000));
  // Eight rows out of 16 need s = 2, which would give 5 columns, not 2; both sides must come from
  // the same s.
  EXPECT_FALSE(ov::is_overview_size(16, 10, 8, 2));    // rows want s = 2, columns s >= 10
  EXPECT_FALSE(ov::is_overview_size(16, 16, 0, 1));
  EXPECT_FALSE(ov::is_overview_size(0, 16, 1, 1));
  // Here s from 34 to 49 gives 3, so a size may have several strides behind it and one is enough.
  EXPECT_TRUE(ov::is_overview_size(100, 100, 3, 3));
  EXPECT_FALSE(ov::is_overview_size(100, 100, 3, 4));  // a square samples to a square
}

// A sparse GeoTIFF (blocks never written) of `rows` x `cols`: a few hundred
// bytes that declare any size.
std::vector<std::byte> sparse_tiff(int rows, int cols, int bands) {
  // The drivers must be registered before the GTiff driver can be looked up by name. GDALCreate
  // takes the width before the height, so cols is passed first.
  GDALAllRegister();
  const char* name = "/vsimem/sparse-test.tif";
  const char* options[] = {"SPARSE_OK=TRUE", "TILED=YES", "COMPRESS=DEFLATE", nullptr};
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), name, cols, rows, bands, GDT_Float32,
                               const_cast<char**>(options));
  // Closing writes out the header; the in-memory file is complete only after this.
  GDALClose(ds);
  vsi_l_offset length = 0;
  // TRUE detaches the buffer from the in-memory file system and removes the file. The caller then
  // owns the memory, which is why it is copied and freed below, and the name can be used again.
  GByte* data = VSIGetMemFileBuffer(name, &length, TRUE);
  const auto* p = reinterpret_cast<const std::byte*>(data);
  std::vector<std::byte> out(p, p + length);
  VSIFree(data);
  return out;
}

// What an overview declares is checked before a pixel is read: against the
// container's cube, the file's own size and the memory budget.
TEST(OverviewGeoTiff, DeclaredSizeIsCheckedBeforeReading) {
  const std::vector<float> values(6 * 4 * 3, 1.5f);
  const auto file = ov::encode_geotiff(values, 6, 4, 3, ov::kIdentity, std::nullopt);
  EXPECT_EQ(ov::decode_geotiff(file, ov::CubeShape{16, 10, 3}).values, values);  // s = 3
  // Gives the message of the ValueError, or an empty text if the file was accepted, which then
  // fails the comparison. Other exceptions pass through and fail the test.
  const auto refused = [](const std::vector<std::byte>& f, std::optional<ov::CubeShape> cube) -> std::string {
    try {
      (void)ov::decode_geotiff(f, cube);
    } catch (const quorlib::ValueError& e) {
      return e.what();
    }
    return "";
  };
  // Six rows out of 16 need s = 3, and 16 columns would then give 6, not 4.
  EXPECT_EQ(refused(file, ov::CubeShape{16, 16, 3}),
            "the overview is 6 x 4, which no sampling of the container's 16 x 16 image gives "
            "(ceil(height / s) x ceil(width / s) for a whole s >= 1)");
  EXPECT_EQ(refused(file, ov::CubeShape{16, 10, 4}), "the overview has 3 bands, the container 4");
  // The cube has the declared size, so the shape check passes and the file's own length must cause
  // the refusal: under 200,000 bytes times 1,032 is at most about 206 million, far below the 1.6
  // billion declared.
  const auto sparse = sparse_tiff(20000, 20000, 1);
  ASSERT_LT(sparse.size(), std::size_t{200000});
  EXPECT_NE(refused(sparse, ov::CubeShape{20000, 20000, 1})
                .find("the overview declares 20000 x 20000 x 1 values (1600000000 bytes), more than 1032 times the "),
            std::string::npos);
  ::setenv("QUORLIB_MEMORY_BUDGET", "100", 1);
  // 6 x 4 x 3 is 72 values, so 576 bytes is 8 for each, above the budget of 100. The variable is
  // cleared afterwards because it would otherwise reach the tests that run later in this process.
  EXPECT_NE(refused(file, std::nullopt).find("reading the overview needs 576 bytes of memory"), std::string::npos);
  ::unsetenv("QUORLIB_MEMORY_BUDGET");
}

// A type of its own, so that the interrupt test catches just what its checkpoint threw and a real
// error still fails the test.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Sorted because a directory is listed in no fixed order; a name starting with a dot comes before
// "c.qrva".
std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a new container and the bytes it had at the start.
class OverviewRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two entries nearly bear the name overview.tif, one in a folder and one with a longer ending;
    // a loose match would replace or strip them. One entry is deflated, so both ways of storing
    // have to survive a rewrite.
    path_ = dir_ / "c.qrva";
    write_file(path_, build_zip({RawEntry::stored("meta.json", "{}"), RawEntry::stored("chunks/overview.tif", "inner"),
                                 RawEntry::deflated("notes.txt", std::string(5000, 'n')),
                                 RawEntry::stored("overview.tiff", "longer name")}));
    ::chmod(path_.c_str(), 0640);
    original_ = read_file(path_);
  }
  ScratchDir dir_;
  std::string path_, original_;
};

TEST_F(OverviewRewrite, BakeTwiceThenStripRestoresEveryEntry) {
  const Bytes one = bytes_of("first"), two = bytes_of("second");
  ov::rewrite_container(path_, one);
  // The second bake must replace the first sidecar; a container that merely gained an entry would
  // list overview.tif twice.
  ov::rewrite_container(path_, two);
  {
    // The reader lives in its own block so that it is gone before the container is rewritten
    // again.
    quorlib::zip::ZipReader z(path_);
    EXPECT_EQ(z.names(), (std::vector<std::string>{"meta.json", "chunks/overview.tif", "notes.txt", "overview.tiff",
                                                   "overview.tif"}));
    EXPECT_EQ(text_of(z.read("overview.tif")), "second");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. 0640 was set by the fixture, so a
  // replacement file created with default permissions is noticed.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(ov::strip_sidecar(path_));
  // Nothing is left to strip the second time, which is reported by false and not by an error.
  EXPECT_FALSE(ov::strip_sidecar(path_));
  const Bytes original = bytes_of(original_);
  quorlib::zip::ZipReader before(std::make_unique<quorlib::zip::MemorySource>(original));
  quorlib::zip::ZipReader after(path_);
  // Fatal, because the loop indexes both entry lists by the same position.
  ASSERT_EQ(after.names(), before.names());
  for (std::size_t i = 0; i < before.entries().size(); ++i) {
    const auto &a = after.entries()[i], &b = before.entries()[i];
    EXPECT_EQ(a.method, b.method) << a.name;
    // Equal contents are not enough: notes.txt stored without compression would read the same but
    // differ in method and size.
    EXPECT_EQ(a.compressed_size, b.compressed_size) << a.name;
    EXPECT_EQ(a.crc32, b.crc32) << a.name;
    EXPECT_EQ(a.dos_time, b.dos_time) << a.name;
    EXPECT_EQ(a.dos_date, b.dos_date) << a.name;
    EXPECT_EQ(a.external_attr, b.external_attr) << a.name;
    EXPECT_EQ(after.read(a.name), before.read(b.name)) << a.name;
  }
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"c.qrva"});
}

// Throws from the first checkpoint, then the second, and so on, until a rewrite gets through. If a
// rewrite calls the checkpoint three times, stops 1 to 3 are interrupted and the fourth completes
// and ends the loop. Each interrupted round must leave the container as it was, so the next one
// starts from the same state.
TEST_F(OverviewRewrite, AnInterruptAtAnyStepLeavesTheContainerAndNoTemporary) {
  const Bytes sidecar = bytes_of("tif");
  for (int stop_at = 1; stop_at < 12; ++stop_at) {
    int calls = 0;
    const ov::Checkpoint checkpoint = [&] {
      if (++calls == stop_at) throw Interrupted();
    };
    try {
      ov::rewrite_container(path_, sidecar, checkpoint);
      EXPECT_GT(stop_at, calls);  // finished before the checkpoint was reached
      break;
    } catch (const Interrupted&) {
    }
    EXPECT_EQ(read_file(path_), original_) << stop_at;
    EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"c.qrva"}) << stop_at;
  }
}

// Replacing the path as given would turn the link into a regular file and leave its target without
// the sidecar.
TEST_F(OverviewRewrite, ALinkIsFollowedAndTheRealFileReplaced) {
  const std::string link = dir_ / "link.qrva";
  std::filesystem::create_symlink(path_, link);
  ov::rewrite_container(link, bytes_of("x"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(ov::has_sidecar(path_));
}

TEST_F(OverviewRewrite, TemporariesOfKilledWritersAreRemovedThoseOfLiveOnesKept) {
  // What a killed bake leaves: the container writer's temporary with its (now ended) process id.
  const pid_t gone = ::fork();
  // The child leaves at once with _exit, which skips the exit handlers and buffered output it
  // inherited from the test process. Waiting for it matters: until it is reaped, its process id
  // still exists.
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  // The name carries the container's file name and the writer's process id; the id is what tells
  // the two leftovers apart. The second uses this test's own id, which is certainly running.
  const std::string dead = ".c.qrva." + std::to_string(gone) + ".00000000000000aa.part";
  const std::string live = ".c.qrva." + std::to_string(::getpid()) + ".00000000000000bb.part";
  write_file(dir_ / dead, "half a container");
  write_file(dir_ / live, "another writer's");
  ov::rewrite_container(path_, bytes_of("x"));
  EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{live, "c.qrva"}));
}

TEST_F(OverviewRewrite, ACorruptEntryFailsAndLeavesTheContainer) {
  RawEntry bad = RawEntry::stored("meta.json", "{}");
  // One flipped bit in the recorded checksum, with the content itself unchanged: the rewrite has
  // to verify the entries it carries over.
  bad.crc ^= 1;
  write_file(path_, build_zip({bad}));
  // Read again because the fixture's copy belongs to the container this test has just overwritten.
  const std::string before = read_file(path_);
  EXPECT_THROW(ov::rewrite_container(path_, bytes_of("x")), quorlib::BadArchiveError);
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"c.qrva"});
}

}  // namespace
