// The device layer's rules on a scripted line and a fake clock. The device's
// threads touch the line and the clock only under its line lock; the test
// reads them when the device is held at the gate or has been destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/focuser_device.h"
#include "tests/device/device_test_support.h"
#include "tests/driver/scripted_channel.h"

namespace {

using device_test::P;

using device::ErrorCode;
using device::EventKind;
using device::FocuserDevice;
using device::LogLevel;
using device::Result;
using device_test::EventLog;
using device_test::Gate;
using device_test::LockedSettings;

// One device on one scripted line, made afresh for each case.
struct Rig {
  // Members are destroyed in reverse order, so the device at the end goes first and joins its
  // threads while the clock, line, settings, gate, events and log they may use are still alive. A
  // new member that the device uses belongs above `device`.
  FakeClock clock;
  ScriptedLine line{clock};
  LockedSettings settings;
  Gate gate;
  EventLog events;
  // Guards `logs`, which the device's log callback writes and Logged reads, possibly on different
  // threads.
  std::mutex logMu;
  std::vector<std::pair<LogLevel, std::string>> logs;
  std::unique_ptr<FocuserDevice> device;

  explicit Rig(DriverSettings values = {}) {
    settings.Set(values);
    device::Options options;
    // The gate stands between the device and the scripted line, so a case can stop the device
    // while it opens a channel or in the middle of an exchange.
    options.channels = gate.Wrap(line.Factory());
    options.settings = &settings;
    options.settingsRoot = "/nonexistent/halvorin-device-test";
    options.clock = &clock;
    options.log = [this](LogLevel level, const std::string& text) {
      std::lock_guard<std::mutex> lock(logMu);
      logs.emplace_back(level, text);
    };
    device = std::make_unique<FocuserDevice>(options);
    // Attached before anything connects, so the events of the first connect are recorded too.
    events.Attach(*device);
  }

  // Linked at the first handshake, standing at `position`, with a probe
  // reading `temperature` when one is configured.
  void Connect(int position = 1000, const std::string& temperature = "T=+12.50\r") {
    // Answered every time, unlike the queued replies below: a later reconnect, or the pause of
    // compensation, sends FMMODE again and needs its "!".
    line.Always("FMMODE", "!");
    line.Reply("FPOSRO", {P(position)});
    // Without a probe the device does not send FTMPRO at connect, and this reply simply goes
    // unused.
    line.Reply("FTMPRO", {temperature});
    const Result r = device->Connect();
    // A fatal assertion leaves only this helper, not the case that called it. StartHeldMove has
    // the same limit, which is why its callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(r.ok()) << r.message;
  }

  // A move under way: its command sent and its first poll held at the gate
  // until Release, so what the test asks now the device answers mid-move.
  void StartHeldMove(int32_t target) {
    // The hold has to come before Move; otherwise the device could poll, or even finish the move,
    // before the test gets to look.
    gate.Hold();
    ASSERT_TRUE(device->Move(target).ok()) << target;
    ASSERT_TRUE(gate.WaitBlocked());
  }

  // Joins the device's threads, so the line can be read.
  std::vector<std::string> WritesAfterDestroy() {
    // Leaves `device` null, so a case must put its questions to the device before calling this.
    device.reset();
    return line.Writes();
  }

  // Picks out FI (position goes down) and FO (position goes up); the digits are the distance, not
  // the target. It reads the line without joining the device's threads, so callers reset the
  // device first.
  std::vector<std::string> MoveCommands() const {
    std::vector<std::string> moves;
    for (const std::string& w : line.Writes())
      if (w.rfind("FI", 0) == 0 || w.rfind("FO", 0) == 0) moves.push_back(w);
    return moves;
  }

