// A FocuserApi whose state a test sets directly, for the request tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alpaca/focuser_api.h"

namespace alpaca_test {

using device::ErrorCode;
using device::Result;

// Stands in for a focuser entirely in memory: a test writes the fields, the code under test calls
// the FocuserApi methods, and the test then looks at what they recorded. One mutex guards the
// state because both sides may run on different threads. Plain getters copy a field through Get,
// readings go through Read, which refuses while the link is down, and commands lock for
// themselves. The mutex is not recursive, so code holding it must not call a method that locks.
class FakeFocuser : public alpaca::FocuserApi {
 public:
  // Test-side state, read and written under `mutex`.
  mutable std::mutex mutex;
  // Stays true while a lost line is being restored; Connected() also needs reconnecting to be
  // false.
  bool connected = false;
  bool connecting = false;
  bool reconnecting = false;  // the line was lost: members answer msg::kLinkLost
  bool connectFails = false;
  std::string lastConnectError;
  // Decides whether Temperature and switching compensation on are implemented at all, apart from
  // the state of the link.
  bool probe = false;
  bool tempComp = false;
  bool moving = false;
  int32_t position = 1200;
  double temperature = 11.5;
  // -1 until a Move is accepted; a refused one changes neither this nor the count below.
  int32_t lastMove = -1;
  int moves = 0;
  DriverSettings settings;
  // A default Result counts as success, so saves work until a test puts an error here.
  Result saveResult;  // what SaveSettings answers
  Result serialResult;
  std::string serialDevice;
  std::vector<std::string> serialDevices = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
  std::vector<device::LogEntry> nightLog;
  std::vector<device::CompensationPeriod> periods;
  BacklashSettings backlash;
  Result backlashResult;      // what SaveBacklash answers
  bool compensating = false;  // GetState's flag
  std::optional<std::chrono::system_clock::time_point> positionTime, temperatureTime;
  std::vector<std::pair<int, device::FocuserDevice::Listener>> listeners;
  std::function<void()> onPosition;  // set before the server starts
  // Whether the device holds a position, as GetState tells; without one a
  // position read asks the line (onPosition).
  bool positionRead = true;
  // Raised before use, so the first listener gets 1, and an id is not given out again after its
  // removal.
  int lastListener = 0;

