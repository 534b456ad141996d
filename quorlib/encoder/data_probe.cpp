// quorlib.encoder.data_probe: what a GeoTIFF input is, from its metadata and a
// bounded sample of its values.
#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/record.hpp"
#include "quorlib/encoder/probe_record.hpp"
#include "raster/input_probe.hpp"

namespace py = pybind11;
using pyglue::Field;

namespace quorlib_py::encoder::data_probe {
namespace {

// Describes a raster input to Python as a ProbeResult record. The probe function turns its path
// argument into file-system bytes, runs the core's probe_input on them without the GIL, then takes
// the GIL back and builds the record from the ProbeInfo it got. Module start-up defines the record
// class from the field list and binds that same class into the function. This empty type is the
// template argument that define_record takes for it.
struct ProbeResultTag {};

// The required fields have no default; the others start from None, the value given here or a list.
// The names must agree with the keywords that probe_record_fields produces, since probe passes
// those straight to the class.
std::vector<Field> probe_result_fields() {
  return {Field::required("input_folder"), Field::required("input_files"), Field::required("H"),
          Field::required("W"),            Field::required("T"),           Field::required("n_bands"),
          Field::required("dtype"),        Field::required("dates"),       Field::required("has_nodata"),
          Field::none("crs"),              Field::none("bounds"),          Field::with("file_size_total", 0),
          Field::new_list("notes"),        Field::none("sampled_min"),   Field::none("sampled_max"),
          Field::with("scaled_by_source", false), Field::none("sampled_count"), Field::none("sampled_in_unit"),
          Field::none("sampled_unsaturated_max"), Field::with("dated", true), Field::none("sampled_band_largest")};
}

// A path argument as the bytes the file system takes (os.fsencode).
std::string fs_bytes(py::handle obj) {
  // PyOS_FSPath gives str or bytes and raises TypeError for anything else, so once the str case is
  // encoded the object below is bytes.
  py::object path = pyglue::steal(PyOS_FSPath(obj.ptr()));
  if (PyUnicode_Check(path.ptr())) path = pyglue::steal(PyUnicode_EncodeFSDefault(path.ptr()));
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Asking for the size lets a value with embedded zero bytes through, and the string is built
  // from pointer and length, so it is not cut at the first zero.
  if (PyBytes_AsStringAndSize(path.ptr(), &data, &size) != 0) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

py::str fs_text(const std::string& bytes) {
  return pyglue::steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

py::object probe(py::object record_cls, py::object input_path) {
  // The path is copied into a C++ string while the GIL is held, because the probe below runs
  // without it and must not touch Python objects.
  const std::string path = fs_bytes(input_path);
  quorlib::raster::ProbeInfo info;
  {
    py::gil_scoped_release nogil;
    info = quorlib::raster::probe_input(path);
  }
  return record_cls(**probe_record_fields(info, fs_text));
}

}  // namespace
}  // namespace quorlib_py::encoder::data_probe

PYBIND11_MODULE(data_probe, m) {
  using namespace quorlib_py::encoder::data_probe;
  pyglue::install_error_translation(m);
  m.doc() = "The input probe: size, frames, dates, bands, nodata and georeference of a GeoTIFF file or folder, "
            "read from metadata, and the range of a bounded sample of its values.";
  auto cls = pyglue::define_record<ProbeResultTag>(
      m, "ProbeResult", probe_result_fields(),
      "Description of an input: the folder, the files in frame order, raster size, frames, bands, data type, one "
      "date per frame, nodata, CRS, bounds (left, bottom, right, top), the size on disk, notes on the dates, the "
      "least and greatest valid value of a bounded sample (None where nothing was sampled), whether the source "
      "scales its values itself, the greatest sampled value below the type's saturated value, and whether the frames "
      "carry dates of their own (else the dates are those the run gives them), and per band the largest magnitude of "
      "its sampled values (None for a band without one).");
  py::object record_cls = cls;
  m.def(
      "probe", [record_cls](py::object input_path) { return probe(record_cls, std::move(input_path)); },
      py::arg("input_path"),
      "Describes a GeoTIFF file or a folder of GeoTIFFs (one frame per file): the metadata of the first file by path, "
      "frame dates from the file names, and the range of a bounded sample of values (at most 65,536) read from the "
      "first, middle and last frames.");
  pyglue::guard_uninitialised(m);
}
