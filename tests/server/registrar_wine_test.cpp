// The registrar in-process under Wine: this program carries the class's
// registration script and a type library as its own resources and stands in
// for the server module, so the registry can be watched without the DLL.
#include <ole2.h>
#include <olectl.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server/module.h"
#include "server/registrar.h"
#include "tests/server/registrar_wine_util.h"

namespace {

using namespace registrar_test;

// Registers and unregisters the focuser class against the live Wine registry and checks the keys
// left behind. Some tests run one script directly through UpdateRegistryFromResource. Others go
// through DllRegisterServer and DllUnregisterServer, for which ModuleHandle and ClassTable at the
// end supply the module and the class. Those two routes are steered by g_module and g_scriptId,
// which the fixture puts back to their defaults around each test. The program can also be started
// as a child process that only registers its own file.
constexpr char kProbeLibKey[] = "TypeLib\\{8B41D7E3-2C96-4A0F-9E57-D13A6F08C2B5}";
constexpr UINT kMarksScriptId = 103;
constexpr UINT kGuardScriptId = 104;
// Must name no resource of this program: two tests expect ERROR_RESOURCE_NAME_NOT_FOUND from it.
constexpr UINT kMissingScriptId = 999;

// The callback in the class table has no parameter for a script id, so a test that goes through
// DllRegisterServer picks the script here. Tests that call UpdateRegistryFromResource pass the id
// themselves and are not affected.
UINT g_scriptId = kFocuserScriptId;
// The module whose file registration takes the type library from.
HMODULE g_module = nullptr;

// The script is taken from this program even when g_module points elsewhere. That lets a test
// change the source of the type library and still have the script's entries written.
HRESULT UpdateFocuserRegistry(BOOL doRegister, ScriptKeys keys) {
  return UpdateRegistryFromResource(GetModuleHandleA(nullptr), g_scriptId, doRegister, keys);
}

// A key of the script that exists but grants nothing but WRITE_DAC: it can be
// neither opened nor created (nor "created" over, which opens it).
constexpr char kLockedKey[] = "Halvorin.Focuser\\CLSID";
// A key of the script that may be read but not written.
constexpr char kReadOnlyKey[] = "Halvorin.Focuser\\CurVer";

// The handle must have been opened with WRITE_DAC. A failed ASSERT leaves only this function, so
// the caller still goes on to close its key.
void SetKeyDacl(HKEY key, const char* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  // EXPECT instead of ASSERT, so that the descriptor, which the conversion allocated, is freed on
  // failure too.
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
  LocalFree(descriptor);
}

// Creates HKCR\`path` and gives it the access list `sddl`.
void CreateKeyWithDacl(const char* path, const char* sddl) {
  HKEY key = nullptr;
  // Missing parents are created along with the key, with their usual access; only the last key of
  // the path gets the list. KEY_ALL_ACCESS includes the WRITE_DAC that SetKeyDacl needs.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS)
      << path;
  SetKeyDacl(key, sddl);
  RegCloseKey(key);
}

// Asks for WRITE_DAC alone, the one right that both test lists grant, so it gets in where any
// wider request is refused. A key that does not exist is the normal case and is passed over.
// Afterwards everyone has full access, which DeleteTree needs to open the key.
void UnlockKey(const char* path = kLockedKey) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, WRITE_DAC, &key) != ERROR_SUCCESS) return;
  SetKeyDacl(key, "D:(A;;KA;;;WD)");
  RegCloseKey(key);
}

// Cleaning before a test as well as after it removes what an aborted earlier run left in the
// registry, which outlives the process.
class Registrar : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }

  static void Clean() {
    g_scriptId = kFocuserScriptId;
    g_module = GetModuleHandleA(nullptr);
    // Access has to be restored before the deletions: DeleteTree returns silently when it cannot
    // open a key, so a locked key would stay and spoil the next test.
    UnlockKey();
    UnlockKey(kReadOnlyKey);
    // Only the tests' own keys are listed. The shared parents CLSID and TypeLib hold other
    // registrations and must not appear here.
    for (const char* key : {"Halvorin.Focuser.1", "Halvorin.Focuser", kClassKey, kProbeLibKey,
                            "RegistrarTestKept", "RegistrarTestGone", "RegistrarTestGuard"}) {
      DeleteTree(HKEY_CLASSES_ROOT, key);
    }
    DeleteTree(HKEY_LOCAL_MACHINE, kSettingsKey);
  }
};

