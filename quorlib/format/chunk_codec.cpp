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

namespace py = pybind11;
namespace fmt = quorlib::format;

namespace {

// ------------------------------------------------------------ module state
//
// Created once when the module loads and kept for the life of the process
// (never released, so nothing is torn down after the interpreter).

struct ModuleState {
  PyObject* mapping_abc = nullptr;    // collections.abc.Mapping
  PyObject* missing = nullptr;        // marks "argument not given"
  PyObject* standard_keys = nullptr;  // frozenset of the six ChunkMeta keys
  PyObject* module_dict = nullptr;    // this module's namespace, for _AXIS_PREFIX
};
ModuleState state;

py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
py::object steal(PyObject* p) {
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// ---------------------------------------------------- Python's conversions

// str(v), except that a str stays the very object it is.
py::object to_text(py::handle v) {
  if (PyUnicode_CheckExact(v.ptr())) return borrow(v.ptr());
  return steal(PyObject_Str(v.ptr()));
}
py::object to_int(py::handle v) { return steal(PyNumber_Long(v.ptr())); }
py::object to_float(py::handle v) { return steal(PyNumber_Float(v.ptr())); }
py::object to_list(py::handle v) { return steal(PySequence_List(v.ptr())); }
py::object to_dict_copy(py::handle v) {
  return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), v.ptr()));
}
bool truth(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}
py::object none() { return py::none(); }

// [list(r) for r in rows]
py::object copy_rows(py::handle rows) {
  py::list out;
  for (py::handle row : rows) out.append(to_list(row));
  return out;
}

bool is_mapping(py::handle d) {
  if (PyDict_Check(d.ptr())) return true;
  const int r = PyObject_IsInstance(d.ptr(), state.mapping_abc);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

void require_mapping(py::handle d) {
  if (!is_mapping(d)) throw quorlib::TypeError("d must be a mapping, not " + pyglue::type_name(d));
}

// d[key], or a null object when d lacks the key.
py::object lookup(py::handle d, const char* key) {
  py::str k(key);
  if (PyDict_Check(d.ptr())) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return v ? borrow(v) : py::object();
  }
  py::object v = d.attr("get")(k, borrow(state.missing));
  return v.ptr() == state.missing ? py::object() : v;
}

py::object required(py::handle d, const char* key) {
  py::object v = lookup(d, key);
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
    PyObject* pair = PySequence_Tuple(item.ptr());
    if (pair == nullptr) throw py::error_already_set();
    auto kv = py::reinterpret_steal<py::tuple>(pair);
    if (kv.size() != 2) throw quorlib::ValueError("mapping items must be pairs");
    f(kv[0], kv[1]);
  }
}

// -------------------------------------------------------- record machinery

template <class R>
struct FieldDef {
  const char* name;
  py::object R::*member;
};

// The parts every record shares: attributes, equality of all fields, a
// dataclass-style repr, copy/pickle support and garbage-collector hooks (a
// record may sit in a cycle, for example through its extras).
template <class R>
class RecordClass {
 public:
  static py::class_<R> define(py::module_& m, const char* doc) {
    py::class_<R> cls(m, R::kName, doc, py::custom_type_setup(&setup_gc));
    py::list names;
    for (const auto& f : R::fields()) {
      cls.def_readwrite(f.name, f.member);
      names.append(f.name);
    }
    cls.attr("__match_args__") = py::tuple(names);
    cls.def("__eq__", &equal, py::arg("other"));
    cls.def("__repr__", &repr);
    cls.def(py::pickle(&get_state, &set_state));
    return cls;
  }

  static py::tuple values(const R& r) {
    const auto& fs = R::fields();
    py::tuple t(fs.size());
    for (std::size_t i = 0; i < fs.size(); ++i) t[i] = r.*fs[i].member;
    return t;
  }

