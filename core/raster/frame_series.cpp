/*
 * Stages a folder of dated TIFFs as one NPY file per frame plus a JSON metadata file.
 * convert_tif_folder_to_npy drives the run: it fixes the output names first, then takes the frames
 * in series order. The first TIFF's signature becomes the reference that each later one must
 * equal, since the metadata describes the whole series by that one signature. Frames are written
 * through io::AtomicFile and a memory mapping, or kept when a matching file exists. The metadata
 * comes last, when the frame list is complete.
 */
#include "raster/frame_series.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "io/atomic_file.hpp"
#include "io/file_io.hpp"
#include "io/paths.hpp"
#include "io/unique_fd.hpp"
#include "json/json.hpp"
#include "raster/geotiff.hpp"
#include "raster/npy.hpp"

namespace quorlib::raster {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string stem_of(std::string_view name) {
  const std::string_view suffix = io::path_suffix(name);
  return std::string(name.substr(0, name.size() - suffix.size()));
}

// Gives 19 characters, such as 2025-01-01T00:00:00, with no zone or fraction of a second.
std::string iso(const dates::DateTime& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                d.second);
  return buf;
}

// A frame or the metadata goes to its writer's own hidden temporary (see
// io::AtomicFile), so two runs staging into one folder never destroy each
// other's work; each is named by its path, so that a symbolic link there is
// followed as by every other writer (the file it names is replaced, the link
// stays). The single fixed-name temporary that an interrupted run of an
// older stager may have left beside the target is removed first (the link
// itself, never what it points to).
void remove_fixed_temporary(int dir_fd, const std::string& target, const std::string& out_dir) {
  const std::string name = "." + target + ".part";
  // A missing file is the normal case, so ENOENT passes; any other failure stops the run before
  // the target is written.
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) throw_os_error(io::join_path(out_dir, name), errno);
}

// A shared, writable mapping of a whole file, unmapped on destruction. Being shared, writes to
// bytes() reach the file itself. The descriptor stays the caller's. Copying is deleted because two
// owners would unmap the same pages twice.
class Mapping {
 public:
  Mapping(int fd, std::size_t size, const std::string& shown) : size_(size) {
    // mmap rejects a length of zero, so an empty file gets an empty span and nothing to unmap.
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) throw_os_error(shown, errno);
    data_ = static_cast<std::byte*>(p);
  }
  ~Mapping() {
    if (data_) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::span<std::byte> bytes() const noexcept { return {data_, size_}; }

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// Does the existing frame file have the signature's shape and type?
bool frame_matches(const std::string& path, const FrameSignature& s) {
  try {
    const NpyHeader h = read_npy_header(path);
    const std::vector<std::int64_t> want{s.height, s.width, s.count};
    // Only the header is compared, not the pixels. The shape is height, width, bands in C order,
    // as write_frame lays it out; Fortran order would put the same values elsewhere.
    return !h.fortran_order && h.shape == want && h.dtype_name == s.dtype;
  } catch (const OsError&) {
    // A file that cannot be opened or parsed counts as a mismatch, so the caller reports it as an
    // existing file that does not fit.
    return false;
  } catch (const ValueError&) {
    return false;
  }
}

void write_frame(int dir_fd, const std::string& out_dir, const std::string& stem, const GeoTiff& tif,
                 const FrameSignature& s) {
  const std::string target = stem + ".npy";
  remove_fixed_temporary(dir_fd, target, out_dir);
  io::AtomicFile temp(io::join_path(out_dir, target));
  const std::string& temp_shown = temp.temp_path();
  const std::array<std::int64_t, 3> shape{s.height, s.width, s.count};
  const std::string header = npy_header(npy_descr(s.dtype), shape);
  // Each product is checked, as dimensions taken from a file could overflow 64 bits. A 2 x 3 frame
  // of 4 bands with 2-byte items gives 48 bytes, to which the header's length is added.
  std::optional<std::int64_t> data = checked_mul(s.height, s.width);
  if (data) data = checked_mul(*data, s.count);
  if (data) data = checked_mul(*data, static_cast<std::int64_t>(tif.item_size()));
  if (!data || *data > INT64_MAX - static_cast<std::int64_t>(header.size()))
    throw ValueError("frame of " + std::to_string(s.height) + " x " + std::to_string(s.width) + " pixels is too large");
  const auto total = static_cast<std::size_t>(*data) + header.size();
  // The file must have its full length before it is mapped: touching a mapped page beyond the end
  // of the file raises SIGBUS.
  if (::ftruncate(temp.fd(), static_cast<off_t>(total)) != 0) throw_os_error(temp_shown, errno);
  {
    const Mapping map(temp.fd(), total, temp_shown);
    std::memcpy(map.bytes().data(), header.data(), header.size());
    // The pixels are decoded straight into the mapping behind the header, without a second buffer
    // for the whole frame.
    tif.read_interleaved(map.bytes().subspan(header.size()));
  }  // unmapped; the fsync before the rename writes the pages out
  temp.commit();
}

}  // namespace

