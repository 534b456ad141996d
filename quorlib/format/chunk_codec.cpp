// quorlib.format.chunk_codec: the chunk records, joining and splitting chunk
// blobs, and chunk entry names.
//
// The records hold Python objects: their fields are mappings and lists that
// callers keep extending after construction, so a record stores exactly the
// objects it is given. The byte layout and the names live in the core
// (format/chunk_blob.hpp, format/chunk_names.hpp); this file converts at the
// boundary.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "format/chunk_blob.hpp"
#include "format/chunk_names.hpp"
#include "json/json.hpp"
#include "pyglue/convert.hpp"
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
using pyglue::float_of;
using pyglue::get_or_null;
using pyglue::int_of;
using pyglue::list_of;
using pyglue::steal;
using pyglue::str_of;
using pyglue::truth;

// ------------------------------------------------------------ module state
//
// Created once when the module loads and kept for the life of the process
// (never released, so nothing is torn down after the interpreter).

struct ModuleState {
  PyObject* mapping_abc = nullptr;    // collections.abc.Mapping
  PyObject* standard_keys = nullptr;  // frozenset of the six ChunkMeta keys
  PyObject* module_dict = nullptr;    // this module's namespace, for _AXIS_PREFIX
};
ModuleState state;

// ---------------------------------------------------- Python's conversions

py::object none() { return py::none(); }

// [list(r) for r in rows]
py::object copy_rows(py::handle rows) {
  py::list out;
  for (py::handle row : rows) out.append(list_of(row));
  return out;
}

void require_mapping(py::handle d) {
  if (!PyDict_Check(d.ptr()) && !pyglue::is_instance(d, state.mapping_abc))
    throw quorlib::TypeError("d must be a mapping, not " + pyglue::type_name(d));
}

py::object required(py::handle d, const char* key) {
  py::object v = get_or_null(d, key);
  if (!v) throw quorlib::KeyError(key);
  return v;
}

bool present(const py::object& v) { return v && !v.is_none(); }

// (key, value) pairs of any mapping, in its own order.
template <class F>
void for_each_item(py::handle d, F&& f) {
  if (PyDict_Check(d.ptr())) {
    // Iterate over a snapshot: f may run Python code that touches d.
    for (py::handle item : steal(PyDict_Items(d.ptr())))
      f(py::handle(PyTuple_GET_ITEM(item.ptr(), 0)), py::handle(PyTuple_GET_ITEM(item.ptr(), 1)));
    return;
  }
  for (py::handle item : d.attr("items")()) {
    auto kv = py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(item.ptr())).release());
    if (kv.size() != 2) throw quorlib::ValueError("mapping items must be pairs");
    f(kv[0], kv[1]);
  }
}

// The field values a record class starts from: each field's default.
template <class R>
std::vector<py::object> default_values() {
  std::vector<py::object> values;
  for (const auto& f : R::fields()) values.push_back(f.make ? f.make() : py::none());
  return values;
}

// cls(*values)
py::object construct(py::handle cls, const std::vector<py::object>& values) {
  py::tuple args(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) args[i] = values[i];
  return steal(PyObject_CallObject(cls.ptr(), args.ptr()));
}

// ------------------------------------------------------- QuantizationInfo

struct QuantizationInfoTag {};
using QuantizationInfo = pyglue::Record<QuantizationInfoTag>;

std::vector<Field> quantization_info_fields() {
  return {Field::required("mode"),         Field::none("scales"),       Field::none("sizes"),
          Field::none("components"),       Field::none("decoder_size"), Field::none("decoder_name"),
          Field::none("scale")};
}

py::object quantization_info_from_dict(py::handle cls, py::handle d) {
  require_mapping(d);
  py::object mode = str_of(required(d, "mode"));
  auto optional_list = [&](const char* key) {
    py::object v = get_or_null(d, key);
    return present(v) ? list_of(v) : none();
  };
  py::object scales = optional_list("scales");
  py::object sizes = optional_list("sizes");
  py::object components = optional_list("components");
  py::object v = get_or_null(d, "decoder_size");
  py::object decoder_size = present(v) ? int_of(v) : none();
  v = get_or_null(d, "decoder_name");
  py::object decoder_name = present(v) ? v : none();
  v = get_or_null(d, "scale");
  py::object scale = present(v) ? float_of(v) : none();
  return construct(cls, {mode, scales, sizes, components, decoder_size, decoder_name, scale});
}

