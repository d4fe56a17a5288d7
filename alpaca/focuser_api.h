// The calls the Alpaca front end makes on the focuser, as one narrow
// interface: the server talks to a FocuserDevice through DeviceFocuser, and
// its request tests talk to a fake. Same contract as device::FocuserDevice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/focuser_device.h"

namespace alpaca {

class FocuserApi {
 public:
  virtual ~FocuserApi() = default;

  virtual device::Result Connect() = 0;
  virtual device::Result Disconnect() = 0;
  virtual void ConnectAsync() = 0;
  virtual void DisconnectAsync() = 0;
  virtual bool Connected() const = 0;
  virtual bool Connecting() const = 0;
  virtual std::string LastConnectError() const = 0;
  // Tells an outage the device is reconnecting from from a plain disconnect.
  virtual device::LinkStatus Status() const = 0;

  virtual int32_t MaxStep() const = 0;
  virtual int32_t MaxIncrement() const = 0;
  virtual double StepSize() const = 0;
  virtual bool TempCompAvailable() const = 0;

  virtual device::Result Move(int32_t target) = 0;
  virtual device::Result Halt() = 0;
  virtual device::Result IsMoving(bool* moving) const = 0;
  virtual device::Result Position(int32_t* position) const = 0;
  virtual device::Result TempComp(bool* on) const = 0;
  virtual device::Result SetTempComp(bool on) = 0;
  virtual device::Result Temperature(double* celsius) = 0;
  virtual device::Result GetState(device::State* state) const = 0;
  virtual std::vector<device::LogEntry> NightLog() const = 0;
  virtual std::vector<device::CompensationPeriod> CompensationPeriods() const = 0;

  virtual DriverSettings Settings() const = 0;
  virtual device::Result SaveSettings(const DriverSettings& settings) = 0;
  virtual std::string SerialDevice() const = 0;
  virtual device::Result SetSerialDevice(const std::string& path) = 0;
  virtual BacklashSettings Backlash() const = 0;
  virtual device::Result SaveBacklash(const BacklashSettings& backlash) = 0;
  // The serial devices a user may choose from (device::FindSerialDevices).
  virtual std::vector<std::string> SerialDevices() const = 0;

  // The device's events, as device::FocuserDevice::AddListener.
  virtual int AddListener(device::FocuserDevice::Listener listener) = 0;
  virtual void RemoveListener(int id) = 0;
};

// A focuser's port changes, kept apart from its removal (DeviceFleet): once
// Retire() has returned no change is under way, and every later one is
// refused, so none can make the removed focuser's directory again.
class PortGuard {
 public:
  device::Result Change(const std::function<device::Result()>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (retired_) return {device::ErrorCode::kInvalidOperation, "this focuser has been removed"};
    return change();
  }
  void Retire() {
    std::lock_guard<std::mutex> lock(mutex_);
    retired_ = true;
  }
  void Reinstate() {
    std::lock_guard<std::mutex> lock(mutex_);
    retired_ = false;
  }

 private:
  std::mutex mutex_;
  bool retired_ = false;
};

// Forwards every call to `device`, which must outlive it; port changes go
// through `guard` when there is one (it must outlive the result too).
std::unique_ptr<FocuserApi> WrapDevice(device::FocuserDevice& device, PortGuard* guard = nullptr);

}  // namespace alpaca
