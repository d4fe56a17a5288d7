// Losing the line and linking again by itself, on the scripted line: what
// shows the loss, what every member answers meanwhile, the back-off, and what
// comes back (position, compensation) once the line does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/focuser_device.h"
#include "device/link_keeper.h"
#include "tests/device/device_test_support.h"
#include "tests/driver/scripted_channel.h"

namespace {

using device_test::P;

using device::ErrorCode;
using device::EventKind;
using device::FocuserDevice;
using device::LinkStatus;
using device::LogLevel;
using device::Result;
using device_test::EventLog;
using device_test::FastWaitClock;
using device_test::LockedSettings;

TEST(ReconnectDelay, OneSecondDoublingToTen) {
  const std::vector<std::pair<int, int>> cases = {{1, 1000},  {2, 2000},  {3, 4000},   {4, 8000},
                                                  {5, 10000}, {6, 10000}, {100, 10000}};
  for (const auto& c : cases)
    EXPECT_EQ(c.second, device::ReconnectDelay(c.first).count()) << "after " << c.first;
}

// A scripted line whose far end can hang up (reads fail at once, writes
// fail) and whose device node can vanish (opens fail, the identity is 0).
class Plug {
 public:
  explicit Plug(ChannelFactory inner) : inner_(std::move(inner)) {}
  ChannelFactory Factory() {
    return [this]() -> std::unique_ptr<SerialChannel> {
      return std::make_unique<Channel>(*this, inner_());
    };
  }
  // The line dies at once, or after the next move command.
  void HangUp() { dead_ = true; }
  void HangUpAfterMove() { dieAfterMove_ = true; }
  void Pull() {
    dead_ = true;
    present_ = false;
  }
  void PlugIn() {
    present_ = true;
    dead_ = false;
  }
  uint64_t Identity() const { return present_ ? identity_.load() : 0; }
  // Another adapter on the same port: the line itself stays alive.
  void Replace() { identity_ = 8; }
  int Opens() const { return opens_; }
  int DeadReads() const { return deadReads_; }

 private:
  class Channel final : public SerialChannel {
   public:
    Channel(Plug& plug, std::unique_ptr<SerialChannel> inner)
        : plug_(plug), inner_(std::move(inner)) {}
    bool Open(const char* name, uint32_t baud, int parity) override {
      ++plug_.opens_;
      if (!plug_.present_) return false;
      dead_ = plug_.dead_;
      return inner_->Open(name, baud, parity);
    }
    void Close() override { inner_->Close(); }
    bool Write(const void* buffer, uint32_t count) override {
      if (Dead()) return false;
      const char* bytes = static_cast<const char*>(buffer);
      if (plug_.dieAfterMove_ && count >= 2 && bytes[0] == 'F' &&
          (bytes[1] == 'I' || bytes[1] == 'O')) {
        plug_.dieAfterMove_ = false;
        plug_.dead_ = true;
      }
      return inner_->Write(buffer, count);
    }
    bool Read(void* buffer, uint32_t count) override {
      if (Dead()) {
        ++plug_.deadReads_;
        return false;
      }
      return inner_->Read(buffer, count);
    }
    void Purge() override { inner_->Purge(); }

   private:
    // A channel opened on a dead line stays dead; one opened before the
    // hang-up dies with it.
    bool Dead() const { return dead_ || plug_.dead_; }
    Plug& plug_;
    std::unique_ptr<SerialChannel> inner_;
    bool dead_ = false;
  };

  ChannelFactory inner_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> dieAfterMove_{false};
  std::atomic<bool> present_{true};
  std::atomic<uint64_t> identity_{7};
  std::atomic<int> opens_{0};
  std::atomic<int> deadReads_{0};
};

struct Rig {
  FakeClock clock;
  ScriptedLine line{clock};
  Plug plug{line.Factory()};
  LockedSettings settings;
  FastWaitClock waitClock{100};
  EventLog events;
  std::mutex logMu;
  std::vector<std::string> logs;
  std::unique_ptr<FocuserDevice> device;

