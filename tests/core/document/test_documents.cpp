// The container's documents: each codec writes exactly what the records
// wrote (texts taken from the records' to_json and write_chunk_bytes), reads
// a mapping as the records' from_dict does, and refuses with the records' own
// errors, in their order.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "document/chunk_meta.hpp"
#include "document/manifest.hpp"
#include "document/meta.hpp"
#include "document/quant_info.hpp"
#include "document/residual_info.hpp"
#include "json/json.hpp"
#include "quant/weight_segments.hpp"

namespace doc = quorlib::document;
namespace json = quorlib::json;

namespace {

// The span points into the string's own storage and owns nothing, so the string must outlive it.
// The callers here pass namespace constants or locals that stay alive through the read; keeping
// the span of a temporary string would leave it dangling.
std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The second way into a document: tests that call a *_from_json function parse first with this,
// while the read_* functions take the raw bytes from bytes_of.
json::Value parsed(const std::string& text) { return json::loads(text); }

// Gives the one-line form that the expected texts use, with a space after commas and colons.
// Comparing texts rather than values also pins key order and number spelling, so 1 and 1.0 count
// as different.
std::string compact(const json::Value& v) { return json::dumps(v, json::DumpOptions::compact(false)); }

// The error a call raises, as "<kind>: <text>", or "ok".
std::string outcome(const std::function<void()>& f) {
  // Only these three kinds become text. Any other exception leaves this function, and GoogleTest
  // reports it as a failure of the running test instead of comparing it with an expected text.
  try {
    f();
  } catch (const quorlib::KeyError& e) {
    return std::string("KeyError: ") + e.what();
  } catch (const quorlib::TypeError& e) {
    return std::string("TypeError: ") + e.what();
  } catch (const quorlib::ValueError& e) {
    return std::string("ValueError: ") + e.what();
  }
  // Reached only when the call returned normally. A caught error starts with its kind and a colon,
  // so it can't be mistaken for this marker, which read_as relies on.
  return "ok";
}

// Meta(shape=[3, 5, 7, 2], bands=[two BandInfo], crs, transform=Affine(...),
// missing_fill=nan, use_log=True, time=TimeInfo(...), sensors=[two
// SensorInfo]).to_json(indent=2)
const std::string kMetaText = R"({
  "shape": [
    3,
    5,
    7,
    2
  ],
  "axes": [
    "time",
    "y",
    "x",
    "band"
  ],
  "dtype": "float32",
  "bands": [
    {
      "name": "B04",
      "common_name": "red",
      "unit": "reflectance",
      "scale_factor": 0.0001,
      "add_offset": -0.1,
      "valid_range": [
        0,
        10000
      ],
      "center_wavelength": 0.665
    },
    {
      "name": "Bänd ☃",
      "common_name": null,
      "unit": null,
      "scale_factor": 1.0,
      "add_offset": 0.0,
      "valid_range": null,
      "center_wavelength": null
    }
  ],
  "crs": "EPSG:32633",
  "transform": [
    10.0,
    0.0,
    500000.0,
    0.0,
    -10.0,
    4649776.0
  ],
  "pixel_anchor": "upper_left",
  "missing_fill": NaN,
  "use_log": true,
  "time": {
    "values": [
      "2024-01-01T00:00:00",
      "2024-01-02T00:00:00",
      "2024-01-03T00:00:00"
    ],
    "calendar": "gregorian",
    "global_start": "2024-01-01",
    "global_end": "2024-12-31",
    "sensor_id": [
      0,
      1,
      0
    ]
  },
  "sensors": [
    {
      "id": "s2",
      "name": "Sentinel",
      "bands": [
        "B04"
      ],
      "platform": "p",
      "instrument": "i",
      "product": "prod",
      "source_assets": {
        "a": [
          1,
          2
        ]
      }
    },
    {
      "id": 3,
      "name": "",
      "bands": [],
      "platform": null,
      "instrument": null,
      "product": null,
      "source_assets": null
    }
  ]
})";

// Manifest(chunk_grid={three AxisChunking}, chunks=[two ChunkEntry],
// overlap=1).to_json(indent=2)
const std::string kManifestText = R"({
  "chunk_grid": {
    "time": {
      "n": 1,
      "regular": true,
      "size": 3
    },
    "y": {
      "n": 2,
      "regular": false,
      "size": null
    },
    "x": {
      "n": 1,
      "regular": true,
      "size": null
    }
  },
  "chunks": [
    {
      "id": [
        0,
        0,
        0
      ],
      "bounds": {
        "time": [
          0,
          3
        ],
        "y": [
          0,
          4
        ],
        "x": [
          0,
          7
        ]
      },
      "file": "chunks/t0000_y0000_x0000.qrvac",
      "size_bytes": 1234
    },
    {
      "id": [
        0,
        1,
        0
      ],
      "bounds": {
        "time": [
          0,
          3
        ],
        "y": [
          3,
          5
        ],
        "x": [
          0,
          7
        ]
      },
      "file": "chunks/t0000_y0001_x0000.qrvac",
      "size_bytes": 0
    }
  ],
  "overlap": 1,
  "t_overlap": 0
})";

