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
#include "decoder/decoder_pool.hpp"
#include "decoder/field_route.hpp"
#include "common/fork_safe_mutex.hpp"
#include "field/model_config.hpp"
#include "json/json.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/model_config.hpp"

namespace py = pybind11;
namespace dec = quorlib::decoder;
namespace qf = quorlib::field;

namespace quorlib_py::reader::field_decoder {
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
// The pointers are strong references that are never dropped. Static py::object members would
// instead release theirs when the process exits, after the interpreter may already be gone.
ModuleState state;

using pyglue::attr_or;
using pyglue::borrow;
using pyglue::equal;
using pyglue::has_attr;
using pyglue::int_of;
using pyglue::is_ordinary;
using pyglue::steal;
using pyglue::str_of;
using pyglue::truth;

py::object module_attr(const char* name) { return py::getattr(borrow(state.module), name); }
// Read from the module on each call, so rebinding HAS_NATIVE or _native on the module takes effect
// at the next use without a reload.
bool has_native() { return truth(module_attr("HAS_NATIVE")); }
py::object native_module() { return module_attr("_native"); }
// A decoder class of the extension, looked up when it is needed.
py::object native_class(const char* name) { return py::getattr(native_module(), name); }

bool is_packed(py::handle v) { return pyglue::is_instance(v, state.packed_weights_type); }

// numpy.ascontiguousarray(v, dtype=...): no copy when v already has that form.
py::object contiguous(py::handle v, PyObject* dtype) {
  return borrow(state.ascontiguousarray)(v, py::arg("dtype") = borrow(dtype));
}
py::object f32(py::handle v) { return contiguous(v, state.float32); }
py::object as_array(py::handle v) { return borrow(state.asarray)(v); }

[[noreturn]] void raise_capability_error(const std::string& message) {
  // The exception class was created at run time and has no C++ counterpart, so the error is set
  // through the C API and error_already_set then carries it out through the C++ frames.
  PyErr_SetString(state.capability_error, message.c_str());
  throw py::error_already_set();
}

// Raises the given exception object again, as `raise error` does.
[[noreturn]] void reraise(py::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// A decoder's report by name (decoder/decoder_pool): a count as int, a flag
// as bool, the default when the value is missing.
py::object report_value(const dec::DecoderReport& report, py::handle value) {
  return report.flag ? py::object(py::bool_(truth(value))) : int_of(value);
}
py::object report_default(const dec::DecoderReport& report) {
  return report.flag ? py::object(py::bool_(false)) : py::object(py::int_(0));
}


// Holds a Python lock (anything with acquire and release) for a scope. The
// lock's acquire waits with the GIL released.
class LockHold {
 public:
  // If acquire raises, the object was never constructed and the destructor does not run, so a lock
  // that was not obtained is not released. The member holds its own reference: release goes to the
  // lock that was acquired even if the pool has replaced its own in the meantime.
  explicit LockHold(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~LockHold() {
    // Uses the plain C API because this may run while a C++ exception is unwinding, where a second
    // one would end the process. A failing release is therefore reported as unraisable and not
    // thrown.
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r == nullptr) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(r);
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  py::object lock_;
};

// The seven values of a window query, checked and converted once: off_c,
// off_r, width and n as integers, divW, divH and t_val as floats.
struct WindowArgs {
  // Kept as Python objects because they are only passed on to Python calls, either to a decoder
  // here or to the pool's forward_window.
  py::object off_c, off_r, div_w, div_h, width, n, t_val;

  WindowArgs(py::handle off_c_arg, py::handle off_r_arg, py::handle div_w_arg, py::handle div_h_arg,
             py::handle width_arg, py::handle n_arg, py::handle t_val_arg)
      : off_c(pyglue::int_param(off_c_arg, "off_c")),
        off_r(pyglue::int_param(off_r_arg, "off_r")),
        div_w(pyglue::float_param(div_w_arg, "divW")),
        div_h(pyglue::float_param(div_h_arg, "divH")),
        width(pyglue::int_param(width_arg, "width")),
        n(pyglue::int_param(n_arg, "n")),
        t_val(pyglue::float_param(t_val_arg, "t_val")) {}

  // decoder.forward_window(...) as an array.
  py::object call(const py::object& decoder) const {
    return as_array(decoder.attr("forward_window")(off_c, off_r, div_w, div_h, width, n, t_val));
  }
};

// ------------------------------------------------------------ native profile

void validate_native_config(py::handle model_config) {
  if (!PyDict_Check(model_config.ptr()))
    throw quorlib::TypeError("model_config must be a dict, not " + pyglue::type_name(model_config));
  // Only the keys that matter to the profile are converted to JSON, and all problems found are
  // reported in one message, so a caller does not meet them one at a time.
  const std::vector<std::string> problems = qf::native_profile_problems(
      pyglue::model_config_json(model_config, qf::native_profile_keys()));
  if (!problems.empty()) raise_capability_error(qf::native_profile_message(problems));
}

py::object list_wgpu_adapters() {
  if (!has_native()) return py::list();
  py::object native = native_module();
  // An extension that lacks this entry point is treated like a missing one: the result is an empty
  // list and not an error.
  if (!has_attr(native, "wgpu_adapters_json")) return py::list();
  py::object text = native.attr("wgpu_adapters_json")();
  return pyglue::from_json(quorlib::json::loads(pyglue::utf8(str_of(text))));
}

// ------------------------------------------------------------ weight upload

// (weight count, packed form used, bytes sent).
py::tuple upload_native_weights(py::handle decoder, py::object values) {
  // Tries the compact form first and falls back to float32 when the decoder has no packed entry
  // point or refuses this packing. The second item of the result tells which form was loaded, so a
  // caller can see a fallback that raised nothing.
  if (is_packed(values)) {
    if (has_attr(decoder, "load_weight_packing")) {
      try {
        py::object raw = values.attr("raw");
        py::object count = decoder.attr("load_weight_packing")(raw, values.attr("recipe"));
        // The bytes sent are those of the packed buffer, not of the weights it stands for. On the
        // float32 route below, 1000 weights count as 4000 bytes.
        return py::make_tuple(int_of(count), true, py::int_(PyObject_Length(raw.ptr())));
      } catch (py::error_already_set& e) {
        // RuntimeError and ValueError are taken as a refusal of the packed form and lead to the
        // float32 route. Anything else, such as a KeyboardInterrupt, goes on to the caller.
        if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_ValueError)) throw;
      }
    }
    values = values.attr("decode")();
  }
  py::object array = f32(values);
  py::object count = decoder.attr("load_weights")(array);
  return py::make_tuple(int_of(count), false, array.attr("nbytes"));
}

// ------------------------------------------------------------ decoder pool
//
// The slot choice, recency and counters are the core's (decoder/decoder_pool);
// this keeps the Python side of each slot (its device decoder and owner key),
// the pool's Python lock, and makes the calls into the extension.

struct WgpuDecoderSlot {
  dec::PoolSlot state;
  py::object decoder;
  py::object owner_key = py::none();

