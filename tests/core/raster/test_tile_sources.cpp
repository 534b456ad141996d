// The tile-source layer's mode rules.
#include <gtest/gtest.h>

#include "raster/tile_sources.hpp"

namespace raster = quorlib::raster;

TEST(TileSourceModes, TheGranuleReaderModeInAnyLetterCase) {
  struct Case {
    const char* mode;
    bool granules;
  };
  for (const Case c : {Case{"granule_reader", true}, Case{"GRANULE_READER", true}, Case{"Granule_Reader", true},
                       Case{"granule_reader ", false}, Case{"granule", false}, Case{"", false},
                       Case{"velmira", false}})
    EXPECT_EQ(raster::reads_granules(c.mode), c.granules) << c.mode;
}
