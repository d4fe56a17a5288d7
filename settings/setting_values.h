// The reading and writing rules that every store shares. A store only moves
// the raw bytes of a named value; how they become a setting lives here once.
#pragma once

#include <cstddef>
#include <string>

#include "settings/settings.h"

class SettingValues {
 public:
  virtual ~SettingValues() = default;
  // Copies the bytes of value `name` into `buffer` (kSettingValueMax bytes) and
  // sets `length` to their count. False when the value is absent, holds more
  // than kSettingValueMax bytes or cannot be read.
  virtual bool Read(const char* name, char* buffer, size_t& length) = 0;
  // Stores `text` as value `name`. A failed write is not reported: it must not
  // stop the writes of the other values.
  virtual void Write(const char* name, const std::string& text) = 0;
};

// Reads the four values in kSettingNames order; an unreadable value is 0. The
// limits hold on the result.
DriverSettings ReadSettingValues(SettingValues& values);

// Writes all four values in kSettingNames order, unlimited, as decimal text.
void WriteSettingValues(SettingValues& values, const DriverSettings& settings);

// The backlash values, read and written by the same rules as the four above.
BacklashSettings ReadBacklashValues(SettingValues& values);
void WriteBacklashValues(SettingValues& values, const BacklashSettings& backlash);

// "%i": a minus sign for a negative number, no leading zeros, no blanks.
std::string FormatSettingText(int32_t value);
