// quorlib.format.manifest: the chunk index stored as "manifest.json".
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/record.hpp"

namespace py = pybind11;
using pyglue::Field;

namespace quorlib_py::format::manifest {
namespace {

struct ManifestTag {};
struct ChunkEntryTag {};
struct AxisChunkingTag {};

// {axis name: record} from a mapping of mappings (records pass through).
pyglue::FieldConverter dict_of(py::handle cls) {
  py::object c = py::reinterpret_borrow<py::object>(cls);
  return [c](py::handle v) -> py::object {
    if (!PyDict_Check(v.ptr())) throw quorlib::TypeError("chunk_grid must be a mapping, not " + pyglue::type_name(v));
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(v))
      out[item.first] = py::isinstance(item.second, c) ? py::reinterpret_borrow<py::object>(item.second)
                                                       : c.attr("from_dict")(item.second);
    return out;
  };
}

}  // namespace
}  // namespace quorlib_py::format::manifest

PYBIND11_MODULE(manifest, m) {
  using namespace quorlib_py::format::manifest;
  pyglue::install_error_translation(m);
  m.doc() = "The chunk index of a container: Manifest, ChunkEntry, AxisChunking.";

  auto axis = pyglue::define_record<AxisChunkingTag>(
      m, "AxisChunking", {Field::required("n"), Field::with("regular", true), Field::none("size")},
      "How one axis is split: number of chunks, whether they are regular, and the chunk size.");
  pyglue::add_record_conversions(axis, [] { return std::vector<pyglue::Converter>{}; });

  auto entry = pyglue::define_record<ChunkEntryTag>(
      m, "ChunkEntry",
      {Field::required("id"), Field::required("bounds"), Field::required("file"), Field::with("size_bytes", 0)},
      "One chunk: grid index [t, y, x], bounds per axis, entry name and blob size.");
  pyglue::add_record_conversions(entry, [] { return std::vector<pyglue::Converter>{}; });

  auto manifest = pyglue::define_record<ManifestTag>(
      m, "Manifest",
      {Field::new_dict("chunk_grid"), Field::new_list("chunks"), Field::with("overlap", 0),
       Field::with("t_overlap", 0)},
      "The chunk index: the chunk grid and the chunks in the order they are stored.");
  py::object axis_cls = axis, entry_cls = entry;
  pyglue::add_record_conversions(manifest, [axis_cls, entry_cls] {
    return std::vector<pyglue::Converter>{{"chunk_grid", dict_of(axis_cls)}, {"chunks", pyglue::to_record_list(entry_cls)}};
  });
  pyglue::guard_uninitialised(m);
}
