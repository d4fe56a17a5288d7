// A FocuserApi whose state a test sets directly, for the request tests.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alpaca/focuser_api.h"

namespace alpaca_test {

using device::ErrorCode;
using device::Result;

class FakeFocuser : public alpaca::FocuserApi {
 public:
  // Test-side state, read and written under `mutex`.
  mutable std::mutex mutex;
  bool connected = false;
  bool connecting = false;
  bool connectFails = false;
  std::string lastConnectError;
  bool probe = false;
  bool tempComp = false;
  bool moving = false;
  int32_t position = 1200;
  double temperature = 11.5;
  int32_t lastMove = -1;
  int moves = 0;
  DriverSettings settings;
  Result saveResult;  // what SaveSettings answers
  Result serialResult;
  std::string serialDevice;
  std::vector<std::string> serialDevices = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
  std::vector<device::Reading> history;
  std::vector<std::pair<int, device::FocuserDevice::Listener>> listeners;
  int lastListener = 0;

  Result Connect() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (connectFails) {
      lastConnectError = "Focuser did not respond";
      return {ErrorCode::kDriverError, lastConnectError};
    }
    connected = true;
    lastConnectError.clear();
    return {};
  }
  Result Disconnect() override {
    std::lock_guard<std::mutex> lock(mutex);
    connected = false;
    return {};
  }
  // The background work is the test's to finish (FinishConnect).
  void ConnectAsync() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!connected) connecting = true;
  }
  void DisconnectAsync() override {
    std::lock_guard<std::mutex> lock(mutex);
    connected = false;
  }
  void FinishConnect() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      connecting = false;
    }
    Connect();
  }
  bool Connected() const override { return Get(connected); }
  bool Connecting() const override { return Get(connecting); }
  std::string LastConnectError() const override { return Get(lastConnectError); }
  int32_t MaxStep() const override { return ModelTable[Get(settings).model].maxStep; }
  int32_t MaxIncrement() const override { return MaxStep(); }
  double StepSize() const override { return ModelTable[Get(settings).model].stepSize; }
  bool TempCompAvailable() const override { return Get(probe); }

  Result Move(int32_t target) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!connected) return {ErrorCode::kNotConnected, device::msg::kNotConnected};
    lastMove = target;
    ++moves;
    moving = true;
    return {};
  }
  Result Halt() override { return {ErrorCode::kNotImplemented, device::msg::kNoHalt}; }
  Result IsMoving(bool* v) const override { return Read(moving, v); }
  Result Position(int32_t* v) const override { return Read(position, v); }
  Result TempComp(bool* v) const override { return Read(tempComp, v); }
  Result SetTempComp(bool on) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!connected) return {ErrorCode::kNotConnected, device::msg::kNotConnected};
    if (on && !probe) return {ErrorCode::kNotImplemented, device::msg::kNoCompensation};
    tempComp = on;
    return {};
  }
  Result Temperature(double* v) override {
    if (!Get(probe)) return {ErrorCode::kNotImplemented, device::msg::kNoProbe};
    return Read(temperature, v);
  }
  Result GetState(device::State* s) const override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!connected) return {ErrorCode::kNotConnected, device::msg::kNotConnected};
    s->isMoving = moving;
    s->position = position;
    if (probe) s->temperature = temperature;
    s->timeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
    return {};
  }
  std::vector<device::Reading> History() const override { return Get(history); }
  DriverSettings Settings() const override { return Get(settings); }
  Result SaveSettings(const DriverSettings& s) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (saveResult.ok()) settings = s;
    return saveResult;
  }
  std::string SerialDevice() const override { return Get(serialDevice); }
  Result SetSerialDevice(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (serialResult.ok()) serialDevice = path;
    return serialResult;
  }
  std::vector<std::string> SerialDevices() const override { return Get(serialDevices); }
  int AddListener(device::FocuserDevice::Listener listener) override {
    std::lock_guard<std::mutex> lock(mutex);
    listeners.emplace_back(++lastListener, std::move(listener));
    return lastListener;
  }
  void RemoveListener(int id) override {
    std::lock_guard<std::mutex> lock(mutex);
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                   [id](const auto& l) { return l.first == id; }),
                    listeners.end());
  }
  // Tells every listener, on the caller's thread, as the device's own thread would.
  void Emit(const device::Event& event) {
    std::vector<std::pair<int, device::FocuserDevice::Listener>> now;
    {
      std::lock_guard<std::mutex> lock(mutex);
      now = listeners;
    }
    for (const auto& l : now) l.second(event);
  }

 private:
  template <typename T>
  T Get(const T& field) const {
    std::lock_guard<std::mutex> lock(mutex);
    return field;
  }
  template <typename T>
  Result Read(const T& field, T* out) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!connected) return {ErrorCode::kNotConnected, device::msg::kNotConnected};
    *out = field;
    return {};
  }
};

}  // namespace alpaca_test