// "mode", then each other field that is not None (lists copied).
py::dict quantization_info_to_dict(const QuantizationInfo& r) {
  py::dict out;
  out["mode"] = r["mode"];
  for (const char* key : {"scales", "sizes", "components"})
    if (!r[key].is_none()) out[key] = list_of(r[key]);
  for (const char* key : {"decoder_size", "decoder_name", "scale"})
    if (!r[key].is_none()) out[key] = r[key];
  return out;
}

// ----------------------------------------------------------- ResidualInfo

struct ResidualInfoTag {};
using ResidualInfo = pyglue::Record<ResidualInfoTag>;

// The writer's standard layout.
std::vector<Field> residual_info_fields() {
  return {Field::with("dtype", std::string("int16")),
          Field::with("threshold", 0.005),
          Field::with("scale", 1.0),
          Field::with("main_codec", std::string("zstd")),
          Field::with("outlier_layout", std::string("chunked_v1")),
          Field::with("outlier_count", 0),
          Field::with("outlier_value_scale", 1.0),
          Field::with("outlier_vals_codec", std::string("lzma")),
          Field::with("value_mode", std::string("perframe_int16")),
          Field::none("band_scales")};
}

// float(t), or a new list of float(e) for each element when t is a list.
py::object coerce_threshold(py::handle t) {
  if (!PyList_Check(t.ptr())) return float_of(t);
  py::list out;
  for (py::handle e : t) out.append(float_of(e));
  return out;
}

py::object residual_info_from_dict(py::handle cls, py::handle d) {
  require_mapping(d);
  std::vector<py::object> values = default_values<ResidualInfo>();
  // A key that is present is converted, even when it holds null.
  auto take = [&](const char* key, py::object (*convert)(py::handle)) {
    py::object v = get_or_null(d, key);
    if (v) values[ResidualInfo::index_of(key)] = convert(v);
  };
  take("dtype", str_of);
  take("threshold", coerce_threshold);
  take("scale", float_of);
  take("main_codec", str_of);
  take("outlier_layout", str_of);
  take("outlier_count", int_of);
  take("outlier_value_scale", float_of);
  take("outlier_vals_codec", str_of);
  take("value_mode", str_of);
  py::object bs = get_or_null(d, "band_scales");
  if (bs && PyList_Check(bs.ptr())) {
    py::list scales;
    for (py::handle e : bs) scales.append(float_of(e));
    values[ResidualInfo::index_of("band_scales")] = std::move(scales);
  }
  return construct(cls, values);
}

// All ten fields; lists are copied so that the mapping does not alias the record.
py::dict residual_info_to_dict(const ResidualInfo& r) {
  py::dict out;
  const auto& fields = ResidualInfo::fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const py::object& v = r.values[i];
    out[fields[i].name.c_str()] = PyList_Check(v.ptr()) ? list_of(v) : v;
  }
  return out;
}

// --------------------------------------------------------- TrainTimeRange

struct TrainTimeRangeTag {};
using TrainTimeRange = pyglue::Record<TrainTimeRangeTag>;

std::vector<Field> train_time_range_fields() {
  return {Field::required("start"), Field::required("end"), Field::required("n_frames")};
}

py::object train_time_range_from_dict(py::handle cls, py::handle d) {
  require_mapping(d);
  py::object start = str_of(required(d, "start"));
  py::object end = str_of(required(d, "end"));
  py::object n_frames = int_of(required(d, "n_frames"));
  return construct(cls, {start, end, n_frames});
}

py::dict train_time_range_to_dict(const TrainTimeRange& r) {
  py::dict out;
  for (const char* key : {"start", "end", "n_frames"}) out[key] = r[key];
  return out;
}

// -------------------------------------------------------------- ChunkMeta

struct ChunkMetaTag {};
using ChunkMeta = pyglue::Record<ChunkMetaTag>;

std::vector<Field> chunk_meta_fields() {
  return {Field::required("model_config"),     Field::required("quantization_info"),
          Field::required("train_data_range"), Field::none("train_time_range"),
          Field::with("has_residuals", false), Field::none("residual_info"),
          Field::new_dict("extras")};
}

