// Registry and process helpers of the registrar's tests under Wine.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace registrar_test {

// Plants, reads and deletes registry entries for the tests and compares the registry with the full
// list of what the class's script must write. The functions that open keys take their registry
// view from ViewOf, so a value planted by one is found by the others. FocuserEntries is the one
// list of expected entries, which ExpectFocuserEntries reads back through ReadValue. Apart from
// the registry itself, the helpers share no state.
constexpr char kClsid[] = "{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}";
constexpr char kClassKey[] = "CLSID\\{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}";
constexpr char kSettingsKey[] = "Software\\ASCOM\\Focuser Drivers\\Halvorin.Focuser";
// The type library's entries of this program's bitness, below its version key.
constexpr const char* kLibPlatform = sizeof(void*) == 8 ? "win64" : "win32";

// The only HKEY_LOCAL_MACHINE key these tests touch is the settings key, which
// both bitnesses keep in the 32-bit view. HKCR keys are opened in the default
// view: Wine does not find a shared key (a ProgID) through an explicit one.
inline REGSAM ViewOf(HKEY root) {
  // A result of 0 adds no flag to the access mask and so means the default view.
  return root == HKEY_LOCAL_MACHINE ? KEY_WOW64_32KEY : 0;
}

inline std::string SelfPath() {
  char buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  return std::string(buffer, length);
}

inline std::string ShortPathOf(const std::string& path) {
  char buffer[MAX_PATH];
  const DWORD length = GetShortPathNameA(path.c_str(), buffer, MAX_PATH);
  // A result of MAX_PATH or more is the size that would have been needed, not a length written, so
  // the buffer is not used. The empty string then fails the caller's comparison.
  return length == 0 || length >= MAX_PATH ? std::string() : std::string(buffer, length);
}

// False means that the key could not be opened for reading, whether it is absent or access is
// refused.
inline bool KeyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | ViewOf(root), &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// The byte count is kept beside the text because the text ends at the first NUL and cannot show
// whether one was stored.
struct StringValue {
  bool present = false;
  DWORD type = 0;
  DWORD bytes = 0;
  std::string text;
};

inline StringValue ReadValue(HKEY root, const std::string& path, const char* name) {
  StringValue value;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | ViewOf(root), &key) != ERROR_SUCCESS) {
    return value;
  }
  char buffer[1024] = {};
  // One zeroed byte is held back, so the text is terminated even if the value was stored without a
  // NUL. A value over 1023 bytes does not fit and counts as not present.
  DWORD bytes = sizeof buffer - 1;
  if (RegQueryValueExA(key, name, nullptr, &value.type, reinterpret_cast<BYTE*>(buffer), &bytes) ==
      ERROR_SUCCESS) {
    value.present = true;
    value.bytes = bytes;
    value.text = buffer;
  }
  RegCloseKey(key);
  return value;
}

inline void SetValue(HKEY root, const std::string& path, const char* name,
                     const std::string& text) {
  HKEY key = nullptr;
  // Creates missing parent keys too, or opens the key if it exists. A failed ASSERT ends this
  // helper but not the test.
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | ViewOf(root),
                            nullptr, &key, nullptr),
            ERROR_SUCCESS)
      << "creating " << path;
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() + 1));
  RegCloseKey(key);
}

// An absent key is no error, so cleanup can run at any time. A key that refuses full access is
// skipped in the same way.
inline void DeleteTree(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS | ViewOf(root), &key) != ERROR_SUCCESS) {
    return;
  }
  // With a null subkey this empties the key but leaves the key itself, which is why
  // RegDeleteKeyExA follows.
  RegDeleteTreeA(key, nullptr);
  RegCloseKey(key);
  RegDeleteKeyExA(root, path.c_str(), ViewOf(root), 0);
}

struct Entry {
  std::string key;
  const char* name;  // null: the default value
  std::string text;
};

// Every key and value of the class's script, as HKCR must hold them.
inline std::vector<Entry> FocuserEntries(const std::string& server) {
  // Programmable has no value and so no row here; ExpectFocuserEntries checks it separately.
  const std::string k = kClassKey;
  return {
      {"Halvorin.Focuser.1", nullptr, "Halvorin"},
      {"Halvorin.Focuser.1\\CLSID", nullptr, kClsid},
      {"Halvorin.Focuser", nullptr, "Halvorin"},
      {"Halvorin.Focuser\\CLSID", nullptr, kClsid},
      {"Halvorin.Focuser\\CurVer", nullptr, "Halvorin.Focuser.1"},
      {k, nullptr, "Halvorin"},
      {k + "\\ProgID", nullptr, "Halvorin.Focuser.1"},
      {k + "\\VersionIndependentProgID", nullptr, "Halvorin.Focuser"},
      {k + "\\InprocServer32", nullptr, server},
      {k + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {k + "\\TypeLib", nullptr, "{A46D0B37-1E92-4C58-B3F7-6E21C9A8D504}"},
  };
}

inline void ExpectFocuserEntries(const std::string& server) {
  for (const Entry& e : FocuserEntries(server)) {
    const StringValue v = ReadValue(HKEY_CLASSES_ROOT, e.key, e.name);
    const std::string where = "HKCR\\" + e.key + " value " + (e.name ? e.name : "(default)");
    // Stops at the first missing value, since comparing the contents of an absent one would only
    // add noise.
    ASSERT_TRUE(v.present) << where << " missing";
    EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ)) << where;
    EXPECT_EQ(v.text, e.text) << where;
    // The stored length includes the terminator: "Apartment" has 9 characters and takes 10 bytes.
    EXPECT_EQ(v.bytes, e.text.size() + 1) << where << ": length with its NUL";
  }
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\Programmable"));
  EXPECT_FALSE(
      ReadValue(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\Programmable", nullptr).present)
      << "Programmable has no value";
}

inline void ExpectFocuserEntriesGone() {
  for (const char* key : {"Halvorin.Focuser.1", "Halvorin.Focuser", kClassKey}) {
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key)) << "HKCR\\" << key << " should be gone";
  }
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID")) << "CLSID is never removed";
}

// Runs a command line, waits for it and gives its exit code (or -1).
inline long RunProcess(std::string command) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // CreateProcessA may write into the command line, so it gets the buffer of the function's own
  // copy.
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return -1;
  }
  // Waits at most a minute. If the child is still running then, the exit code read is
  // STILL_ACTIVE, 259, which a comparison with S_OK rejects.
  WaitForSingleObject(process.hProcess, 60000);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<long>(exitCode);
}

}  // namespace registrar_test
