// The native training loop of quorlib.encoder.compressor: the module's
// staging, sampling and sizing helpers, and the encoder's fit methods.
//
// The methods take the encoder as a Python object and read its members and
// training arrays as members of the encoder object (state_access.hpp); its
// replaceable methods are called through the object, so a subclass is
// honoured.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "encoder/batch_staging.hpp"
#include "encoder/fit_options.hpp"
#include "encoder/fit_sizing.hpp"

namespace quorlib_py::encoder::compressor {

// The module's _native_workload_batch_size (looked up when used) for
// `samples` samples over `epochs` on the trainer's `device`; a reason of
// None or "" leaves the batch as it is.
quorlib::encoder::BatchChoice workload_choice(std::int64_t batch, std::int64_t samples, pybind11::handle epochs,
                                              pybind11::handle device);

// The module's _native_training_batch_size (looked up when used): the batch
// the trainer's device holds for the requested one.
quorlib::encoder::BatchChoice trainer_batch_choice(pybind11::handle model, std::int64_t requested);

// The module's own _fill_native_stream_batch on `workers` threads of the
// common pool (none started per call).
void fill_native_stream_batch_on(pybind11::handle selected, pybind11::handle values, pybind11::handle spatial,
                                 pybind11::handle times, pybind11::handle spatial_size, pybind11::handle coords,
                                 pybind11::handle targets, int workers);

// A host array unchanged, or a tensor as a host array (the module's _as_numpy).
pybind11::object host_array(pybind11::handle value);
// The encoder's prepared training arrays checked as the fit reads them
// (quorlib::encoder::check_fit_tables, over meta_info's height x width grid
// cells); returns that cell count. Saving checks them the same way.
std::int64_t check_prepared_tables(pybind11::handle self);

// The options of the fit methods (the keywords of fit()), converted once.
quorlib::encoder::FitOptions fit_options(pybind11::handle epochs, pybind11::handle batch_size, pybind11::handle lr,
                                         pybind11::handle lr_hash, pybind11::handle loss_type,
                                         pybind11::handle early_stop, pybind11::handle patience,
                                         pybind11::handle min_delta, pybind11::handle warmup, pybind11::handle ema,
                                         pybind11::handle importance, pybind11::handle imp_warmup,
                                         pybind11::handle imp_alpha, pybind11::handle imp_refresh);

// The record as the keywords of a replaceable fit method.
pybind11::kwargs fit_kwargs(const quorlib::encoder::FitOptions& o);

// Binds `name` on the encoder class: a method taking the options as keywords
// only, converted once and handed to `body`.
void bind_option_method(pybind11::handle cls, const char* name,
                        bool (*body)(pybind11::object, const quorlib::encoder::FitOptions&), const char* doc);

// The module-level helpers (_fill_native_stream_batch, _format_mb, ...).
void bind_fit_helpers(pybind11::module_& m);

// fit, _fit_native, _fit_native_streaming, _fit_native_resident_pools and
// _native_importance_sampler on the encoder class.
void bind_fit_methods(pybind11::handle cls);

// _fit_native_resident_pools on the encoder class (pools.cpp).
void bind_pool_methods(pybind11::handle cls);

// _fit_native_streaming on the encoder class (streaming.cpp).
void bind_streaming_methods(pybind11::handle cls);

}  // namespace quorlib_py::encoder::compressor