py::object chunk_meta_from_dict(py::handle cls, py::handle d) {
  require_mapping(d);
  // The order of the steps fixes which error a mapping with several bad keys raises.
  py::object v = get_or_null(d, "residual_info");
  py::object residual_info = present(v) ? residual_info_from_dict(py::type::of<ResidualInfo>(), v) : none();
  v = get_or_null(d, "train_time_range");
  py::object train_time_range =
      present(v) ? train_time_range_from_dict(py::type::of<TrainTimeRange>(), v) : none();
  py::dict extras;
  for_each_item(d, [&](py::handle key, py::handle value) {
    const int standard = PySet_Contains(state.standard_keys, key.ptr());
    if (standard < 0) throw py::error_already_set();
    if (!standard) extras[key] = value;
  });
  py::object model_config = pyglue::dict_of(required(d, "model_config"));
  py::object quantization_info =
      quantization_info_from_dict(py::type::of<QuantizationInfo>(), required(d, "quantization_info"));
  py::object train_data_range = copy_rows(required(d, "train_data_range"));
  v = get_or_null(d, "has_residuals");
  py::object has_residuals = py::bool_(v && truth(v));
  return construct(cls, {model_config, quantization_info, train_data_range, train_time_range, has_residuals,
                         residual_info, extras});
}

py::dict chunk_meta_to_dict(const ChunkMeta& r) {
  py::dict out;
  out["model_config"] = pyglue::dict_of(r["model_config"]);
  out["quantization_info"] = r["quantization_info"].attr("to_dict")();
  out["train_data_range"] = copy_rows(r["train_data_range"]);
  out["has_residuals"] = r["has_residuals"];
  if (!r["train_time_range"].is_none()) out["train_time_range"] = r["train_time_range"].attr("to_dict")();
  if (!r["residual_info"].is_none()) out["residual_info"] = r["residual_info"].attr("to_dict")();
  // Extras never override a standard key.
  for_each_item(r["extras"], [&](py::handle key, py::handle value) {
    if (!out.contains(key)) out[key] = value;
  });
  return out;
}

// ---------------------------------------------------------- ChunkSections

struct ChunkSectionsTag {};
using ChunkSections = pyglue::Record<ChunkSectionsTag>;

// Sections can be megabytes long: the repr shows their sizes, not their bytes.
std::string section_repr(py::handle v) {
  if (PyBytes_Check(v.ptr())) return "<" + std::to_string(PyBytes_GET_SIZE(v.ptr())) + " bytes>";
  return pyglue::repr_of(v);
}

std::vector<Field> chunk_sections_fields() {
  return {Field::required("chunk_meta"), Field::required("weights_bytes").shown_by(section_repr),
          Field::required("mask_bytes").shown_by(section_repr),
          Field::made_by("residual_bytes", [] { return py::object(py::bytes()); }).shown_by(section_repr)};
}

// ------------------------------------------------------------- chunk blobs

std::span<const std::byte> bytes_span(py::handle b) {
  return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(b.ptr())),
          static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

void require_bytes(py::handle v, const char* param) {
  if (!PyBytes_Check(v.ptr()))
    throw quorlib::TypeError(std::string(param) + " must be bytes, not " + pyglue::type_name(v));
}

py::bytes write_chunk_bytes(py::handle chunk_meta, py::handle weights_bytes, py::handle mask_bytes,
                            py::handle residual_bytes) {
  if (!py::isinstance<ChunkMeta>(chunk_meta))
    throw quorlib::TypeError("chunk_meta must be a ChunkMeta, not " + pyglue::type_name(chunk_meta));
  require_bytes(weights_bytes, "weights_bytes");
  require_bytes(mask_bytes, "mask_bytes");
  require_bytes(residual_bytes, "residual_bytes");

  const quorlib::json::Value meta = pyglue::to_json(chunk_meta.attr("to_dict")());
  const bool with_residual = truth(chunk_meta.attr("has_residuals"));
  const std::string text = quorlib::json::dumps(meta, quorlib::json::DumpOptions::compact(false));

  const fmt::ChunkBlobParts parts{text, bytes_span(weights_bytes), bytes_span(mask_bytes),
                                  bytes_span(residual_bytes), with_residual};
  const std::size_t size = fmt::chunk_blob_size(parts);
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (raw == nullptr) throw py::error_already_set();
  auto out = py::reinterpret_steal<py::bytes>(raw);
  std::span<std::byte> dest(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(out.ptr())), size);
  {
    py::gil_scoped_release nogil;
    fmt::join_chunk_blob_into(parts, dest);
  }
  return out;
}