  // A failure leaves connected as it was and keeps the message for LastConnectError; a success
  // clears that message. Neither touches reconnecting, which the test sets and clears itself.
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
    // With a link already up there is nothing to wait for, so connecting stays false.
    if (!connected) connecting = true;
  }
  void DisconnectAsync() override {
    std::lock_guard<std::mutex> lock(mutex);
    connected = false;
  }
  void FinishConnect() {
    {
      // This scope gives the mutex back before Connect takes it again; holding it across the call
      // would deadlock. The outcome of Connect shows in connected and lastConnectError, as its
      // result is dropped here.
      std::lock_guard<std::mutex> lock(mutex);
      connecting = false;
    }
    Connect();
  }
  bool Connected() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return connected && !reconnecting;
  }
  bool Connecting() const override { return Get(connecting); }
  std::string LastConnectError() const override { return Get(lastConnectError); }
  device::LinkStatus Status() const override {
    std::lock_guard<std::mutex> lock(mutex);
    // Tested first because connected may still be true while the line is lost.
    if (reconnecting) return device::LinkStatus::kReconnecting;
    if (connected) return device::LinkStatus::kConnected;
    return connecting ? device::LinkStatus::kConnecting : device::LinkStatus::kDisconnected;
  }
  // Get returns a copy of the settings, so the table lookup runs without the lock. The limit
  // follows the model as soon as a test or SaveSettings changes it.
  int32_t MaxStep() const override { return ModelTable[Get(settings).model].maxStep; }
  int32_t MaxIncrement() const override { return MaxStep(); }
  double StepSize() const override { return ModelTable[Get(settings).model].stepSize; }
  bool TempCompAvailable() const override { return Get(probe); }

  // Records the request without checking its range or moving anything. After Move(1500) and
  // Move(1600), lastMove is 1600 and moves is 2, yet position is still 1200 and moving stays true
  // until the test changes them.
  Result Move(int32_t target) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (Down()) return NotLinked();
    lastMove = target;
    ++moves;
    moving = true;
    return {};
  }
  Result Halt() override { return {ErrorCode::kNotImplemented, device::msg::kNoHalt}; }
  Result IsMoving(bool* v) const override { return Read(moving, v); }
  Result Position(int32_t* v) const override {
    // Runs before Read locks, so the hook may take the mutex itself, and a position it sets is the
    // one returned.
    if (onPosition) onPosition();  // a read that has to ask the line
    return Read(position, v);
  }
  Result TempComp(bool* v) const override { return Read(tempComp, v); }
  Result SetTempComp(bool on) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (Down()) return NotLinked();
    // Only switching on needs a probe; switching off succeeds without one. The link is checked
    // before this, so a disconnected focuser answers that it is not connected.
    if (on && !probe) return {ErrorCode::kNotImplemented, device::msg::kNoCompensation};
    tempComp = on;
    return {};
  }
  Result Temperature(double* v) override {
    // Here the probe comes before the link: without one the answer is "not implemented" even when
    // disconnected.
    if (!Get(probe)) return {ErrorCode::kNotImplemented, device::msg::kNoProbe};
    return Read(temperature, v);
  }
  // Fills the whole state under one lock, so the values belong together. Position and temperature
  // are left as the caller passed them when there is no reading to give, and temperature is also
  // withheld while compensating.
  Result GetState(device::State* s) const override {
    std::lock_guard<std::mutex> lock(mutex);
    if (Down()) return NotLinked();
    s->isMoving = moving;
    if (positionRead) s->position = position;
    if (probe && !compensating) s->temperature = temperature;
    s->positionTime = positionTime;
    s->temperatureTime = temperatureTime;
    s->compensating = compensating;
    // A constant instead of the clock, with 123 ms beyond the full second, so the result is the
    // same on every run.
    s->timeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
    return {};
  }
  std::vector<device::LogEntry> NightLog() const override { return Get(nightLog); }
  std::vector<device::CompensationPeriod> CompensationPeriods() const override {
    return Get(periods);
  }
  BacklashSettings Backlash() const override { return Get(backlash); }
  Result SaveBacklash(const BacklashSettings& b) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The value is stored only if the prepared answer is a success, so after a refused save
    // Backlash() still returns the old one. SaveSettings and SetSerialDevice follow the same rule.
    if (backlashResult.ok()) backlash = b;
    return backlashResult;
  }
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
  // An unknown id removes nothing.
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
      // Listeners are called from a copy with the mutex free, so one may call back into this
      // object or remove itself. One removed during the round can still get this event.
      std::lock_guard<std::mutex> lock(mutex);
      now = listeners;
    }
    for (const auto& l : now) l.second(event);
  }

 private:
  // With `mutex` held.
  bool Down() const { return !connected || reconnecting; }
  // Needs `mutex` held, since it reads reconnecting; a lost line takes precedence over never
  // having been connected.
  Result NotLinked() const {
    return {ErrorCode::kNotConnected,
            reconnecting ? device::msg::kLinkLost : device::msg::kNotConnected};
  }
  // The argument is only a reference, so the field is first read under the lock, and the returned
  // copy is made before the lock is released.
  template <typename T>
  T Get(const T& field) const {
    std::lock_guard<std::mutex> lock(mutex);
    return field;
  }
  // On a refusal `out` keeps its old value, so callers must look at the result first.
  template <typename T>
  Result Read(const T& field, T* out) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (Down()) return NotLinked();
    *out = field;
    return {};
  }
};

}  // namespace alpaca_test