// The head write_chunk_bytes stored for a ChunkMeta with every field, non-ASCII
// text, extras (one of them shadowing a standard key, which is dropped).
const std::string kChunkHead = R"({"model_config": {"type": "QRVANetwork", "n_bands": 2, "name": "é", "x": 1e-05, "y": 1e+16}, "quantization_info": {"mode": "int8_per_tensor_f16dec", "scales": [0.1, 0.2], "sizes": [3, 4], "components": ["a", "b"], "decoder_size": 10, "decoder_name": "dec"}, "train_data_range": [[0.0, 1.5], [-2, 3]], "has_residuals": true, "train_time_range": {"start": "2024-01-01T00:00:00", "end": "2024-02-01T00:00:00", "n_frames": 3}, "residual_info": {"dtype": "int16", "threshold": [0.1, 0.2], "scale": 1.0, "main_codec": "zstd", "outlier_layout": "chunked_v1", "outlier_count": 0, "outlier_value_scale": 1.0, "outlier_vals_codec": "lzma", "value_mode": "native", "band_scales": [1.0, 2.0]}, "quality_metrics": {"rmse": 0.5, "nan": Infinity}})";

// The head of a chunk the native encoder saved with residuals.
const std::string kEncoderHead = R"({"model_config": {"type": "QRVANetwork", "train_mode": "native_cpu", "n_bands": 4, "xy_hash_size": 10, "xy_base_resolution": 8, "xy_n_levels": 2, "xy_per_level_scale": 1.5, "xy_features_per_level": 2, "t_hash_size": 8, "t_base_resolution": 4, "t_n_levels": 2, "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0, "decoder_hidden": 16, "n_hidden_layers": 1, "spatial_dims": 2, "enable_deformation": false, "ref_t_for_deformation": -1.0, "disable_temporal": false, "block_size": [1, 1], "temporal_mode": "hash3d", "n_output_dims": 4, "block_pixels": 1, "decoder_output_dim": 4}, "quantization_info": {"mode": "int16_per_tensor_f16dec", "scales": [24623.089517359593, 15545.629429459854], "sizes": [416, 560], "components": ["spatial", "phenology"], "decoder_size": 512, "decoder_name": "decoder"}, "train_data_range": [[1227.0, 1911.0], [1239.0, 1941.0], [1233.0, 1995.0], [1238.0, 2053.0]], "has_residuals": true, "train_time_range": {"start": "2023-01-01Z", "end": "2024-01-01Z", "n_frames": 4}, "residual_info": {"dtype": "int16", "threshold": 30.0, "scale": 1.0, "main_codec": "zstd", "outlier_layout": "chunked_v1", "outlier_count": 644, "outlier_value_scale": 0.0031628605356570634, "outlier_vals_codec": "lzma", "value_mode": "perframe_int16", "band_scales": null}, "norm_mode": 3, "quality_metrics": {"unit": "physical", "source": "residual", "n_valid": 1012, "bands": [{"rmse": 13.666586310397227, "mae": 10.962080437867826, "max": 29.970947265625, "n_valid": 1012}, {"rmse": 13.645713998767722, "mae": 10.312282875975276, "max": 29.892333984375, "n_valid": 1012}, {"rmse": 13.629340757971915, "mae": 10.758648098720183, "max": 29.9290771484375, "n_valid": 1012}, {"rmse": 13.29477651058882, "mae": 9.679705205457335, "max": 29.9959716796875, "n_valid": 1012}]}, "quality_metrics_pre_residual": {"unit": "physical", "source": "model", "n_valid": 1012, "bands": [{"rmse": 17.463350646974817, "mae": 14.132712624289773, "max": 52.444091796875, "n_valid": 1012}, {"rmse": 22.953803409178708, "mae": 18.17117562878273, "max": 84.937744140625, "n_valid": 1012}, {"rmse": 19.05549840971208, "mae": 14.909403322242465, "max": 75.88525390625, "n_valid": 1012}, {"rmse": 27.92621438447585, "mae": 21.561488818745367, "max": 103.637451171875, "n_valid": 1012}]}})";

}  // namespace

