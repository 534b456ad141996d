// The field decoders of quorlib._native, built from a model configuration
// given as JSON text. The CPU decoder evaluates the field on the core's
// thread pool with the GIL released. This build has no GPU backend: the WGPU
// and CUDA decoder classes exist and refuse construction, and the adapter
// list is empty.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "common/errors.hpp"
#include "decoder/cpu_decoder.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;
namespace dec = quorlib::decoder;

namespace quorlib_py::native {
namespace {

using FloatArray = pyglue::CArray<float>;

std::string config_text(py::handle config_json) { return pyglue::text_param(config_json, "config_json"); }

// PyLong_AsLongLong returns -1 both for the value -1 and on failure, so the pending Python error
// tells them apart. An integer outside the signed 64-bit range leaves here as Python's
// OverflowError.
std::int64_t int_arg(py::handle v, const char* name) {
  const py::object i = pyglue::int_param(v, name);
  const long long n = PyLong_AsLongLong(i.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

// The macro reads the double without a type check, so it relies on float_param giving a real
// Python float. That temporary lives until the end of the full expression, after the value has
// been copied out.
double float_arg(py::handle v, const char* name) { return PyFloat_AS_DOUBLE(pyglue::float_param(v, name).ptr()); }

// The recipe as unsigned integers (a list, tuple or integer array).
std::vector<std::uint64_t> recipe_fields(py::handle recipe) {
  py::object items = pyglue::steal(PySequence_Fast(recipe.ptr(), "recipe must be a sequence of integers"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  std::vector<std::uint64_t> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PyNumber_Index takes anything with __index__, numpy integers included, but refuses floats,
    // so 2.0 is not silently truncated. The item itself is a borrowed reference, kept alive by
    // items.
    py::object v = pyglue::steal(PyNumber_Index(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
    // The largest unsigned 64-bit value equals the error marker, so it counts as a failure only
    // when a Python error is pending. Negative entries and those of 2**64 or more do fail; their
    // OverflowError is cleared first, because the ValueError thrown next replaces it.
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      throw quorlib::ValueError("recipe entries must be non-negative 64-bit integers");
    }
    out[static_cast<std::size_t>(i)] = u;
  }
  return out;
}

// Puts Python arguments in front of the core decoder. Each loading or query method follows one
// order: convert and check the arguments with the GIL held, take spans over their memory, then
// release the GIL for the core call. The objects that own the memory are declared before the
// release, so they outlive the spans and are dropped with the GIL held again.
class CpuFieldDecoder {
 public:
  explicit CpuFieldDecoder(py::handle config_json) : decoder_(config_text(config_json)) {}

  dec::CpuDecoder& core() noexcept { return decoder_; }

  std::size_t load_weights(py::handle values) {
    FloatArray a = pyglue::as_array<float>(values, "values");
    const std::span<const float> w(a.data(), static_cast<std::size_t>(a.size()));
    py::gil_scoped_release nogil;
    return decoder_.load_weights(w);
  }

  std::size_t load_weight_packing(py::handle raw, py::handle recipe) {
    pyglue::BytesView bytes(raw, "raw");
    // The recipe is copied into plain integers here because its Python items cannot be read once
    // the GIL is released.
    const std::vector<std::uint64_t> fields = recipe_fields(recipe);
    py::gil_scoped_release nogil;
    return decoder_.load_weight_packing(bytes.span(), fields);
  }

  py::array_t<float> forward(py::handle coords) {
    FloatArray c = pyglue::as_array<float>(coords, "coords");
    // Checked before the sizes are used: src below is taken as rows * 3 floats, which holds only
    // for this shape.
    if (c.ndim() != 2 || c.shape(1) != 3) throw quorlib::ValueError("coords must have shape (N, 3)");
    const auto rows = static_cast<std::size_t>(c.shape(0));
    const auto width = static_cast<std::size_t>(decoder_.output_dim());
    py::array_t<float> out({rows, width});
    // Both spans are flat and row by row: for 2 rows and an output_dim of 4, src covers 6 floats
    // and dst 8. With no rows both are empty and the result has shape (0, output_dim).
    const std::span<const float> src(c.data(), rows * 3);
    const std::span<float> dst(out.mutable_data(), rows * width);
    {
      py::gil_scoped_release nogil;
      decoder_.forward(src, dst);
    }
    return out;
  }

  py::array_t<float> forward_window(py::handle off_c, py::handle off_r, py::handle div_w, py::handle div_h,
                                    py::handle width, py::handle n, py::handle t_val) {
    // Braced initialisers are evaluated left to right, so when several arguments are bad, the
    // first one in the signature is reported.
    const dec::WindowQuery q{int_arg(off_c, "off_c"), int_arg(off_r, "off_r"), float_arg(div_w, "divW"),
                             float_arg(div_h, "divH"),  int_arg(width, "width"), int_arg(n, "n"),
                             float_arg(t_val, "t_val")};
    // Runs before q.n is used as an unsigned array size, where a negative count would turn into a
    // huge one.
    dec::check_window(q);
    const auto cols = static_cast<std::size_t>(decoder_.output_dim());
    py::array_t<float> out({static_cast<std::size_t>(q.n), cols});
    // One output row per point. With off_c 10, off_r 20, width 4 and n 6, point 5 is column 10 + 5
    // % 4 = 11 of row 20 + 5 // 4 = 21; a divW of 100 puts it at x = 0.115.
    const std::span<float> dst(out.mutable_data(), static_cast<std::size_t>(q.n) * cols);
    {
      py::gil_scoped_release nogil;
      decoder_.forward_window(q, dst);
    }
    return out;
  }

 private:
  dec::CpuDecoder decoder_;
};

// A device decoder class of a backend this build does not have.
template <class Tag>
struct UnavailableDecoder {};
// The tags only make two distinct C++ types out of one template, as pybind11 refuses to register
// the same type as two classes.
struct WgpuTag {};
struct CudaTag {};

}  // namespace

// The methods take plain handles, so pybind11 does no conversion of its own and the helpers above
// can name the offending argument in their errors. n_threads is the exception: its setter takes an
// int that pybind11 converts.
void bind_decoders(py::module_& m) {
  py::class_<CpuFieldDecoder>(m, "FieldDecoder",
                              "The CPU field decoder of one chunk's network, built from its model configuration "
                              "(JSON text). Queries run on every core with the GIL released.")
      .def(py::init<py::handle>(), py::arg("config_json"))
      .def("load_weights", &CpuFieldDecoder::load_weights, py::arg("values"),
           "Loads the flat float32 weight buffer (exactly the model's weight count); returns that count.")
      .def("load_weight_packing", &CpuFieldDecoder::load_weight_packing, py::arg("raw"), py::arg("recipe"),
           "Loads a packed weights payload, expanding it by its recipe (five integers per segment); returns the "
           "weight count. Invalid recipes raise ValueError and keep the previous weights.")
      .def("forward", &CpuFieldDecoder::forward, py::arg("coords"),
           "Evaluates (N, 3) rows of normalised (x, y, t); returns an (N, output_dim) float32 array.")
      .def("forward_window", &CpuFieldDecoder::forward_window, py::arg("off_c"), py::arg("off_r"), py::arg("divW"),
           py::arg("divH"), py::arg("width"), py::arg("n"), py::arg("t_val"),
           "Evaluates n pixel centres of a window, row by row with `width` per row: point k is column "
           "off_c + k % width and row off_r + k // width at x = (column + 0.5) / divW, "
           "y = (row + 0.5) / divH, t = t_val. Returns an (n, output_dim) float32 array.")
      .def_property_readonly("output_dim", [](CpuFieldDecoder& decoder) { return decoder.core().output_dim(); })
      .def_property_readonly("decoder_in_dim", [](CpuFieldDecoder& decoder) { return decoder.core().decoder_in_dim(); })
      .def_property_readonly("n_params", [](CpuFieldDecoder& decoder) { return decoder.core().n_params(); })
      .def_property_readonly("has_weights", [](CpuFieldDecoder& decoder) { return decoder.core().has_weights(); })
      .def_property_readonly("adapter_name", [](CpuFieldDecoder&) { return "CPU"; })
      .def_property_readonly("kernel", [](CpuFieldDecoder& decoder) { return decoder.core().kernel_name(); },
                             "The instruction-set variant of the field kernels.")
      .def_property(
          "n_threads", [](CpuFieldDecoder& decoder) { return decoder.core().threads(); },
          [](CpuFieldDecoder& decoder, int n) { decoder.core().set_threads(n); },
          "Threads per query; 0 uses every thread of the process's CPU set.");

  // The factory needs its declared return type: the body only throws, so a deduced one would be
  // void and py::init could not use it.
  py::class_<UnavailableDecoder<WgpuTag>>(m, "NativeWgpuDecoder",
                                          "The WGPU field decoder. This build has no WGPU backend.")
      .def(py::init([](py::handle config_json) -> UnavailableDecoder<WgpuTag> {
             // The result is dropped; the call is there so that an argument config_text refuses
             // gets that error before the one about the missing backend.
             config_text(config_json);
             throw quorlib::RuntimeError("No WGPU adapter is available: this build of quorlib has no GPU backend.");
           }),
           py::arg("config_json"));
  // Built the same way as the WGPU class, so the name can be imported and looked up, and only
  // constructing it raises.
  py::class_<UnavailableDecoder<CudaTag>>(m, "NativeCudaDecoder",
                                          "The CUDA field decoder. This build has no CUDA backend.")
      .def(py::init([](py::handle config_json) -> UnavailableDecoder<CudaTag> {
             config_text(config_json);
             throw quorlib::RuntimeError("No CUDA device is available: this build of quorlib has no GPU backend.");
           }),
           py::arg("config_json"));

  // The text is a valid JSON array, so a caller can parse it as usual and find no adapters, with
  // no special case for this build.
  m.def("wgpu_adapters_json", [] { return std::string("[]"); },
        "The WGPU adapters as JSON text: an empty list, since this build has no GPU backend.");
}

}  // namespace quorlib_py::native
