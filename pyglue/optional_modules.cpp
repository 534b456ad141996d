/*
 * Turns the failed import of an optional dependency into an ImportError that says how to install
 * it. The import is tried first; the table is consulted after a failure, by the name of the module
 * that was really missing.
 */
#include "pyglue/optional_modules.hpp"

#include <array>

namespace py = pybind11;

namespace pyglue {

namespace {

struct Optional {
  std::string_view module, extra, debian;
};

// The extras of pyproject.toml, by the top-level module each imports.
constexpr std::array<Optional, 8> kOptional{{{"zarr", "zarr", "python3-zarr"},
                                             {"xarray", "export", "python3-xarray"},
                                             {"osgeo", "export", "python3-gdal"},
                                             {"matplotlib", "viewer", "python3-matplotlib"},
                                             {"PIL", "viewer", "python3-pil"},
                                             {"fastapi", "server", "python3-fastapi"},
                                             {"pydantic", "server", "python3-pydantic"},
                                             {"torch", "tensor", "python3-torch"}}};

}  // namespace

std::string optional_module_hint(std::string_view module) {
  // Without a dot, find gives npos and substr keeps the whole name; "matplotlib.pyplot" is looked
  // up as "matplotlib".
  const std::string_view top = module.substr(0, module.find('.'));
  for (const Optional& o : kOptional)
    if (o.module == top)
      return " (install the extra: pip install 'quorlib[" + std::string(o.extra) +
             "]', or Debian's package: apt-get install " + std::string(o.debian) + ")";
  return {};
}

py::module_ import_optional(const char* module) {
  try {
    return py::module_::import(module);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    // The missing module may be one that the requested module itself imports, so the error's own
    // name comes first and the argument serves when that is None.
    py::object name = e.value().attr("name");
    const std::string missing = name.is_none() ? std::string(module) : py::str(name).cast<std::string>();
    py::raise_from(e, PyExc_ImportError,
                   ("No module named '" + missing + "'" + optional_module_hint(missing)).c_str());
    // raise_from leaves the new error pending with e as its cause; this constructor takes it over.
    throw py::error_already_set();
  }
}

}  // namespace pyglue
