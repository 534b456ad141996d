/*
 * Settles which training backend and precision an encoder uses and words the lines that report
 * them. resolve_train_mode must come first, because backend_settings splits the mode text without
 * checking it against the accepted names.
 */
#include "encoder/backend_settings.hpp"

#include "common/errors.hpp"

namespace quorlib::encoder {

std::string resolve_train_mode(const std::optional<std::string>& lowered) {
  if (!lowered) return "native_wgpu";
  const std::string mode = *lowered == "tcnn" ? std::string("tcnn_cuda") : *lowered;
  if (mode != "native_cpu" && mode != "native_wgpu" && mode != "native_cuda" && mode != "tcnn_cuda")
    throw ValueError("train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda");
  return mode;
}

BackendSettings backend_settings(const std::string& mode, const std::optional<std::string>& train_dtype,
                                 std::vector<std::string>& lines) {
  BackendSettings s;
  // The first underscore parts backend from device: "native_wgpu" gives "native" and "wgpu",
  // "tcnn_cuda" gives "tcnn" and "cuda".
  const auto cut = mode.find('_');
  s.mode = mode;
  s.backend = mode.substr(0, cut);
  const std::string requested = cut == std::string::npos ? "" : mode.substr(cut + 1);
  const bool native = s.backend == "native";
  if (native) s.native_device = requested;
  s.device = native ? std::string("cpu") : requested;
  // A missing dtype becomes an empty text, which the precision check below turns into a
  // ValueError.
  std::string precision = train_dtype.value_or("");
  s.chosen = precision == "auto";
  // native_device is unset for "tcnn" and then compares unequal to "wgpu", so "auto" gives float32
  // there.
  if (s.chosen) precision = s.native_device == "wgpu" ? "float16" : "float32";
  if (precision != "float16" && precision != "float32")
    throw ValueError("Native training requires train_dtype='float16' or 'float32'.");
  s.float16 = precision == "float16";
  // Lines are added only after the precision is accepted, so a ValueError leaves the caller's list
  // unchanged.
  lines.emplace_back(s.float16 ? "Using Float16 Resident Target Mode (Float32 compute)."
                               : "Using Float32 (High Precision) Mode.");
  lines.push_back("Training mode: " + mode);
  return s;
}

std::string trainer_ready_line(const std::string& device, const std::string& adapter, bool cooperative_matrix,
                               const std::optional<std::string>& fused_min_batch) {
  std::string matrix_mode;
  if (device == "cuda")
    matrix_mode = ", CUDA f32";
  else
    matrix_mode = cooperative_matrix ? ", cooperative matrix" : ", portable f32";
  const std::string fused = fused_min_batch ? ", fused MLP >= " + *fused_min_batch : std::string();
  return "Native trainer ready: native_" + device + " (" + adapter + matrix_mode + fused + ")";
}

}  // namespace quorlib::encoder
