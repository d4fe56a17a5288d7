// The server's UniqueID: a random UUID (version 4) made once and kept in the
// settings directory, so clients find the focuser again after a restart or
// an address change.
#pragma once

#include <string>

namespace alpaca {

inline constexpr char kUniqueIdFile[] = "alpaca-uniqueid";

// A fresh random UUID v4 in its 36-character text form.
std::string NewUuid();

// True for the text form of a UUID (hex digits and dashes, 8-4-4-4-12).
bool IsUuid(const std::string& text);

// Reads DIR/alpaca-uniqueid, or makes one and stores it there when the file
// is missing or does not hold a UUID. Two servers starting together agree on
// one. Empty, with the reason in `error`, when it can be neither read nor
// written.
std::string LoadOrCreateUniqueId(const std::string& dir, std::string* error);

}  // namespace alpaca
