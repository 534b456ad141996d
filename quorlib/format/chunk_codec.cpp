// quorlib.format.chunk_codec: the chunk records, joining and splitting chunk
// blobs, and chunk entry names.
//
// The records hold Python objects: their fields are mappings and lists that
// callers keep extending after construction, so a record stores exactly the
// objects it is given. The records' fields and rules are the core's
// (document/chunk_meta.hpp), as are the byte layout and the names
// (format/chunk_blob.hpp, format/chunk_names.hpp); this file converts at the
// boundary.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "document/chunk_meta.hpp"
#include "document/residual_info.hpp"
#include "format/chunk_blob.hpp"
#include "format/chunk_names.hpp"
#include "json/json.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/document.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/record.hpp"

namespace py = pybind11;
namespace fmt = quorlib::format;

namespace quorlib_py::format::chunk_codec {
namespace {

using pyglue::borrow;
using pyglue::Field;
using pyglue::steal;
using pyglue::truth;

// This module's namespace, for _AXIS_PREFIX. Kept for the life of the
// process (never released, so nothing is torn down after the interpreter).
PyObject* module_dict = nullptr;

// The tags are empty because they only tell one pyglue::Record instantiation from another. This
// gives each record its own C++ type, which is what lets write_chunk_bytes test for a ChunkMeta
// with py::isinstance.
struct QuantizationInfoTag {};
struct ResidualInfoTag {};
struct TrainTimeRangeTag {};
struct ChunkMetaTag {};
using ChunkMeta = pyglue::Record<ChunkMetaTag>;

// ---------------------------------------------------------- ChunkSections

struct ChunkSectionsTag {};
using ChunkSections = pyglue::Record<ChunkSectionsTag>;

// Sections can be megabytes long: the repr shows their sizes, not their bytes.
std::string section_repr(py::handle v) {
  // A three-byte section shows as <3 bytes>. Any other object falls through to its normal repr, so
  // a record holding something unexpected can still be printed.
  if (PyBytes_Check(v.ptr())) return "<" + std::to_string(PyBytes_GET_SIZE(v.ptr())) + " bytes>";
  return pyglue::repr_of(v);
}

// The order here is also the order of the record's values: read_chunk_bytes fills them by
// position, so moving a field means changing both places. residual_bytes is the one field not
// marked as required; its maker returns empty bytes.
std::vector<Field> chunk_sections_fields() {
  return {Field::required("chunk_meta"), Field::required("weights_bytes").shown_by(section_repr),
          Field::required("mask_bytes").shown_by(section_repr),
          Field::made_by("residual_bytes", [] { return py::object(py::bytes()); }).shown_by(section_repr)};
}

// ------------------------------------------------------------- chunk blobs

std::span<const std::byte> bytes_span(py::handle b) {
  // Views the object's own buffer without copying. The macros do not check the type, so v must
  // already have passed require_bytes, and it has to outlive the span.
  return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(b.ptr())),
          static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// Accepts bytes and its subclasses but not bytearray or memoryview. bytes_span relies on this
// check, and so does the join without the GIL, which needs buffers that other Python code cannot
// change meanwhile.
void require_bytes(py::handle v, const char* param) {
  if (!PyBytes_Check(v.ptr()))
    throw quorlib::TypeError(std::string(param) + " must be bytes, not " + pyglue::type_name(v));
}

// Checks the arguments, turns the metadata into JSON text, then measures the blob, allocates it
// once and lets the core write into it. The type checks come first, so a wrong argument fails
// before to_dict is called or anything is allocated.
py::bytes write_chunk_bytes(py::handle chunk_meta, py::handle weights_bytes, py::handle mask_bytes,
                            py::handle residual_bytes) {
  if (!py::isinstance<ChunkMeta>(chunk_meta))
    throw quorlib::TypeError("chunk_meta must be a ChunkMeta, not " + pyglue::type_name(chunk_meta));
  require_bytes(weights_bytes, "weights_bytes");
  require_bytes(mask_bytes, "mask_bytes");
  require_bytes(residual_bytes, "residual_bytes");

  const quorlib::json::Value meta = pyglue::to_json(chunk_meta.attr("to_dict")());
  // The flag comes from the metadata and not from the length of residual_bytes, so the residual
  // argument alone does not cause a residual section to be written.
  const bool with_residual = truth(chunk_meta.attr("has_residuals"));
  const std::string text = quorlib::json::dumps(meta, quorlib::json::DumpOptions::compact(false));

  // The spans point into the three bytes arguments, so the sections are not copied until the join.
  const fmt::ChunkBlobParts parts{text, bytes_span(weights_bytes), bytes_span(mask_bytes),
                                  bytes_span(residual_bytes), with_residual};
  const std::size_t size = fmt::chunk_blob_size(parts);
  // A null source gives a bytes object with uninitialised contents. Writing into it is allowed
  // only because no other code has seen it yet; it must be filled before it is returned.
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (raw == nullptr) throw py::error_already_set();
  auto out = py::reinterpret_steal<py::bytes>(raw);
  std::span<std::byte> dest(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(out.ptr())), size);
  {
    // Only raw memory is touched in this block, so other Python threads can run during a large
    // copy. No Python object may be created or used here; the GIL is taken back when the block
    // ends, before out is returned.
    py::gil_scoped_release nogil;
    fmt::join_chunk_blob_into(parts, dest);
  }
  return out;
}

py::object read_chunk_bytes(py::handle blob) {
  // Kept as a named local because bytes, and the section spans later cut from it, refer to the
  // memory that this view holds.
  const pyglue::BytesView view(blob, "blob");
  const auto bytes = view.span();
  // The metadata becomes a ChunkMeta, and fails as one, before any section
  // length is looked at.
  const fmt::ChunkBlobHead head = fmt::split_chunk_head(bytes);
  const quorlib::document::ChunkMeta record = quorlib::document::chunk_meta_from_json(head.meta);
  py::object meta = pyglue::record_from_fields(quorlib::document::chunk_meta_table(),
                                               quorlib::document::chunk_meta_fields(record));
  // The sections start at head.end, and only the parsed metadata tells whether a residual section
  // is to be expected. That is why the blob is split in two steps.
  const fmt::ChunkBlobSections s = fmt::split_chunk_sections(bytes, head.end, record.has_residuals);
  ChunkSections sections;
  sections.values = {meta, pyglue::to_bytes(s.weights), pyglue::to_bytes(s.mask), pyglue::to_bytes(s.residual)};
  return py::cast(std::move(sections));
}

// ----------------------------------------------------------- chunk names

// The axis table as it stands in the module now: callers may declare new
// prefixes in _AXIS_PREFIX, or replace it. Entries that are not str -> str
// cannot name an axis and are left out.
fmt::AxisPrefixTable current_axis_prefixes() {
  // The lookup returns a borrowed reference, or null when the name has been deleted from the
  // module. In that case the core simply gets an empty table.
  PyObject* table = PyDict_GetItemString(module_dict, "_AXIS_PREFIX");
  fmt::AxisPrefixTable out;
  if (table == nullptr) return out;
  pyglue::for_each_item(table, [&](py::handle axis, py::handle prefix) {
    if (PyUnicode_Check(axis.ptr()) && PyUnicode_Check(prefix.ptr()))
      out.push_back({pyglue::utf8(axis), pyglue::utf8(prefix)});
  });
  return out;
}

// Callers go on to use PyList_GET_SIZE and PyList_GET_ITEM, which do not check the type, so a
// tuple or other sequence has to be refused here.
void require_list(py::handle v, const char* param) {
  if (!PyList_Check(v.ptr()))
    throw quorlib::TypeError(std::string(param) + " must be a list, not " + pyglue::type_name(v));
}

// Converts both lists and the width to C++ values, then leaves the naming to the core, which gets
// the axis table as it stands at this call. The width is converted before the elements, so a bad
// width is reported ahead of a bad element.
py::str encode_chunk_filename(py::handle chunk_id, py::handle axes, py::handle width) {
  require_list(chunk_id, "chunk_id");
  require_list(axes, "axes");
  const std::int64_t w = pyglue::to_int64(width, "width");
  const auto n_ids = static_cast<std::size_t>(PyList_GET_SIZE(chunk_id.ptr()));
  const auto n_axes = static_cast<std::size_t>(PyList_GET_SIZE(axes.ptr()));
  // Both vectors get their full size at once. When the lengths differ they keep their zeros and
  // empty strings, since the core then needs only the sizes to report the mismatch.
  std::vector<std::int64_t> ids(n_ids);
  std::vector<std::string> names(n_axes);
  // With lists of different lengths the core reports the mismatch before
  // looking at any element.
  if (n_ids == n_axes) {
    for (std::size_t i = 0; i < n_ids; ++i) {
      py::handle axis = PyList_GET_ITEM(axes.ptr(), static_cast<Py_ssize_t>(i));
      if (!PyUnicode_Check(axis.ptr()))
        throw quorlib::TypeError("axes[" + std::to_string(i) + "] must be str, not " + pyglue::type_name(axis));
      names[i] = pyglue::utf8(axis);
      // Names the element for the conversion, for example chunk_id[2]. At each position the axis
      // is checked before the index, so when both are wrong the axis is the one reported.
      const std::string what = "chunk_id[" + std::to_string(i) + "]";
      ids[i] = pyglue::to_int64(PyList_GET_ITEM(chunk_id.ptr(), static_cast<Py_ssize_t>(i)), what.c_str());
    }
  }
  return pyglue::to_str(fmt::encode_chunk_filename(ids, names, w, current_axis_prefixes(), pyglue::py_repr));
}

// Returns two parallel lists: the index at position i belongs to the axis at position i. The
// prefixes are those in the module at this call, not those in force when the name was made.
py::tuple decode_chunk_filename(py::handle path) {
  if (!PyUnicode_Check(path.ptr()))
    throw quorlib::TypeError("path must be str, not " + pyglue::type_name(path));
  const fmt::DecodedChunkName name =
      fmt::decode_chunk_filename(pyglue::utf8(path), current_axis_prefixes(), pyglue::py_repr);
  py::list axes;
  py::list indices;
  for (const auto& a : name.axes) axes.append(pyglue::to_str(a));
  // Python integers: an index of any length decodes.
  for (const auto& digits : name.digits) indices.append(steal(PyLong_FromString(digits.c_str(), nullptr, 10)));
  return py::make_tuple(axes, indices);
}

// ------------------------------------------------------------------- _U32

// The packer of length fields: one unsigned 32-bit little-endian integer,
// with the pack / unpack / unpack_from / size / format of a "<I" struct.
struct U32Packer {
  // Takes anything with __index__, so a float is refused even when it is whole. For example, 258
  // packs to the bytes 02 01 00 00.
  static py::bytes pack(py::handle n) {
    if (!PyIndex_Check(n.ptr())) throw quorlib::TypeError("required argument is not an integer");
    py::object i = steal(PyNumber_Index(n.ptr()));
    const unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
    std::optional<std::uint64_t> value;
    // The all-ones result is both the error signal and the valid number 2**64 - 1, so the pending
    // exception decides. For -5 or 2**64 the exception is cleared and value stays empty; 2**32
    // still goes on as a number, which leaves the 32-bit limit to pack_length_field.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
      PyErr_Clear();
    else
      value = v;
    return pyglue::to_bytes(fmt::pack_length_field(value));
  }