TEST_F(Registrar, RegisterWritesEveryEntryOfTheScript) {
  ASSERT_EQ(UpdateRegistryFromResource(GetModuleHandleA(nullptr), kFocuserScriptId, TRUE), S_OK);
  // The script records the file of the module it was given, which is this program, and in its
  // short form.
  ExpectFocuserEntries(ShortPathOf(SelfPath()));
}

TEST_F(Registrar, RegisteringTwiceRebuildsTheClassKey) {
  ASSERT_EQ(UpdateRegistryFromResource(GetModuleHandleA(nullptr), kFocuserScriptId, TRUE), S_OK);
  // The planted key is the witness: writing the same entries again would leave it in place, so its
  // absence shows that the class key was deleted first.
  SetValue(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\Foreign", "Owner", "other software");
  ASSERT_EQ(UpdateRegistryFromResource(GetModuleHandleA(nullptr), kFocuserScriptId, TRUE), S_OK);
  ExpectFocuserEntries(ShortPathOf(SelfPath()));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\Foreign"))
      << "ForceRemove drops what others put under the class key";
}

TEST_F(Registrar, UnregisterRemovesTheEntriesButKeepsClsid) {
  ASSERT_EQ(UpdateRegistryFromResource(GetModuleHandleA(nullptr), kFocuserScriptId, TRUE), S_OK);
  // The same script drives removal; only the flag differs.
  EXPECT_EQ(UpdateRegistryFromResource(GetModuleHandleA(nullptr), kFocuserScriptId, FALSE), S_OK);
  ExpectFocuserEntriesGone();
}

TEST_F(Registrar, UnregisterKeepsAClassKeyThatHoldsAForeignSubkey) {
  ASSERT_EQ(UpdateRegistryFromResource(GetModuleHandleA(nullptr), kFocuserScriptId, TRUE), S_OK);
  const std::string foreign = std::string(kClassKey) + "\\Foreign";
  // A subkey the script does not know keeps its parent alive. The script's five subkeys go, while
  // the class key itself stays with its default value and with Foreign.
  SetValue(HKEY_CLASSES_ROOT, foreign, "Owner", "other software");
  EXPECT_EQ(UpdateRegistryFromResource(GetModuleHandleA(nullptr), kFocuserScriptId, FALSE), S_OK);

  EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, kClassKey, nullptr).text, "Halvorin")
      << "the class key stays with its values";
  EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, foreign, "Owner").text, "other software");
  for (const char* sub :
       {"ProgID", "VersionIndependentProgID", "Programmable", "InprocServer32", "TypeLib"}) {
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\" + sub)) << sub;
  }
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Halvorin.Focuser.1"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Halvorin.Focuser"));
}

TEST_F(Registrar, MarksDecideWhatRemovalLeaves) {
  const HMODULE self = GetModuleHandleA(nullptr);
  ASSERT_EQ(UpdateRegistryFromResource(self, kMarksScriptId, TRUE), S_OK);
  // Planted between two registrations: the second must drop Stale with the old Rebuilt key and
  // then write Inner again.
  SetValue(HKEY_CLASSES_ROOT, "RegistrarTestGone\\Rebuilt\\Stale", "x", "y");
  ASSERT_EQ(UpdateRegistryFromResource(self, kMarksScriptId, TRUE), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "RegistrarTestGone\\Rebuilt\\Stale"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "RegistrarTestGone\\Rebuilt\\Inner"));
  EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, "RegistrarTestGone", "Named").text, "named");

  // Removal takes Child from under RegistrarTestKept but leaves the marked key, while
  // RegistrarTestGone disappears with everything below it.
  ASSERT_EQ(UpdateRegistryFromResource(self, kMarksScriptId, FALSE), S_OK);
  EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, "RegistrarTestKept", nullptr).text, "kept")
      << "a NoRemove key stays with its value";
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "RegistrarTestKept\\Child"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "RegistrarTestGone"));
}

