// quorlib.viewer.dpi: process DPI awareness and the main window's scaling,
// size and position. The arithmetic and the call order live in core/viewer.
#include <pybind11/pybind11.h>

#include "pyglue/errors.hpp"
#include "viewer/viewer.hpp"

namespace py = pybind11;
namespace vw = quorlib::viewer;

namespace quorlib_py::viewer::dpi {
namespace {

void enable_high_dpi() {
  const vw::DpiApi api = vw::system_dpi_api();
  py::gil_scoped_release release;
  vw::enable_high_dpi(api);
}

long screen_int(py::handle v) {
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Long(v.ptr()));
  if (!i) throw py::error_already_set();
  return i.cast<long>();
}

void configure_root(py::object root) {
  try {
    const double ppi = py::float_(root.attr("winfo_fpixels")("1i"));
    root.attr("tk").attr("call")("tk", "scaling", vw::tk_scaling(ppi));
  } catch (py::error_already_set& e) {
    // The scaling stays as it was; only an interrupt or exit request ends the call.
    if (!e.matches(PyExc_Exception)) throw;
  }
  const long sw = screen_int(root.attr("winfo_screenwidth")());
  const long sh = screen_int(root.attr("winfo_screenheight")());
  const vw::WindowGeometry g = vw::root_geometry(sw, sh);
  root.attr("geometry")(g.text());
  root.attr("minsize")(g.min_width, g.min_height);
}

}  // namespace
}  // namespace quorlib_py::viewer::dpi

PYBIND11_MODULE(dpi, m) {
  using namespace quorlib_py::viewer::dpi;
  pyglue::install_error_translation(m);
  m.doc() = "High-DPI set-up of the desktop viewer: process awareness and the main window's geometry.";
  m.def("enable_high_dpi", &enable_high_dpi,
        "Puts the process into the best DPI-awareness mode Windows offers; does nothing elsewhere.");
  m.def("configure_root", &configure_root, py::arg("root"),
        "Sets the toolkit scaling from the screen's pixels per inch and gives root a centred size fitted "
        "to the screen, with a minimum size.");
}
