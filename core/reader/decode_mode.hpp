// The reader's decode modes: which of them this build decodes, the device a
// reader of each names, and what a reader tells of itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "reader/chunk_field.hpp"

namespace quorlib::reader {

enum class DecodeMode { native_cpu, native_wgpu, native_cuda, tcnn_cuda, unknown };

DecodeMode decode_mode(std::string_view mode) noexcept;

// The device a reader of `mode` names before it holds a chunk: "gpu" for
// native_wgpu, "cuda" for native_cuda and tcnn_cuda, "cpu" otherwise.
std::string_view mode_device(std::string_view mode) noexcept;

// The device the chunk's field decoder is built for: "wgpu" for native_wgpu,
// "cpu" otherwise.
std::string_view decoder_device(std::string_view mode) noexcept;

// Quotes a text as Python's repr() does (the binding passes the interpreter's own).
using QuoteFn = std::string (*)(std::string_view);

// Nothing for a mode this build decodes (native_cpu, native_wgpu); else why
// not, as the reader's load error says it.
std::optional<std::string> undecodable_mode(std::string_view mode, QuoteFn quote = text::python_repr);

// The single-chunk reader reads containers of exactly one chunk: ValueError
// "container holds <n> chunks; ..." for any other count.
void require_one_chunk(std::size_t chunks);

// Every band, 0 .. bands - 1.
std::vector<std::int64_t> all_bands(std::int64_t bands);

// The window rows [y0, y1) x columns [x0, x1) of `field`, y1 and x1 its
// height and width when not given.
Window window_of(const ChunkField& field, std::int64_t y0, std::optional<std::int64_t> y1, std::int64_t x0,
                 std::optional<std::int64_t> x1);

// "<QRVAReader mode='native_cpu' file='a.qrva' 4x8x8x2>", or "... (not
// loaded)>" without a chunk.
std::string reader_repr(std::string_view mode, const std::optional<std::string>& file, const ChunkField* field,
                        QuoteFn quote = text::python_repr);

}  // namespace quorlib::reader