py::object read_chunk_bytes(py::handle blob) {
  const pyglue::BytesView view(blob, "blob");
  const auto bytes = view.span();
  // The metadata becomes a ChunkMeta, and fails as one, before any section
  // length is looked at.
  const fmt::ChunkBlobHead head = fmt::split_chunk_head(bytes);
  py::object meta = chunk_meta_from_dict(py::type::of<ChunkMeta>(), pyglue::from_json(head.meta));
  const bool with_residual = truth(meta.attr("has_residuals"));
  const fmt::ChunkBlobSections s = fmt::split_chunk_sections(bytes, head.end, with_residual);
  ChunkSections sections;
  sections.values = {meta, pyglue::to_bytes(s.weights), pyglue::to_bytes(s.mask), pyglue::to_bytes(s.residual)};
  return py::cast(std::move(sections));
}

// ----------------------------------------------------------- chunk names

// The axis table as it stands in the module now: callers may declare new
// prefixes in _AXIS_PREFIX, or replace it. Entries that are not str -> str
// cannot name an axis and are left out.
fmt::AxisPrefixTable current_axis_prefixes() {
  PyObject* table = PyDict_GetItemString(state.module_dict, "_AXIS_PREFIX");
  fmt::AxisPrefixTable out;
  if (table == nullptr) return out;
  for_each_item(table, [&](py::handle axis, py::handle prefix) {
    if (PyUnicode_Check(axis.ptr()) && PyUnicode_Check(prefix.ptr()))
      out.push_back({pyglue::utf8(axis), pyglue::utf8(prefix)});
  });
  return out;
}

void require_list(py::handle v, const char* param) {
  if (!PyList_Check(v.ptr()))
    throw quorlib::TypeError(std::string(param) + " must be a list, not " + pyglue::type_name(v));
}

py::str encode_chunk_filename(py::handle chunk_id, py::handle axes, py::handle width) {
  require_list(chunk_id, "chunk_id");
  require_list(axes, "axes");
  const std::int64_t w = pyglue::to_int64(width, "width");
  const auto n_ids = static_cast<std::size_t>(PyList_GET_SIZE(chunk_id.ptr()));
  const auto n_axes = static_cast<std::size_t>(PyList_GET_SIZE(axes.ptr()));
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
      const std::string what = "chunk_id[" + std::to_string(i) + "]";
      ids[i] = pyglue::to_int64(PyList_GET_ITEM(chunk_id.ptr(), static_cast<Py_ssize_t>(i)), what.c_str());
    }
  }
  return pyglue::to_str(fmt::encode_chunk_filename(ids, names, w, current_axis_prefixes(), pyglue::py_repr));
}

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
  static py::bytes pack(py::handle n) {
    if (!PyIndex_Check(n.ptr())) throw quorlib::TypeError("required argument is not an integer");
    py::object i = steal(PyNumber_Index(n.ptr()));
    const unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
    if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || v > fmt::kMaxChunkPartSize) {
      PyErr_Clear();
      throw quorlib::ValueError("'I' format requires 0 <= number <= 4294967295");
    }
    std::array<std::byte, 4> out{};
    fmt::store_u32le(static_cast<std::uint32_t>(v), out);
    return pyglue::to_bytes(out);
  }

  static py::tuple unpack(py::handle buffer) {
    const pyglue::BytesView view(buffer, "buffer");
    if (view.size() != 4) throw quorlib::ValueError("unpack requires a buffer of 4 bytes");
    return py::make_tuple(fmt::load_u32le(view.span().first<4>()));
  }

  static py::tuple unpack_from(py::handle buffer, Py_ssize_t offset) {
    const pyglue::BytesView view(buffer, "buffer");
    const auto n = static_cast<Py_ssize_t>(view.size());
    if (offset < 0) {
      if (offset + n < 0)
        throw quorlib::ValueError("offset " + std::to_string(offset) + " out of range for " + std::to_string(n) +
                                  "-byte buffer");
      offset += n;
    }
    if (n - offset < 4)
      throw quorlib::ValueError("unpack_from requires a buffer of at least " + std::to_string(offset + 4) +
                                " bytes for unpacking 4 bytes at offset " + std::to_string(offset) +
                                " (actual buffer size is " + std::to_string(n) + ")");
    return py::make_tuple(fmt::load_u32le(view.span().subspan(static_cast<std::size_t>(offset)).first<4>()));
  }
};

