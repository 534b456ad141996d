// quorlib.overview: renders a small preview of a multi-chunk container
// through the mosaic reader and keeps it inside the container as the
// GeoTIFF entry "overview.tif".
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "overview/preview.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;
namespace ov = quorlib::overview;

namespace quorlib_py::overview {
namespace {

// A plain Python integer (bool and every other type refused).
std::int64_t plain_int(py::handle obj, const char* what) {
  // Python's bool is a subclass of int and would pass the first test, so it needs its own. NumPy
  // integers are refused as well, not being int subclasses.
  if (!PyLong_Check(obj.ptr()) || PyBool_Check(obj.ptr()))
    throw quorlib::TypeError(std::string(what) + " must be an integer, not " + pyglue::type_name(obj));
  return pyglue::to_int64(obj, what);
}

py::object make_affine(const ov::Transform& t) {
  return py::module_::import("quorlib.format.affine").attr("Affine")(t[0], t[1], t[2], t[3], t[4], t[5]);
}

// Six coefficients from an affine record (to_list()) or a sequence.
ov::Transform transform_arg(py::handle obj, const char* what) {
  // The error messages below name the type of the original object, not of the converted list.
  py::object list = py::hasattr(obj, "to_list") ? obj.attr("to_list")() : py::reinterpret_borrow<py::object>(obj);
  // A string counts as a sequence, so a six-character one would otherwise get past the length
  // check.
  if (!py::isinstance<py::sequence>(list) || py::isinstance<py::str>(list))
    throw quorlib::TypeError(std::string(what) + " must be six numbers, not " + pyglue::type_name(obj));
  py::sequence seq = list;
  if (seq.size() != 6)
    throw quorlib::ValueError(std::string(what) + " must have exactly 6 values, not " + std::to_string(seq.size()));
  ov::Transform t{};
  // float() conversion lets plain integers stand as coefficients.
  for (std::size_t i = 0; i < 6; ++i) t[i] = py::cast<double>(py::float_(seq[i]));
  return t;
}

std::optional<std::string> crs_arg(py::handle crs) {
  // None means that no reference system is recorded; anything else is stored in its str() form.
  if (crs.is_none()) return std::nullopt;
  return pyglue::utf8(py::str(crs));
}

py::tuple render_overview(py::object ds, py::object max_dim_obj, py::object t_idx_obj) {
  const std::int64_t max_dim = plain_int(max_dim_obj, "max_dim");
  // Called for its check alone; the original object goes to the reader further down. Both
  // arguments are checked before the dataset is touched.
  plain_int(t_idx_obj, "t_idx");
  ov::check_max_dim(max_dim);
  const std::int64_t height = pyglue::to_int64(ds.attr("height"), "height");
  const std::int64_t width = pyglue::to_int64(ds.attr("width"), "width");
  // Yields the source row and column to take for each preview pixel, plus the preview's size in
  // s.rows and s.cols, which the result is checked against.
  const ov::Sampling s = ov::plan_sampling(height, width, max_dim);

  py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(s.row_index.size()));
  py::array_t<std::int64_t> cols(static_cast<py::ssize_t>(s.col_index.size()));
  std::copy(s.row_index.begin(), s.row_index.end(), rows.mutable_data());
  std::copy(s.col_index.begin(), s.col_index.end(), cols.mutable_data());
  py::object shim = py::module_::import("quorlib.viewer.mosaic_shim").attr("MultiChunkReaderShim")(ds);
  py::object out = shim.attr("render_decimated_window")(
      py::arg("t_norm") = py::none(), py::arg("t_idx") = t_idx_obj, py::arg("row_idx_np") = rows,
      py::arg("col_idx_np") = cols, py::arg("apply_mask") = true, py::arg("add_residuals") = true,
      py::arg("retain_readers") = false);
  // Copies just when the reader's array is not already contiguous float32.
  py::array arr = py::module_::import("numpy").attr("ascontiguousarray")(out, py::arg("dtype") = "float32");
  // The band count is not compared with anything; the reader's third axis is taken as it comes.
  if (arr.ndim() != 3 || arr.shape(0) != s.rows || arr.shape(1) != s.cols)
    throw quorlib::ValueError("the mosaic reader returned an array of the wrong shape");

