// Tile sources: a cube of T frames x H rows x W columns x C bands on disk,
// read one frame window at a time as stored values (float32, or a frame's
// own 32- or 64-bit integer type, which float32 would round). Kinds: a folder
// of dated GeoTIFFs (one frame per file), one multi-band GeoTIFF (its bands
// as frames or as bands), a staged NPY frame series, and the compound
// products made of several variables in sub-folders of multi-band files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.hpp"
#include "raster/geotiff.hpp"
#include "values/observation.hpp"

namespace quorlib::raster {

struct SourceInfo {
  std::string name;  // the kind of source
  std::int64_t T = 0, H = 0, W = 0, C = 0;
  std::string dtype;
  std::optional<std::array<double, 6>> transform;  // a, b, c, d, e, f
  std::optional<std::string> crs;
  std::optional<std::vector<dates::DateTime>> dates;
  std::vector<bool> borrowed_dates;  // per frame, when some name carried no date and took a neighbour's
  // dates::LongerNumberNote of the names that date the frames.
  std::optional<std::string> date_note;
  std::optional<std::vector<double>> scales;
  std::vector<std::string> band_names;
  // Declared as stored: a 64-bit integer band's exactly. A source whose
  // files declare their own values gives its first frame's here and each
  // frame's own by TileSource::frame_nodata.
  std::optional<values::NodataValue> nodata;
  // The nodata value each band declares (a GeoTIFF declares one per band);
  // empty when the source gives only `nodata`.
  std::vector<std::optional<values::NodataValue>> band_nodata;
  std::vector<std::string> files;  // every file the source reads
  std::vector<std::string> frame_files;  // the file of each frame (its first band's)
  // Some band of some file carries a mask of the file's (is_file_mask).
  bool masked = false;
  std::uint64_t bytes_on_disk = 0;
};

class TileSource {
 public:
  virtual ~TileSource() = default;
  const SourceInfo& info() const noexcept { return info_; }
  // Frame t, rows [r0, r1), columns [c0, c1) into `out` ((r1-r0)*(c1-c0)*C
  // values, pixel by pixel): as float32 values, or in window_type(t) when
  // that is an integer type. IndexError for t outside the frames,
  // ValueError for a window outside the grid or an integer type other than
  // window_type(t).
  void read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                   WindowValues out) const;
  // The type frame t's values keep: "int32", "uint32", "int64" or "uint64"
  // where every band of the frame is stored in that one type; for bands of
  // several types, "float32" where it holds each of them (8- and 16-bit
  // integers, float32), "int64" for integers one of 64 bits (none uint64),
  // else "float64"; otherwise "float32" (which holds every other type's
  // values as read before).
  // IndexError for t outside the frames.
  std::string window_type(std::int64_t t) const;
  // The nodata value each band of frame t declares (that of the band's own
  // file), as the band's stored type holds it (values::stored_nodata): none
  // for a band that declares none or whose type holds no such value.
  // IndexError for t outside the frames.
  std::vector<std::optional<values::NodataValue>> frame_nodata(std::int64_t t) const;
  // The mask of frame t's window, laid out as read_window lays out its
  // values: 1 where the band's file masks the value (GeoTiff::read_mask_window),
  // else 0. Returns whether some band of the frame has such a mask (all 0
  // otherwise). The checks of read_window, and ValueError for a buffer of
  // another size.
  bool read_window_mask(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                        std::span<std::uint8_t> out) const;
  // Whether some band of frame t has such a mask (IndexError for t outside
  // the frames).
  bool frame_masked(std::int64_t t) const;
  // The checks of read_window on t and the window alone.
  void check_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1) const;

 protected:
  virtual std::string frame_window_type(std::int64_t t) const;
  // By default `band_nodata` (else `nodata` for every band) in the type `dtype`.
  virtual std::vector<std::optional<values::NodataValue>> frame_band_nodata(std::int64_t t) const;
  virtual void read(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                    WindowValues out) const = 0;
  // By default no band has a mask: false.
  virtual bool frame_has_mask(std::int64_t t) const;
  virtual bool read_mask(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                         std::span<std::uint8_t> out) const;
  SourceInfo info_;
};

struct LayoutVariable {
  std::string name, subdir;
  double scale = 1.0;
};

// A compound layout: variables in sub-folders of multi-band files, each band
// one time step of `step_days` days from the date in the file name.
struct CompoundLayout {
  std::vector<LayoutVariable> variables;
  std::int64_t bands_per_file = 1;
  std::int64_t step_days = 1;
};

// A compound layout's entries as the caller gives them (absent ones empty).
struct LayoutVariableFields {
  std::optional<std::string> name, subdir;
  std::optional<double> scale;
};
struct LayoutFields {
  std::optional<std::vector<LayoutVariableFields>> variables;
  std::optional<std::int64_t> bands_per_file, step_days;
};
// The layout of those entries, with a scale of 1, one band per file and a
// step of one day where none is given. ValueError "layout must have
// 'variables'" without variables, "each layout variable needs 'name' and
// 'subdir'" for a variable without either.
CompoundLayout compound_layout(const LayoutFields& fields);

struct OpenOptions {
  bool bands_as_time = false;
  std::string dataset_mode;  // "" for the plain kinds
  std::optional<CompoundLayout> layout;
};

// What a staged NPY frame series' metadata file declares, checked as far as
// the text alone allows (the frame files are not looked at): the format and
// version, the (T, H, W, C) shape, the dtype, a CRS text that crs_refusal
// lets through, the transform, the nodata value, one band name per band and
// one entry per frame naming a file inside the folder and its date.
// ValueError "'<shown>': <what is wrong>".
struct SeriesMetadata {
  SourceInfo info;  // without files and bytes_on_disk
  std::vector<std::string> frame_files;
};
SeriesMetadata parse_series_metadata(std::string_view text, const std::string& shown);

// The dataset mode (letter case ignored) whose source is the granule
// reader's, which the binding of that reader builds.
bool reads_granules(std::string_view dataset_mode);

// The source for a resolved file or folder. Dataset modes (letter case
// ignored): "", "standard" (GeoTIFF folder or file, NPY series),
// "dual_var_multiband", "velmira", "velmira_lai_fpar".
std::unique_ptr<TileSource> open_tile_source(const std::string& path, const OpenOptions& options);

// True for the modes handled above.
bool is_known_mode(const std::string& mode);

}  // namespace quorlib::raster