 private:
  static py::object equal(py::handle self, py::handle other) {
    // Records of different classes do not compare, as with data classes.
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return borrow(Py_NotImplemented);
    const int eq = PyObject_RichCompareBool(values(self.cast<const R&>()).ptr(),
                                            values(other.cast<const R&>()).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return py::bool_(eq != 0);
  }

  static py::str repr(py::handle self) {
    const int busy = Py_ReprEnter(self.ptr());
    if (busy < 0) throw py::error_already_set();
    if (busy > 0) return py::str("...");
    struct Leave {
      PyObject* p;
      ~Leave() { Py_ReprLeave(p); }
    } leave{self.ptr()};
    const R& r = self.cast<const R&>();
    std::string text = std::string(py::str(self.get_type().attr("__qualname__"))) + "(";
    bool first = true;
    for (const auto& f : R::fields()) {
      if (!first) text += ", ";
      first = false;
      text += f.name;
      text += '=';
      text += R::field_repr(f.name, r.*f.member);
    }
    return py::str(text + ")");
  }

  static py::tuple get_state(const R& r) { return values(r); }

  static R set_state(const py::tuple& t) {
    const auto& fs = R::fields();
    if (t.size() != fs.size()) throw quorlib::ValueError(std::string("invalid state for ") + R::kName);
    R r;
    for (std::size_t i = 0; i < fs.size(); ++i) r.*fs[i].member = t[i];
    return r;
  }

  // The record inside an instance, or nullptr while it is not constructed.
  // Looks at the instance layout only: this runs inside the garbage
  // collector, where nothing may allocate.
  static R* peek(PyObject* self) noexcept {
    auto v_h = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
    if (!v_h || !v_h.holder_constructed()) return nullptr;
    return v_h.template value_ptr<R>();
  }

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (const R* r = peek(self))
      for (const auto& f : R::fields()) Py_VISIT((r->*f.member).ptr());
    return 0;
  }

  static int clear(PyObject* self) {
    if (R* r = peek(self))
      for (const auto& f : R::fields()) r->*f.member = py::none();
    return 0;
  }

  // A collected type must leave the collector before its fields go away.
  static void dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    py::detail::pybind11_object_dealloc(self);
  }

  static void setup_gc(PyHeapTypeObject* heap_type) {
    auto* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &traverse;
    type->tp_clear = &clear;
    type->tp_dealloc = &dealloc;
  }
};

std::string plain_repr(const char*, const py::object& v) { return std::string(py::repr(v)); }

// ------------------------------------------------------- QuantizationInfo

struct QuantizationInfo {
  static constexpr const char* kName = "QuantizationInfo";
  py::object mode, scales, sizes, components, decoder_size, decoder_name, scale;

  static const std::array<FieldDef<QuantizationInfo>, 7>& fields() {
    static const std::array<FieldDef<QuantizationInfo>, 7> f{{
        {"mode", &QuantizationInfo::mode},
        {"scales", &QuantizationInfo::scales},
        {"sizes", &QuantizationInfo::sizes},
        {"components", &QuantizationInfo::components},
        {"decoder_size", &QuantizationInfo::decoder_size},
        {"decoder_name", &QuantizationInfo::decoder_name},
        {"scale", &QuantizationInfo::scale},
    }};
    return f;
  }
  static std::string field_repr(const char* name, const py::object& v) { return plain_repr(name, v); }

  static py::object from_dict(py::handle cls, py::handle d) {
    require_mapping(d);
    py::object mode = to_text(required(d, "mode"));
    auto optional_list = [&](const char* key) {
      py::object v = lookup(d, key);
      return present(v) ? to_list(v) : none();
    };
    py::object scales = optional_list("scales");
    py::object sizes = optional_list("sizes");
    py::object components = optional_list("components");
    py::object v = lookup(d, "decoder_size");
    py::object decoder_size = present(v) ? to_int(v) : none();
    v = lookup(d, "decoder_name");
    py::object decoder_name = present(v) ? v : none();
    v = lookup(d, "scale");
    py::object scale = present(v) ? to_float(v) : none();
    return cls(mode, scales, sizes, components, decoder_size, decoder_name, scale);
  }