// Whatever the depth and however the name is written, "CLSID" and "TypeLib"
// hold other software's registrations and are never deleted before writing.
TEST_F(Registrar, ForceRemoveSparesClsidAndTypeLib) {
  const HMODULE self = GetModuleHandleA(nullptr);
  // The flag serves both phases. A key that keeps Foreign during registration is not empty at
  // removal and so stays; Rebuilt has lost Foreign by then, holds only Ours, and goes.
  const struct {
    const char* key;
    bool foreignKept;
  } cases[] = {{"CLSID", true}, {"TypeLib", true}, {"Rebuilt", false}};
  for (const auto& c : cases) {
    // Planted before the script first runs, so that ForceRemove already finds each key with
    // something in it to delete or to spare.
    SetValue(HKEY_CLASSES_ROOT, std::string("RegistrarTestGuard\\") + c.key + "\\Foreign", "Owner",
             "other software");
  }
  ASSERT_EQ(UpdateRegistryFromResource(self, kGuardScriptId, TRUE), S_OK);
  for (const auto& c : cases) {
    const std::string key = std::string("RegistrarTestGuard\\") + c.key;
    EXPECT_EQ(KeyExists(HKEY_CLASSES_ROOT, key + "\\Foreign"), c.foreignKept)
        << key << (c.foreignKept ? ": spared by ForceRemove" : ": rebuilt by ForceRemove");
    EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, key + "\\Ours", nullptr).text, "ours") << key;
  }

  ASSERT_EQ(UpdateRegistryFromResource(self, kGuardScriptId, FALSE), S_OK);
  for (const auto& c : cases) {
    const std::string key = std::string("RegistrarTestGuard\\") + c.key;
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key + "\\Ours")) << key << ": the script's own key";
    EXPECT_EQ(KeyExists(HKEY_CLASSES_ROOT, key), c.foreignKept)
        << key << (c.foreignKept ? ": stays for its foreign subkey" : ": removed");
  }
}

// Opened for reading when full access is refused: registration goes on
// through it, and the value it cannot write there is not reported.
TEST_F(Registrar, AKeyThatOpensOnlyForReadingIsPassedThrough) {
  // In the last entry the first WD is the right WRITE_DAC and the second is the trustee Everyone;
  // KR grants reading. The P keeps inherited entries out, which could otherwise grant writing.
  // WRITE_DAC stays granted so that UnlockKey can undo the list.
  CreateKeyWithDacl(kReadOnlyKey, "D:P(A;;KR;;;WD)(A;;WD;;;WD)");
  HKEY key = nullptr;
  // Checks the setup itself: if full access were granted, registration would simply write the
  // value and the test would show nothing about the fallback to reading.
  ASSERT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, kReadOnlyKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS)
      << "the system should refuse full access";
  ASSERT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kReadOnlyKey)) << "and grant reading";

  EXPECT_EQ(UpdateRegistryFromResource(GetModuleHandleA(nullptr), kFocuserScriptId, TRUE), S_OK)
      << "a key that opens for reading is no failure";
  EXPECT_FALSE(ReadValue(HKEY_CLASSES_ROOT, kReadOnlyKey, nullptr).present)
      << "its default value could not be written";
  for (const Entry& e : FocuserEntries(ShortPathOf(SelfPath()))) {
    // The one entry whose value had to be lost. All others must be there, those before it as well
    // as those after it.
    if (e.key == kReadOnlyKey) continue;
    EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, e.key, e.name).text, e.text)
        << "HKCR\\" << e.key << ": the entries after it are written";
  }
}

