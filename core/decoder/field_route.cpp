/*
 * Validates device names, decides whether weights are copied, and sets a route's starting device
 * state.
 */
#include "decoder/field_route.hpp"

#include <utility>

#include "common/errors.hpp"

namespace quorlib::decoder {

void check_device(std::string_view device) {
  if (device != device_cpu && device != device_wgpu && device != device_cuda)
    throw ValueError("native device must be 'cpu', 'wgpu', or 'cuda'");
}

KeptWeights kept_weights(bool copy_fallback, bool packed) noexcept {
  return copy_fallback && !packed ? KeptWeights::private_copy : KeptWeights::as_given;
}

FieldRoute::FieldRoute(std::string requested_device, bool has_pool) : requested(std::move(requested_device)) {
  // Tests the member rather than the parameter, which has already been moved from; a throw here
  // leaves no route constructed.
  if (has_pool && requested != device_wgpu) throw ValueError("decoder_pool is only valid for device='wgpu'");
  device = requested;
  last_device = requested;
}

}  // namespace quorlib::decoder
