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
//   CrsCheckUnseen/...         the same texts, each time with another number
//                              of trailing blanks: texts the check has not
//                              seen (it remembers the last harmless ones),
//                              read by PROJ in a recording context
//
// items_per_second counts checked texts.
#include <benchmark/benchmark.h>

#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include <string>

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
  };
  return texts[which];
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

void SpatialRefParse(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(raster::SpatialRef(text).handle());
  state.SetItemsProcessed(state.iterations());
}

void texts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"text"});
  for (int i = 0; i < 4; ++i) b->Arg(i);
}

}  // namespace

BENCHMARK(CrsCheck)->Apply(texts);
BENCHMARK(CrsCheckUnseen)->Apply(texts);
BENCHMARK(SpatialRefParse)->Name("SpatialRef")->Apply(texts);

BENCHMARK_MAIN();
