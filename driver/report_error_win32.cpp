/*
 * Stores the driver's failures in the thread's COM error object and reads them back as narrow
 * text. ReportError fills a new object through ICreateErrorInfo, then publishes it through
 * IErrorInfo; LastError takes that object, copies its fields and puts it back. Text crosses
 * between narrow and wide in the ANSI code page. Steps that fail leave their field unset, and
 * ReportError's return value stays the same throughout.
 */
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <memory>
#include <new>

#include "driver/ids.h"
#include "driver/report_error.h"

namespace {

// The identifiers are plain ASCII text, so a widening copy is exact.
bool GuidFromText(const char* text, GUID* guid) {
  wchar_t wide[64] = {};
  // Stops one element short of the zeroed array, so the text stays terminated whatever its length.
  for (size_t i = 0; text[i] != '\0' && i + 1 < sizeof wide / sizeof wide[0]; ++i) {
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
  }
  return SUCCEEDED(IIDFromString(wide, guid));
}

std::string Narrow(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The size includes the NUL: 0 means the conversion failed, 1 that the text is empty.
  if (size <= 1) return {};
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, &result[0], size, nullptr, nullptr);
  result.resize(static_cast<size_t>(size - 1));
  return result;
}

}  // namespace

HRESULT ReportError(const char* message) {
  ICreateErrorInfo* create = nullptr;
  // Without a new object, the thread's previous error stays in place.
  if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return DISP_E_EXCEPTION;

  GUID iid;
  if (GuidFromText(ids::kIFocuserIid, &iid)) create->SetGUID(iid);

  // The source is whatever ProgID the registry holds for the class; none when
  // the class is not registered.
  CLSID clsid;
  LPOLESTR progId = nullptr;
  if (GuidFromText(ids::kFocuserClsid, &clsid) && SUCCEEDED(ProgIDFromCLSID(clsid, &progId))) {
    create->SetSource(progId);
    CoTaskMemFree(progId);
  }

  const char* text = message != nullptr ? message : "";
  const int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (size > 0) {
    std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[static_cast<size_t>(size)]);
    if (wide && MultiByteToWideChar(CP_ACP, 0, text, -1, wide.get(), size) == size) {
      create->SetDescription(wide.get());
    }
  }

  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) &&
      info != nullptr) {
    // SetErrorInfo takes its own reference, so both local references are still released here.
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return DISP_E_EXCEPTION;
}

ErrorRecord LastError() {
  ErrorRecord record;
  IErrorInfo* info = nullptr;
  // Compared with S_OK because an absent error object gives S_FALSE, which SUCCEEDED would accept.
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return record;

  GUID guid;
  if (SUCCEEDED(info->GetGUID(&guid)) && !IsEqualGUID(guid, GUID_NULL)) {
    // A GUID in braces takes 38 characters plus the NUL, which fits in 40.
    wchar_t text[40] = {};
    if (StringFromGUID2(guid, text, 40) > 0) record.interfaceId = Narrow(text);
  }
  BSTR source = nullptr;
  if (SUCCEEDED(info->GetSource(&source)) && source != nullptr) {
    record.source = Narrow(source);
    SysFreeString(source);
  }
  BSTR description = nullptr;
  if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
    record.description = Narrow(description);
    SysFreeString(description);
  }
  // GetErrorInfo hands the object over and clears it; put it back for the caller.
  SetErrorInfo(0, info);
  info->Release();
  return record;
}

void ClearLastError() {
  SetErrorInfo(0, nullptr);
}
