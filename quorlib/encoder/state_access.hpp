// The native encoder object, for the files of its module: the fit, the pools,
// the streaming run, the passes and the packager read its members directly
// (the training arrays as typed buffers of its state) instead of by
// attribute name.
#pragma once

#include <pybind11/pybind11.h>

#include "encoder/encoder_state.hpp"
#include "encoder/prepared_arrays.hpp"

namespace quorlib_py::encoder::compressor {

// The members of a QRVACompressor: its typed state, and what stays the
// caller's Python objects (the metadata mapping callers extend, the dates as
// given, the loader, the in-memory cube, the streaming source, the model
// configuration callers may replace, the trainer callers may wrap, the
// quality records).
struct EncoderObject {
  quorlib::encoder::EncoderState state;
  pybind11::object meta_info = pybind11::none(), global_start_date = pybind11::none(),
                   global_end_date = pybind11::none();
  // The range a Zarr store's own labels gave when the caller named none.
  pybind11::object store_start_date = pybind11::none(), store_end_date = pybind11::none();
  pybind11::object loader = pybind11::none();
  pybind11::object volume = pybind11::none(), nodata_mask_vol = pybind11::none(), trans_matrix = pybind11::none();
  pybind11::object streaming_source = pybind11::none();
  // The input as read, which the residual and quality passes compare a
  // reader's values with: the in-memory volume as held before preparation
  // changed it (an array), or the Zarr source of a volume it read
  // normalised (read again in physical units); None when not known.
  pybind11::object residual_reference = pybind11::none();
  pybind11::object channel_ranges = pybind11::none();
  pybind11::object config = pybind11::none(), model = pybind11::none(), native_fallback_reason = pybind11::none();
  pybind11::object quality_metrics_base = pybind11::none(), quality_metrics_resid = pybind11::none();
};

// The encoder object `self` is, when it is a QRVACompressor (or of a
// subclass); nullptr for another object (the tensor backend's encoder runs
// the saving methods on itself).
EncoderObject* encoder_of(pybind11::handle self);

// The encoder object `self` is, which must be a QRVACompressor (TypeError otherwise).
EncoderObject& native(pybind11::handle self);

// Whether the preparation used log scaling: meta_info["use_log"], false when absent.
bool uses_log(pybind11::handle self);

// A prepared array as numpy: a writable view of its storage, which the view
// keeps alive; None when the array is empty.
pybind11::object array_view(const quorlib::encoder::HostArray& a);

// `value` (None, an array, anything numpy.asarray takes, or a tensor) as the
// array of `slot`, converted once: no copy where it already fits.
quorlib::encoder::HostArray host_array_of(pybind11::handle value, quorlib::encoder::PreparedSlot slot);

// The array of `slot` that `self` holds: its typed state's, or for another
// object its attribute of that name converted.
quorlib::encoder::HostArray prepared_array(pybind11::handle self, quorlib::encoder::PreparedSlot slot);

}  // namespace quorlib_py::encoder::compressor
