#include "driver/focuser.h"

#include <cstdio>
#include <new>

#include "driver/protocol.h"
#include "driver/report_error.h"
#include "driver/serial_port.h"
#include "settings/dialog/setup_dialog.h"

std::atomic<int32_t> lastPosition{0};

namespace {
constexpr int kHandshakeAttempts = 10;
constexpr uint32_t kBaudRate = 19200;
}  // namespace

ChannelFactory SystemChannelFactory() {
  return [] { return std::unique_ptr<SerialChannel>(new (std::nothrow) CSerialPort()); };
}

CFocuser::CFocuser() : CFocuser(SystemChannelFactory(), DefaultSettingsStore(), SystemClock()) {}

CFocuser::CFocuser(ChannelFactory channels, SettingsStore& settings, DriverClock& clock)
    : channels_(std::move(channels)), settings_(settings), clock_(clock) {}

CFocuser::~CFocuser() {
  if (port) Unlink();
}

HRESULT CFocuser::get_Link(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = linked != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CFocuser::put_Link(VARIANT_BOOL newVal) {
  const bool wanted = newVal != 0;
  if (wanted == (linked != 0)) return S_OK;
  return wanted ? Link() : Unlink();
}

HRESULT CFocuser::Link() {
  moving = 0;
  tempCompOn = 0;
  // Another link may find another focuser, or this one moved by hand.
  ForgetHeldPosition();
  replyEnd_ = protocol::ReplyEnd::kUnknown;
  const DriverSettings settings = settings_.Load();
  probeAttached = settings.probeAttached;

  char name[32];
  // Widened: the store keeps portIndex at 0..31, but no value may overflow here.
  std::snprintf(name, sizeof name, "//./COM%lld", static_cast<long long>(settings.portIndex) + 1);

  port = channels_ ? channels_() : nullptr;
  if (!port) return ReportError(msg::kOutOfMemory);
  if (!port->Open(name, kBaudRate, 0)) {
    port.reset();
    char message[64];
    std::snprintf(message, sizeof message, msg::kCouldNotOpenPort, name);
    return ReportError(message);
  }

  for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
    // Whatever the focuser sent before this attempt is not its answer to it.
    port->Purge();
    port->Write(protocol::kSerialControl, protocol::kCommandBytes);
    char reply = 0;
    if (port->Read(&reply, 1) && reply == protocol::kSerialControlAck) {
      linked = 1;
      return S_OK;
    }
  }
  port->Close();
  port.reset();
  return ReportError(msg::kNoResponse);
}

HRESULT CFocuser::Unlink() {
  // No purge and no reply: the focuser may still be sending a move's "*".
  ForgetHeldPosition();
  if (port) {
    port->Write(protocol::kReleaseControl, protocol::kCommandBytes);
    port->Close();
    port.reset();
  }
  linked = 0;
  return S_OK;
}

HRESULT CFocuser::SetupDialog() {
  // The dialog's outcome is the user's business; the member always succeeds.
  RunSetupDialog(settings_);
  return S_OK;
}

HRESULT CFocuser::Stop() {
  return ReportError(msg::kNotSupported);
}

HRESULT CFocuser::Halt() {
  return Stop();
}
