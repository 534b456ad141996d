// NativeBatchGather: the fused batch gather of host-streaming training. One
// call computes a batch's uniform sample order and gathers its inputs and
// targets straight into the caller's buffers, on `workers` threads of the
// core's pool with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "bindings.hpp"
#include "common/errors.hpp"
#include "encoder/batch_staging.hpp"
#include "pyglue/convert.hpp"

namespace py = pybind11;
namespace enc = quorlib::encoder;

namespace quorlib_py::native {
namespace {

// Returns obj itself as a typed array, or raises; it never converts. A converted copy would be
// harmless for an input, but results written to a copy of coords or targets would not reach the
// caller's buffers. C order is required because fill hands the data on as flat spans.
template <class T>
py::array_t<T> exact(py::handle obj, const char* what, bool writable) {
  if (!py::isinstance<py::array_t<T>>(obj))
    throw quorlib::TypeError(std::string(what) + " must be a numpy array of " + py::str(py::dtype::of<T>()).cast<std::string>());
  auto a = py::reinterpret_borrow<py::array_t<T>>(obj);
  if (!(a.flags() & py::array::c_style)) throw quorlib::ValueError(std::string(what) + " must be C-contiguous");
  if (writable && !a.writeable()) throw quorlib::ValueError(std::string(what) + " must be writable");
  return a;
}

class BatchGather {
 public:
  explicit BatchGather(int workers) {
    if (workers < 1) throw quorlib::ValueError("workers must be positive");
    // The count is capped, not refused, at the top: 1000 becomes 256, while 0 raises above. The
    // workers property reports the capped value.
    workers_ = std::min(workers, 256);
  }

  // Checks every argument with the GIL held, reduces the arrays to pointers and sizes, and then
  // runs the gather without the GIL.
  void fill(py::handle positions, py::handle values, py::handle spatial, py::handle times, std::int64_t spatial_size,
            std::uint64_t start, std::uint64_t stride, std::uint64_t offset, py::handle coords, py::handle targets) {
    auto pos = exact<std::uint32_t>(positions, "valid_positions", false);
    auto val = exact<float>(values, "stream_values", false);
    auto xy = exact<float>(spatial, "spatial_coords", false);
    auto t = exact<float>(times, "time_values", false);
    auto c = exact<float>(coords, "coords", true);
    auto tg = exact<float>(targets, "targets", true);
    // Each ndim test stands before the shape(1) it guards, since asking for a missing dimension
    // raises pybind11's own index error instead of this message. Values of shape (50, 4) with
    // coords (1024, 3) need targets (1024, 4).
    if (val.ndim() != 2 || c.ndim() != 2 || c.shape(1) != 3 || tg.ndim() != 2 || tg.shape(1) != val.shape(1) ||
        tg.shape(0) != c.shape(0))
      throw quorlib::ValueError("coords must be (batch, 3) and targets (batch, columns of stream_values)");
    if (spatial_size <= 0) throw quorlib::ValueError("spatial_size must be positive");
    const enc::StageSource<float> src{{val.data(), static_cast<std::size_t>(val.size())},
                                      static_cast<std::int64_t>(val.shape(1)),
                                      {xy.data(), static_cast<std::size_t>(xy.size())},
                                      {t.data(), static_cast<std::size_t>(t.size())},
                                      spatial_size};
    const enc::StageBuffers<float> out{{c.mutable_data(), static_cast<std::size_t>(c.size())},
                                       {tg.mutable_data(), static_cast<std::size_t>(tg.size())}};
    const std::span<const std::uint32_t> p(pos.data(), static_cast<std::size_t>(pos.size()));
    const auto batch = static_cast<std::int64_t>(c.shape(0));
    // Declared after the arrays, so it is destroyed before them: the GIL is held again when their
    // references are dropped, also if the fill throws. The arrays keep the memory behind the spans
    // alive meanwhile.
    const py::gil_scoped_release release;
    enc::fused_batch_fill(p, src, start, stride, offset, batch, out, workers_);
  }

  int workers() const { return workers_; }

 private:
  int workers_ = 1;
};

}  // namespace


// As an example of the row formula, with 5 valid positions, start 2, stride 3 and offset 1, row 0
// uses index (1 + 2 * 3) mod 5 = 2 and row 1 uses (1 + 3 * 3) mod 5 = 0.
void bind_batch_gather(py::module_& m) {
  py::class_<BatchGather>(m, "NativeBatchGather",
                          "Fused batch gather: fill(valid_positions, stream_values, spatial_coords, time_values, "
                          "spatial_size, start, stride, offset, coords, targets) writes row k from the sample "
                          "valid_positions[(offset + (start + k) * stride) mod len(valid_positions)].")
      .def(py::init<int>(), py::arg("workers") = 1)
      .def("fill", &BatchGather::fill, py::arg("valid_positions"), py::arg("stream_values"), py::arg("spatial_coords"),
           py::arg("time_values"), py::arg("spatial_size"), py::arg("start"), py::arg("stride"), py::arg("offset"),
           py::arg("coords"), py::arg("targets"))
      .def_property_readonly("workers", &BatchGather::workers);
}

}  // namespace quorlib_py::native