FrameSignature frame_signature(const std::string& tif_path) {
  const GeoTiff tif(tif_path);
  const RasterInfo info = tif.info();
  FrameSignature s;
  s.height = info.height;
  s.width = info.width;
  s.count = info.band_count;
  s.dtype = info.data_type;
  if (!info.crs_wkt.empty()) s.crs = info.crs_wkt;
  s.transform = affine_of_geotransform(info.geotransform);
  // One nodata value stands for the frame: the first in the list, or none when the list is empty.
  if (!info.nodata.empty()) s.nodata = info.nodata.front();
  for (int b = 0; b < info.band_count; ++b) {
    const std::string& d = info.band_descriptions[static_cast<std::size_t>(b)];
    // A band without a description is named by its 1-based number, so band index 0 becomes B1.
    if (d.empty()) {
      std::string name = std::to_string(b + 1);
      name.insert(name.begin(), 'B');
      s.band_names.push_back(std::move(name));
    } else {
      s.band_names.push_back(d);
    }
  }
  return s;
}

// JSON has no NaN, so it is stored as the string "NaN", while an absent value becomes null.
// Infinity is not handled here; series_metadata_text rejects it beforehand.
json::Value json_nodata(std::optional<double> v) {
  if (!v) return nullptr;
  if (std::isnan(*v)) return "NaN";
  return *v;
}

// NaN does not equal itself, so two NaN values are matched explicitly; otherwise a series with NaN
// nodata would differ from its own first frame. Two absent values are equal, an absent and a
// present one are not.
bool same_nodata(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return !a && !b;
  return (std::isnan(*a) && std::isnan(*b)) || *a == *b;
}

// Returns the names of the differing fields in a fixed order, empty when the signatures agree.
// Numbers are compared exactly, so a transform that is off by a rounding error counts as
// different.
std::vector<std::string> signature_differences(const FrameSignature& r, const FrameSignature& s) {
  std::vector<std::string> keys;
  if (s.height != r.height) keys.emplace_back("height");
  if (s.width != r.width) keys.emplace_back("width");
  if (s.count != r.count) keys.emplace_back("count");
  if (s.dtype != r.dtype) keys.emplace_back("dtype");
  if (s.crs != r.crs) keys.emplace_back("crs");
  if (s.transform != r.transform) keys.emplace_back("transform");
  if (s.band_names != r.band_names) keys.emplace_back("band_names");
  if (!same_nodata(r.nodata, s.nodata)) keys.emplace_back("nodata");
  return keys;
}

std::string series_metadata_text(const FrameSignature& r, const std::vector<StagedFrame>& frames) {
  // NaN is let through here because json_nodata can write it as text; the transform below has no
  // such form and must be finite throughout.
  if (r.nodata && std::isinf(*r.nodata))
    throw ValueError("Out of range float values are not JSON compliant: nodata " +
                     std::string(*r.nodata > 0 ? "inf" : "-inf"));
  for (double v : r.transform)
    if (!std::isfinite(v)) throw ValueError("Out of range float values are not JSON compliant: transform");
  json::Object o;
  o.set("format", std::string(kSeriesFormat));
  o.set("format_version", kSeriesFormatVersion);
  o.set("layout", "HWC");
  // The frame count comes first, followed by the three axes of the HWC layout: 5 frames of 100 x
  // 200 pixels with 3 bands give [5, 100, 200, 3].
  json::Array shape{json::Value(static_cast<std::int64_t>(frames.size())), json::Value(r.height),
                    json::Value(r.width), json::Value(r.count)};
  o.set("shape", std::move(shape));
  o.set("dtype", r.dtype);
  o.set("crs", r.crs ? json::Value(*r.crs) : json::Value(nullptr));
  json::Array t;
  for (double v : r.transform) t.emplace_back(v);
  o.set("transform", std::move(t));
  o.set("nodata", json_nodata(r.nodata));
  json::Array names;
  for (const std::string& n : r.band_names) names.emplace_back(n);
  o.set("band_names", std::move(names));
  json::Array fr;
  for (const StagedFrame& f : frames) {
    json::Object e;
    e.set("file", f.file);
    e.set("date", f.date);
    e.set("source_file", f.source_file);
    fr.emplace_back(std::move(e));
  }
  o.set("frames", std::move(fr));
  return json::dumps(json::Value(std::move(o)), json::DumpOptions::indented(2, false)) + "\n";
}

