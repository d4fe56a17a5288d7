// Backlash compensation on the scripted line: the legs a move makes on the
// wire, and that to the client it is one move.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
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
using device::Result;
using device_test::EventLog;
using device_test::Gate;
using device_test::LockedSettings;

// One device on a scripted line, with the gate between them. The device holds pointers to the
// settings and clock, and its listener writes into the event log, so `device` stays the last
// member: members are destroyed in reverse order, and it has to go before what it uses.
struct Rig {
  FakeClock clock;
  ScriptedLine line{clock};
  LockedSettings settings;
  Gate gate;
  EventLog events;
  std::unique_ptr<FocuserDevice> device;

  // The settings are filled in before the device is built, so it finds them there whenever it
  // first loads them. Attaching the event log comes before any connect, so no event of a test is
  // missed.
  Rig(BacklashSettings backlash, bool probe = false) {
    DriverSettings s;
    s.probeAttached = probe ? 1 : 0;
    settings.Set(s);
    settings.SaveBacklash(backlash);
    device::Options options;
    options.channels = gate.Wrap(line.Factory());
    options.settings = &settings;
    options.settingsRoot = "/nonexistent/halvorin-device-test";
    options.clock = &clock;
    device = std::make_unique<FocuserDevice>(options);
    events.Attach(*device);
  }
  // Queues a single position reply, which the connect uses up; a test queues the replies for its
  // moves afterwards. ASSERT_TRUE returns from this helper alone, so a failed connect is recorded
  // but does not end the calling test.
  void Connect(int position) {
    line.Always("FMMODE", "!");
    line.Always("FTMPRO", "T=+10.00\r");
    line.Reply("FPOSRO", {P(position)});
    const Result r = device->Connect();
    ASSERT_TRUE(r.ok()) << r.message;
  }
  // The move commands in the order written, picked by prefix: "FI0100" and "FO1100" stay, while
  // "FPOSRO", "FMMODE" and "FAMODE" drop out.
  std::vector<std::string> MoveCommands() const {
    std::vector<std::string> moves;
    for (const std::string& w : line.Writes())
      if (w.rfind("FI", 0) == 0 || w.rfind("FO", 0) == 0) moves.push_back(w);
    return moves;
  }
  // An event without a position comes out as -1, which no target here equals, so it fails the
  // comparison instead of vanishing from the list.
  std::vector<int32_t> Positions(EventKind kind) const {
    std::vector<int32_t> out;
    for (const auto& e : events.Of(kind)) out.push_back(e.position.value_or(-1));
    return out;
  }
};

TEST(Backlash, MovesOnTheWire) {
  struct Case {
    const char* name;
    BacklashSettings backlash;
    int from, target;
    std::vector<std::string> commands;  // each answered "*"
    std::vector<int> positions;         // read before each leg, then after the move
  };
  // A command carries a distance, not a target. With 100 steps and an inward approach, 1000 to
  // 2000 goes out 1100 to 2100, then in 100. A move already in the approach direction needs one
  // leg. In the clamped case 6950 + 100 would be 7050, so the first leg stops at 7000 and the way
  // back shrinks to 50.
  const Case cases[] = {
      {"off", {0, kApproachInward}, 1000, 2000, {"FO1000"}, {1000, 2000}},
      {"inward approach, moving out: past and back",
       {100, kApproachInward},
       1000,
       2000,
       {"FO1100", "FI0100"},
       {1000, 2100, 2000}},
      {"inward approach, moving in: straight",
       {100, kApproachInward},
       2000,
       1500,
       {"FI0500"},
       {2000, 1500}},
      {"outward approach, moving in: past and back",
       {250, kApproachOutward},
       2000,
       1000,
       {"FI1250", "FO0250"},
       {2000, 750, 1000}},
      {"overshoot clamped at the end of travel",
       {100, kApproachInward},
       1000,
       6950,
       {"FO6000", "FI0050"},
       {1000, 7000, 6950}},
  };
  for (const Case& c : cases) {
    Rig rig(c.backlash);
    rig.Connect(c.from);
    std::vector<std::string> positions;
    for (int p : c.positions) positions.push_back(P(p));
    // The starting position is queued again although the connect has read it, because the move
    // reads the position anew before its first leg.
    rig.line.Reply("FPOSRO", positions);
    for (const std::string& command : c.commands) rig.line.Reply(command, {"*"});
    ASSERT_TRUE(rig.device->Move(c.target).ok()) << c.name;
    ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded)) << c.name;
    ASSERT_TRUE(rig.events.WaitFor(EventKind::kReading, 2)) << c.name << ": read again after";
    // The whole list is compared, so this also proves there was one start event, and that it names
    // the client's target (2000) and not the overshoot (2100).
    EXPECT_EQ(std::vector<int32_t>{c.target}, rig.Positions(EventKind::kMoveStarted)) << c.name;
    EXPECT_EQ(std::vector<int32_t>{c.target}, rig.Positions(EventKind::kMoveEnded)) << c.name;
    int32_t p = -1;
    ASSERT_TRUE(rig.device->Position(&p).ok()) << c.name;
    EXPECT_EQ(c.target, p) << c.name;
    // Destroying the device ends its work on the line, so the list of writes is complete when it
    // is compared.
    rig.device.reset();
    EXPECT_EQ(c.commands, rig.MoveCommands()) << c.name;
  }
}

