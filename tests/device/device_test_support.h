// Helpers for the device tests: a listener that records events, and a
// channel that can hold a move's polls so moves can be queued behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device/focuser_device.h"
#include "driver/serial_channel.h"
#include "settings/settings.h"

namespace device_test {

// The focuser's position reply, as the scripted line sends it.
inline std::string P(int position) {
  char text[32];
  std::snprintf(text, sizeof text, "P=%04d\r\n", position);
  return text;
}

// The link keeper's clock, running `factor` times faster than the steady
// clock, so a 10 s back-off takes milliseconds while the waits stay real.
class FastWaitClock final : public device::WaitClock {
 public:
  explicit FastWaitClock(int factor) : factor_(factor) {}
  std::chrono::steady_clock::time_point Now() override {
    return base_ + (std::chrono::steady_clock::now() - base_) * factor_;
  }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::steady_clock::time_point until,
                 const std::function<bool()>& done) override {
    const auto real = std::chrono::steady_clock::now() + (until - Now()) / factor_;
    return cv.wait_until(lock, real, done);
  }

 private:
  const int factor_;
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
};

// A settings store in memory that several threads may use at once.
class LockedSettings final : public SettingsStore {
 public:
  DriverSettings Load() override {
    std::lock_guard<std::mutex> lock(mu_);
    return values_;
  }
  bool Save(const DriverSettings& s) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (refuse_) return false;
    values_ = s;
    return true;
  }
  void Set(const DriverSettings& s) {
    std::lock_guard<std::mutex> lock(mu_);
    values_ = s;
  }
  void Refuse(bool refuse) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_ = refuse;
  }
  BacklashSettings LoadBacklash() override {
    std::lock_guard<std::mutex> lock(mu_);
    return LimitBacklash(backlash_);
  }
  bool SaveBacklash(const BacklashSettings& b) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (refuse_) return false;
    backlash_ = b;
    return true;
  }

 private:
  std::mutex mu_;
  DriverSettings values_;
  BacklashSettings backlash_;
  bool refuse_ = false;
};

// Records every event; waits are bounded in real time.
class EventLog {
 public:
  void Attach(device::FocuserDevice& device) {
    device.AddListener([this](const device::Event& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
      changed_.notify_all();
    });
  }
  // The `n`th event of `kind` (1-based), once it has come.
  bool WaitFor(device::EventKind kind, size_t n = 1, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return CountLocked(kind) >= n; });
  }
  size_t Count(device::EventKind kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(kind);
  }
  std::vector<device::Event> Of(device::EventKind kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<device::Event> out;
    for (const auto& e : events_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

 private:
  size_t CountLocked(device::EventKind kind) const {
    size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind ? 1 : 0;
    return n;
  }
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<device::Event> events_;
};

// Forwards to another channel. While held, a one-byte read after a move
// command (a poll of the move) waits until Release.
class Gate {
 public:
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  // Holds only the polls after this move command ("FI0100").
  void HoldAfter(const std::string& command) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
    only_ = command;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    only_.clear();
    changed_.notify_all();
  }
  // Holds every port open (a connect's first step) until ReleaseOpens.
  void HoldOpens() {
    std::lock_guard<std::mutex> lock(mu_);
    opensHeld_ = true;
  }
  void ReleaseOpens() {
    std::lock_guard<std::mutex> lock(mu_);
    opensHeld_ = false;
    changed_.notify_all();
  }
  // Until `n` opens have been asked for (held or not).
  bool WaitOpens(int n, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return opens_ >= n; });
  }
  int Opens() {
    std::lock_guard<std::mutex> lock(mu_);
    return opens_;
  }
  // Until `n` writes of exactly `bytes` ("FPOSRO") have gone through: what a
  // device thread has begun on the line, seen without touching the line.
  bool WaitWritten(const std::string& bytes, int n, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      int seen = 0;
      for (const std::string& w : written_) seen += w == bytes ? 1 : 0;
      return seen >= n;
    });
  }
  // Until a poll waits at the gate.
  bool WaitBlocked(int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return blocked_; });
  }

  ChannelFactory Wrap(ChannelFactory inner) {
    return [this, inner]() -> std::unique_ptr<SerialChannel> {
      return std::make_unique<Channel>(*this, inner());
    };
  }

 private:
  class Channel final : public SerialChannel {
   public:
    Channel(Gate& gate, std::unique_ptr<SerialChannel> inner)
        : gate_(gate), inner_(std::move(inner)) {}
    bool Open(const char* name, uint32_t baud, int parity) override {
      gate_.Opening();
      return inner_->Open(name, baud, parity);
    }
    void Close() override { inner_->Close(); }
    bool Write(const void* buffer, uint32_t count) override {
      const char* bytes = static_cast<const char*>(buffer);
      afterMove_ = count >= 2 && bytes[0] == 'F' && (bytes[1] == 'I' || bytes[1] == 'O');
      if (afterMove_) lastMove_.assign(bytes, count);
      gate_.Wrote(std::string(bytes, count));
      return inner_->Write(buffer, count);
    }
    bool Read(void* buffer, uint32_t count) override {
      if (count == 1 && afterMove_) gate_.Pass(lastMove_);
      return inner_->Read(buffer, count);
    }
    void Purge() override { inner_->Purge(); }

   private:
    Gate& gate_;
    std::unique_ptr<SerialChannel> inner_;
    bool afterMove_ = false;
    std::string lastMove_;
  };

  void Opening() {
    std::unique_lock<std::mutex> lock(mu_);
    ++opens_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !opensHeld_; });
  }

  void Wrote(std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    written_.push_back(std::move(bytes));
    changed_.notify_all();
  }

  void Pass(const std::string& move) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!held_ || (!only_.empty() && only_ != move)) return;
    blocked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    blocked_ = false;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool blocked_ = false;
  std::string only_;
  bool opensHeld_ = false;
  int opens_ = 0;
  std::vector<std::string> written_;
};

}  // namespace device_test
