// The tile-source layer's mode rules.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "raster/tile_sources.hpp"

namespace raster = quorlib::raster;

TEST(TileSourceModes, TheGranuleReaderModeInAnyLetterCase) {
  struct Case {
    const char* mode;
    bool granules;
  };
  // Case is ignored but the rest must match in full: a trailing space or a mere prefix is not
  // taken.
  for (const Case c : {Case{"granule_reader", true}, Case{"GRANULE_READER", true}, Case{"Granule_Reader", true},
                       Case{"granule_reader ", false}, Case{"granule", false}, Case{"", false},
                       Case{"velmira", false}})
    EXPECT_EQ(raster::reads_granules(c.mode), c.granules) << c.mode;
}

TEST(TileSourceModes, CompoundLayoutsFromTheirEntries) {
  using V = raster::LayoutVariableFields;
  // The same fields are laid out twice, first with only the variables set to show the defaults,
  // then with the two counts given.
  raster::LayoutFields given;
  given.variables = std::vector<V>{{"lai", "LAI/h18", 0.1}, {"fpar", "FPAR/h18", std::nullopt}};
  const raster::CompoundLayout defaults = raster::compound_layout(given);
  ASSERT_EQ(defaults.variables.size(), 2u);
  EXPECT_EQ(defaults.variables[0].subdir, "LAI/h18");
  EXPECT_EQ(defaults.variables[0].scale, 0.1);
  // An entry without a scale gets 1.0, which leaves values unchanged when multiplied.
  EXPECT_EQ(defaults.variables[1].scale, 1.0);
  EXPECT_EQ(defaults.bands_per_file, 1);
  EXPECT_EQ(defaults.step_days, 1);
  given.bands_per_file = 73;
  given.step_days = 5;
  const raster::CompoundLayout set = raster::compound_layout(given);
  EXPECT_EQ(set.bands_per_file, 73);
  EXPECT_EQ(set.step_days, 5);

  // A missing variable list has its own message, while an entry without a name or a subdir shares
  // one. In the last case the first entry is complete and the second is not, so checking just the
  // first would let it through.
  const struct {
    std::optional<std::vector<V>> variables;
    const char* error;
  } refused[] = {
      {std::nullopt, "layout must have 'variables'"},
      {std::vector<V>{{std::nullopt, "LAI", 1.0}}, "each layout variable needs 'name' and 'subdir'"},
      {std::vector<V>{{"lai", "LAI", 1.0}, {"fpar", std::nullopt, 1.0}}, "each layout variable needs 'name' and 'subdir'"},
  };
  for (const auto& c : refused) {
    raster::LayoutFields f;
    f.variables = c.variables;
    try {
      raster::compound_layout(f);
      ADD_FAILURE() << c.error;
    } catch (const quorlib::ValueError& e) {
      // The whole message is compared here, so any change to its wording has to be made in the
      // table too.
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}
