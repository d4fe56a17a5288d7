#include "indi/halvorin_focuser.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include <indidriver.h>
#include <indilogger.h>

#include "indi/client_input.h"
#include "indi/indi_compat.h"

namespace indi_focuser {
namespace {

constexpr char kSettingsTab[] = "Options";

// Accepts null for the first argument only, since IUFindOnSwitchName gives null when no element is
// on.
bool Is(const char* a, const char* b) {
  return a != nullptr && std::strcmp(a, b) == 0;
}

using namespace indi_compat;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[MAXINDIMESSAGE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Answers a switch vector that asked for nothing it can do: the vector goes
// back as it was, so the client's panel shows what holds. An at-most-one
// vector with nothing On is a request for nothing rather than a fault (a
// panel sends it when a chosen button is clicked again).
template <typename Vector>
bool Refuse(Vector& v, const SwitchChoice& choice) {
  if (!(choice.noneOn && Rule(v) == ISR_ATMOST1)) SetState(v, IPS_ALERT);
  Send(v, Format("%s: %s; nothing changed", Name(v), choice.error.c_str()));
  return true;
}

// A one-number vector sent under a name it does not have: answered with the
// vector as it was, and nothing is done with the number.
template <typename Vector>
bool RefuseElement(Vector& v, const char* element) {
  SetState(v, IPS_ALERT);
  Send(v, Format("%s has no number %s; nothing changed", Name(v), element ? element : ""));
  return true;
}

}  // namespace

HalvorinFocuser::HalvorinFocuser(device::Options options) {
  setVersion(1, 0);
  FI::SetCapability(FOCUSER_CAN_ABS_MOVE | FOCUSER_CAN_REL_MOVE | FOCUSER_HAS_BACKLASH);
  wallClock_ =
      options.wallClock ? options.wallClock : [] { return std::chrono::system_clock::now(); };
  // The device layer owns the serial line; INDI's own plugins would open it a
  // second time.
  setSupportedConnections(CONNECTION_NONE);
  options.log = [this](device::LogLevel level, const std::string& text) {
    loop_.Post([this, level, text] {
      switch (level) {
        case device::LogLevel::kDebug:
          LOGF_DEBUG("%s", text.c_str());
          break;
        case device::LogLevel::kInfo:
          LOGF_INFO("%s", text.c_str());
          break;
        case device::LogLevel::kWarning:
          LOGF_WARN("%s", text.c_str());
          break;
        case device::LogLevel::kError:
          LOGF_ERROR("%s", text.c_str());
          break;
      }
    });
  };
  device_ = std::make_unique<device::FocuserDevice>(std::move(options));
  listenerId_ = device_->AddListener(
      [this](const device::Event& event) { loop_.Post([this, event] { OnEvent(event); }); });
}

HalvorinFocuser::~HalvorinFocuser() {
  // The listener captures this, so it is taken off while device_ and the other members still
  // exist.
  device_->RemoveListener(listenerId_);
}

const char* HalvorinFocuser::getDefaultName() {
  return kDeviceName;
}

bool HalvorinFocuser::initProperties() {
  INDI::Focuser::initProperties();
  loop_.Attach();

  // The highest position is the model's, not the user's to edit.
  SetReadOnly(FocusMaxPosNP);
  SetRange(FocusBacklashNP, 0, kBacklashMax);
  SetStep(FocusBacklashNP, 10);

  IUFillText(&PortT[0], "PORT", "Port", "");
  IUFillTextVector(&PortTP, PortT, 1, getDeviceName(), "DEVICE_PORT", "Ports", CONNECTION_TAB,
                   IP_RW, 60, IPS_IDLE);
  IUFillSwitch(&PortScanS[0], "SCAN_PORTS", "Scan Ports", ISS_OFF);
  IUFillSwitchVector(&PortScanSP, PortScanS, 1, getDeviceName(), "DEVICE_PORT_SCAN", "Refresh",
                     CONNECTION_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);

  IUFillSwitch(&ModelS[0], "DOV_A", ModelTable[0].name, ISS_ON);
  IUFillSwitch(&ModelS[1], "RIV_A3", ModelTable[1].name, ISS_OFF);
  IUFillSwitchVector(&ModelSP, ModelS, 2, getDeviceName(), "FOCUSER_MODEL", "Model", kSettingsTab,
                     IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
  IUFillSwitch(&ProbeS[0], "INDI_ENABLED", "Attached", ISS_OFF);
  IUFillSwitch(&ProbeS[1], "INDI_DISABLED", "None", ISS_ON);
  IUFillSwitchVector(&ProbeSP, ProbeS, 2, getDeviceName(), "TEMPERATURE_PROBE", "Temperature probe",
                     kSettingsTab, IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
  IUFillSwitch(&ProfileS[0], "PROFILE_A", "A", ISS_ON);
  IUFillSwitch(&ProfileS[1], "PROFILE_B", "B", ISS_OFF);
  IUFillSwitchVector(&ProfileSP, ProfileS, 2, getDeviceName(), "COMPENSATION_PROFILE",
                     "Compensation profile", kSettingsTab, IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
  // Which way every move ends when backlash is on; element 0 is inward.
  IUFillSwitch(&ApproachS[0], "INWARD", "Inward", ISS_ON);
  IUFillSwitch(&ApproachS[1], "OUTWARD", "Outward", ISS_OFF);
  IUFillSwitchVector(&ApproachSP, ApproachS, 2, getDeviceName(), "BACKLASH_APPROACH",
                     "Final approach", kSettingsTab, IP_RW, ISR_1OFMANY, 60, IPS_IDLE);

  IUFillNumber(&TemperatureN[0], "TEMPERATURE", "Celsius", "%6.2f", -100, 100, 0, 0);
  IUFillNumberVector(&TemperatureNP, TemperatureN, 1, getDeviceName(), "FOCUS_TEMPERATURE",
                     "Temperature", MAIN_CONTROL_TAB, IP_RO, 60, IPS_IDLE);
  IUFillSwitch(&TempCompS[0], "INDI_ENABLED", "On", ISS_OFF);
  IUFillSwitch(&TempCompS[1], "INDI_DISABLED", "Off", ISS_ON);
  IUFillSwitchVector(&TempCompSP, TempCompS, 2, getDeviceName(), "TEMPERATURE_COMPENSATION",
                     "Compensation", MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 60, IPS_IDLE);

  FillSettings();
  FillBacklash();
  SetPortText();
  FillPortChoices();
  ApplyLimits();
  return true;
}

void HalvorinFocuser::ISGetProperties(const char* dev) {
  // A client opening the device sees the settings as stored now, whichever
  // front end changed them last.
  if (settingsDefined_) {
    FillSettings();
    FillBacklash();
    SetPortText();
  }
  INDI::Focuser::ISGetProperties(dev);
  if (settingsDefined_) return;
  // Registered once; the framework defines them again for every later client.
  settingsDefined_ = true;
  defineProperty(&PortTP);
  DefinePortChoices();
  defineProperty(&PortScanSP);
  defineProperty(&ModelSP);
  defineProperty(&ProbeSP);
  defineProperty(&ProfileSP);
  defineProperty(&ApproachSP);
}

// The temperature and compensation properties exist for clients only during a link that has a
// probe. probeDefined_ keeps them from being defined or deleted twice, and other methods test it
// before sending either one. linkHasProbe_ is taken at connect, so changing the probe setting
// during a link does not make them appear or vanish.
bool HalvorinFocuser::updateProperties() {
  INDI::Focuser::updateProperties();
  if (isConnected()) {
    if (linkHasProbe_ && !probeDefined_) {
      defineProperty(&TemperatureNP);
      defineProperty(&TempCompSP);
      probeDefined_ = true;
    }
  } else if (probeDefined_) {
    deleteProperty(TemperatureNP.name);
    deleteProperty(TempCompSP.name);
    probeDefined_ = false;
  }
  return true;
}

bool HalvorinFocuser::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                                  int n) {
  if (!Is(dev, getDeviceName())) return INDI::Focuser::ISNewSwitch(dev, name, states, names, n);

  if (Is(name, "CONNECTION")) {
    const SwitchChoice choice = ChooseOne({"CONNECT", "DISCONNECT"}, states, names, n);
    if (choice.index == 0) StartConnect();
    if (choice.index == 1) StartDisconnect();
    if (choice.index < 0) {
      // Answered as it stands: a garbled request says nothing about the link.
      const bool up = (linked_ || connecting_) && !disconnecting_;
      const IPState state = connecting_ || disconnecting_ ? IPS_BUSY
                            : reconnecting_               ? IPS_ALERT
                            : up                          ? IPS_OK
                                                          : IPS_IDLE;
      const std::string why = Format("CONNECTION: %s; nothing changed", choice.error.c_str());
      setConnected(up, state, why.c_str());
    }
    return true;
  }
  if (Is(name, PortChoiceSP.name) && portChoicesDefined_) {
    const SwitchChoice choice = ChooseOne(ElementNames(PortChoiceSP), states, names, n);
    if (choice.index < 0) return Refuse(PortChoiceSP, choice);
    SetPort(portPaths_[static_cast<size_t>(choice.index)]);
    return true;
  }
  if (Is(name, PortScanSP.name)) {
    const SwitchChoice choice = ChooseOne(ElementNames(PortScanSP), states, names, n);
    if (choice.index < 0) return Refuse(PortScanSP, choice);
    FillPortChoices();
    DefinePortChoices();
    PortScanS[0].s = ISS_OFF;
    PortScanSP.s = IPS_OK;
    IDSetSwitch(&PortScanSP, nullptr);
    return true;
  }
  if (Is(name, ModelSP.name)) {
    return SaveSetting(&ModelSP, states, names, n,
                       [](DriverSettings& s, int index) { s.model = index; });
  }
  if (Is(name, ProbeSP.name)) {
    // Element 0 is "attached".
    return SaveSetting(&ProbeSP, states, names, n,
                       [](DriverSettings& s, int index) { s.probeAttached = index == 0 ? 1 : 0; });
  }
  if (Is(name, ProfileSP.name)) {
    return SaveSetting(&ProfileSP, states, names, n,
                       [](DriverSettings& s, int index) { s.profile = index; });
  }
  if (Is(name, TempCompSP.name) && probeDefined_) {
    const SwitchChoice choice = ChooseOne(ElementNames(TempCompSP), states, names, n);
    if (choice.index < 0) return Refuse(TempCompSP, choice);
    SetTempCompAsked(choice.index == 0);  // element 0 is "on"
    return true;
  }
  if (Is(name, Name(FocusBacklashSP))) return NewBacklashSwitch(states, names, n);
  if (Is(name, ApproachSP.name)) return NewApproach(states, names, n);
  if (Is(name, Name(PresetGotoSP))) {
    // libindi takes the On element's preset without asking whether there is
    // one (2.x asserts and ends the driver).
    const SwitchChoice choice = ChooseOne(ElementNames(PresetGotoSP), states, names, n);
    if (choice.index < 0) return Refuse(PresetGotoSP, choice);
  }
  return INDI::Focuser::ISNewSwitch(dev, name, states, names, n);
}

bool HalvorinFocuser::ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                                  int n) {
  if (!Is(dev, getDeviceName()) || n < 1)
    return INDI::Focuser::ISNewNumber(dev, name, values, names, n);

  // Each of these has one number; a request must name it.
  if (Is(name, Name(FocusAbsPosNP)) && !Is(names[0], ElementName(FocusAbsPosNP)))
    return RefuseElement(FocusAbsPosNP, names[0]);
  if (Is(name, Name(FocusRelPosNP)) && !Is(names[0], ElementName(FocusRelPosNP)))
    return RefuseElement(FocusRelPosNP, names[0]);
  if (Is(name, Name(FocusMaxPosNP)) && !Is(names[0], ElementName(FocusMaxPosNP)))
    return RefuseElement(FocusMaxPosNP, names[0]);
  if (Is(name, Name(FocusBacklashNP))) return NewBacklashSteps(values, names, n);

  if (Is(name, Name(FocusAbsPosNP))) {
    const TargetInput in = ReadTarget(values[0], device_->MaxStep());
    switch (in.kind) {
      case TargetInput::Kind::kRefused:
        SetState(FocusAbsPosNP, IPS_ALERT);
        Send(FocusAbsPosNP);
        LOGF_ERROR("%s", in.message.c_str());
        return true;
      case TargetInput::Kind::kClamped:
        LOGF_WARN("%s", in.message.c_str());
        break;
      case TargetInput::Kind::kRounded:
        LOGF_INFO("%s", in.message.c_str());
        break;
      case TargetInput::Kind::kExact:
        break;
    }
    StartMove(in.target, false);
    return true;
  }
  if (Is(name, Name(FocusRelPosNP))) {
    const StepsInput in = ReadSteps(values[0]);
    if (!in.ok) {
      SetState(FocusRelPosNP, IPS_ALERT);
      Send(FocusRelPosNP);
      LOGF_ERROR("%s", in.message.c_str());
      return true;
    }
    if (!moving_ && !positionKnown_) {
      SetState(FocusRelPosNP, IPS_ALERT);
      Send(FocusRelPosNP);
      LOG_ERROR(
          "The position is unknown, so a relative move has nothing to count from; "
          "move to an absolute position first");
      return true;
    }
    if (!in.message.empty()) LOGF_INFO("%s", in.message.c_str());
    SetValue(FocusRelPosNP, in.steps);
    const bool inward = OnIndex(FocusMotionSP) == FOCUS_INWARD;
    StartMove(RelativeTarget(inward ? -in.steps : in.steps), true);
    return true;
  }
  if (Is(name, Name(FocusMaxPosNP))) {
    const int32_t max = device_->MaxStep();
    // A config saved under another model holds its travel; the model's wins.
    if (std::round(values[0]) == max || isConfigLoading()) {
      SetState(FocusMaxPosNP, IPS_OK);
      Send(FocusMaxPosNP);
    } else {
      SetState(FocusMaxPosNP, IPS_ALERT);
      Send(FocusMaxPosNP, Format("The highest position is the model's, %d; choose the model in %s",
                                 max, kSettingsTab));
    }
    return true;
  }
  if (Is(name, Name(PresetNP))) {
    // A preset is a target to go to later; one that is no number is refused
    // now, before a Goto could try it.
    for (int i = 0; i < n; ++i) {
      const TargetInput in = ReadTarget(values[i], device_->MaxStep());
      if (in.kind != TargetInput::Kind::kRefused) continue;
      SetState(PresetNP, IPS_ALERT);
      Send(PresetNP);
      LOGF_ERROR("%s: %s", names[i], in.message.c_str());
      return true;
    }
  }
  return INDI::Focuser::ISNewNumber(dev, name, values, names, n);
}

bool HalvorinFocuser::ISNewText(const char* dev, const char* name, char* texts[], char* names[],
                                int n) {
  if (Is(dev, getDeviceName()) && Is(name, PortTP.name) && n >= 1) {
    // The path is handed on as typed; the device decides in SetPort whether to take it.
    SetPort(texts[0]);
    return true;
  }
  return INDI::Focuser::ISNewText(dev, name, texts, names, n);
}

// CONNECTION is handled in ISNewSwitch, in the background; the framework's
// synchronous path is not taken.
bool HalvorinFocuser::Connect() {
  return device_->Connected();
}
bool HalvorinFocuser::Disconnect() {
  return !device_->Connected();
}

IPState HalvorinFocuser::MoveAbsFocuser(uint32_t targetTicks) {
  return BeginMove(ClampTarget(targetTicks, device_->MaxStep()));
}

IPState HalvorinFocuser::MoveRelFocuser(FocusDirection dir, uint32_t ticks) {
  if (!moving_ && !positionKnown_) return IPS_ALERT;
  const double delta = dir == FOCUS_INWARD ? -double(ticks) : double(ticks);
  relativeBusy_ = true;
  return BeginMove(RelativeTarget(delta));
}

bool HalvorinFocuser::SetFocuserMaxPosition(uint32_t ticks) {
  // Accepts only the value already in force. ApplyLimits therefore calls the base class's version
  // by its qualified name when the model changes.
  return ticks == static_cast<uint32_t>(device_->MaxStep());
}

bool HalvorinFocuser::SetFocuserBacklash(int32_t steps) {
  const int32_t kept = std::clamp(steps, 0, kBacklashMax);
  if (backlashOn_ && !StoreBacklash(kept, device_->Backlash().approach)) return false;
  backlashSteps_ = kept;
  return true;
}

bool HalvorinFocuser::SetFocuserBacklashEnabled(bool enabled) {
  if (!StoreBacklash(enabled ? backlashSteps_ : 0, device_->Backlash().approach)) return false;
  backlashOn_ = enabled;
  return true;
}

bool HalvorinFocuser::saveConfigItems(FILE* fp) {
  // The base focuser's items (FOCUS_MAX, the presets, the joystick's) with
  // the framework's. FOCUS_MAX follows the model; ISNewNumber answers a
  // saved value loaded back with the model's.
  INDI::Focuser::saveConfigItems(fp);
  return true;
}

int32_t HalvorinFocuser::RelativeTarget(double delta) const {
  // A relative move during a move counts from where the newest move goes.
  const double from = moving_ ? lastTarget_ : Value(FocusAbsPosNP);
  return ClampTarget(from + delta, device_->MaxStep());
}

// Changes moving_ and lastTarget_ only when the device accepts the move. After a refusal they
// still describe the earlier move, so RelativeTarget keeps counting from the right place.
IPState HalvorinFocuser::BeginMove(int32_t target) {
  const device::Result r = device_->Move(target);
  if (!r.ok()) {
    LOGF_ERROR("%s", r.message.c_str());
    relativeBusy_ = false;
    return IPS_ALERT;
  }
  moving_ = true;
  lastTarget_ = target;
  return IPS_BUSY;
}

void HalvorinFocuser::StartMove(int32_t target, bool relative) {
  if (relative) relativeBusy_ = true;
  const IPState state = BeginMove(target);
  SetState(FocusAbsPosNP, state);
  Send(FocusAbsPosNP);
  if (relative) {
    SetState(FocusRelPosNP, state);
    Send(FocusRelPosNP);
  }
}

void HalvorinFocuser::StartConnect() {
  if (reconnecting_) {
    // The device is trying already, and keeps trying until a Disconnect.
    setConnected(true, IPS_ALERT, device::msg::kLinkLost);
    return;
  }
  if (linked_ && !disconnecting_) {
    setConnected(true, IPS_OK);
    return;
  }
  if (connecting_) return;
  connecting_ = true;
  setConnected(true, IPS_BUSY);
  LOG_INFO("Connecting...");
  device_->ConnectAsync();
}

void HalvorinFocuser::StartDisconnect() {
  if (!linked_ && !connecting_) {
    setConnected(false, IPS_IDLE);
    return;
  }
  // Also set when a connect is still under way: OnConnected then does not announce the link, and
  // OnConnectFailed reports Idle in place of Alert.
  disconnecting_ = true;
  setConnected(false, IPS_BUSY);
  device_->DisconnectAsync();
}

void HalvorinFocuser::OnEvent(const device::Event& event) {
  switch (event.kind) {
    case device::EventKind::kConnected:
      OnConnected(event);
      break;
    case device::EventKind::kConnectFailed:
      OnConnectFailed();
      break;
    case device::EventKind::kDisconnected:
      OnDisconnected();
      break;
    case device::EventKind::kLinkLost:
      OnLinkLost();
      break;
    case device::EventKind::kReconnected:
      OnReconnected(event);
      break;
    case device::EventKind::kMoveStarted:
      break;
    case device::EventKind::kMoveEnded:
      OnMoveEnded(event);
      break;
    case device::EventKind::kMoveFailed:
      OnMoveFailed();
      break;
    case device::EventKind::kTempCompChanged:
      OnTempComp(event.on);
      break;
    case device::EventKind::kReading:
      OnReading(event);
      break;
  }
}

void HalvorinFocuser::OnConnected(const device::Event& event) {
  connecting_ = false;
  if (disconnecting_) return;  // its kDisconnected follows
  linked_ = true;
  reconnecting_ = false;
  moving_ = false;
  relativeBusy_ = false;
  linkHasProbe_ = device_->TempCompAvailable();
  // The position as the connect read it: asking the device again for one it
  // could not read would read the line here, on INDI's loop.
  const int32_t position = event.position.value_or(0);
  positionKnown_ = event.position.has_value();
  positionAlert_ = !positionKnown_;
  if (positionKnown_) SetValue(FocusAbsPosNP, position);
  // A move the last disconnect cut short away from its target shows Alert
  // until the next move (the device has logged why); cached, no line read.
  bool stillMoving = false;
  const bool cutShort = !device_->IsMoving(&stillMoving).ok();
  SetState(FocusAbsPosNP, positionKnown_ && !cutShort ? IPS_OK : IPS_ALERT);
  SetState(FocusRelPosNP, IPS_IDLE);
  bool on = false;
  device_->TempComp(&on);
  TempCompS[0].s = on ? ISS_ON : ISS_OFF;
  TempCompS[1].s = on ? ISS_OFF : ISS_ON;
  TempCompSP.s = IPS_OK;
  TemperatureNP.s = IPS_IDLE;
  // The settings may have been changed by another front end meanwhile.
  FillSettings();
  FillBacklash();
  IDSetSwitch(&ApproachSP, nullptr);
  IDSetSwitch(&ModelSP, nullptr);
  IDSetSwitch(&ProbeSP, nullptr);
  IDSetSwitch(&ProfileSP, nullptr);
  SetPortText();
  IDSetText(&PortTP, nullptr);
  ApplyLimits();
  setConnected(true, IPS_OK);
  updateProperties();
  // The connect is ours, not the framework's, so nothing else loads the
  // saved values (the presets among them) once their properties exist.
  loadConfig(true);
  if (positionKnown_) {
    LOGF_INFO("Position %d, travel 0..%d.", position, device_->MaxStep());
  } else {
    LOGF_ERROR("Connected, but the position could not be read: %s",
               event.message.empty() ? device::msg::kNoPosition : event.message.c_str());
  }
  if (linkHasProbe_) RequestTemperature();
}

void HalvorinFocuser::OnConnectFailed() {
  connecting_ = false;
  linked_ = false;
  reconnecting_ = false;
  if (disconnecting_) {
    disconnecting_ = false;
    setConnected(false, IPS_IDLE);
    return;
  }
  // The device has logged the failure with the driver's message.
  setConnected(false, IPS_ALERT);
}

void HalvorinFocuser::OnDisconnected() {
  // After a failed connect the device is down already; keep the Alert.
  if (!linked_ && !disconnecting_) return;
  const bool wasLinked = linked_;
  linked_ = false;
  disconnecting_ = false;
  reconnecting_ = false;
  MarkTemperatureStale();
  moving_ = false;
  relativeBusy_ = false;
  setConnected(false, IPS_IDLE);
  if (wasLinked) updateProperties();
}

void HalvorinFocuser::OnMoveEnded(const device::Event& event) {
  if (!linked_) return;
  bool stillMoving = false;
  // A move asked for after this event was posted is running: its own end
  // follows. If it has failed already, its failure event follows instead.
  if (!device_->IsMoving(&stillMoving).ok() || stillMoving) return;
  moving_ = false;
  positionKnown_ = true;
  positionAlert_ = false;
  int32_t position = event.position.value_or(lastTarget_);
  SetValue(FocusAbsPosNP, position);
  SetState(FocusAbsPosNP, IPS_OK);
  Send(FocusAbsPosNP);
  if (relativeBusy_) {
    relativeBusy_ = false;
    SetState(FocusRelPosNP, IPS_OK);
    Send(FocusRelPosNP);
  }
}

void HalvorinFocuser::OnMoveFailed() {
  if (!linked_) return;
  moving_ = false;
  positionAlert_ = false;
  int32_t position = 0;
  positionKnown_ = device_->Position(&position).ok();
  if (positionKnown_) SetValue(FocusAbsPosNP, position);
  // The device has logged the failure with the driver's message.
  SetState(FocusAbsPosNP, IPS_ALERT);
  Send(FocusAbsPosNP);
  if (relativeBusy_) {
    relativeBusy_ = false;
    SetState(FocusRelPosNP, IPS_ALERT);
    Send(FocusRelPosNP);
  }
}

void HalvorinFocuser::OnReading(const device::Event& event) {
  if (!linked_) return;
  if (event.position) {
    positionKnown_ = true;
    // The position unread at connect is read now: no fault left to show.
    const bool cleared = positionAlert_ && !moving_;
    if (cleared) {
      positionAlert_ = false;
      SetState(FocusAbsPosNP, IPS_OK);
    }
    if (cleared || *event.position != Value(FocusAbsPosNP)) {
      SetValue(FocusAbsPosNP, *event.position);
      Send(FocusAbsPosNP);
    }
  }
  if (event.temperature) ShowTemperature();
}

void HalvorinFocuser::OnTempComp(bool on) {
  if (!probeDefined_) return;
  TempCompS[0].s = on ? ISS_ON : ISS_OFF;
  TempCompS[1].s = on ? ISS_OFF : ISS_ON;
  TempCompSP.s = IPS_OK;
  IDSetSwitch(&TempCompSP, nullptr);
  if (on) {
    // The focuser reports no temperature while it compensates.
    MarkTemperatureStale();
    ShowTemperature();
  } else if (linked_ && !reconnecting_) {
    RequestTemperature();
  }
}

void HalvorinFocuser::OnLinkLost() {
  if (!linked_ || disconnecting_) return;
  reconnecting_ = true;
  setConnected(true, IPS_ALERT, device::msg::kLinkLost);
  if (moving_) {
    // Not resumed by the device: the position after linking again says where it stopped.
    moving_ = false;
    SetState(FocusAbsPosNP, IPS_ALERT);
    Send(FocusAbsPosNP, device::msg::kMoveInterrupted);
    if (relativeBusy_) {
      relativeBusy_ = false;
      SetState(FocusRelPosNP, IPS_ALERT);
      Send(FocusRelPosNP);
    }
  }
  MarkTemperatureStale();
  ShowTemperature();
}

void HalvorinFocuser::OnReconnected(const device::Event& event) {
  if (!reconnecting_) return;
  reconnecting_ = false;
  setConnected(true, IPS_OK, "Reconnected");
  positionKnown_ = event.position.has_value();
  if (positionKnown_) {
    // An Alert from a move the outage cut short stays until the next move.
    SetValue(FocusAbsPosNP, *event.position);
    Send(FocusAbsPosNP);
  }
  if (probeDefined_) {
    TempCompS[0].s = event.on ? ISS_ON : ISS_OFF;
    TempCompS[1].s = event.on ? ISS_OFF : ISS_ON;
    TempCompSP.s = IPS_OK;
    IDSetSwitch(&TempCompSP, nullptr);
  }
  ShowTemperature();
}

void HalvorinFocuser::MarkTemperatureStale() {
  staleBefore_ = wallClock_();
}

void HalvorinFocuser::ShowTemperature() {
  if (!probeDefined_) return;
  device::State st;
  const bool read = !reconnecting_ && device_->GetState(&st).ok();
  const bool fresh = read && st.temperature && st.temperatureTime && !st.compensating &&
                     (!staleBefore_ || *st.temperatureTime > *staleBefore_);
  const IPState state = fresh ? IPS_OK : IPS_IDLE;
  const double value = fresh ? *st.temperature : TemperatureN[0].value;
  if (state == TemperatureNP.s && value == TemperatureN[0].value) return;
  TemperatureN[0].value = value;
  TemperatureNP.s = state;
  if (fresh) {
    IDSetNumber(&TemperatureNP, nullptr);
  } else if (read && st.compensating) {
    IDSetNumber(&TemperatureNP, "%s",
                "No current temperature: the focuser does not report it while compensating");
  } else {
    IDSetNumber(&TemperatureNP, "%s", "No current temperature reading");
  }
}

void HalvorinFocuser::RequestTemperature() {
  worker_.Run([this] {
    double celsius = 0;
    const device::Result r = device_->Temperature(&celsius);
    loop_.Post([this, r] {
      if (!probeDefined_) return;
      if (r.ok()) {
        // The reading is in the device's state with its time; one answered
        // from memory while compensating is not shown as current.
        ShowTemperature();
      } else {
        TemperatureNP.s = IPS_ALERT;
        IDSetNumber(&TemperatureNP, "%s", r.message.c_str());
      }
    });
  });
}

void HalvorinFocuser::SetTempCompAsked(bool on) {
  TempCompSP.s = IPS_BUSY;
  IDSetSwitch(&TempCompSP, nullptr);
  worker_.Run([this, on] {
    const device::Result r = device_->SetTempComp(on);
    bool now = false;
    // Read back even after a failure, so the switch shows the state in force and not the one asked
    // for.
    device_->TempComp(&now);
    loop_.Post([this, r, now] {
      if (!probeDefined_) return;
      TempCompS[0].s = now ? ISS_ON : ISS_OFF;
      TempCompS[1].s = now ? ISS_OFF : ISS_ON;
      TempCompSP.s = r.ok() ? IPS_OK : IPS_ALERT;
      // A failure is in the device's log already.
      IDSetSwitch(&TempCompSP, nullptr);
    });
  });
}

void HalvorinFocuser::FillSettings() {
  const DriverSettings s = device_->Settings();
  // Each vector is cleared first so that exactly one element ends up on. A stored model or profile
  // other than 1 shows as the first element.
  IUResetSwitch(&ModelSP);
  ModelS[s.model == 1 ? 1 : 0].s = ISS_ON;
  IUResetSwitch(&ProbeSP);
  // Reversed on purpose: a nonzero probeAttached turns on element 0, "Attached".
  ProbeS[s.probeAttached != 0 ? 0 : 1].s = ISS_ON;
  IUResetSwitch(&ProfileSP);
  ProfileS[s.profile == 1 ? 1 : 0].s = ISS_ON;
}

bool HalvorinFocuser::SaveSetting(ISwitchVectorProperty* svp, ISState* states, char* names[], int n,
                                  void (*apply)(DriverSettings&, int)) {
  const SwitchChoice choice = ChooseOne(ElementNames(*svp), states, names, n);
  if (choice.index < 0) return Refuse(*svp, choice);
  DriverSettings s = device_->Settings();
  const DriverSettings before = s;
  apply(s, choice.index);
  const device::Result r = s == before ? device::Result{} : device_->SaveSettings(s);
  FillSettings();
  if (!r.ok()) {
    svp->s = IPS_ALERT;
    IDSetSwitch(svp, "%s", r.message.c_str());
    return true;
  }
  svp->s = IPS_OK;
  IDSetSwitch(svp, nullptr);
  if (s.model != before.model) ApplyLimits();
  if (linked_ && s.probeAttached != before.probeAttached)
    LOG_INFO("The probe setting takes effect at the next connect.");
  return true;
}

void HalvorinFocuser::FillBacklash() {
  const BacklashSettings b = device_->Backlash();
  if (b.steps > 0) {
    backlashOn_ = true;
    backlashSteps_ = b.steps;
  } else if (backlashSteps_ > 0) {
    // Switched off elsewhere (the focuser tool, the Alpaca server's setup).
    backlashOn_ = false;
  }
  SetOn(FocusBacklashSP, backlashOn_ ? INDI_ENABLED : INDI_DISABLED);
  SetValue(FocusBacklashNP, backlashSteps_);
  IUResetSwitch(&ApproachSP);
  ApproachS[b.approach == kApproachOutward ? 1 : 0].s = ISS_ON;
}

void HalvorinFocuser::SendBacklash() {
  // The framework's two are defined only while connected.
  if (!linked_) return;
  Send(FocusBacklashSP);
  Send(FocusBacklashNP);
}

bool HalvorinFocuser::StoreBacklash(int32_t steps, int32_t approach) {
  const device::Result r = device_->SaveBacklash(BacklashSettings{steps, approach});
  if (!r.ok()) LOGF_ERROR("%s", r.message.c_str());
  return r.ok();
}

bool HalvorinFocuser::NewBacklashSwitch(ISState* states, char* names[], int n) {
  const SwitchChoice choice = ChooseOne(ElementNames(FocusBacklashSP), states, names, n);
  if (choice.index < 0) return Refuse(FocusBacklashSP, choice);
  // The config loaded at connect does not override the store.
  const bool loading = isConfigLoading();
  const bool ok = loading || SetFocuserBacklashEnabled(choice.index == INDI_ENABLED);
  FillBacklash();
  SetState(FocusBacklashSP, ok ? IPS_OK : IPS_ALERT);
  SendBacklash();
  if (ok && !loading) saveConfig(true, Name(FocusBacklashSP));
  return true;
}

bool HalvorinFocuser::NewBacklashSteps(double values[], char* names[], int n) {
  if (n < 1 || !Is(names[0], ElementName(FocusBacklashNP)))
    return RefuseElement(FocusBacklashNP, n < 1 ? nullptr : names[0]);
  const BacklashInput in = ReadBacklash(values[0], kBacklashMax);
  if (!in.ok) {
    SetState(FocusBacklashNP, IPS_ALERT);
    Send(FocusBacklashNP);
    LOGF_ERROR("%s", in.message.c_str());
    return true;
  }
  if (isConfigLoading()) {
    // The store's value holds; the config's steps wait for the next on.
    if (device_->Backlash().steps == 0) backlashSteps_ = in.steps;
    FillBacklash();
    SetState(FocusBacklashNP, IPS_OK);
    SendBacklash();
    return true;
  }
  if (!in.message.empty()) LOGF_WARN("%s", in.message.c_str());
  const bool ok = SetFocuserBacklash(in.steps);
  FillBacklash();
  SetState(FocusBacklashNP, ok ? IPS_OK : IPS_ALERT);
  SendBacklash();
  if (!ok) return true;
  saveConfig(true, Name(FocusBacklashNP));
  if (!backlashOn_ && in.steps > 0)
    LOGF_INFO("Backlash of %d steps kept; it applies once backlash is enabled", in.steps);
  return true;
}

bool HalvorinFocuser::NewApproach(ISState* states, char* names[], int n) {
  const SwitchChoice choice = ChooseOne(ElementNames(ApproachSP), states, names, n);
  if (choice.index < 0) return Refuse(ApproachSP, choice);
  const BacklashSettings b = device_->Backlash();
  const int32_t approach = choice.index == 1 ? kApproachOutward : kApproachInward;
  const bool ok = b.approach == approach || StoreBacklash(b.steps, approach);
  FillBacklash();
  ApproachSP.s = ok ? IPS_OK : IPS_ALERT;
  IDSetSwitch(&ApproachSP, nullptr);
  return true;
}

void HalvorinFocuser::ApplyLimits() {
  const int32_t max = device_->MaxStep();
  SetRange(FocusAbsPosNP, 0, max);
  SetStep(FocusAbsPosNP, max / 50);
  SetRange(FocusRelPosNP, 0, max);
  SetStep(FocusRelPosNP, max / 100);
  SetRange(FocusMaxPosNP, 0, max);
  SetValue(FocusMaxPosNP, max);
  // Brings the presets' limits to the travel.
  INDI::Focuser::SetFocuserMaxPosition(static_cast<uint32_t>(max));
  if (!linked_) return;
  SendRange(FocusAbsPosNP);
  SendRange(FocusRelPosNP);
  SendRange(PresetNP);
  Send(FocusMaxPosNP);
}

// Changes the values in memory only; callers send the properties. A path that is not among the
// choices leaves all of them off.
void HalvorinFocuser::SetPortText() {
  std::string path = device_->SerialDevice();
  // Without a link in the port map the COM port opens as the matching ttyS.
  if (path.empty()) path = "/dev/ttyS" + std::to_string(device_->Settings().portIndex);
  IUSaveText(&PortT[0], path.c_str());
  for (size_t i = 0; i < PortChoiceS.size(); ++i)
    PortChoiceS[i].s = portPaths_[i] == path ? ISS_ON : ISS_OFF;
}

void HalvorinFocuser::SetPort(const std::string& path) {
  // While the line is up, the device's watch follows the port map: a new
  // entry would read as the adapter replaced and drop the working link.
  const device::LinkStatus status = device_->Status();
  // Also while reconnecting: the keeper links again to the port it had.
  const bool up = status != device::LinkStatus::kDisconnected || connecting_ || reconnecting_;
  const device::Result r =
      up ? device::Result{device::ErrorCode::kInvalidOperation,
                          "The serial device cannot be changed while connected; disconnect first"}
         : device_->SetSerialDevice(path);
  SetPortText();
  if (portChoicesDefined_) {
    PortChoiceSP.s = r.ok() ? IPS_OK : IPS_ALERT;
    IDSetSwitch(&PortChoiceSP, nullptr);
  }
  if (!r.ok()) {
    PortTP.s = IPS_ALERT;
    IDSetText(&PortTP, "%s", r.message.c_str());
    return;
  }
  PortTP.s = IPS_OK;
  IDSetText(&PortTP, nullptr);
}

void HalvorinFocuser::FillPortChoices() {
  portPaths_ = device::FindSerialDevices();
  // May move the array, so the vector below has to be filled again with the new data pointer.
  // PortChoiceS must keep its size until the next refill.
  PortChoiceS.assign(portPaths_.size(), ISwitch{});
  for (size_t i = 0; i < portPaths_.size(); ++i) {
    // Names count from 1, so index 0 becomes PORT_1; the path serves as the label.
    const std::string name = "PORT_" + std::to_string(i + 1);
    IUFillSwitch(&PortChoiceS[i], name.c_str(), portPaths_[i].c_str(), ISS_OFF);
  }
  IUFillSwitchVector(&PortChoiceSP, PortChoiceS.data(), static_cast<int>(PortChoiceS.size()),
                     getDeviceName(), "SYSTEM_PORTS", "System Ports", CONNECTION_TAB, IP_RW,
                     ISR_ATMOST1, 60, IPS_IDLE);
  SetPortText();
}

void HalvorinFocuser::DefinePortChoices() {
  if (portChoicesDefined_) {
    deleteProperty(PortChoiceSP.name);
    portChoicesDefined_ = false;
  }
  // With no devices found the property stays undefined, and the cleared flag keeps ISNewSwitch and
  // SetPort from using it.
  if (PortChoiceS.empty()) return;
  defineProperty(&PortChoiceSP);
  portChoicesDefined_ = true;
}

}  // namespace indi_focuser