  bool Logged(LogLevel level, const std::string& part) {
    std::lock_guard<std::mutex> lock(logMu);
    return std::any_of(logs.begin(), logs.end(), [&](const auto& l) {
      return l.first == level && l.second.find(part) != std::string::npos;
    });
  }
};

// Default settings plus a temperature probe, without which temperature and compensation are
// refused.
DriverSettings WithProbe() {
  DriverSettings s;
  s.probeAttached = 1;
  return s;
}

// Position of `what` in `writes` at or after `from`; npos when absent.
size_t Find(const std::vector<std::string>& writes, const std::string& what, size_t from = 0) {
  // Passing npos as `from` skips the loop and gives npos back. Searches can therefore be chained,
  // and one missing command makes every later result npos, so checking the last is enough.
  for (size_t i = from; i < writes.size(); ++i)
    if (writes[i] == what) return i;
  return std::string::npos;
}

TEST(DeviceLink, EveryMemberNeedingTheLinkAnswersNotConnected) {
  Rig rig(WithProbe());
  bool b = false;
  int32_t p = 0;
  double t = 0;
  device::State state;
  // The calls are made here, while the list is built and the device has no link; the loop below
  // only compares the results.
  const std::vector<std::pair<const char*, Result>> cases = {
      {"Position", rig.device->Position(&p)},
      {"IsMoving", rig.device->IsMoving(&b)},
      {"TempComp", rig.device->TempComp(&b)},
      {"SetTempComp on", rig.device->SetTempComp(true)},
      {"SetTempComp off", rig.device->SetTempComp(false)},
      {"Temperature", rig.device->Temperature(&t)},
      {"Move", rig.device->Move(100)},
      {"GetState", rig.device->GetState(&state)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorCode::kNotConnected, c.second.code) << c.first;
    EXPECT_EQ(device::msg::kNotConnected, c.second.message) << c.first;
  }
  // Halt gives the same refusal with or without a link, so it stands apart from the list above.
  EXPECT_EQ(ErrorCode::kNotImplemented, rig.device->Halt().code);
  EXPECT_EQ(7000, rig.device->MaxStep()) << "limits need no link";
  EXPECT_TRUE(rig.device->TempCompAvailable()) << "from the settings while unlinked";
  EXPECT_TRUE(rig.line.Writes().empty()) << "nothing reaches the line";
}

TEST(DeviceLink, FailedConnectKeepsTheDriversMessage) {
  struct Case {
    const char* name;
    bool openSucceeds;
    const char* message;
  };
  const Case cases[] = {
      {"port will not open", false, "Could not open port //./COM3"},
      {"focuser silent", true, "Focuser did not respond"},
  };
  for (const Case& c : cases) {
    DriverSettings s;
    // The index counts from 0 and port names from 1, so index 2 must show up as COM3 in the
    // message.
    s.portIndex = 2;
    Rig rig(s);
    // In the silent case the port opens, but no reply to FMMODE has been scripted, so the
    // handshake is what fails.
    rig.line.openSucceeds = c.openSucceeds;
    const Result r = rig.device->Connect();
    EXPECT_EQ(ErrorCode::kDriverError, r.code) << c.name;
    EXPECT_EQ(c.message, r.message) << c.name;
    EXPECT_EQ(c.message, rig.device->LastConnectError()) << c.name;
    EXPECT_FALSE(rig.device->Connected()) << c.name;
    ASSERT_TRUE(rig.events.WaitFor(EventKind::kConnectFailed)) << c.name;
    EXPECT_EQ(c.message, rig.events.Of(EventKind::kConnectFailed)[0].message) << c.name;

    // A later connect that works clears the message.
    rig.line.openSucceeds = true;
    // Scripts the handshake and the position that were absent before, so the same device can now
    // link.
    rig.Connect();
    EXPECT_EQ("", rig.device->LastConnectError()) << c.name;
  }
}

TEST(DeviceLink, ConnectReadsPositionAndTemperatureOnce) {
  Rig rig(WithProbe());
  rig.Connect(1234, "T=+12.50\r");
  // Position and GetState are answered from what connect read: the write list at the end holds a
  // single FPOSRO and a single FTMPRO.
  int32_t p = 0;
  ASSERT_TRUE(rig.device->Position(&p).ok());
  EXPECT_EQ(1234, p);
  device::State state;
  ASSERT_TRUE(rig.device->GetState(&state).ok());
  EXPECT_EQ(1234, state.position.value_or(-1));
  EXPECT_DOUBLE_EQ(12.5, state.temperature.value_or(-1));
  const auto history = rig.device->History();
  ASSERT_EQ(1u, history.size());
  EXPECT_EQ(1234, history[0].position.value_or(-1));
  const auto writes = rig.WritesAfterDestroy();
  // FFMODE is the unlink, sent as the device is destroyed.
  EXPECT_EQ((std::vector<std::string>{"FMMODE", "FPOSRO", "FTMPRO", "FFMODE"}), writes);
}

// However many connects are asked for, one runs and one waits behind it; a
// disconnect or the device's end drops the one waiting, so nothing queues.
TEST(DeviceLink, ConnectsAskedOverAndOverRunOnceAndAStopOrDisconnectDropsTheRest) {
  enum class End { kDestroyed, kDisconnect, kDisconnectAsync };
  for (const End end : {End::kDestroyed, End::kDisconnect, End::kDisconnectAsync}) {
    Rig rig;
    rig.line.Always("FMMODE", "!");
    // Two positions, though only one should be read. With the second on hand, a connect that
    // wrongly survived would link and show itself in the writes and the event counts.
    rig.line.Reply("FPOSRO", {P(1000), P(1000)});
    rig.gate.HoldOpens();
    rig.device->ConnectAsync();
    // Until the first connect is known to be held in its open, the calls below could not be said
    // to wait behind it.
    ASSERT_TRUE(rig.gate.WaitOpens(1)) << "the first connect is under way";
    for (int i = 0; i < 1000; ++i) rig.device->ConnectAsync();
    EXPECT_TRUE(rig.device->Connecting());
    // On its own thread because destroying or disconnecting may have to wait for the held connect,
    // and this thread is the one that lets it go.
    std::thread ending([&] {
      if (end == End::kDestroyed) {
        rig.device.reset();
      } else if (end == End::kDisconnect) {
        EXPECT_TRUE(rig.device->Disconnect().ok());
      } else {
        rig.device->DisconnectAsync();
      }
    });
    // DisconnectAsync has to return while the open is still held, so it is joined before the
    // release. The other two may wait for the connect and are joined after it; joining them sooner
    // could hang the test.
    if (end == End::kDisconnectAsync) ending.join();
    rig.gate.ReleaseOpens();
    if (end != End::kDisconnectAsync) ending.join();
    if (rig.device) {
      // Polls for at most about 10 seconds (2000 times 5 ms), since DisconnectAsync returns before
      // its work is done.
      for (int i = 0; i < 2000 && rig.device->Connecting(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_FALSE(rig.device->Connecting());
      EXPECT_FALSE(rig.device->Connected()) << "no connect waited behind the disconnect";
    }
    const auto writes = rig.WritesAfterDestroy();
    EXPECT_EQ((std::vector<std::string>{"FMMODE", "FPOSRO", "FFMODE"}), writes)
        << "the connect under way linked, and was unlinked";
    EXPECT_EQ(1, rig.gate.Opens()) << "the 1,000 connects behind it never ran";
    EXPECT_EQ(1u, rig.events.Count(EventKind::kConnected));
    EXPECT_EQ(1u, rig.events.Count(EventKind::kDisconnected))
        << "told before the destructor returns";
    // The one channel that was opened has been let go again, whichever way the link ended.
    EXPECT_EQ(0, rig.line.liveChannels);
  }
}

TEST(DeviceLink, ConnectsAskedDuringAFailingOneMakeOneMoreAttempt) {
  Rig rig;
  rig.line.openSucceeds = false;
  rig.gate.HoldOpens();
  rig.device->ConnectAsync();
  ASSERT_TRUE(rig.gate.WaitOpens(1));
  for (int i = 0; i < 50; ++i) rig.device->ConnectAsync();
  rig.gate.ReleaseOpens();
  // The second failure belongs to the single attempt that stands for all 50 requests made during
  // the first.
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kConnectFailed, 2));
  // Lets the device run out of work before it is destroyed. Destruction drops a waiting connect,
  // so resetting at once could hide a third attempt that should not exist.
  for (int i = 0; i < 2000 && rig.device->Connecting(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rig.device.reset();
  EXPECT_EQ(2, rig.gate.Opens()) << "the one under way, and one for all asked during it";
  EXPECT_EQ(2u, rig.events.Count(EventKind::kConnectFailed));
}

// Connect called from many threads at once (PUT connected=true from many
// clients) shares the attempts too, instead of one failing attempt each.
TEST(DeviceLink, ConnectsCalledAtOnceShareTheAttempts) {
  Rig rig;
  rig.line.openSucceeds = false;
  rig.gate.HoldOpens();
  rig.device->ConnectAsync();
  ASSERT_TRUE(rig.gate.WaitOpens(1));
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<Result> results(20);
  for (size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] {
      ++started;
      results[i] = rig.device->Connect();
    });
  }
  while (started < 20) std::this_thread::yield();
  // `started` shows only that the threads are running, not that they have entered Connect, so they
  // get a little real time to join the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into Connect
  rig.gate.ReleaseOpens();
  for (auto& t : callers) t.join();
  for (const Result& r : results) {
    EXPECT_EQ(ErrorCode::kDriverError, r.code);
    EXPECT_EQ("Could not open port //./COM1", r.message);
  }
  // With no sharing there would be 21 opens: the held one and one for each caller. The check is an
  // upper bound because the scheduler decides who arrives late.
  EXPECT_LE(rig.gate.Opens(), 3) << "the one under way, one for all 20 (and one for a late one)";
}

TEST(DeviceMove, TargetIsClampedIntoTheModelsTravel) {
  struct Case {
    int32_t model;
    int32_t target;
    const char* command;
    int32_t reached;
  };
  // Each case starts at 1000, and the target is clamped before the distance is taken: 99999
  // becomes 7000 on model 0, hence FO6000, and 10000 on model 1, hence FO9000. Taking the distance
  // first would overflow for INT32_MIN.
  const Case cases[] = {
      {0, -50, "FI1000", 0},     {0, 99999, "FO6000", 7000}, {1, 99999, "FO9000", 10000},
      {0, 2500, "FO1500", 2500}, {0, 7000, "FO6000", 7000},  {0, INT32_MIN, "FI1000", 0},
  };
  for (const Case& c : cases) {
    DriverSettings s;
    s.model = c.model;
    Rig rig(s);
    rig.Connect(1000);
    // The first position is read as the move starts, the second after it has ended.
    rig.line.Reply("FPOSRO", {P(1000), P(c.reached)});
    rig.line.Reply(c.command, {"*"});
    rig.gate.Hold();
    ASSERT_TRUE(rig.device->Move(c.target).ok()) << c.target;
    bool moving = false;
    ASSERT_TRUE(rig.device->IsMoving(&moving).ok());
    EXPECT_TRUE(moving) << "IsMoving is true as Move returns, target " << c.target;
    rig.gate.Release();
    ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded)) << c.target;
    EXPECT_EQ(c.reached, rig.events.Of(EventKind::kMoveEnded)[0].position.value_or(-1));
    // The start event carries the clamped target, not the number the caller passed.
    EXPECT_EQ(c.reached, rig.events.Of(EventKind::kMoveStarted)[0].position.value_or(-1));
    int32_t p = -1;
    ASSERT_TRUE(rig.device->Position(&p).ok());
    EXPECT_EQ(c.reached, p) << "the position right after the move ended";
    rig.device.reset();
    EXPECT_EQ(std::vector<std::string>{c.command}, rig.MoveCommands()) << c.target;
  }
}