TEST_F(Registrar, UnregisterWithNothingRegisteredSucceeds) {
  EXPECT_EQ(UpdateRegistryFromResource(GetModuleHandleA(nullptr), kFocuserScriptId, FALSE), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Halvorin.Focuser.1"));
  // The whole path is tried as well, with neither the class nor the type library registered.
  EXPECT_EQ(DllUnregisterServer(), S_OK);
}

TEST_F(Registrar, AKeyThatCannotBeCreatedFailsAndUndoesTheRest) {
  // WRITE_DAC for Everyone and nothing else, so even opening for reading is refused.
  CreateKeyWithDacl(kLockedKey, "D:P(A;;WD;;;WD)");
  // KeyExists gives false for any key it cannot open. The key was created just above, so false
  // here means refused, not absent.
  ASSERT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kLockedKey)) << "the system should refuse to open it";

  // The script writes Halvorin.Focuser.1 first, then fails at Halvorin.Focuser\CLSID, before
  // CurVer and the class key. The checks below look at one key from each side of that point.
  EXPECT_EQ(UpdateRegistryFromResource(GetModuleHandleA(nullptr), kFocuserScriptId, TRUE),
            DISP_E_EXCEPTION);
  UnlockKey();
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Halvorin.Focuser.1"))
      << "what was written before the failure is removed again";
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Halvorin.Focuser\\CurVer"))
      << "nothing after the failing key is written";
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
  // Undoing must not reach the shared CLSID key, which was there before.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
}

