// quorlib.server.api.v1._checks: the compiled checks behind the HTTP API's
// request dependencies, and the rate limiter.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/optional_modules.hpp"
#include "pyglue/pyobj.hpp"
#include "server/rate_limiter.hpp"
#include "server/request_checks.hpp"

namespace py = pybind11;
namespace server = quorlib::server;

namespace quorlib_py::server_checks {
namespace {

// Ends the request with fastapi.HTTPException(status, detail[, headers]).
[[noreturn]] void refuse(int status, const std::string& detail, py::object headers = py::none()) {
  // The class is fetched again at each refusal, so no reference to a fastapi object is kept
  // between calls.
  py::object exc_type = pyglue::import_optional("fastapi").attr("HTTPException");
  py::object exc = exc_type(py::arg("status_code") = status, py::arg("detail") = pyglue::to_str(detail),
                            py::arg("headers") = headers);
  // The Python error must be set before the throw, because py::error_already_set takes over the
  // pending error when it is constructed. The instance is passed ready-made, so its status, detail
  // and headers reach Python unchanged.
  PyErr_SetObject(exc_type.ptr(), exc.ptr());
  throw py::error_already_set();
}

// The texts of a settings collection (None or empty: none).
std::vector<std::string> texts(const py::object& collection, const char* name) {
  std::vector<std::string> out;
  if (collection.is_none()) return out;
  // A str is itself iterable: without this test "abc" would pass as the three entries "a", "b" and
  // "c".
  if (PyUnicode_Check(collection.ptr()))
    throw quorlib::TypeError(std::string(name) + " must be a collection of str, not str");
  for (py::handle item : py::iter(collection)) out.push_back(pyglue::text_param(item, name));
  return out;
}

// Returns the caller's identity: the development identity when no keys are configured, otherwise
// the presented key object itself. A missing key ends in 401 and a wrong one in 403, both thrown
// by refuse, so a normal return means the request may go on.
py::object verify_api_key(const py::object& api_keys, const py::object& api_key) {
  // Truthiness covers both None and an empty collection, so either one turns authentication off.
  // This path returns before the presented key is looked at.
  if (!pyglue::truth(api_keys)) {
    if (server::take_no_keys_warning()) pyglue::print_line(server::kNoKeysWarning);
    return py::str(server::kDevIdentity.data(), server::kDevIdentity.size());
  }
  const std::vector<std::string> keys = texts(api_keys, "api_keys");
  std::optional<std::string> presented;
  // None leaves the optional empty, which keeps "no key sent" apart from a key that was sent but
  // is empty text.
  if (!api_key.is_none()) presented = pyglue::text_param(api_key, "api_key");
  // The refusing cases need no break because refuse is [[noreturn]]. If it could return, a missing
  // key would run on into the invalid case and then reach the accepted one.
  switch (server::verify_key(keys, presented)) {
    // The same answer as the early return above, for the case where verify_key itself finds that
    // no key is required.
    case server::KeyVerdict::open:
      return py::str(server::kDevIdentity.data(), server::kDevIdentity.size());
    case server::KeyVerdict::missing:
      refuse(401, std::string(server::kMissingKeyDetail));
    case server::KeyVerdict::invalid:
      refuse(403, std::string(server::kInvalidKeyDetail));
    case server::KeyVerdict::accepted:
      break;
  }
  return api_key;
}

// A header whose get() gives None becomes nullopt. Anything else, even an empty value, goes
// through text_param and counts as present.
std::optional<std::string> header(const py::object& headers, const char* name) {
  py::object v = headers.attr("get")(name);
  if (v.is_none()) return std::nullopt;
  return pyglue::text_param(v, name);
}

// Takes the peer address from request.client.host and lets client_address weigh it against the
// known proxies and the two forwarding headers. The limiter uses such an address as half of its
// key, so a change here also changes which requests share a limit.
std::string client_ip(const py::object& request, const py::object& known_proxies) {
  const py::object client = request.attr("client");
  std::optional<std::string> peer;
  if (!client.is_none()) {
    const py::object host = client.attr("host");
    if (!host.is_none()) peer = pyglue::text_param(host, "client host");
  }
  // Without a peer address there is nothing to compare with the proxies, so the forwarding headers
  // are not read at all.
  if (!peer) return "unknown";
  const std::vector<std::string> proxies = texts(known_proxies, "known_proxies");
  const py::object headers = request.attr("headers");
  return server::client_address(peer, proxies, header(headers, "x-forwarded-for"), header(headers, "x-real-ip"));
}

// Passes the id through unchanged when the host knows it. The answer holds for this moment alone:
// another thread may unload the file right after, which is why pixel_coords and request_refusal
// deal with a lost id again.
py::object loaded_file_id(const py::object& host, const py::object& file_id) {
  if (!pyglue::truth(host.attr("is_loaded")(file_id)))
    refuse(404, server::unknown_file_detail(pyglue::text_param(file_id, "file_id")));
  return file_id;
}

// Pairs a value that fits std::int64_t with the full text of the integer. A row of 10**30 is held
// at the int64 limit for comparing, while its text keeps the digits the client sent.
server::Coordinate coordinate(const py::object& v, const char* name) {
  const py::object n = pyglue::int_param(v, name);
  return {pyglue::saturated_int64(n), pyglue::text_of(n)};
}

// Checks a pixel position against the height and width in the file's metadata, and gives back the
// two original Python objects when it fits. It asks the host for metadata, so the host's own check
// for a changed file runs here too.
py::tuple pixel_coords(const py::object& host, const py::object& file_id, const py::object& row,
                       const py::object& col) {
  // Declared outside the try block because it is read after it. Both ways through the handler
  // throw, so the code below runs with the metadata in hand.
  py::object meta;
  try {
    meta = host.attr("get_metadata")(file_id);
  } catch (py::error_already_set& e) {
    // The file-id check passed, but the file was unloaded since: the same
    // answer as for a file that was never loaded.
    if (!e.matches(PyExc_KeyError)) throw;
    // Thrown from inside the handler, so the KeyError is replaced by the 404. Other errors, such
    // as the one for a file changed on disk, were rethrown above as they are.
    refuse(404, server::unknown_file_detail(pyglue::text_param(file_id, "file_id")));
  }
  const std::int64_t height = pyglue::to_int64(pyglue::item(meta, "height"), "height");
  const std::int64_t width = pyglue::to_int64(pyglue::item(meta, "width"), "width");
  // Both coordinates go into one call, and an empty optional means that neither is objected to.
  if (auto detail = server::coordinate_errors(coordinate(row, "row"), coordinate(col, "col"), height, width))
    refuse(400, *detail);
  // The caller's own objects are returned rather than the limited int64 copies, which serve the
  // comparison alone.
  return py::make_tuple(row, col);
}

// The answer to an error raised while a request was served: an invalid
// value (a container the registry cannot load or read, a value a reader
// refuses) is the client's fault, a 400 refusal naming it. Anything else,
// and the request validation errors the framework answers itself (422),
// are not translated: None.
py::object invalid_value_refusal(const py::object& error) {
  // pydantic's ValidationError derives from ValueError, so the ValueError test alone would also
  // catch it and turn the framework's 422 into a 400.
  const py::object validation = pyglue::import_optional("pydantic").attr("ValidationError");
  if (!py::isinstance(error, py::handle(PyExc_ValueError)) || py::isinstance(error, validation)) return py::none();
  // The exception is built and returned, not raised as refuse does. The caller decides what to do
  // with it.
  return pyglue::import_optional("fastapi").attr("HTTPException")(py::arg("status_code") = 400,
                                                             py::arg("detail") = pyglue::str_of(error));
}

// The answer to any error a route raised, for the errors that are the
// client's: an invalid value (400, above); a path that names no file (404)
// or names a folder, or one the server may not read (400); the registry's
// KeyError for the request's file id when that id is no longer loaded (it
// was unloaded while the request was served): 404, as for an id never
// loaded. Anything else: None.
py::object request_refusal(const py::object& error, const py::object& host, const py::object& file_id) {
  // Invalid values are settled first, and the tests below see just what that function declined,
  // including pydantic validation errors, which match none of them.
  if (py::object refusal = invalid_value_refusal(error); !refusal.is_none()) return refusal;
  const py::object http_error = pyglue::import_optional("fastapi").attr("HTTPException");
  const auto answer = [&](int status, const std::string& detail) {
    // Captures http_error by reference, which is sound because the lambda is used within this call
    // and does not outlive it.
    return http_error(py::arg("status_code") = status, py::arg("detail") = pyglue::to_str(detail));
  };
  // This class and the three below are separate subclasses of OSError, so their order does not
  // matter among themselves. A plain OSError matches none of them and ends as None.
  if (py::isinstance(error, py::handle(PyExc_FileNotFoundError))) return answer(404, pyglue::text_of(error));
  for (PyObject* kind : {PyExc_IsADirectoryError, PyExc_NotADirectoryError, PyExc_PermissionError})
    if (py::isinstance(error, py::handle(kind))) return answer(400, pyglue::text_of(error));
  // A KeyError alone proves nothing, since a route can raise one for other reasons. It becomes a
  // 404 when the request had a file id and the host no longer knows it; with the id still loaded
  // the result is None. The None test comes first so that the host is not asked about a missing
  // id.
  if (py::isinstance(error, py::handle(PyExc_KeyError)) && !file_id.is_none() &&
      !pyglue::truth(host.attr("is_loaded")(file_id)))
    return answer(404, server::unknown_file_detail(pyglue::text_param(file_id, "file_id")));
  return py::none();
}

// The limiter as Python sees it: the core's limiter and an optional clock.
class Limiter {
 public:
  // Both values are converted before the core is built, so a value that cannot be converted throws
  // and leaves no half-made limiter behind.
  Limiter(const py::object& requests, const py::object& window_seconds)
      : core_(std::make_unique<server::RateLimiter>(pyglue::to_int64(requests, "requests"),
                                                    pyglue::to_int64(window_seconds, "window_seconds"))) {}