  py::object ds_transform = ds.attr("_meta").attr("transform");
  // A dataset without a transform leaves `source` empty, and preview_transform then has just the
  // sizes to work from.
  std::optional<ov::Transform> source;
  if (!ds_transform.is_none()) source = transform_arg(ds_transform, "the dataset transform");
  return py::make_tuple(arr, make_affine(ov::preview_transform(source, height, width, s.rows, s.cols)));
}

py::bytes overview_tif_bytes(py::object arr_obj, py::object transform_obj, py::object crs) {
  pyglue::CArray<float> arr = pyglue::as_array<float>(arr_obj, "arr");
  if (arr.ndim() != 3)
    throw quorlib::ValueError("arr must have three dimensions (rows, cols, bands), not " + std::to_string(arr.ndim()));
  // The transform and the reference system become native values here, while the GIL is held,
  // because the encoder below runs without it.
  const ov::Transform t = transform_arg(transform_obj, "transform");
  const std::optional<std::string> crs_text = crs_arg(crs);
  std::vector<std::byte> out;
  {
    // Encoding touches no Python objects, so other threads may run meanwhile. `arr` stays alive
    // for the whole block and keeps the span's memory valid.
    py::gil_scoped_release nogil;
    out = ov::encode_geotiff(std::span<const float>(arr.data(), static_cast<std::size_t>(arr.size())), arr.shape(0),
                             arr.shape(1), arr.shape(2), t, crs_text);
  }
  return pyglue::to_bytes(out);
}

// Answers Ctrl-C between the steps of a rewrite.
void check_signals() {
  // The rewrite runs with the GIL released and calls this from inside, so it must be taken back
  // before using the Python API. A pending Ctrl-C leaves as a C++ exception that unwinds through
  // the rewrite.
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

std::string last_name(py::handle path) {
  return pyglue::utf8(py::module_::import("pathlib").attr("Path")(path).attr("name"));
}

bool bake_overview(py::object path, py::object max_dim, py::object t_idx, py::object verbose) {
  // render_overview checks these again, but here a wrong type is refused before the container is
  // opened.
  plain_int(max_dim, "max_dim");
  plain_int(t_idx, "t_idx");
  const std::string text = pyglue::fspath(path, "path");
  const bool talk = py::bool_(verbose);
  py::object ds = pyglue::ModuleHook("quorlib", "open").get()(pyglue::to_str(text));
  // Declared outside the try block because they are needed after the dataset is closed.
  py::object crs, arr, transform;
  try {
    crs = ds.attr("_meta").attr("crs");
    py::tuple rendered = render_overview(ds, max_dim, t_idx);
    arr = rendered[0];
    transform = rendered[1];
  } catch (...) {
    // A failure in close() must not hide the error that stopped the rendering. It is reported as
    // unraisable, and the outer throw then passes on the original exception.
    try {
      ds.attr("close")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing the dataset after a failed overview render");
    }
    throw;
  }
  // The dataset has to be closed before rewrite_container works on the same path. On this path an
  // error from close() does reach the caller, and the container has not been rewritten yet.
  ds.attr("close")();
  py::bytes tif = overview_tif_bytes(arr, transform, crs);
  {
    // The view is created before the GIL is released and, since locals are destroyed in reverse
    // order, goes away after it is taken back.
    pyglue::BytesView view(tif, "overview");
    py::gil_scoped_release nogil;
    ov::rewrite_container(text, view.span(), check_signals);
  }
  if (talk) {
    py::array a = arr;
    pyglue::print_line("[overview] baked " + std::to_string(a.shape(0)) + "x" + std::to_string(a.shape(1)) + "x" +
                       std::to_string(a.shape(2)) + " -> overview.tif (" +
                       std::to_string(ov::kilobytes(static_cast<std::uint64_t>(py::len(tif)))) + " KB) into " +
                       last_name(path));
  }
  return true;
}

py::object read_overview(py::object container) {
  // The container is recognised by the members used below, not by its class, so a path or another
  // object gets a clear TypeError.
  for (const char* name : {"has_sidecar", "read_sidecar", "meta"})
    if (!pyglue::has_attr(container, name))
      throw quorlib::TypeError("container must be an open Container (quorlib.format.container.Container), not " +
                               pyglue::type_name(container));
  if (!py::bool_(container.attr("has_sidecar")(ov::kSidecarName))) return py::none();
  py::object data = container.attr("read_sidecar")(ov::kSidecarName);
  pyglue::BytesView view(data, "overview");
  const py::object meta = container.attr("meta");
  // The container's own dimensions go to the decoder along with the bytes. They are read now
  // because attribute access needs the GIL.
  const ov::CubeShape cube{pyglue::to_int64(meta.attr("height"), "height"), pyglue::to_int64(meta.attr("width"), "width"),
                           pyglue::to_int64(meta.attr("n_bands"), "n_bands")};
  // A native image, so that it can be filled without the GIL and outlive the block.
  ov::Image img;
  {
    py::gil_scoped_release nogil;
    img = ov::decode_geotiff(view.span(), cube);
  }
  // The pixels are copied into a new array that owns its memory, so the result does not depend on
  // `img` or the container.
  py::array_t<float> arr({img.rows, img.cols, img.bands});
  std::copy(img.values.begin(), img.values.end(), arr.mutable_data());
  return py::make_tuple(arr, make_affine(img.transform));
}

bool strip_overview(py::object path, py::object verbose) {
  const std::string text = pyglue::fspath(path, "path");
  const bool talk = py::bool_(verbose);
  bool removed = false;
  {
    py::gil_scoped_release nogil;
    // The flag is declared outside the block so that it survives it; the message and the return
    // value both come from it. check_signals takes the GIL back for itself.
    removed = ov::strip_sidecar(text, check_signals);
  }
  if (talk)
    pyglue::print_line(removed ? "[overview] removed overview.tif from " + last_name(path)
                               : "[overview] no overview.tif in " + last_name(path));
  return removed;
}

}  // namespace
}  // namespace quorlib_py::overview

