#include "quorlib/encoder/artifacts.hpp"

#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;

namespace quorlib_py::encoder {

py::dict assemble_artifacts(const py::object& self, const py::object& pixel_shape, const ChunkSections& s,
                            std::optional<py::object> std_quality) {
  py::object meta = self.attr("_build_outer_meta")(pixel_shape);
  py::object std_meta = self.attr("_build_chunk_meta")(s.quant_info, py::arg("has_residuals") = false,
                                                       py::arg("residual_info_dict") = py::none());
  py::object rect_meta = py::none(), rect_quality = py::none();
  if (s.with_residuals) {
    rect_meta = self.attr("_build_chunk_meta")(s.quant_info, py::arg("has_residuals") = true,
                                               py::arg("residual_info_dict") = s.residual_info);
    std_quality = pyglue::attr_or(self, "_quality_metrics_base", py::none());
    rect_quality = pyglue::attr_or(self, "_quality_metrics_resid", py::none());
  } else if (!std_quality) {
    std_quality = self.attr("compute_quality_metrics")();
  }
  if (!std_quality->is_none()) std_meta.attr("extras")["quality_metrics"] = *std_quality;
  if (!rect_meta.is_none() && !rect_quality.is_none()) {
    rect_meta.attr("extras")["quality_metrics"] = rect_quality;
    if (!std_quality->is_none()) rect_meta.attr("extras")["quality_metrics_pre_residual"] = *std_quality;
  }
  std::int64_t outliers = 0;
  if (pyglue::truth(s.residual_info))
    outliers = pyglue::to_int64(pyglue::int_of(pyglue::get_or(s.residual_info, "outlier_count", py::int_(0))),
                                "outlier_count");
  py::dict out;
  out["meta"] = meta;
  out["chunk_meta_std"] = std_meta;
  out["chunk_meta_rect"] = rect_meta;
  out["weights_bytes"] = s.weights;
  out["mask_bytes"] = s.mask;
  out["residual_bytes"] = s.residual_bytes;
  out["residual_outliers"] = outliers;
  return out;
}

}  // namespace quorlib_py::encoder
