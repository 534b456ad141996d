#include "quorlib/encoder/artifacts.hpp"

#include <string>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;

namespace quorlib_py::encoder {

ChunkShape prepare_chunk_shape(const py::object& self) {
  py::object config = self.attr("config");
  py::object model = self.attr("model");
  if (pyglue::has_attr(model, "config_params")) config.attr("update")(model.attr("config_params"));
  if (!pyglue::truth(config.attr("__contains__")("block_size"))) config["block_size"] = py::list(py::make_tuple(1, 1));
  py::object info = self.attr("meta_info");
  ChunkShape s;
  if (py::object original = pyglue::get_or_null(info, "original_shape")) {
    py::list parts = pyglue::list_of(original);
    if (parts.size() != 4)
      throw quorlib::ValueError("original_shape must hold 4 values, got " + std::to_string(parts.size()));
    for (auto p : parts) s.pixel_shape.append(pyglue::int_of(p));
  } else {
    s.pixel_shape.append(py::len(pyglue::get_or(info, "timestamps", py::list())));
    s.pixel_shape.append(pyglue::int_of(pyglue::get_or(info, "height", py::int_(0))));
    s.pixel_shape.append(pyglue::int_of(pyglue::get_or(info, "width", py::int_(0))));
    s.pixel_shape.append(pyglue::int_of(pyglue::get_or(info, "n_bands", py::int_(1))));
  }
  s.t = pyglue::to_int64(s.pixel_shape[0], "T");
  s.h = pyglue::to_int64(s.pixel_shape[1], "H");
  s.w = pyglue::to_int64(s.pixel_shape[2], "W");
  s.c = pyglue::to_int64(s.pixel_shape[3], "C");
  return s;
}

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
