// The training backend of an encoder: the train mode and precision it is
// built for, and the line that says which trainer is ready.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorlib::encoder {

// The training backend an encoder is built for, from its train_mode and
// train_dtype.
struct BackendSettings {
  std::string mode;                          // "native_cpu", "native_wgpu", "native_cuda" or "tcnn_cuda"
  std::string backend;                       // "native" or "tcnn"
  std::optional<std::string> native_device;  // the native trainer's device, for the native backend
  std::string device;                        // "cpu" for the native backend (its arrays live on the host)
  bool float16 = false;                      // float16 resident targets (float32 compute)
  bool chosen = false;                       // the precision is "auto"'s choice, not asked for by name
};

// The train mode from its lower-cased text (nullopt: none given, which means
// "native_wgpu"); "tcnn" is "tcnn_cuda". Any other text is a ValueError.
std::string resolve_train_mode(const std::optional<std::string>& lowered);

// The settings of a resolved mode and the train_dtype text (nullopt: not a
// str). "auto" is float16 on WGPU, else float32 (and `chosen`); anything but
// float16 and float32 is a ValueError. `lines` receives the precision and
// mode lines.
BackendSettings backend_settings(const std::string& mode, const std::optional<std::string>& train_dtype,
                                 std::vector<std::string>& lines);

// "Native trainer ready: native_wgpu (<adapter>, portable f32, fused MLP >= 4096)".
// `cooperative_matrix` counts on a device other than CUDA only;
// `fused_min_batch` is set when the fused MLP is on.
std::string trainer_ready_line(const std::string& device, const std::string& adapter, bool cooperative_matrix,
                               const std::optional<std::string>& fused_min_batch);

}  // namespace quorlib::encoder
