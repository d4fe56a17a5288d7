// The server's settings below the COM driver's registry key (Windows).
//
// A settings root is a key path below HKEY_LOCAL_MACHINE, always in the
// 32-bit view (kSettingsView), where the driver keeps its four values:
//
//   <top>                      COM, Probe, Model, Profile: the driver's own,
//                              read and written by the setup dialog too
//   <top>\Server               Backlash, Approach, UniqueID, Name: what only
//                              the network server keeps for focuser 0
//   <top>\Focusers             Next: one past the highest number given out
//   <top>\Focusers\<N>         focuser N: its four values, and
//   <top>\Focusers\<N>\Server  its own Backlash, Approach, UniqueID, Name
//
// The driver reads only the four values of <top>, so the subkeys change
// nothing for it, and configuring focuser 0 either way configures both.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace registry_tree {

inline constexpr char kServerKey[] = "Server";
inline constexpr char kFocusersKey[] = "Focusers";

// `<root>\Server`.
std::string ServerKeyOf(const std::string& root);

// The text of value `name` of key `path` (REG_SZ, UTF-8 here); nothing when
// the key or value is missing, is not text or holds more than `max` bytes.
std::optional<std::string> ReadText(const std::string& path, const char* name, size_t max);
// Creates the key with its parents where missing; false when that or the
// write fails.
bool WriteText(const std::string& path, const char* name, const std::string& text);
// Creates the key with its parents; true when it is there afterwards.
bool MakeKey(const std::string& path);
bool KeyExists(const std::string& path);
// The names of the subkeys of `path` (none when it is missing).
std::vector<std::string> Subkeys(const std::string& path);
// Removes `path` with every value and subkey below it; true when it is gone.
bool RemoveTree(const std::string& path);

// Holds a machine-wide lock while settings keys are added, renamed or removed,
// so that two processes never hand out one number or one name twice.
class TreeLock {
 public:
  explicit TreeLock(const char* name);
  ~TreeLock();
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;
  bool held() const { return held_; }

 private:
  void* mutex_ = nullptr;
  bool held_ = false;
};

}  // namespace registry_tree
