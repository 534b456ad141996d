/*
 * Packages an encoded chunk and saves it, leaving the heavy work to hooks. assemble_chunk fixes
 * the order in which weights, mask, residuals, records and quality figures are produced, while
 * ChunkPackager assembles through its own hook and then writes the result. save_container writes
 * the standard version and, where residuals correct something, a rectified one beside it;
 * save_chunk_blob writes a single version. The remaining functions choose section parts and build
 * the log lines, and pack_residuals encodes the residual section.
 */
#include "encoder/chunk_packager.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "format/qrva_container.hpp"
#include "io/atomic_file.hpp"
#include "io/paths.hpp"
#include "json/json.hpp"

namespace quorlib::encoder {

// The suffix is matched without regard to case and replaced, while another extension is kept:
// "a.QRVA" becomes "a-rectified.qrva" and "a.bin" becomes "a.bin-rectified.qrva". The length test
// must come first, or the iterator would step before the start of a short name.
std::string rectified_path(std::string_view filename) {
  constexpr std::string_view suffix = ".qrva";
  const bool has_suffix =
      filename.size() >= suffix.size() &&
      std::equal(suffix.begin(), suffix.end(), filename.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                 [](char s, char f) { return s == std::tolower(static_cast<unsigned char>(f)); });
  const std::string_view stem = has_suffix ? filename.substr(0, filename.size() - suffix.size()) : filename;
  return std::string(stem) + "-rectified.qrva";
}

// Units are 1024 * 1024 bytes, so 1572864 gives "1.50", and a section of a few hundred bytes shows
// as "0.00".
std::string megabytes(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1024.0 / 1024.0);
  return buf;
}

// ----------------------------------------------------------------- sections

std::vector<WeightPart> weight_parts(bool disable_temporal, std::string_view temporal_mode) {
  // disable_temporal wins over temporal_mode. Any mode other than "latent" selects the phenology
  // part.
  if (disable_temporal) return {{"enc_spatial", "spatial"}, {"decoder", "decoder"}};
  if (temporal_mode == "latent")
    return {{"enc_spatial", "spatial"}, {"enc_code", "code"}, {"enc_time", "time"}, {"decoder", "decoder"}};
  return {{"enc_spatial", "spatial"}, {"enc_phenology", "phenology"}, {"decoder", "decoder"}};
}

// Only "no" means no mask; every mode besides "no" and "static" is taken as dynamic, unknown names
// included.
std::optional<format::MaskKind> mask_kind(std::string_view mask_mode) {
  if (mask_mode == "no") return std::nullopt;
  return mask_mode == "static" ? format::MaskKind::static_mask : format::MaskKind::dynamic_mask;
}

// ------------------------------------------------------------------ reports

std::vector<std::string> weights_report(const quant::EncodedWeights& e, int quantization_bit) {
  std::vector<std::string> lines;
  if (e.mode == "float16") return lines;
  const std::string qbits = std::to_string(quantization_bit);
  // Two indices run together: c counts components, i is the first segment of component c in the
  // flat arrays scales, sizes and components. With component_segments {1, 3}, i is 0 and then 1,
  // and the second line covers segments 1 to 3. max_abs is indexed by component, not by segment.
  // Each component needs at least one segment, since scales[i] is read before the inner loop.
  for (std::size_t c = 0, i = 0; c < e.component_segments.size(); i += e.component_segments[c++]) {
    const std::size_t n = e.component_segments[c];
    long long params = 0;
    double lo = e.scales[i], hi = e.scales[i];
    for (std::size_t k = i; k < i + n; ++k) {
      params += static_cast<long long>(e.sizes[k]);
      lo = std::min(lo, e.scales[k]);
      hi = std::max(hi, e.scales[k]);
    }
    char line[256];
    if (n == 1)
      std::snprintf(line, sizeof line, "   - %s:   %9lld params, |max|=%.4g, int%s scale=%.4g", e.components[i].c_str(),
                    params, e.max_abs[c], qbits.c_str(), e.scales[i]);
    else
      std::snprintf(line, sizeof line, "   - %s:   %9lld params, |max|=%.4g, int%s scales=%.4g..%.4g (%zu levels)",
                    e.components[i].c_str(), params, e.max_abs[c], qbits.c_str(), lo, hi, n);
    lines.emplace_back(line);
  }
  // The decoder is not among the segments: its maximum is the last entry of max_abs, and its size
  // is shown at two bytes per parameter, so 51200 parameters give 100.0 KB.
  char line[256];
  const auto decoder = static_cast<std::size_t>(e.decoder_size);
  std::snprintf(line, sizeof line, "   - %s: %9zu params, |max|=%.4g, stored as float16 (%.1f KB)",
                e.decoder_name.c_str(), decoder, e.max_abs.back(), static_cast<double>(2 * decoder) / 1024.0);
  lines.emplace_back(line);
  return lines;
}

