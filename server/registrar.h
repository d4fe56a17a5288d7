// Self-registration of the in-process server (Windows only): the class's
// registry entries from the module's registration script, and the type
// library's registration.
#pragma once

#include <windows.h>

// Resource type of registration scripts; the class's script is number 102.
inline constexpr char kRegistryResourceType[] = "REGISTRY";
inline constexpr UINT kFocuserScriptId = 102;

// doRegister: applies the script held as resource "REGISTRY" `scriptId` in the
// file of `module`, with %MODULE% standing for that file's short path. Returns
// S_OK; the system error as an HRESULT when the file or the resource cannot be
// read (or the module's path does not fit 260 characters); DISP_E_EXCEPTION
// when a key can be neither opened nor created or the script is malformed, in
// which case the script's entries have been removed again.
// !doRegister: removes the script's entries, keeping "NoRemove" keys and any
// key that still has subkeys. Always S_OK once the script has been read.
HRESULT UpdateRegistryFromResource(HMODULE module, UINT scriptId, BOOL doRegister);

// Registers the type library of `module`: its "TYPELIB" resource 1, else the
// ".tlb" file beside it, with the help directory of the file that loaded.
HRESULT RegisterModuleTypeLib(HMODULE module);
// Removes that registration, if the system offers UnRegisterTypeLib.
void UnregisterModuleTypeLib(HMODULE module);

// The same two by file path; `path` is a module (or any file) beside which the
// ".tlb" is looked for when the file itself holds no type library.
HRESULT RegisterTypeLibOfFile(const char* path);
void UnregisterTypeLibOfFile(const char* path);

// The error a failed system call reports, as an HRESULT; a call that failed
// without reporting one gives E_FAIL rather than a success.
HRESULT HResultFromSystemError(DWORD error);