TEST_F(Registrar, AMissingScriptGivesTheSystemError) {
  EXPECT_EQ(UpdateRegistryFromResource(GetModuleHandleA(nullptr), kMissingScriptId, TRUE),
            HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Halvorin.Focuser.1"));
  // HRESULT_FROM_WIN32 turns 0 into S_OK, so a failure without an error code would pass for
  // success; it has to become E_FAIL.
  EXPECT_EQ(HResultFromSystemError(ERROR_SUCCESS), E_FAIL)
      << "a failure the system did not explain is still a failure";
  // A real code keeps its number: 2 becomes 0x80070002, made of the failure bit, facility 7 for
  // Win32 and the code 2.
  EXPECT_EQ(HResultFromSystemError(ERROR_FILE_NOT_FOUND), static_cast<HRESULT>(0x80070002));
}

// GetTempPathA ends its result with a backslash, so the name is appended directly, and an empty
// name gives the temporary folder itself with that backslash. A folder that already exists is used
// as it is, since the result of creating it is not looked at.
std::string TempDir(const char* name) {
  char base[MAX_PATH];
  const DWORD length = GetTempPathA(MAX_PATH, base);
  std::string dir = std::string(base, length) + name;
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

// Run from a copy in a folder whose name holds a single quote.
TEST_F(Registrar, AModulePathWithAQuoteIsWrittenExactlyInShortForm) {
  const std::string dir = TempDir("it's");
  const std::string copy = dir + "\\registrar copy.exe";
  ASSERT_TRUE(CopyFileA(SelfPath().c_str(), copy.c_str(), FALSE)) << copy;
  // Taken while the copy exists, because a short path can only be asked for a file that is there;
  // the copy is deleted after the checks.
  const std::string shortCopy = ShortPathOf(copy);
  // If the short form had lost the quote, the registered path would not contain one and the test
  // would prove nothing.
  ASSERT_NE(shortCopy.find('\''), std::string::npos)
      << "the short path should keep the quote: " << shortCopy;

  // The path registered is that of the running module, so the copy has to run as a process of its
  // own. Its name holds a space, hence the double quotes. The child's exit code is the HRESULT of
  // its registration.
  EXPECT_EQ(RunProcess("\"" + copy + "\" --register-module"), S_OK) << "registration from the copy";

  ExpectFocuserEntries(shortCopy);
  DeleteFileA(copy.c_str());
  RemoveDirectoryA(dir.c_str());
}

// A module path longer than the 260 characters that registration reads it
// into: refused rather than registered cut short.
TEST_F(Registrar, AModulePathTooLongForItsBufferFailsRegistration) {
  const std::string temp = TempDir("");
  std::wstring dir = L"\\\\?\\" + std::wstring(temp.begin(), temp.end());
  std::vector<std::wstring> made;
  // Each folder adds 29 characters while its number has one digit. Starting from 30 characters,
  // nine folders give 291 and the tenth gives 320, which ends the loop well past 260.
  while (dir.size() < 300) {
    dir += L"registrar-long-path-folder-" + std::to_wstring(made.size()) + L"\\";
    // A folder left by an aborted run is accepted and still recorded, so that it is removed below.
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    made.push_back(dir);
  }
  const std::wstring copy = dir + L"registrar.exe";
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_TRUE(CopyFileW(self, copy.c_str(), FALSE)) << "error " << GetLastError();

  // Mapped as a module (not as data), so it has a file name of its own.
  const HMODULE module = LoadLibraryW(copy.c_str());
  // The result is only stored here and judged after the cleanup, so a failing check does not leave
  // the long folders behind.
  const HRESULT result =
      module ? UpdateRegistryFromResource(module, kFocuserScriptId, TRUE) : E_UNEXPECTED;
  // Windows does not delete a file that is mapped as a module, so the library is released first.
  if (module) FreeLibrary(module);
  DeleteFileW(copy.c_str());
  // Deepest first, because RemoveDirectoryW removes only empty folders.
  for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW(it->c_str());
  ASSERT_NE(module, nullptr) << "loading the copy from the long path: " << GetLastError();
  EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Halvorin.Focuser.1")) << "nothing registered";
}

// Keeps the trailing backslash: C:\a\b.exe gives C:\a\. A path without a backslash gives an empty
// string, since npos + 1 wraps to 0.
std::string Dirname(const std::string& path) {
  return path.substr(0, path.find_last_of('\\') + 1);
}

TEST_F(Registrar, DllRegisterServerRegistersScriptAndTypeLibrary) {
  ASSERT_EQ(DllRegisterServer(), S_OK);
  ExpectFocuserEntries(ShortPathOf(SelfPath()));
  // The version key has one subkey per locale, and below that one per platform holding the file.
  // The library's own locale is 409 here, and the same file must also appear under 0.
  const std::string own = std::string(kProbeLibKey) + "\\1.0\\409\\" + kLibPlatform;
  const std::string neutral = std::string(kProbeLibKey) + "\\1.0\\0\\" + kLibPlatform;
  // The type library is registered under the full path, unlike InprocServer32, which gets the
  // short one.
  EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, own, nullptr).text, SelfPath())
      << "the library's own file holds the type library";
  EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, neutral, nullptr).text, SelfPath())
      << "the same file under the neutral locale, for the marshaler";
  EXPECT_EQ(
      ReadValue(HKEY_CLASSES_ROOT, std::string(kProbeLibKey) + "\\1.0\\HELPDIR", nullptr).text,
      Dirname(SelfPath()));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kSettingsKey))
      << "registration does not make the settings key";

  EXPECT_EQ(DllUnregisterServer(), S_OK);
  ExpectFocuserEntriesGone();
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kProbeLibKey))
      << "type library unregistered, both locales and its version key";
}

