// What the focuser sets of both platforms are made of (focuser_sets_posix.cpp,
// focuser_sets_win32.cpp): the numbers, the set as List shows it, the
// refusals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "settings/focuser_sets.h"

namespace focuser_sets::shared {

inline constexpr int kNumberMax = 9999;

// "12" is set 12; "012", "+1", "0" and anything else name no set.
inline std::optional<int> NumberOf(std::string_view entry) {
  if (entry.empty() || entry[0] < '1' || entry[0] > '9') return std::nullopt;
  int number = 0;
  for (char c : entry) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
    if (number > kNumberMax) return std::nullopt;
  }
  return number;
}

// Set `number` at `root`, under the name stored there or else its default.
inline FocuserSet NamedSet(int number, std::string root, const std::optional<std::string>& stored) {
  FocuserSet set;
  set.number = number;
  set.root = std::move(root);
  set.name = stored ? *stored : number == 0 ? kFirstName : "Focuser " + std::to_string(number);
  return set;
}

inline Outcome Failure(std::string error) {
  Outcome o;
  o.error = std::move(error);
  return o;
}

inline std::string Quoted(const std::string& name) {
  return "\"" + name + "\"";
}

}  // namespace focuser_sets::shared
