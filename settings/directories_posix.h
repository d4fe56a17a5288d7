// Settings directories on Linux: private to their user, as XDG base
// directories are, and created with their parents where missing.
#pragma once

#include <sys/types.h>

#include <string>

inline constexpr mode_t kSettingsDirectoryMode = 0700;

// Creates `path` and any missing parents; true when it is a directory afterwards.
bool MakeSettingsDirectories(const std::string& path);
