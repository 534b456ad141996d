// quorlib.encoder.param_planner: tiling and model sizes from an input's
// description, the plan record with its report, and the nested configuration.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "pipeline/cpu_estimate.hpp"
#include "planning/planner.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/record.hpp"

namespace py = pybind11;
namespace json = quorlib::json;
namespace planning = quorlib::planning;
using pyglue::Field;

namespace quorlib_py::encoder::param_planner {
namespace {

// Carries no data; it is there as the template argument that define_record takes for the Plan
// class registered below.
struct PlanTag {};

// The order is part of the contract: estimate_params builds the record with five positional
// arguments in this sequence, so moving a field here means moving its value there too.
std::vector<Field> plan_fields() {
  return {Field::required("params"), Field::required("estimated"), Field::new_list("downgrades"),
          Field::with("report", std::string()), Field::with("feasible", true)};
}

// Being noreturn, it lets callers such as float_arg carry on with the conversion right after the
// check, without an else branch.
[[noreturn]] void wrong_type(const char* name, const char* expected, py::handle value) {
  pyglue::argument_type_error(name, expected, value);
}

// Declared argument kinds: an int accepts any number and truncates it, a
// float accepts any number.
std::int64_t int_arg(py::handle v, const char* name) { return pyglue::declared_int(v, name); }
double float_arg(py::handle v, const char* name) {
  if (!pyglue::is_number(v)) wrong_type(name, "float", v);
  return pyglue::float_value(v);
}
// None and 0 stay distinct: None gives an empty optional, while an explicit 0 reaches the planner
// as a given value.
std::optional<std::int64_t> optional_int_arg(py::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return int_arg(v, name);
}

// Returning py::object forces the lookup here and holds a reference to the result, where
// pybind11's own accessor would put it off. A missing attribute therefore raises AttributeError at
// this call.
py::object attr(py::handle obj, const char* name) { return obj.attr(name); }

// What the planner and the report read of a probe record.
planning::ProbeSummary summary_of(py::handle probe) {
  // Everything is copied out of the Python record into plain values, because cpu_estimate_of uses
  // the summary while the interpreter lock is released. A field added here must not keep a Python
  // object.
  planning::ProbeSummary s;
  s.input_folder = pyglue::text_of(attr(probe, "input_folder"));
  // Just the number of files is kept, so input_files must have a length; a generator would fail
  // here.
  s.n_files = static_cast<std::int64_t>(py::len(attr(probe, "input_files")));
  s.file_size_total = int_arg(attr(probe, "file_size_total"), "file_size_total");
  s.height = int_arg(attr(probe, "H"), "H");
  s.width = int_arg(attr(probe, "W"), "W");
  s.frames = int_arg(attr(probe, "T"), "T");
  s.n_bands = int_arg(attr(probe, "n_bands"), "n_bands");
  s.dtype = pyglue::text_of(attr(probe, "dtype"));
  for (py::handle d : py::iter(attr(probe, "dates"))) s.dates.push_back(pyglue::to_datetime(d, "dates"));
  const py::object crs = attr(probe, "crs");
  // A crs of None leaves the member as it was constructed.
  if (!crs.is_none()) s.crs = pyglue::text_of(crs);
  for (py::handle n : py::iter(attr(probe, "notes"))) s.notes.push_back(pyglue::text_of(n));
  // Records of other makers may lack the sample and the source's scaling.
  for (auto [name, field] : {std::pair{"sampled_min", &s.sampled_min}, std::pair{"sampled_max", &s.sampled_max},
                             std::pair{"sampled_unsaturated_max", &s.sampled_unsaturated_max}}) {
    // An absent attribute and one set to None are treated alike: both leave the summary's field
    // untouched. The pairs hold pointers into s, so writing through field fills the summary
    // itself.
    const py::object v = pyglue::attr_or(probe, name, py::none());
    // The test is for None and not for truth, so a sampled value of 0.0 is still stored.
    if (!v.is_none()) *field = float_arg(v, name);
  }
  // The integer fields need a loop of their own, since the elements of one braced list must share
  // a single pointer type.
  for (auto [name, field] :
       {std::pair{"sampled_count", &s.sampled_count}, std::pair{"sampled_in_unit", &s.sampled_in_unit}}) {
    const py::object v = pyglue::attr_or(probe, name, py::none());
    if (!v.is_none()) *field = int_arg(v, name);
  }
  // The two defaults differ: a record without scaled_by_source counts as not scaled, but one
  // without dated counts as dated.
  s.scaled_by_source = pyglue::truth(pyglue::attr_or(probe, "scaled_by_source", py::bool_(false)));
  s.dated = pyglue::truth(pyglue::attr_or(probe, "dated", py::bool_(true)));
  return s;
}

// On a dict PySequence_Contains tests the keys. It returns -1 with a Python error pending, for
// example when the object is no container, and error_already_set then carries that error on.
bool contains(py::handle mapping, const char* key) {
  const int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The listed keys of a mapping that it holds, as JSON values.
json::Object picked(py::handle mapping, const std::vector<std::string_view>& keys) {
  // The result follows the order of keys, not that of the mapping. Keys the mapping lacks are
  // skipped without an error, so the reader of the result has to cope with gaps.
  json::Object out;
  for (const auto key : keys) {
    // A string_view need not end in a null character, so the key is copied before c_str() is used.
    const std::string k(key);
    if (contains(mapping, k.c_str())) out.set(k, pyglue::to_json(pyglue::item(mapping, k.c_str())));
  }
  return out;
}

// Builds the text afresh from the plan's current params, estimated, downgrades and feasible fields
// and never reads its stored report, so a plan edited after planning gets a matching text.
std::string report_of(py::handle probe, py::handle plan) {
  const planning::ProbeSummary s = summary_of(probe);
  const py::object params = attr(plan, "params");
  const py::object estimated = attr(plan, "estimated");
  json::Array downgrades;
  for (py::handle d : py::iter(attr(plan, "downgrades"))) {
    json::Object entry;
    // Other keys of a downgrade do not reach the report. An entry with neither key is still
    // appended as an empty object, so the number of downgrades is kept.
    for (const char* key : {"rule", "msg"})
      if (contains(d, key)) entry.set(key, pyglue::to_json(pyglue::item(d, key)));
    downgrades.emplace_back(std::move(entry));
  }
  const bool feasible = pyglue::truth(attr(plan, "feasible"));
  return planning::build_report(s, picked(params, planning::report_param_keys()),
                                picked(estimated, planning::report_estimate_keys()), downgrades, feasible);
}

py::object estimate_params(py::handle plan_cls, py::handle probe, py::handle gpu_mem_gb, py::handle safety_factor,
                           py::handle block_size_override, py::handle xy_tile_size_override,
                           py::handle t_tile_size_override) {
  // Looked up at call time, so this import is not needed to load the module itself; after the
  // first call Python finds data_probe in sys.modules.
  const py::object probe_cls = py::module_::import("quorlib.encoder.data_probe").attr("ProbeResult");
  if (!pyglue::is_instance(probe, probe_cls)) wrong_type("probe", "ProbeResult", probe);
  planning::PlanOptions options;
  // When the argument is None the option keeps the default set by PlanOptions.
  if (!gpu_mem_gb.is_none()) options.gpu_mem_gb = float_arg(gpu_mem_gb, "gpu_mem_gb");
  options.safety_factor = float_arg(safety_factor, "safety_factor");
  if (!block_size_override.is_none()) {
    // The exact check turns away lists and also subclasses of tuple, such as named tuples: (64,
    // 64) passes, [64, 64] does not.
    if (!PyTuple_CheckExact(block_size_override.ptr())) wrong_type("block_size_override", "tuple", block_size_override);
    const auto t = py::reinterpret_borrow<py::tuple>(block_size_override);
    // Items after the second are ignored, so (64, 32, 9) plans with 64 and 32, while (64,) raises
    // IndexError.
    if (t.size() < 2) throw quorlib::IndexError("tuple index out of range");
    const std::int64_t bh = pyglue::saturated_int64(pyglue::int_of(t[0]));
    const std::int64_t bw = pyglue::saturated_int64(pyglue::int_of(t[1]));
    // The larger of the two is tested: (0, 0) and (0, -4) raise ZeroDivisionError here, while (0,
    // 64) goes on to the planner.
    if (std::max(bh, bw) == 0) {
      // The error must be set before the throw, because error_already_set takes over whatever
      // Python error is pending.
      PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
      throw py::error_already_set();
    }
    options.block_size = std::pair{bh, bw};
  }
  options.xy_tile_size = optional_int_arg(xy_tile_size_override, "xy_tile_size_override");
  options.t_tile_size = optional_int_arg(t_tile_size_override, "t_tile_size_override");
  // The probe is read after the options are converted, so a bad option is reported before a bad
  // probe field.
  const planning::Plan plan = planning::estimate_params(summary_of(probe), options);
  py::list downgrades;
  for (const auto& d : plan.downgrades) downgrades.append(pyglue::from_json(d));
  return plan_cls(pyglue::from_json(json::Value(plan.params)), pyglue::from_json(json::Value(plan.estimated)),
                  downgrades, pyglue::to_str(plan.report), plan.feasible);
}

// The line on the plan's training time on this machine's CPU, or "".
std::string cpu_estimate_of(py::handle probe, py::handle plan) {
  // Both environment variables are read at each call, so a change takes effect without reloading
  // the module, and they are read while the interpreter lock is still held.
  const quorlib::pipeline::CpuRunSettings settings{quorlib::pipeline::kDefaultBatchSize,
                                                   pyglue::env_var("QUORLIB_NATIVE_WORKLOAD_CAP"),
                                                   pyglue::env_var("QUORLIB_NATIVE_BATCH_CAP")};
  const json::Value params = pyglue::to_json(attr(plan, "params"));
  // as_object below needs a JSON object, so any other kind of params is turned down before the
  // timed steps start.
  if (!params.is_object()) throw quorlib::TypeError("plan.params must be a mapping");
  const planning::ProbeSummary summary = summary_of(probe);
  std::string line;
  {
    // No Python object may be touched in this block, which is why params and summary are converted
    // above it. Leaving the block takes the lock back, also when cpu_estimate throws, so the error
    // can be passed to Python.
    const py::gil_scoped_release unlocked;  // the timed steps run on the thread pool
    line = quorlib::pipeline::cpu_estimate(summary, params.as_object(), settings);
  }
  return line;
}

// Walks the placement table, which names for each entry a section, a key and where the value comes
// from. Python dicts keep insertion order, so the table's order is also the order of sections and
// keys in the result.
py::dict plan_to_config_dict(py::handle plan, py::handle input_path, py::handle output_model) {
  using S = planning::ConfigSource;
  const py::object params = attr(plan, "params");
  py::dict out;
  for (const planning::ConfigPlacement& p : planning::config_placements()) {
    const py::str section{std::string(p.section)};
    // Placements may share a section, so it is created at its first use. This happens before the
    // value is known, hence a section whose parameters are all absent still appears as an empty
    // dict.
    if (!out.contains(section)) out[section] = py::dict();
    const std::string param(p.param);
    // A null py::object marks an absent parameter. That is not the same as None: a parameter
    // present with the value None gives a non-null v.
    const py::object v = !param.empty() && contains(params, param.c_str()) ? pyglue::item(params, param.c_str())
                                                                           : py::object();
    py::object value;
    // Absent parameters are handled by source: the name, flags and integers take a default, while
    // kParam leaves value null and its key is left out below.
    switch (p.from) {
      case S::kNameParam: value = v ? v : py::object(py::str(std::string(planning::kConfigDefaultProjectName))); break;
      case S::kDescription: value = py::str(std::string(planning::kConfigDescription)); break;
      case S::kInputPath: value = pyglue::path_or_str(input_path); break;
      case S::kOutputPath: value = pyglue::path_or_str(output_model); break;
      case S::kParam: value = v; break;
      // The fallback applies to an absent parameter, not to a false one: with a fallback of 1, a
      // stored False gives False and a missing key gives True.
      case S::kFlag: value = py::bool_(v ? pyglue::truth(v) : p.fallback != 0); break;
      case S::kInt: value = v ? pyglue::int_of(v) : py::object(py::int_(p.fallback)); break;
    }
    // Tests for a null object, not for Python truth, so values such as 0, False, "" and None are
    // written.
    if (value) {
      // body refers to the same dict that out holds, so the assignment fills the section in place.
      py::dict body = out[section];
      body[py::str(std::string(p.key))] = value;
    }
  }
  return out;
}

}  // namespace
}  // namespace quorlib_py::encoder::param_planner

PYBIND11_MODULE(param_planner, m) {
  using namespace quorlib_py::encoder::param_planner;
  pyglue::install_error_translation(m);
  m.doc() = "Tiling and model sizes planned from an input's description, within a GPU-memory budget, with a "
            "report for people and the nested configuration mapping.";
  // These attributes are copies of the planner's constants; assigning to them from Python does not
  // change how plans are made. The same goes for DTYPE_SCALE below.
  m.attr("HASH_MIN") = planning::kHashMin;
  m.attr("HASH_MAX_XY") = planning::kHashMaxXy;
  m.attr("ACTIVATION_BUFFER_GB") = planning::kActivationBufferGb;
  py::dict scales;
  for (const auto& e : planning::kDtypeScale) scales[py::str(std::string(e.dtype))] = e.scale;
  m.attr("DTYPE_SCALE") = scales;

  auto cls = pyglue::define_record<PlanTag>(
      m, "Plan", plan_fields(),
      "A plan: the flat parameter mapping, the estimates, the downgrades applied, the report and feasibility.");
  // Shows the report stored in the record, so unlike build_report it does not reflect fields
  // changed later.
  cls.def("__str__", [](py::handle self) { return pyglue::str_of(self.attr("report")); });
  // estimate_params captures this object by value, and so holds a reference to the class for as
  // long as the function exists.
  py::object plan_cls = cls;

  // The arguments are taken as handles so that int_arg and float_arg convert them. With a plain
  // integer parameter pybind11 would refuse a float, whereas here a base_res of 16.5 is cut to 16.
  m.def(
      "_count_hash_params",
      [](py::handle base_res, py::handle scale, py::handle n_levels, py::handle hash_size, py::handle features,
         py::handle dims) {
        return planning::count_hash_params(int_arg(base_res, "base_res"), float_arg(scale, "scale"),
                                           int_arg(n_levels, "n_levels"), int_arg(hash_size, "hash_size"),
                                           int_arg(features, "features"), int_arg(dims, "dims"));
      },
      py::arg("base_res"), py::arg("scale"), py::arg("n_levels"), py::arg("hash_size"), py::arg("features"),
      py::arg("dims"), "Parameters of a multi-resolution hash grid.");
  m.def(
      "solve_hash_size_for_collision_ratio",
      [](py::handle base_res, py::handle scale, py::handle n_levels, py::handle dims, py::handle ratio,
         py::handle hard_cap) {
        // Here base_res is a float and keeps its fraction, unlike in _count_hash_params. The name
        // passed with ratio is the public keyword, so an error message matches what the caller
        // wrote.
        return planning::solve_hash_size_for_collision_ratio(
            float_arg(base_res, "base_res"), float_arg(scale, "scale"), int_arg(n_levels, "n_levels"),
            int_arg(dims, "dims"), float_arg(ratio, "max_collision_ratio"), int_arg(hard_cap, "hard_cap"));
      },
      py::arg("base_res"), py::arg("scale"), py::arg("n_levels"), py::arg("dims"),
      py::arg("max_collision_ratio") = 1.0, py::arg("hard_cap") = planning::kHashMaxXy,
      "The smallest hash size holding the finest level with at most max_collision_ratio cells per slot.");
  m.def(
      "_decoder_params",
      [](py::handle hidden, py::handle layers, py::handle input_dim, py::handle output_dim) {
        return planning::decoder_params(int_arg(hidden, "hidden"), int_arg(layers, "n_hidden_layers"),
                                        int_arg(input_dim, "input_dim"), int_arg(output_dim, "output_dim"));
      },
      py::arg("hidden"), py::arg("n_hidden_layers"), py::arg("input_dim"), py::arg("output_dim"),
      "Weights and biases of the dense decoder.");
  m.def(
      "_residual_threshold_for",
      [](py::handle total_values, py::handle base) {
        return planning::residual_threshold_for(int_arg(total_values, "total_values"), float_arg(base, "base"));
      },
      py::arg("total_values"), py::arg("base") = 0.005, "The residual threshold for a volume of values.");
  m.def(
      "_estimate_gpu_mem_gb",
      [](py::handle total_params, py::handle block_pixels, py::handle n_bands) {
        return planning::estimate_gpu_mem_gb(int_arg(total_params, "total_params"),
                                             int_arg(block_pixels, "block_pixels"), int_arg(n_bands, "n_bands"));
      },
      py::arg("total_params"), py::arg("block_pixels") = 1, py::arg("n_bands") = 3,
      "GPU memory in GB: weights and optimiser state plus the activation buffer.");
  m.def(
      "_gpu_free_gb", []() { return planning::gpu_free_gb(); },
      "The free GPU memory in GB, where it can be learnt (None here).");
  m.def(
      "build_report", [](py::handle probe, py::handle plan) { return pyglue::to_str(report_of(probe, plan)); },
      py::arg("probe"), py::arg("plan"), "The plan report for people, as one text without a final line feed.");
  m.def(
      "estimate_params",
      [plan_cls](py::handle probe, py::handle gpu_mem_gb, py::handle safety_factor, py::handle block_size_override,
                 py::handle xy_tile_size_override, py::handle t_tile_size_override) {
        return estimate_params(plan_cls, probe, gpu_mem_gb, safety_factor, block_size_override,
                               xy_tile_size_override, t_tile_size_override);
      },
      py::arg("probe"), py::arg("gpu_mem_gb") = py::none(), py::arg("safety_factor") = planning::kDefaultSafetyFactor,
      py::arg("block_size_override") = py::none(), py::arg("xy_tile_size_override") = py::none(),
      py::arg("t_tile_size_override") = py::none(),
      "Plans tiling and model sizes for a ProbeResult and returns a Plan with its report. Prints nothing.");
  m.def(
      "cpu_estimate", [](py::handle probe, py::handle plan) { return pyglue::to_str(cpu_estimate_of(probe, plan)); },
      py::arg("probe"), py::arg("plan"),
      "The line on the plan's training time on this machine's CPU, from a few timed steps of the planned network "
      "(empty when the planned mode does not train on the CPU).");
  // Needs no wrapper, as the result is already a Python dict. The plan's type is not checked: an
  // object with a params mapping is enough.
  m.def("plan_to_config_dict", &plan_to_config_dict, py::arg("plan"), py::arg("input_path"), py::arg("output_model"),
        "The nested configuration (project, paths, data, train, output, tiled) of a plan's parameters.");
  pyglue::guard_uninitialised(m);
}
