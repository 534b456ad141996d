// The pixel-to-world affine transform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "format/affine_transform.hpp"

namespace {

using quorlib::format::Affine;

}  // namespace

// With the identity, world coordinates equal pixel coordinates, including fractional and negative
// ones.
TEST(Affine, DefaultIsTheIdentity) {
  const Affine id;
  EXPECT_EQ(id.to_list(), (std::array<double, 6>{1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(id.map_pixel_to_world(3.5, -2.0), (std::pair<double, double>{3.5, -2.0}));
}

TEST(Affine, FromSixOrNineCoefficients) {
  const std::vector<double> six = {30.0, 0.5, 500000.0, -0.25, -30.0, 4600000.0};
  // Nine values are a 3x3 matrix row by row. The last row must be 0, 0, 1 and adds nothing, so the
  // result equals the one from six values.
  const std::vector<double> nine = {30.0, 0.5, 500000.0, -0.25, -30.0, 4600000.0, 0.0, 0.0, 1.0};
  const Affine t = Affine::from_coefficients(six);
  EXPECT_EQ(t.to_list(), (std::array<double, 6>{30.0, 0.5, 500000.0, -0.25, -30.0, 4600000.0}));
  EXPECT_EQ(Affine::from_coefficients(nine), t);
  EXPECT_NE(Affine::from_coefficients(std::vector<double>{1, 0, 0, 0, 1, 1}), Affine{});
}

TEST(Affine, MapsAndTranslates) {
  const Affine t{30.0, 0.5, 500000.0, -0.25, -30.0, 4600000.0};
  // x = a*col + b*row + c, y = d*col + e*row + f
  EXPECT_EQ(t.map_pixel_to_world(0, 0), (std::pair<double, double>{500000.0, 4600000.0}));
  // x = 30*2 + 0.5*4 + 500000 = 500062 and y = -0.25*2 - 30*4 + 4600000 = 4599879.5. These numbers
  // are exact in binary, so plain equality works.
  EXPECT_EQ(t.map_pixel_to_world(2, 4), (std::pair<double, double>{500062.0, 4599879.5}));
  const Affine moved = t.translate_pixel(2, 4);
  // Translating moves just the two offsets, to the world position of pixel (2, 4); the other four
  // coefficients stay.
  EXPECT_EQ(moved.to_list(), (std::array<double, 6>{30.0, 0.5, 500062.0, -0.25, -30.0, 4599879.5}));
  // Pixel (1, 1) of the moved transform is pixel (3, 5) of the original.
  EXPECT_EQ(moved.map_pixel_to_world(1, 1), t.map_pixel_to_world(3, 5));
  EXPECT_EQ(t.translate_pixel(0, 0), t);
}

TEST(Affine, BadCoefficientListsAreValueErrors) {
  struct Bad {
    std::vector<double> values;
    std::string message;
  };
  // Lengths other than 6 and 9 are refused by count, and nine values by their last row. The 1e-300
  // entry shows that the row is compared exactly, without a tolerance.
  const Bad cases[] = {
      {{}, "affine transform needs 6 coefficients, got 0"},
      {{1, 2, 3}, "affine transform needs 6 coefficients, got 3"},
      {{1, 0, 0, 0, 1, 0, 0}, "affine transform needs 6 coefficients, got 7"},
      {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0}, "affine transform needs 6 coefficients, got 10"},
      {{1, 0, 0, 0, 1, 0, 1, 1, 1}, "affine matrix must have a last row of 0, 0, 1"},
      {{1, 0, 0, 0, 1, 0, 0, 0, 2}, "affine matrix must have a last row of 0, 0, 1"},
      {{1, 0, 0, 0, 1, 0, 0, 1e-300, 1}, "affine matrix must have a last row of 0, 0, 1"},
  };
  for (const auto& c : cases) {
    try {
      Affine::from_coefficients(c.values);
      ADD_FAILURE() << "accepted " << c.values.size() << " values";
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}