TEST(DeviceMove, MovesAskedDuringAMoveQueueAndTheNewestWins) {
  Rig rig;
  rig.Connect(1000);
  // Read in turn before the first move, between the two moves and after the last. The second
  // distance is taken from 2000, so going to 4000 sends FO2000; the replaced 2500 would have sent
  // FO0500.
  rig.line.Reply("FPOSRO", {P(1000), P(2000), P(4000)});
  rig.line.Reply("FO1000", {"*"});
  rig.line.Reply("FO2000", {"*"});
  ASSERT_NO_FATAL_FAILURE(rig.StartHeldMove(2000));
  ASSERT_TRUE(rig.device->Move(2500).ok()) << "never refused while moving";
  ASSERT_TRUE(rig.device->Move(4000).ok());
  rig.gate.Release();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded));
  // The first reading came from the connect, the second follows the last move.
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kReading, 2)) << "the position read again";
  // Preset to the wrong answer, so a call that returned ok without writing its result would be
  // caught.
  bool moving = true;
  ASSERT_TRUE(rig.device->IsMoving(&moving).ok());
  EXPECT_FALSE(moving);
  std::vector<int32_t> started;
  for (const auto& e : rig.events.Of(EventKind::kMoveStarted)) started.push_back(*e.position);
  EXPECT_EQ((std::vector<int32_t>{2000, 4000}), started);
  EXPECT_EQ(1u, rig.events.Count(EventKind::kMoveEnded)) << "only the last move's end is told";
  int32_t p = 0;
  ASSERT_TRUE(rig.device->Position(&p).ok());
  EXPECT_EQ(4000, p);
  rig.device.reset();
  EXPECT_EQ((std::vector<std::string>{"FO1000", "FO2000"}), rig.MoveCommands());
}