std::string convert_tif_folder_to_npy(const std::string& input, const std::string& output,
                                      const StageOptions& options) {
  const std::string in = io::resolve_path(input), out = io::resolve_path(output);
  // Compared after both paths are resolved, so two spellings that resolve alike are caught too.
  if (in == out) throw ValueError("input and output folders must be different");
  const DatedSeries series = list_dated_series(in);
  // Created after the input has been listed, so an error in listing leaves no new output folder
  // behind.
  io::make_dirs(out);
  std::vector<std::string> stems;
  {
    std::set<std::string> seen;
    for (const std::string& f : series.files) {
      stems.push_back(stem_of(io::file_name(f)));
      // Names are compared in lower case, since A.tif and a.tif would overwrite each other on a
      // file system that ignores case. The whole list is checked before the first frame is
      // written.
      if (!seen.insert(lower(stems.back() + ".npy")).second)
        throw ValueError("input TIFF filenames do not map to unique NPY filenames");
    }
  }
  const io::UniqueFd dir = io::open_file(out, O_RDONLY | O_DIRECTORY);
  const auto print = [&](const std::string& line) {
    if (options.print) options.print(line);
  };
  if (series.date_note) print("Note: " + *series.date_note);
  std::optional<FrameSignature> reference;
  std::vector<StagedFrame> frames;
  const std::size_t T = series.files.size();
  // A folder without any date is spaced one day apart from 1 January 2025,
  // as every loader spaces it: frames never share a date.
  const std::vector<dates::DateTime> frame_dates =
      series.dated ? series.dates : dates::evenly_spaced_dates(static_cast<std::int64_t>(T), std::nullopt, std::nullopt);
  for (std::size_t i = 0; i < T; ++i) {
    const std::string& source = series.files[i];
    const std::string& stem = stems[i];
    const std::string target = io::join_path(out, stem + ".npy");
    bool reused = false;
    {
      const GeoTiff tif(source);
      // The signature and the NPY header hold a single type for the frame, so bands of mixed types
      // cannot be represented.
      for (int b = 1; b < tif.band_count(); ++b)
        if (tif.band_type(b) != tif.band_type(0)) throw ValueError(source + ": all bands must use the same dtype");
      const FrameSignature sig = frame_signature(source);
      if (!reference) {
        reference = sig;
        (void)series_metadata_text(*reference, {});  // a nodata value the metadata cannot hold fails here
      } else if (const auto keys = signature_differences(*reference, sig); !keys.empty()) {
        std::string list;
        for (const std::string& k : keys) list += (list.empty() ? "" : ", ") + k;
        throw ValueError(source + ": metadata differs from the first TIFF: " + list);
      }
      struct stat st{};
      // Without overwrite, a matching file is kept, which lets a repeated run skip finished
      // frames, and one that does not match stops the run. With overwrite, the existing file is
      // not examined and the frame is written again.
      if (!options.overwrite && ::stat(target.c_str(), &st) == 0) {
        reused = frame_matches(target, sig);
        if (!reused) throw FileExistsError(target + " exists but does not match the source; use --overwrite");
      }
      if (!reused) write_frame(dir.get(), out, stem, tif, sig);
    }
    // Both files are recorded by name without a folder, so the entries hold no absolute path.
    frames.push_back({stem + ".npy", iso(frame_dates[i]), std::string(io::file_name(source))});
    print("[tif2npy] " + std::to_string(i + 1) + "/" + std::to_string(T) + " " + (reused ? "skipped" : "written") +
          ": " + stem + ".npy");
  }
  // An error in the loop leaves before this point, so new metadata is not written for a partly
  // staged series; frames already committed stay in the folder.
  const std::string text = series_metadata_text(*reference, frames);
  {
    const std::string name(kSeriesMetadataName);
    remove_fixed_temporary(dir.get(), name, out);
    io::AtomicFile temp(io::join_path(out, name));
    temp.write(std::as_bytes(std::span(text)));
    temp.commit();
  }
  const std::string path = io::join_path(out, std::string(kSeriesMetadataName));
  print("[tif2npy] dataset ready: " + path);
  return path;
}

}  // namespace quorlib::raster
