// The tensor backend's block reshape as decisions: the cube of T x H x W x C
// values laid out as T x H' x W' rows of bh * bw * C values (prepare.hpp's
// BlockGrid), and where the result is held. float32 values above 8 GB are
// held as float16 first; the output goes to a scratch file instead of memory
// when input + output + 4 GB exceed the memory available.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "encoder/prepare.hpp"

namespace quorlib::encoder {

enum class HostValueType { float32, float16, other };

struct BlockReshapePlan {
  bool downcast = false;  // the float32 values become float16 before the reshape
  bool half = false;      // the output holds float16
  bool use_mmap = false;  // the output is a scratch file
  std::int64_t output_bytes = 0;
  std::int64_t scratch_bytes = 0;  // free space the scratch file asks for: 1.1 x the output
  std::vector<std::string> lines;  // printed in order, before the buffer is made
};

// `values` is the count of the cube's values, `type` their element type,
// `available_gb` the memory the process may still use.
BlockReshapePlan plan_block_reshape(const CubeDims& dims, const BlockGrid& grid, std::int64_t values,
                                    HostValueType type, double available_gb);

// The folder of a scratch file that needs `need_bytes` free: the first of
// `configured` (QUORLIB_TMPDIR, when set and not empty) and `system_temp`
// with that much free space. `free_bytes` gives a folder's free bytes (none
// when they cannot be read: the folder is passed over); `print` takes the
// line of each folder asked. RuntimeError "No tmp dir found with <GB> GB
// free. Set QUORLIB_TMPDIR=<path> to point at a drive with space." when no
// folder has room.
std::string choose_scratch_dir(const std::optional<std::string>& configured, const std::string& system_temp,
                               std::int64_t need_bytes,
                               const std::function<std::optional<std::int64_t>(const std::string&)>& free_bytes,
                               const std::function<void(const std::string&)>& print);

}  // namespace quorlib::encoder
