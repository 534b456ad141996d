// The contents of the viewer's dialogs: the model summary and its cells, the
// information window's layout, device labels and preselection, the chunk
// cache texts, the band choices and the colour bar's labels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "viewer/dialogs.hpp"

namespace vw = quorlib::viewer;

namespace {

// The literal is split before the C because C is a hex digit, and "\x97C" would be read as one
// escape that is too large for a char.
const std::string kDims = "Dimensions (T\xC3\x97H\xC3\x97W\xC3\x97" "C)";

// Keeps the labels and drops the values, so a test can check which rows appear and in what order.
// Rows are optional, and a missing one moves the index of those after it.
std::vector<std::string> labels_of(const vw::SummaryRows& rows) {
  std::vector<std::string> out;
  for (const auto& [label, value] : rows) out.push_back(label);
  return out;
}

TEST(ViewerDialogs, ModelSummary) {
  vw::ModelFacts f;
  f.file_name = "cube.qrva";
  f.file_size = 1000;
  f.dims = {4, 10, 20, 3};
  f.source_dtype = "uint16";
  const auto rows = vw::model_summary(f);
  EXPECT_EQ(labels_of(rows), (std::vector<std::string>{"File", "File size", kDims, "Raw cube size", "Compression ratio",
                                                       "Weight quantization", "Residual correction", "Scale factor"}));
  EXPECT_EQ(rows[2].second, "4 \xC3\x97 10 \xC3\x97 20 \xC3\x97 3");
  // 4 x 10 x 20 x 3 is 2400 values of two bytes, 4800 bytes or 4.69 KB. Divided by the file's 1000
  // bytes this gives the ratio of 4.8.
  EXPECT_EQ(rows[3].second, "4.7 KB (uint16)");
  EXPECT_EQ(rows[4].second, "4.8 : 1");
  EXPECT_EQ(rows[6].second, "no");
  EXPECT_EQ(rows[7].second, "1.0");

  // No file: no size, no ratio; a CRS and residuals; an unknown type counts one byte.
  f.file_size.reset();
  f.crs = "EPSG:4326";
  f.residuals = true;
  f.scale_factor = 0.0001;
  auto r = vw::model_summary(f);
  EXPECT_EQ(labels_of(r), (std::vector<std::string>{"File", kDims, "CRS", "Weight quantization", "Residual correction",
                                                    "Scale factor"}));
  EXPECT_EQ(r[2].second, "EPSG:4326");
  // Residuals are present but their type was not given, so a question mark takes its place.
  EXPECT_EQ(r[4].second, "yes (dtype=?)");
  EXPECT_EQ(r[5].second, "0.0001");
  f.file_size = 10;
  f.source_dtype = "";
  r = vw::model_summary(f);
  // The file size brings its row back and the CRS row is still there, so the raw size now sits at
  // index 4. With one byte per value it is 2400 / 1024 = 2.3 KB, and 2400 / 10 gives the ratio.
  EXPECT_EQ(r[4].second, "2.3 KB (uint8?)");
  EXPECT_EQ(r[5].second, "240.0 : 1");
  // An empty axis has no raw size; a product beyond 64 bits is sized in doubles.
  f.dims = {0, 10, 20, 3};
  // Seven of nine rows remain, because the ratio needs the raw size and disappears with it.
  EXPECT_EQ(vw::model_summary(f).size(), 7u);
  f.dims = {INT64_MAX, 2, 1, 1};
  // INT64_MAX rounds to 2^63 as a double, and twice that over 2^40 bytes per TB is 2^24 =
  // 16777216.
  EXPECT_EQ(vw::model_summary(f)[4].second, "16777216.0 TB (uint8?)");
}

TEST(ViewerDialogs, MetricCells) {
  // A metric holds a number, a ready text, or neither. Neither prints as a dash, and a text is
  // passed through untouched by the number of decimals.
  const vw::MetricValue none{}, small{0.01234, std::nullopt}, pre{0.04561, std::nullopt}, text{std::nullopt, "n/a"},
      nan{std::nan(""), std::nullopt}, inf{-std::numeric_limits<double>::infinity(), std::nullopt};
  EXPECT_EQ(vw::metric_text(none, 4), "\xE2\x80\x94");
  EXPECT_EQ(vw::metric_text(small, 4), "0.0123");
  EXPECT_EQ(vw::metric_text(text, 4), "n/a");
  EXPECT_EQ(vw::metric_text(nan, 4), "nan");
  EXPECT_EQ(vw::metric_text(inf, 2), "-inf");
  // The second metric goes in brackets and is left out when it is missing. A missing first one
  // keeps its dash, so a reader can still tell which of the two the bracketed number is.
  EXPECT_EQ(vw::metric_cell(small, pre, 4), "0.0123 (0.0456)");
  EXPECT_EQ(vw::metric_cell(small, none, 4), "0.0123");
  EXPECT_EQ(vw::metric_cell(none, pre, 4), "\xE2\x80\x94 (0.0456)");
  EXPECT_EQ(vw::metric_cell(text, text, 2), "n/a (n/a)");
  EXPECT_EQ(vw::count_cell(1000000), "1,000,000");
  EXPECT_EQ(vw::count_cell(std::nullopt), "\xE2\x80\x94");
  EXPECT_EQ(vw::metrics_unit_note("physical", std::nullopt), "Metrics unit: physical");
  EXPECT_EQ(vw::metrics_unit_note("dB", "decoder"), "Metrics unit: dB (source: decoder)");
  EXPECT_EQ(vw::metadata_error_note("bad"), "Could not read container metadata: bad");
}

TEST(ViewerDialogs, InformationLayout) {
  // The table shows between 3 and 12 rows, whatever the number of bands. The extra height counts
  // the bands up to 12 and not the rows shown, so no bands adds nothing to 300, though the table
  // still has three rows.
  const auto plain = vw::info_layout(0, false), pre = vw::info_layout(20, true);
  EXPECT_EQ(plain.min_width, 600);
  EXPECT_EQ(plain.min_height, 300);
  EXPECT_EQ(plain.table_rows, 3);
  EXPECT_EQ(plain.metric_width, 90);
  EXPECT_EQ(plain.caption, "Per-band accuracy (physical units)");
  EXPECT_EQ(pre.min_width, 820);
  EXPECT_EQ(pre.min_height, 300 + 26 * 12);
  EXPECT_EQ(pre.table_rows, 12);
  EXPECT_EQ(pre.metric_width, 150);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(pre.caption.rfind("Per-band accuracy (physical units) \xE2\x80\x94 value = post-residual", 0), 0u);
}

TEST(ViewerDialogs, Devices) {
  // The adapter's own number differs from its place in the list on purpose: number 3 comes first.
  // A mix-up of the two would show below.
  const std::vector<vw::AdapterRecord> adapters{{3, false, "Vulkan", "llvmpipe", "Cpu", "8"},
                                                {0, true, "Metal", "M2", "IntegratedGpu", "31"}};
  EXPECT_EQ(vw::adapter_label(adapters[0]), "[3] Vulkan: llvmpipe (Cpu)");
  EXPECT_EQ(vw::adapter_label(adapters[1]), "[0] Metal: M2 (IntegratedGpu) [preferred]");
  EXPECT_EQ(vw::adapter_name_cell(adapters[1]), "M2 [preferred]");
  // The result is a position in the list. With no request the preferred adapter is taken, a
  // requested number is looked up, and a backend name matches regardless of case.
  EXPECT_EQ(vw::preselected_record(adapters, std::nullopt, ""), 1u);
  EXPECT_EQ(vw::preselected_record(adapters, 3, ""), 0u);
  EXPECT_EQ(vw::preselected_record(adapters, std::nullopt, "vulkan"), 0u);

  const auto d = vw::cuda_device(1, "RTX", 8.0 * 1073741824.0, "8", "6");
  // Memory arrives in bytes and is divided by 2^30.
  EXPECT_EQ(vw::cuda_label(d), "[1] RTX (8.0 GB)");
  EXPECT_EQ(d.capability, "8.6");
  // A request outside the list is moved to its nearest end, so -1 gives the first of three devices
  // and 7 the last.
  EXPECT_EQ(vw::preselected_device(1, 3), 1u);
  EXPECT_EQ(vw::preselected_device(-1, 3), 0u);
  EXPECT_EQ(vw::preselected_device(7, 3), 2u);
}

TEST(ViewerDialogs, ChunkCacheTexts) {
  // Without pool facts the GPU line is left out entirely. Zero bytes print as a plain 0, whereas
  // other sizes have one decimal.
  EXPECT_EQ(vw::chunk_cache_prompt(0, 0, std::nullopt),
            "Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: 0 model(s), estimated 0 MiB.\n"
            "\nLower values reduce memory use; higher values make repeated pan/zoom faster.");
  const vw::DecoderPoolFacts pool{"2", "9", "5", "11", 3.0 * 1048576};
  const auto prompt = vw::chunk_cache_prompt(4, 150.0 * 1048576, pool);
  EXPECT_NE(prompt.find("Currently resident: 4 model(s), estimated 150.0 MiB.\n\nGPU slots: 2/9; weights: 3.0 MiB; "
                        "uploads: 5; hits: 11.\nLower"),
            std::string::npos);
  EXPECT_EQ(vw::chunk_cache_changed_line("3", "1"),
            "[viewer] chunk reader LRU cache changed to 3; released 1 resident model(s)");
}

TEST(ViewerDialogs, BandChoices) {
  // With the flag set, a count of zero still offers one band, so the choice is never empty.
  EXPECT_EQ(vw::band_labels(3, true), (std::vector<std::string>{"Band 1", "Band 2", "Band 3"}));
  EXPECT_EQ(vw::band_labels(0, true), (std::vector<std::string>{"Band 1"}));
  EXPECT_TRUE(vw::band_labels(0, false).empty());
  EXPECT_EQ(vw::series_band_choices(2), (std::vector<std::string>{"ALL", "Band 1", "Band 2"}));
  // These are positions in the choice list. Two bands are too few for three different channels, so
  // the three choices fall back to the first.
  EXPECT_EQ(vw::display_preselection(4), (std::array<std::size_t, 3>{0, 2, 1}));
  EXPECT_EQ(vw::display_preselection(2), (std::array<std::size_t, 3>{0, 0, 0}));
  // RGB needs three bands and drops to a single one when there are fewer. NDVI offers no choice.
  EXPECT_EQ(vw::display_band_count("RGB", 4), 3u);
  EXPECT_EQ(vw::display_band_count("RGB", 2), 1u);
  EXPECT_EQ(vw::display_band_count("NDVI", 4), 0u);
}

TEST(ViewerDialogs, ColourBarLabels) {
  // Three significant digits with trailing zeros removed, and an exponent once the number is too
  // large for them. The sign of a negative zero is kept, but that of a NaN is dropped.
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.0, "0"},     {-1.0, "-1"},      {0.123456, "0.123"}, {1234.5, "1.23e+03"}, {1e16, "1e+16"},
               {2.75e-05, "2.75e-05"}, {-0.0, "-0"}, {std::nan(""), "nan"}, {-std::nan(""), "nan"},
               {std::numeric_limits<double>::infinity(), "inf"}};
  for (const auto& c : cases) EXPECT_EQ(vw::three_significant(c.v), c.text) << c.v;
  const auto size = vw::colour_bar_size(300);
  const auto labels = vw::colour_bar_labels(size, -1.0, 1.0);
  // The maximum is labelled at the top and the minimum near the bottom, matching the bar, which
  // has its last colour on top. Both start 5 pixels right of the colours.
  EXPECT_EQ(labels[0].text, "1");
  EXPECT_EQ(labels[0].x, size.cb_width + 5);
  EXPECT_EQ(labels[0].y, 5);
  EXPECT_EQ(labels[1].text, "-1");
  EXPECT_EQ(labels[1].y, size.h_bucket - 50);
}

