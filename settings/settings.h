// The driver's four settings, their store and the per-model constants.
//
// Nothing is cached: every reader loads the store at the moment it needs a
// value, so a change saved by the setup dialog, another process or by hand is
// seen by the next reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "settings/backlash.h"

struct DriverSettings {
  int32_t portIndex = 0;      // "COM": 0 is COM1 ... 31 is COM32
  int32_t probeAttached = 0;  // "Probe": nonzero when a temperature probe is attached
  int32_t model = 0;          // "Model": 0 Dorir DOV-A, 1 Dorir RIV-A3
  int32_t profile = 0;        // "Profile": 0 compensation profile A, 1 profile B
  bool operator==(const DriverSettings& o) const {
    return portIndex == o.portIndex && probeAttached == o.probeAttached && model == o.model &&
           profile == o.profile;
  }
};

struct ModelInfo {
  const char* name;
  int32_t maxStep;  // highest position and largest single move
  float stepSize;   // microns per step
};

// Indexed by DriverSettings::model, which LoadSettings keeps at 0 or 1.
inline constexpr ModelInfo ModelTable[2] = {
    {"Dorir DOV-A", 7000, 2.032f},
    {"Dorir RIV-A3", 10000, 2.54f},
};

// Value names, in the order they are read and written.
inline constexpr const char* kSettingNames[4] = {"COM", "Probe", "Model", "Profile"};

// The most bytes of a stored value that are read; longer data reads as 0.
inline constexpr size_t kSettingValueMax = 256;

// Text to number, as every store reads a value: the text ends at the first NUL
// or after `length` bytes; leading white space is skipped, one optional sign
// taken, then decimal digits up to the first non-digit. No digits give 0; a
// number beyond 32 bits saturates at INT32_MIN or INT32_MAX.
int32_t ParseSettingText(const char* data, size_t length);

// Limits portIndex to 0..31, model and profile to 0..1; probeAttached is kept.
DriverSettings LimitSettings(DriverSettings s);

// Where the settings live. Each call opens the store, works and closes it again.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Never fails: a value that cannot be read is 0, and the limits hold.
  virtual DriverSettings Load() = 0;
  // False when the store cannot be opened for writing; then nothing is written.
  virtual bool Save(const DriverSettings& settings) = 0;
  // The device layer's backlash values, limited. A store that does not keep
  // them (the registry) answers them off and refuses to save them.
  virtual BacklashSettings LoadBacklash() { return {}; }
  // False when the store cannot be written; then nothing is written.
  virtual bool SaveBacklash(const BacklashSettings&) { return false; }
};

// The platform's own store: the registry key below HKEY_LOCAL_MACHINE on
// Windows, the settings directory on Linux.
SettingsStore& DefaultSettingsStore();

// Linux: the settings directory, $XDG_CONFIG_HOME/halvorin (or
// ~/.config/halvorin); it also holds the port map (ports/comN). Windows: empty,
// the registry holds the settings.
std::string DefaultSettingsDirectory();

DriverSettings LoadSettings();
bool SaveSettings(const DriverSettings& settings);
