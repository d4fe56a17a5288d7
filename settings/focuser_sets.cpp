// The rules for focusers' names and the look-ups over List(), the same on
// every platform.
#include "settings/focuser_sets.h"

#include <optional>
#include <string>
#include <utility>

namespace focuser_sets {

// Walks the name one UTF-8 sequence at a time and returns the first problem found.
std::string NameProblem(const std::string& name) {
  if (name.empty()) return "a focuser's name cannot be empty";
  size_t characters = 0;
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    size_t length = 1;
    // The lead byte gives the sequence length. Stray continuation bytes, 0xC0, 0xC1 and anything
    // above 0xF4 fall through to the last branch with the control characters and DEL.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
    } else if (c < 0x20 || c >= 0x7F) {
      return "a focuser's name takes printable characters only";
    }
    // A sequence cut off by the end of the name is refused before its missing bytes are read.
    if (i + length > name.size()) return "a focuser's name takes printable characters only";
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) {
        return "a focuser's name takes printable characters only";
      }
    }
    // C1 controls (U+0080..U+009F) are not printable either.
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0) {
      return "a focuser's name takes printable characters only";
    }
    if (c == '/') return "a focuser's name cannot contain \"/\"";
    i += length;
    ++characters;
  }
  // The limit counts characters, not bytes: 64 two-byte letters take 128 bytes and still pass.
  if (characters > kNameMax) return "a focuser's name has at most 64 characters";
  if (name.front() == ' ' || name.back() == ' ') {
    return "a focuser's name cannot begin or end with a space";
  }
  return "";
}

// Bytes outside A..Z must match exactly, so accented letters that differ in case make different
// names.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Should two sets share a name, the first in List's order is returned, so focuser 0 wins over the
// others.
std::optional<FocuserSet> FindByName(const std::string& top, const std::string& name) {
  for (FocuserSet& set : List(top)) {
    if (SameName(set.name, name)) return std::move(set);
  }
  return std::nullopt;
}

std::optional<FocuserSet> FindByNumber(const std::string& top, int number) {
  for (FocuserSet& set : List(top)) {
    if (set.number == number) return std::move(set);
  }
  return std::nullopt;
}

}  // namespace focuser_sets