  py::dict to_dict() const {
    py::dict out;
    out["mode"] = mode;
    if (!scales.is_none()) out["scales"] = to_list(scales);
    if (!sizes.is_none()) out["sizes"] = to_list(sizes);
    if (!components.is_none()) out["components"] = to_list(components);
    if (!decoder_size.is_none()) out["decoder_size"] = decoder_size;
    if (!decoder_name.is_none()) out["decoder_name"] = decoder_name;
    if (!scale.is_none()) out["scale"] = scale;
    return out;
  }
};

// ----------------------------------------------------------- ResidualInfo

// float(t), or a new list of float(e) for each element when t is a list.
py::object coerce_threshold(py::handle t) {
  if (!PyList_Check(t.ptr())) return to_float(t);
  py::list out;
  for (py::handle e : t) out.append(to_float(e));
  return out;
}

struct ResidualInfo {
  static constexpr const char* kName = "ResidualInfo";
  py::object dtype, threshold, scale, main_codec, outlier_layout, outlier_count, outlier_value_scale,
      outlier_vals_codec, value_mode, band_scales;

  static const std::array<FieldDef<ResidualInfo>, 10>& fields() {
    static const std::array<FieldDef<ResidualInfo>, 10> f{{
        {"dtype", &ResidualInfo::dtype},
        {"threshold", &ResidualInfo::threshold},
        {"scale", &ResidualInfo::scale},
        {"main_codec", &ResidualInfo::main_codec},
        {"outlier_layout", &ResidualInfo::outlier_layout},
        {"outlier_count", &ResidualInfo::outlier_count},
        {"outlier_value_scale", &ResidualInfo::outlier_value_scale},
        {"outlier_vals_codec", &ResidualInfo::outlier_vals_codec},
        {"value_mode", &ResidualInfo::value_mode},
        {"band_scales", &ResidualInfo::band_scales},
    }};
    return f;
  }
  static std::string field_repr(const char* name, const py::object& v) { return plain_repr(name, v); }

  // The writer's standard layout.
  static ResidualInfo defaults() {
    return {py::str("int16"), py::float_(0.005), py::float_(1.0), py::str("zstd"), py::str("chunked_v1"),
            py::int_(0),      py::float_(1.0),   py::str("lzma"), py::str("perframe_int16"), none()};
  }

  static py::object from_dict(py::handle cls, py::handle d) {
    require_mapping(d);
    ResidualInfo r = defaults();
    // A key that is present is converted, even when it holds null.
    auto take = [&](const char* key, py::object& field, py::object (*convert)(py::handle)) {
      py::object v = lookup(d, key);
      if (v) field = convert(v);
    };
    take("dtype", r.dtype, to_text);
    take("threshold", r.threshold, coerce_threshold);
    take("scale", r.scale, to_float);
    take("main_codec", r.main_codec, to_text);
    take("outlier_layout", r.outlier_layout, to_text);
    take("outlier_count", r.outlier_count, to_int);
    take("outlier_value_scale", r.outlier_value_scale, to_float);
    take("outlier_vals_codec", r.outlier_vals_codec, to_text);
    take("value_mode", r.value_mode, to_text);
    py::object bs = lookup(d, "band_scales");
    if (bs && PyList_Check(bs.ptr())) {
      py::list scales;
      for (py::handle e : bs) scales.append(to_float(e));
      r.band_scales = std::move(scales);
    }
    return cls(*RecordClass<ResidualInfo>::values(r));
  }

  py::dict to_dict() const {
    py::dict out;
    for (const auto& f : fields()) {
      const py::object& v = this->*f.member;
      // Lists are copied so that the mapping does not alias the record.
      out[f.name] = PyList_Check(v.ptr()) ? to_list(v) : v;
    }
    return out;
  }
};

// --------------------------------------------------------- TrainTimeRange

struct TrainTimeRange {
  static constexpr const char* kName = "TrainTimeRange";
  py::object start, end, n_frames;

