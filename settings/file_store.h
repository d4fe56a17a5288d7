// The settings store on Linux: a directory holding one file per value name
// ("COM", "Probe", "Model", "Profile", and the
// device layer's "Backlash" and "Approach"), each with the value's decimal text.
#pragma once

#include <string>

#include "settings/settings.h"

class FileSettingsStore : public SettingsStore {
 public:
  // `root` is the directory; it is created (with its parents) on Load and Save
  // where the process may. An empty root is a store that holds nothing.
  explicit FileSettingsStore(std::string root);

  // Reads the values even when the directory cannot be written.
  DriverSettings Load() override;
  // False, with nothing written, when no file can be created in the directory.
  // Each value goes to a temporary file renamed over the old one, so a reader
  // sees either the old text or the new, never part of one.
  bool Save(const DriverSettings& settings) override;

  // "Backlash" and "Approach", beside the four, by the same rules.
  BacklashSettings LoadBacklash() override;
  bool SaveBacklash(const BacklashSettings& backlash) override;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};
