/*
 * Carries out a registration script held in a module's resources against the Windows registry, and
 * registers or unregisters the type library that belongs to a file. For a script,
 * UpdateRegistryFromResource finds the module's path, reads the resource text from that file, has
 * ParseScript build the tree, and walks it with ApplyScript or RemoveScript. The type library
 * functions load the library from the file or from a .tlb beside it, and take from its TLIBATTR
 * the registry keys to touch. No state is kept between calls.
 */
#include "server/registrar.h"

#include <ole2.h>
#include <oleauto.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/registrar_script.h"

namespace {

using registrar::Script;
using registrar::ScriptKey;

// Call it directly after the failing function, before another API call can replace the thread's
// error code.
HRESULT LastError() {
  return HResultFromSystemError(GetLastError());
}

// GetModuleFileNameA fills a buffer of 260 and cuts a longer path without
// saying so on older systems; a cut path must not reach the registry.
HRESULT ModulePath(HMODULE module, std::string& path) {
  char buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, buffer, MAX_PATH);
  if (length == 0) return LastError();
  // A cut path returns the buffer size itself, 260, so the longest path accepted has 259
  // characters.
  if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  path.assign(buffer, length);
  return S_OK;
}

HRESULT ShortPath(const std::string& path, std::string& shortPath) {
  char buffer[MAX_PATH];
  const DWORD length = GetShortPathNameA(path.c_str(), buffer, MAX_PATH);
  // Without short names on its file system the path is used as it stands.
  if (length == 0) {
    shortPath = path;
    return S_OK;
  }
  // A buffer too small makes the call return the size it needs, NUL included, and then the buffer
  // holds no usable path.
  if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  shortPath.assign(buffer, length);
  return S_OK;
}

HRESULT ReadScriptResource(const std::string& file, UINT scriptId, std::string& text) {
  // Mapped as data only: no DllMain runs and no imports are resolved, so the handle serves for
  // resource lookups alone.
  HMODULE data = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!data) return LastError();
  HRESULT result = S_OK;
  HRSRC info = FindResourceA(data, MAKEINTRESOURCEA(scriptId), kRegistryResourceType);
  // Each step runs only if the one before gave a handle, so the single test of `bytes` covers a
  // failure at any of them.
  const HGLOBAL loaded = info ? LoadResource(data, info) : nullptr;
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes) {
    // Taken before FreeLibrary, which could replace the error code.
    result = LastError();
  } else {
    // The length comes from the resource's size, as no NUL need end it. The copy has to be made
    // before FreeLibrary unmaps the bytes.
    text.assign(static_cast<const char*>(bytes), SizeofResource(data, info));
  }
  FreeLibrary(data);
  return result;
}

// Compares exactly, upper case only. Any other name gives null, which ApplyScript takes as a
// failure and RemoveScript skips.
HKEY RootKey(const std::string& name) {
  if (name == "HKCR") return HKEY_CLASSES_ROOT;
  if (name == "HKCU") return HKEY_CURRENT_USER;
  if (name == "HKLM") return HKEY_LOCAL_MACHINE;
  if (name == "HKU") return HKEY_USERS;
  return nullptr;
}

// The size written counts the terminating NUL, as REG_SZ data requires: "Both" goes in as 5 bytes.
// A null `name` sets the key's default value.
void SetString(HKEY key, const char* name, const std::string& text) {
  // Not reported: a value that cannot be written leaves the key as it is.
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() + 1));
}

// Gives an empty list when the key cannot be queried, and leaves out a name that fails to
// enumerate.
std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  DWORD count = 0;
  DWORD longest = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return names;
  }
  // The longest length reported does not count the NUL.
  std::vector<char> buffer(longest + 1);
  for (DWORD i = 0; i < count; ++i) {
    // Set anew in each round, because the call replaces the buffer size with the length of the
    // name it found.
    DWORD length = static_cast<DWORD>(buffer.size());
    if (RegEnumKeyExA(key, i, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) ==
        ERROR_SUCCESS) {
      names.emplace_back(buffer.data(), length);
    }
  }
  return names;
}

// Deepest first; names are listed before any is deleted, so a subkey that
// refuses to go cannot make the walk repeat itself.
void DeleteTree(HKEY parent, const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    for (const std::string& sub : SubkeyNames(key)) DeleteTree(key, sub);
    RegCloseKey(key);
  }
  // RegDeleteKeyA refuses a key that still has subkeys, which is why the children go first. It is
  // tried even when the key could not be opened.
  RegDeleteKeyA(parent, name.c_str());
}

