// Record signatures and fixed sizes of the ZIP file format, shared by the
// reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorlib::zip::layout {

inline constexpr std::uint32_t kSigLocal = 0x04034b50;
inline constexpr std::uint32_t kSigCentral = 0x02014b50;
inline constexpr std::uint32_t kSigEnd = 0x06054b50;
inline constexpr std::uint32_t kSigEnd64 = 0x06064b50;
inline constexpr std::uint32_t kSigLocator64 = 0x07064b50;

inline constexpr std::size_t kLocalSize = 30;
inline constexpr std::size_t kCentralSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kEnd64Size = 56;
inline constexpr std::size_t kLocator64Size = 20;

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;  // the entry name is UTF-8

inline constexpr std::uint16_t kExtraZip64 = 0x0001;  // the zip64 extended-information field
inline constexpr std::uint64_t kMax16 = 0xFFFFu;
inline constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

}  // namespace quorlib::zip::layout