TEST(DeviceMove, MissingStarFailsAfterTheDeadlineAndTheDeviceStaysUsable) {
  Rig rig;
  rig.Connect(1000);
  // One position for the move to start from, and no reply scripted for FO1000, so the "*" never
  // comes.
  rig.line.Reply("FPOSRO", {P(1000)});
  const uint32_t start = rig.clock.now;
  ASSERT_NO_FATAL_FAILURE(rig.StartHeldMove(2000));
  ASSERT_TRUE(rig.device->Move(3000).ok()) << "queued, then dropped by the failure";
  rig.gate.Release();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveFailed));
  EXPECT_EQ("Link fail", rig.events.Of(EventKind::kMoveFailed)[0].message);
  EXPECT_TRUE(rig.device->Connected());
  EXPECT_TRUE(rig.Logged(LogLevel::kWarning, "Link fail"));

  // Wait for the monitor to let go before reading the clock and the line.
  ASSERT_TRUE(rig.device->Disconnect().ok());
  // The driver's waiting advances the fake clock, so 35 seconds pass here without the test taking
  // that long.
  EXPECT_GE(rig.clock.now - start, 35000u) << "the driver's deadline, on the fake clock";
  EXPECT_EQ(1u, rig.events.Count(EventKind::kMoveStarted)) << "the queued move is dropped";

  // A new link reads its position at connect, again as its first move starts, and once more after
  // the move: 1000, 1000, 2000.
  rig.line.Reply("FPOSRO", {P(1000), P(1000), P(2000)});
  rig.line.Reply("FO1000", {"*"});
  ASSERT_TRUE(rig.device->Connect().ok());
  ASSERT_TRUE(rig.device->Move(2000).ok());
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded));
  EXPECT_EQ(2000, rig.events.Of(EventKind::kMoveEnded)[0].position.value_or(-1));
}