  std::int64_t requests() const { return core_->requests(); }
  std::int64_t window_seconds() const { return core_->window_seconds(); }

  static std::string key(const py::object& api_key, const py::object& client_ip) {
    // The same function serves check and the Python-side _get_key, so a key computed from Python
    // matches the ones listed in _buckets.
    return server::RateLimiter::bucket_key(pyglue::text_param(api_key, "api_key"),
                                           pyglue::text_param(client_ip, "client_ip"));
  }

  // The one path to the core's decision, used by is_allowed and rate_limit. An allowed request is
  // recorded here, so calling both for one request would count it twice.
  server::RateDecision check(const py::object& api_key, const py::object& client_ip) {
    const std::string k = key(api_key, client_ip);
    // The key and the time are worked out before the core is entered. If a conversion or the clock
    // callable throws, nothing has been recorded.
    return core_->check(k, now());
  }

  // Hands the decision back as data where rate_limit would raise. The dict has the same three
  // entries whether or not the request is allowed.
  py::tuple is_allowed(const py::object& api_key, const py::object& client_ip) {
    const server::RateDecision d = check(api_key, client_ip);
    py::dict info;
    info["limit"] = d.limit;
    info["remaining"] = d.remaining;
    info["retry_after"] = d.retry_after;
    return py::make_tuple(py::bool_(d.allowed), info);
  }

