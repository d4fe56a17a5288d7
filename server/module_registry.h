// The registration engineer's registry writer, as the module calls it for a
// class row. Provided by the registrar library (or its stand-in while that is
// missing).
#pragma once

#include <windows.h>

// Applies (doRegister) or removes the registration script `scriptId` of the
// "REGISTRY" resources of `module`.
HRESULT UpdateRegistryFromResource(HMODULE module, UINT scriptId, BOOL doRegister);
