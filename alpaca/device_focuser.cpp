/*
 * Forwards each FocuserApi call to one FocuserDevice, adding no state or locking of its own, so
 * results and errors come back as the device gives them. Setting the serial device is the
 * exception: it passes through a PortGuard when there is one, and listing the machine's serial
 * devices does not involve the device object. WrapDevice is the way in; DeviceFleet's Unit calls
 * it with the device and guard it holds.
 */
#include "alpaca/focuser_api.h"

namespace alpaca {
namespace {

class DeviceFocuser : public FocuserApi {
 public:
  // Neither argument is owned, so both must outlive this object. Unit manages that by declaring
  // its api last, which destroys it first.
  DeviceFocuser(device::FocuserDevice& d, PortGuard* guard) : d_(d), guard_(guard) {}

  device::Result Connect() override { return d_.Connect(); }
  device::Result Disconnect() override { return d_.Disconnect(); }
  void ConnectAsync() override { d_.ConnectAsync(); }
  void DisconnectAsync() override { d_.DisconnectAsync(); }
  bool Connected() const override { return d_.Connected(); }
  bool Connecting() const override { return d_.Connecting(); }
  std::string LastConnectError() const override { return d_.LastConnectError(); }
  device::LinkStatus Status() const override { return d_.Status(); }
  int32_t MaxStep() const override { return d_.MaxStep(); }
  int32_t MaxIncrement() const override { return d_.MaxIncrement(); }
  double StepSize() const override { return d_.StepSize(); }
  bool TempCompAvailable() const override { return d_.TempCompAvailable(); }
  device::Result Move(int32_t target) override { return d_.Move(target); }
  device::Result Halt() override { return d_.Halt(); }
  device::Result IsMoving(bool* moving) const override { return d_.IsMoving(moving); }
  device::Result Position(int32_t* position) const override { return d_.Position(position); }
  device::Result TempComp(bool* on) const override { return d_.TempComp(on); }
  device::Result SetTempComp(bool on) override { return d_.SetTempComp(on); }
  device::Result Temperature(double* celsius) override { return d_.Temperature(celsius); }
  device::Result GetState(device::State* state) const override { return d_.GetState(state); }
  std::vector<device::LogEntry> NightLog() const override { return d_.NightLog(); }
  std::vector<device::CompensationPeriod> CompensationPeriods() const override {
    return d_.CompensationPeriods();
  }
  DriverSettings Settings() const override { return d_.Settings(); }
  device::Result SaveSettings(const DriverSettings& s) override { return d_.SaveSettings(s); }
  std::string SerialDevice() const override { return d_.SerialDevice(); }
  device::Result SetSerialDevice(const std::string& path) override {
    // With a guard, the change is handed over as a callable, which is how a retired unit's port
    // stays unset. The lambda captures path by reference, so it must run before this call returns.
    if (guard_ == nullptr) return d_.SetSerialDevice(path);
    return guard_->Change([&] { return d_.SetSerialDevice(path); });
  }
  BacklashSettings Backlash() const override { return d_.Backlash(); }
  device::Result SaveBacklash(const BacklashSettings& b) override { return d_.SaveBacklash(b); }
  // Asked of the system, not of d_: the answer does not depend on which focuser is wrapped.
  std::vector<std::string> SerialDevices() const override { return device::FindSerialDevices(); }
  int AddListener(device::FocuserDevice::Listener listener) override {
    return d_.AddListener(std::move(listener));
  }
  void RemoveListener(int id) override { d_.RemoveListener(id); }

 private:
  device::FocuserDevice& d_;
  PortGuard* guard_;
};

}  // namespace

// A null guard is allowed and means port changes go straight to the device.
std::unique_ptr<FocuserApi> WrapDevice(device::FocuserDevice& device, PortGuard* guard) {
  return std::make_unique<DeviceFocuser>(device, guard);
}

}  // namespace alpaca
