// The core's error family. The Python bindings translate each kind, in one
// place (pyglue/errors.hpp), to the Python exception of the same name.
#pragma once

#include <stdexcept>
#include <string>

namespace quorlib {

// Base of every error the core throws on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ValueError : public Error {  // bad argument, option or malformed bytes
 public:
  using Error::Error;
};
class TypeError : public Error {  // wrong kind of argument
 public:
  using Error::Error;
};
class KeyError : public Error {  // a key, entry or name that does not exist
 public:
  using Error::Error;
};
class IndexError : public Error {  // an index out of range
 public:
  using Error::Error;
};
class FileNotFoundError : public Error {
 public:
  using Error::Error;
};
class FileExistsError : public Error {
 public:
  using Error::Error;
};
class RuntimeError : public Error {  // wrong calling order, missing component
 public:
  using Error::Error;
};
class NotImplementedError : public Error {
 public:
  using Error::Error;
};
class OverflowError : public Error {  // a number beyond the range of the kind it converts to
 public:
  using Error::Error;
};

// A malformed archive (not a ZIP file, corrupt directory, bad entry data).
class BadArchiveError : public ValueError {
 public:
  using ValueError::ValueError;
};

// An operating-system call failed; carries errno and the path involved.
class OsError : public Error {
 public:
  OsError(int err, std::string path, const std::string& what)
      : Error(what), errno_(err), path_(std::move(path)) {}
  int error_number() const noexcept { return errno_; }
  const std::string& path() const noexcept { return path_; }

 private:
  int errno_;
  std::string path_;
};

// Throws OsError for the current errno, naming the call and the path.
[[noreturn]] void throw_os_error(const std::string& path, int err);

}  // namespace quorlib