  static const std::array<FieldDef<TrainTimeRange>, 3>& fields() {
    static const std::array<FieldDef<TrainTimeRange>, 3> f{{
        {"start", &TrainTimeRange::start},
        {"end", &TrainTimeRange::end},
        {"n_frames", &TrainTimeRange::n_frames},
    }};
    return f;
  }
  static std::string field_repr(const char* name, const py::object& v) { return plain_repr(name, v); }

  static py::object from_dict(py::handle cls, py::handle d) {
    require_mapping(d);
    py::object start = to_text(required(d, "start"));
    py::object end = to_text(required(d, "end"));
    py::object n_frames = to_int(required(d, "n_frames"));
    return cls(start, end, n_frames);
  }

  py::dict to_dict() const {
    py::dict out;
    out["start"] = start;
    out["end"] = end;
    out["n_frames"] = n_frames;
    return out;
  }
};

// -------------------------------------------------------------- ChunkMeta

struct ChunkMeta {
  static constexpr const char* kName = "ChunkMeta";
  py::object model_config, quantization_info, train_data_range, train_time_range, has_residuals, residual_info,
      extras;

  static const std::array<FieldDef<ChunkMeta>, 7>& fields() {
    static const std::array<FieldDef<ChunkMeta>, 7> f{{
        {"model_config", &ChunkMeta::model_config},
        {"quantization_info", &ChunkMeta::quantization_info},
        {"train_data_range", &ChunkMeta::train_data_range},
        {"train_time_range", &ChunkMeta::train_time_range},
        {"has_residuals", &ChunkMeta::has_residuals},
        {"residual_info", &ChunkMeta::residual_info},
        {"extras", &ChunkMeta::extras},
    }};
    return f;
  }
  static std::string field_repr(const char* name, const py::object& v) { return plain_repr(name, v); }

  static py::object from_dict(py::handle cls, py::handle d) {
    require_mapping(d);
    // The order of the steps fixes which error a mapping with several bad keys raises.
    py::object v = lookup(d, "residual_info");
    py::object residual_info =
        present(v) ? ResidualInfo::from_dict(py::type::of<ResidualInfo>(), v) : none();
    v = lookup(d, "train_time_range");
    py::object train_time_range =
        present(v) ? TrainTimeRange::from_dict(py::type::of<TrainTimeRange>(), v) : none();
    py::dict extras;
    for_each_item(d, [&](py::handle key, py::handle value) {
      const int standard = PySet_Contains(state.standard_keys, key.ptr());
      if (standard < 0) throw py::error_already_set();
      if (!standard) extras[key] = value;
    });
    py::object model_config = to_dict_copy(required(d, "model_config"));
    py::object quantization_info =
        QuantizationInfo::from_dict(py::type::of<QuantizationInfo>(), required(d, "quantization_info"));
    py::object train_data_range = copy_rows(required(d, "train_data_range"));
    v = lookup(d, "has_residuals");
    py::object has_residuals = py::bool_(v && truth(v));
    return cls(model_config, quantization_info, train_data_range, train_time_range, has_residuals, residual_info,
               extras);
  }

  py::dict to_dict() const {
    py::dict out;
    out["model_config"] = to_dict_copy(model_config);
    out["quantization_info"] = quantization_info.attr("to_dict")();
    out["train_data_range"] = copy_rows(train_data_range);
    out["has_residuals"] = has_residuals;
    if (!train_time_range.is_none()) out["train_time_range"] = train_time_range.attr("to_dict")();
    if (!residual_info.is_none()) out["residual_info"] = residual_info.attr("to_dict")();
    // Extras never override a standard key.
    for_each_item(extras, [&](py::handle key, py::handle value) {
      if (!out.contains(key)) out[key] = value;
    });
    return out;
  }
};

// ---------------------------------------------------------- ChunkSections

struct ChunkSections {
  static constexpr const char* kName = "ChunkSections";
  py::object chunk_meta, weights_bytes, mask_bytes, residual_bytes;

