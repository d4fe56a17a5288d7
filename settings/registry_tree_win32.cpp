/*
 * Wraps the Unicode registry calls below HKEY_LOCAL_MACHINE so that callers deal in UTF-8 paths
 * and text. Each function opens its own key and closes it before returning, so calls share no
 * state. Writing goes through Create, which makes missing keys; reading goes through Open, which
 * makes none. None of these functions takes a TreeLock, so a caller whose steps must not mix with
 * another process's holds one around them and checks held() first.
 */
#include "settings/registry_tree.h"

#include <windows.h>

#include <string>
#include <vector>

#include "settings/registry_store.h"

namespace registry_tree {
namespace {

// The first call only measures and the second fills. With the length given, no terminator is
// counted; a length of zero is an error to the API, hence the early return.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string Narrow(const wchar_t* text, size_t length) {
  if (length == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
  return out;
}

HKEY Open(const std::string& path, REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, access | kSettingsView, &key) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

HKEY Create(const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE | kSettingsView, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

}  // namespace

std::string ServerKeyOf(const std::string& root) {
  return root + "\\" + kServerKey;
}

std::optional<std::string> ReadText(const std::string& path, const char* name, size_t max) {
  HKEY key = Open(path, KEY_QUERY_VALUE);
  if (key == nullptr) return std::nullopt;
  // Room for `max` bytes of UTF-8 in UTF-16, and the terminator.
  std::vector<wchar_t> buffer(max + 2, L'\0');
  DWORD type = 0;
  // One element is held back from the query: max = 4 makes a buffer of 6 and offers 10 bytes, room
  // for 4 characters and a terminator. Longer data fails the query and reads as nothing.
  DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
  const LONG rc = RegQueryValueExW(key, Wide(name).c_str(), nullptr, &type,
                                   reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  size_t length = bytes / sizeof(wchar_t);
  while (length > 0 && buffer[length - 1] == L'\0') --length;
  std::string text = Narrow(buffer.data(), length);
  // UTF-16 units and UTF-8 bytes differ: two characters of three bytes each fit the buffer for max
  // = 4 but make 6 bytes here.
  if (text.size() > max) return std::nullopt;
  return text;
}

bool WriteText(const std::string& path, const char* name, const std::string& text) {
  HKEY key = Create(path);
  if (key == nullptr) return false;
  const std::wstring value = Wide(text);
  const LONG rc = RegSetValueExW(key, Wide(name).c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

bool MakeKey(const std::string& path) {
  HKEY key = Create(path);
  if (key == nullptr) return false;
  RegCloseKey(key);
  return true;
}

bool KeyExists(const std::string& path) {
  HKEY key = Open(path, KEY_QUERY_VALUE);
  if (key == nullptr) return false;
  RegCloseKey(key);
  return true;
}

std::vector<std::string> Subkeys(const std::string& path) {
  std::vector<std::string> names;
  HKEY key = Open(path, KEY_ENUMERATE_SUB_KEYS);
  if (key == nullptr) return names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];  // the longest key name the registry takes, and its end
    // The call replaces this capacity with the length of the name, so it must be set again for
    // each index.
    DWORD length = 256;
    const LONG rc = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) break;
    names.push_back(Narrow(name, length));
  }
  RegCloseKey(key);
  return names;
}

bool RemoveTree(const std::string& path) {
  const size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return false;
  HKEY parent = Open(path.substr(0, slash), KEY_READ | KEY_WRITE | DELETE);
  // A parent that does not open may simply be missing, and then so is the path; hence the success
  // when the path cannot be opened either.
  if (parent == nullptr) return !KeyExists(path);
  const LONG rc = RegDeleteTreeW(parent, Wide(path.substr(slash + 1)).c_str());
  RegCloseKey(parent);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

TreeLock::TreeLock(const char* name) {
  // Global: a service and a console program of another session share it.
  const std::wstring full = L"Global\\" + Wide(name);
  // An existing mutex of this name is opened instead. Ownership is not requested here, since only
  // the creator would get it; the wait below takes it in both cases.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, full.c_str());
  if (mutex == nullptr) return;
  const DWORD rc = WaitForSingleObject(mutex, INFINITE);
  // An abandoned lock (its holder died) is held all the same.
  if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return;
  }
  mutex_ = mutex;
  held_ = true;
}

TreeLock::~TreeLock() {
  if (mutex_ == nullptr) return;
  ReleaseMutex(static_cast<HANDLE>(mutex_));
  CloseHandle(static_cast<HANDLE>(mutex_));
}

}  // namespace registry_tree
