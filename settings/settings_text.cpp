/*
 * Converts between stored text and numeric settings for whatever SettingValues it is given.
 * Reading parses each value by itself and then limits the assembled result, so one bad value does
 * not spoil the others; writing formats the fields as they stand.
 */
#include <cstdint>
#include <string>

#include "settings/setting_values.h"

namespace {

bool IsSettingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The order must match kSettingNames, because one index picks both the name and the field. The
// index must be below 4.
int32_t* FieldOf(DriverSettings& s, size_t index) {
  int32_t* fields[4] = {&s.portIndex, &s.probeAttached, &s.model, &s.profile};
  return fields[index];
}

int32_t Clamp(int32_t value, int32_t low, int32_t high) {
  return value < low ? low : (value > high ? high : value);
}

}  // namespace

int32_t ParseSettingText(const char* data, size_t length) {
  size_t i = 0;
  while (i < length && data[i] != '\0' && IsSettingSpace(data[i])) ++i;
  bool negative = false;
  if (i < length && (data[i] == '+' || data[i] == '-')) {
    negative = data[i] == '-';
    ++i;
  }
  // The magnitude of INT32_MIN is one more than INT32_MAX.
  int64_t value = 0;
  const int64_t limit = negative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
  for (; i < length && data[i] >= '0' && data[i] <= '9'; ++i) {
    value = value * 10 + (data[i] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    // "2147483648" stops at 2147483647, while "-2147483648" comes through exactly.
    if (value > limit) {
      value = limit;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

DriverSettings LimitSettings(DriverSettings s) {
  s.portIndex = Clamp(s.portIndex, 0, 31);
  s.model = Clamp(s.model, 0, 1);
  s.profile = Clamp(s.profile, 0, 1);
  return s;
}

std::string FormatSettingText(int32_t value) {
  return std::to_string(value);
}

DriverSettings ReadSettingValues(SettingValues& values) {
  DriverSettings s;
  for (size_t i = 0; i < 4; ++i) {
    char buffer[kSettingValueMax];
    size_t length = 0;
    int32_t* field = FieldOf(s, i);
    *field = 0;
    // The length is checked again so that a store reporting too large a count cannot make the
    // parser read past the buffer.
    if (values.Read(kSettingNames[i], buffer, length) && length <= kSettingValueMax) {
      *field = ParseSettingText(buffer, length);
    }
  }
  // A stored COM of "40" comes back as 31, which is COM32.
  return LimitSettings(s);
}

void WriteSettingValues(SettingValues& values, const DriverSettings& settings) {
  DriverSettings s = settings;
  for (size_t i = 0; i < 4; ++i) values.Write(kSettingNames[i], FormatSettingText(*FieldOf(s, i)));
}

// Clamping the approach relies on kApproachInward being the lower of the two constants.
BacklashSettings LimitBacklash(BacklashSettings b) {
  b.steps = Clamp(b.steps, 0, kBacklashMax);
  b.approach = Clamp(b.approach, kApproachInward, kApproachOutward);
  return b;
}

BacklashSettings ReadBacklashValues(SettingValues& values) {
  int32_t read[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i) {
    char buffer[kSettingValueMax];
    size_t length = 0;
    if (values.Read(kBacklashNames[i], buffer, length) && length <= kSettingValueMax)
      read[i] = ParseSettingText(buffer, length);
  }
  return LimitBacklash(BacklashSettings{read[0], read[1]});
}

void WriteBacklashValues(SettingValues& values, const BacklashSettings& backlash) {
  values.Write(kBacklashNames[0], FormatSettingText(backlash.steps));
  values.Write(kBacklashNames[1], FormatSettingText(backlash.approach));
}