TEST(Backlash, OneMoveToTheClientUntilTheLastLegsStar) {
  Rig rig({100, kApproachInward});
  rig.Connect(1000);
  rig.line.Reply("FPOSRO", {P(1000), P(2100), P(2000)});
  rig.line.Reply("FO1100", {"*"});
  rig.line.Reply("FI0100", {"*"});
  // Polls of the first leg pass freely, as its command is not the one named. The gate stops the
  // second leg's poll before it reads the line, so that leg's "*" stays unread until Release.
  rig.gate.HoldAfter("FI0100");
  ASSERT_TRUE(rig.device->Move(2000).ok());
  ASSERT_TRUE(rig.gate.WaitBlocked()) << "the second leg under way";
  bool moving = false;
  ASSERT_TRUE(rig.device->IsMoving(&moving).ok());
  EXPECT_TRUE(moving) << "the first leg's \"*\" does not end the move";
  device::State state;
  ASSERT_TRUE(rig.device->GetState(&state).ok());
  EXPECT_TRUE(state.isMoving);
  EXPECT_EQ(0u, rig.events.Count(EventKind::kMoveEnded));
  rig.gate.Release();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded));
  ASSERT_TRUE(rig.device->IsMoving(&moving).ok());
  EXPECT_FALSE(moving);
}

TEST(Backlash, NewerTargetReplacesTheLegNotYetStarted) {
  Rig rig({100, kApproachInward});
  rig.Connect(1000);
  // Leg 1 to 2100 is held; meanwhile 3000 is asked for, which from 2100 is
  // outward again: past to 3100, back to 3000. The leg back to 2000 never runs.
  rig.line.Reply("FPOSRO", {P(1000), P(2100), P(3100), P(3000)});
  rig.line.Reply("FO1100", {"*"});
  rig.line.Reply("FO1000", {"*"});
  rig.line.Reply("FI0100", {"*"});
  rig.gate.HoldAfter("FO1100");
  ASSERT_TRUE(rig.device->Move(2000).ok());
  ASSERT_TRUE(rig.gate.WaitBlocked());
  ASSERT_TRUE(rig.device->Move(3000).ok());
  rig.gate.Release();
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded));
  // Both requests are announced, but the first target gets no end event of its own: the replaced
  // move simply becomes the newer one.
  EXPECT_EQ((std::vector<int32_t>{2000, 3000}), rig.Positions(EventKind::kMoveStarted));
  EXPECT_EQ(std::vector<int32_t>{3000}, rig.Positions(EventKind::kMoveEnded));
  rig.device.reset();
  // From 2100 to the overshoot 3100 is 1000 out. The dropped leg back to 2000 would also have been
  // "FI0100", so it is the order and number of commands that show it never ran.
  EXPECT_EQ((std::vector<std::string>{"FO1100", "FO1000", "FI0100"}), rig.MoveCommands());
}