// A move whose "*" never comes fails at the driver's deadline; a poller must
// see that, not a move that ended with the focuser somewhere else.
TEST(DeviceMove, FailedMoveIsAnsweredToPollersUntilClearedByTheRightCall) {
  struct Case {
    const char* name;
    bool positionClearedAtOnce;  // the position read after the failure works
    bool reconnect;              // else cleared by a new move
  };
  const Case cases[] = {
      {"cleared by the next move", false, false},
      {"cleared by a reconnect", false, true},
      {"position read again after the failure", true, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.Connect(1000);
    // The failing move reads 1000 and gets no "*"; then the position read
    // after it (three silent attempts, or 1700), then what clears the error:
    // a move that works, or a connect reading 1500.
    std::vector<std::string> positions = {P(1000)};
    if (c.positionClearedAtOnce) {
      positions.push_back(P(1700));
    } else {
      positions.insert(positions.end(), 3, "");
    }
    if (c.reconnect) {
      positions.push_back(P(1500));
    } else {
      positions.insert(positions.end(), {P(1000), P(2000)});
    }
    rig.line.Reply("FPOSRO", positions);
    // The failed move and the one that clears it both go from 1000 to 2000, so they send the same
    // command and take these replies in turn.
    rig.line.Reply("FO1000", {"", "*"});
    ASSERT_TRUE(rig.device->Move(2000).ok()) << c.name;
    ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveFailed)) << c.name;
    if (c.positionClearedAtOnce) {
      ASSERT_TRUE(rig.events.WaitFor(EventKind::kReading, 2)) << c.name;
    } else {
      // The read after the failure is under way (the connect's, the move's
      // and its three attempts): a move asked sooner would go first and take
      // the replies scripted for it.
      ASSERT_TRUE(rig.gate.WaitWritten("FPOSRO", 5)) << c.name;
    }

    bool moving = true;
    // Asking does not clear the failure: Position, asked next, still reports it unless a newer
    // reading exists. Even with that reading, IsMoving goes on answering with the error.
    const Result m = rig.device->IsMoving(&moving);
    EXPECT_EQ(ErrorCode::kDriverError, m.code) << c.name;
    EXPECT_EQ("Link fail", m.message) << c.name;
    int32_t p = -1;
    const Result r = rig.device->Position(&p);
    if (c.positionClearedAtOnce) {
      EXPECT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(1700, p) << c.name;
    } else {
      EXPECT_EQ(ErrorCode::kDriverError, r.code) << c.name;
      EXPECT_EQ("Link fail", r.message) << c.name;
      EXPECT_EQ(-1, p) << c.name << ": nothing written on failure";
    }
    device::State state;
    // GetState succeeds where IsMoving fails. It shows the failed move as not moving and leaves
    // the position empty unless it was read again.
    ASSERT_TRUE(rig.device->GetState(&state).ok()) << c.name;
    EXPECT_FALSE(state.isMoving) << c.name;
    EXPECT_EQ(c.positionClearedAtOnce, state.position.has_value()) << c.name;
    EXPECT_TRUE(rig.device->Connected()) << c.name;

    int32_t expected = 2000;
    if (c.reconnect) {
      ASSERT_TRUE(rig.device->Disconnect().ok()) << c.name;
      // With no link, the missing link is what gets reported, not the earlier move failure.
      EXPECT_EQ(ErrorCode::kNotConnected, rig.device->IsMoving(&moving).code) << c.name;
      ASSERT_TRUE(rig.device->Connect().ok()) << c.name;
      expected = 1500;
    } else {
      ASSERT_TRUE(rig.device->Move(2000).ok()) << c.name;
      ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded)) << c.name;
    }
    ASSERT_TRUE(rig.device->IsMoving(&moving).ok()) << c.name;
    EXPECT_FALSE(moving) << c.name;
    ASSERT_TRUE(rig.device->Position(&p).ok()) << c.name;
    EXPECT_EQ(expected, p) << c.name;
  }
}

