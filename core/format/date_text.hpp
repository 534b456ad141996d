// The ISO form in which dataset and chunk metadata store dates.
#pragma once

#include <string>

namespace quorlib::format {

// The first space becomes "T" when the text has no "T"; "Z" is appended unless
// the text ends with "Z", has "+" at or after index 10, or "-" at or after
// index 11 (so the date's own hyphens never count as an offset).
inline std::string iso_date_text(std::string s) {
  if (s.find('T') == std::string::npos) {
    const auto space = s.find(' ');
    if (space != std::string::npos) s[space] = 'T';
  }
  const bool zoned = (!s.empty() && s.back() == 'Z') || (s.size() > 10 && s.find('+', 10) != std::string::npos) ||
                     (s.size() > 11 && s.find('-', 11) != std::string::npos);
  if (!zoned) s += 'Z';
  return s;
}

}  // namespace quorlib::format