  explicit Rig(bool probe = false, device::WaitClock* wait = nullptr) {
    DriverSettings s;
    s.probeAttached = probe ? 1 : 0;
    settings.Set(s);
    device::Options options;
    options.channels = plug.Factory();
    options.settings = &settings;
    options.settingsRoot = "/nonexistent/halvorin-device-test";
    options.clock = &clock;
    options.waitClock = wait != nullptr ? wait : &waitClock;
    options.portIdentity = [this] { return plug.Identity(); };
    options.log = [this](LogLevel, const std::string& text) {
      std::lock_guard<std::mutex> lock(logMu);
      logs.push_back(text);
    };
    device = std::make_unique<FocuserDevice>(options);
    events.Attach(*device);
  }
  void Connect(int position) {
    line.Always("FMMODE", "!");
    line.Always("FTMPRO", "T=+10.00\r");
    line.Always("FAMODE", "A");
    line.Reply("FPOSRO", {P(position)});
    const Result r = device->Connect();
    ASSERT_TRUE(r.ok()) << r.message;
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(logMu);
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Every member that needs the link, answered without the line.
  void ExpectOutageAnswers(const char* when) {
    bool b = false;
    int32_t p = 0;
    double t = 0;
    device::State state;
    const std::vector<std::pair<const char*, Result>> cases = {
        {"Position", device->Position(&p)},       {"IsMoving", device->IsMoving(&b)},
        {"TempComp", device->TempComp(&b)},       {"SetTempComp", device->SetTempComp(true)},
        {"Temperature", device->Temperature(&t)}, {"Move", device->Move(100)},
        {"GetState", device->GetState(&state)},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(ErrorCode::kNotConnected, c.second.code) << when << ": " << c.first;
      EXPECT_EQ(device::msg::kLinkLost, c.second.message) << when << ": " << c.first;
    }
    EXPECT_FALSE(device->Connected()) << when;
    EXPECT_EQ(LinkStatus::kReconnecting, device->Status()) << when;
  }
};

TEST(Reconnect, IdleAdapterPulledIsSeenByTheWatchAndTheLinkComesBack) {
  Rig rig;
  rig.Connect(1000);
  rig.plug.Pull();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kLinkLost)) << "noticed without a client call";
  EXPECT_EQ("the serial device is gone", rig.events.Of(EventKind::kLinkLost)[0].message);
  rig.ExpectOutageAnswers("while the device is gone");
  const int opens = rig.plug.Opens();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 10 s on the keeper's clock
  EXPECT_EQ(opens, rig.plug.Opens()) << "no open while the device is absent";

  rig.line.Reply("FPOSRO", {P(1234)});
  rig.plug.PlugIn();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kReconnected));
  EXPECT_EQ(1234, rig.events.Of(EventKind::kReconnected)[0].position.value_or(-1));
  EXPECT_TRUE(rig.device->Connected());
  EXPECT_EQ(LinkStatus::kConnected, rig.device->Status());
  int32_t p = 0;
  ASSERT_TRUE(rig.device->Position(&p).ok());
  EXPECT_EQ(1234, p) << "read again after the link";
  bool moving = true;
  ASSERT_TRUE(rig.device->IsMoving(&moving).ok()) << "no move was cut short";
  EXPECT_FALSE(moving);
  EXPECT_TRUE(rig.Logged("The serial line was lost (the serial device is gone); reconnecting"));
  EXPECT_TRUE(rig.Logged("The serial device is back; linking"));
  EXPECT_TRUE(rig.Logged("Linked again at position 1234"));
  EXPECT_TRUE(rig.Logged("Reconnected"));
  EXPECT_EQ(0u, rig.events.Count(EventKind::kDisconnected)) << "the client never let go";
  std::vector<std::string> told;
  for (const auto& e : rig.device->NightLog()) told.push_back(e.event);
  EXPECT_EQ((std::vector<std::string>{"Connected", "Link lost: the serial device is gone",
                                      "Reconnected"}),
            told)
      << "the night log tells the outage";
}