  static const std::array<FieldDef<ChunkSections>, 4>& fields() {
    static const std::array<FieldDef<ChunkSections>, 4> f{{
        {"chunk_meta", &ChunkSections::chunk_meta},
        {"weights_bytes", &ChunkSections::weights_bytes},
        {"mask_bytes", &ChunkSections::mask_bytes},
        {"residual_bytes", &ChunkSections::residual_bytes},
    }};
    return f;
  }
  // Sections can be megabytes long: show their sizes, not their bytes.
  static std::string field_repr(const char* name, const py::object& v) {
    if (PyBytes_Check(v.ptr())) return "<" + std::to_string(PyBytes_GET_SIZE(v.ptr())) + " bytes>";
    return plain_repr(name, v);
  }
};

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
  py::object meta = ChunkMeta::from_dict(py::type::of<ChunkMeta>(), pyglue::from_json(head.meta));
  const bool with_residual = truth(meta.attr("has_residuals"));
  const fmt::ChunkBlobSections s = fmt::split_chunk_sections(bytes, head.end, with_residual);
  return py::cast(ChunkSections{meta, pyglue::to_bytes(s.weights), pyglue::to_bytes(s.mask),
                                pyglue::to_bytes(s.residual)});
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

std::int64_t index_value(py::handle v, const std::string& what) {
  if (!PyIndex_Check(v.ptr()))
    throw quorlib::TypeError(what + " must be an integer, not " + pyglue::type_name(v));
  py::object i = steal(PyNumber_Index(v.ptr()));
  const long long n = PyLong_AsLongLong(i.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

py::str encode_chunk_filename(py::handle chunk_id, py::handle axes, py::handle width) {
  require_list(chunk_id, "chunk_id");
  require_list(axes, "axes");
  const std::int64_t w = index_value(width, "width");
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
      ids[i] = index_value(PyList_GET_ITEM(chunk_id.ptr(), static_cast<Py_ssize_t>(i)),
                           "chunk_id[" + std::to_string(i) + "]");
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
  for (const auto& d : name.digits) indices.append(steal(PyLong_FromString(d.c_str(), nullptr, 10)));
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

template <class R>
void add_classmethod(py::class_<R>& cls, const char* name, py::object (*fn)(py::handle, py::handle),
                     const char* doc) {
  py::cpp_function f(fn, py::name(name), py::arg("cls"), py::arg("d"), doc);
  cls.attr(name) = steal(PyClassMethod_New(f.ptr()));
}

}  // namespace

PYBIND11_MODULE(chunk_codec, m) {
  m.doc() = "Chunk records, the chunk blob layout and chunk entry names.";
  pyglue::install_error_translation(m);

  state.mapping_abc = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
  state.missing = py::module_::import("builtins").attr("object")().release().ptr();
  state.standard_keys = steal(PyFrozenSet_New(py::make_tuple("model_config", "quantization_info",
                                                             "train_data_range", "train_time_range",
                                                             "has_residuals", "residual_info")
                                                  .ptr()))
                            .release()
                            .ptr();
  state.module_dict = borrow(PyModule_GetDict(m.ptr())).release().ptr();
  py::object missing = borrow(state.missing);
  py::object nothing = py::none();

  // QuantizationInfo
  auto qi = RecordClass<QuantizationInfo>::define(m, "Recipe for dequantising a chunk's weights section.");
  qi.def(py::init([](py::object mode, py::object scales, py::object sizes, py::object components,
                     py::object decoder_size, py::object decoder_name, py::object scale) {
           return QuantizationInfo{mode, scales, sizes, components, decoder_size, decoder_name, scale};
         }),
         py::arg("mode"), py::arg("scales") = nothing, py::arg("sizes") = nothing, py::arg("components") = nothing,
         py::arg("decoder_size") = nothing, py::arg("decoder_name") = nothing, py::arg("scale") = nothing);
  add_classmethod(qi, "from_dict", &QuantizationInfo::from_dict,
                  "Builds the record from a mapping: \"mode\" is required, other keys are ignored.");
  qi.def("to_dict", &QuantizationInfo::to_dict, "A new mapping: \"mode\", then each field that is not None.");

  // ResidualInfo
  auto ri = RecordClass<ResidualInfo>::define(m, "Recipe for decoding a chunk's residual section.");
  {
    const ResidualInfo d = ResidualInfo::defaults();
    ri.def(py::init([](py::object dtype, py::object threshold, py::object scale, py::object main_codec,
                       py::object outlier_layout, py::object outlier_count, py::object outlier_value_scale,
                       py::object outlier_vals_codec, py::object value_mode, py::object band_scales) {
             return ResidualInfo{dtype,         threshold,           scale,
                                 main_codec,    outlier_layout,      outlier_count,
                                 outlier_value_scale, outlier_vals_codec, value_mode,
                                 band_scales};
           }),
           py::arg("dtype") = d.dtype, py::arg("threshold") = d.threshold, py::arg("scale") = d.scale,
           py::arg("main_codec") = d.main_codec, py::arg("outlier_layout") = d.outlier_layout,
           py::arg("outlier_count") = d.outlier_count, py::arg("outlier_value_scale") = d.outlier_value_scale,
           py::arg("outlier_vals_codec") = d.outlier_vals_codec, py::arg("value_mode") = d.value_mode,
           py::arg("band_scales") = d.band_scales);
  }
  add_classmethod(ri, "from_dict", &ResidualInfo::from_dict,
                  "Builds the record from a mapping; missing keys take the defaults.");
  ri.def("to_dict", &ResidualInfo::to_dict, "A new mapping of all ten fields.");

  // TrainTimeRange
  auto ttr = RecordClass<TrainTimeRange>::define(m, "The time window a chunk's temporal encoding was trained on.");
  ttr.def(py::init([](py::object start, py::object end, py::object n_frames) {
            return TrainTimeRange{start, end, n_frames};
          }),
          py::arg("start"), py::arg("end"), py::arg("n_frames"));
  add_classmethod(ttr, "from_dict", &TrainTimeRange::from_dict,
                  "Builds the record from a mapping with \"start\", \"end\" and \"n_frames\".");
  ttr.def("to_dict", &TrainTimeRange::to_dict, "A new mapping of start, end and n_frames.");

  // ChunkMeta
  auto cm = RecordClass<ChunkMeta>::define(m, "The metadata at the head of a chunk blob.");
  cm.def(py::init([missing](py::object model_config, py::object quantization_info, py::object train_data_range,
                            py::object train_time_range, py::object has_residuals, py::object residual_info,
                            py::object extras) {
           if (extras.is(missing)) extras = py::dict();
           return ChunkMeta{model_config,  quantization_info, train_data_range, train_time_range,
                            has_residuals, residual_info,     extras};
         }),
         py::arg("model_config"), py::arg("quantization_info"), py::arg("train_data_range"),
         py::arg("train_time_range") = nothing, py::arg("has_residuals") = py::bool_(false),
         py::arg("residual_info") = nothing, py::arg_v("extras", missing, "<factory>"));
  add_classmethod(cm, "from_dict", &ChunkMeta::from_dict,
                  "Builds the record from a chunk metadata mapping; unknown keys go to extras.");
  cm.def("to_dict", &ChunkMeta::to_dict,
         "A new mapping: the standard keys, then the extras that do not shadow one.");

  // ChunkSections
  auto cs = RecordClass<ChunkSections>::define(m, "A split chunk blob: its metadata and its three sections.");
  cs.def(py::init([](py::object chunk_meta, py::object weights_bytes, py::object mask_bytes,
                     py::object residual_bytes) {
           return ChunkSections{chunk_meta, weights_bytes, mask_bytes, residual_bytes};
         }),
         py::arg("chunk_meta"), py::arg("weights_bytes"), py::arg("mask_bytes"), py::arg("residual_bytes") = py::bytes());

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
