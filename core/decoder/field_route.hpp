// Where a field decoder's weight loads and queries go, and when an instance
// that asked for the WGPU device gives it up for the CPU. The native decoders,
// the pool and the weights stay with the caller; this holds the device state
// and makes the decisions.
//
// Devices are texts: "cpu", "wgpu" or "cuda" when asked for; an installed
// decoder may name any device (only "cpu" and "wgpu" change behaviour). A WGPU
// instance switches to the CPU when its decoder cannot be created, when an
// upload fails, or when a query fails while it holds or can reload its weights;
// CPU and CUDA instances never switch, and a switched instance stays on the CPU.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorlib::decoder {

inline constexpr std::string_view device_cpu = "cpu";
inline constexpr std::string_view device_wgpu = "wgpu";
inline constexpr std::string_view device_cuda = "cuda";

// Throws ValueError "native device must be 'cpu', 'wgpu', or 'cuda'" for any
// other text (no trimming, no case folding).
void check_device(std::string_view device);

// What load_weights keeps of the weights for a later fallback or pool upload.
enum class KeptWeights { as_given, private_copy };
// A private copy of array weights when copy_fallback asks for one; packed
// weights are never copied.
KeptWeights kept_weights(bool copy_fallback, bool packed) noexcept;

class FieldRoute {
 public:
  FieldRoute() = default;
  // Throws ValueError "decoder_pool is only valid for device='wgpu'" when a
  // pool is given for another device.
  FieldRoute(std::string requested, bool has_pool);

  std::string requested;    // the device asked for at construction
  std::string device;       // the active device
  std::string last_device;  // the device of the latest query or installed decoder
  std::int64_t generation = 0;  // pooled weight loads so far; part of the pool's owner key

  // Calls go through the shared pool: one is given and the instance is on WGPU.
  bool pooled(bool has_pool) const noexcept { return has_pool && device == device_wgpu; }
  // A failed upload into the device decoder switches to the CPU (else it propagates).
  bool switches_on_upload_failure() const noexcept { return requested == device_wgpu && device == device_wgpu; }
  // A failed query is retried on the CPU (else the error propagates).
  bool retries_on_cpu(bool holds_weights) const noexcept { return switches_on_upload_failure() && holds_weights; }
  // Weights are kept after a load (for a later fallback) only by WGPU instances.
  bool keeps_weights() const noexcept { return requested == device_wgpu; }
  // After a direct load, the active decoder doubles as the fallback CPU decoder.
  bool on_cpu() const noexcept { return device == device_cpu; }
  // GPU area reduction needs the WGPU device.
  bool on_wgpu() const noexcept { return device == device_wgpu; }

  // A decoder for `name` was installed.
  void install(std::string_view name) {
    device = std::string(name);
    last_device = device;
  }
  // A query is about to run on the active decoder, or through the pool.
  void query() { last_device = device; }
  void pooled_query() { last_device = std::string(device_wgpu); }
  // A pooled weight load begins a new generation, so the pool sees a new model.
  std::int64_t next_generation() noexcept { return ++generation; }
};

}  // namespace quorlib::decoder