TEST(Backlash, CompensationStaysPausedAcrossBothLegs) {
  Rig rig({100, kApproachInward}, /*probe=*/true);
  rig.Connect(1000);
  rig.line.Always("FAMODE", "A");
  ASSERT_TRUE(rig.device->SetTempComp(true).ok());
  // The standing answer is for reads after the move; the three replies queued below cover those
  // before it.
  rig.line.Always("FPOSRO", P(2000));
  rig.line.Reply("FO1100", {"*"});
  rig.line.Reply("FI0100", {"*"});
  rig.line.Reply("FPOSRO", {P(1000), P(1000), P(2100)});  // the pause, then each leg
  ASSERT_TRUE(rig.device->Move(2000).ok());
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded));
  bool on = false;
  ASSERT_TRUE(rig.device->TempComp(&on).ok());
  EXPECT_TRUE(on);
  // Compensation goes back on after the move has been told ended; the device
  // is not destroyed before that, which would cancel it.
  EXPECT_TRUE(rig.gate.WaitWritten("FAMODE", 2)) << "never switched on again";
  // The device goes first, then the writes are copied once, so the searches and the count below
  // work on one finished list.
  const auto w = [&] {
    rig.device.reset();
    return rig.line.Writes();
  }();
  // Gives w.size() when nothing is found, and a search from there gives w.size() again. A step
  // missing anywhere in the chain therefore carries through to `resume`, and checking that one
  // index covers the whole order.
  const auto at = [&](const std::string& what, size_t from) {
    return static_cast<size_t>(
        std::find(w.begin() + static_cast<std::ptrdiff_t>(from), w.end(), what) - w.begin());
  };
  const size_t on1 = at("FAMODE", 0);
  // Searching from `on1` skips the "FMMODE" the connect wrote.
  const size_t pause = at("FMMODE", on1);
  const size_t leg1 = at("FO1100", pause);
  const size_t leg2 = at("FI0100", leg1);
  const size_t resume = at("FAMODE", leg2);
  EXPECT_LT(resume, w.size()) << "on, pause, both legs, then on again";
  EXPECT_EQ(2, std::count(w.begin(), w.end(), "FAMODE")) << "not resumed between the legs";
}

TEST(Backlash, FailureOfTheSecondLegIsTheMovesFailure) {
  Rig rig({100, kApproachInward});
  rig.Connect(1000);
  rig.line.Reply("FPOSRO", {P(1000), P(2100)});
  rig.line.Reply("FO1100", {"*"});  // the leg back never sends "*"
  ASSERT_TRUE(rig.device->Move(2000).ok());
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveFailed));
  // Starts as true because what matters is the result: the failure is reported through IsMoving's
  // error, not through the flag.
  bool moving = true;
  const Result r = rig.device->IsMoving(&moving);
  EXPECT_EQ(ErrorCode::kDriverError, r.code);
  EXPECT_EQ("Link fail", r.message);
  EXPECT_EQ(0u, rig.events.Count(EventKind::kMoveEnded));
  rig.device.reset();
  // Both legs are on the wire once, so the failure came from the second leg and neither was sent
  // again.
  EXPECT_EQ((std::vector<std::string>{"FO1100", "FI0100"}), rig.MoveCommands());
}

TEST(Backlash, SettingsThroughTheDevice) {
  Rig rig({0, kApproachInward});
  EXPECT_EQ((BacklashSettings{0, kApproachInward}), rig.device->Backlash()) << "off by default";
  ASSERT_TRUE(rig.device->SaveBacklash({120, kApproachOutward}).ok());
  EXPECT_EQ((BacklashSettings{120, kApproachOutward}), rig.device->Backlash());
  ASSERT_TRUE(rig.device->SaveBacklash({99999, -3}).ok());
  EXPECT_EQ((BacklashSettings{kBacklashMax, kApproachInward}), rig.device->Backlash())
      << "limited before it is stored";
  // From here the store turns down every save and keeps its old values, so the 10 steps below must
  // not show up in Backlash().
  rig.settings.Refuse(true);
  const Result r = rig.device->SaveBacklash({10, kApproachInward});
  EXPECT_EQ(ErrorCode::kDriverError, r.code);
  EXPECT_EQ(device::msg::kBacklashNotSaved, r.message);
  EXPECT_EQ(kBacklashMax, rig.device->Backlash().steps) << "nothing changed";
}

}  // namespace