  // The core cannot see Python keys and knows only the owned flag, so the flag and the key must
  // change together. Assigning owner_key directly would let the two disagree.
  void set_owner(py::object key) {
    state.owned = !key.is_none();
    owner_key = std::move(key);
  }
};

// The reference points into the object that Python owns, so it is valid only while something,
// usually the pool's list, keeps that slot alive.
WgpuDecoderSlot& slot_of(py::handle slot) { return slot.cast<WgpuDecoderSlot&>(); }

// Slots move between owners under one lock. A request either finds its owner's slot and uses it as
// it is, or gets a new or reused slot and uploads its weights there. The public query methods hold
// the lock from the choice of the slot until the result has arrived, since another thread could
// otherwise take the slot over in between.
class WgpuDecoderPool {
 public:
  explicit WgpuDecoderPool(py::handle max_slots)
      : max_slots_(pyglue::int_param(max_slots, "max_slots")), pool_(pyglue::saturated_int64(max_slots_)) {
    if (!has_native()) throw quorlib::RuntimeError("shared WGPU decoder pools require the quorlib._native extension");
    lock_ = borrow(state.rlock)();
  }

  const py::object& max_slots() const { return max_slots_; }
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
  const dec::DecoderPool& core() const { return pool_; }

  std::int64_t new_owner() {
    LockHold hold(lock());
    return pool_.new_owner();
  }

  void touch(py::handle slot) { pool_.touch(slot_of(slot).state); }

