/*
 * Keeps the last error in a thread-local record, so a failure on one thread never overwrites
 * another's; each report replaces all three fields.
 */
#include "driver/ids.h"
#include "driver/report_error.h"

namespace {
thread_local ErrorRecord threadError;
}

HRESULT ReportError(const char* message) {
  threadError.interfaceId = ids::kIFocuserIid;
  threadError.source = ids::kProgId;
  threadError.description = message != nullptr ? message : "";
  return DISP_E_EXCEPTION;
}

ErrorRecord LastError() {
  return threadError;
}

void ClearLastError() {
  threadError = ErrorRecord{};
}
