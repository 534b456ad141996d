// quorlib.cli: the `quorlib` command. main() builds one argparse parser with
// a subparser per entry of the subcommand table and runs the chosen one.
// Errors a user can act on (a missing input, a bad configuration) are one
// line on standard error and exit status 1, with the errors that caused them;
// usage errors are argparse's (2); a run stopped by Ctrl-C is one line and
// exit status 130. --version prints the package's version.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/optional_modules.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/cli_src/subcommands.hpp"

namespace py = pybind11;

namespace quorlib_py::cli {

void print_out(const std::string& text) { pyglue::print_line(text); }

namespace {

// Every subcommand of the tool, in the order --help lists them.
const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {auto_pipeline_command(), compress_command(), view_command()};
  return table;
}

py::object build_parser() {
  const py::module_ argparse = py::module_::import("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = "quorlib",
      py::arg("description") = "Compress geospatial raster time series into .qrva containers.");
  parser.attr("add_argument")(
      "--version", py::arg("action") = "version",
      py::arg("version") = "quorlib " + pyglue::text_of(py::module_::import("quorlib").attr("__version__")));
  py::object sub = parser.attr("add_subparsers")(py::arg("dest") = "command", py::arg("metavar") = "COMMAND",
                                                 py::arg("required") = true);
  for (std::size_t i = 0; i < subcommands().size(); ++i) {
    const Subcommand& c = subcommands()[i];
    py::object p = sub.attr("add_parser")(c.name, py::arg("help") = c.help, py::arg("description") = c.help);
    c.add_arguments(p);
    p.attr("set_defaults")(py::arg("_subcommand") = i);
  }
  return parser;
}

bool reported_to_user(py::error_already_set& err) {
  for (PyObject* kind : {PyExc_ValueError, PyExc_TypeError, PyExc_KeyError, PyExc_OSError, PyExc_RuntimeError,
                         PyExc_NotImplementedError, PyExc_ImportError})
    if (err.matches(kind)) return true;
  return false;
}

// The error's text, followed by the texts of the errors that caused it
// ("initialization failed: No module named 'tqdm'"): the one line a user
// sees keeps the reason. KeyError shows its key without quotes.
std::string message_of(const py::object& error) {
  const auto text = [](const py::object& e) {
    const bool key_error = PyErr_GivenExceptionMatches(e.ptr(), PyExc_KeyError) && py::len(e.attr("args")) == 1;
    return pyglue::text_of(key_error ? pyglue::str_of(e.attr("args")[py::int_(0)]) : pyglue::str_of(e));
  };
  std::string message = text(error);
  py::object e = error;
  for (int depth = 0; depth < 8; ++depth) {
    py::object cause = e.attr("__cause__");
    if (cause.is_none() && !pyglue::truth(e.attr("__suppress_context__"))) cause = e.attr("__context__");
    if (cause.is_none()) break;
    const std::string more = text(cause);
    if (!more.empty() && message.find(more) == std::string::npos) message += (message.empty() ? "" : ": ") + more;
    e = cause;
  }
  // A missing optional module: how to install it, unless a message said so.
  py::object m = error;
  for (int depth = 0; depth < 8 && !m.is_none() && message.find("apt-get install") == std::string::npos; ++depth) {
    if (PyErr_GivenExceptionMatches(m.ptr(), PyExc_ModuleNotFoundError) && !m.attr("name").is_none()) {
      message += pyglue::optional_module_hint(pyglue::text_of(m.attr("name")));
      break;
    }
    m = m.attr("__cause__").is_none() ? m.attr("__context__") : m.attr("__cause__");
  }
  return message;
}

int main(py::handle argv) {
  const py::object parser = build_parser();
  py::object args;
  try {
    args = parser.attr("parse_args")(argv);
  } catch (py::error_already_set& err) {
    // --help and usage errors: argparse has printed what it had to say.
    if (!err.matches(PyExc_SystemExit)) throw;
    const py::object code = err.value().attr("code");
    return code.is_none() ? 0 : static_cast<int>(pyglue::saturated_int64(code));
  }
  const auto index = pyglue::saturated_int64(args.attr("_subcommand"));
  const Subcommand& c = subcommands().at(static_cast<std::size_t>(index));
  try {
    return c.run(args);
  } catch (py::error_already_set& err) {
    py::object stderr_ = py::module_::import("sys").attr("stderr");
    if (err.matches(PyExc_KeyboardInterrupt)) {
      stderr_.attr("write")(pyglue::to_str(std::string("quorlib ") + c.name + ": interrupted" + c.interrupted + "\n"));
      return 130;
    }
    if (!reported_to_user(err)) throw;
    stderr_.attr("write")(pyglue::to_str(std::string("quorlib ") + c.name + ": error: " + message_of(err.value()) +
                                         "\n"));
    return 1;
  }
}

}  // namespace
}  // namespace quorlib_py::cli

PYBIND11_MODULE(cli, m) {
  pyglue::install_error_translation(m);
  m.doc() = "The quorlib command: quorlib auto_pipeline INPUT [OUTPUT] ... and quorlib compress -c FILE.yaml.";
  m.def("main", &quorlib_py::cli::main, py::arg("argv") = py::none(),
        "Runs the command line (sys.argv[1:] when argv is None) and returns the exit status.");
  pyglue::guard_uninitialised(m);
}