  // The caller holds the lock.
  py::object acquire_slot(py::handle owner_key, py::handle config_json_arg, py::handle weights) {
    const py::object config_json = pyglue::str_param(config_json_arg, "config_json");
    const std::string config = pyglue::utf8(config_json);
    const std::vector<dec::PoolSlot*> states = slot_states();
    // The states are passed in the order of slots_, so an index means the same slot in both lists.
    // Owner keys are Python objects, so the core asks back through the callback, which compares
    // them with Python equality.
    const dec::PoolChoice choice = pool_.choose(
        states, config, [&](std::size_t i) { return equal(slot_of(slots_[i]).owner_key, owner_key); });
    // On a hit the weights argument is neither called nor read, which is what makes it cheap for a
    // caller to pass a loader each time.
    if (choice.action == dec::PoolChoice::Action::hit) return slots_[choice.index];

    py::object slot_obj;
    if (choice.action == dec::PoolChoice::Action::new_slot) {
      // The decoder is built before the slot is appended, so a failing constructor leaves the list
      // of slots as it was.
      py::object decoder = native_class("NativeWgpuDecoder")(config_json);
      WgpuDecoderSlot slot;
      slot.decoder = std::move(decoder);
      slot_obj = py::cast(std::move(slot));
      slots_.append(slot_obj);
      // The state is reached through slot_obj because the local slot was moved into the Python
      // object two lines up; writing to the local would be lost.
      pool_.decoder_built(slot_of(slot_obj).state, config);
    } else {
      slot_obj = slots_[choice.index];
      if (choice.rebuild) {
        // The replacement is built before the old decoder is let go. If building fails, the slot
        // keeps its working decoder and its owner; the price is that both exist for a moment.
        py::object decoder = native_class("NativeWgpuDecoder")(config_json);
        WgpuDecoderSlot& slot = slot_of(slot_obj);
        slot.decoder = std::move(decoder);
        pool_.decoder_built(slot.state, config);
      }
    }
    WgpuDecoderSlot& slot = slot_of(slot_obj);
    // The slot is disowned before new weights arrive. If the loader or the upload then fails, no
    // key is left that claims the slot, and the previous owner cannot get a hit on partly
    // overwritten weights.
    slot.set_owner(py::none());
    // Weights may be given directly or as a callable that produces them. The callable runs only
    // here, after a miss, and with the pool's lock held by the caller.
    py::object value = PyCallable_Check(weights.ptr()) ? borrow(weights.ptr())() : borrow(weights.ptr());
    if (!is_packed(value)) value = f32(value);
    const py::tuple result = upload_native_weights(slot.decoder, value);
    dec::UploadRecord upload;
    upload.weight_count = pyglue::to_int64(result[0], "the uploaded weight count");
    upload.packed_used = truth(result[1]);
    // Given and used are recorded separately because a packed value may have been sent as float32
    // after a refusal.
    upload.packed_given = is_packed(value);
    upload.bytes_sent = pyglue::to_int64(result[2], "the uploaded byte count");
    upload.weight_bytes = pyglue::to_int64(int_of(value.attr("nbytes")), "the weights' nbytes");
    pool_.upload_completed(slot.state, upload);
    // Ownership is set last, once the upload has succeeded and been recorded, so an owner key on a
    // slot implies that its weights are complete.
    slot.set_owner(borrow(owner_key.ptr()));
    return slot_obj;
  }

  py::dict prepare(py::handle owner_key, py::handle config_json, py::handle weights) {
    LockHold hold(lock());
    // A hit gives the same report as a fresh upload: the loaded count comes from the slot's state
    // and so survives between calls.
    py::object slot_obj = acquire_slot(owner_key, config_json, weights);
    const WgpuDecoderSlot& slot = slot_of(slot_obj);
    py::dict out;
    out["loaded"] = slot.state.weight_count;
    out["adapter_name"] = attr_or(slot.decoder, "adapter_name", py::str("WGPU"));
    out["weight_buffer_count"] = int_of(attr_or(slot.decoder, "weight_buffer_count", py::int_(0)));
    return out;
  }

  py::object forward(py::handle owner_key, py::handle config_json, py::handle weights, py::handle coords) {
    LockHold hold(lock());
    py::object slot_obj = acquire_slot(owner_key, config_json, weights);
    // The result is turned into an array before hold is destroyed, so the slot still belongs to
    // this owner until the decoder's output has been collected.
    return as_array(slot_of(slot_obj).decoder.attr("forward")(coords));
  }

  py::object forward_window(py::handle owner_key, py::handle config_json, py::handle weights, py::handle off_c,
                            py::handle off_r, py::handle div_w, py::handle div_h, py::handle width, py::handle n,
                            py::handle t_val) {
    // Converted before the lock is taken, so a bad argument fails without waiting for other
    // threads and without displacing a resident model.
    const WindowArgs window(off_c, off_r, div_w, div_h, width, n, t_val);
    LockHold hold(lock());
    py::object slot_obj = acquire_slot(owner_key, config_json, weights);
    return window.call(slot_of(slot_obj).decoder);
  }

  py::dict owner_info(py::handle owner_key) {
    LockHold hold(lock());
    py::dict out;
    for (py::handle s : slots_) {
      const WgpuDecoderSlot& slot = slot_of(s);
      // The search only compares keys. It does not touch the slot's recency and uploads nothing,
      // so asking for information cannot change which slot is taken over next. An owner without a
      // slot gets just resident = False.
      if (!equal(slot.owner_key, owner_key)) continue;
      const py::object& decoder = slot.decoder;
      out["resident"] = true;
      out["adapter_name"] = attr_or(decoder, "adapter_name", py::str("WGPU"));
      for (const dec::DecoderReport& r : dec::decoder_reports()) {
        out[r.name] = report_value(r, attr_or(decoder, r.name, report_default(r)));
      }
      return out;
    }
    out["resident"] = false;
    return out;
  }

  py::dict cache_info() {
    LockHold hold(lock());
    const dec::PoolCounters& c = pool_.counters();
    py::dict out;
    out["slots"] = py::len(slots_);
    out["max_slots"] = max_slots_;
    // The counters come from the core's table of names and member pointers, the same table that
    // register_pool uses for the underscored properties, so a counter added there appears in both
    // places.
    for (const dec::CounterField& f : dec::pool_counter_fields()) out[pyglue::to_str(f.name)] = c.*f.member;
    out["resident_weight_bytes"] = dec::DecoderPool::resident_weight_bytes(slot_states());
    return out;
  }