namespace {

// Until a disconnect has begun (the monitor is told to stop).
bool WaitUnlinked(FocuserDevice& device) {
  // Gives up after 2000 waits of 5 ms, about 10 s.
  for (int i = 0; i < 2000 && device.Connected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !device.Connected();
}

// A disconnect during the first leg: the focuser goes on to the overshoot by
// itself and the leg back is never sent. That is said at once, and at the
// next connect IsMoving answers it until the next move.
TEST(Backlash, ADisconnectDuringTheFirstLegIsToldAsCutShort) {
  // From 3500 to 5000 with 500 steps: the first leg is 2000 out to 5500, the second would be 500
  // in.
  Rig rig({500, kApproachInward});
  rig.Connect(3500);
  rig.line.Reply("FPOSRO", {P(3500)});
  rig.gate.HoldAfter("FO2000");
  ASSERT_TRUE(rig.device->Move(5000).ok());
  ASSERT_TRUE(rig.gate.WaitBlocked());
  // Disconnect runs on its own thread so that this one stays free to open the gate. The order
  // matters: the held poll goes on only after the disconnect has begun, so the end of the first
  // leg cannot start the second.
  std::thread disconnecting([&] { EXPECT_TRUE(rig.device->Disconnect().ok()); });
  ASSERT_TRUE(WaitUnlinked(*rig.device));
  rig.gate.Release();
  disconnecting.join();
  EXPECT_EQ(std::vector<std::string>{"FO2000"}, rig.MoveCommands())
      << "no leg after the disconnect";
  EXPECT_EQ(0u, rig.events.Count(EventKind::kMoveEnded));
  bool told = false;
  for (const auto& e : rig.device->NightLog())
    told = told || e.event == "Move to 5000 cut short by the disconnect; the focuser ends at 5500";
  EXPECT_TRUE(told) << "in the night log";

  // One reply for the connect, one before the new move's leg and one after it. From 5500 to 5000
  // is already inward, so a single "FI0500" does it.
  rig.line.Reply("FPOSRO", {P(5500), P(5500), P(5000)});
  rig.line.Reply("FI0500", {"*"});
  ASSERT_TRUE(rig.device->Connect().ok());
  bool moving = false;
  const Result r = rig.device->IsMoving(&moving);
  EXPECT_EQ(ErrorCode::kDriverError, r.code);
  EXPECT_EQ("The move to 5000 was cut short when the focuser was disconnected; it stands at 5500",
            r.message);
  ASSERT_TRUE(rig.device->Move(5000).ok()) << "a new move clears it";
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded));
  ASSERT_TRUE(rig.device->IsMoving(&moving).ok());

  // One that ends at its target by itself (the last leg under way) says
  // nothing.
  rig.line.Reply("FPOSRO", {P(5000), P(4000)});
  // 5000 to 4000 is inward, so this one leg is also the last, and the focuser reaches the target
  // without further commands. The 4000 queued above answers the next connect.
  rig.gate.HoldAfter("FI1000");
  ASSERT_TRUE(rig.device->Move(4000).ok());
  ASSERT_TRUE(rig.gate.WaitBlocked());
  std::thread again([&] { EXPECT_TRUE(rig.device->Disconnect().ok()); });
  ASSERT_TRUE(WaitUnlinked(*rig.device));
  rig.gate.Release();
  again.join();
  ASSERT_TRUE(rig.device->Connect().ok());
  // An OK result means no cut-short message was kept from this disconnect.
  EXPECT_TRUE(rig.device->IsMoving(&moving).ok());
}

}  // namespace
