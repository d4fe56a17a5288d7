// Self-registration of the in-process server (Windows only): the class's
// registry entries from the module's registration script, and the type
// library's registration.
#pragma once

#include <windows.h>

// Resource type of registration scripts; the class's script is number 102.
inline constexpr char kRegistryResourceType[] = "REGISTRY";
inline constexpr UINT kFocuserScriptId = 102;

// Which of a script's keys a removal takes. On 64-bit Windows the keys below
// HKCR\CLSID belong to the registry view of the process (each bitness has its
// own class key), while the others (ProgIDs) are one key for both views.
enum class ScriptKeys {
  kAll,
  kViewOnly,    // the keys below a top-level "CLSID"
  kSharedOnly,  // every other key
};

// doRegister: applies the script held as resource "REGISTRY" `scriptId` in the
// file of `module`, with %MODULE% standing for that file's short path. Returns
// S_OK; the system error as an HRESULT when the file or the resource cannot be
// read (or the module's path does not fit 260 characters); DISP_E_EXCEPTION
// when a key can be neither opened nor created or the script is malformed, in
// which case the script's entries have been removed again.
// !doRegister: removes the script's entries of `keys`, keeping "NoRemove" keys
// and any key that still has subkeys. Always S_OK once the script has been
// read.
HRESULT UpdateRegistryFromResource(HMODULE module, UINT scriptId, BOOL doRegister,
                                   ScriptKeys keys = ScriptKeys::kAll);

// True when the class `clsid` has an in-process server registered in the other
// bitness's registry view. Where there is no other view (32-bit Windows) this
// sees the process's own view.
bool ClassRegisteredInOtherView(REFCLSID clsid);

// Registers the type library of `module`: its "TYPELIB" resource 1, else the
// ".tlb" file beside it, with the help directory of the file that loaded.
// A library of a specific locale is entered under the neutral locale 0 as
// well: Wine's type-library marshaler, which serves clients of other
// apartments, looks only there.
HRESULT RegisterModuleTypeLib(HMODULE module);
// Removes that registration: all of it, if the system offers
// UnRegisterTypeLib; with `keepShared`, only the entries of this file's system
// kind, leaving the library's version key and its interfaces' keys (in both
// registry views) to the other bitness's registration.
void UnregisterModuleTypeLib(HMODULE module, bool keepShared = false);

// The same two by file path; `path` is a module (or any file) beside which the
// ".tlb" is looked for when the file itself holds no type library.
HRESULT RegisterTypeLibOfFile(const char* path);
void UnregisterTypeLibOfFile(const char* path, bool keepShared = false);

// The error a failed system call reports, as an HRESULT; a call that failed
// without reporting one gives E_FAIL rather than a success.
HRESULT HResultFromSystemError(DWORD error);
