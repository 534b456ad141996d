// The native encoder object's typed state, for the files of its module: the
// fit, the pools, the streaming run, the passes and the packager read the
// training arrays from it as typed buffers instead of by attribute.
#pragma once

#include <pybind11/pybind11.h>

#include "encoder/encoder_state.hpp"
#include "encoder/prepared_arrays.hpp"

namespace quorlib_py::encoder::compressor {

// The state of `self` when it is a QRVACompressor (or of a subclass);
// nullptr for another object (the tensor backend's encoder runs the saving
// methods on itself).
quorlib::encoder::EncoderState* state_of(pybind11::handle self);

// The state of `self`, which must be a QRVACompressor (TypeError otherwise).
quorlib::encoder::EncoderState& native_state(pybind11::handle self);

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