  std::size_t clear() {
    LockHold hold(lock());
    const std::size_t n = py::len(slots_);
    // A null replacement deletes the items in place, so the list object that _slots exposes stays
    // the same. A decoder is freed once nobody else refers to it. The next request finds no slot
    // and has to build one.
    if (PyList_SetSlice(slots_.ptr(), 0, static_cast<Py_ssize_t>(n), nullptr) < 0) throw py::error_already_set();
    return n;
  }

 private:
  // The pointers lead into the slot objects and are collected anew for each call, because clear()
  // or a new slot changes the list. Do not keep them past such a change.
  std::vector<dec::PoolSlot*> slot_states() const {
    std::vector<dec::PoolSlot*> out;
    out.reserve(py::len(slots_));
    for (py::handle s : slots_) out.push_back(&slot_of(s).state);
    return out;
  }

  py::object max_slots_;  // as given, truncated to an integer
  dec::DecoderPool pool_;
  py::list slots_;
  py::object lock_;
  std::uint64_t lock_generation_ = quorlib::threads::fork_generation();
};

// ------------------------------------------------------------ field decoder
//
// The device state and the fallback decisions are the core's
// (decoder/field_route); this holds the native decoders, the pool, the
// weights and the reload callback, which are Python objects.

struct FieldDecoderState {
  dec::FieldRoute route;
  py::object config_json;
  py::object weights = py::none();
  // The low-memory alternative to weights: once a pooled load has set it, weights is None and the
  // data is produced again on demand. pool_weights prefers weights when both are set.
  py::object weight_loader = py::none();
  py::object cpu_decoder = py::none();
  py::object decoder_pool = py::none();
  py::object pool_owner = py::none();
  py::object fallback_reason = py::none();
  py::object decoder = py::none();
  py::object out_dim = py::int_(0);
  py::object decoder_in_dim = py::int_(0);
  py::object adapter_name = py::str("CPU");

