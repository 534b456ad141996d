/*
 * Checks the kernels that list the set positions of a mask, gather rows and coordinates by index,
 * drop rows without finite values and walk items in a strided order, along with a file mapping for
 * scratch data. Expected results come from serial loops, small tables or closed forms, so a kernel
 * that takes a worker count has to give the same answer however its work is split. Index errors
 * are tested at the first value out of range.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include "common/errors.hpp"
#include "common/half.hpp"
#include "encoder/tensor_rows.hpp"
#include "io/scratch_map.hpp"

namespace enc = quorlib::encoder;

namespace {

// Multiplying by 7919 permutes the remainders of 13, so exactly 5 of every 13 consecutive entries
// are set, at offsets 0, 1, 2, 7 and 8. The pattern is uneven but the same on every run.
std::vector<std::uint8_t> pattern_mask(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = (i * 7919 % 13) < 5 ? 1 : 0;
  return m;
}

}  // namespace

class ValidRows : public ::testing::TestWithParam<int> {};

TEST_P(ValidRows, PositionsAscendAndDoNotDependOnWorkers) {
  // 300001 is a multiple of neither 3 nor 16, so an equal split among those workers leaves a
  // remainder.
  const auto mask = pattern_mask(300001);
  std::vector<std::int64_t> want;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) want.push_back(static_cast<std::int64_t>(i));
  EXPECT_EQ(enc::count_valid(mask, GetParam()), static_cast<std::int64_t>(want.size()));
  // Both index widths are filled from the same mask. The buffers must have exactly as many
  // elements as the mask has set entries.
  std::vector<std::int32_t> narrow(want.size());
  std::vector<std::int64_t> wide(want.size());
  enc::valid_positions(mask, std::span(narrow), GetParam());
  enc::valid_positions(mask, std::span(wide), GetParam());
  EXPECT_EQ(wide, want);
  EXPECT_TRUE(std::equal(narrow.begin(), narrow.end(), want.begin()));
}

INSTANTIATE_TEST_SUITE_P(Workers, ValidRows, ::testing::Values(1, 3, 16));

TEST(ValidRows, WrongBufferSizeIsRefused) {
  const std::vector<std::uint8_t> mask = {1, 0, 1};
  // Two entries are set but there is room for one, so the call must throw instead of writing past
  // the end.
  std::vector<std::int64_t> out(1);
  EXPECT_THROW(enc::valid_positions(mask, std::span(out), 1), quorlib::ValueError);
}

TEST(GatherRows, ConvertsAndChecksIndices) {
  const std::vector<float> values = {0, 1, 10, 11, 20, 21};
  // Rows may repeat and come in any order, and the output follows the request. The values are
  // small integers that half precision holds exactly, which allows comparison without a tolerance.
  const std::vector<std::int64_t> rows = {2, 0, 2};
  std::vector<quorlib::Half> out(6);
  enc::gather_rows(std::span<const float>(values), 2, rows, std::span(out), 4);
  const float want[] = {20, 21, 0, 1, 20, 21};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(quorlib::to_float(out[static_cast<std::size_t>(i)]), want[i]);
  const std::vector<std::int64_t> bad = {3};
  std::vector<float> one(2, -1.0f);
  EXPECT_THROW(enc::gather_rows(std::span<const float>(values), 2, bad, std::span(one), 1), quorlib::IndexError);
  // The untouched -1 shows that the index was checked before anything was written.
  EXPECT_EQ(one[0], -1.0f);
}

TEST(GatherCoordinates, SpatialRowThenFrameTime) {
  const std::vector<float> xyz = {0.1f, 0.2f, 0.3f, 0.4f};  // 2 positions of 2 columns
  const std::vector<float> times = {0.0f, 0.5f, 1.0f};
  // An index is frame * 2 + position: 5 is frame 2, position 1, giving 0.3, 0.4 and time 1.0.
  // Three frames of two positions make 6 the first index out of range.
  const std::vector<std::int64_t> idx = {5, 0, 3};
  std::vector<float> out(9);
  enc::gather_coordinates(xyz, 2, times, 2, idx, out, 2);
  EXPECT_EQ(out, (std::vector<float>{0.3f, 0.4f, 1.0f, 0.1f, 0.2f, 0.0f, 0.3f, 0.4f, 0.5f}));
  const std::vector<std::int64_t> bad = {6};
  std::vector<float> small(3);
  EXPECT_THROW(enc::gather_coordinates(xyz, 2, times, 2, bad, small, 1), quorlib::IndexError);
}

// Item i of a pass is (offset + i * stride) % n. The stride must share no factor with n, as 5 and
// 12 do not, or some items would repeat and others be missed.
struct PassCase {
  std::int64_t n, offset, stride;
};

class StridedPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(StridedPass, VisitsEveryItemOnce) {
  const auto [n, offset, stride] = GetParam();
  std::vector<std::int64_t> all;
  // The pass is drawn in pieces of 4 with a shorter last one, 4, 4 and 2 for n = 10, so each call
  // has to resume correctly from its cursor.
  for (std::int64_t cursor = 0; cursor < n; cursor += 4) {
    std::vector<std::int64_t> part(static_cast<std::size_t>(std::min<std::int64_t>(4, n - cursor)));
    enc::strided_positions(n, offset, stride, cursor, part);
    all.insert(all.end(), part.begin(), part.end());
  }
  // Exactly n values were drawn, so n distinct ones mean that none came twice.
  EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), static_cast<std::size_t>(n));
  EXPECT_EQ(all.front(), offset % n);
}

INSTANTIATE_TEST_SUITE_P(Cases, StridedPass,
                         ::testing::Values(PassCase{10, 3, 7}, PassCase{5, 0, 1}, PassCase{1, 0, 1},
                                           PassCase{12, 5, 5}));

TEST(StridedPass, LargeCountsDoNotOverflow) {
  const std::int64_t n = 3'000'000'019;
  std::vector<std::int64_t> out(1);
  // A stride of n - 1 acts as -1 modulo n, so the item at n - 1 is (-1) * (-1) = 1.
  enc::strided_positions(n, 0, n - 1, n - 1, out);
  EXPECT_EQ(out[0], static_cast<std::int64_t>((static_cast<unsigned __int128>(n - 1) * (n - 1)) % n));
  // A run stepping past the end of the pass equals the closed form at every position.
  for (const std::int64_t m : {n, std::int64_t{7}, (std::int64_t{1} << 62) + 1}) {
    std::vector<std::int64_t> run(12);
    // The run starts 5 before the end and is 12 long, so it wraps. For m = 7 it begins at (2 + 2 *
    // 5) % 7 = 5 and then steps back by 2 modulo 7. For the largest m the products need 128 bits.
    const std::int64_t offset = m / 3, stride = m - 2, cursor = m - 5;
    enc::strided_positions(m, offset, stride, cursor, run);
    for (std::size_t k = 0; k < run.size(); ++k) {
      const auto i = static_cast<unsigned __int128>(cursor) + k;
      EXPECT_EQ(run[k], static_cast<std::int64_t>((offset + i * static_cast<unsigned __int128>(stride)) %
                                                  static_cast<unsigned __int128>(m)))
          << m << " " << k;
    }
  }
}

TEST(ScratchMapping, ExclusiveOwnerOnlyAndUsableAfterUnlink) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("scratch_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "a.dat").string();
  {
    quorlib::io::ScratchMapping m(path, 4096);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THROW(quorlib::io::ScratchMapping(path, 16), quorlib::FileExistsError);
    // Unlinking removes only the name; the mapped pages stay usable until the mapping goes, so the
    // last byte can still be written and flushed.
    m.unlink();
    EXPECT_FALSE(std::filesystem::exists(path));
    static_cast<char*>(m.data())[4095] = 7;
    m.flush();
  }
  std::ofstream(dir / "target") << "keep";
  std::filesystem::create_symlink(dir / "target", dir / "link.dat");
  // Creation must not follow the link, or it would reach a file that belongs to something else.
  // The text read back afterwards proves the target was not truncated.
  EXPECT_THROW(quorlib::io::ScratchMapping((dir / "link.dat").string(), 16), quorlib::FileExistsError);
  std::ifstream in(dir / "target");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  std::filesystem::remove_all(dir);
}

TEST(StridedPass, SelectMatchesPositionsThenIndex) {
  std::vector<std::int32_t> index(100003);
  // Values are shifted by 7 from their positions, so returning bare positions instead of indexed
  // values would fail.
  std::iota(index.begin(), index.end(), 7);
  for (int workers : {1, 8}) {
    std::vector<std::int64_t> got(70000), pos(70000);
    enc::strided_select(std::span<const std::int32_t>(index), 11, 40009, 30000, got, workers);
    enc::strided_positions(100003, 11, 40009, 30000, pos);
    for (std::size_t k = 0; k < pos.size(); ++k) ASSERT_EQ(got[k], index[static_cast<std::size_t>(pos[k])]);
  }
}

TEST(FiniteRows, RowsWithoutAFiniteValueAreLeftOut) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Four rows of two columns: one finite value is enough to keep rows 0 and 3, while NaN and
  // infinities alone drop rows 1 and 2. The kept rows stay in request order with their duplicates.
  const std::vector<float> values{1, nan, /**/ nan, nan, /**/ inf, -inf, /**/ nan, 0};
  const std::vector<std::int64_t> rows{3, 1, 0, 2, 0};
  EXPECT_EQ(enc::rows_with_finite_values(std::span<const float>(values), 2, rows),
            (std::vector<std::int64_t>{3, 0, 0}));
  const std::vector<quorlib::Half> half{quorlib::to_half(nan), quorlib::to_half(2.0f)};
  EXPECT_EQ(enc::rows_with_finite_values(std::span<const quorlib::Half>(half), 1, std::span<const std::int64_t>()).size(), 0u);
  const std::vector<std::int64_t> one{1};
  EXPECT_EQ(enc::rows_with_finite_values(std::span<const quorlib::Half>(half), 1, one), one);
  const std::vector<std::int64_t> outside{4};
  EXPECT_THROW(enc::rows_with_finite_values(std::span<const float>(values), 2, outside), quorlib::IndexError);
}
