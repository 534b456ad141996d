// quorlib.reader.adapters: the WGPU adapters the field decoder reports and
// the process-wide adapter preference. Devices made after a change use it;
// existing ones keep theirs.
#include <pybind11/pybind11.h>

#include <optional>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;

namespace {

// One optional adapter index, empty until set, serves the whole process. Setting it converts and
// stores the number without consulting the adapter list, while the name query fetches the list
// anew and looks for a record with that index. An index that matches no record is therefore kept
// and shows up as None from the name query.
std::optional<std::int64_t> preferred_index;

py::list adapters() {
  return py::list(py::module_::import("quorlib.reader.field_decoder").attr("list_wgpu_adapters")());
}

}  // namespace

PYBIND11_MODULE(adapters, m) {
  pyglue::install_error_translation(m);
  m.doc() = "WGPU adapters and the preferred adapter index.";
  m.def("list_wgpu_adapters", &adapters,
        "Adapter records in index order (index, backend, name, device_type, "
        "max_storage_buffers_per_shader_stage, preferred); [] when this build has no WGPU device.");
  m.def("get_wgpu_adapter_index", []() -> py::object {
    if (!preferred_index) return py::none();
    return py::int_(*preferred_index);
  });
  m.def("set_wgpu_adapter_index", [](py::handle index) {
    if (index.is_none()) {
      preferred_index.reset();
      return;
    }
    preferred_index = pyglue::to_int64(index, "adapter index", 0);
  }, py::arg("index"));
  m.def("get_wgpu_adapter", []() -> py::object {
    if (!preferred_index) return py::none();
    for (py::handle a : adapters()) {
      // Records without an "index" entry are skipped. The comparison uses the record's own index
      // and not its position in the list, so a list with gaps still resolves correctly.
      py::object i = pyglue::get_or_null(a, "index");
      if (i && pyglue::to_int64(i, "index") == *preferred_index)
        return py::str(pyglue::text_of(pyglue::item(a, "backend")) + ": " + pyglue::text_of(pyglue::item(a, "name")));
    }
    return py::none();
  }, "\"<backend>: <name>\" of the preferred adapter, or None.");
}
