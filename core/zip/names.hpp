// The legacy code-page-437 encoding of ZIP entry names without the UTF-8 flag.
#pragma once

#include <string>
#include <string_view>

namespace quorlib::zip {

// Decodes a name stored in IBM code page 437 to UTF-8.
std::string cp437_to_utf8(std::string_view raw);

}  // namespace quorlib::zip
