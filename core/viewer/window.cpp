// The main window's geometry, process DPI awareness and the viewer's texts.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "common/errors.hpp"
#include "viewer/viewer.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quorlib::viewer {

std::string WindowGeometry::text() const {
  // The plus signs are fixed, so a negative position would read "+-5"; root_geometry yields none.
  return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(left) + "+" +
         std::to_string(top);
}

WindowGeometry root_geometry(long screen_width, long screen_height) {
  WindowGeometry g;
  // The cast truncates: a 1920x1080 screen gives 1689x885, and halving the space left over puts it
  // at 115, 97.
  g.width = std::min(1800L, std::max(960L, static_cast<long>(static_cast<double>(screen_width) * 0.88)));
  g.height = std::min(1200L, std::max(640L, static_cast<long>(static_cast<double>(screen_height) * 0.82)));
  // The screen bound comes after the 960 and 640 minimums so that it wins: an 800x600 screen gets
  // a window of 800x600 at 0, 0.
  g.width = std::min(g.width, screen_width);
  g.height = std::min(g.height, screen_height);
  auto floor_half = [](long v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  g.left = std::max(0L, floor_half(screen_width - g.width));
  g.top = std::max(0L, floor_half(screen_height - g.height));
  // The minimums shrink with the screen too, so they never exceed the size chosen above.
  g.min_width = std::min(960L, screen_width);
  g.min_height = std::min(640L, screen_height);
  return g;
}

void enable_high_dpi(const DpiApi& api) {
  if (!api.is_windows || !api.is_windows()) return;
  try {
    if (api.set_awareness_context) {
      // This call reports no result, so once the entry exists the older calls below are not tried,
      // even if the system refuses.
      api.set_awareness_context(kPerMonitorAwareV2);
      return;
    }
    if (!api.set_process_awareness) return;
    // Zero is success; another result moves on to the oldest call, while an exception skips it.
    if (api.set_process_awareness(kProcessPerMonitorAware) == 0) return;
    if (api.set_process_dpi_aware) api.set_process_dpi_aware();
  } catch (const std::exception&) {
    // Awareness is a wish: a system that refuses it keeps its default.
  }
}

DpiApi system_dpi_api() {
  DpiApi api;
#ifdef _WIN32
  api.is_windows = [] { return true; };
  // The library is not released, because the lambdas below keep raw pointers into it.
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  // With only is_windows filled in, enable_high_dpi returns without changing anything.
  if (user32 == nullptr) return api;
  using SetContext = BOOL(WINAPI*)(HANDLE);
  using SetAware = BOOL(WINAPI*)();
  // A missing entry point gives a null pointer and leaves the function empty, which is what
  // enable_high_dpi tests for.
  if (auto fn = reinterpret_cast<SetContext>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
    api.set_awareness_context = [fn](std::intptr_t ctx) { fn(reinterpret_cast<HANDLE>(ctx)); };
  if (auto fn = reinterpret_cast<SetAware>(GetProcAddress(user32, "SetProcessDPIAware")))
    api.set_process_dpi_aware = [fn] { fn(); };
  // shcore is needed only without the context call, since enable_high_dpi goes no further when
  // that one exists.
  if (!api.set_awareness_context) {
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
      using SetProcess = HRESULT(WINAPI*)(int);
      if (auto fn = reinterpret_cast<SetProcess>(GetProcAddress(shcore, "SetProcessDpiAwareness")))
        api.set_process_awareness = [fn](int v) { return static_cast<long>(fn(v)); };
    }
  }
#else
  api.is_windows = [] { return false; };
#endif
  return api;
}

std::int64_t parse_int_text(std::string_view text) {
  // Never returns; the declared type only allows `return fail()`. The message quotes the text
  // before trimming.
  auto fail = [&]() -> std::int64_t {
    throw ValueError("invalid literal for int() with base 10: '" + std::string(text) + "'");
  };
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string_view s = text.substr(b, e - b);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches a lone sign as well as edge underscores. With no underscore in front, s[i - 1] in the
  // loop stays inside the text.
  if (s.empty() || s.front() == '_' || s.back() == '_') return fail();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  bool saturated = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (s[i - 1] == '_') return fail();
      continue;
    }
    if (c < '0' || c > '9') return fail();
    const int d = c - '0';
    // Tested before multiplying, so v * 10 + d cannot overflow. Once saturated, the loop still
    // runs on, so that a bad character further along throws.
    if (saturated || v > (kMax - d) / 10) {
      saturated = true;
      continue;
    }
    v = v * 10 + d;
  }
  // The lowest 64-bit value is one beyond -kMax, so its text saturates and still comes out exact.
  if (saturated) return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
  return negative ? -v : v;
}

std::string naive_iso_text(std::string_view in) {
  std::string s(in);
  if (s.find('T') == std::string::npos) {
    if (auto blank = s.find(' '); blank != std::string::npos) s[blank] = 'T';
  }
  // At most one ending is removed: "T10:30:00+02:00" becomes "T10:30:00".
  if (!s.empty() && s.back() == 'Z') {
    s.pop_back();
  } else if (s.size() > 10 && s.find('+', 10) != std::string::npos) {
    s.resize(s.find('+', 10));
  } else if (s.size() > 11 && s.find('-', 11) != std::string::npos) {
    // The search from index 11 has found a "-" behind the date, so the last one cannot be a hyphen
    // of the date itself.
    s.resize(s.rfind('-'));
  }
  return s;
}

std::vector<std::int64_t> default_bands(std::int64_t bands) {
  // Three and four bands share the second list; one or two bands show band 0 alone.
  if (bands >= 5) return {0, 3, 2};
  if (bands >= 3) return {0, 1, 2};
  return {0};
}

bool display_referred(std::string_view dtype) {
  std::string lower(dtype);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Matches anywhere in the name, so "<uint8" counts but "uint16" does not.
  return lower.find("uint8") != std::string::npos || lower.find("int8") != std::string::npos ||
         lower.find("byte") != std::string::npos;
}

std::optional<std::string> large_frame_line(std::string_view mode, std::int64_t height, std::int64_t width,
                                            std::int64_t pixel_limit, std::int64_t max_render_dim) {
  // Any other mode can get the notice, even an unknown one.
  if (mode == "native_wgpu" || mode == "native_cuda" || mode == "native_cpu") return std::nullopt;
  // Multiplied as doubles, so large sides cannot overflow. The limit itself is still quiet:
  // 8000x6250 against 50,000,000 gives nothing, while 10000x8000 reports 80 M px.
  const double pixels = static_cast<double>(height) * static_cast<double>(width);
  if (!(pixels > static_cast<double>(pixel_limit))) return std::nullopt;
  char millions[64];
  std::snprintf(millions, sizeof millions, "%.0f", pixels / 1'000'000.0);
  return "Large frame " + std::to_string(height) + "x" + std::to_string(width) + " (" + millions +
         "M px): coords built per-render at <= " + std::to_string(max_render_dim) + "px/side.";
}

}  // namespace quorlib::viewer
