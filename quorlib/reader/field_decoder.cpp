// quorlib.reader.field_decoder: evaluation of stored neural fields through the
// native extension quorlib._native.
//
//   HAS_NATIVE, NativeCapabilityError, validate_native_config,
//   list_wgpu_adapters          the native profile and the adapter list
//   NativeWgpuDecoderPool       a bounded set of device-resident WGPU decoders
//                               shared by many readers (LRU take-over)
//   _upload_native_weights      packed upload with float32 fallback
//   FieldDecoder                one chunk's decoder on "cpu", "wgpu" or
//                               "cuda", pooled or private, with the silent
//                               switch from WGPU to the CPU
//
// Everything here is interface logic over Python objects: the native decoders
// are duck-typed and looked up on the extension module when they are built
// (so a test may place doubles there), pools and reload callbacks are
// arbitrary Python objects. The numerical work happens inside the native
// decoders, which release the GIL themselves. The pool's lock is a Python
// threading.RLock, whose acquire waits with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "decoder/native_config.hpp"
#include "common/fork_safe_mutex.hpp"
#include "json/json.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"

namespace py = pybind11;
namespace dec = quorlib::decoder;

namespace {

// ------------------------------------------------------------ module state
//
// Filled once while the module loads and kept for the life of the process.

struct ModuleState {
  PyObject* module = nullptr;              // this module: HAS_NATIVE and _native are read at call time
  PyObject* packed_weights_type = nullptr; // quorlib.reader.weight_packing.PackedWeights
  PyObject* capability_error = nullptr;    // NativeCapabilityError
  PyObject* ascontiguousarray = nullptr;   // numpy.ascontiguousarray
  PyObject* asarray = nullptr;             // numpy.asarray
  PyObject* float32 = nullptr;
  PyObject* uint32 = nullptr;
  PyObject* rlock = nullptr;               // threading.RLock
};
ModuleState state;

py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
py::object steal(PyObject* p) {
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

bool truth(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

bool equal(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object to_int(py::handle v) { return steal(PyNumber_Long(v.ptr())); }
py::object to_bool(py::handle v) { return py::bool_(truth(v)); }
py::str text_of(py::handle v) { return steal(PyObject_Str(v.ptr())); }

// getattr(obj, name, fallback): only AttributeError selects the fallback.
py::object attr_or(py::handle obj, const char* name, py::object fallback) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v != nullptr) return steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return fallback;
}

bool has_attr(py::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v != nullptr) {
    Py_DECREF(v);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

py::object module_attr(const char* name) { return py::getattr(borrow(state.module), name); }
bool has_native() { return truth(module_attr("HAS_NATIVE")); }
py::object native_module() { return module_attr("_native"); }
// A decoder class of the extension, looked up when it is needed.
py::object native_class(const char* name) { return py::getattr(native_module(), name); }

bool is_packed(py::handle v) {
  const int r = PyObject_IsInstance(v.ptr(), state.packed_weights_type);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// numpy.ascontiguousarray(v, dtype=...): no copy when v already has that form.
py::object contiguous(py::handle v, PyObject* dtype) {
  return borrow(state.ascontiguousarray)(v, py::arg("dtype") = borrow(dtype));
}
py::object f32(py::handle v) { return contiguous(v, state.float32); }
py::object as_array(py::handle v) { return borrow(state.asarray)(v); }

[[noreturn]] void raise_capability_error(const std::string& message) {
  PyErr_SetString(state.capability_error, message.c_str());
  throw py::error_already_set();
}

// Raises the given exception object again, as `raise error` does.
[[noreturn]] void reraise(py::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// Errors a device failure may raise; interrupts and exit requests are not among them.
bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Number parameters: any number, truncated (integers) or as a float; anything
// else is a type error naming the parameter.
bool is_number(py::handle v) {
  return PyNumber_Check(v.ptr()) && !PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr()) &&
         !PyByteArray_Check(v.ptr());
}
py::object int_param(py::handle v, const char* name) {
  if (!is_number(v)) throw quorlib::TypeError(std::string(name) + " must be a number, not " + pyglue::type_name(v));
  return to_int(v);
}
py::object float_param(py::handle v, const char* name) {
  if (!is_number(v)) throw quorlib::TypeError(std::string(name) + " must be a number, not " + pyglue::type_name(v));
  return steal(PyNumber_Float(v.ptr()));
}
py::object text_param(py::handle v, const char* name) {
  if (!PyUnicode_Check(v.ptr()))
    throw quorlib::TypeError(std::string(name) + " must be str, not " + pyglue::type_name(v));
  return borrow(v.ptr());
}

// Holds a Python lock (anything with acquire and release) for a scope. The
// lock's acquire waits with the GIL released.
class LockHold {
 public:
  explicit LockHold(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~LockHold() {
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r == nullptr) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(r);
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  py::object lock_;
};

// ------------------------------------------------------------ native profile

void validate_native_config(py::handle model_config) {
  if (!PyDict_Check(model_config.ptr()))
    throw quorlib::TypeError("model_config must be a dict, not " + pyglue::type_name(model_config));
  py::dict c = py::reinterpret_borrow<py::dict>(model_config);
  const auto get = [&](const char* key) -> py::object {
    PyObject* v = PyDict_GetItemString(c.ptr(), key);
    return v ? borrow(v) : py::object();
  };
  dec::NativeProfile p;
  if (py::object v = get("type")) {
    p.type = pyglue::utf8(text_of(v));
    p.type_quoted = pyglue::py_repr(p.type);
  }
  if (py::object v = get("spatial_dims")) {
    py::object i = to_int(v);
    p.spatial_dims = equal(i, py::int_(2)) ? 2 : -1;
    p.spatial_dims_text = pyglue::utf8(text_of(i));
  }
  if (py::object v = get("norm_mode"); v && !v.is_none()) {
    p.norm_mode = equal(to_int(v), py::int_(3)) ? 3 : -1;
    p.norm_mode_text = pyglue::utf8(text_of(v));
  }
  if (py::object v = get("enable_deformation")) p.deformation = truth(v);
  if (py::object v = get("temporal_mode")) {
    p.temporal_mode = pyglue::utf8(text_of(v));
    p.temporal_mode_quoted = pyglue::py_repr(p.temporal_mode);
  }
  const std::vector<std::string> issues = dec::native_profile_issues(p);
  if (!issues.empty()) raise_capability_error(dec::native_profile_message(issues));
}

py::object list_wgpu_adapters() {
  if (!has_native()) return py::list();
  py::object native = native_module();
  if (!has_attr(native, "wgpu_adapters_json")) return py::list();
  py::object text = native.attr("wgpu_adapters_json")();
  return pyglue::from_json(quorlib::json::loads(pyglue::utf8(text_of(text))));
}

// ------------------------------------------------------------ weight upload

// (weight count, packed form used, bytes sent).
py::tuple upload_native_weights(py::handle decoder, py::object values) {
  if (is_packed(values)) {
    if (has_attr(decoder, "load_weight_packing")) {
      try {
        py::object raw = values.attr("raw");
        py::object count = decoder.attr("load_weight_packing")(raw, values.attr("recipe"));
        return py::make_tuple(to_int(count), true, py::int_(PyObject_Length(raw.ptr())));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_ValueError)) throw;
      }
    }
    values = values.attr("decode")();
  }
  py::object array = f32(values);
  py::object count = decoder.attr("load_weights")(array);
  return py::make_tuple(to_int(count), false, array.attr("nbytes"));
}

// ------------------------------------------------------------ decoder pool

struct WgpuDecoderSlot {
  py::object config_json;
  py::object decoder;
  py::object owner_key = py::none();
  std::int64_t last_used = 0;
  py::object weight_count = py::int_(0);
  py::object weight_bytes = py::int_(0);
};

class WgpuDecoderPool {
 public:
  explicit WgpuDecoderPool(py::handle max_slots) {
    py::object n = int_param(max_slots, "max_slots");
    if (!truth(steal(PyObject_RichCompare(n.ptr(), py::int_(0).ptr(), Py_GT))))
      throw quorlib::ValueError("max_slots must be positive");
    if (!has_native()) throw quorlib::RuntimeError("shared WGPU decoder pools require the quorlib._native extension");
    max_slots_ = n;
    lock_ = borrow(state.rlock)();
  }

  py::object max_slots() const { return max_slots_; }
  const py::list& slots() const { return slots_; }
  // The pool's lock. A child process created by fork gets a new one on first
  // use, since the inherited lock may be held by a thread that is gone there.
  // Under the GIL, so two threads of the child cannot both replace it.
  const py::object& lock() {
    const std::uint64_t now = quorlib::threads::fork_generation();
    if (lock_generation_ != now) {
      lock_ = borrow(state.rlock)();
      lock_generation_ = now;
    }
    return lock_;
  }
  std::int64_t clock() const { return clock_; }
  std::int64_t next_owner() const { return next_owner_; }
  std::int64_t hits() const { return hits_; }
  std::int64_t uploads() const { return uploads_; }
  std::int64_t quantized_uploads() const { return quantized_uploads_; }
  std::int64_t quantized_fallbacks() const { return quantized_fallbacks_; }
  const py::object& uploaded_bytes() const { return uploaded_bytes_; }
  std::int64_t evictions() const { return evictions_; }
  std::int64_t decoder_rebuilds() const { return decoder_rebuilds_; }

  std::int64_t new_owner() {
    LockHold hold(lock());
    return ++next_owner_;
  }

  void touch(py::handle slot_obj) {
    WgpuDecoderSlot& slot = slot_obj.cast<WgpuDecoderSlot&>();
    slot.last_used = ++clock_;
  }

  // The caller holds lock_.
  py::object acquire_slot(py::handle owner_key, py::handle config_json_arg, py::handle weights) {
    py::object config_json = text_param(config_json_arg, "config_json");
    for (py::handle s : slots_) {
      WgpuDecoderSlot& slot = s.cast<WgpuDecoderSlot&>();
      if (equal(slot.owner_key, owner_key) && equal(slot.config_json, config_json)) {
        ++hits_;
        touch(s);
        return borrow(s.ptr());
      }
    }
    py::object slot_obj;
    if (py::len(slots_) < max_slots_count()) {
      py::object decoder = native_class("NativeWgpuDecoder")(config_json);
      slot_obj = py::cast(WgpuDecoderSlot{config_json, decoder});
      slots_.append(slot_obj);
      ++decoder_rebuilds_;
    } else {
      // The least recently used slot; the first created among equals.
      for (py::handle s : slots_)
        if (!slot_obj || s.cast<WgpuDecoderSlot&>().last_used < slot_obj.cast<WgpuDecoderSlot&>().last_used)
          slot_obj = borrow(s.ptr());
      WgpuDecoderSlot& slot = slot_obj.cast<WgpuDecoderSlot&>();
      if (!slot.owner_key.is_none()) ++evictions_;
      if (!equal(slot.config_json, config_json)) {
        py::object decoder = native_class("NativeWgpuDecoder")(config_json);
        slot.decoder = decoder;
        slot.config_json = config_json;
        ++decoder_rebuilds_;
      }
    }
    WgpuDecoderSlot& slot = slot_obj.cast<WgpuDecoderSlot&>();
    slot.owner_key = py::none();
    py::object value = PyCallable_Check(weights.ptr()) ? borrow(weights.ptr())() : borrow(weights.ptr());
    if (!is_packed(value)) value = f32(value);
    py::tuple result = upload_native_weights(slot.decoder, value);
    if (truth(result[1])) ++quantized_uploads_;
    else if (is_packed(value)) ++quantized_fallbacks_;
    uploaded_bytes_ = steal(PyNumber_Add(uploaded_bytes_.ptr(), to_int(result[2]).ptr()));
    slot.owner_key = borrow(owner_key.ptr());
    slot.weight_count = py::object(result[0]);
    slot.weight_bytes = to_int(value.attr("nbytes"));
    ++uploads_;
    touch(slot_obj);
    return slot_obj;
  }

  py::dict prepare(py::handle owner_key, py::handle config_json, py::handle weights) {
    LockHold hold(lock());
    py::object slot_obj = acquire_slot(owner_key, config_json, weights);
    const WgpuDecoderSlot& slot = slot_obj.cast<WgpuDecoderSlot&>();
    py::dict out;
    out["loaded"] = slot.weight_count;
    out["adapter_name"] = attr_or(slot.decoder, "adapter_name", py::str("WGPU"));
    out["weight_buffer_count"] = to_int(attr_or(slot.decoder, "weight_buffer_count", py::int_(0)));
    return out;
  }

  py::object forward(py::handle owner_key, py::handle config_json, py::handle weights, py::handle coords) {
    LockHold hold(lock());
    py::object slot_obj = acquire_slot(owner_key, config_json, weights);
    return as_array(slot_obj.cast<WgpuDecoderSlot&>().decoder.attr("forward")(coords));
  }

  py::object forward_window(py::handle owner_key, py::handle config_json, py::handle weights, py::handle off_c,
                            py::handle off_r, py::handle div_w, py::handle div_h, py::handle width, py::handle n,
                            py::handle t_val) {
    py::object a = int_param(off_c, "off_c"), b = int_param(off_r, "off_r");
    py::object c = float_param(div_w, "divW"), d = float_param(div_h, "divH");
    py::object e = int_param(width, "width"), f = int_param(n, "n"), g = float_param(t_val, "t_val");
    LockHold hold(lock());
    py::object slot_obj = acquire_slot(owner_key, config_json, weights);
    return as_array(slot_obj.cast<WgpuDecoderSlot&>().decoder.attr("forward_window")(a, b, c, d, e, f, g));
  }

  py::dict owner_info(py::handle owner_key) {
    LockHold hold(lock());
    py::dict out;
    for (py::handle s : slots_) {
      const WgpuDecoderSlot& slot = s.cast<WgpuDecoderSlot&>();
      if (!equal(slot.owner_key, owner_key)) continue;
      const py::object& d = slot.decoder;
      out["resident"] = true;
      out["adapter_name"] = attr_or(d, "adapter_name", py::str("WGPU"));
      out["weight_buffer_count"] = to_int(attr_or(d, "weight_buffer_count", py::int_(0)));
      out["cache_allocation_count"] = to_int(attr_or(d, "cache_allocation_count", py::int_(0)));
      out["cooperative_decode_enabled"] = to_bool(attr_or(d, "cooperative_decode_enabled", py::bool_(false)));
      out["fused_decode_enabled"] = to_bool(attr_or(d, "fused_decode_enabled", py::bool_(false)));
      out["fused_decode_min_batch"] = to_int(attr_or(d, "fused_decode_min_batch", py::int_(0)));
      return out;
    }
    out["resident"] = false;
    return out;
  }

  py::dict cache_info() {
    LockHold hold(lock());
    py::object resident = py::int_(0);
    for (py::handle s : slots_)
      resident = steal(PyNumber_Add(resident.ptr(), s.cast<WgpuDecoderSlot&>().weight_bytes.ptr()));
    py::dict out;
    out["slots"] = py::len(slots_);
    out["max_slots"] = max_slots_;
    out["hits"] = hits_;
    out["uploads"] = uploads_;
    out["quantized_uploads"] = quantized_uploads_;
    out["quantized_fallbacks"] = quantized_fallbacks_;
    out["uploaded_bytes"] = uploaded_bytes_;
    out["evictions"] = evictions_;
    out["decoder_rebuilds"] = decoder_rebuilds_;
    out["resident_weight_bytes"] = resident;
    return out;
  }

  std::size_t clear() {
    LockHold hold(lock());
    const std::size_t n = py::len(slots_);
    if (PyList_SetSlice(slots_.ptr(), 0, static_cast<Py_ssize_t>(n), nullptr) < 0) throw py::error_already_set();
    return n;
  }

 private:
  std::size_t max_slots_count() const {
    const unsigned long long n = PyLong_AsUnsignedLongLong(max_slots_.ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return static_cast<std::size_t>(-1);  // more slots than can ever exist
    }
    return static_cast<std::size_t>(n);
  }

  py::object max_slots_;
  py::list slots_;
  py::object lock_;
  std::uint64_t lock_generation_ = quorlib::threads::fork_generation();
  std::int64_t clock_ = 0;
  std::int64_t next_owner_ = 0;
  std::int64_t hits_ = 0;
  std::int64_t uploads_ = 0;
  std::int64_t quantized_uploads_ = 0;
  std::int64_t quantized_fallbacks_ = 0;
  py::object uploaded_bytes_ = py::int_(0);
  std::int64_t evictions_ = 0;
  std::int64_t decoder_rebuilds_ = 0;
};

// ------------------------------------------------------------ field decoder

struct FieldDecoderState {
  py::object config_json;
  py::object requested_device;
  py::object weights = py::none();
  py::object weight_loader = py::none();
  py::object cpu_decoder = py::none();
  py::object decoder_pool = py::none();
  py::object pool_owner = py::none();
  py::object pool_generation = py::int_(0);
  py::object fallback_reason = py::none();
  py::object decoder = py::none();
  py::object device;
  py::object last_device;
  py::object out_dim = py::int_(0);
  py::object decoder_in_dim = py::int_(0);
  py::object adapter_name = py::str("CPU");
};

using Self = py::object;  // the Python FieldDecoder instance

FieldDecoderState& st(const Self& self) { return self.cast<FieldDecoderState&>(); }

bool is_text(const py::object& v, const char* text) {
  return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

bool pooled(const FieldDecoderState& d) { return !d.decoder_pool.is_none() && is_text(d.device, "wgpu"); }

py::object make_cpu_decoder(const FieldDecoderState& d) { return native_class("FieldDecoder")(d.config_json); }

void set_decoder(FieldDecoderState& d, py::object decoder, const char* device) {
  d.decoder = decoder;
  d.device = py::str(device);
  d.last_device = py::str(device);
  d.out_dim = to_int(decoder.attr("output_dim"));
  d.decoder_in_dim = to_int(decoder.attr("decoder_in_dim"));
  d.adapter_name = attr_or(decoder, "adapter_name", py::str("CPU"));
}

py::object owner_key(const FieldDecoderState& d) { return py::make_tuple(d.pool_owner, d.pool_generation); }

py::object pool_weights(const FieldDecoderState& d) {
  if (!d.weights.is_none()) return d.weights;
  if (!d.weight_loader.is_none()) return d.weight_loader();
  throw quorlib::RuntimeError("shared WGPU decoder weights are unavailable");
}

py::object pool_info(const FieldDecoderState& d) {
  if (!pooled(d)) return py::dict();
  return d.decoder_pool.attr("owner_info")(owner_key(d));
}

// A private copy when copy_fallback asks for one and the weights are an array;
// the weights themselves otherwise (a PackedWeights is never copied).
py::object kept_weights(const py::object& values, bool copy_fallback) {
  if (copy_fallback && !is_packed(values)) return values.attr("copy")();
  return values;
}

// Switches a WGPU instance to the CPU after a failed query, or raises error.
void retry_on_cpu(const Self& self, py::handle error) {
  FieldDecoderState& d = st(self);
  if (!is_text(d.requested_device, "wgpu") || !is_text(d.device, "wgpu")) reraise(error);
  if (d.weights.is_none() && d.weight_loader.is_none()) reraise(error);
  d.fallback_reason = text_of(error);
  py::object cpu = make_cpu_decoder(d);
  set_decoder(d, cpu, "cpu");
  upload_native_weights(cpu, pool_weights(d));
  d.weights = py::none();
  d.weight_loader = py::none();
  d.cpu_decoder = cpu;
}

void init_field_decoder(FieldDecoderState& d, py::handle model_config, py::handle device, py::handle decoder_pool) {
  if (!PyDict_Check(model_config.ptr()))
    throw quorlib::TypeError("model_config must be a dict, not " + pyglue::type_name(model_config));
  if (!PyUnicode_Check(device.ptr()))
    throw quorlib::TypeError("device must be str, not " + pyglue::type_name(device));
  validate_native_config(model_config);
  const std::string dev = pyglue::utf8(device);
  if (dev != "cpu" && dev != "wgpu" && dev != "cuda")
    throw quorlib::ValueError("native device must be 'cpu', 'wgpu', or 'cuda'");
  if (!has_native())
    throw quorlib::RuntimeError(
        "Native decoding requires a build of quorlib that includes the built-in native extension quorlib._native.");
  d.config_json = pyglue::to_str(quorlib::json::dumps(pyglue::to_json(model_config),
                                                      quorlib::json::DumpOptions::compact(true)));
  d.requested_device = py::str(dev);
  d.decoder_pool = borrow(decoder_pool.ptr());
  if (!d.decoder_pool.is_none() && dev != "wgpu")
    throw quorlib::ValueError("decoder_pool is only valid for device='wgpu'");
  if (dev == "cpu") {
    set_decoder(d, make_cpu_decoder(d), "cpu");
  } else if (dev == "cuda") {
    set_decoder(d, native_class("NativeCudaDecoder")(d.config_json), "cuda");
  } else if (!d.decoder_pool.is_none()) {
    // Pooled: no device work until weights are loaded; the dimensions come
    // from a CPU decoder of the same configuration.
    py::object probe = make_cpu_decoder(d);
    d.out_dim = to_int(probe.attr("output_dim"));
    d.decoder_in_dim = to_int(probe.attr("decoder_in_dim"));
    d.decoder = py::none();
    d.device = py::str("wgpu");
    d.last_device = py::str("wgpu");
    d.adapter_name = py::str("Shared WGPU decoder pool");
    d.pool_owner = d.decoder_pool.attr("new_owner")();
  } else {
    py::object wgpu;
    try {
      wgpu = native_class("NativeWgpuDecoder")(d.config_json);
      set_decoder(d, wgpu, "wgpu");
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      d.fallback_reason = text_of(e.value());
      set_decoder(d, make_cpu_decoder(d), "cpu");
    }
  }
}

py::object load_weights(const Self& self, py::handle flat, py::handle copy_fallback_arg, py::handle reload_callback) {
  FieldDecoderState& d = st(self);
  const bool copy_fallback = truth(copy_fallback_arg);
  py::object values = is_packed(flat) ? borrow(flat.ptr()) : f32(flat);
  if (pooled(d)) {
    d.weights = kept_weights(values, copy_fallback);
    d.pool_generation = steal(PyNumber_Add(d.pool_generation.ptr(), py::int_(1).ptr()));
    try {
      py::object info = d.decoder_pool.attr("prepare")(owner_key(d), d.config_json, d.weights);
      py::object adapter = text_of(info["adapter_name"]);
      py::object loaded = to_int(info["loaded"]);
      d.adapter_name = adapter;
      if (!reload_callback.is_none()) {
        d.weight_loader = borrow(reload_callback.ptr());
        d.weights = py::none();
      }
      return loaded;
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      d.fallback_reason = text_of(e.value());
      py::object cpu = make_cpu_decoder(d);
      set_decoder(d, cpu, "cpu");
      py::tuple result = upload_native_weights(cpu, d.weights);
      d.weights = py::none();
      d.cpu_decoder = cpu;
      return py::object(result[0]);
    }
  }
  py::object count;
  try {
    count = upload_native_weights(d.decoder, values)[0];
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e) || !is_text(d.requested_device, "wgpu") || !is_text(d.device, "wgpu")) throw;
    d.fallback_reason = text_of(e.value());
    set_decoder(d, make_cpu_decoder(d), "cpu");
    count = upload_native_weights(d.decoder, values)[0];
  }
  if (is_text(d.requested_device, "wgpu")) {
    d.weights = kept_weights(values, copy_fallback);
    d.cpu_decoder = is_text(d.device, "cpu") ? d.decoder : py::none();
  }
  return count;
}

py::object decoder_for_query(FieldDecoderState& d) {
  d.last_device = d.device;
  return d.decoder;
}

py::object forward(const Self& self, py::handle coords) {
  FieldDecoderState& d = st(self);
  py::object values = f32(coords);
  if (pooled(d)) {
    d.last_device = py::str("wgpu");
    try {
      return d.decoder_pool.attr("forward")(owner_key(d), d.config_json, self.attr("_pool_weights"), values);
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      retry_on_cpu(self, e.value());
      return as_array(d.decoder.attr("forward")(values));
    }
  }
  py::object decoder = decoder_for_query(d);
  try {
    return as_array(decoder.attr("forward")(values));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    retry_on_cpu(self, e.value());
    return as_array(d.decoder.attr("forward")(values));
  }
}

py::object forward_window(const Self& self, py::handle off_c, py::handle off_r, py::handle div_w, py::handle div_h,
                          py::handle width, py::handle n, py::handle t_val) {
  FieldDecoderState& d = st(self);
  const py::object a = int_param(off_c, "off_c"), b = int_param(off_r, "off_r");
  const py::object c = float_param(div_w, "divW"), e = float_param(div_h, "divH");
  const py::object w = int_param(width, "width"), k = int_param(n, "n"), t = float_param(t_val, "t_val");
  if (pooled(d)) {
    d.last_device = py::str("wgpu");
    try {
      return d.decoder_pool.attr("forward_window")(owner_key(d), d.config_json, self.attr("_pool_weights"), a, b, c,
                                                   e, w, k, t);
    } catch (py::error_already_set& err) {
      if (!is_ordinary(err)) throw;
      retry_on_cpu(self, err.value());
      return as_array(d.decoder.attr("forward_window")(a, b, c, e, w, k, t));
    }
  }
  py::object decoder = decoder_for_query(d);
  try {
    return as_array(decoder.attr("forward_window")(a, b, c, e, w, k, t));
  } catch (py::error_already_set& err) {
    if (!is_ordinary(err)) throw;
    retry_on_cpu(self, err.value());
    return as_array(d.decoder.attr("forward_window")(a, b, c, e, w, k, t));
  }
}

py::object forward_area(const Self& self, py::handle coords, py::handle layout, py::handle areas,
                        py::handle corrections) {
  FieldDecoderState& d = st(self);
  py::object c = f32(coords);
  py::object l = contiguous(layout, state.uint32);
  py::object a = f32(areas);
  py::object k = f32(corrections).attr("reshape")(-1);
  if (pooled(d)) {
    LockHold hold(d.decoder_pool.attr("_lock"));
    py::object slot = d.decoder_pool.attr("_acquire_slot")(owner_key(d), d.config_json, self.attr("_pool_weights"));
    return as_array(slot.attr("decoder").attr("forward_area")(c, l, a, k));
  }
  if (!is_text(d.device, "wgpu")) raise_capability_error("GPU area reduction is unavailable");
  return as_array(d.decoder.attr("forward_area")(c, l, a, k));
}

py::object area_query_limit(const Self& self) {
  FieldDecoderState& d = st(self);
  if (pooled(d)) {
    LockHold hold(d.decoder_pool.attr("_lock"));
    py::object slot = d.decoder_pool.attr("_acquire_slot")(owner_key(d), d.config_json, self.attr("_pool_weights"));
    py::object limit = attr_or(slot.attr("decoder"), "area_query_limit", py::none());
    return limit.is_none() ? py::int_(0) : to_int(limit);
  }
  if (!is_text(d.device, "wgpu")) return py::int_(0);
  return to_int(attr_or(d.decoder, "area_query_limit", py::int_(0)));
}

// A counter or flag: from the pool's owner_info while pooled (never
// uploading), else from the own decoder; the default when missing.
py::object decoder_counter(const Self& self, const char* name, bool flag) {
  FieldDecoderState& d = st(self);
  py::object fallback = flag ? py::object(py::bool_(false)) : py::object(py::int_(0));
  py::object value;
  if (pooled(d)) {
    value = pool_info(d).attr("get")(py::str(name), fallback);
  } else {
    value = attr_or(d.decoder, name, fallback);
  }
  return flag ? to_bool(value) : to_int(value);
}

}  // namespace

PYBIND11_MODULE(field_decoder, m) {
  pyglue::install_error_translation(m);
  m.doc() = "Evaluation of stored neural fields through the native extension, with a shared WGPU decoder pool.";

  state.module = m.ptr();
  Py_INCREF(state.module);
  py::module_ numpy = py::module_::import("numpy");
  state.ascontiguousarray = py::object(numpy.attr("ascontiguousarray")).release().ptr();
  state.asarray = py::object(numpy.attr("asarray")).release().ptr();
  state.float32 = py::object(numpy.attr("float32")).release().ptr();
  state.uint32 = py::object(numpy.attr("uint32")).release().ptr();
  state.rlock = py::object(py::module_::import("threading").attr("RLock")).release().ptr();
  py::object packed = py::module_::import("quorlib.reader.weight_packing").attr("PackedWeights");
  m.attr("PackedWeights") = packed;
  state.packed_weights_type = packed.release().ptr();

  state.capability_error =
      PyErr_NewExceptionWithDoc("quorlib.reader.field_decoder.NativeCapabilityError",
                                "Raised when a model layout is outside the Native V1 profile.", PyExc_ValueError,
                                nullptr);
  if (state.capability_error == nullptr) throw py::error_already_set();
  m.attr("NativeCapabilityError") = borrow(state.capability_error);

  // HAS_NATIVE: whether the extension imports. Only an import error counts as
  // "missing"; any other error fails loading this module.
  try {
    m.attr("_native") = py::module_::import("quorlib._native");
    m.attr("HAS_NATIVE") = true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("_native") = py::none();
    m.attr("HAS_NATIVE") = false;
  }

  m.def("validate_native_config", &validate_native_config, py::arg("model_config"),
        "Reject layouts that Native cannot interpret without changing semantics.");
  m.def("list_wgpu_adapters", &list_wgpu_adapters, "Return WGPU adapters and their relevant storage-buffer limits.");
  m.def("_upload_native_weights", &upload_native_weights, py::arg("decoder"), py::arg("values"),
        "Upload packed weights when supported; retain float/CPU fallback.");

  py::class_<WgpuDecoderSlot>(m, "_WgpuDecoderSlot", py::dynamic_attr(),
                              "One reusable device-resident decoder owned by a shared pool.")
      .def(py::init([](py::handle config_json, py::object decoder) {
             return WgpuDecoderSlot{text_param(config_json, "config_json"), std::move(decoder)};
           }),
           py::arg("config_json"), py::arg("decoder"))
      .def_readwrite("config_json", &WgpuDecoderSlot::config_json)
      .def_readwrite("decoder", &WgpuDecoderSlot::decoder)
      .def_readwrite("owner_key", &WgpuDecoderSlot::owner_key)
      .def_readwrite("last_used", &WgpuDecoderSlot::last_used)
      .def_readwrite("weight_count", &WgpuDecoderSlot::weight_count)
      .def_readwrite("weight_bytes", &WgpuDecoderSlot::weight_bytes);

  py::class_<WgpuDecoderPool>(
      m, "NativeWgpuDecoderPool", py::dynamic_attr(),
      "Bound the number of WGPU model copies while caching many readers.\n\n"
      "Reader objects may keep a compact encoded-weight loader instead of a float32 copy. A query pins one slot, "
      "and materialises and uploads weights only when that reader is not already resident; it dispatches before "
      "releasing the pool lock. This bounds model and dispatch buffers independently of the dataset's "
      "reader-cache size.")
      .def(py::init<py::handle>(), py::arg("max_slots") = 2)
      .def_property_readonly("max_slots", &WgpuDecoderPool::max_slots)
      .def_property_readonly("_slots", &WgpuDecoderPool::slots)
      .def_property_readonly("_lock", &WgpuDecoderPool::lock)
      .def_property_readonly("_clock", &WgpuDecoderPool::clock)
      .def_property_readonly("_next_owner", &WgpuDecoderPool::next_owner)
      .def_property_readonly("_hits", &WgpuDecoderPool::hits)
      .def_property_readonly("_uploads", &WgpuDecoderPool::uploads)
      .def_property_readonly("_quantized_uploads", &WgpuDecoderPool::quantized_uploads)
      .def_property_readonly("_quantized_fallbacks", &WgpuDecoderPool::quantized_fallbacks)
      .def_property_readonly("_uploaded_bytes", &WgpuDecoderPool::uploaded_bytes)
      .def_property_readonly("_evictions", &WgpuDecoderPool::evictions)
      .def_property_readonly("_decoder_rebuilds", &WgpuDecoderPool::decoder_rebuilds)
      .def("new_owner", &WgpuDecoderPool::new_owner,
           "Return a process-local stable identifier for one reader model.")
      .def("prepare", &WgpuDecoderPool::prepare, py::arg("owner_key"), py::arg("config_json"), py::arg("weights"),
           "Make one model resident and return its decoder metadata.")
      .def("forward", &WgpuDecoderPool::forward, py::arg("owner_key"), py::arg("config_json"), py::arg("weights"),
           py::arg("coords"), "Pin the owner's slot for one point-query dispatch.")
      .def("forward_window", &WgpuDecoderPool::forward_window, py::arg("owner_key"), py::arg("config_json"),
           py::arg("weights"), py::arg("off_c"), py::arg("off_r"), py::arg("divW"), py::arg("divH"),
           py::arg("width"), py::arg("n"), py::arg("t_val"), "Pin the owner's slot for one regular-window dispatch.")
      .def("owner_info", &WgpuDecoderPool::owner_info, py::arg("owner_key"),
           "Return device state for a model if it is currently resident.")
      .def("cache_info", &WgpuDecoderPool::cache_info, "Return slot occupancy and cumulative reuse counters.")
      .def("clear", &WgpuDecoderPool::clear, "Release every device-resident decoder slot.")
      .def("_acquire_slot", &WgpuDecoderPool::acquire_slot, py::arg("owner_key"), py::arg("config_json"),
           py::arg("weights"), "The owner's slot, made resident; the caller holds _lock.")
      .def("_touch", &WgpuDecoderPool::touch, py::arg("slot"), "Marks a slot as just used; the caller holds _lock.");

  py::class_<FieldDecoderState> fd(m, "FieldDecoder", py::dynamic_attr(),
                                   "One chunk's neural field evaluated by a native decoder on \"cpu\", \"wgpu\" or "
                                   "\"cuda\". A WGPU instance that fails switches to the CPU silently and records "
                                   "the error text in fallback_reason.");
  fd.def(py::init([](py::handle model_config, py::handle device, py::handle decoder_pool) {
           FieldDecoderState d;
           init_field_decoder(d, model_config, device, decoder_pool);
           return d;
         }),
         py::arg("model_config"), py::arg("device") = "cpu", py::arg("decoder_pool") = py::none());
  fd.def_readwrite("_config_json", &FieldDecoderState::config_json)
      .def_readwrite("_requested_device", &FieldDecoderState::requested_device)
      .def_readwrite("_weights", &FieldDecoderState::weights)
      .def_readwrite("_weight_loader", &FieldDecoderState::weight_loader)
      .def_readwrite("_cpu_decoder", &FieldDecoderState::cpu_decoder)
      .def_readwrite("_decoder_pool", &FieldDecoderState::decoder_pool)
      .def_readwrite("_pool_owner", &FieldDecoderState::pool_owner)
      .def_readwrite("_pool_generation", &FieldDecoderState::pool_generation)
      .def_readwrite("fallback_reason", &FieldDecoderState::fallback_reason)
      .def_readwrite("_decoder", &FieldDecoderState::decoder)
      .def_readwrite("device", &FieldDecoderState::device)
      .def_readwrite("last_device", &FieldDecoderState::last_device)
      .def_readwrite("out_dim", &FieldDecoderState::out_dim)
      .def_readwrite("decoder_in_dim", &FieldDecoderState::decoder_in_dim)
      .def_readwrite("adapter_name", &FieldDecoderState::adapter_name);
  fd.def("load_weights", &load_weights, py::arg("flat"), py::kw_only(), py::arg("copy_fallback") = true,
         py::arg("reload_callback") = py::none(),
         "Uploads a flat weight buffer or a PackedWeights; returns the weight count the upload reports.");
  fd.def("forward", &forward, py::arg("coords"), "Evaluates (N, 3) rows of normalised (x, y, t).");
  fd.def("forward_window", &forward_window, py::arg("off_c"), py::arg("off_r"), py::arg("divW"), py::arg("divH"),
         py::arg("width"), py::arg("n"), py::arg("t_val"), "Evaluates a regular window of n pixel centres.");
  fd.def("forward_area", &forward_area, py::arg("coords"), py::arg("layout"), py::arg("areas"), py::arg("corrections"),
         "GPU area reduction (WGPU only).");
  fd.def_property_readonly("uses_shared_wgpu_pool", [](const Self& self) { return pooled(st(self)); });
  fd.def_property_readonly("area_query_limit", &area_query_limit);
  for (const char* name : {"cache_allocation_count", "weight_buffer_count", "fused_decode_min_batch"})
    fd.def_property_readonly(name, [name](const Self& self) { return decoder_counter(self, name, false); });
  for (const char* name : {"cooperative_decode_enabled", "fused_decode_enabled"})
    fd.def_property_readonly(name, [name](const Self& self) { return decoder_counter(self, name, true); });
  fd.def(
      "_set_decoder", [](const Self& self, py::object decoder, py::handle device) {
        set_decoder(st(self), std::move(decoder), pyglue::utf8(text_param(device, "device")).c_str());
      },
      py::arg("decoder"), py::arg("device"));
  fd.def(
      "_decoder_for_query", [](const Self& self, py::handle query_count) { return decoder_for_query(st(self)); },
      py::arg("query_count"));
  fd.def(
      "_retry_on_cpu", [](const Self& self, py::handle error) { retry_on_cpu(self, error); }, py::arg("error"));
  fd.def("_pool_owner_key", [](const Self& self) { return owner_key(st(self)); });
  fd.def("_pool_weights", [](const Self& self) { return pool_weights(st(self)); });
  fd.def("_pool_info", [](const Self& self) { return pool_info(st(self)); });
  pyglue::guard_uninitialised(m);
}
