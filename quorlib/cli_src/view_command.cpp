// `quorlib view [FILE]`: the desktop viewer, with FILE opened when given. The
// viewer module (and with it the GUI toolkit) loads only when this runs.
#include <pybind11/pybind11.h>

#include "quorlib/cli_src/subcommands.hpp"

namespace py = pybind11;

namespace quorlib_py::cli {
namespace {

void add_view_arguments(py::handle p) {
  p.attr("add_argument")("file", py::arg("metavar") = "FILE", py::arg("nargs") = "?", py::arg("default") = py::none(),
                         py::arg("help") = "a .qrva container to open (default: choose one in the window)");
}

int run_view(py::handle args) {
  py::module_::import("quorlib.viewer.interactive").attr("_cli_view")(args.attr("file"));
  return 0;
}

}  // namespace

Subcommand view_command() {
  return {"view", "open a .qrva container in the desktop viewer", &add_view_arguments, &run_view};
}

}  // namespace quorlib_py::cli