TEST(DeviceMove, FocuserGoneAfterAFailedMoveLeavesTheDeviceDisconnected) {
  Rig rig;
  // Given once, so when the device tries the handshake again after the failed move it meets
  // silence and drops the link.
  rig.line.Reply("FMMODE", {"!"});  // the first handshake only
  rig.line.Reply("FPOSRO", {P(1000), P(1000)});
  ASSERT_TRUE(rig.device->Connect().ok());
  ASSERT_TRUE(rig.device->Move(2000).ok());
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kDisconnected));
  EXPECT_EQ("Focuser did not respond", rig.events.Of(EventKind::kDisconnected)[0].message);
  // The failed move is still told as its own event, besides the disconnect.
  EXPECT_EQ(1u, rig.events.Count(EventKind::kMoveFailed));
  EXPECT_FALSE(rig.device->Connected());
  bool moving = true;
  EXPECT_EQ(ErrorCode::kNotConnected, rig.device->IsMoving(&moving).code);
  rig.device.reset();  // joins the monitor that saw the link go
  EXPECT_EQ(0, rig.line.liveChannels);
}

TEST(DeviceCompensation, PausedAroundAMoveAndResumedWithAReading) {
  Rig rig(WithProbe());
  rig.Connect(1000, "T=+12.50\r");
  // Taken in order: 12.25 at switch on, 12.10 at the pause, 12.00 after the move. The 12.50 was
  // already used by the connect.
  rig.line.Reply("FTMPRO", {"T=+12.25\r", "T=+12.10\r", "T=+12.00\r"});
  rig.line.Always("FAMODE", "A");
  ASSERT_TRUE(rig.device->SetTempComp(true).ok());
  // Read at the pause (where compensation left it), by the move, after it.
  rig.line.Reply("FPOSRO", {P(1006), P(1006), P(2000)});
  // 2000 less 1006 is 994. Starting from the 1000 read at connect would send FO1000 and overshoot
  // by the 6 steps compensation had moved.
  rig.line.Reply("FO0994", {"*"});
  ASSERT_NO_FATAL_FAILURE(rig.StartHeldMove(2000));
  bool on = false;
  ASSERT_TRUE(rig.device->TempComp(&on).ok());
  EXPECT_TRUE(on) << "TempComp reads true during the move";
  double t = 0;
  ASSERT_TRUE(rig.device->Temperature(&t).ok());
  EXPECT_NEAR(12.10, t, 1e-5) << "the reading taken when compensation paused";
  rig.gate.Release();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded));
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kReading, 4))
      << "connect, switch on, the pause, after the move";
  ASSERT_TRUE(rig.device->TempComp(&on).ok());
  EXPECT_TRUE(on);
  ASSERT_TRUE(rig.device->Temperature(&t).ok());
  EXPECT_DOUBLE_EQ(12.0, t) << "compensating: the reading after the move, focuser not asked";
  // Only the switch on is told; the pause and the resume around a move are not changes the user
  // made.
  EXPECT_EQ(1u, rig.events.Count(EventKind::kTempCompChanged));
  const auto periods = rig.device->CompensationPeriods();
  ASSERT_EQ(2u, periods.size()) << "on until the pause, on again after the move";
  EXPECT_EQ(1006, periods[0].endPosition.value_or(-1));
  EXPECT_NEAR(12.10, periods[0].endTemperature.value_or(-1), 1e-5);
  // Position went from 1000 to 1006 while temperature went from 12.25 to 12.10, so 6 / -0.15 = -40
  // steps per degree.
  EXPECT_NEAR(-40.0, periods[0].stepsPerDegree.value_or(0), 0.01)
      << "6 steps out for 0.15 degrees of cooling";
  EXPECT_FALSE(periods[1].end.has_value()) << "still on";

  const auto w = rig.WritesAfterDestroy();
  const size_t on1 = Find(w, "FAMODE");
  // The search starts at the switch on, which skips the FMMODE of the connect. Each later search
  // starts at the one before it, so the chain proves the order, not just the presence.
  const size_t pause = Find(w, "FMMODE", on1);
  const size_t ends = Find(w, "FTMPRO", Find(w, "FPOSRO", pause));
  const size_t move = Find(w, "FO0994", ends);
  const size_t reread = Find(w, "FPOSRO", move);
  const size_t reading = Find(w, "FTMPRO", reread);
  const size_t resume = Find(w, "FAMODE", reading);
  EXPECT_NE(std::string::npos, resume)
      << "on, pause, its readings, move, position, temperature, on again";
  EXPECT_EQ(4, std::count(w.begin(), w.end(), "FTMPRO"))
      << "connect, switch on, the pause, after the move: no other temperature asked";
}

