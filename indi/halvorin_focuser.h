// HalvorinFocuser: the INDI focuser device over the thread-safe device layer.
//
// Everything here runs on INDI's event loop. The device's listeners fire on
// the device's threads; they only post to the LoopQueue, and the loop then
// sets the property states. Calls that may wait for the line (switching
// compensation, reading the temperature) go to the Worker. Connecting and
// disconnecting use the device's background forms, with CONNECTION Busy
// meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <indifocuser.h>

#include "device/focuser_device.h"
#include "indi/client_input.h"
#include "indi/loop_queue.h"

namespace indi_focuser {

inline constexpr char kDeviceName[] = "Halvorin Focuser";

class HalvorinFocuser : public INDI::Focuser {
 public:
  // `options` reach the device as they are, except the listener and log,
  // which the driver installs.
  explicit HalvorinFocuser(device::Options options = {});
  ~HalvorinFocuser() override;

  const char* getDefaultName() override;
  bool initProperties() override;
  bool updateProperties() override;
  void ISGetProperties(const char* dev) override;
  bool ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                   int n) override;
  bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                   int n) override;
  bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;

 protected:
  bool Connect() override;
  bool Disconnect() override;
  IPState MoveAbsFocuser(uint32_t targetTicks) override;
  IPState MoveRelFocuser(FocusDirection dir, uint32_t ticks) override;
  bool SetFocuserMaxPosition(uint32_t ticks) override;
  bool SetFocuserBacklash(int32_t steps) override;
  bool SetFocuserBacklashEnabled(bool enabled) override;
  bool saveConfigItems(FILE* fp) override;

 private:
  void OnEvent(const device::Event& event);
  void OnConnected(const device::Event& event);
  void OnConnectFailed();
  void OnDisconnected();
  void OnMoveEnded(const device::Event& event);
  void OnMoveFailed();
  void OnReading(const device::Event& event);
  void OnTempComp(bool on);
  void OnLinkLost();
  void OnReconnected(const device::Event& event);

  // Starts a move to `target` (already clamped) and marks ABS, and REL when
  // `relative`, Busy; Alert with the device's message when refused.
  void StartMove(int32_t target, bool relative);
  IPState BeginMove(int32_t target);
  int32_t RelativeTarget(double delta) const;
  void StartConnect();
  void StartDisconnect();
  void RequestTemperature();
  void SetTempCompAsked(bool on);
  // FOCUS_TEMPERATURE from the device's state: Ok with a reading taken since
  // the last mark and not while compensating, else Idle with the last value.
  void ShowTemperature();
  void MarkTemperatureStale();

  void FillBacklash();
  void SendBacklash();
  bool StoreBacklash(int32_t steps, int32_t approach);
  bool NewBacklashSwitch(ISState* states, char* names[], int n);
  bool NewBacklashSteps(double values[], char* names[], int n);
  bool NewApproach(ISState* states, char* names[], int n);

  void FillSettings();
  void ApplyLimits();
  void FillPortChoices();
  void DefinePortChoices();
  bool SaveSetting(ISwitchVectorProperty* svp, ISState* states, char* names[], int n,
                   void (*apply)(DriverSettings&, int));
  void SetPortText();
  void SetPort(const std::string& path);

  LoopQueue loop_;
  std::unique_ptr<device::FocuserDevice> device_;
  Worker worker_;
  int listenerId_ = -1;

  bool settingsDefined_ = false;
  bool probeDefined_ = false;
  bool linked_ = false;
  bool connecting_ = false;
  bool disconnecting_ = false;
  bool linkHasProbe_ = false;
  bool moving_ = false;
  bool relativeBusy_ = false;
  // The position read at connect (or since); a relative move counts from it.
  bool positionKnown_ = false;
  // ABS is Alert because the position could not be read at connect.
  bool positionAlert_ = false;
  int32_t lastTarget_ = 0;
  // The device lost its line and links again by itself; CONNECTION is Alert.
  bool reconnecting_ = false;

  std::function<std::chrono::system_clock::time_point()> wallClock_;
  // Readings taken before this are not shown as current.
  std::optional<std::chrono::system_clock::time_point> staleBefore_;

  // The store keeps one backlash number, 0 meaning off. The toggle is kept
  // here: off stores 0 and keeps the steps (here and in the INDI config) for
  // the next on; steps sent while off are kept for then.
  bool backlashOn_ = false;
  int32_t backlashSteps_ = 0;
  ISwitch ApproachS[2]{};
  ISwitchVectorProperty ApproachSP{};

  IText PortT[1]{};
  ITextVectorProperty PortTP{};
  std::vector<std::string> portPaths_;
  std::vector<ISwitch> PortChoiceS;
  ISwitchVectorProperty PortChoiceSP{};
  bool portChoicesDefined_ = false;
  ISwitch PortScanS[1]{};
  ISwitchVectorProperty PortScanSP{};

  ISwitch ModelS[2]{};
  ISwitchVectorProperty ModelSP{};
  ISwitch ProbeS[2]{};
  ISwitchVectorProperty ProbeSP{};
  ISwitch ProfileS[2]{};
  ISwitchVectorProperty ProfileSP{};

  INumber TemperatureN[1]{};
  INumberVectorProperty TemperatureNP{};
  ISwitch TempCompS[2]{};
  ISwitchVectorProperty TempCompSP{};
};

}  // namespace indi_focuser