// Keys that hold every class's and every library's registration.
bool NeverForceRemoved(const std::string& name) {
  // Case is ignored, so "TypeLib" matches too. ApplyKey passes over ForceRemove on these names and
  // merely opens the key.
  return lstrcmpiA(name.c_str(), "CLSID") == 0 || lstrcmpiA(name.c_str(), "TYPELIB") == 0;
}

// Full access comes first, then read access, so that a parent the caller may not write can still
// be passed through to reach its children. A key is created only when neither open works. The
// caller closes the handle; null means all three attempts failed.
HKEY OpenOrCreate(HKEY parent, const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) return key;
  if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) return key;
  if (RegCreateKeyExA(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) == ERROR_SUCCESS) {
    return key;
  }
  return nullptr;
}

// Writes one key, then its children in script order, stopping at the first child that fails. False
// means that some key could be neither opened nor created; a value that was not written does not
// count. Keys made before the failure stay until ApplyScript takes them out.
bool ApplyKey(HKEY parent, const ScriptKey& entry) {
  // Must come before the open, so that the key is built afresh without old subkeys or values.
  if (entry.forceRemove && !NeverForceRemoved(entry.name)) DeleteTree(parent, entry.name);
  HKEY key = OpenOrCreate(parent, entry.name);
  if (!key) return false;
  if (entry.hasDefault) SetString(key, nullptr, entry.defaultValue);
  for (const auto& value : entry.values) SetString(key, value.name.c_str(), value.text);
  bool ok = true;
  for (const ScriptKey& child : entry.children) {
    if (!ApplyKey(key, child)) {
      ok = false;
      break;
    }
  }
  RegCloseKey(key);
  return ok;
}

// Undoes ApplyKey from the leaves up: the script's named values, then its children, then the key
// itself if no subkey is left. A subkey the script does not name therefore keeps its parents in
// place. A key that cannot be opened ends this branch quietly.
void RemoveKey(HKEY parent, const ScriptKey& entry) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, entry.name.c_str(), 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) {
    return;
  }
  for (const auto& value : entry.values) RegDeleteValueA(key, value.name.c_str());
  for (const ScriptKey& child : entry.children) RemoveKey(key, child);
  DWORD subkeys = 0;
  // A key whose subkeys cannot be counted is treated as holding some.
  const bool empty =
      RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
      subkeys == 0;
  RegCloseKey(key);
  if (empty && !entry.noRemove) RegDeleteKeyA(parent, entry.name.c_str());
}

// Judges only keys directly below a root; deeper ones follow their parent. With kViewOnly just
// CLSID passes; with a value other than that and kAll, everything except CLSID does.
bool Selected(const ScriptKey& key, ScriptKeys keys) {
  if (keys == ScriptKeys::kAll) return true;
  const bool classKeys = lstrcmpiA(key.name.c_str(), "CLSID") == 0;
  return classKeys == (keys == ScriptKeys::kViewOnly);
}

void RemoveScript(const Script& script, ScriptKeys keys = ScriptKeys::kAll) {
  for (const auto& root : script.roots) {
    const HKEY rootKey = RootKey(root.name);
    if (!rootKey) continue;
    for (const ScriptKey& key : root.keys) {
      if (Selected(key, keys)) RemoveKey(rootKey, key);
    }
  }
}

HRESULT ApplyScript(const Script& script) {
  for (const auto& root : script.roots) {
    const HKEY rootKey = RootKey(root.name);
    bool ok = rootKey != nullptr;
    for (size_t i = 0; ok && i < root.keys.size(); ++i) ok = ApplyKey(rootKey, root.keys[i]);
    if (!ok) {
      // Takes out the entire script, not only the keys written so far. Roots that RootKey does not
      // know are skipped there, so an unknown root name cannot stop the removal.
      RemoveScript(script);
      return DISP_E_EXCEPTION;
    }
  }
  return S_OK;
}

// NUL-terminated UTF-16. A vector rather than std::wstring: the wide string's
// library code would be this module's only use of it.
std::vector<wchar_t> Widen(const std::string& text) {
  // A source length of -1 makes the count include the NUL: "abc" gives 4. If the conversion fails
  // the result is a lone NUL, so data() still points to a valid, empty string.
  const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::vector<wchar_t> wide(length > 0 ? static_cast<size_t>(length) : 1, L'\0');
  if (length > 0) MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), length);
  return wide;
}