  // Takes its time from the same source as check, so the age of a recorded time is measured on the
  // clock that produced it.
  std::size_t cleanup() { return core_->cleanup(now()); }

  py::dict buckets() const {
    py::dict out;
    for (const auto& [k, times] : core_->buckets()) {
      // New Python lists are filled at each access, so editing the returned dict does not touch
      // the limiter's own records.
      py::list t;
      for (double v : times) t.append(v);
      out[pyglue::to_str(k)] = t;
    }
    return out;
  }

  void set_clock(const py::object& clock) {
    // Tested before the assignment, so a rejected clock leaves the present one in place.
    if (!clock.is_none() && !PyCallable_Check(clock.ptr()))
      throw quorlib::TypeError("clock must be callable or None, not " + pyglue::type_name(clock));
    // Replaces the hook alone. Times already recorded stay in the core as they are and will be
    // compared with readings of the new clock.
    clock_ = clock.is_none() ? std::nullopt : std::optional<py::object>(clock);
  }

 private:
  // The hook's time, read before the lock is taken; otherwise the core reads
  // its monotonic clock under the lock.
  std::optional<double> now() const {
    if (!clock_) return std::nullopt;
    // The callable runs Python code at each check and cleanup. An exception it raises, or a result
    // that is not a number, reaches the caller.
    return pyglue::float_value(pyglue::float_param((*clock_)(), "clock()"));
  }

