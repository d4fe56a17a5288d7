// ReportError: the one way a member of IFocuser fails.
//
// Records, for the calling thread, an error whose description is `message`
// (narrow, NUL-terminated English text), whose source is the class's registered
// ProgID and whose interface is IFocuser; returns DISP_E_EXCEPTION, which the
// failing member returns. On Windows the record is the thread's COM error
// object; elsewhere it is the thread-local record below.
#pragma once

#include <string>

#include "driver/com_types.h"

HRESULT ReportError(const char* message);

// The driver's failure messages.
namespace msg {
inline constexpr char kOutOfMemory[] = "Out of memory";
inline constexpr char kCouldNotOpenPort[] = "Could not open port %s";
inline constexpr char kNoResponse[] = "Focuser did not respond";
inline constexpr char kLinkFail[] = "Link fail";
inline constexpr char kOutOfRange[] = "Value out of range";
inline constexpr char kAlreadyMoving[] = "Focuser already in motion";
inline constexpr char kTempCompOn[] = "Temperature Compensation On";
inline constexpr char kNoProbe[] = "Temperature probe not attached";
inline constexpr char kNotSupported[] = "Not Supported";
}  // namespace msg

// The thread's error record, as the portable build keeps it.
struct ErrorRecord {
  std::string interfaceId;  // "{D18F5E22-...}", empty when nothing is recorded
  std::string source;       // "Halvorin.Focuser.1"
  std::string description;
};

// The calling thread's last recorded error (empty fields when none). On
// Windows this reads the thread's COM error object back without clearing it.
ErrorRecord LastError();
// Forgets the calling thread's error.
void ClearLastError();