// ------------------------------------------------------------ writing

TEST(Documents, WriteTheRecordsTextsByteForByte) {
  // A round trip through the typed record must give back the same bytes. That covers the two-space
  // indent, the unescaped non-ASCII band name, NaN, and the difference between the integers of
  // valid_range (0, 10000) and the floats of transform (10.0, 0.0).
  EXPECT_EQ(doc::write_meta(doc::read_meta(bytes_of(kMetaText))), kMetaText);
  // The null sizes of the y and x axes must come back as explicit nulls, and the integers as
  // integers. A field left out because it holds null would already break the equality.
  EXPECT_EQ(doc::write_manifest(doc::read_manifest(bytes_of(kManifestText))), kManifestText);
  // This head carries keys such as norm_mode that have no typed field. They must survive the read
  // as extras and be written after the standard keys, in the order they were stored. The long
  // floats must also print with the same digits they were read from.
  EXPECT_EQ(doc::write_chunk_meta(doc::read_chunk_meta(bytes_of(kEncoderHead))), kEncoderHead);
  // A head written from a record drops the extras that shadow a standard key.
  doc::ChunkMeta m = doc::read_chunk_meta(bytes_of(kChunkHead));
  // Checked once before the extras are changed, so that a failure of the later comparison can only
  // come from the shadowing keys.
  EXPECT_EQ(doc::write_chunk_meta(m), kChunkHead);
  // Both names belong to standard keys. The unchanged output shows that the writer takes these
  // keys from the typed fields: has_residuals is still written as true although the extra says
  // false, and model_config is neither replaced by the text nor written twice.
  m.extras.set("model_config", "dropped");
  m.extras.set("has_residuals", false);
  EXPECT_EQ(doc::write_chunk_meta(m), kChunkHead);
  // Defaults, as the records' constructors make them.
  EXPECT_EQ(compact(doc::meta_to_json(doc::Meta{})),
            R"({"shape": [], "axes": ["time", "y", "x", "band"], "dtype": "float32", "bands": [], "crs": null, )"
            R"("transform": null, "pixel_anchor": "upper_left", "missing_fill": null, "use_log": false, )"
            R"("time": null, "sensors": null})");
  // An empty grid and an empty chunk list are written as {} and []. They differ from a manifest
  // that stored null for them, which is written back as null in the Rules cases below.
  EXPECT_EQ(compact(doc::manifest_to_json(doc::Manifest{})),
            R"({"chunk_grid": {}, "chunks": [], "overlap": 0, "t_overlap": 0})");
  // The unset band_scales is written as null here, unlike the optional fields of the quantization
  // info below, which disappear when unset. The two writers follow different rules, so a change to
  // one shouldn't be copied to the other.
  EXPECT_EQ(compact(doc::residual_info_to_json(quorlib::residual::ResidualInfo{})),
            R"({"dtype": "int16", "threshold": 0.005, "scale": 1.0, "main_codec": "zstd", )"
            R"("outlier_layout": "chunked_v1", "outlier_count": 0, "outlier_value_scale": 1.0, )"
            R"("outlier_vals_codec": "lzma", "value_mode": "perframe_int16", "band_scales": null})");
  // Only mode is present, and only mode is written. Absent sizes, scales, components and decoder
  // fields are left out instead of being written as null, so a short stored form stays short.
  EXPECT_EQ(compact(doc::quant_info_to_json(doc::quant_info_from_json(parsed(R"({"mode": "float16"})")))), R"({"mode": "float16"})");
}