// Adds fn(cls, d) as the classmethod from_dict of a record class.
void add_from_dict(py::handle cls, py::object (*fn)(py::handle, py::handle), const char* doc) {
  pyglue::add_classmethod(cls, "from_dict", py::cpp_function(fn, py::name("from_dict"), py::arg("cls"), py::arg("d"), doc));
}

}  // namespace
}  // namespace quorlib_py::format::chunk_codec

PYBIND11_MODULE(chunk_codec, m) {
  using namespace quorlib_py::format::chunk_codec;
  m.doc() = "Chunk records, the chunk blob layout and chunk entry names.";
  pyglue::install_error_translation(m);

  state.mapping_abc = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
  state.standard_keys = steal(PyFrozenSet_New(py::make_tuple("model_config", "quantization_info",
                                                             "train_data_range", "train_time_range",
                                                             "has_residuals", "residual_info")
                                                  .ptr()))
                            .release()
                            .ptr();
  state.module_dict = borrow(PyModule_GetDict(m.ptr())).release().ptr();

  auto quantization_info = pyglue::define_record<QuantizationInfoTag>(
      m, "QuantizationInfo", quantization_info_fields(), "Recipe for dequantising a chunk's weights section.");
  add_from_dict(quantization_info, &quantization_info_from_dict,
                "Builds the record from a mapping: \"mode\" is required, other keys are ignored.");
  quantization_info.def("to_dict", &quantization_info_to_dict,
                        "A new mapping: \"mode\", then each field that is not None.");

  auto residual_info = pyglue::define_record<ResidualInfoTag>(m, "ResidualInfo", residual_info_fields(),
                                                              "Recipe for decoding a chunk's residual section.");
  add_from_dict(residual_info, &residual_info_from_dict,
                "Builds the record from a mapping; missing keys take the defaults.");
  residual_info.def("to_dict", &residual_info_to_dict, "A new mapping of all ten fields.");

  auto train_time_range = pyglue::define_record<TrainTimeRangeTag>(
      m, "TrainTimeRange", train_time_range_fields(), "The time window a chunk's temporal encoding was trained on.");
  add_from_dict(train_time_range, &train_time_range_from_dict,
                "Builds the record from a mapping with \"start\", \"end\" and \"n_frames\".");
  train_time_range.def("to_dict", &train_time_range_to_dict, "A new mapping of start, end and n_frames.");

  auto chunk_meta = pyglue::define_record<ChunkMetaTag>(m, "ChunkMeta", chunk_meta_fields(),
                                                        "The metadata at the head of a chunk blob.");
  add_from_dict(chunk_meta, &chunk_meta_from_dict,
                "Builds the record from a chunk metadata mapping; unknown keys go to extras.");
  chunk_meta.def("to_dict", &chunk_meta_to_dict,
                 "A new mapping: the standard keys, then the extras that do not shadow one.");

  pyglue::define_record<ChunkSectionsTag>(m, "ChunkSections", chunk_sections_fields(),
                                          "A split chunk blob: its metadata and its three sections.");

  m.def("_coerce_threshold", [](py::handle t) { return coerce_threshold(t); }, py::arg("t"),
        "float(t), or a new list of floats when t is a list.");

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

  py::dict prefixes;
  for (const auto& entry : fmt::reserved_axis_prefixes()) prefixes[py::str(entry.axis)] = py::str(entry.prefix);
  m.attr("_AXIS_PREFIX") = prefixes;
  m.attr("_FILENAME_RE") = py::str(std::string(fmt::kChunkTokenPattern));

  py::class_<U32Packer>(m, "_U32Packer", "Packer of chunk blob length fields (format \"<I\").")
      .def("pack", [](const U32Packer&, py::handle v) { return U32Packer::pack(v); }, py::arg("v"))
      .def("unpack", [](const U32Packer&, py::handle b) { return U32Packer::unpack(b); }, py::arg("buffer"))
      .def("unpack_from",
           [](const U32Packer&, py::handle b, Py_ssize_t offset) { return U32Packer::unpack_from(b, offset); },
           py::arg("buffer"), py::arg("offset") = 0)
      .def_property_readonly("size", [](const U32Packer&) { return 4; })
      .def_property_readonly("format", [](const U32Packer&) { return "<I"; })
      .def("__repr__", [](const U32Packer&) { return "<_U32 format '<I'>"; });
  m.attr("_U32") = U32Packer{};
  pyglue::guard_uninitialised(m);
}