TEST(DeviceCompensation, QueuedMovesShareOnePause) {
  Rig rig(WithProbe());
  rig.Connect(1000);
  rig.line.Always("FTMPRO", "T=+12.00\r");
  rig.line.Always("FAMODE", "A");
  ASSERT_TRUE(rig.device->SetTempComp(true).ok());
  // Read at the pause, at the start of the first move, between the moves and after the last.
  rig.line.Reply("FPOSRO", {P(1000), P(1000), P(2000), P(4000)});
  rig.line.Reply("FO1000", {"*"});
  rig.line.Reply("FO2000", {"*"});
  ASSERT_NO_FATAL_FAILURE(rig.StartHeldMove(2000));
  ASSERT_TRUE(rig.device->Move(4000).ok());
  rig.gate.Release();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded));
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kReading, 4));
  const auto w = rig.WritesAfterDestroy();
  EXPECT_EQ(2, std::count(w.begin(), w.end(), "FMMODE")) << "the link, then one pause";
  EXPECT_EQ(2, std::count(w.begin(), w.end(), "FAMODE")) << "switched on, then one resume";
  // Searching from FO1000 skips the FAMODE of the switch on, so the one found is the resume.
  EXPECT_LT(Find(w, "FO2000"), Find(w, "FAMODE", Find(w, "FO1000")))
      << "resumed only after the last move";
}

TEST(DeviceCompensation, FailureToResumeShowsAsOff) {
  Rig rig(WithProbe());
  rig.Connect(1000);
  // One reading for the switch on and one for the pause.
  rig.line.Reply("FTMPRO", {"T=+12.25\r", "T=+12.00\r"});
  rig.line.Reply("FAMODE", {"A"});  // and silence after
  ASSERT_TRUE(rig.device->SetTempComp(true).ok());
  rig.line.Reply("FPOSRO", {P(1000), P(2000)});
  rig.line.Reply("FO1000", {"*"});
  ASSERT_TRUE(rig.device->Move(2000).ok());
  // The first change is the switch on, the second the failed resume, which must read as off.
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kTempCompChanged, 2));
  EXPECT_FALSE(rig.events.Of(EventKind::kTempCompChanged)[1].on);
  bool on = true;
  ASSERT_TRUE(rig.device->TempComp(&on).ok());
  EXPECT_FALSE(on);
  EXPECT_TRUE(rig.Logged(LogLevel::kWarning, "Link fail"));
}

TEST(DeviceCompensation, SwitchedDuringAMoveAppliesWhenItEnds) {
  Rig rig(WithProbe());
  rig.Connect(1000);
  // Compensation is off when this move starts, so there is no pause and no extra position read.
  rig.line.Reply("FPOSRO", {P(1000), P(2000)});
  rig.line.Reply("FO1000", {"*"});
  rig.line.Reply("FTMPRO", {"T=+11.00\r"});
  rig.line.Always("FAMODE", "A");
  ASSERT_NO_FATAL_FAILURE(rig.StartHeldMove(2000));
  ASSERT_TRUE(rig.device->SetTempComp(true).ok());
  bool on = false;
  ASSERT_TRUE(rig.device->TempComp(&on).ok());
  EXPECT_TRUE(on);
  // The line may be read here without joining the threads because the device is held at the gate.
  EXPECT_EQ(std::string::npos, Find(rig.line.Writes(), "FAMODE")) << "not while moving";
  rig.gate.Release();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kReading, 2));
  const auto w = rig.WritesAfterDestroy();
  const size_t move = Find(w, "FO1000");
  EXPECT_NE(std::string::npos, Find(w, "FAMODE", Find(w, "FTMPRO", move)))
      << "a reading, then compensation on, after the move";
}