// The round trips above would pass even if a value landed in the wrong member, as long as the
// writer made the matching mistake. This test looks at the members directly, using the same three
// documents.
TEST(Documents, TypedRecordsHoldWhatWasRead) {
  const doc::Meta meta = doc::read_meta(bytes_of(kMetaText));
  // Index 3 is the last entry of the stored shape [3, 5, 7, 2], the band count. shape_entry is a
  // checked accessor: the shape itself is kept as stored and is only validated when an entry is
  // asked for.
  EXPECT_EQ(meta.shape_entry(3), 2);
  // Bands can be null in a document, so presence is asserted before the dereference below. An
  // ASSERT stops the test here, where an EXPECT would go on and read an absent value.
  ASSERT_TRUE(meta.bands && meta.bands->size() == 2);
  // The name is compared as a JSON value because the dataset documents keep what was stored: a
  // band whose name is the number 1 is read as that number and not turned into text. The escapes
  // here stand for the same characters the document spells out directly.
  EXPECT_EQ((*meta.bands)[1].name, json::Value("B\u00e4nd \u2603"));
  ASSERT_TRUE(meta.transform);
  // The six coefficients keep their stored order, so index 5 is the last one, 4649776.0.
  EXPECT_EQ((*meta.transform)[5], 4649776.0);
  // NaN compares unequal to itself, so an equality check would fail even on a correct read.
  EXPECT_TRUE(std::isnan(meta.missing_fill.as_double()));
  ASSERT_TRUE(meta.time && meta.sensors);
  // A transform that is read successfully must leave no warning. The refused ones are covered by
  // RefusedTransformsReadAsNone.
  EXPECT_TRUE(meta.warnings.empty());

  const doc::Manifest manifest = doc::read_manifest(bytes_of(kManifestText));
  // The paths come in the order of the chunk list, which the vector comparison also checks.
  EXPECT_EQ(manifest.files(),
            (std::vector<std::string>{"chunks/t0000_y0000_x0000.qrvac", "chunks/t0000_y0001_x0000.qrvac"}));
  // The grid is a sequence of name and value pairs in stored order, not a sorted map. Index 1 is
  // therefore y, as in time, y, x; sorting by name would put time there and would also change the
  // written text.
  EXPECT_EQ(manifest.chunk_grid->at(1).first, "y");

  const doc::ChunkMeta head = doc::read_chunk_meta(bytes_of(kEncoderHead));
  EXPECT_EQ(head.quantization_info.mode, "int16_per_tensor_f16dec");
  EXPECT_EQ(head.quantization_info.decoder_size, 512);
  // Both parts are optional in a head and are dereferenced below, so the test has to stop here
  // when either is absent.
  ASSERT_TRUE(head.residual_info && head.train_time_range);
  EXPECT_EQ(head.residual_info->outlier_count, 644);
  EXPECT_EQ(head.train_time_range->n_frames, 4);
  EXPECT_TRUE(head.has_residuals);
  // norm_mode is the first key of the stored head without a typed field, so it must open the
  // extras. Their order matters because the writer repeats it.
  EXPECT_EQ(head.extras.begin()->first, "norm_mode");
  // The segment reader reads the written form.
  const auto layout = quorlib::quant::weight_segments(doc::quant_info_to_json(head.quantization_info), 0, "bad: ");
  // The quantization info names two components, of sizes 416 and 560, and a decoder of size 512.
  // That makes two component segments and one decoder segment, so the written form carries enough
  // for the segment reader to find all three.
  EXPECT_EQ(layout.segments.size(), 3u);
}

// ------------------------------------------------------------ reading

struct Case {
  const char* document;  // "meta", "manifest", "chunk", "quant", "residual"
  const char* text;
  const char* result;  // the compact written form, or "<kind>: <text>"
};

// Reads the text as the named kind of document, then writes the typed record back in compact form,
// so a case sees both halves at once. A kind that matches none of the five names leaves the result
// empty, which no case expects, so a misspelt kind shows up as a failure. The span is taken from
// the parameter, which lives until the function returns.
std::string read_as(const std::string& which, const std::string& text) {
  std::string out;
  const std::string raised = outcome([&] {
    const auto b = bytes_of(text);
    if (which == "meta") out = compact(doc::meta_to_json(doc::read_meta(b)));
    if (which == "manifest") out = compact(doc::manifest_to_json(doc::read_manifest(b)));
    if (which == "chunk") out = compact(doc::chunk_meta_to_json(doc::read_chunk_meta(b)));
    if (which == "quant") out = compact(doc::quant_info_to_json(doc::read_quant_info(b)));
    if (which == "residual") out = compact(doc::residual_info_to_json(doc::read_residual_info(b)));
  });
  // When the read or the write raised, out was never assigned, so the error text is returned in
  // its place. A case can thus hold either kind of result in the same field.
  return raised == "ok" ? out : raised;
}

// Holds no state of its own. It only ties the one test body to the two lists of cases below, so a
// new rule needs a new Case and no new test.
class DocumentsRead : public ::testing::TestWithParam<Case> {};

// Examples of the conversions checked: in a residual document the text "30.0" becomes 30.0, the
// count "644" becomes 644 and 3.9 is cut to 3, while the text "1.5" is refused as a count. A
// single number for band_scales reads as null, but a list such as [1, "2"] becomes [1.0, 2.0].
TEST_P(DocumentsRead, AsTheRecordsFromDict) {
  const Case& c = GetParam();
  // The kind and the input are added to the failure message because the generated test names carry
  // only an index.
  EXPECT_EQ(read_as(c.document, c.text), c.result) << c.document << " " << c.text;
}

