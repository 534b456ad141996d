// Path confinement: is_within decides whether an entry may be written or read
// below a folder, so a prefix that is not a whole component must not count.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "io/paths.hpp"

namespace {

namespace qio = quorlib::io;
namespace fs = std::filesystem;

struct WithinCase {
  std::string_view path, folder;
  bool within;
};

class IsWithin : public ::testing::TestWithParam<WithinCase> {};

}  // namespace

TEST_P(IsWithin, WholeComponentsOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(qio::is_within(c.path, c.folder), c.within) << "'" << c.path << "' in '" << c.folder << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsWithin,
    ::testing::Values(WithinCase{"/data/out", "/data/out", true},            // the folder itself
                      WithinCase{"/data/out/a.tif", "/data/out", true},      //
                      WithinCase{"/data/out/x/y/z", "/data/out", true},      //
                      WithinCase{"/data/outside", "/data/out", false},       // a longer name, not a child
                      WithinCase{"/data/out-old/a", "/data/out", false},     //
                      WithinCase{"/data/ou", "/data/out", false},            // shorter than the folder
                      WithinCase{"/data", "/data/out", false},               // the parent
                      WithinCase{"/other/out/a", "/data/out", false},        //
                      WithinCase{"/DATA/out/a", "/data/out", false},         // case matters
                      WithinCase{"", "/data/out", false},                    //
                      WithinCase{"/", "/", true},                            // the root holds every absolute path
                      WithinCase{"/etc/passwd", "/", true},                  //
                      WithinCase{"relative/a", "/", false},                  //
                      WithinCase{"", "/", false},                            //
                      WithinCase{"/data/out/", "/data/out", true}));

// Callers resolve both sides first; resolution takes ".." and symbolic links
// out of a path, so an entry cannot climb or link its way out.
TEST(PathConfinement, ResolvedEscapesAreCaught) {
  const fs::path root = fs::temp_directory_path() / ("quorlib-paths-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "folder" / "sub");
  fs::create_directories(root / "outside");
  fs::create_directory_symlink(root / "outside", root / "folder" / "link");
  const std::string folder = qio::resolve_path((root / "folder").string());

  EXPECT_TRUE(qio::is_within(qio::resolve_path((root / "folder" / "sub" / "a").string()), folder));
  EXPECT_TRUE(qio::is_within(qio::resolve_path((root / "folder" / "sub" / ".." / "b").string()), folder));
  EXPECT_TRUE(qio::is_within(qio::resolve_path((root / "folder" / "new" / "c").string()), folder));
  EXPECT_FALSE(qio::is_within(qio::resolve_path((root / "folder" / ".." / "outside" / "d").string()), folder));
  EXPECT_FALSE(qio::is_within(qio::resolve_path((root / "folder" / "sub" / ".." / ".." / "e").string()), folder));
  EXPECT_FALSE(qio::is_within(qio::resolve_path((root / "folder" / "link" / "f").string()), folder));
  EXPECT_FALSE(qio::is_within(qio::resolve_path((root / "folder-twin" / "g").string()), folder));
  fs::remove_all(root);
}