TEST(DeviceTemperature, RulesForAskingAndThePlaceholder) {
  struct Case {
    const char* name;
    bool probe;
    const char* reply;  // to the FTMPRO after connect; null: none
    ErrorCode code;
    const char* message;
    double value;
  };
  const Case cases[] = {
      {"no probe", false, nullptr, ErrorCode::kNotImplemented, device::msg::kNoProbe, 0},
      {"a reading", true, "T=+21.50\r", ErrorCode::kOk, "", 21.5},
      {"below zero", true, "T=-03.25\r", ErrorCode::kOk, "", -3.25},
      {"the placeholder", true, "T=100.00\r", ErrorCode::kDriverError, device::msg::kNoReading, 0},
      {"silent probe", true, nullptr, ErrorCode::kDriverError, device::msg::kNoReading, 0},
      {"garbage", true, "XXXXXXXXX", ErrorCode::kDriverError, device::msg::kNoReading, 0},
  };
  for (const Case& c : cases) {
    DriverSettings s;
    s.probeAttached = c.probe ? 1 : 0;
    Rig rig(s);
    rig.Connect(1000, "T=+05.00\r");
    if (c.reply != nullptr) rig.line.Reply("FTMPRO", {c.reply});
    // A value no case expects, so a failed call that still wrote to it would show.
    double t = -1000;
    const Result r = rig.device->Temperature(&t);
    EXPECT_EQ(c.code, r.code) << c.name;
    EXPECT_EQ(c.message, r.message) << c.name;
    EXPECT_DOUBLE_EQ(r.ok() ? c.value : -1000, t) << c.name << ": nothing written on failure";
    device::State state;
    ASSERT_TRUE(rig.device->GetState(&state).ok());
    if (c.probe) {
      // A failed read leaves the last good temperature in the state, here the 5.00 from the
      // connect.
      EXPECT_DOUBLE_EQ(r.ok() ? c.value : 5.0, state.temperature.value_or(-1)) << c.name;
    } else {
      EXPECT_FALSE(state.temperature.has_value()) << c.name;
    }
    for (const auto& reading : rig.device->History())
      EXPECT_NE(100.0, reading.temperature.value_or(0)) << c.name;
  }
}

TEST(DeviceTemperature, CompensationNeedsAProbe) {
  Rig rig;
  rig.Connect();
  const Result on = rig.device->SetTempComp(true);
  EXPECT_EQ(ErrorCode::kNotImplemented, on.code);
  EXPECT_EQ(device::msg::kNoCompensation, on.message);
  // Switching off asks nothing of a probe, so it succeeds where switching on is refused.
  EXPECT_TRUE(rig.device->SetTempComp(false).ok());
}

TEST(DeviceHistory, SamplingKeepsABoundedHistoryAndPausesWhileCompensating) {
  FakeClock clock;
  ScriptedLine line{clock};
  LockedSettings settings;
  settings.Set(WithProbe());
  // Standing replies, since the number of samples taken depends on real time.
  line.Always("FMMODE", "!");
  line.Always("FPOSRO", P(1500));
  line.Always("FTMPRO", "T=+08.00\r");
  line.Always("FAMODE", "A");
  device::Options options;
  options.channels = line.Factory();
  options.settings = &settings;
  options.clock = &clock;
  options.sampleEvery = std::chrono::milliseconds(5);
  options.historyLimit = 3;
  options.logResolution = std::chrono::milliseconds(0);  // every sample kept
  // The log outlives the device, which calls it until it is gone.
  EventLog events;
  auto device = std::make_unique<FocuserDevice>(options);
  events.Attach(*device);
  ASSERT_TRUE(device->Connect().ok());
  // Five readings against a limit of three, so the history must have dropped some by now.
  ASSERT_TRUE(events.WaitFor(EventKind::kReading, 5)) << "connect's reading and samples";
  const auto history = device->History();
  ASSERT_EQ(3u, history.size()) << "the oldest dropped";
  EXPECT_EQ(1500, history.back().position.value_or(-1));
  EXPECT_DOUBLE_EQ(8.0, history.back().temperature.value_or(-1));

  ASSERT_TRUE(device->SetTempComp(true).ok());
  const auto last = device->History().back().time;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a dozen sampling periods
  EXPECT_EQ(last, device->History().back().time) << "nothing sampled while compensating";
  device.reset();
  const auto writes = line.Writes();
  // Everything before the switch on is ordinary sampling, so the look at the writes starts here.
  const auto on = std::find(writes.begin(), writes.end(), "FAMODE");
  ASSERT_NE(writes.end(), on);
  EXPECT_EQ(writes.end() - 1, std::find(on, writes.end(), "FFMODE")) << "nothing asked but unlink";
}

TEST(DeviceSettings, SavedThroughTheStoreOrRefused) {
  Rig rig;
  DriverSettings s;
  s.model = 1;
  s.portIndex = 40;
  ASSERT_TRUE(rig.device->SaveSettings(s).ok());
  // The store brought 40 down to 31, and the device shows the value as stored, not as passed in.
  EXPECT_EQ(31, rig.device->Settings().portIndex) << "the store's limits";
  EXPECT_EQ(10000, rig.device->MaxStep()) << "a new model's limits at once";
  rig.settings.Refuse(true);
  s.model = 0;
  const Result r = rig.device->SaveSettings(s);
  EXPECT_EQ(ErrorCode::kDriverError, r.code);
  // The refused save asked for model 0; the device must keep the model 1 that was last stored.
  EXPECT_EQ(1, rig.device->Settings().model) << "nothing changed";
}

}  // namespace