// Inputs on which the records' codec and the core's former codec disagreed:
// the records' from_dict rules hold.
INSTANTIATE_TEST_SUITE_P(
    FormerDisagreements, DocumentsRead,
    ::testing::Values(
        Case{"quant", R"({"scales": [1]})", "KeyError: mode"},
        Case{"quant", R"({"mode": "int8", "decoder_size": "512", "scale": "0.5", "sizes": ["416", 7.5]})",
             R"({"mode": "int8", "sizes": ["416", 7.5], "decoder_size": 512, "scale": 0.5})"},
        Case{"chunk", R"({"model_config": {}, "quantization_info": null, "train_data_range": []})",
             "TypeError: d must be a mapping, not NoneType"},
        Case{"chunk", R"({"model_config": {}, "train_data_range": []})", "KeyError: quantization_info"},
        Case{"residual", R"({"threshold": "30.0", "band_scales": 2.0, "outlier_count": "644", "dtype": 16})",
             R"({"dtype": "16", "threshold": 30.0, "scale": 1.0, "main_codec": "zstd", "outlier_layout": "chunked_v1", )"
             R"("outlier_count": 644, "outlier_value_scale": 1.0, "outlier_vals_codec": "lzma", )"
             R"("value_mode": "perframe_int16", "band_scales": null})"},
        Case{"residual", R"({"outlier_count": -1, "value_mode": "other", "outlier_value_scale": "1", "band_scales": [1, "2"]})",
             R"({"dtype": "int16", "threshold": 0.005, "scale": 1.0, "main_codec": "zstd", "outlier_layout": "chunked_v1", )"
             R"("outlier_count": -1, "outlier_value_scale": 1.0, "outlier_vals_codec": "lzma", "value_mode": "other", )"
             R"("band_scales": [1.0, 2.0]})"},
        Case{"residual", R"({"scale": null})",
             "TypeError: float() argument must be a string or a real number, not 'NoneType'"},
        Case{"chunk", R"({"model_config": {}, "quantization_info": {"mode": "m"}, "train_data_range": [], "residual_info": []})",
             "TypeError: d must be a mapping, not list"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The chunk cases with several bad keys fix the order of the read: residual_info,
// train_time_range, model_config, quantization_info, then train_data_range. For example, a head
// with a null scale in residual_info and an empty train_time_range reports the scale, although
// model_config is missing too. Reordering these steps changes which error a caller sees. Test
// names are built from the position in the list, so a case inserted in the middle renames those
// after it.
INSTANTIATE_TEST_SUITE_P(
    Rules, DocumentsRead,
    ::testing::Values(
        // Values of the dataset documents are kept as stored; only the nested records are built.
        Case{"meta", R"({"shape": "any", "bands": [{"name": 1, "x": 2}], "time": {}, "dtype": null, "other": 1})",
             R"({"shape": "any", "axes": ["time", "y", "x", "band"], "dtype": null, "bands": [{"name": 1, )"
             R"("common_name": null, "unit": null, "scale_factor": 1.0, "add_offset": 0.0, "valid_range": null, )"
             R"("center_wavelength": null}], "crs": null, "transform": null, "pixel_anchor": "upper_left", )"
             R"("missing_fill": null, "use_log": false, "time": {"values": [], "calendar": "gregorian", )"
             R"("global_start": null, "global_end": null, "sensor_id": null}, "sensors": null})"},
        Case{"meta", R"({"bands": null, "transform": [[1, 0, 2], [0, -1, 3], [0, 0, 1]]})",
             R"({"shape": [], "axes": ["time", "y", "x", "band"], "dtype": "float32", "bands": null, "crs": null, )"
             R"("transform": [1.0, 0.0, 2.0, 0.0, -1.0, 3.0], "pixel_anchor": "upper_left", "missing_fill": null, )"
             R"("use_log": false, "time": null, "sensors": null})"},
        Case{"meta", R"([1])", "TypeError: d must be a mapping, not list"},
        Case{"meta", R"({"bands": {"name": "a"}})", "TypeError: expected a list, not dict"},
        Case{"meta", R"({"bands": [{"unit": "m"}]})", "KeyError: name"},
        Case{"meta", R"({"bands": [3]})", "TypeError: d must be a mapping, not int"},
        Case{"meta", R"({"time": [], "sensors": [{}]})", "TypeError: d must be a mapping, not list"},  // field order
        Case{"meta", R"({"sensors": [{"name": "s"}]})", "KeyError: id"},
        Case{"meta", "{\"shape\": [1,", "ValueError: Expecting value: line 1 column 14 (char 13)"},
        Case{"manifest", R"({"chunk_grid": [], "chunks": [{}]})", "TypeError: chunk_grid must be a mapping, not list"},
        Case{"manifest", R"({"chunk_grid": {"t": {"regular": 1}}})", "KeyError: n"},
        Case{"manifest", R"({"chunks": [{"id": 1, "file": "f"}]})", "KeyError: bounds"},
        Case{"manifest", R"({"chunks": null, "chunk_grid": null, "overlap": "x"})",
             R"({"chunk_grid": null, "chunks": null, "overlap": "x", "t_overlap": 0})"},
        // Chunk documents convert every value to its kind.
        Case{"quant", R"({"mode": 3, "scales": null, "components": "ab", "decoder_name": 7})",
             R"({"mode": "3", "components": ["a", "b"], "decoder_name": 7})"},
        Case{"quant", R"({"mode": null})", R"({"mode": "None"})"},
        Case{"quant", R"({"mode": "m", "decoder_size": "1.5"})",
             "ValueError: invalid literal for int() with base 10: '1.5'"},
        Case{"quant", R"({"mode": "m", "scales": 5})", "TypeError: 'int' object is not iterable"},
        Case{"residual", R"({"threshold": [0.01, 2], "dtype": [1, "a"], "band_scales": []})",
             R"({"dtype": "[1, 'a']", "threshold": [0.01, 2.0], "scale": 1.0, "main_codec": "zstd", )"
             R"("outlier_layout": "chunked_v1", "outlier_count": 0, "outlier_value_scale": 1.0, )"
             R"("outlier_vals_codec": "lzma", "value_mode": "perframe_int16", "band_scales": []})"},
        Case{"residual", R"({"outlier_count": 3.9, "scale": "inf", "threshold": 1})",
             R"({"dtype": "int16", "threshold": 1.0, "scale": Infinity, "main_codec": "zstd", )"
             R"("outlier_layout": "chunked_v1", "outlier_count": 3, "outlier_value_scale": 1.0, )"
             R"("outlier_vals_codec": "lzma", "value_mode": "perframe_int16", "band_scales": null})"},
        Case{"residual", R"({"threshold": [0.1, null]})",
             "TypeError: float() argument must be a string or a real number, not 'NoneType'"},
        Case{"residual", R"({"outlier_count": "1.5"})", "ValueError: invalid literal for int() with base 10: '1.5'"},
        Case{"residual", R"({"band_scales": ["x"]})", "ValueError: could not convert string to float: 'x'"},
        Case{"residual", R"({"outlier_count": [1]})",
             "TypeError: int() argument must be a string, a bytes-like object or a real number, not 'list'"},
        Case{"chunk", R"({"has_residuals": 1, "z": 1, "model_config": [["n_bands", 2]], "train_data_range": ["ab", [1]],)"
                      R"( "quantization_info": {"mode": "m", "x": 1}, "a": null})",
             R"({"model_config": {"n_bands": 2}, "quantization_info": {"mode": "m"}, "train_data_range": )"
             R"([["a", "b"], [1]], "has_residuals": true, "z": 1, "a": null})"},
        Case{"chunk", R"({"model_config": {}, "quantization_info": {"mode": "m"}, "train_data_range": [], )"
                      R"("residual_info": null, "train_time_range": {"start": 20240101, "end": "e", "n_frames": "5"}})",
             R"({"model_config": {}, "quantization_info": {"mode": "m"}, "train_data_range": [], )"
             R"("has_residuals": false, "train_time_range": {"start": "20240101", "end": "e", "n_frames": 5}})"},
        // The order of the steps decides which error a head with several bad keys raises.
        Case{"chunk", R"({"residual_info": {"scale": null}, "train_time_range": {}})",
             "TypeError: float() argument must be a string or a real number, not 'NoneType'"},
        Case{"chunk", R"({"train_time_range": {"end": "e"}, "quantization_info": 1})", "KeyError: start"},
        Case{"chunk", R"({"quantization_info": 1})", "KeyError: model_config"},
        Case{"chunk", R"({"model_config": 5, "quantization_info": 1})", "TypeError: 'int' object is not iterable"},
        Case{"chunk", R"({"model_config": {}, "quantization_info": 1, "train_data_range": 1})",
             "TypeError: d must be a mapping, not int"},
        Case{"chunk", R"({"model_config": "ab", "quantization_info": {"mode": "m"}, "train_data_range": []})",
             "ValueError: dictionary update sequence element #0 has length 1; 2 is required"},
        Case{"chunk", R"({"model_config": [[1, 2]], "quantization_info": {"mode": "m"}, "train_data_range": []})",
             "ValueError: model_config has a key that is not a text"},
        Case{"chunk", R"({"model_config": {}, "quantization_info": {"mode": "m"}, "train_data_range": [3]})",
             "TypeError: 'int' object is not iterable"},
        Case{"chunk", "[]", "TypeError: d must be a mapping, not list"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A stored transform that is not an affine transform reads as none, with the
// warning the record prints.
TEST(Documents, RefusedTransformsReadAsNone) {
  // Entries are flattened before they are counted, so an empty mapping in sixth place adds nothing
  // and the count is 5. A mapping given as the whole transform is looked up by letter: a is found,
  // b is the first one missing, and the missing key is the reason shown. A nested 3 by 3 matrix is
  // accepted only with 0, 0, 1 as its last row.
  const struct {
    const char* transform;
    // The text expected between the parentheses of the warning.
    const char* why;
  } cases[] = {
      {R"("abc")", "affine coefficients must be numbers, not str"},
      {R"([1, 2])", "affine transform needs 6 coefficients, got 2"},
      {R"(5)", "'int' object is not iterable"},
      {R"({"a": 1})", "'b'"},
      {R"([1, 2, 3, 4, 5, "6"])", "affine coefficients must be numbers, not str"},
      {R"([1, 2, 3, 4, 5, {}])", "affine transform needs 6 coefficients, got 5"},
      {R"([1, null, 3, 4, 5, 6])", doc::kUncastableCoefficient},
      {R"([[1, 2, 3], [4, 5, 6], [0, 1, 1]])", "affine matrix must have a last row of 0, 0, 1"},
  };
  for (const auto& c : cases) {
    // The fragment is set into an otherwise empty document, so any warning can only come from the
    // transform. The read itself must not throw: a bad transform costs the dataset its transform,
    // not the whole document.
    const doc::Meta m = doc::meta_from_json(parsed(std::string(R"({"transform": )") + c.transform + "}"));
    EXPECT_FALSE(m.transform) << c.transform;
    // Exactly one warning is required, and the assertion also guards the index on the next line
    // when the list is empty.
    ASSERT_EQ(m.warnings.size(), 1u) << c.transform;
    EXPECT_EQ(m.warnings[0],
              std::string("Warning: the stored transform is not an affine transform (") + c.why + "); reading it as none.");
  }
  // A boolean counts as a number here, so true becomes 1.0, while the text "6" in the same place
  // is refused above.
  const doc::Meta accepted = doc::meta_from_json(parsed(R"({"transform": [1, 2, 3, 4, 5, true]})"));
  ASSERT_TRUE(accepted.transform);
  EXPECT_EQ((*accepted.transform)[5], 1.0);
  EXPECT_TRUE(accepted.warnings.empty());
  // A null transform is none, without a warning.
  EXPECT_TRUE(doc::meta_from_json(parsed(R"({"transform": null})")).warnings.empty());
}

// A chunk entry keeps its values in a compact form of its own: each reads
// back exactly as it was stored, however odd, on both ways in.
class ChunkEntryValues : public ::testing::TestWithParam<std::string> {};

// The same value is put into all four fields of one entry, including kinds that make no sense
// there, such as a list as the file. Reading must not convert or reject any of them; checks come
// later, in accessors such as files().
TEST_P(ChunkEntryValues, ReadBackAsStored) {
  const std::string v = GetParam();
  const std::string text = R"({"chunks": [{"id": )" + v + R"(, "bounds": )" + v + R"(, "file": )" + v +
                           R"(, "size_bytes": )" + v + "}]}";
  const auto form = [](const json::Value& x) { return json::dumps(x, json::DumpOptions::compact(false)); };
  // The expectation goes through the same parser and writer as the result, since some inputs have
  // no unique spelling: escapes may be written differently, and one value repeats the key y. What
  // is compared is therefore the parsed value and not the source text.
  const std::string expected = form(parsed(v));
  // Covers reading straight from bytes and building from an already parsed value. The compact form
  // has to be filled identically on both.
  for (const doc::Manifest& m : {doc::read_manifest(bytes_of(text)), doc::manifest_from_json(parsed(text))}) {
    // Stops before front() is called on a list that might be empty.
    ASSERT_EQ(m.chunks->size(), 1u);
    // Rebuilds the entry as a JSON object from its compact form, so a loss while packing or
    // unpacking shows up in the loop below.
    const json::Object f = m.chunks->front().fields();
    for (const char* key : {"id", "bounds", "file", "size_bytes"}) EXPECT_EQ(form(f.at(key)), expected) << key;
    // Checks the manifest writer as well, by walking from the written object to the first chunk's
    // id. This route could differ from fields() even when that one is right.
    EXPECT_EQ(form(doc::manifest_to_json(m).as_object().at("chunks").as_array().at(0).as_object().at("id")), expected);
  }
}

// The values sit at the edges of what a packed form could lose: the sign of zero, the smallest
// positive double, both ends of the signed 64-bit range, 2^64 (too large for any 64-bit integer),
// a lone surrogate, and a NUL inside a text. The last one nests 990 lists, which makes 993 levels
// with the entry, the chunk list and the outer object around it.
INSTANTIATE_TEST_SUITE_P(
    Documents, ChunkEntryValues,
    ::testing::Values("NaN", "-Infinity", "-0.0", "1e308", "5e-324", "0.1", "9223372036854775807",
                      "-9223372036854775808", "18446744073709551616", "null", "true", R"("")",
                      R"("chunks/\u00e9\u2603\ud83d\ude00.qrvac")", R"("\ud800 lone")", R"("nul\u0000 tab\t")",
                      R"({"y": [0, 16], "x": {"\u00e9": [], "a": {}}, "y": 1})", R"([[[[[1.5]]]], "x", {}])",
                      std::string(990, '[') + std::string(990, ']')));

// These documents all read without an error, because values are kept as stored. The refusal comes
// only from the accessor that needs a usable value.
TEST(Documents, AccessorsRefuseWhatTheCoreCannotUse) {
  // Entry 0 exists in [1, 2], yet it is refused: the length is checked before the index is used,
  // so a shape of the wrong length gives no entries at all.
  EXPECT_EQ(outcome([] { (void)doc::meta_from_json(parsed(R"({"shape": [1, 2]})")).shape_entry(0); }),
            "ValueError: shape must have 4 entries (T, H, W, C), got 2");
  // With four entries the length passes, and the type of the requested entry is checked next. The
  // text "3" is not converted, unlike the counts in the chunk documents.
  EXPECT_EQ(outcome([] { (void)doc::meta_from_json(parsed(R"({"shape": [1, 2, "3", 4]})")).shape_entry(2); }),
            "TypeError: shape entry must be an integer, not str");
  // The numeric id and bounds raise nothing here, since files() only needs the file to be a text.
  EXPECT_EQ(outcome([] { (void)doc::manifest_from_json(parsed(R"({"chunks": [{"id": 0, "bounds": 0, "file": 1}]})")).files(); }),
            "TypeError: file must be str, not int");
  // A null chunk list is a valid stored value and is written back as null, but it can't be walked,
  // so files() raises instead of returning an empty list.
  EXPECT_EQ(outcome([] { (void)doc::manifest_from_json(parsed(R"({"chunks": null})")).files(); }),
            "TypeError: 'NoneType' object is not iterable");
}

TEST(Documents, TablesSpellEveryKeyOnce) {
  // Runs over the tables that describe the documents and their nested records. A new table has to
  // be added to this list by hand to be checked.
  for (const doc::DocumentTable* t :
       {&doc::meta_table(), &doc::band_info_table(), &doc::time_info_table(), &doc::sensor_info_table(),
        &doc::manifest_table(), &doc::axis_chunking_table(), &doc::chunk_entry_table(), &doc::chunk_meta_table(),
        &doc::train_time_range_table(), &doc::quant_info_table(), &doc::residual_info_table()}) {
    for (std::size_t i = 0; i < t->fields.size(); ++i) {
      // Looking a field up by its name must lead back to its own position. If two fields shared a
      // name, the lookup could return only one index, and the other field would fail here.
      EXPECT_EQ(t->index_of(t->fields[i].name), i) << t->name;
      // Only a field that may be absent needs a default, and that default is stored as JSON text.
      // Parsing it here catches a typo that would otherwise surface only when a document leaves
      // the field out.
      if (!t->fields[i].required()) {
        EXPECT_NO_THROW((void)json::loads(t->fields[i].default_json)) << t->name;
      }
    }
    // Each read step refers to a field by name, so a misspelt step must be caught by the lookup.
    for (std::string_view s : t->steps) EXPECT_NO_THROW((void)t->index_of(s));
    // The reading order and the writing order are separate lists. Equal lengths catch a field that
    // was added to one and forgotten in the other.
    EXPECT_EQ(t->writes.size(), t->steps.size()) << t->name;
  }
  // The name extras belongs to the record's member and not to a key of the document, so it must
  // not count as standard. This distinction decides which keys the writer drops from the extras.
  EXPECT_TRUE(doc::chunk_meta_table().is_standard_key("residual_info"));
  EXPECT_FALSE(doc::chunk_meta_table().is_standard_key("extras"));
}