// Only a "." in the file name starts an extension; one in a directory name
// does not.
std::string TlbBeside(const std::string& path) {
  // "C:\a\focuser.dll" gives "C:\a\focuser.tlb". In "C:\a.b\focuser" the last dot, at 4, lies
  // before the last separator, at 6, so ".tlb" is appended to the whole path.
  const size_t name = path.find_last_of("\\/:");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (name != std::string::npos && dot < name)) return path + ".tlb";
  return path.substr(0, dot) + ".tlb";
}

// Tries the file itself first, then the .tlb beside it. `loadedFrom` is set only on success and
// tells the caller which of the two to register. The caller releases the library; if both attempts
// fail, the second one's error is returned.
HRESULT LoadTypeLibOf(const std::string& path, ITypeLib** library, std::string& loadedFrom) {
  *library = nullptr;
  HRESULT result = LoadTypeLib(Widen(path).data(), library);
  if (SUCCEEDED(result)) {
    loadedFrom = path;
    return result;
  }
  const std::string tlb = TlbBeside(path);
  result = LoadTypeLib(Widen(tlb).data(), library);
  if (SUCCEEDED(result)) loadedFrom = tlb;
  return result;
}

// A GUID's registry form, "{...}", which is plain ASCII.
std::string GuidText(REFGUID guid) {
  wchar_t text[40];
  // The text has 38 characters and the returned length, 39, counts the NUL, which the loop leaves
  // out.
  const int length = StringFromGUID2(guid, text, 40);
  std::string narrow;
  for (int i = 0; i + 1 < length; ++i) narrow += static_cast<char>(text[i]);
  return narrow;
}

// "TypeLib\{libid}\<major>.<minor>" and its "<lcid>\win32|win64" below it,
// as RegisterTypeLib spells them (hexadecimal numbers).
std::string VersionKey(const TLIBATTR& attributes) {
  const std::string key = "TypeLib\\" + GuidText(attributes.guid);
  char version[16];
  // Version 1.10 becomes "\1.a". The longest form, "\ffff.ffff", takes 11 characters with its NUL.
  wsprintfA(version, "\\%x.%x", attributes.wMajorVerNum, attributes.wMinorVerNum);
  return key + version;
}

const char* Platform(SYSKIND kind) {
  return kind == SYS_WIN64 ? "win64" : kind == SYS_WIN16 ? "win16" : "win32";
}

std::string LocaleKey(const TLIBATTR& attributes, LCID lcid) {
  char text[16];
  // Locale 0x409 becomes "\409", without leading zeros.
  wsprintfA(text, "\\%lx", static_cast<unsigned long>(lcid));
  return VersionKey(attributes) + text;
}

// Deletes "<lcid>\<platform>" of the library, and "<lcid>" when nothing else
// is left in it.
void DeleteLocaleEntry(const TLIBATTR& attributes, LCID lcid) {
  const std::string locale = LocaleKey(attributes, lcid);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, locale.c_str(), 0, KEY_READ | KEY_WRITE, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  RegDeleteKeyA(key, Platform(attributes.syskind));
  // Starts at 1 so that a failed query counts as "not empty" and the locale key stays.
  DWORD subkeys = 1;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr);
  RegCloseKey(key);
  if (subkeys == 0) RegDeleteKeyA(HKEY_CLASSES_ROOT, locale.c_str());
}

// The library's file entered under the neutral locale beside its own. An
// extra: the registration's result stays that of RegisterTypeLib.
void EnterNeutralLocale(const TLIBATTR& attributes, const std::string& file) {
  const std::string path = LocaleKey(attributes, 0) + "\\" + Platform(attributes.syskind);
  HKEY key = nullptr;
  // Creates the missing levels of the path in one call.
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  SetString(key, nullptr, file);
  RegCloseKey(key);
}

}  // namespace

