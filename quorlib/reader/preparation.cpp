// quorlib.reader.preparation: the host-side preparation of one chunk blob for
// decoding, within a memory budget. The peak memory is estimated from the
// blob's length and the size its weights frame declares, before anything is
// decompressed; a chunk that does not fit, or cannot be packed, is handed
// back untouched (the very object given).
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "pyglue/bytes_sink.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/record.hpp"
#include "pyglue/weights.hpp"
#include "codec/zstd.hpp"

namespace py = pybind11;

namespace quorlib_py::reader::preparation {
namespace {

struct PreparedChunkTag {};

using pyglue::steal;

bool greater(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Kept for the life of the process.
struct ModuleState {
  PyObject* prepared_chunk = nullptr;
  PyObject* read_chunk_bytes = nullptr;
  PyObject* packed_weights = nullptr;
};
ModuleState state;

py::object prepare_chunk(py::object blob, py::object budget, py::object quantized_arg) {
  if (!PyBytes_Check(blob.ptr())) throw quorlib::TypeError("blob must be bytes, not " + pyglue::type_name(blob));
  py::object limit = pyglue::int_param(budget, "budget");
  const bool quantized = pyglue::truth(quantized_arg);

  // 1. The cheapest test first: the blob itself, twice, must fit.
  const auto blob_len = static_cast<unsigned long long>(PyBytes_GET_SIZE(blob.ptr()));
  py::int_ doubled(2 * blob_len);
  if (greater(doubled, limit)) return blob;

  // 2-3. Split the blob; the weights frame must declare its size.
  py::object sections = py::reinterpret_borrow<py::object>(state.read_chunk_bytes)(blob);
  py::object weights_bytes = sections.attr("weights_bytes");
  pyglue::BytesView frame(weights_bytes, "weights_bytes");
  const std::optional<std::uint64_t> raw_size = quorlib::codec::zstd_frame_content_size(frame.span());
  if (!raw_size) return blob;

  // 4-6. The estimate: the blob twice, plus the decompressed weights once
  // (packed) or with their float32 copy (2 + 4 for int8 payloads, 2 + 2 else).
  py::object q_info = sections.attr("chunk_meta").attr("quantization_info").attr("to_dict")();
  bool int8 = false;
  if (PyDict_Check(q_info.ptr())) {
    PyObject* mode = PyDict_GetItemString(q_info.ptr(), "mode");
    int8 = mode != nullptr && PyUnicode_Check(mode) && pyglue::utf8(mode).starts_with("int8");
  }
  const unsigned long long m = quantized ? 1 : (int8 ? 6 : 4);
  py::object estimate =
      steal(PyNumber_Add(doubled.ptr(), steal(PyNumber_Multiply(py::int_(*raw_size).ptr(), py::int_(m).ptr())).ptr()));
  if (greater(estimate, limit)) return blob;

  // 7. Decompress: exactly the size the estimate admitted, grown with the
  // output really produced.
  pyglue::BytesSink sink;
  {
    py::gil_scoped_release nogil;
    quorlib::codec::zstd_decompress_into(frame.span(), raw_size, [&sink](std::size_t n) { return sink.resize(n); });
  }
  py::bytes raw = sink.take();

  // 8. Packed or float32 weights.
  py::object weights;
  if (quantized) {
    try {
      weights = py::reinterpret_borrow<py::object>(state.packed_weights)(raw, q_info);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_ValueError)) return blob;
      throw;
    }
  } else {
    weights = pyglue::decode_weights(raw, q_info);
  }
  return py::reinterpret_borrow<py::object>(state.prepared_chunk)(sections, raw, weights, py::int_(blob_len), estimate);
}

}  // namespace
}  // namespace quorlib_py::reader::preparation

PYBIND11_MODULE(preparation, m) {
  using namespace quorlib_py::reader::preparation;
  pyglue::install_error_translation(m);
  m.doc() = "Budgeted preparation of chunk blobs for decoding.";

  auto cls = pyglue::define_record<PreparedChunkTag>(
      m, "PreparedChunk",
      {pyglue::Field::required("sections"), pyglue::Field::required("weights_raw"), pyglue::Field::required("weights"),
       pyglue::Field::required("payload_bytes"), pyglue::Field::required("estimated_peak_bytes")},
      "Host buffers of one prepared chunk: its sections, its decompressed weights section, its weights "
      "(float32 array or PackedWeights), the blob's length and the memory estimate that admitted it.");
  state.prepared_chunk = cls.ptr();
  Py_INCREF(state.prepared_chunk);
  const auto keep = [](const char* module, const char* name) {
    return py::object(py::module_::import(module).attr(name)).release().ptr();
  };
  state.read_chunk_bytes = keep("quorlib.format.chunk_codec", "read_chunk_bytes");
  state.packed_weights = keep("quorlib.reader.weight_packing", "packed_weights");

  m.def("prepare_chunk", &prepare_chunk, py::arg("blob"), py::arg("budget"), py::kw_only(),
        py::arg("quantized") = false,
        "Splits a chunk blob, decompresses its weights and decodes them (or packs them, with quantized=True) "
        "when the estimated peak memory fits the budget; otherwise returns the blob itself.");
  pyglue::guard_uninitialised(m);
}
