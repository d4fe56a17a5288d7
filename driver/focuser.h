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

#include "driver/com_types.h"
#include "driver/driver_clock.h"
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

  ChannelFactory channels_;
  SettingsStore& settings_;
  DriverClock& clock_;
};