// HRESULT_FROM_WIN32 would turn ERROR_SUCCESS into S_OK, so a failure that left no error code has
// to become E_FAIL here.
HRESULT HResultFromSystemError(DWORD error) {
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// `keys` narrows a removal only; registration applies the whole script. A removal returns S_OK
// once the script has been read and parsed, whatever it found in the registry.
HRESULT UpdateRegistryFromResource(HMODULE module, UINT scriptId, BOOL doRegister,
                                   ScriptKeys keys) {
  std::string path;
  std::string shortPath;
  HRESULT result = ModulePath(module, path);
  if (SUCCEEDED(result)) result = ShortPath(path, shortPath);
  std::string text;
  if (SUCCEEDED(result)) result = ReadScriptResource(shortPath, scriptId, text);
  if (FAILED(result)) return result;

  Script script;
  std::string error;
  // Quotes are doubled because an apostrophe is allowed in a path: "C:\it's" goes in as "C:\it''s"
  // and is read back with one, instead of ending the token early.
  if (!registrar::ParseScript(text, {{"Module", registrar::QuoteForScript(shortPath)}}, script,
                              error)) {
    return DISP_E_EXCEPTION;
  }
  if (!doRegister) {
    RemoveScript(script, keys);
    return S_OK;
  }
  return ApplyScript(script);
}

bool ClassRegisteredInOtherView(REFCLSID clsid) {
  const std::string path = "Software\\Classes\\CLSID\\" + GuidText(clsid) + "\\InprocServer32";
  // An 8-byte pointer means a 64-bit build, which looks into the 32-bit view; a 32-bit build looks
  // into the 64-bit one.
  const REGSAM otherView = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | otherView, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

HRESULT RegisterTypeLibOfFile(const char* path) {
  ITypeLib* library = nullptr;
  std::string loadedFrom;
  const HRESULT loaded = LoadTypeLibOf(path, &library, loadedFrom);
  if (FAILED(loaded)) return loaded;
  const size_t cut = loadedFrom.find_last_of("\\/:");
  // Keeps the trailing separator: "C:\a\focuser.dll" gives "C:\a\".
  const std::string helpDir =
      cut == std::string::npos ? std::string() : loadedFrom.substr(0, cut + 1);
  std::vector<wchar_t> widePath = Widen(loadedFrom);
  std::vector<wchar_t> wideHelpDir = Widen(helpDir);
  const HRESULT result = RegisterTypeLib(library, widePath.data(), wideHelpDir.data());
  TLIBATTR* attributes = nullptr;
  if (SUCCEEDED(result) && SUCCEEDED(library->GetLibAttr(&attributes))) {
    // For a library whose own locale is neutral, RegisterTypeLib has already written this entry.
    if (attributes->lcid != 0) EnterNeutralLocale(*attributes, loadedFrom);
    library->ReleaseTLibAttr(attributes);
  }
  library->Release();
  return result;
}

// Best effort, with nothing reported. The library must still be loadable, since its attributes
// name the keys to delete.
void UnregisterTypeLibOfFile(const char* path, bool keepShared) {
  ITypeLib* library = nullptr;
  std::string loadedFrom;
  if (FAILED(LoadTypeLibOf(path, &library, loadedFrom))) return;
  TLIBATTR* attributes = nullptr;
  if (SUCCEEDED(library->GetLibAttr(&attributes))) {
    // First the extra entry, so that UnRegisterTypeLib finds the version key
    // otherwise empty and removes it.
    if (attributes->lcid != 0) DeleteLocaleEntry(*attributes, 0);
    if (keepShared) {
      // UnRegisterTypeLib would take the interfaces' keys of both views with
      // it, which the other bitness's clients need.
      DeleteLocaleEntry(*attributes, attributes->lcid);
    } else if (HMODULE oleaut = LoadLibraryA("oleaut32.dll")) {
      // Older systems' oleaut32 has no UnRegisterTypeLib: then the library stays.
      using UnRegisterFn = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);
      const auto unregister = reinterpret_cast<UnRegisterFn>(
          reinterpret_cast<void (*)()>(GetProcAddress(oleaut, "UnRegisterTypeLib")));
      if (unregister) {
        unregister(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum,
                   attributes->lcid, attributes->syskind);
      }
      FreeLibrary(oleaut);
    }
    library->ReleaseTLibAttr(attributes);
  }
  library->Release();
}

// Uses the path as GetModuleFileNameA gives it, without the ShortPath step that scripts go
// through.
HRESULT RegisterModuleTypeLib(HMODULE module) {
  std::string path;
  const HRESULT result = ModulePath(module, path);
  if (FAILED(result)) return result;
  return RegisterTypeLibOfFile(path.c_str());
}

void UnregisterModuleTypeLib(HMODULE module, bool keepShared) {
  std::string path;
  if (SUCCEEDED(ModulePath(module, path))) UnregisterTypeLibOfFile(path.c_str(), keepShared);
}
