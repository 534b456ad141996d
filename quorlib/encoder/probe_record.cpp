/*
 * Turns the C++ description of a probed input into a dict of Python keyword arguments. Paths pass
 * through the caller's text function and then pathlib.Path, notes through the text function alone,
 * and dates become Python datetimes. Optional values that are absent become None, so the set of
 * keys is the same for every probe.
 */
#include "quorlib/encoder/probe_record.hpp"

#include "pyglue/datetime.hpp"

namespace py = pybind11;

namespace quorlib_py::encoder {
namespace {

template <class T>
py::object optional_of(const std::optional<T>& v) {
  // Both branches are wrapped as py::object because the conditional needs one common type.
  return v ? py::object(py::cast(*v)) : py::object(py::none());
}

}  // namespace

py::dict probe_record_fields(const quorlib::raster::ProbeInfo& info, PathText text) {
  const py::object make_path = py::module_::import("pathlib").attr("Path");
  py::list files, dates, notes;
  for (const auto& f : info.input_files) files.append(make_path(text(f)));
  for (const auto& d : info.dates) dates.append(pyglue::from_datetime(d));
  for (const auto& n : info.notes) notes.append(text(n));
  py::object bounds = py::none();
  if (info.bounds) {
    const auto& b = *info.bounds;
    bounds = py::make_tuple(b[0], b[1], b[2], b[3]);
  }
  py::dict kw;
  kw["input_folder"] = make_path(text(info.input_folder));
  kw["input_files"] = files;
  kw["H"] = info.height;
  kw["W"] = info.width;
  kw["T"] = info.frames;
  kw["n_bands"] = info.n_bands;
  kw["dtype"] = info.dtype;
  kw["dates"] = dates;
  kw["has_nodata"] = info.has_nodata;
  kw["crs"] = optional_of(info.crs);
  kw["bounds"] = bounds;
  kw["file_size_total"] = info.file_size_total;
  kw["notes"] = notes;
  kw["sampled_min"] = optional_of(info.sampled_min);
  kw["sampled_max"] = optional_of(info.sampled_max);
  kw["sampled_count"] = optional_of(info.sampled_count);
  kw["sampled_in_unit"] = optional_of(info.sampled_in_unit);
  kw["scaled_by_source"] = info.scaled_by_source;
  kw["sampled_unsaturated_max"] = optional_of(info.sampled_unsaturated_max);
  py::object band_largest = py::none();
  // An empty list means no per-band figures and gives None for the whole entry. Otherwise the list
  // keeps one place per band, with None where a single band has no value.
  if (!info.sampled_band_largest.empty()) {
    py::list l;
    for (const auto& m : info.sampled_band_largest) l.append(optional_of(m));
    band_largest = l;
  }
  kw["sampled_band_largest"] = band_largest;
  kw["dated"] = info.dated;
  return kw;
}

}  // namespace quorlib_py::encoder