// On 64-bit Windows the DLL of the other bitness may hold the class in the
// other registry view: unregistering this one then takes only this view's
// class key and this bitness's type library entries.
TEST_F(Registrar, UnregisterLeavesWhatTheOtherBitnessUses) {
  BOOL wow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow64);
  // A 64-bit program can reach two views in any case. A 32-bit one has a second view only under
  // WOW64, so elsewhere there is no other bitness to imitate.
  if (sizeof(void*) == 4 && !wow64) GTEST_SKIP() << "a 32-bit system has one registry view";
  const REGSAM otherView = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  const std::string otherServer =
      std::string("Software\\Classes\\") + kClassKey + "\\InprocServer32";
  HKEY key = nullptr;
  // Stands for a DLL of the other bitness: only the key is made, without a value. The view flag
  // puts it where this program's default view does not show it.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, otherServer.c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS | otherView, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // Clean works in the default view and would never find the planted key. As a destructor this
  // also runs when an ASSERT below leaves the test early.
  struct OtherViewGone {
    REGSAM view;
    ~OtherViewGone() {
      HKEY classes = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID", 0, KEY_ALL_ACCESS | view,
                        &classes) == ERROR_SUCCESS) {
        // Given a subkey name, RegDeleteTreeA removes that subkey as well as its contents, and
        // leaves the rest of CLSID alone.
        RegDeleteTreeA(classes, kClsid);
        RegCloseKey(classes);
      }
    }
  } cleanup{otherView};

  ASSERT_EQ(DllRegisterServer(), S_OK);
  ASSERT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey)) << "this view's class key";
  for (const char* progId : {"Halvorin.Focuser.1", "Halvorin.Focuser"}) {
    // The ProgIDs are shared by both views and still lead to a class that the other one holds, so
    // they must keep pointing to it.
    EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, std::string(progId) + "\\CLSID", nullptr).text, kClsid)
        << progId << " stays for the other bitness";
  }
  const std::string version = std::string(kProbeLibKey) + "\\1.0";
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, version + "\\409\\" + kLibPlatform));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, version + "\\0\\" + kLibPlatform));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, version)) << "the library's version key stays";
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "Interface\\{3F6B2C18-9D47-4E05-B1A3-7C28E5D90B64}"))
      << "the interface's key stays";
  // Clean does not cover this key, and the test has just required that unregistration leaves it.
  DeleteTree(HKEY_CLASSES_ROOT, "Interface\\{3F6B2C18-9D47-4E05-B1A3-7C28E5D90B64}");
}

TEST_F(Registrar, DisplayNameGoesOnlyIntoAnExistingSettingsKey) {
  // Creates the settings key in advance with a value of its own, so the test can also see that
  // registration adds the name without disturbing what is there.
  SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, "COM", "3");
  ASSERT_EQ(DllRegisterServer(), S_OK);
  const StringValue name = ReadValue(HKEY_LOCAL_MACHINE, kSettingsKey, nullptr);
  EXPECT_EQ(name.text, "Dorir DOV-A");
  EXPECT_EQ(name.type, static_cast<DWORD>(REG_SZ));
  // Eleven characters and the terminating NUL.
  EXPECT_EQ(name.bytes, 12u);

  EXPECT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, kSettingsKey, nullptr).text, "Dorir DOV-A")
      << "unregistration leaves the display name";
  EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, kSettingsKey, "COM").text, "3");
}

TEST_F(Registrar, FailedScriptSkipsTheTypeLibraryButNotTheDisplayName) {
  SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, "COM", "3");
  // Reaches the script through UpdateFocuserRegistry, so the error must travel through
  // DllRegisterServer unchanged. It stays set for the unregistration below, which must succeed
  // regardless.
  g_scriptId = kMissingScriptId;
  EXPECT_EQ(DllRegisterServer(), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kProbeLibKey)) << "type library not registered";
  EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, kSettingsKey, nullptr).text, "Dorir DOV-A");
  EXPECT_EQ(DllUnregisterServer(), S_OK) << "unregistration succeeds without its script";
}

// Registration from a module that carries no type library, with no ".tlb"
// beside it: the failure is the one of the ".tlb" file, the script's entries
// stay registered and the display name is written all the same.
TEST_F(Registrar, NoTypeLibraryFailsRegistrationButKeepsTheScriptsEntries) {
  SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, "COM", "3");
  // Moves only the source of the type library; the script still comes from this program, so its
  // entries can be written.
  g_module = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(g_module, nullptr);
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(g_module, path, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::string tlb(path, length);
  // Swaps the extension, so that kernel32.dll becomes kernel32.tlb in the same folder.
  tlb = tlb.substr(0, tlb.rfind('.')) + ".tlb";
  ITypeLib* none = nullptr;
  // The system is asked for the error beforehand, so the test does not fix a particular code but
  // requires that DllRegisterServer returns the same one.
  const HRESULT expected = LoadTypeLib(std::wstring(tlb.begin(), tlb.end()).c_str(), &none);
  ASSERT_TRUE(FAILED(expected)) << tlb << " should not exist";

  EXPECT_EQ(DllRegisterServer(), expected);
  ExpectFocuserEntries(ShortPathOf(SelfPath()));
  EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, kSettingsKey, nullptr).text, "Dorir DOV-A");
}