  std::unique_ptr<server::RateLimiter> core_;
  std::optional<py::object> clock_;
};

// The limiter is taken by reference, so pybind11 rejects None for it before this body runs. On
// success the api_key object is passed through unchanged.
py::object rate_limit(Limiter& limiter, const py::object& api_key, const py::object& client_ip) {
  const server::RateDecision d = limiter.check(api_key, client_ip);
  if (!d.allowed) {
    py::dict headers;
    // Names and values are both turned into Python str before they go into the exception's
    // headers.
    for (const auto& [name, value] : server::rate_limit_headers(d)) headers[pyglue::to_str(name)] = pyglue::to_str(value);
    refuse(429, server::rate_limited_detail(d.retry_after), headers);
  }
  return api_key;
}

}  // namespace
}  // namespace quorlib_py::server_checks

// The name must match both the extension's file name and its import name, or Python finds no init
// function for it.
PYBIND11_MODULE(_checks, m) {
  using namespace quorlib_py::server_checks;
  pyglue::install_error_translation(m);
  m.doc() = "Compiled checks of the HTTP API's request dependencies; refusals are fastapi.HTTPException.";
  py::class_<Limiter>(m, "RateLimiter",
                      "Sliding-window limit of requests per client (identity and address), shared by all threads.")
      .def(py::init<const py::object&, const py::object&>(), py::arg("requests"), py::arg("window_seconds"))
      .def_property_readonly("requests", &Limiter::requests)
      .def_property_readonly("window_seconds", &Limiter::window_seconds)
      .def_property_readonly("_buckets", &Limiter::buckets, "A snapshot of the recorded times by client key.")
      .def_static("_get_key", &Limiter::key, py::arg("api_key"), py::arg("client_ip"))
      .def("is_allowed", &Limiter::is_allowed, py::arg("api_key"), py::arg("client_ip"),
           "(allowed, {'limit', 'remaining', 'retry_after'}); an allowed request is recorded.")
      .def("cleanup", &Limiter::cleanup, "Drops the buckets with no time left in the window; returns how many.")
      .def("_set_clock", &Limiter::set_clock, py::arg("clock"),
           "Replaces the monotonic clock by a callable giving seconds (None restores it).");
  m.def("optional_module_hint", [](const std::string& module) { return pyglue::optional_module_hint(module); },
        py::arg("module"), "How to install a missing optional module (empty for other modules).");
  // These functions take py::object, so pybind11 converts nothing and lets None through. Type
  // errors therefore come from the checks in the bodies above.
  m.def("verify_api_key", &verify_api_key, py::arg("api_keys"), py::arg("api_key"));
  m.def("client_ip", &client_ip, py::arg("request"), py::arg("known_proxies"));
  m.def("loaded_file_id", &loaded_file_id, py::arg("host"), py::arg("file_id"));
  m.def("pixel_coords", &pixel_coords, py::arg("host"), py::arg("file_id"), py::arg("row"), py::arg("col"));
  m.def("invalid_value_refusal", &invalid_value_refusal, py::arg("error"),
        "The 400 HTTPException for an invalid-value error raised while a request was served, else None.");
  m.def("request_refusal", &request_refusal, py::arg("error"), py::arg("host"), py::arg("file_id"),
        "The 4xx HTTPException for an error of the client's raised while a request was served, else None.");
  m.def("rate_limit", &rate_limit, py::arg("limiter"), py::arg("api_key"), py::arg("client_ip"));
  pyglue::guard_uninitialised(m);
}
