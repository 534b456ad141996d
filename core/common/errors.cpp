/*
 * Turns an errno value into a thrown OsError.
 */
#include "common/errors.hpp"

#include <cstring>

namespace quorlib {

// `err` is a copy, so building the message cannot change it.
void throw_os_error(const std::string& path, int err) {
  throw OsError(err, path, std::string(std::strerror(err)) + ": '" + path + "'");
}

}  // namespace quorlib