// Writes this program's type library out as a file.
void WriteProbeTlb(const std::string& path) {
  // A null module means this program's own file. A failed ASSERT ends only this helper, not the
  // test that called it.
  HRSRC info = FindResourceA(nullptr, MAKEINTRESOURCEA(1), "TYPELIB");
  ASSERT_NE(info, nullptr);
  const void* bytes = LockResource(LoadResource(nullptr, info));
  // Binary mode, since text mode would expand newline bytes and damage the library.
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::fwrite(bytes, 1, SizeofResource(nullptr, info), file);
  std::fclose(file);
}

TEST_F(Registrar, TypeLibraryFallsBackToTheTlbBesideTheFile) {
  const std::string dir = TempDir("probe.d") + "\\";
  struct Case {
    std::string given;
    std::string tlb;
  };
  // The extension is replaced only within the file name. In the second case the last dot of the
  // whole path belongs to the folder probe.d, and cutting there would look for a file outside it;
  // .tlb is appended instead. In the third only the last of two extensions goes.
  const Case cases[] = {
      {dir + "probe.dll", dir + "probe.tlb"},
      {dir + "probe", dir + "probe.tlb"},  // a "." in the folder's name is no extension
      {dir + "probe.x.dll", dir + "probe.x.tlb"},
  };
  const std::string win32 = std::string(kProbeLibKey) + "\\1.0\\409\\" + kLibPlatform;
  for (const Case& c : cases) {
    // Only the .tlb is written, never the given file, so success can come from the fallback alone.
    WriteProbeTlb(c.tlb);
    EXPECT_EQ(RegisterTypeLibOfFile(c.given.c_str()), S_OK) << c.given;
    EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, win32, nullptr).text, c.tlb) << c.given;
    EXPECT_EQ(
        ReadValue(HKEY_CLASSES_ROOT, std::string(kProbeLibKey) + "\\1.0\\HELPDIR", nullptr).text,
        dir)
        << c.given;
    // Runs while the .tlb is still there, because unregistration is given the same path, at which
    // there is no file.
    UnregisterTypeLibOfFile(c.given.c_str());
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, win32)) << c.given;
    DeleteFileA(c.tlb.c_str());
  }
  const std::string nothing = dir + "nothing.dll";
  EXPECT_TRUE(FAILED(RegisterTypeLibOfFile(nothing.c_str())))
      << "neither the file nor a .tlb beside it";
  RemoveDirectoryA(dir.c_str());
}

}  // namespace

// The module this program stands in for: one class, whose script is this
// program's own resource.
HMODULE ModuleHandle() {
  // g_module is null until the fixture first sets it; until then the program itself is the module.
  return g_module != nullptr ? g_module : GetModuleHandleA(nullptr);
}

ClassRow* ClassTable() {
  // The same identifier as kClsid, in binary form; the two must be changed together. Both objects
  // are static because the caller keeps using the table after the return, and the row of nulls
  // marks its end.
  static const CLSID clsid = {
      0x5C2E7A14, 0x93B0, 0x4D6F, {0xA1, 0xE8, 0x2B, 0x7C, 0x40, 0xD9, 0xF3, 0x61}};
  static ClassRow table[] = {{&clsid, UpdateFocuserRegistry, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};
  return table;
}

int main(int argc, char** argv) {
  // The child mode used by the test with the quoted path. It is handled before the test framework
  // starts, so the child runs no tests and its exit code is the registration's result alone.
  if (argc > 1 && std::strcmp(argv[1], "--register-module") == 0) {
    return static_cast<int>(
        UpdateRegistryFromResource(GetModuleHandleA(nullptr), kFocuserScriptId, TRUE));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
