// quorlib.format.spec: names and constants of the container layout.
#include <pybind11/pybind11.h>

#include "format/constants.hpp"
#include "pyglue/convert.hpp"

namespace py = pybind11;
namespace fmt = quorlib::format;

PYBIND11_MODULE(spec, m) {
  m.doc() = "Entry names and constants of the .qrva container.";
  // Taken from the core's constants, so Python code and the native reader and writer use the same
  // names.
  m.attr("META_FILENAME") = pyglue::to_str(fmt::kMetaFilename);
  m.attr("MANIFEST_FILENAME") = pyglue::to_str(fmt::kManifestFilename);
  m.attr("CHUNK_DIR") = pyglue::to_str(fmt::kChunkDir);
  m.attr("CHUNK_SUFFIX") = pyglue::to_str(fmt::kChunkSuffix);
  // Bytes, not str, because it is compared with the raw start of a file.
  m.attr("ZIP_MAGIC") = pyglue::to_bytes(fmt::kZipMagic);
  py::list sidecars;
  for (auto name : fmt::kReservedSidecars) sidecars.append(pyglue::to_str(name));
  // Frozen into a tuple so that importers cannot alter the shared constant in place.
  m.attr("RESERVED_SIDECARS") = py::tuple(sidecars);
}
