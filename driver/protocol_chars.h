// The characters of the focuser's replies, as the parsers of driver/protocol*.cpp
// see them: independent of the process's locale.
#pragma once

namespace protocol {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace protocol
