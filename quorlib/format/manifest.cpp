// quorlib.format.manifest: the chunk index stored as "manifest.json". Its
// fields and rules are the core's (document/manifest.hpp).
#include <pybind11/pybind11.h>

#include "document/manifest.hpp"
#include "pyglue/document.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"

namespace py = pybind11;
namespace doc = quorlib::document;

namespace quorlib_py::format::manifest {
namespace {
// Empty types that are never instantiated. Each gives define_document a template instance of its
// own, so the three records become distinct C++ types that pybind11 can register side by side.
struct ManifestTag {};
struct ChunkEntryTag {};
struct AxisChunkingTag {};
}  // namespace
}  // namespace quorlib_py::format::manifest

PYBIND11_MODULE(manifest, m) {
  using namespace quorlib_py::format::manifest;
  pyglue::install_error_translation(m);
  m.doc() = "The chunk index of a container: Manifest, ChunkEntry, AxisChunking.";
  // The class is driven by the core's table, so a field is added or changed there and not here.
  // The two smaller records are defined before Manifest.
  pyglue::define_document<AxisChunkingTag>(
      m, doc::axis_chunking_table(),
      "How one axis is split: number of chunks, whether they are regular, and the chunk size.");
  pyglue::define_document<ChunkEntryTag>(m, doc::chunk_entry_table(),
                                         "One chunk: grid index [t, y, x], bounds per axis, entry name and blob size.");
  pyglue::define_document<ManifestTag>(m, doc::manifest_table(),
                                       "The chunk index: the chunk grid and the chunks in the order they are stored.");
  // Runs once all three classes are in the module.
  pyglue::guard_uninitialised(m);
}