  // Returns a tuple of one element, as struct does, so callers must unpack it. The temporary
  // BytesView lives until the end of the full expression, long enough for the core to read the
  // span.
  static py::tuple unpack(py::handle buffer) {
    return py::make_tuple(fmt::unpack_length_field(pyglue::BytesView(buffer, "buffer").span()));
  }

  static py::tuple unpack_from(py::handle buffer, Py_ssize_t offset) {
    // The offset is signed and handed on unchanged, so judging a negative or too large one is left
    // to the core.
    return py::make_tuple(fmt::unpack_length_field_from(pyglue::BytesView(buffer, "buffer").span(), offset));
  }
};

}  // namespace
}  // namespace quorlib_py::format::chunk_codec

PYBIND11_MODULE(chunk_codec, m) {
  using namespace quorlib_py::format::chunk_codec;
  m.doc() = "Chunk records, the chunk blob layout and chunk entry names.";
  pyglue::install_error_translation(m);

  // PyModule_GetDict only lends the dict, so a reference is taken and then released into the raw
  // pointer, where nothing drops it. This has to be set before the filename functions can be
  // called, because they look up _AXIS_PREFIX through it.
  module_dict = borrow(PyModule_GetDict(m.ptr())).release().ptr();

  namespace doc = quorlib::document;
  pyglue::define_document<QuantizationInfoTag>(m, doc::quant_info_table(),
                                                "Recipe for dequantising a chunk's weights section.");
  pyglue::define_document<ResidualInfoTag>(m, doc::residual_info_table(),
                                           "Recipe for decoding a chunk's residual section.");
  pyglue::define_document<TrainTimeRangeTag>(m, doc::train_time_range_table(),
                                             "The time window a chunk's temporal encoding was trained on.");
  // This is the type write_chunk_bytes insists on. read_chunk_bytes builds its metadata from the
  // same table, so what it returns follows the same field list.
  pyglue::define_document<ChunkMetaTag>(m, doc::chunk_meta_table(), "The metadata at the head of a chunk blob.");

  // read_chunk_bytes passes its result to py::cast, which can convert the record only once its
  // type has been registered.
  pyglue::define_record<ChunkSectionsTag>(m, "ChunkSections", chunk_sections_fields(),
                                          "A split chunk blob: its metadata and its three sections.");

  m.def("_coerce_threshold", [](py::handle t) { return pyglue::coerce_threshold(t); }, py::arg("t"),
        "float(t), or a new list of floats when t is a list.");

  // The default residual is a single empty bytes object created at import and reused by later
  // calls, which works because bytes are immutable.
  m.def("write_chunk_bytes", &write_chunk_bytes, py::arg("chunk_meta"), py::arg("weights_bytes"),
        py::arg("mask_bytes"), py::arg("residual_bytes") = py::bytes(),
        "Joins a chunk's metadata and sections into a new chunk blob. The residual section is written only "
        "when chunk_meta.has_residuals is true.");
  m.def("read_chunk_bytes", &read_chunk_bytes, py::arg("blob"),
        "Splits a chunk blob (any contiguous bytes-like object) into a ChunkSections whose sections are copies.");

  m.def("encode_chunk_filename", &encode_chunk_filename, py::arg("chunk_id"), py::arg("axes"), py::kw_only(),
        py::arg("width") = py::int_(fmt::kDefaultChunkIndexWidth),
        "The container entry name of a chunk, e.g. 'chunks/t0000_y0000_x0000.qrvac'. chunk_id and axes are "
        "lists of the same length.");
  m.def("decode_chunk_filename", &decode_chunk_filename, py::arg("path"),
        "The (axis names, indices) of a chunk entry name.");

  // A new dict filled from the core's reserved prefixes. Callers' changes to it are seen by
  // current_axis_prefixes but do not reach the core's own table.
  py::dict prefixes;
  for (const auto& entry : fmt::reserved_axis_prefixes()) prefixes[py::str(entry.axis)] = py::str(entry.prefix);
  m.attr("_AXIS_PREFIX") = prefixes;
  // This is the pattern's text, not a compiled expression. The functions here do not read it back,
  // so replacing it does not change how names are decoded.
  m.attr("_FILENAME_RE") = py::str(std::string(fmt::kChunkTokenPattern));

  // The packer has no state: the lambdas ignore the instance and forward to the static functions.
  // No constructor is exposed, so Python code uses the _U32 instance below.
  py::class_<U32Packer>(m, "_U32Packer", "Packer of chunk blob length fields (format \"<I\").")
      .def("pack", [](const U32Packer&, py::handle v) { return U32Packer::pack(v); }, py::arg("v"))
      .def("unpack", [](const U32Packer&, py::handle b) { return U32Packer::unpack(b); }, py::arg("buffer"))
      .def("unpack_from",
           [](const U32Packer&, py::handle b, Py_ssize_t offset) { return U32Packer::unpack_from(b, offset); },
           py::arg("buffer"), py::arg("offset") = 0)
      .def_property_readonly("size", [](const U32Packer&) { return 4; })
      .def_property_readonly("format", [](const U32Packer&) { return "<I"; })
      .def("__repr__", [](const U32Packer&) { return "<_U32 format '<I'>"; });
  // Must follow the class definition, since pybind11 can convert the instance only after its type
  // is registered.
  m.attr("_U32") = U32Packer{};
  pyglue::guard_uninitialised(m);
}
