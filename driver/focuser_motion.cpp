#include <cstring>
#include <limits>

#include "driver/focuser.h"
#include "driver/protocol.h"
#include "driver/report_error.h"

namespace {

constexpr int kPositionAttempts = 3;
constexpr uint32_t kMoveTimeoutMs = 35000;

// LoadSettings keeps model at 0 or 1; any other value reads as the first model
// rather than outside the table.
const ModelInfo& ModelOf(const DriverSettings& settings) {
  return ModelTable[settings.model == 1 ? 1 : 0];
}

int32_t Saturate(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

bool CFocuser::PollMotion(VARIANT_BOOL* result) {
  if (moving == 0) {
    *result = VARIANT_FALSE;
    return true;
  }
  // Closing the link during a move leaves it pending with nothing to read from.
  if (!port) return false;
  char received = 0;
  if (port->Read(&received, 1)) {
    if (received == protocol::kMoveDone) {
      moving = 0;
      if (moveEnd_) moveEnded_ = true;
      *result = VARIANT_FALSE;
    } else {
      *result = VARIANT_TRUE;
    }
    return true;
  }
  if (ClockPassed(clock_.NowMs(), static_cast<uint32_t>(moveDeadline))) return false;
  *result = VARIANT_TRUE;
  return true;
}

HRESULT CFocuser::get_IsMoving(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  VARIANT_BOOL result = VARIANT_FALSE;
  if (!PollMotion(&result)) return ReportError(msg::kLinkFail);
  *pVal = result;
  return S_OK;
}

bool CFocuser::ReadPosition(int32_t* position) {
  if (!port || position == nullptr) return false;
  if (moving != 0) {
    VARIANT_BOOL ignored = VARIANT_FALSE;
    if (tempCompOn == 0) PollMotion(&ignored);
    if (moving != 0) {
      *position = lastPosition.load();
      return true;
    }
  }
  if (tempCompOn != 0) {
    *position = lastPosition.load();
    return true;
  }
  for (int attempt = 0; attempt < kPositionAttempts; ++attempt) {
    port->Purge();
    port->Write(protocol::kReadPosition, protocol::kCommandBytes);
    // One byte more than is read, so the reply is always terminated; a short
    // read is examined like a full one.
    char reply[protocol::kPositionReplyBytes + 1];
    std::memset(reply, 0, sizeof reply);
    ReadPositionReply(reply);
    int32_t parsed = 0;
    if (protocol::ParsePositionReply(reply, &parsed)) {
      lastPosition.store(parsed);
      *position = parsed;
      NotePositionRead(parsed);
      return true;
    }
  }
  ForgetHeldPosition();
  return false;
}

void CFocuser::ReadPositionReply(char* reply) {
  using protocol::ReplyEnd;
  if (!framedReads_) {
    port->Read(reply, protocol::kPositionReplyBytes);
    return;
  }
  const ReplyEnd end = replyEnd_;
  if (end == ReplyEnd::kNone || end == ReplyEnd::kUnknown) {
    port->Read(reply, protocol::kPositionReplyBytes);
  } else {
    port->ReadReply(reply, protocol::kPositionReplyBytes, [end](const char* bytes, uint32_t count) {
      return protocol::FramedReplyLength(bytes, count, end) != 0;
    });
    if (protocol::FramedReplyLength(reply, protocol::kPositionReplyBytes, end) != 0) return;
  }
  // A whole read shows how the focuser ends its replies; one that is no
  // position reply shows nothing.
  const ReplyEnd seen = protocol::FramingOf(reply, protocol::kPositionReplyBytes);
  if (seen != ReplyEnd::kUnknown) replyEnd_ = seen;
}

void CFocuser::NotePositionRead(int32_t position) {
  if (moveEnd_ && moveEnded_) {
    // A focuser stopped short (at the end of its travel, by a missed step)
    // or a "*" that belonged to another move: its position is not trusted.
    if (position == *moveEnd_) {
      held_ = position;
    } else {
      held_.reset();
    }
    moveEnd_.reset();
    moveEnded_ = false;
  } else if (held_ && *held_ != position) {
    held_.reset();
  }
}

void CFocuser::ForgetHeldPosition() {
  held_.reset();
  moveEnd_.reset();
  moveEnded_ = false;
}

bool CFocuser::StartMove(int32_t difference) {
  if (!port) return false;
  ForgetHeldPosition();
  port->Purge();
  const protocol::MoveCommand command = protocol::FormatMoveCommand(difference);
  port->Write(command.text, command.length);
  moving = 1;
  moveDeadline = static_cast<int32_t>(clock_.NowMs() + kMoveTimeoutMs);
  return true;
}

HRESULT CFocuser::Move(int32_t position) {
  if (tempCompOn != 0) return ReportError(msg::kTempCompOn);
  VARIANT_BOOL ignored = VARIANT_FALSE;
  PollMotion(&ignored);
  if (moving != 0) {
    // A move left pending by an unlink cannot be followed without a port.
    return ReportError(port ? msg::kAlreadyMoving : msg::kLinkFail);
  }
  const int32_t maxStep = ModelOf(settings_.Load()).maxStep;
  if (position < 0 || position > maxStep) return ReportError(msg::kOutOfRange);
  int32_t current = 0;
  if (framedReads_ && held_ && tempCompOn == 0) {
    current = *held_;
  } else if (!ReadPosition(&current)) {
    return ReportError(msg::kLinkFail);
  }
  // A reply may hold any 32-bit value; the difference must not overflow.
  const int32_t difference = Saturate(static_cast<int64_t>(position) - current);
  if (!StartMove(difference)) return ReportError(msg::kLinkFail);
  moveEnd_ = Saturate(static_cast<int64_t>(current) + difference);
  return S_OK;
}

HRESULT CFocuser::get_Position(int32_t* pVal) {
  if (pVal == nullptr) return E_POINTER;
  int32_t position = 0;
  if (!ReadPosition(&position)) return ReportError(msg::kLinkFail);
  *pVal = position;
  return S_OK;
}

HRESULT CFocuser::get_StepSize(float* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = ModelOf(settings_.Load()).stepSize;
  return S_OK;
}

HRESULT CFocuser::get_MaxStep(int32_t* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = ModelOf(settings_.Load()).maxStep;
  return S_OK;
}

HRESULT CFocuser::get_MaxIncrement(int32_t* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = ModelOf(settings_.Load()).maxStep;
  return S_OK;
}

HRESULT CFocuser::get_Absolute(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_TRUE;
  return S_OK;
}
