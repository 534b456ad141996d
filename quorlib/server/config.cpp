// quorlib.server.config: the HTTP API's settings. Each one the host sets is
// kept; an unset one is read from its environment variable at every access.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"
#include "server/settings.hpp"

namespace py = pybind11;
namespace server = quorlib::server;

namespace quorlib_py::server_config {
namespace {

// Builds a new list at each call, so a caller that changes a list read from the environment does
// not change the setting.
py::list text_list(const std::vector<std::string>& items) {
  py::list out;
  for (const std::string& s : items) out.append(pyglue::to_str(s));
  return out;
}

// None, or a collection of str (a str itself is refused: it is not a list of keys).
py::object text_collection(const py::object& v, const char* name) {
  // None is accepted and then stored as a value. The getter afterwards returns None and does not
  // consult the environment, which differs from the state after reset().
  if (v.is_none()) return v;
  // str and bytes need their own tests because both are iterable and would pass the __iter__ test.
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || !pyglue::has_attr(v, "__iter__"))
    throw quorlib::TypeError(std::string(name) + " must be a collection of str, not " + pyglue::type_name(v));
  for (py::handle item : py::iter(v))
    if (!PyUnicode_Check(item.ptr()))
      throw quorlib::TypeError(std::string(name) + " entries must be str, not " + pyglue::type_name(item));
  // The host's own object is kept, not a copy. Later changes to it show through the getter and are
  // not checked again here.
  return v;
}

// Holds one optional per setting, where an empty optional means "not set by the host". Each getter
// tries the stored value, then the environment variable, then a default, and keeps nothing it read
// from the environment.
class ServerConfig {
 public:
  py::object api_keys() const {
    if (api_keys_) return *api_keys_;
    const auto env = pyglue::env_var(server::kApiKeysVar);
    // Without the variable the result is an empty list, which verify_api_key treats as
    // authentication being off.
    return text_list(env ? server::parse_list(*env) : std::vector<std::string>{});
  }
  void set_api_keys(const py::object& v) { api_keys_ = text_collection(v, "api_keys"); }

  py::object known_proxies() const {
    if (known_proxies_) return *known_proxies_;
    const auto env = pyglue::env_var(server::kKnownProxiesVar);
    // The default proxies stand in when env_var returns nothing. A list from the environment
    // replaces them and is not added to them.
    return text_list(env ? server::parse_list(*env) : server::default_known_proxies());
  }
  void set_known_proxies(const py::object& v) { known_proxies_ = text_collection(v, "known_proxies"); }

  bool rate_limit_enabled() const {
    // Tests whether a value is stored, not the value itself: a stored false is returned as false
    // and does not fall through to the environment.
    if (enabled_) return *enabled_;
    const auto env = pyglue::env_var(server::kRateLimitVar);
    return env ? server::parse_switch(*env, server::kRateLimitVar) : server::kDefaultRateLimit;
  }
  // Python truthiness decides here, while the environment's text goes through parse_switch. A
  // non-empty str assigned by the host therefore counts as true, whatever it says.
  void set_rate_limit_enabled(const py::object& v) { enabled_ = pyglue::truth(v); }

  std::int64_t rate_limit_requests() const {
    // A stored 0 is a set value too: the optional is tested, not the number.
    if (requests_) return *requests_;
    const auto env = pyglue::env_var(server::kRateLimitRequestsVar);
    return env ? server::parse_integer(*env, server::kRateLimitRequestsVar) : server::kDefaultRateLimitRequests;
  }
  // The conversion finishes before the assignment, so a value that cannot be converted leaves the
  // earlier setting as it was. No range is checked at this point.
  void set_rate_limit_requests(const py::object& v) { requests_ = pyglue::to_int64(v, "rate_limit_requests"); }

  std::int64_t rate_limit_window_seconds() const {
    if (window_) return *window_;
    const auto env = pyglue::env_var(server::kRateLimitWindowVar);
    return env ? server::parse_integer(*env, server::kRateLimitWindowVar) : server::kDefaultRateLimitWindow;
  }
  void set_rate_limit_window_seconds(const py::object& v) {
    window_ = pyglue::to_int64(v, "rate_limit_window_seconds");
  }

  // Clears each optional and releases the host's two collections. A new setting needs a line here
  // as well, or its host value would survive a reset.
  void reset() {
    api_keys_.reset();
    known_proxies_.reset();
    enabled_.reset();
    requests_.reset();
    window_.reset();
  }

 private:
  // For these two, an empty optional and a stored Python None are different states: the first
  // reads the environment, the second is returned as it is.
  std::optional<py::object> api_keys_, known_proxies_;
  std::optional<bool> enabled_;
  std::optional<std::int64_t> requests_, window_;
};

}  // namespace
}  // namespace quorlib_py::server_config

// Error translation is installed before the class is registered and before the shared instance is
// made at the end.
PYBIND11_MODULE(config, m) {
  using quorlib_py::server_config::ServerConfig;
  pyglue::install_error_translation(m);
  m.doc() =
      "Settings of the HTTP API. Unset ones come from QUORLIB_SERVER_API_KEYS and QUORLIB_SERVER_KNOWN_PROXIES "
      "(comma-separated), QUORLIB_SERVER_RATE_LIMIT (on/off, default on), QUORLIB_SERVER_RATE_LIMIT_REQUESTS "
      "(default 100) and QUORLIB_SERVER_RATE_LIMIT_WINDOW_SECONDS (default 60).";
  py::class_<ServerConfig>(m, "ServerConfig", "The HTTP API's settings; the host may set each one.")
      .def(py::init<>())
      .def_property("api_keys", &ServerConfig::api_keys, &ServerConfig::set_api_keys,
                    "Accepted API keys; none means authentication is off.")
      .def_property("known_proxies", &ServerConfig::known_proxies, &ServerConfig::set_known_proxies,
                    "Peer addresses whose forwarding headers name the client (default: the loopback addresses).")
      .def_property("rate_limit_enabled", &ServerConfig::rate_limit_enabled, &ServerConfig::set_rate_limit_enabled)
      .def_property("rate_limit_requests", &ServerConfig::rate_limit_requests, &ServerConfig::set_rate_limit_requests)
      .def_property("rate_limit_window_seconds", &ServerConfig::rate_limit_window_seconds,
                    &ServerConfig::set_rate_limit_window_seconds)
      .def("reset", &ServerConfig::reset, "Forgets the values the host set, so the environment applies again.");
  pyglue::guard_uninitialised(m);
  // Created through the Python class, so it has to come after the class is registered. Importers
  // of this module share this one object, and a change made through it is seen by them all.
  m.attr("config") = m.attr("ServerConfig")();
}