std::string weights_ready_line(std::uint64_t compressed_bytes, std::string_view mode) {
  return " -> Weights Ready: " + megabytes(compressed_bytes) + " MB (" + std::string(mode) + ")";
}

std::string mask_kind_line(format::MaskKind kind) {
  return kind == format::MaskKind::static_mask ? " -> Mask (Real): Static" : " -> Mask (Real): Dynamic";
}

std::optional<std::string> static_mask_gaps_line(const format::StaticMaskGaps& unmarked) {
  if (unmarked.values == 0) return std::nullopt;
  return "Warning: the static mask marks a pixel as nodata only where no frame has a value: " +
         std::to_string(unmarked.values) + " pixel(s) without a value in " + std::to_string(unmarked.frames) +
         " frame(s) read back as values; mask_mode='dynamic' keeps them as nodata.";
}

std::string mask_packed_line(std::uint64_t section_bytes, format::MaskKind kind, std::int64_t frames) {
  // A static mask is one frame shared by the whole chunk, so the line reports 1 whatever `frames`
  // is.
  const std::int64_t stored = kind == format::MaskKind::static_mask ? 1 : frames;
  return " -> Mask Packed: " + megabytes(section_bytes) + " MB (" + std::to_string(stored) + " frames)";
}

std::string native_value_mode_line(std::span<const double> steps) {
  return " -> Residual value mode: native DN (per-band scale=" + json::format_float_list(steps) + ")";
}

std::string selection_threshold_line(std::span<const double> selection) {
  return " -> Residual selection threshold: " + json::format_float_list(selection) + " (reserves native-DN rounding error)";
}

std::vector<std::string> native_mode_lines(const residual::ValuePlan& plan, std::span<const double> thresholds,
                                           std::optional<std::span<const double>> selection) {
  std::vector<std::string> lines{native_value_mode_line(plan.steps)};
  if (selection) lines.push_back(selection_threshold_line(*selection));
  if (auto bound = residual::correction_bound_line(plan, thresholds)) lines.push_back(std::move(*bound));
  return lines;
}

std::string residuals_packed_line(const residual::EncodedResiduals& r) {
  if (r.outlier_count == 0) return " -> Residuals Packed: " + megabytes(r.section.size()) + " MB (0 outliers)";
  return " -> Residuals Packed: " + megabytes(r.section.size()) + " MB (delta-pos " + megabytes(r.position_bytes) +
         " MB + " + r.dtype + " vals " + megabytes(r.value_bytes) + " MB for " + std::to_string(r.outlier_count) +
         " outliers)";
}

// The encoder may store another mode than the plan asked for, and comparing the section's mode
// with the plan's is how that is noticed. The bound line needs the requested plan, so it is built
// before a fallback resets the plan to its defaults. The returned plan therefore goes with what
// was stored, and callers should use it instead of the one they passed in.
PackedResiduals pack_residuals(const residual::OutlierGrid& grid, std::span<const std::int64_t> indices,
                               std::span<const float> values, residual::ValuePlan plan,
                               std::span<const double> thresholds) {
  PackedResiduals out;
  out.section = residual::encode_residual_section(grid, indices, values, plan.mode, plan.steps, true);
  const bool fell_back = out.section.mode != plan.mode;
  if (fell_back) out.lines.emplace_back(kPerframeFallbackLine);
  if (auto bound = residual::stored_bound_line(out.section, plan, thresholds)) out.lines.push_back(std::move(*bound));
  if (fell_back) plan = residual::ValuePlan{};
  out.plan = std::move(plan);
  return out;
}

// ----------------------------------------------------------- the assembly

