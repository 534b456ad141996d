// Files that another library creates by name (GDAL, an image library) go
// through a fresh owner-only folder, never through a link planted beside the
// target, and their errors name the target.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "common/errors.hpp"
#include "export/export.hpp"
#include "io/atomic_file.hpp"

namespace ex = quorlib::exchange;
namespace fs = std::filesystem;
namespace io = quorlib::io;
using archive_fixtures::read_file;
using archive_fixtures::ScratchDir;
using archive_fixtures::write_file;

namespace {

// Lists the names directly inside dir that start with a dot. Temporary folders get names such as
// ".out.tif.1234.0123456789abcdef.part", so an empty result means a writer left none behind.
std::vector<std::string> hidden_entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  return out;
}

TEST(AtomicFileByName, WritesInsideAFreshOwnerOnlyFolderAndLeavesNothing) {
  ScratchDir dir;
  const std::string target = dir / "frame.tif";
  {
    io::AtomicFileByName file(target);
    const fs::path work = fs::path(file.path()).parent_path();
    EXPECT_EQ(fs::path(file.path()).filename(), "frame.tif");
    EXPECT_EQ(work.parent_path(), fs::path(dir.path()));
    // The process id is part of the folder's name and temporary_owner reads it back, which is how
    // a leftover folder can be matched to the process that made it.
    EXPECT_EQ(io::temporary_owner("frame.tif", work.filename().string()), ::getpid());
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder would fail the S_ISDIR check below
    // instead of passing as the folder it points to.
    ASSERT_EQ(::lstat(work.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    write_file(file.path(), "new");
    // Cleanup has to take the whole folder with whatever is in it: removing just frame.tif would
    // leave this file, and the hidden folder would show up in the check after the block.
    write_file(file.path() + ".aux.xml", "side file");  // what a library may leave beside it
    file.commit();
  }
  EXPECT_EQ(read_file(target), "new");
  EXPECT_TRUE(hidden_entries(dir.path()).empty());
  {
    // Leaving the block without commit must drop the half-written file and keep the target, which
    // still holds "new" from the first writer.
    io::AtomicFileByName failed(target);
    write_file(failed.path(), "half");
  }  // never committed
  EXPECT_EQ(read_file(target), "new");
  EXPECT_TRUE(hidden_entries(dir.path()).empty());
}

TEST(AtomicFileByName, RefusesALinkInPlaceOfTheFileAndNamesTheTarget) {
  ScratchDir dir;
  write_file(dir / "victim", "keep");
  const std::string target = dir / "out.tif";
  {
    io::AtomicFileByName file(target);
    // create_symlink throws if the name is taken, so the test also depends on the constructor
    // making the folder but not the file. commit then meets a link where a regular file belongs
    // and must throw.
    fs::create_symlink(dir / "victim", file.path());
    EXPECT_THROW(file.commit(), quorlib::OsError);
  }
  // symlink_status does not follow links, so a link moved to the target would count as existing
  // here even if it pointed nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  try {
    // The constructor itself must fail, because the hidden folder cannot be made in a parent that
    // does not exist.
    io::AtomicFileByName missing(dir / "no-such-folder/out.tif");
    ADD_FAILURE() << "made";
  } catch (const quorlib::OsError& e) {
    EXPECT_EQ(e.path(), dir / "no-such-folder/out.tif");
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

TEST(AtomicFileByName, FoldersOfWritersThatNoLongerRunAreRemoved) {
  ScratchDir dir;
  // A pid that no process has: a child that has been reaped.
  const pid_t gone = ::fork();
  // _exit ends the child without running exit handlers or flushing buffers it inherited from the
  // test process.
  if (gone == 0) ::_exit(0);
  // A failed fork returns -1, and waitpid(-1) would wait for any child, so the test stops before
  // that.
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string stale = dir / (".out.tif." + std::to_string(gone) + ".0123456789abcdef.part");
  // The parent process is still running, so a folder that carries its pid must stay.
  const std::string live = dir / (".out.tif." + std::to_string(::getppid()) + ".0123456789abcdef.part");
  for (const std::string& folder : {stale, live}) {
    fs::create_directory(folder);
    write_file(folder + "/out.tif", "left behind");
  }
  // Constructing a writer for the same target is enough to trigger the removal; nothing is written
  // or committed.
  io::AtomicFileByName file(dir / "out.tif");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live + "/out.tif"));
}

TEST(ExportTemporaries, PlantedLinksAtTheOldTemporaryNamesRedirectNothing) {
  ScratchDir dir;
  write_file(dir / "victim", "keep");
  const std::string target = dir / "frame.tif";
  // The names the writer used to take: ".<name>.<pid>.<counter>.part".
  for (int n = 0; n < 64; ++n)
    fs::create_symlink(dir / "victim", dir / (".frame.tif." + std::to_string(::getpid()) + "." + std::to_string(n) +
                                              ".part"));
  const std::vector<float> frame{1, 2, 3, 4};
  const ex::GeoRef geo{"EPSG:32633", std::array<double, 6>{30, 0, 500000, 0, -30, 4600000}};
  ex::write_geotiff_replacing(target, std::as_bytes(std::span(frame)), ex::PixelType::float32, {2, 2, 1}, geo, {});
  EXPECT_EQ(ex::save_frame(dir / "saved.tif", std::span<const float>(frame), {2, 2, 1}, geo, ex::PixelType::float32),
            0u);
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  for (const std::string& path : {target, dir / "saved.tif"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    // A little-endian TIFF begins with the bytes "II", so this tells an image from other content.
    EXPECT_EQ(read_file(path).substr(0, 2), "II");
  }
}

TEST(ExportTemporaries, ErrorsNameTheFileAskedFor) {
  ScratchDir dir;
  const std::vector<float> frame{1, 2, 3, 4};
  const std::string missing = dir / "missing/QRVA_Raw_20240101_Full.tif";
  try {
    ex::write_geotiff_replacing(missing, std::as_bytes(std::span(frame)), ex::PixelType::float32, {2, 2, 1}, {}, {});
    ADD_FAILURE() << "written";
  } catch (const quorlib::OsError& e) {
    EXPECT_EQ(e.path(), missing);
    EXPECT_EQ(std::string(e.what()).find(".part"), std::string::npos) << e.what();
  }
  // A failure inside GDAL, whose message names the file it creates, names the target, not the temporary.
  ex::WriteOptions bad;
  bad.creation_options = {"PHOTOMETRIC=YCBCR"};
  try {
    ex::write_geotiff_replacing(dir / "x.tif", std::as_bytes(std::span(frame)), ex::PixelType::float32, {2, 2, 1}, {},
                                bad);
    ADD_FAILURE() << "written";
  } catch (const quorlib::Error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(dir / "x.tif"), std::string::npos) << message;
    EXPECT_EQ(message.find(".part"), std::string::npos) << message;
  }
  // The failed GDAL write to x.tif must also have cleaned up its temporary in this folder.
  EXPECT_TRUE(hidden_entries(dir.path()).empty());
}

}  // namespace
