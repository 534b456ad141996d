// quorlib.encoder.auto_pipeline: from an input to a container in one call.
// estimate_config probes and plans and returns an editable QRVAConfig,
// compress runs the tiled encoder strictly by a configuration, auto_pipeline
// does both. The override keys, compound modes, layouts and default paths are
// the core's (pipeline/); this binding wires the collaborators together.
#include <pybind11/pybind11.h>

#include <string>

#include "common/errors.hpp"
#include "io/paths.hpp"
#include "pipeline/pipeline.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;
namespace pipeline = quorlib::pipeline;

namespace quorlib_py::encoder::auto_pipeline {
namespace {

// The collaborators bound when the module loads, looked up on the module at
// each call (callers replace them), and the tiled encoder, looked up on its
// package when a configuration runs.
py::object bound(const char* name) { return pyglue::ModuleHook("quorlib.encoder.auto_pipeline", name).get(); }
const pyglue::ModuleHook encode_tiled_hook("quorlib.tiled", "encode_tiled");
const pyglue::ModuleHook check_run_hook("quorlib.tiled.encoder", "_check_run");

// None passes through, so the planner gets no override, and an integer n becomes (n, n). Anything
// else is iterated and its entries converted to integers, which lets generators work as well as
// lists.
py::object normalize_block_size(py::handle block_size) {
  if (block_size.is_none()) return py::none();
  if (PyLong_Check(block_size.ptr())) return py::make_tuple(block_size, block_size);
  const py::object it = pyglue::steal(PyObject_GetIter(block_size.ptr()));
  py::list values;
  // A third entry already makes the count wrong: an endless iterable stops there.
  while (values.size() < 3) {
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart, and ignoring it would pass a failed iteration off as a short one.
    PyObject* next = PyIter_Next(it.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    values.append(pyglue::int_of(pyglue::steal(next)));
  }
  // The core turns the number of entries into two positions in `values`, so that a single entry
  // can serve as both rows and columns.
  const auto [rows, columns] = pipeline::block_size_entries(values.size());
  return py::make_tuple(values[rows], values[columns]);
}

// A layout set on the configuration wins before the mode is even looked at. Only a Velmira mode
// goes on to need tile_name and data_scale; other modes give None.
py::object resolve_compound_layout(py::handle cfg) {
  py::object layout = cfg.attr("layout");
  if (!layout.is_none()) return layout;
  const py::object mode = cfg.attr("dataset_mode");
  const std::string lowered = pyglue::text_of(pyglue::str_of(mode).attr("lower")());
  if (!pipeline::is_velmira_mode(lowered)) return py::none();
  const py::object tile = cfg.attr("tile_name");
  if (!pyglue::truth(tile)) throw quorlib::ValueError(pipeline::missing_tile_name_message(pyglue::repr_of(mode)));
  const py::object scale = cfg.attr("data_scale");
  // Without data_scale both factors stay 1.0. A single 0.1 sets both to 0.1, while [0.1, 0.01]
  // gives lai 0.1 and fpar 0.01; entries after the second are ignored.
  double lai = 1.0, fpar = 1.0;
  if (PyList_Check(scale.ptr()) || PyTuple_Check(scale.ptr())) {
    if (py::len(scale) < 2) throw quorlib::ValueError(std::string(pipeline::kVelmiraScaleMessage));
    lai = pyglue::float_value(pyglue::float_of(scale[py::int_(0)]));
    fpar = pyglue::float_value(pyglue::float_of(scale[py::int_(1)]));
  } else if (!scale.is_none()) {
    lai = fpar = pyglue::float_value(pyglue::float_of(scale));
  }
  return pyglue::from_json(
      quorlib::json::Value(pipeline::velmira_layout(pyglue::text_of(pyglue::str_of(tile)), lai, fpar)));
}

// Resolves the path, probes the input, lets the planner choose sizes, prints its report, and turns
// the plan into a nested dict from which QRVAConfig is built. The caller's mode and layout are
// written into that dict last, so they replace what the plan put there.
py::object estimate_config(py::handle input_path, py::handle output_path, py::handle gpu_mem_gb,
                           py::handle dataset_mode, py::handle layout, py::handle xy_tile_size,
                           py::handle t_tile_size, py::handle block_size) {
  // Looked up before the input is touched, so a failing import surfaces before any source is
  // opened.
  const py::object planner = py::module_::import("quorlib.encoder.param_planner");
  const py::object plan_to_config_dict = planner.attr("plan_to_config_dict");
  const py::object sources = py::module_::import("quorlib.encoder.sources");
  const py::object open_source = sources.attr("open_source");
  const py::object source_to_probe = sources.attr("source_to_probe");

  const std::string resolved = quorlib::io::resolve_path(pyglue::fspath(input_path, "input_path"));
  const py::object resolved_path = py::module_::import("pathlib").attr("Path")(pyglue::to_str(resolved));
  // A false value such as an empty text counts as no mode: it is neither lower-cased nor stored in
  // the configuration.
  const bool has_mode = !dataset_mode.is_none() && pyglue::truth(dataset_mode);
  const std::string lowered = has_mode ? pyglue::text_of(pyglue::str_of(dataset_mode).attr("lower")()) : "";

  py::object probe_result;
  if (pipeline::is_compound_mode(lowered)) {
    // The probing source only describes the input; it is released at once.
    py::object src = open_source(resolved_path, py::arg("dataset_mode") = dataset_mode, py::arg("layout") = layout);
    // If probing fails, the source is still closed and an error from close is dropped, so that the
    // caller sees the probe's own error. After a successful probe an error from close does
    // propagate.
    try {
      probe_result = source_to_probe(src, resolved_path);
    } catch (...) {
      try {
        src.attr("close")();
      } catch (py::error_already_set&) {
      }
      throw;
    }
    src.attr("close")();
  } else {
    // This probe gets the path alone; a given layout plays no part in it but is still stored in
    // the configuration below.
    probe_result = bound("probe")(resolved_path);
  }

  const py::object block = normalize_block_size(block_size);
  const py::object plan = bound("estimate_params")(
      probe_result, py::arg("gpu_mem_gb") = gpu_mem_gb, py::arg("block_size_override") = block,
      py::arg("xy_tile_size_override") = xy_tile_size, py::arg("t_tile_size_override") = t_tile_size);
  // Printed before cpu_estimate is called, so the plan is visible even if the estimate raises.
  pyglue::print_line(pyglue::utf8(pyglue::str_of(plan.attr("report"))));
  const std::string on_cpu = pyglue::utf8(pyglue::str_of(bound("cpu_estimate")(probe_result, plan)));
  if (!on_cpu.empty()) pyglue::print_line(on_cpu);

  py::object output = py::reinterpret_borrow<py::object>(output_path);
  // The default name depends on whether the input is a regular file, and is derived from the
  // resolved path, not the text as given.
  if (output.is_none())
    output = pyglue::to_str(pipeline::default_output_path(resolved, quorlib::io::is_regular_file(resolved)));
  py::object nested = plan_to_config_dict(plan, pyglue::to_str(resolved), output);
  // Adds the "data" section only when there is something to store and the plan's dict has none; an
  // existing section keeps its other entries.
  const auto data_section = [&]() -> py::object {
    if (!pyglue::truth(nested.attr("__contains__")("data"))) nested["data"] = py::dict();
    return nested["data"];
  };
  // Stored as the caller wrote it; the lower-cased form only serves to choose the probe.
  if (has_mode) data_section()["dataset_mode"] = dataset_mode;
  if (!layout.is_none()) data_section()["layout"] = layout;
  return bound("QRVAConfig").attr("from_dict")(nested);
}

// The keywords of the tiled run a configuration drives.
py::dict run_keywords(const py::object& cfg) {
  // Two layers are built: `overrides` collects the tuning parameters, and `kwargs` the arguments
  // of the call, one of which can be `overrides` itself. Both compress and the dry run use this
  // function, so the check sees the keywords a real run would get.
  py::dict overrides;
  for (const auto key : pipeline::tiled_param_keys()) {
    const std::string k(key);
    // A missing attribute and one set to None are treated alike: the key is left out.
    const py::object v = pyglue::attr_or(cfg, k.c_str(), py::none());
    if (!v.is_none()) overrides[py::str(k)] = v;
  }
  // lr_hash and batch_size are set after the loop, so both are present even when the configuration
  // leaves them None. The core names the attribute to read the rate from, given the training mode
  // and whether lr_hash is set; an empty name selects the default rate.
  const py::object lr_hash = cfg.attr("lr_hash");
  const std::string_view lr_from =
      pipeline::lr_hash_attribute(pyglue::text_of(pyglue::str_of(cfg.attr("train_mode"))), !lr_hash.is_none());
  overrides["lr_hash"] = lr_from.empty() ? py::object(py::float_(pipeline::kDefaultLrHash))
                                         : py::object(cfg.attr(std::string(lr_from).c_str()));
  const py::object batch_size = cfg.attr("batch_size");
  overrides["batch_size"] = batch_size.is_none() ? py::object(py::int_(pipeline::kDefaultBatchSize)) : batch_size;

  py::dict kwargs;
  // The core's table, chosen by tiled_enabled, lists the keywords, and each row says where its
  // value comes from. A new RunValue needs a case here, or its keyword would be passed a null
  // object.
  for (const pipeline::RunArgument& a : pipeline::tiled_run_arguments(pyglue::truth(cfg.attr("tiled_enabled")))) {
    py::object v;
    switch (a.from) {
      case pipeline::RunValue::kAttribute: v = cfg.attr(std::string(a.attribute).c_str()); break;
      case pipeline::RunValue::kConstant: v = py::int_(a.constant); break;
      // Accepts any iterable, so a list such as [1, 1] from a YAML file reaches the encoder as the
      // tuple (1, 1).
      case pipeline::RunValue::kBlockSize: v = pyglue::steal(PySequence_Tuple(cfg.attr("block_size").ptr())); break;
      // Can raise for a Velmira mode without a tile name; since keywords are built before the run,
      // that happens before any training.
      case pipeline::RunValue::kLayout: v = resolve_compound_layout(cfg); break;
      case pipeline::RunValue::kOverrides: v = overrides; break;
    }
    kwargs[py::str(std::string(a.name))] = v;
  }
  return kwargs;
}

// A QRVAConfig instance is used as it is, without a copy; anything else is turned into text and
// read as a YAML path, so path objects work too.
py::str compress(py::handle config) {
  const py::object cfg_cls = bound("QRVAConfig");
  const py::object cfg = pyglue::is_instance(config, cfg_cls)
                             ? py::reinterpret_borrow<py::object>(config)
                             : cfg_cls.attr("from_yaml")(pyglue::str_of(config));
  // The encoder and its keywords are obtained before the entry point is set, so a refusal here
  // leaves nothing to undo.
  const py::object encode_tiled = encode_tiled_hook.get();
  const py::dict kwargs = run_keywords(cfg);
  // The run's float16 lines name the configuration this was given, the one the caller edits.
  const py::object entry = py::module_::import("quorlib.tiled.encoder").attr("_entry_point");
  // `cfg` is the caller's own object only when an instance was passed; a configuration loaded from
  // YAML is a different object and is labelled as a file.
  const py::object token = entry.attr("set")(cfg.is(py::reinterpret_borrow<py::object>(config))
                                                 ? "configuration_object"
                                                 : "configuration_file");
  py::object result;
  // The token is handed back on success and on failure alike; otherwise this call's label would
  // remain set for later runs.
  try {
    result = encode_tiled(**kwargs);
  } catch (...) {
    entry.attr("reset")(token);
    throw;
  }
  entry.attr("reset")(token);
  return pyglue::str_of(result);
}

// Passes None for dataset_mode and layout, which this entry point does not take; a caller who
// needs them calls estimate_config and then compress.
py::object auto_pipeline(py::handle input_path, py::handle output_path, py::handle gpu_mem_gb, py::handle dry_run,
                         py::handle xy_tile_size, py::handle t_tile_size, py::handle block_size) {
  const py::object cfg = estimate_config(input_path, output_path, gpu_mem_gb, py::none(), py::none(), xy_tile_size,
                                         t_tile_size, block_size);
  if (pyglue::truth(dry_run)) {
    // The run's own refusals before training, so that a dry run that passes
    // is a run that starts.
    const py::dict kwargs = run_keywords(cfg);
    // The return value is ignored: a refusal arrives as an exception, so the line below is printed
    // only when the checks passed.
    check_run_hook.get()(**kwargs);
    pyglue::print_line("\n(dry-run: not training)");
    return py::none();
  }
  // Hands over the object itself, so the run is labelled as driven by a configuration object, and
  // the keywords are built afresh from it.
  return compress(cfg);
}

}  // namespace
}  // namespace quorlib_py::encoder::auto_pipeline

PYBIND11_MODULE(auto_pipeline, m) {
  using namespace quorlib_py::encoder::auto_pipeline;
  pyglue::install_error_translation(m);
  m.doc() = "One-call compression: estimate_config (probe, plan, report, editable configuration), compress (the "
            "tiled encoder driven by a configuration) and auto_pipeline (both).";
  // These four attributes are the names `bound` looks up, so renaming or dropping one breaks
  // estimate_config or compress at call time, not at import.
  m.attr("probe") = py::module_::import("quorlib.encoder.data_probe").attr("probe");
  m.attr("estimate_params") = py::module_::import("quorlib.encoder.param_planner").attr("estimate_params");
  m.attr("cpu_estimate") = py::module_::import("quorlib.encoder.param_planner").attr("cpu_estimate");
  m.attr("QRVAConfig") = py::module_::import("quorlib.encoder.config").attr("QRVAConfig");
  // The tuple is created at full length with empty slots, so its size and the loop that fills it
  // must come from the same key list.
  py::tuple keys(pipeline::tiled_param_keys().size());
  std::size_t i = 0;
  for (const auto k : pipeline::tiled_param_keys()) keys[i++] = py::str(std::string(k));
  m.attr("_TILED_PARAM_KEYS") = keys;

  m.def("_normalize_block_size", &normalize_block_size, py::arg("block_size"),
        "None, or the (rows, columns) pair of an integer or a one- or two-element sequence.");
  m.def("_resolve_compound_layout", &resolve_compound_layout, py::arg("cfg"),
        "The configuration's own layout, the derived LAI/FPAR layout of a Velmira mode, or None.");
  m.def("estimate_config", &estimate_config, py::arg("input_path"), py::arg("output_path") = py::none(),
        py::kw_only(), py::arg("gpu_mem_gb") = py::none(), py::arg("dataset_mode") = py::none(),
        py::arg("layout") = py::none(), py::arg("xy_tile_size") = py::none(), py::arg("t_tile_size") = py::none(),
        py::arg("block_size") = py::none(),
        "Probes the input, plans tiling and model sizes, prints the plan report (and, when the planned mode trains "
        "on the CPU, a line estimating that run from a few timed steps) and returns an editable QRVAConfig. Trains "
        "nothing.");
  m.def("compress", &compress, py::arg("config"),
        "Encodes strictly by a QRVAConfig (or the YAML file at a path) through the tiled encoder; returns the "
        "container's path as text.");
  m.def("auto_pipeline", &auto_pipeline, py::arg("input_path"), py::arg("output_path") = py::none(), py::kw_only(),
        py::arg("gpu_mem_gb") = py::none(), py::arg("dry_run") = false, py::arg("xy_tile_size") = py::none(),
        py::arg("t_tile_size") = py::none(), py::arg("block_size") = py::none(),
        "estimate_config, then compress; a dry run stops after the plan report and the checks the run makes before "
        "it trains (output, grid, CRS, dates), and returns None.");
  pyglue::guard_uninitialised(m);
}