TEST(ViewerDialogs, Tables) {
  const auto metrics = vw::metrics_columns(150);
  ASSERT_EQ(metrics.size(), 6u);
  std::vector<std::int64_t> widths;
  for (const auto& c : metrics) {
    widths.push_back(c.width);
    EXPECT_EQ(c.min_width, 70) << c.key;
    EXPECT_EQ(c.stretch, std::string(c.key) == "band") << c.key;
  }
  // The width passed in reaches only three columns; the others are fixed. 150 is the metric width
  // that info_layout gives when a second value shares the cell.
  EXPECT_EQ(widths, (std::vector<std::int64_t>{90, 90, 150, 150, 150, 110}));
  for (const auto& c : vw::kAdapterColumns) {
    // The minimum is optional and has to be present before the next check reads it.
    ASSERT_TRUE(c.min_width) << c.key;
    EXPECT_LE(*c.min_width, c.width) << c.key;
  }
  for (const auto& c : vw::kCudaColumns) EXPECT_FALSE(c.min_width) << c.key;
  // The visible rows are limited to 4 at least and 8 at most.
  EXPECT_EQ(vw::adapter_table_rows(1), 4);
  EXPECT_EQ(vw::adapter_table_rows(6), 6);
  EXPECT_EQ(vw::adapter_table_rows(30), 8);
}

}  // namespace
