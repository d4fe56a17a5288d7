/*
 * Switches the focuser between serial control and its own temperature compensation, and reads its
 * temperature. put_TempComp changes tempCompOn only once the focuser acknowledges the mode; while
 * it is nonzero, get_Temperature and ReadPosition leave the port alone and Move is refused.
 */
#include "driver/focuser.h"
#include "driver/protocol.h"
#include "driver/report_error.h"

namespace {

constexpr int kModeSwitchAttempts = 10;
constexpr uint32_t kModeSwitchPauseMs = 100;
constexpr int kTemperatureReads = 20;
constexpr float kNoTemperature = 100.0f;

}  // namespace

HRESULT CFocuser::get_TempCompAvailable(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = probeAttached != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CFocuser::get_TempComp(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = tempCompOn != 0 && probeAttached != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CFocuser::put_TempComp(VARIANT_BOOL newVal) {
  // Kept raw in tempCompOn: VARIANT_TRUE is stored as -1, so a later 1 counts as a change and is
  // sent.
  const int32_t requested = newVal;
  if (requested == tempCompOn) return S_OK;
  if (probeAttached == 0) return ReportError(msg::kNoProbe);
  if (!port) return ReportError(msg::kLinkFail);

  const DriverSettings settings = settings_.Load();
  const char* command = protocol::kSerialControl;
  char ack = protocol::kSerialControlAck;
  if (requested != 0) {
    command = settings.profile == 1 ? protocol::kProfileB : protocol::kProfileA;
    ack = settings.profile == 1 ? 'B' : 'A';
  }

  // Compensation moves the focuser by itself, and a mode command whose answer
  // was lost may still have started it.
  ForgetHeldPosition();
  for (int attempt = 0; attempt < kModeSwitchAttempts; ++attempt) {
    port->Purge();
    port->Write(command, protocol::kCommandBytes);
    char reply = 0;
    if (port->Read(&reply, 1) && reply == ack) {
      // The purge may have dropped a pending move's "*"; left set, moving would wait for it until
      // the deadline.
      moving = 0;
      tempCompOn = requested;
      return S_OK;
    }
    clock_.SleepMs(kModeSwitchPauseMs);
  }
  return ReportError(msg::kLinkFail);
}

HRESULT CFocuser::get_Temperature(float* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = kNoTemperature;
  // During a move, the purge below could discard the "*" that PollMotion waits for.
  if (tempCompOn != 0 || moving != 0 || probeAttached == 0 || !port) return S_OK;

  port->Purge();
  port->Write(protocol::kReadTemperature, protocol::kCommandBytes);
  char reply[protocol::kTemperatureReplyBytes] = {};
  // The command goes out once and only the read repeats, giving a slow reply up to 20 time-outs.
  for (int read = 0; read < kTemperatureReads; ++read) {
    // A short reply is dropped: the next read starts again at the front.
    if (port->Read(reply, protocol::kTemperatureReplyBytes)) {
      *pVal = protocol::ParseTemperatureReply(reply, sizeof reply, kNoTemperature);
      break;
    }
  }
  return S_OK;
}
