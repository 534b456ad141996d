// native_residual_filter_1x1: residual selection of one batch of whole
// pixels (1 x 1 blocks), the per-pixel fast path of the in-memory residual
// pass. Multi-threaded in the core, GIL released.
#include <pybind11/numpy.h>

#include <string>

#include "bindings.hpp"
#include "common/errors.hpp"
#include "encoder/residuals.hpp"
#include "pyglue/numpy.hpp"

namespace py = pybind11;
namespace enc = quorlib::encoder;

namespace quorlib_py::native {
namespace {

// Turns three numpy arrays into plain spans, runs the core's residual selection on them and hands
// the result back as eight new arrays. residual_filter_1x1 checks every shape before it builds a
// span, because the core sees only flat memory. The selection itself runs without the GIL, so the
// arrays it reads must stay alive in the calling frame until it returns.
template <class T>
py::array_t<T> to_array(const std::vector<T>& v) {
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

py::tuple residual_filter_1x1(const py::object& row_indices, const py::object& differences,
                              const py::object& thresholds) {
  auto rows = pyglue::as_array<std::int64_t>(row_indices, "row_indices");
  auto diff = pyglue::as_array<float>(differences, "differences");
  auto thr = pyglue::as_array<float>(thresholds, "thresholds");
  if (rows.ndim() != 1) throw quorlib::ValueError("row_indices must be a 1-D array");
  if (thr.ndim() != 1 || thr.size() == 0) throw quorlib::ValueError("thresholds must be a non-empty 1-D array");
  const py::ssize_t bands = thr.size();
  // The band count comes from the thresholds, so 100 row indices with 3 thresholds accept only a
  // (100, 3) array of differences.
  if (diff.ndim() != 2 || diff.shape(0) != rows.size() || diff.shape(1) != bands)
    throw quorlib::ValueError("differences must have shape (" + std::to_string(rows.size()) + ", " +
                              std::to_string(bands) + ")");
  std::span<const std::int64_t> r(rows.data(), static_cast<std::size_t>(rows.size()));
  std::span<const float> d(diff.data(), static_cast<std::size_t>(diff.size()));
  std::span<const float> t(thr.data(), static_cast<std::size_t>(thr.size()));
  enc::ResidualBatch out;
  {
    // The spans were taken beforehand; no Python object may be touched inside this scope.
    const py::gil_scoped_release release;
    out = enc::select_residuals(d, 1, bands, {}, r, t);
  }
  const auto& m = out.totals.model;
  const auto& q = out.totals.residual;
  // The tuple order is the interface: outliers first, then the model totals, then the residual
  // totals.
  return py::make_tuple(to_array(out.outliers.index), to_array(out.outliers.value), to_array(m.sse), to_array(m.sae),
                        to_array(m.max), to_array(q.sse), to_array(q.sae), to_array(q.max));
}

}  // namespace

void bind_residual_filter(py::module_& m) {
  m.def("native_residual_filter_1x1", &residual_filter_1x1, py::arg("row_indices"), py::arg("differences"),
        py::arg("thresholds"),
        "Residual selection of one batch of pixels: (outlier indices, outlier values, model sse, sae, max, "
        "residual sse, sae, max). Index = row index x bands + band; |difference| >= threshold is an outlier; "
        "non-finite differences are skipped.");
}

}  // namespace quorlib_py::native