void assemble_chunk(const AssemblyRequest& request, const AssemblyHooks& hooks) {
  // Weights and mask come before anything that measures, and the records are built after the
  // residuals, so that they can take the residual section in.
  hooks.print("Packaging QRVA assets...");
  hooks.build_weights();
  hooks.build_mask();
  const bool residuals = request.save_residuals;
  bool measured = false;
  // With residuals, build_residuals runs and measure_quality is not called from here. Without
  // them, quality is measured at this point only if the stored weights are to be measured;
  // `measured` remembers that, so the later call does not repeat it.
  const auto measure = [&] {
    if (residuals) {
      hooks.build_residuals();
    } else if (request.measure_stored_weights) {
      hooks.measure_quality();
      measured = true;
    }
  };
  // The hook receives the step as a callback, so the residuals or the quality figures are computed
  // while the stored weights are in place.
  if (request.measure_stored_weights)
    hooks.with_stored_weights(measure);
  else
    measure();
  hooks.build_records(residuals);
  if (!residuals && !measured) hooks.measure_quality();
  // With residuals, the standard version carries the figures from before the correction, because
  // it is saved without them. The rectified version gets the corrected figures as its main record
  // and the earlier ones under a separate key, each only when the hook reports that they exist.
  const QualityRecord standard = residuals ? QualityRecord::before_residuals : QualityRecord::measured;
  const bool has_standard = hooks.has_quality(standard);
  if (has_standard) hooks.attach_quality(ChunkVersion::standard, "quality_metrics", standard);
  if (residuals && hooks.has_quality(QualityRecord::after_residuals)) {
    hooks.attach_quality(ChunkVersion::rectified, "quality_metrics", QualityRecord::after_residuals);
    if (has_standard) hooks.attach_quality(ChunkVersion::rectified, "quality_metrics_pre_residual", standard);
  }
}

// --------------------------------------------------------------- the save

ChunkPackager::ChunkPackager(PackagerHooks hooks) : hooks_(std::move(hooks)) {}

// The standard file is written in every case. The rectified one needs three things: residuals
// requested, rectified metadata from the assembly, and at least one outlier. Without an outlier, a
// log line says why there is no second file; without the metadata, nothing is said.
void ChunkPackager::save_container(const SaveRequest& request) {
  format::check_output_replaceable(request.path);
  if (request.removed_mask_mode) hooks_.print("Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.");
  const AssembledChunk a = hooks_.assemble(request.removed_mask_mode);
  hooks_.print("=== Saving Standard Version: " + request.path + " ===");
  hooks_.write_container(request.path, hooks_.chunk_bytes(ChunkVersion::standard));
  const bool with_residuals = request.save_residuals && a.has_rectified_meta;
  if (with_residuals && a.residual_outliers > 0) {
    // Whether this second file is needed is known only after the assembly, so its path is checked
    // here and not at the start.
    const std::string rect = rectified_path(request.path);
    format::check_output_replaceable(rect);
    hooks_.print("=== Saving Rectified Version: " + rect + " ===");
    hooks_.write_container(rect, hooks_.chunk_bytes(ChunkVersion::rectified));
  } else if (with_residuals) {
    hooks_.print("=== 0 outliers: skipping rectified version (residuals correct nothing) ===");
  }
  hooks_.print("All Versions Saved.");
}

// Writes one file where save_container may write two: the rectified version when it has outliers
// to correct, otherwise the standard one. The returned version tells the caller which was stored,
// and the size is that of the blob in bytes.
ChunkPackager::SavedBlob ChunkPackager::save_chunk_blob(const SaveRequest& request) {
  const AssembledChunk a = hooks_.assemble(request.removed_mask_mode);
  const bool with_residuals = request.save_residuals && a.has_rectified_meta;
  const bool rectified = with_residuals && a.residual_outliers > 0;
  if (with_residuals && !rectified) hooks_.print(" -> 0 outliers: saved as no-residual chunk (has_residuals=False)");
  SavedBlob saved{rectified ? ChunkVersion::rectified : ChunkVersion::standard, 0};
  const std::vector<std::byte> blob = hooks_.chunk_bytes(saved.version);
  // The parent folder must exist before the file is opened in it.
  io::make_dirs(io::parent_path(request.path));
  {
    // A blob that exists is always whole: the tiled encoder's resume trusts it.
    io::AtomicFile file(request.path);
    file.write(blob);
    file.commit();
  }
  saved.size = blob.size();
  hooks_.print(" -> chunk blob written: " + request.path + "  (" + megabytes(saved.size) + " MB)");
  return saved;
}

}  // namespace quorlib::encoder
