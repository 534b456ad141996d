// quorlib.reader.weight_packing: packed weights and their GPU dequantisation
// recipe. packed_weights checks a chunk's quantization information against its
// decompressed weights payload and describes the payload as segments a device
// decoder can expand itself; PackedWeights keeps the payload compact on the
// host and decodes it to float32 only when asked.
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "quant/weight_recipe.hpp"
#include "quant/weight_segments.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/document.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/record.hpp"

namespace py = pybind11;
namespace quant = quorlib::quant;

namespace quorlib_py::reader::weight_packing {
namespace {

struct PackedWeightsTag {};
using PackedWeights = pyglue::Record<PackedWeightsTag>;

using pyglue::steal;

PyObject* g_packed_weights_type = nullptr;  // kept for the life of the process

py::object packed_weights(py::object raw, py::object info) {
  if (!PyBytes_Check(raw.ptr())) throw quorlib::TypeError("raw must be bytes, not " + pyglue::type_name(raw));
  if (!PyDict_Check(info.ptr())) throw quorlib::TypeError("info must be a dict, not " + pyglue::type_name(info));
  const auto raw_size = static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr()));
  const quant::QuantLayout layout = quant::weight_segments(pyglue::keyed_json(info, quant::quant_info_keys()),
                                                           raw_size, "Unsupported GPU quantization mode: ");
  const quant::WeightRecipe recipe = quant::build_weight_recipe(layout.segments, raw_size);
  py::list fields;
  for (std::uint64_t v : recipe.fields) fields.append(py::int_(v));
  py::object info_copy = steal(PyDict_Copy(info.ptr()));
  return py::reinterpret_borrow<py::object>(g_packed_weights_type)(raw, info_copy, fields, py::int_(recipe.count));
}

}  // namespace
}  // namespace quorlib_py::reader::weight_packing

PYBIND11_MODULE(weight_packing, m) {
  using namespace quorlib_py::reader::weight_packing;
  pyglue::install_error_translation(m);
  m.doc() = "Packed weights of a chunk and their GPU dequantisation recipe.";

  auto cls = pyglue::define_record<PackedWeightsTag>(
      m, "PackedWeights",
      {pyglue::Field::required("raw"), pyglue::Field::required("info"), pyglue::Field::required("recipe"),
       pyglue::Field::required("count")},
      "A chunk's decompressed weights payload, its quantization information, its GPU recipe (five integers "
      "per segment: byte offset, first element, size, kind, multiplier bits) and its weight count.");
  cls.def_property_readonly(
      "nbytes", [](const PackedWeights& p) { return steal(PyNumber_Multiply(p["count"].ptr(), py::int_(4).ptr())); },
      "Byte size of the float32 weights the record stands for: count x 4.");
  cls.def(
      "decode",
      [](const PackedWeights& p) {
        // The reader is loaded on first use, never when this module loads.
        py::object reader = py::module_::import("quorlib.reader.reader").attr("QRVAReader");
        return reader.attr("_decode_weights_from_raw")(p["raw"], p["info"]);
      },
      "The float32 weights, decoded again at each call.");
  g_packed_weights_type = cls.ptr();
  Py_INCREF(g_packed_weights_type);

  m.def("packed_weights", &packed_weights, py::arg("raw"), py::arg("info"),
        "Checks quantization information against a decompressed weights payload and returns its PackedWeights.");
  pyglue::guard_uninitialised(m);
}
