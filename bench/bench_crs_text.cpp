// Cost of the CRS text check (raster::crs_refusal), which runs before GDAL
// parses every CRS text that comes from a file, and of a whole parse
// (raster::SpatialRef: the check, then GDAL's reading):
//
//   CrsCheck/epsg_4326         an authority code
//   CrsCheck/compound_wkt      GDAL's WKT2 of EPSG:5972 (ETRS89 / UTM 32N +
//                              NN2000 height), a compound CRS
//   CrsCheck/proj_null_grid    the Web Mercator PROJ string with the null grid
//   CrsCheck/bound_projjson    GDAL's PROJJSON of a BoundCRS (+towgs84)
//   SpatialRef/...             the same texts, checked and parsed
//   CrsCheck/broken_proj       the 41-byte text "+pro", ten 0xA3 bytes,
//                              "j=longlat + ,fifo\" +no_defs": not a CRS to
//                              GDAL, refused before PROJ sees it (PROJ took
//                              seconds looking it up by name)
//   CrsCheckUnseen/...         the same texts, each time with another number
//                              of trailing blanks: texts the check has not
//                              seen (it remembers the harmless ones), read by
//                              PROJ in a recording context
//   CrsCheckCycle/texts:120    GDAL's WKT of the 120 UTM zones of WGS 84
//                              (EPSG:32601-32660, 32701-32760), checked in
//                              turn, as a collection of containers in as many
//                              zones compares them: more texts than the
//                              check once remembered (64)
//
// items_per_second counts checked texts.
#include <benchmark/benchmark.h>

#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <string>
#include <vector>

#include "raster/crs_text.hpp"

namespace raster = quorlib::raster;

namespace {

std::string exported(const char* definition, const char* format) {
  const raster::SpatialRef srs(definition);
  char* text = nullptr;
  const char* const options[] = {format, nullptr};
  const auto h = static_cast<OGRSpatialReferenceH>(srs.handle());
  if (std::string(format) == "PROJJSON")
    OSRExportToPROJJSON(h, &text, nullptr);
  else
    OSRExportToWktEx(h, &text, options);
  std::string out = text ? text : "";
  CPLFree(text);
  return out;
}

const std::string& text_of(int which) {
  static const std::string texts[] = {
      "EPSG:4326",
      exported("EPSG:5972", "FORMAT=WKT2_2019"),
      "+proj=merc +a=6378137 +b=6378137 +lat_ts=0 +lon_0=0 +x_0=0 +y_0=0 +k=1 +units=m +nadgrids=@null +wktext",
      exported("+proj=longlat +ellps=intl +towgs84=-87,-98,-121", "PROJJSON"),
      "+pro" + std::string(10, '\xa3') + "j=longlat + ,fifo\" +no_defs",
  };
  return texts[which];
}

const std::vector<std::string>& utm_zones() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int south = 0; south < 2; ++south)
      for (int zone = 1; zone <= 60; ++zone)
        out.push_back(exported(("EPSG:" + std::to_string(32600 + 100 * south + zone)).c_str(), "FORMAT=WKT1"));
    return out;
  }();
  return texts;
}

void CrsCheck(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(raster::crs_refusal(text));
  state.SetItemsProcessed(state.iterations());
}

void CrsCheckUnseen(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  std::size_t blanks = 0;
  for (auto _ : state) {
    const std::string unseen = text + std::string(blanks++ % 1000, ' ');
    benchmark::DoNotOptimize(raster::crs_refusal(unseen));
  }
  state.SetItemsProcessed(state.iterations());
}

void CrsCheckCycle(benchmark::State& state) {
  const std::vector<std::string>& texts = utm_zones();
  const std::size_t n = std::min<std::size_t>(texts.size(), static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(raster::crs_refusal(texts[i++ % n]));
  state.SetItemsProcessed(state.iterations());
}

void SpatialRefParse(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(raster::SpatialRef(text).handle());
  state.SetItemsProcessed(state.iterations());
}

void texts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"text"});
  for (int i = 0; i < 5; ++i) b->Arg(i);
}

// The texts GDAL parses (all but the broken PROJ string).
void parsed_texts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"text"});
  for (int i = 0; i < 4; ++i) b->Arg(i);
}

}  // namespace

BENCHMARK(CrsCheck)->Apply(texts);
BENCHMARK(CrsCheckCycle)->ArgNames({"texts"})->Arg(120);
BENCHMARK(CrsCheckUnseen)->Apply(texts);
BENCHMARK(SpatialRefParse)->Name("SpatialRef")->Apply(parsed_texts);

BENCHMARK_MAIN();