TEST(Reconnect, HangUpDuringAMoveCutsItShortAndTheAttemptsBackOff) {
  Rig rig;
  rig.Connect(1000);
  rig.line.Reply("FPOSRO", {P(1000)});
  rig.plug.HangUpAfterMove();  // the node stays: attempts run at the back-off's pace
  ASSERT_TRUE(rig.device->Move(2000).ok());
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kLinkLost));
  EXPECT_EQ("the line hung up", rig.events.Of(EventKind::kLinkLost)[0].message);
  rig.ExpectOutageAnswers("after the hang-up");
  // 30 s on the keeper's clock: attempts at 0, 1, 3, 7, 15 and 25 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* next :
       {"next in 1 s", "next in 2 s", "next in 4 s", "next in 8 s", "next in 10 s"})
    EXPECT_TRUE(rig.Logged(next)) << next;
  EXPECT_LE(rig.plug.DeadReads(), 1 + 10 * 8) << "a handshake per attempt, nothing in a spin";
  EXPECT_GE(rig.plug.DeadReads(), 1 + 10 * 4);

  rig.line.Reply("FPOSRO", {P(1800)});
  rig.plug.PlugIn();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kReconnected, 1, 10000));
  bool moving = true;
  const Result r = rig.device->IsMoving(&moving);
  EXPECT_EQ(ErrorCode::kDriverError, r.code)
      << "the cut-short move is not taken for one that ended";
  EXPECT_EQ(device::msg::kMoveInterrupted, r.message);
  EXPECT_EQ(0u, rig.events.Count(EventKind::kMoveEnded));
  int32_t p = 0;
  ASSERT_TRUE(rig.device->Position(&p).ok());
  EXPECT_EQ(1800, p) << "where the focuser stopped, as read after the link";

  rig.line.Reply("FPOSRO", {P(1800), P(2000)});
  rig.line.Reply("FO0200", {"*"});
  ASSERT_TRUE(rig.device->Move(2000).ok()) << "a new move clears it";
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded));
  ASSERT_TRUE(rig.device->IsMoving(&moving).ok());
  EXPECT_FALSE(moving);
}

// Disconnected during the outage that cut a move short: the next connect
// still says the move did not end where it was asked to.
TEST(Reconnect, AMoveCutShortByTheOutageIsToldAfterADisconnectToo) {
  Rig rig;
  rig.Connect(1000);
  rig.line.Reply("FPOSRO", {P(1000)});
  rig.plug.HangUpAfterMove();
  ASSERT_TRUE(rig.device->Move(2000).ok());
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kLinkLost));
  ASSERT_TRUE(rig.device->Disconnect().ok());
  rig.line.Reply("FPOSRO", {P(1800)});
  rig.plug.PlugIn();
  ASSERT_TRUE(rig.device->Connect().ok());
  bool moving = false;
  const Result r = rig.device->IsMoving(&moving);
  EXPECT_EQ(ErrorCode::kDriverError, r.code);
  EXPECT_EQ("The move to 2000 was cut short when the focuser was disconnected; it stands at 1800",
            r.message);
}

// The keeper's clock standing still: the back-off never ends, while the
// keeper still looks at the port between its waits.
class StillWaitClock final : public device::WaitClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::steady_clock::time_point,
                 const std::function<bool()>& done) override {
    return cv.wait_for(lock, std::chrono::milliseconds(1), done);
  }

 private:
  const std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// Another adapter at the port after a failed attempt (out and in again
// between two looks) is tried at once, not at the end of the back-off.
TEST(Reconnect, AnotherDeviceAtThePortIsTriedAtOnce) {
  StillWaitClock still;
  Rig rig(false, &still);
  rig.Connect(1000);
  rig.plug.HangUp();
  ASSERT_TRUE(rig.device->Move(2000).ok());  // the move's command finds the line dead
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kLinkLost));
  for (int i = 0; i < 2000 && !rig.Logged("Reconnect attempt 1 failed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(rig.Logged("Reconnect attempt 1 failed")) << "the first attempt, on the dead line";
  rig.line.Reply("FPOSRO", {P(1200)});
  rig.plug.Replace();
  rig.plug.PlugIn();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kReconnected)) << "the back-off never ends here";
  EXPECT_TRUE(rig.Logged("Another serial device is at the port; linking"));
}

TEST(Reconnect, CompensationIsSwitchedOnAgain) {
  Rig rig(/*probe=*/true);
  rig.Connect(1000);
  ASSERT_TRUE(rig.device->SetTempComp(true).ok());
  rig.plug.Pull();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kLinkLost));
  EXPECT_TRUE(rig.events.Of(EventKind::kLinkLost)[0].on) << "it was on when the line went";
  rig.line.Reply("FPOSRO", {P(1030)});
  const size_t before = rig.line.Writes().size();
  rig.plug.PlugIn();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kReconnected));
  bool on = false;
  ASSERT_TRUE(rig.device->TempComp(&on).ok());
  EXPECT_TRUE(on);
  EXPECT_TRUE(rig.events.Of(EventKind::kReconnected)[0].on);
  EXPECT_TRUE(rig.Logged("Compensation switched on again"));
  const auto periods = rig.device->CompensationPeriods();
  ASSERT_EQ(2u, periods.size()) << "ended by the loss, begun again after it";
  EXPECT_TRUE(periods[0].end.has_value());
  EXPECT_FALSE(periods[0].stepsPerDegree.has_value()) << "no readings when the line went";
  EXPECT_EQ(1030, periods[1].startPosition.value_or(-1));
  EXPECT_FALSE(periods[1].end.has_value());
  rig.device.reset();
  const auto w = rig.line.Writes();
  const std::vector<std::string> after(w.begin() + static_cast<std::ptrdiff_t>(before), w.end());
  const std::vector<std::string> expected = {"FMMODE", "FPOSRO", "FTMPRO", "FAMODE"};
  ASSERT_GE(after.size(), expected.size());
  EXPECT_EQ(expected, std::vector<std::string>(after.begin(), after.begin() + 4))
      << "link, position, a reading, compensation on";
}

