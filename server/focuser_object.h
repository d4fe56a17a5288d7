// The COM object of the class Focuser (Windows only): one CFocuser behind the
// dual interface IFocuser and a separate ISupportErrorInfo pointer.
#pragma once

#include <windows.h>
#include <objbase.h>

// Makes a driver object and asks it for `riid`: a plain object without
// `outer`, an aggregated one (answering IUnknown with its inner unknown)
// otherwise. Each live object holds one module lock. On failure `*out` is null
// and nothing is left alive.
HRESULT CreateFocuserInstance(IUnknown* outer, REFIID riid, void** out);
