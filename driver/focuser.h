// CFocuser: the driver object behind the COM class Focuser.
//
// One instance per client object, each with its own link. Every member takes
// the interface's types, returns an HRESULT and fails only through
// ReportError. Calls on one object come one at a time (apartment threading);
// the object starts no threads and takes no locks. Settings are read afresh by
// each member that needs them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "driver/com_types.h"
#include "driver/driver_clock.h"
#include "driver/protocol.h"
#include "driver/serial_channel.h"
#include "settings/settings.h"

// Makes a new, closed channel for a link attempt; null when it cannot be
// allocated.
using ChannelFactory = std::function<std::unique_ptr<SerialChannel>()>;

// The channel factory of the real platform: a new CSerialPort.
ChannelFactory SystemChannelFactory();

// The last position read from the focuser, shared by every object of the process.
extern std::atomic<int32_t> lastPosition;

class CFocuser {
 public:
  // The defaults: the platform's serial port, settings store and clock.
  CFocuser();
  CFocuser(ChannelFactory channels, SettingsStore& settings, DriverClock& clock);
  ~CFocuser();  // unlinks a linked object ("FFMODE", port closed)
  CFocuser(const CFocuser&) = delete;
  CFocuser& operator=(const CFocuser&) = delete;

  // The members of IFocuser, in virtual-table order.
  HRESULT get_StepSize(float* pVal);
  HRESULT SetupDialog();
  HRESULT get_MaxStep(int32_t* pVal);
  HRESULT get_IsMoving(VARIANT_BOOL* pVal);
  HRESULT Move(int32_t position);
  HRESULT get_Position(int32_t* pVal);
  HRESULT get_Link(VARIANT_BOOL* pVal);
  HRESULT put_Link(VARIANT_BOOL newVal);
  HRESULT get_Absolute(VARIANT_BOOL* pVal);
  HRESULT get_TempCompAvailable(VARIANT_BOOL* pVal);
  HRESULT get_TempComp(VARIANT_BOOL* pVal);
  HRESULT put_TempComp(VARIANT_BOOL newVal);
  HRESULT get_Temperature(float* pVal);
  HRESULT get_MaxIncrement(int32_t* pVal);
  HRESULT Stop();
  HRESULT Halt();

  // The device layer's reads; off unless asked for, and the COM DLL never
  // asks. With them on:
  // - A position reply ends at its terminator, once a whole read on this link
  //   (the first, and any that the framing did not end) has shown how the
  //   focuser ends its replies; a focuser that sends no terminator is read as
  //   without them, and every reply is parsed the same way.
  // - A move starts from the position held, without reading it again, when
  //   the last move's "*" came and a read after it found the focuser exactly
  //   where that move was sent, and nothing has been sent since that could
  //   move it: no move, no compensation or mode command, no new link. A read
  //   that finds it elsewhere, or fails, drops the held position.
  void UseFramedReads(bool on) { framedReads_ = on; }
  // The position the next move would start from without a read, if any.
  std::optional<int32_t> HeldPosition() const { return held_; }

  // Internal operations of the motion logic.
  bool ReadPosition(int32_t* position);
  bool StartMove(int32_t difference);

  // The state record, in its documented order. Public so the server layer and
  // tests can observe it; only the members above change it.
  int32_t linked = 0;
  int32_t moving = 0;
  int32_t moveDeadline = 0;  // driver clock, ms; meaningful while moving
  std::unique_ptr<SerialChannel> port;
  int32_t tempCompOn = 0;
  int32_t probeAttached = 0;

 private:
  HRESULT Link();
  HRESULT Unlink();
  // get_IsMoving without reporting: false where it would fail with "Link fail".
  // The polls made by Move and ReadPosition use it, so their failure is not
  // passed on.
  bool PollMotion(VARIANT_BOOL* result);
  // One position reply into `reply` (14 bytes, cleared): 13 bytes or the
  // time-out, or with framed reads its terminator.
  void ReadPositionReply(char* reply);
  // A position read from the focuser: keeps, confirms or drops the held one.
  void NotePositionRead(int32_t position);
  // Something was sent that may move the focuser, or the link changed.
  void ForgetHeldPosition();

  ChannelFactory channels_;
  SettingsStore& settings_;
  DriverClock& clock_;

  bool framedReads_ = false;
  protocol::ReplyEnd replyEnd_ = protocol::ReplyEnd::kUnknown;  // learnt on this link
  std::optional<int32_t> moveEnd_;                              // where the move sent last must end
  bool moveEnded_ = false;                                      // its "*" came
  std::optional<int32_t> held_;
};
