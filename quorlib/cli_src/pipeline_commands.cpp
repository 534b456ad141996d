// `quorlib auto_pipeline` and `quorlib compress`: the one-call pipeline and a
// run driven by an (edited) configuration file.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/cli_src/subcommands.hpp"
#include "raster/zarr_store.hpp"

namespace py = pybind11;

namespace quorlib_py::cli {
namespace {

// Defines the two subcommands that start a compression: their argparse arguments and the functions
// that run them. The argument types turn bad numbers into usage errors during parsing, so a run
// function sees only values that passed. Both run functions import the pipeline module when
// called, pass the parsed values on and print what comes back. Failures are not handled here: they
// leave as Python exceptions for the caller of the run function.
py::object pipeline_module() { return py::module_::import("quorlib.encoder.auto_pipeline"); }
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// The argparse type of --block-size: a whole number of at least 1. The
// Python functions take any block size their planner accepts; the command
// refuses the others while it parses its arguments, as a usage error.
py::object positive_int(py::str text) {
  // Parsing is left to Python's own int(), so its syntax applies: surrounding spaces and
  // underscores between digits are accepted, "2.5" is not.
  const py::module_ argparse = py::module_::import("argparse");
  py::object value;
  try {
    value = builtin("int")(text);
  } catch (py::error_already_set& e) {
    // Only a ValueError means malformed text; anything else int() raises is passed on unchanged.
    if (!e.matches(PyExc_ValueError)) throw;
    value = py::object();
  }
  const std::string shown = pyglue::repr_of(text);
  // The null object set in the handler marks the failed conversion. argparse turns an
  // ArgumentTypeError into a usage error that shows this message, so the text quotes what the user
  // typed.
  if (!value) {
    PyErr_SetObject(argparse.attr("ArgumentTypeError").ptr(), pyglue::to_str("invalid int value: " + shown).ptr());
    throw py::error_already_set();
  }
  if (pyglue::saturated_int64(value) < 1) {
    PyErr_SetObject(argparse.attr("ArgumentTypeError").ptr(),
                    pyglue::to_str("must be a positive integer, got " + shown).ptr());
    throw py::error_already_set();
  }
  // The Python integer itself is returned; the 64-bit value serves only the range test.
  return value;
}

// The argparse type of --gpu-mem-gb: a finite number above 0 (the planner
// would take a budget of 0 or less as its smallest one, silently).
py::object positive_float(py::str text) {
  // Same scheme as positive_int, with float() as the parser and a range test on the resulting
  // double.
  const py::module_ argparse = py::module_::import("argparse");
  py::object value;
  try {
    value = builtin("float")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    value = py::object();
  }
  const std::string shown = pyglue::repr_of(text);
  if (!value) {
    PyErr_SetObject(argparse.attr("ArgumentTypeError").ptr(), pyglue::to_str("invalid float value: " + shown).ptr());
    throw py::error_already_set();
  }
  const double v = value.cast<double>();
  // Written as a negated comparison so that NaN is refused too, since every comparison with NaN is
  // false. float() also accepts "inf" and turns "1e400" into infinity, which the second test
  // refuses.
  if (!(v > 0.0) || !std::isfinite(v)) {
    PyErr_SetObject(argparse.attr("ArgumentTypeError").ptr(),
                    pyglue::to_str("must be a number of GB above 0, got " + shown).ptr());
    throw py::error_already_set();
  }
  return value;
}

// run_auto_pipeline reads these values by the names argparse derives from the options, for example
// gpu_mem_gb from --gpu-mem-gb, so renaming an option means changing both places.
void add_auto_pipeline_arguments(py::handle p) {
  p.attr("add_argument")("input", py::arg("metavar") = "INPUT",
                         py::arg("help") = "a GeoTIFF file or a folder of dated GeoTIFFs");
  p.attr("add_argument")("output", py::arg("metavar") = "OUTPUT", py::arg("nargs") = "?",
                         py::arg("default") = py::none(),
                         py::arg("help") = "the container to write (default: next to or inside INPUT, named "
                                           "after it, with the suffix .qrva)");
  p.attr("add_argument")("--dry-run", py::arg("action") = "store_true",
                         py::arg("help") = "print the plan and stop: nothing is trained or written");
  p.attr("add_argument")("--save-config", py::arg("metavar") = "FILE.yaml", py::arg("default") = py::none(),
                         py::arg("help") = "write the planned configuration to this YAML file instead of "
                                           "compressing (edit it, then run: quorlib compress -c FILE.yaml)");
  // argparse uses a type function's __name__ when it words a conversion error, hence the explicit
  // name.
  p.attr("add_argument")("--gpu-mem-gb", py::arg("metavar") = "N",
                         py::arg("type") = py::cpp_function(&positive_float, py::name("positive_float")),
                         py::arg("default") = py::none(), py::arg("help") = "GPU memory budget of the plan, in GB");
  // Both tile sizes use plain int, because 0 and negative values have a meaning here: no tiling.
  // Only the block size must be positive.
  p.attr("add_argument")("--xy-tile-size", py::arg("metavar") = "N", py::arg("type") = builtin("int"),
                         py::arg("default") = py::none(),
                         py::arg("help") = "spatial tile size in pixels (0 or less: no spatial tiling)");
  p.attr("add_argument")("--t-tile-size", py::arg("metavar") = "N", py::arg("type") = builtin("int"),
                         py::arg("default") = py::none(),
                         py::arg("help") = "temporal tile size in frames (0 or less: no temporal tiling)");
  p.attr("add_argument")("--block-size", py::arg("metavar") = "N",
                         py::arg("type") = py::cpp_function(&positive_int, py::name("positive_int")),
                         py::arg("default") = py::none(),
                         py::arg("help") = "pixel block edge of the model (a positive integer)");
}

// The command plans folders of GeoTIFFs; a Zarr store is refused before the
// probe (which would look for GeoTIFFs in it), with the Python call that
// compresses one.
void refuse_zarr_store(py::handle input) {
  const std::string path = pyglue::fspath(input, "input");
  if (!quorlib::raster::is_zarr_store(path)) return;
  // Raised as the Python error, which the command reports as its one line.
  PyErr_SetString(PyExc_ValueError, (
      path + " is a Zarr store: the command compresses GeoTIFFs, a Zarr store is compressed from Python: "
             "enc = QRVACompressor('float32', START, END, 'native_cpu'); enc.load_dataset_zarr('" + path +
      "', variable=NAME, valid_range=(LOW, HIGH)); then prepare_training_data_optimized(), build_qrva_model(...), "
      "fit() and save_qrva(OUTPUT) (from quorlib.encoder.compressor import QRVACompressor; the README's "
      "\"A Zarr store\")").c_str());
  throw py::error_already_set();
}

// The store check comes first, before the pipeline module is even imported. With --save-config the
// plan is written and the function returns, so nothing is compressed and --dry-run is not looked
// at. Otherwise auto_pipeline does the whole job, including the dry run.
int run_auto_pipeline(py::handle a) {
  refuse_zarr_store(a.attr("input"));
  const py::object m = pipeline_module();
  const py::object save = a.attr("save_config");
  if (!save.is_none()) {
    // The same planning values are passed here as to auto_pipeline below; an option that affects
    // the plan has to be added to both calls.
    const py::object cfg = m.attr("estimate_config")(
        a.attr("input"), a.attr("output"), py::arg("gpu_mem_gb") = a.attr("gpu_mem_gb"),
        py::arg("xy_tile_size") = a.attr("xy_tile_size"), py::arg("t_tile_size") = a.attr("t_tile_size"),
        py::arg("block_size") = a.attr("block_size"));
    cfg.attr("to_yaml")(save);
    print_out("Configuration written to " + pyglue::text_of(save) + "; edit it, then run: quorlib compress -c " +
              pyglue::text_of(save));
    return 0;
  }
  const py::object result = m.attr("auto_pipeline")(
      a.attr("input"), a.attr("output"), py::arg("gpu_mem_gb") = a.attr("gpu_mem_gb"),
      py::arg("dry_run") = a.attr("dry_run"), py::arg("xy_tile_size") = a.attr("xy_tile_size"),
      py::arg("t_tile_size") = a.attr("t_tile_size"), py::arg("block_size") = a.attr("block_size"));
  // A None result prints nothing, and the exit status is still 0.
  if (!result.is_none()) print_out(pyglue::text_of(result));
  return 0;
}

void add_compress_arguments(py::handle p) {
  p.attr("add_argument")("-c", "--config", py::arg("metavar") = "FILE.yaml", py::arg("required") = true,
                         py::arg("help") = "the configuration file (as written by auto_pipeline --save-config)");
}

// All settings come from the configuration file, so nothing but its path is passed. The status is
// 0 whenever compress returns; a failure leaves as an exception.
int run_compress(py::handle a) {
  print_out(pyglue::text_of(pipeline_module().attr("compress")(a.attr("config"))));
  return 0;
}

// A run stages every chunk it has trained; the same command reuses them.
constexpr const char* kResumes =
    "; running the same command again resumes the run, reusing the chunks it has trained so far";

}  // namespace

Subcommand auto_pipeline_command() {
  // The values fill Subcommand in declaration order: name, help, the function that adds arguments,
  // the function that runs, and the text appended when Ctrl-C stops the run.
  return {"auto_pipeline",
          "probe INPUT, plan the model and tiling, print the plan and compress it into one container",
          &add_auto_pipeline_arguments, &run_auto_pipeline, kResumes};
}

Subcommand compress_command() {
  return {"compress", "compress as a YAML configuration file says", &add_compress_arguments, &run_compress,
          kResumes};
}

}  // namespace quorlib_py::cli