TEST(Reconnect, DisconnectEndsTheRetrying) {
  Rig rig;
  rig.Connect(1000);
  rig.plug.Pull();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kLinkLost));
  ASSERT_TRUE(rig.device->Disconnect().ok());
  EXPECT_EQ(LinkStatus::kDisconnected, rig.device->Status());
  int32_t p = 0;
  EXPECT_EQ(device::msg::kNotConnected, rig.device->Position(&p).message)
      << "no longer an outage: the client let go";
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kDisconnected));
  const int opens = rig.plug.Opens();
  rig.plug.PlugIn();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // 20 s on the keeper's clock
  EXPECT_EQ(opens, rig.plug.Opens()) << "no attempt after Disconnect";
  EXPECT_EQ(0u, rig.events.Count(EventKind::kReconnected));
}

TEST(Reconnect, ConnectDuringTheOutageTriesAtOnce) {
  Rig rig;
  rig.Connect(1000);
  rig.plug.Pull();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kLinkLost));
  const Result r = rig.device->Connect();
  EXPECT_EQ(ErrorCode::kDriverError, r.code);
  EXPECT_EQ("Could not open port //./COM1", r.message);
  EXPECT_EQ(LinkStatus::kReconnecting, rig.device->Status()) << "still trying";
  rig.line.Reply("FPOSRO", {P(900)});
  rig.plug.PlugIn();
  // Whichever comes first, the keeper or this call, links; the other finds it up.
  EXPECT_TRUE(rig.device->Connect().ok());
  EXPECT_TRUE(rig.device->Connected());
}

}  // namespace

namespace {

// The keeper's clock, 100 times faster, that can hold the monitor as it
// wakes: while held, a pause between polls (the only wait this short)
// returns only at Release.
class WakeHoldingClock final : public device::WaitClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return fast_.Now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::steady_clock::time_point until,
                 const std::function<bool()>& done) override {
    const bool pause = until - Now() <= std::chrono::milliseconds(104);
    const bool ended = fast_.WaitUntil(lock, cv, until, done);
    if (!pause) return ended;
    lock.unlock();
    {
      std::unique_lock<std::mutex> hold(mu_);
      changed_.wait(hold, [this] { return !holding_; });
    }
    lock.lock();
    return ended;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }

 private:
  FastWaitClock fast_{100};
  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
};

// The keeper sees the adapter replaced while the monitor pauses between
// polls, and links again before the monitor has woken: the monitor must not
// poll the new link for the cut-short move and call it ended.
TEST(Reconnect, AMonitorStillWakingNeverTakesTheNewLinkForItsMove) {
  WakeHoldingClock wait;
  Rig rig(false, &wait);
  rig.Connect(1000);
  rig.line.Reply("FPOSRO", {P(1000)});
  rig.line.Reply("FO1000", {std::string(100000, 'x')});  // no "*": still moving
  ASSERT_TRUE(rig.device->Move(2000).ok());
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveStarted));
  wait.Hold();
  rig.line.Reply("FPOSRO", {P(1800)});
  rig.plug.Replace();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kReconnected)) << "linked again meanwhile";
  wait.Release();
  rig.device.reset();  // the monitor has done whatever it does
  EXPECT_EQ(0u, rig.events.Count(EventKind::kMoveEnded)) << "the cut-short move never ended";
  std::vector<std::string> told;
  for (const auto& e : rig.events.Of(EventKind::kLinkLost)) told.push_back(e.message);
  EXPECT_EQ(std::vector<std::string>{"the serial device was replaced"}, told);
}

}  // namespace