PYBIND11_MODULE(overview, m) {
  using namespace quorlib_py::overview;
  pyglue::install_error_translation(m);
  m.doc() = "A container's preview: rendered through the mosaic reader, stored inside it as overview.tif.";
  m.attr("SIDECAR_NAME") = ov::kSidecarName;
  // The defaults for max_dim and t_idx are repeated in bake_overview below. Change both together,
  // or the stored preview will differ from one rendered directly.
  m.def("render_overview", &render_overview, py::arg("ds"), py::arg("max_dim") = 2048, py::arg("t_idx") = 0,
        "The preview (rows, cols, bands) float32 of frame t_idx, at most max_dim per side, and its transform.");
  m.def("_overview_tif_bytes", &overview_tif_bytes, py::arg("arr"), py::arg("transform"), py::arg("crs"),
        "The preview as a complete GeoTIFF file (DEFLATE, NaN stored as 0, no nodata value).");
  m.def("bake_overview", &bake_overview, py::arg("path"), py::arg("max_dim") = 2048, py::arg("t_idx") = 0,
        py::arg("verbose") = true, "Renders the container's preview and stores it as overview.tif; returns True.");
  m.def("read_overview", &read_overview, py::arg("container"),
        "(array, transform) of an open container's overview.tif, or None without one.");
  m.def("strip_overview", &strip_overview, py::arg("path"), py::arg("verbose") = true,
        "Removes overview.tif from the container; False when it had none.");
}
