// `quorlib view [FILE]`: the desktop viewer, with FILE opened when given. The
// viewer module (and with it the GUI toolkit) loads only when this runs.
#include <pybind11/pybind11.h>

#include <string>

#include "quorlib/cli_src/subcommands.hpp"

namespace py = pybind11;

namespace quorlib_py::cli {
namespace {

void add_view_arguments(py::handle p) {
  p.attr("add_argument")("file", py::arg("metavar") = "FILE", py::arg("nargs") = "?", py::arg("default") = py::none(),
                         py::arg("help") = "a .qrva container to open (default: choose one in the window)");
}

// Tk's "couldn't connect to display" (or "no display name and no $DISPLAY"),
// as the one line of a RuntimeError that says how to get a display.
[[noreturn]] void needs_a_display(py::error_already_set& e) {
  py::raise_from(e, PyExc_RuntimeError,
                 "the viewer needs a display: run it in a desktop session, over 'ssh -X', or on a virtual screen "
                 "with 'xvfb-run quorlib view FILE' (Debian's xvfb)");
  throw py::error_already_set();
}

int run_view(py::handle args) {
  try {
    py::module_::import("quorlib.viewer.interactive").attr("_cli_view")(args.attr("file"));
  } catch (py::error_already_set& e) {
    // Tk's error, when Tk was loaded at all.
    const py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("tkinter")) throw;
    const py::object tcl_error = modules["tkinter"].attr("TclError");
    if (!e.matches(tcl_error)) throw;
    const std::string text = py::str(e.value()).cast<std::string>();
    if (text.find("display") == std::string::npos) throw;
    needs_a_display(e);
  }
  return 0;
}

}  // namespace

Subcommand view_command() {
  return {"view", "open a .qrva container in the desktop viewer", &add_view_arguments, &run_view};
}

}  // namespace quorlib_py::cli
