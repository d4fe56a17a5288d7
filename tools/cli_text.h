// The focuser tool's texts: parsing what a user types and formatting what the
// driver answers. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/member_table.h"

namespace cli {

// A whole decimal number in 32 bits, with an optional sign; nothing else.
std::optional<int32_t> ParseInt32(const std::string& text);

// "COM1".."COM32" (any case) or a port index "0".."31"; the port index.
std::optional<int32_t> ParseComPort(const std::string& text);

// on/off, yes/no, true/false, 1/0 (any case).
std::optional<bool> ParseOnOff(const std::string& text);

// "dov-a"/"riv-a3" (any case) or "0"/"1"; the model index.
std::optional<int32_t> ParseModel(const std::string& text);

// "A"/"B" (any case) or "0"/"1"; the profile index.
std::optional<int32_t> ParseProfile(const std::string& text);

// Backlash steps: a whole number 0..kBacklashMax, or "off" for 0.
std::optional<int32_t> ParseBacklash(const std::string& text);

// The final approach: "in"/"inward"/"0" or "out"/"outward"/"1" (any case).
std::optional<int32_t> ParseApproach(const std::string& text);

// An argument for a member, typed as a script would type it: true/false/on/off
// are booleans, whole numbers integers (doubles beyond 32 bits), other numbers
// doubles, anything else text (which no member takes).
members::Value ParseArgument(const std::string& text);

// A member's value for output: "true"/"false", a decimal integer, the
// shortest decimal that reads back as the same float; empty for Empty.
std::string FormatValue(const members::Value& value);

// "COM" followed by portIndex + 1.
std::string ComName(int32_t portIndex);

// Case-insensitive ASCII comparison.
bool SameText(const std::string& a, const std::string& b);

}  // namespace cli