  bool pooled() const { return route.pooled(!decoder_pool.is_none()); }
  bool holds_weights() const { return !weights.is_none() || !weight_loader.is_none(); }
};

// The Python FieldDecoder instance: its methods pass it on to the pool as
// the weights source (its own _pool_weights, looked up at call time).
FieldDecoderState& state_of(const py::object& self) { return self.cast<FieldDecoderState&>(); }

py::object make_cpu_decoder(const FieldDecoderState& fd) { return native_class("FieldDecoder")(fd.config_json); }

// The one place that changes the decoder together with its device, dimensions and adapter name, so
// that they describe the same object. A decoder without an adapter_name is reported as "CPU".
void set_decoder(FieldDecoderState& fd, py::object decoder, std::string_view device) {
  fd.decoder = decoder;
  fd.route.install(device);
  fd.out_dim = int_of(decoder.attr("output_dim"));
  fd.decoder_in_dim = int_of(decoder.attr("decoder_in_dim"));
  fd.adapter_name = attr_or(decoder, "adapter_name", py::str("CPU"));
}

// The generation is part of the key so that a new load invalidates what the pool holds for this
// instance. If owner 3 goes from generation 1 to 2, a slot filled under (3, 1) no longer equals
// (3, 2), and the next request uploads again.
py::object owner_key(const FieldDecoderState& fd) { return py::make_tuple(fd.pool_owner, fd.route.generation); }

py::object pool_weights(const FieldDecoderState& fd) {
  if (!fd.weights.is_none()) return fd.weights;
  if (!fd.weight_loader.is_none()) return fd.weight_loader();
  throw quorlib::RuntimeError("shared WGPU decoder weights are unavailable");
}

py::object pool_info(const FieldDecoderState& fd) {
  if (!fd.pooled()) return py::dict();
  return fd.decoder_pool.attr("owner_info")(owner_key(fd));
}

// f32 returns the caller's own array when it already has the right form, so values may share
// memory with it. Where the core asks for a private copy, later changes by the caller cannot reach
// the weights kept for a fallback.
py::object kept_weights(const py::object& values, bool copy_fallback) {
  if (dec::kept_weights(copy_fallback, is_packed(values)) == dec::KeptWeights::private_copy)
    return values.attr("copy")();
  return values;
}

// Switches a WGPU instance to the CPU after a failed query, or raises error.
void retry_on_cpu(const py::object& self, py::handle error) {
  FieldDecoderState& fd = state_of(self);
  // The switch is refused when the route does not allow it, and the original error is then raised
  // unchanged, so the caller sees the device's failure and not one from the fallback.
  if (!fd.route.retries_on_cpu(fd.holds_weights())) reraise(error);
  fd.fallback_reason = str_of(error);
  py::object cpu = make_cpu_decoder(fd);
  set_decoder(fd, cpu, dec::device_cpu);
  // Must come before the two lines that clear the sources, since pool_weights reads them; with a
  // loader this is where the weights are produced again. If the upload fails, the sources are
  // still there.
  upload_native_weights(cpu, pool_weights(fd));
  // The CPU decoder has its weights now, so the copy and the loader are dropped to free memory.
  // From here on holds_weights() is false.
  fd.weights = py::none();
  fd.weight_loader = py::none();
  fd.cpu_decoder = cpu;
}

void init_field_decoder(FieldDecoderState& fd, py::handle model_config, py::handle device, py::handle decoder_pool) {
  // Types, model layout, device name and the presence of the extension are checked in this order
  // before a decoder is built, so a wrong argument is reported as such even where the extension is
  // missing.
  if (!PyDict_Check(model_config.ptr()))
    throw quorlib::TypeError("model_config must be a dict, not " + pyglue::type_name(model_config));
  if (!PyUnicode_Check(device.ptr()))
    throw quorlib::TypeError("device must be str, not " + pyglue::type_name(device));
  validate_native_config(model_config);
  const std::string requested = pyglue::utf8(device);
  dec::check_device(requested);
  if (!has_native())
    throw quorlib::RuntimeError(
        "Native decoding requires a build of quorlib that includes the built-in native extension quorlib._native.");
  // Serialised once: the same text is given to the decoder constructors and serves the pool for
  // matching a slot's configuration.
  fd.config_json = pyglue::to_str(quorlib::json::dumps(pyglue::to_json(model_config),
                                                       quorlib::json::DumpOptions::compact(true)));
  fd.decoder_pool = borrow(decoder_pool.ptr());
  fd.route = dec::FieldRoute(requested, !fd.decoder_pool.is_none());
  if (requested == dec::device_cpu) {
    set_decoder(fd, make_cpu_decoder(fd), dec::device_cpu);
  } else if (requested == dec::device_cuda) {
    // No fallback here: a CUDA decoder that cannot be built raises to the caller, whereas the
    // private WGPU branch below turns an ordinary failure into a CPU decoder and keeps the error
    // text.
    set_decoder(fd, native_class("NativeCudaDecoder")(fd.config_json), dec::device_cuda);
  } else if (!fd.decoder_pool.is_none()) {
    // Pooled: no device work until weights are loaded; the dimensions come
    // from a CPU decoder of the same configuration.
    py::object probe = make_cpu_decoder(fd);
    fd.out_dim = int_of(probe.attr("output_dim"));
    fd.decoder_in_dim = int_of(probe.attr("decoder_in_dim"));
    fd.decoder = py::none();
    fd.route.install(dec::device_wgpu);
    fd.adapter_name = py::str("Shared WGPU decoder pool");
    // The identifier comes from the pool itself, so two instances that share a pool do not claim
    // each other's slots.
    fd.pool_owner = fd.decoder_pool.attr("new_owner")();
  } else {
    try {
      set_decoder(fd, native_class("NativeWgpuDecoder")(fd.config_json), dec::device_wgpu);
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      fd.fallback_reason = str_of(e.value());
      set_decoder(fd, make_cpu_decoder(fd), dec::device_cpu);
    }
  }
}

py::object load_weights(const py::object& self, py::handle flat, py::handle copy_fallback_arg,
                        py::handle reload_callback) {
  // Pooled instances hand the weights to the pool and keep a source for later uploads, because
  // their slot may be taken over at any time. The others upload straight into their own decoder.
  // Either way an ordinary device failure may end on the CPU, with the same weights and the reason
  // recorded.
  FieldDecoderState& fd = state_of(self);
  const bool copy_fallback = truth(copy_fallback_arg);
  py::object values = is_packed(flat) ? borrow(flat.ptr()) : f32(flat);
  if (fd.pooled()) {
    fd.weights = kept_weights(values, copy_fallback);
    // Advanced before prepare, so that the key built in the call below is new. With the old key
    // the pool could report a hit and leave the previous weights in use.
    fd.route.next_generation();
    try {
      py::object info = fd.decoder_pool.attr("prepare")(owner_key(fd), fd.config_json, fd.weights);
      py::object adapter = str_of(info["adapter_name"]);
      py::object loaded = int_of(info["loaded"]);
      fd.adapter_name = adapter;
      // The callback replaces the kept array only after prepare has succeeded. Until then the
      // array has to stay, because the CPU route in the catch block uploads fd.weights.
      if (!reload_callback.is_none()) {
        fd.weight_loader = borrow(reload_callback.ptr());
        fd.weights = py::none();
      }
      return loaded;
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      fd.fallback_reason = str_of(e.value());
      // A failed first upload moves the instance to the CPU for good. The weights are loaded there
      // and then released, and the count returned is that of the CPU upload.
      py::object cpu = make_cpu_decoder(fd);
      set_decoder(fd, cpu, dec::device_cpu);
      py::tuple result = upload_native_weights(cpu, fd.weights);
      fd.weights = py::none();
      fd.cpu_decoder = cpu;
      return py::object(result[0]);
    }
  }
  py::object count;
  try {
    count = upload_native_weights(fd.decoder, values)[0];
  } catch (py::error_already_set& e) {
    // Not every device may switch, so the route is asked as well as the kind of error. The local
    // values outlives the failure and is uploaded again; a second failure on the CPU is raised.
    if (!is_ordinary(e) || !fd.route.switches_on_upload_failure()) throw;
    fd.fallback_reason = str_of(e.value());
    set_decoder(fd, make_cpu_decoder(fd), dec::device_cpu);
    count = upload_native_weights(fd.decoder, values)[0];
  }
  // Asked after the upload, because a failed upload may just have changed the device. Weights are
  // kept only where a later query might still have to move to the CPU.
  if (fd.route.keeps_weights()) {
    fd.weights = kept_weights(values, copy_fallback);
    fd.cpu_decoder = fd.route.on_cpu() ? fd.decoder : py::none();
  }
  return count;
}

py::object decoder_for_query(FieldDecoderState& fd) {
  fd.route.query();
  return fd.decoder;
}

// A point or window query: through the pool while pooled, else on the own
// decoder; a failure retried on the CPU when the instance may switch.
template <class Pooled, class Direct>
py::object query(const py::object& self, Pooled through_pool, Direct on_decoder) {
  FieldDecoderState& fd = state_of(self);
  if (fd.pooled()) {
    fd.route.pooled_query();
    try {
      return through_pool(fd);
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      // Either raises or leaves a loaded CPU decoder in fd.decoder. The decoder is read afterwards
      // because it was None while pooled.
      retry_on_cpu(self, e.value());
      return on_decoder(fd.decoder);
    }
  }
  py::object decoder = decoder_for_query(fd);
  try {
    return on_decoder(decoder);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    retry_on_cpu(self, e.value());
    // Reads fd.decoder again and not the local decoder, which still refers to the one that failed.
    // An error in this second attempt goes to the caller.
    return on_decoder(fd.decoder);
  }
}

py::object forward(const py::object& self, py::handle coords) {
  // Converted outside query, so coordinates that cannot become a float32 array raise at once and
  // are not mistaken for a device failure that would move the instance to the CPU. A retry reuses
  // the same array.
  const py::object values = f32(coords);
  return query(
      self,
      [&](FieldDecoderState& fd) {
        // The method itself is passed, not its result: the pool calls it only on a miss, so a
        // resident model needs no decoding of its weights.
        return fd.decoder_pool.attr("forward")(owner_key(fd), fd.config_json, self.attr("_pool_weights"), values);
      },
      [&](const py::object& decoder) { return as_array(decoder.attr("forward")(values)); });
}

py::object forward_window(const py::object& self, py::handle off_c, py::handle off_r, py::handle div_w,
                          py::handle div_h, py::handle width, py::handle n, py::handle t_val) {
  // Converted before query for the same reason as in forward: a wrong argument must not trigger
  // the switch to the CPU.
  const WindowArgs window(off_c, off_r, div_w, div_h, width, n, t_val);
  return query(
      self,
      [&](FieldDecoderState& fd) {
        return fd.decoder_pool.attr("forward_window")(owner_key(fd), fd.config_json, self.attr("_pool_weights"),
                                                      window.off_c, window.off_r, window.div_w, window.div_h,
                                                      window.width, window.n, window.t_val);
      },
      [&](const py::object& decoder) { return window.call(decoder); });
}

py::object forward_area(const py::object& self, py::handle coords, py::handle layout, py::handle areas,
                        py::handle corrections) {
  FieldDecoderState& fd = state_of(self);
  const py::object c = f32(coords);
  const py::object l = contiguous(layout, state.uint32);
  const py::object a = f32(areas);
  // Flattened to one dimension, so corrections of shape (4, 3) arrive as 12 values in row order.
  const py::object k = f32(corrections).attr("reshape")(-1);
  if (fd.pooled()) {
    // The pool has no method for area queries, so its lock and slot are used directly. The lock
    // must be held across both the acquisition and the dispatch, as _acquire_slot takes no lock
    // itself. A failure is raised and not retried on the CPU.
    LockHold hold(fd.decoder_pool.attr("_lock"));
    py::object slot = fd.decoder_pool.attr("_acquire_slot")(owner_key(fd), fd.config_json, self.attr("_pool_weights"));
    return as_array(slot.attr("decoder").attr("forward_area")(c, l, a, k));
  }
  // Neither the CPU nor the CUDA route gets past this point. Callers can test area_query_limit
  // first, which is 0 in those cases.
  if (!fd.route.on_wgpu()) raise_capability_error("GPU area reduction is unavailable");
  return as_array(fd.decoder.attr("forward_area")(c, l, a, k));
}

py::object area_query_limit(const py::object& self) {
  FieldDecoderState& fd = state_of(self);
  if (fd.pooled()) {
    LockHold hold(fd.decoder_pool.attr("_lock"));
    // Reading this property on a pooled instance makes the model resident, so it may upload
    // weights and displace another owner. This is unlike the counters, which only look at what is
    // there.
    py::object slot = fd.decoder_pool.attr("_acquire_slot")(owner_key(fd), fd.config_json, self.attr("_pool_weights"));
    py::object limit = attr_or(slot.attr("decoder"), "area_query_limit", py::none());
    return limit.is_none() ? py::int_(0) : int_of(limit);
  }
  if (!fd.route.on_wgpu()) return py::int_(0);
  return int_of(attr_or(fd.decoder, "area_query_limit", py::int_(0)));
}

// A counter or flag: from the pool's owner_info while pooled (never
// uploading), else from the own decoder; the default when missing.
py::object decoder_counter(const py::object& self, const dec::DecoderReport& report) {
  FieldDecoderState& fd = state_of(self);
  // An owner that is not resident has no such entry in the pool's answer, so the count reads as 0
  // and the flag as False.
  if (fd.pooled()) return report_value(report, pool_info(fd).attr("get")(report.name, report_default(report)));
  return report_value(report, attr_or(fd.decoder, report.name, report_default(report)));
}

// The module's own objects that the decoder's paths reach without a lookup: numpy's
// conversions, the lock type, PackedWeights, NativeCapabilityError and the native extension.
void init_module_state(py::module_& m) {
  state.module = m.ptr();
  // m.ptr() is a borrowed pointer, so a reference is added to match the others in state, which get
  // theirs through release().
  Py_INCREF(state.module);
  py::module_ numpy = py::module_::import("numpy");
  state.ascontiguousarray = py::object(numpy.attr("ascontiguousarray")).release().ptr();
  state.asarray = py::object(numpy.attr("asarray")).release().ptr();
  state.float32 = py::object(numpy.attr("float32")).release().ptr();
  state.uint32 = py::object(numpy.attr("uint32")).release().ptr();
  state.rlock = py::object(py::module_::import("threading").attr("RLock")).release().ptr();
  py::object packed = py::module_::import("quorlib.reader.weight_packing").attr("PackedWeights");
  m.attr("PackedWeights") = packed;
  // Released only after the attribute above is set, since release() leaves packed empty.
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
}

void register_functions(py::module_& m) {
  m.def("validate_native_config", &validate_native_config, py::arg("model_config"),
        "Reject layouts that Native cannot interpret without changing semantics.");
  m.def("list_wgpu_adapters", &list_wgpu_adapters, "Return WGPU adapters and their relevant storage-buffer limits.");
  m.def("_upload_native_weights", &upload_native_weights, py::arg("decoder"), py::arg("values"),
        "Upload packed weights when supported; retain float/CPU fallback.");
}

void register_slot(py::module_& m) {
  py::class_<WgpuDecoderSlot>(m, "_WgpuDecoderSlot", py::dynamic_attr(),
                              "One reusable device-resident decoder owned by a shared pool.")
      .def(py::init([](py::handle config_json, py::object decoder) {
             std::string config = pyglue::text_param(config_json, "config_json");
             WgpuDecoderSlot slot;
             // A slot made from Python does not pass through decoder_built: only the configuration
             // text and the decoder are filled in, and it has no owner until owner_key is
             // assigned.
             slot.state.config = std::move(config);
             slot.decoder = std::move(decoder);
             return slot;
           }),
           py::arg("config_json"), py::arg("decoder"))
      .def_property(
          "config_json", [](const WgpuDecoderSlot& slot) { return pyglue::to_str(slot.state.config); },
          [](WgpuDecoderSlot& slot, py::handle v) { slot.state.config = pyglue::text_param(v, "config_json"); })
      .def_readwrite("decoder", &WgpuDecoderSlot::decoder)
      .def_property(
          "owner_key", [](const WgpuDecoderSlot& slot) { return slot.owner_key; },
          [](WgpuDecoderSlot& slot, py::object key) { slot.set_owner(std::move(key)); })
      .def_property(
          "last_used", [](const WgpuDecoderSlot& slot) { return slot.state.last_used; },
          [](WgpuDecoderSlot& slot, py::handle v) { slot.state.last_used = pyglue::to_int64(v, "last_used"); })
      .def_property(
          "weight_count", [](const WgpuDecoderSlot& slot) { return slot.state.weight_count; },
          [](WgpuDecoderSlot& slot, py::handle v) { slot.state.weight_count = pyglue::to_int64(v, "weight_count"); })
      .def_property(
          "weight_bytes", [](const WgpuDecoderSlot& slot) { return slot.state.weight_bytes; },
          [](WgpuDecoderSlot& slot, py::handle v) { slot.state.weight_bytes = pyglue::to_int64(v, "weight_bytes"); });
}

void register_pool(py::module_& m) {
  py::class_<WgpuDecoderPool> pool(
      m, "NativeWgpuDecoderPool", py::dynamic_attr(),
      "Bound the number of WGPU model copies while caching many readers.\n\n"
      "Reader objects may keep a compact encoded-weight loader instead of a float32 copy. A query pins one slot, "
      "and materialises and uploads weights only when that reader is not already resident; it dispatches before "
      "releasing the pool lock. This bounds model and dispatch buffers independently of the dataset's "
      "reader-cache size.");
  pool.def(py::init<py::handle>(), py::arg("max_slots") = 2)
      .def_property_readonly("max_slots", &WgpuDecoderPool::max_slots)
      .def_property_readonly("_slots", &WgpuDecoderPool::slots)
      .def_property_readonly("_lock", &WgpuDecoderPool::lock)
      .def_property_readonly("_clock", [](const WgpuDecoderPool& p) { return p.core().clock(); })
      .def_property_readonly("_next_owner", [](const WgpuDecoderPool& p) { return p.core().last_owner(); })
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
  for (const dec::CounterField& f : dec::pool_counter_fields()) {
    // The underscore marks the property as internal: a field called x in the core's table becomes
    // _x here, while cache_info reports it as x.
    const std::string name = "_" + std::string(f.name);
    pool.def_property_readonly(name.c_str(), [member = f.member](const WgpuDecoderPool& p) { return p.core().counters().*member; });
  }
}

void register_field_decoder(py::module_& m) {
  py::class_<FieldDecoderState> fd(m, "FieldDecoder", py::dynamic_attr(),
                                   "One chunk's neural field evaluated by a native decoder on \"cpu\", \"wgpu\" or "
                                   "\"cuda\". A WGPU instance that fails switches to the CPU silently and records "
                                   "the error text in fallback_reason.");
  fd.def(py::init([](py::handle model_config, py::handle device, py::handle decoder_pool) {
           // The state is filled before it is handed to Python, so a failing check or constructor
           // raises without leaving a half-built instance.
           FieldDecoderState d;
           init_field_decoder(d, model_config, device, decoder_pool);
           return d;
         }),
         py::arg("model_config"), py::arg("device") = "cpu", py::arg("decoder_pool") = py::none());
  // A device attribute: text, as the core's routing keeps it.
  const auto device_text = [](std::string dec::FieldRoute::*member, const char* name) {
    // A getter and setter pair for one text member of the route. The setter keeps the name pointer
    // for its error message, so name must be a string literal or live as long as the class.
    return std::pair{
        py::cpp_function([member](const FieldDecoderState& f) { return pyglue::to_str(f.route.*member); }),
        py::cpp_function([member, name](FieldDecoderState& f, py::handle v) {
          f.route.*member = pyglue::text_param(v, name);
        })};
  };
  fd.def_readwrite("_config_json", &FieldDecoderState::config_json);
  {
    auto [get, set] = device_text(&dec::FieldRoute::requested, "_requested_device");
    fd.def_property("_requested_device", get, set);
  }
  fd.def_readwrite("_weights", &FieldDecoderState::weights)
      .def_readwrite("_weight_loader", &FieldDecoderState::weight_loader)
      .def_readwrite("_cpu_decoder", &FieldDecoderState::cpu_decoder)
      .def_readwrite("_decoder_pool", &FieldDecoderState::decoder_pool)
      .def_readwrite("_pool_owner", &FieldDecoderState::pool_owner)
      .def_property(
          "_pool_generation", [](const FieldDecoderState& f) { return f.route.generation; },
          [](FieldDecoderState& f, py::handle v) { f.route.generation = pyglue::to_int64(v, "_pool_generation"); })
      .def_readwrite("fallback_reason", &FieldDecoderState::fallback_reason)
      .def_readwrite("_decoder", &FieldDecoderState::decoder);
  for (auto [member, name] : {std::pair{&dec::FieldRoute::device, "device"},
                              std::pair{&dec::FieldRoute::last_device, "last_device"}}) {
    auto [get, set] = device_text(member, name);
    fd.def_property(name, get, set);
  }
  fd.def_readwrite("out_dim", &FieldDecoderState::out_dim)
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
  fd.def_property_readonly("uses_shared_wgpu_pool", [](const py::object& self) { return state_of(self).pooled(); });
  fd.def_property_readonly("area_query_limit", &area_query_limit);
  // The getter captures r by reference, so decoder_reports() must return a table that outlives the
  // class. A temporary would leave the properties with dangling references.
  for (const dec::DecoderReport& r : dec::decoder_reports())
    fd.def_property_readonly(r.name, [&r](const py::object& self) { return decoder_counter(self, r); });
  fd.def(
      "_set_decoder",
      [](const py::object& self, py::object decoder, py::handle device) {
        set_decoder(state_of(self), std::move(decoder), pyglue::text_param(device, "device"));
      },
      py::arg("decoder"), py::arg("device"));
  fd.def(
      "_decoder_for_query",
      [](const py::object& self, py::handle /*query_count*/) { return decoder_for_query(state_of(self)); },
      py::arg("query_count"));
  fd.def(
      "_retry_on_cpu", [](const py::object& self, py::handle error) { retry_on_cpu(self, error); },
      py::arg("error"));
  fd.def("_pool_owner_key", [](const py::object& self) { return owner_key(state_of(self)); });
  fd.def("_pool_weights", [](const py::object& self) { return pool_weights(state_of(self)); });
  fd.def("_pool_info", [](const py::object& self) { return pool_info(state_of(self)); });
}

}  // namespace
}  // namespace quorlib_py::reader::field_decoder

PYBIND11_MODULE(field_decoder, m) {
  using namespace quorlib_py::reader::field_decoder;
  pyglue::install_error_translation(m);
  m.doc() = "Evaluation of stored neural fields through the native extension, with a shared WGPU decoder pool.";

  // Comes first so that a failing import ends the loading before a class is registered. The slot
  // class has to be registered before a pool is used, because acquire_slot casts slots to Python
  // objects.
  init_module_state(m);
  register_functions(m);
  register_slot(m);
  register_pool(m);
  register_field_decoder(m);
  pyglue::guard_uninitialised(m);
}
