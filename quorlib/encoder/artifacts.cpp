/*
 * Gathers the parts of one trained chunk from a Python encoder object and returns them as a dict.
 * prepare_chunk_shape settles the configuration and yields the ChunkShape whose sizes
 * assemble_artifacts hands to the mask, residual and metadata methods. assemble_artifacts fixes no
 * order itself: it fills a set of hooks that call methods of `self` and leave their results in
 * shared locals, and enc::assemble_chunk decides which hooks run and when. The dict is read from
 * those locals once that call returns.
 */
#include "quorlib/encoder/artifacts.hpp"

#include <string>

#include "common/errors.hpp"
#include "encoder/chunk_packager.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;

namespace quorlib_py::encoder {

ChunkShape prepare_chunk_shape(const py::object& self) {
  py::object config = self.attr("config");
  py::object model = self.attr("model");
  // Merges in place, so self.config itself changes, and on equal keys the model's value replaces
  // the configured one.
  if (pyglue::has_attr(model, "config_params")) config.attr("update")(model.attr("config_params"));
  // Tested after the merge, so that a block_size supplied by the model is kept.
  if (!pyglue::truth(config.attr("__contains__")("block_size"))) config["block_size"] = py::list(py::make_tuple(1, 1));
  py::object info = self.attr("meta_info");
  ChunkShape s;
  if (py::object original = pyglue::get_or_null(info, "original_shape")) {
    py::list parts = pyglue::list_of(original);
    if (parts.size() != 4)
      throw quorlib::ValueError("original_shape must hold 4 values, got " + std::to_string(parts.size()));
    for (auto p : parts) s.pixel_shape.append(pyglue::int_of(p));
  } else {
    // Absent keys count as no timestamps, zero height, zero width and one band: 3 timestamps with
    // height 10, width 20 and no n_bands give (3, 10, 20, 1).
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

py::dict assemble_artifacts(const py::object& self, const ChunkShape& shape, const AssemblyArgs& args,
                            bool measure_stored_weights) {
  namespace enc = quorlib::encoder;
  py::object weights, quant_info, mask, meta, std_meta;
  // These defaults reach the result unchanged when the core skips the matching hook.
  py::object residual_bytes = py::bytes(""), residual_info = py::none(), rect_meta = py::none();
  py::object measured = py::none(), before = py::none(), after = py::none();
  // Returns a reference to the local, so has_quality and attach_quality see whatever an earlier
  // hook assigned.
  const auto record = [&](enc::QualityRecord r) -> const py::object& {
    return r == enc::QualityRecord::measured ? measured : r == enc::QualityRecord::before_residuals ? before : after;
  };
  enc::AssemblyHooks h;
  h.print = [](const std::string& line) { pyglue::print_line(line); };
  h.build_weights = [&] {
    py::tuple wq = self.attr("_build_weights_bytes")(args.quantization_bit);
    weights = wq[0];
    quant_info = wq[1];
  };
  h.build_mask = [&] { mask = self.attr("_build_mask_bytes")(args.mask_mode, shape.t, shape.h, shape.w); };
  // Must run after build_weights, which fills the two objects passed here; `measure` runs inside
  // the context that _serialized_model returns.
  h.with_stored_weights = [&](const std::function<void()>& measure) {
    pyglue::run_in_context(self.attr("_serialized_model")(weights, quant_info), measure);
  };
  h.build_residuals = [&] {
    py::tuple r = self.attr("_build_residual_bytes")(shape.t, shape.h, shape.w, shape.c,
                                                     py::arg("residual_threshold") = args.residual_threshold,
                                                     py::arg("residual_dtype") = args.residual_dtype);
    residual_bytes = r[0];
    residual_info = r[1];
  };
  h.measure_quality = [&] { measured = self.attr("compute_quality_metrics")(); };
  // The standard record says has_residuals=False even when residuals were built. Only a rectified
  // chunk gets a second record and reads the before and after metrics; otherwise both stay None
  // and has_quality denies them.
  h.build_records = [&](bool rectified) {
    meta = self.attr("_build_outer_meta")(shape.pixel_shape);
    std_meta = self.attr("_build_chunk_meta")(quant_info, py::arg("has_residuals") = false,
                                              py::arg("residual_info_dict") = py::none());
    if (!rectified) return;
    rect_meta = self.attr("_build_chunk_meta")(quant_info, py::arg("has_residuals") = true,
                                               py::arg("residual_info_dict") = residual_info);
    before = pyglue::attr_or(self, "_quality_metrics_base", py::none());
    after = pyglue::attr_or(self, "_quality_metrics_resid", py::none());
  };
  h.has_quality = [&](enc::QualityRecord r) { return !record(r).is_none(); };
  h.attach_quality = [&](enc::ChunkVersion v, const std::string& key, enc::QualityRecord r) {
    const bool rect = v == enc::ChunkVersion::rectified;
    if (rect && rect_meta.is_none()) return;  // a replaced _build_chunk_meta that gave nothing
    (rect ? rect_meta : std_meta).attr("extras")[py::str(key)] = record(r);
  };
  enc::assemble_chunk({pyglue::truth(args.save_residuals), measure_stored_weights}, h);

  // The count stays 0 when no residual information was produced or it lacks "outlier_count".
  std::int64_t outliers = 0;
  if (pyglue::truth(residual_info))
    outliers = pyglue::to_int64(pyglue::int_of(pyglue::get_or(residual_info, "outlier_count", py::int_(0))),
                                "outlier_count");
  py::dict out;
  out["meta"] = meta;
  out["chunk_meta_std"] = std_meta;
  out["chunk_meta_rect"] = rect_meta;
  out["weights_bytes"] = weights;
  out["mask_bytes"] = mask;
  out["residual_bytes"] = residual_bytes;
  out["residual_outliers"] = outliers;
  return out;
}

}  // namespace quorlib_py::encoder
