// The Alpaca API over the device layer and the simulator: what an Alpaca
// client sees of moves, compensation and connecting on a real line.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "alpaca/focuser_api.h"
#include "alpaca/server.h"
#include "device/focuser_device.h"
#include "settings/file_store.h"
#include "sim/simulator.h"
#include "tests/alpaca/alpaca_test_support.h"
#include "tests/sim/foreign_hold.h"

namespace alpaca_test {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The device over a settings directory of its own, served on a free port of
// 127.0.0.1; each fixture makes the directory and its simulator first.
class ServedDevice : public ::testing::Test {
 protected:
  // mkdtemp rewrites the trailing XXXXXX in place, hence the writable copy of the pattern. dir_ is
  // set only once the directory exists. An ASSERT leaves this function alone, so callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void MakeDirectory(const char* pattern) {
    std::string name = pattern;
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  // Needs dir_ and store_ filled in by the fixture. Each layer is built over the one before it:
  // device, API wrapper, server, then the HTTP client.
  void Serve() {
    device::Options o;
    // A bare pointer: store_ keeps ownership and has to outlive device_.
    o.settings = store_.get();
    o.settingsRoot = dir_;
    o.channels = device::SerialChannels(dir_);
    device_ = std::make_unique<device::FocuserDevice>(o);
    api_ = alpaca::WrapDevice(*device_);
    alpaca::ServerOptions options;
    options.bind = "127.0.0.1";
    // Port 0 has the system pick a free port, so the number is known only after Start and the
    // client is created last.
    options.httpPort = 0;
    server_ = std::make_unique<alpaca::AlpacaServer>(*api_, options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    http_ = std::make_unique<Http>(server_->HttpPort());
  }
  // Runs after a failed SetUp too, when some of these pointers are still null, which reset
  // accepts. The order is the reverse of Serve: the server refers to *api_ and the API wraps
  // *device_, so each user goes before what it uses, and the simulator goes once nothing talks to
  // it.
  void TearDown() override {
    http_.reset();
    server_.reset();
    api_.reset();
    device_.reset();
    sim_.reset();
    // dir_ is still empty when mkdtemp failed, and then there is nothing to remove.
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string dir_;
  std::unique_ptr<FileSettingsStore> store_;
  std::unique_ptr<sim::FocuserSimulator> sim_;
  std::unique_ptr<device::FocuserDevice> device_;
  std::unique_ptr<alpaca::FocuserApi> api_;
  std::unique_ptr<alpaca::AlpacaServer> server_;
  std::unique_ptr<Http> http_;
};

// Here the device is told the simulator's path outright through SetSerialDevice, once it is being
// served.
class AlpacaOverDevice : public ServedDevice {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDirectory("/tmp/alpaca-device-test.XXXXXX"));
    sim::Options so;
    so.speed = 4000;  // full travel in under two seconds
    sim_ = std::make_unique<sim::FocuserSimulator>(so);
    const std::string path = sim_->Start();
    ASSERT_FALSE(path.empty()) << sim_->Error();

    store_ = std::make_unique<FileSettingsStore>(dir_);
    DriverSettings s;
    s.probeAttached = 1;
    ASSERT_TRUE(store_->Save(s));
    ASSERT_NO_FATAL_FAILURE(Serve());
    // The path exists only after the simulator's Start and the device only after Serve, so the
    // mapping comes last.
    const device::Result mapped = device_->SetSerialDevice(path);
    ASSERT_TRUE(mapped.ok()) << mapped.message;
  }

  void Link() {
    // The default of -1 makes a reply without an ErrorNumber count as a failure; the other checks
    // for 0 rely on the same default.
    const Reply r = http_->Put(Api("connected"), "Connected=true");
    ASSERT_EQ(r.json.value("ErrorNumber", -1), 0) << r.body;
  }

  // Polls ismoving until it reads false; false when it never does.
  bool WaitUntilStill(int timeoutMs = 15000) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      const Reply r = http_->Get(Api("ismoving"));
      // An error answer ends the wait at once instead of being polled through, so a false result
      // can come well before the time-out.
      if (r.json.value("ErrorNumber", -1) != 0) return false;
      if (r.json["Value"] == false) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The first temperature reading answered within the time-out; what the
  // device answers meanwhile ("try again in a moment" after a move, while its
  // follow-up on the line is still running) goes into `last`.
  std::optional<double> NextReading(Reply* last, int timeoutMs = 15000) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The loop tests the clock at its end, so at least one request is made and `last` is filled
    // even with a time-out of zero.
    do {
      *last = http_->Get(Api("temperature"));
      // A missing Value becomes 100.0, far from the 3 and 12 degrees used in these tests, so it
      // cannot pass for a real reading.
      if (last->json.value("ErrorNumber", -1) == 0) return last->json.value("Value", 100.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return std::nullopt;
  }
  // Polls the temperature until it reads `celsius`: the last reading stands
  // until the focuser may be asked again, which on a loaded machine can be a
  // while after the call that made it so.
  bool ReadsEventually(double celsius, Reply* last, int timeoutMs = 15000) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
      *last = http_->Get(Api("temperature"));
      // Errors and readings of the old value are both polled through; only a reading within 0.1 of
      // `celsius` ends the wait early.
      if (last->json.value("ErrorNumber", -1) == 0 &&
          std::abs(last->json.value("Value", 100.0) - celsius) < 0.1) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return false;
  }
};

TEST_F(AlpacaOverDevice, MovesOutOfRangeAreClampedToTheEnds) {
  Link();
  struct Case {
    int32_t asked;
    int32_t reached;
  };
  // Each case starts where the one before it ended, so the second 2500 is a move to the place the
  // focuser already stands at. The last value is one above the smallest int32_t, where careless
  // arithmetic on the distance would overflow; it has to end at 0 just as -10 does.
  const Case cases[] = {{-10, 0}, {7010, 7000}, {2500, 2500}, {2500, 2500}, {-2147483647, 0}};
  for (const Case& c : cases) {
    const Reply r = http_->Put(Api("move"), "Position=" + std::to_string(c.asked));
    EXPECT_EQ(r.json.value("ErrorNumber", -1), 0) << c.asked << ": " << r.body;
    // Fatal, unlike the checks around it: with the focuser still moving, the position read next
    // and the following cases would mean nothing.
    ASSERT_TRUE(WaitUntilStill()) << c.asked;
    EXPECT_EQ(http_->Get(Api("position")).json["Value"], c.reached) << c.asked;
  }
}

TEST_F(AlpacaOverDevice, MoveWithCompensationOnIsCarriedOut) {
  Link();
  ASSERT_EQ(http_->Put(Api("tempcomp"), "TempComp=true").json.value("ErrorNumber", -1), 0);
  const Reply move = http_->Put(Api("move"), "Position=5000");
  EXPECT_EQ(move.json.value("ErrorNumber", -1), 0) << move.body;
  // Asked straight after the PUT, with no wait between, so it must already read true while the
  // 5000 move is under way.
  EXPECT_EQ(http_->Get(Api("ismoving")).json["Value"], true) << "moving as soon as move returns";
  EXPECT_EQ(http_->Get(Api("tempcomp")).json["Value"], true) << "compensation reads on throughout";
  ASSERT_TRUE(WaitUntilStill());
  EXPECT_EQ(http_->Get(Api("tempcomp")).json["Value"], true) << "and is on again after the move";
  const Reply temperature = http_->Get(Api("temperature"));
  EXPECT_EQ(temperature.json.value("ErrorNumber", -1), 0) << temperature.body;
  EXPECT_NEAR(temperature.json.value("Value", 100.0), 12.0, 1.0) << "a reading, not a placeholder";
  bool moved = false;
  // rfind with start 0 can match only at the beginning, so this is a prefix test; one matching
  // command among all those sent is enough.
  for (const std::string& command : sim_->Commands()) moved |= command.rfind("FO", 0) == 0;
  EXPECT_TRUE(moved) << "the move went out on the line";
}

// Two temperatures tell an old reading from a new one: 12 is seen before the move and 3 is set
// while it runs, so a 12 answered afterwards could only be a reading from before.
TEST_F(AlpacaOverDevice, TemperatureAfterAMoveWasReadAfterIt) {
  Link();
  for (const bool compensating : {true, false}) {
    const std::string what = compensating ? "compensating" : "not compensating";
    ASSERT_EQ(http_->Put(Api("tempcomp"), compensating ? "TempComp=true" : "TempComp=false")
                  .json.value("ErrorNumber", -1),
              0);
    sim_->SetTemperature(12.0);
    Reply last;
    // The second round begins with the 3.0 of the first as the last reading. Without waiting for
    // 12 here, that leftover would pass for a fresh reading after the move.
    ASSERT_TRUE(ReadsEventually(12.0, &last)) << what << ": " << last.body;
    // The targets differ so that the second round really travels, from 5000 to 1000, and leaves
    // time to change the temperature on the way.
    const int target = compensating ? 5000 : 1000;
    ASSERT_EQ(
        http_->Put(Api("move"), "Position=" + std::to_string(target)).json.value("ErrorNumber", -1),
        0);
    sim_->SetTemperature(3.0);  // while the move runs
    ASSERT_TRUE(WaitUntilStill()) << what;
    const Reply r = http_->Get(Api("temperature"));
    // Two answers are right just after the move: the new temperature, or an error saying there is
    // no reading since the move. The old 12 is not.
    if (r.json.value("ErrorNumber", -1) == 0) {
      EXPECT_NEAR(r.json.value("Value", 100.0), 3.0, 0.1) << what << ": read after the move";
    } else {
      EXPECT_NE(r.json.value("ErrorMessage", "").find("since the move"), std::string::npos)
          << what << ": " << r.body;
    }
    // Whenever a reading is answered, it is the one since the move.
    const std::optional<double> next = NextReading(&last);
    ASSERT_TRUE(next.has_value()) << what << ": " << last.body;
    EXPECT_NEAR(*next, 3.0, 0.1) << what;
  }
}

TEST_F(AlpacaOverDevice, ConnectRunsInTheBackground) {
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(http_->Put(Api("connect")).json.value("ErrorNumber", -1), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "connect returns at once";
  Reply r;
  // At most 500 polls 20 ms apart, about ten seconds plus the requests. Any answer other than true
  // ends the loop, errors included, so `r` is checked afterwards.
  for (int i = 0; i < 500; ++i) {
    r = http_->Get(Api("connecting"));
    if (r.json["Value"] != true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(r.json.value("ErrorNumber", -1), 0) << r.body;
  EXPECT_EQ(http_->Get(Api("connected")).json["Value"], true);
  EXPECT_EQ(http_->Put(Api("connect")).json.value("ErrorNumber", -1), 0) << "a no-op when linked";

  http_->Put(Api("disconnect"));
  // The loop only waits; whether the disconnect took effect is decided by the check after it.
  for (int i = 0; i < 500 && http_->Get(Api("connected")).json["Value"] == true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(http_->Get(Api("connected")).json["Value"], false);

  // Set while disconnected, so the next connect meets a line that does not answer.
  sim_->SetFault(std::string_view("silence"));
  http_->Put(Api("connect"));
  for (int i = 0; i < 1000; ++i) {
    r = http_->Get(Api("connecting"));
    if (r.json["Value"] != true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The connect request has returned long before the attempt fails, so the failure reaches the
  // client through the answer to `connecting`.
  EXPECT_EQ(r.json.value("ErrorNumber", 0), 0x500) << "the failure is told: " << r.body;
  EXPECT_EQ(r.json.value("ErrorMessage", ""), "Focuser did not respond");
  EXPECT_EQ(http_->Get(Api("connected")).json["Value"], false);
}

TEST_F(AlpacaOverDevice, ClientsPollingTogetherEachSeeTheMoveEndOnce) {
  Link();
  ASSERT_EQ(http_->Put(Api("move"), "Position=6500").json.value("ErrorNumber", -1), 0);
  constexpr int kClients = 10;
  std::atomic<int> failures{0};
  // Sized before the threads start: each client writes only its own element and nothing
  // reallocates, so no lock is needed. Only `failures` is shared, and it is atomic.
  std::vector<std::set<uint32_t>> serverNumbers(kClients);
  std::vector<int> endings(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      Http http(server_->HttpPort());
      // Starting from true lets a client whose first poll comes after the move still count one
      // ending.
      bool wasMoving = true;
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
      while (Clock::now() < deadline) {
        // ismoving is asked before position on purpose. Once it reads false, the later position
        // must be the target; the other way round, a position from just before the end could be
        // paired with a false from just after it.
        const Reply moving = http.Get(Api("ismoving"), "ClientTransactionID=" + std::to_string(i));
        const Reply position = http.Get(Api("position"));
        for (const Reply* r : {&moving, &position}) {
          // Only the ismoving request carries a ClientTransactionID, so only its answer is checked
          // for the echo.
          if (r->status != 200 || r->json.value("ErrorNumber", -1) != 0 ||
              (r == &moving && r->json.value("ClientTransactionID", -1) != i)) {
            ++failures;
          }
          serverNumbers[i].insert(r->json.value("ServerTransactionID", 0u));
        }
        const int32_t at = position.json.value("Value", -1);
        // The move runs upwards to 6500, and the lower bound holds only if it starts at 3500 or
        // above. A missing Value reads as -1 and counts as a failure.
        if (at < 3500 || at > 6500) ++failures;
        const bool now = moving.json.value("Value", true);
        if (wasMoving && !now) {
          ++endings[i];
          if (at != 6500) ++failures;  // still: the position is the target
        }
        if (!wasMoving && now) ++failures;  // moving again after it ended
        wasMoving = now;
        // Each pass adds two server numbers, so more than 6 takes at least four passes. A client
        // that sees the end early thus polls on and can catch a move that seems to start again.
        if (!now && endings[i] == 1 && serverNumbers[i].size() > 6) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    });
  }
  // The per-client results may be read only after the joins.
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0) << "every answer consistent";
  std::set<uint32_t> all;
  size_t total = 0;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(endings[i], 1) << "client " << i << " saw the move end once";
    total += serverNumbers[i].size();
    // The union is as large as the sum only if no number occurs in two sets: {1, 4} and {2, 4} sum
    // to 4 but unite to 3.
    all.insert(serverNumbers[i].begin(), serverNumbers[i].end());
  }
  EXPECT_EQ(all.size(), total) << "no two answers share a server transaction number";
}

// The adapter pulled while a client is linked, and put back: what the client
// sees over HTTP, with nothing asked of it to get the focuser back.
class AlpacaUnplugged : public ServedDevice {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDirectory("/tmp/alpaca-unplug-test.XXXXXX"));
    // Made before the simulator starts, since its link is placed in this directory.
    ASSERT_EQ(std::system(("mkdir '" + dir_ + "/ports'").c_str()), 0);
    store_ = std::make_unique<FileSettingsStore>(dir_);
    DriverSettings s;
    s.portIndex = 31;  // COM32: no /dev/ttyS31 to fall back on while the link is gone
    s.probeAttached = 1;
    ASSERT_TRUE(store_->Save(s));
    sim::Options so;
    so.speed = 4000;
    so.driftPerHour = 0;
    // portIndex counts from 0, so 31 goes with com32 and the two must change together. The name
    // stays the same when the simulator restarts on another terminal, which is how the device
    // finds it again without being told.
    so.link = dir_ + "/ports/com32";
    sim_ = std::make_unique<sim::FocuserSimulator>(so);
    ASSERT_FALSE(sim_->Start().empty()) << sim_->Error();
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // Polls `member` ten times a second until `done` holds for its answer;
  // the seconds that took, or -1 after `limit` seconds.
  template <typename Done>
  double SecondsUntil(const char* member, Done done, double limit) {
    const Clock::time_point start = Clock::now();
    // The first request goes out at once, so a condition that already holds gives nearly 0, and -1
    // stays distinct from every real duration.
    while (std::chrono::duration<double>(Clock::now() - start).count() < limit) {
      if (done(http_->Get(Api(member)))) {
        return std::chrono::duration<double>(Clock::now() - start).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
};

TEST_F(AlpacaUnplugged, ClientSeesTheOutageTruthfullyAndTheFocuserBackWithoutDoingAnything) {
  ASSERT_EQ(http_->Put(Api("connected"), "Connected=true").json.value("ErrorNumber", -1), 0);
  ASSERT_EQ(http_->Get(Api("position")).json.value("ErrorNumber", -1), 0);

  sim_->Stop();  // the adapter pulled
  // Compared with false itself, so an error answer without a Value is not taken for the outage.
  const double seen = SecondsUntil(
      "connected", [](const Reply& r) { return r.json["Value"] == false; }, 10);
  RecordProperty("seconds_until_connected_false", std::to_string(seen));
  ASSERT_GE(seen, 0) << "connected never read false";
  EXPECT_LT(seen, 5.0) << "the outage is seen within the device's watch";

  EXPECT_EQ(http_->Get(Api("connecting")).json["Value"], true) << "it is reconnecting";
  // Each of these must refuse with the link-lost error instead of repeating the last known value.
  for (const char* member : {"position", "ismoving", "maxstep", "devicestate", "temperature"}) {
    const Reply r = http_->Get(Api(member));
    EXPECT_EQ(r.json.value("ErrorNumber", -1), 0x407) << member << ": " << r.body;
    EXPECT_EQ(r.json.value("ErrorMessage", ""), device::msg::kLinkLost) << member;
  }
  const Reply move = http_->Put(Api("move"), "Position=2000");
  EXPECT_EQ(move.json.value("ErrorNumber", -1), 0x407) << move.body;
  EXPECT_EQ(move.json.value("ErrorMessage", ""), device::msg::kLinkLost);
  const Reply page = http_->Get("/setup/v1/focuser/0/setup");
  EXPECT_NE(page.body.find("id=\"linked\">no: reconnecting<"), std::string::npos);

  ASSERT_FALSE(sim_->Start().empty()) << sim_->Error();  // and put back
  double back = -1;
  std::vector<std::unique_ptr<simtest::NumberHold>> held;  // numbers taken elsewhere
  // At most three plugs. The loop ends early when the focuser answers, or when the wait runs out
  // and no other process holds the terminal.
  for (int plug = 1; plug <= 3; ++plug) {
    std::string taken;
    // Timed afresh for each plug, so the limit checked below applies to the last one alone. The
    // wait stops for two reasons, a good position or a taken terminal, and `taken` tells which.
    back = SecondsUntil(
        "position",
        [&](const Reply& r) {
          if (r.json.value("ErrorNumber", -1) == 0) return true;
          taken = simtest::HeldByAnotherProcess(sim_->DevicePath());
          return !taken.empty();
        },
        15);
    if (taken.empty()) break;
    // A process elsewhere took the fresh terminal (foreign_hold.h): not this
    // server's doing, so plugged in again, on another number.
    RecordProperty("terminal_taken_elsewhere_" + std::to_string(plug), taken);
    std::fprintf(stderr, "the fresh terminal was taken by %s\n", taken.c_str());
    // The time just measured ended at a taken terminal, not at a working focuser, so it is
    // dropped. If the third plug is taken too, -1 remains and the check below fails.
    back = -1;
    sim_->Stop();
    // Created between Stop and Start and kept in `held` until the test ends, so that the simulator
    // comes up on another number.
    held.push_back(std::make_unique<simtest::NumberHold>());
    ASSERT_FALSE(sim_->Start().empty()) << sim_->Error();
  }
  RecordProperty("seconds_until_working", std::to_string(back));
  ASSERT_GE(back, 0) << "the focuser never came back";
  EXPECT_LT(back, 11.0) << "back within the reconnect back-off";
  EXPECT_EQ(http_->Get(Api("connected")).json["Value"], true);
  EXPECT_EQ(http_->Get(Api("connecting")).json["Value"], false);
  // A full move on the restored link shows that commands get through again, not just that the
  // state reads connected.
  ASSERT_EQ(http_->Put(Api("move"), "Position=2000").json.value("ErrorNumber", -1), 0);
  EXPECT_GE(SecondsUntil(
                "ismoving", [](const Reply& r) { return r.json["Value"] == false; }, 15),
            0);
  EXPECT_EQ(http_->Get(Api("position")).json.value("Value", -1), 2000);
  const std::string csv = http_->Get("/setup/v1/focuser/0/log.csv").body;
  EXPECT_NE(csv.find("Reconnected"), std::string::npos) << "the log has the outage:\n" << csv;
}

}  // namespace
}  // namespace alpaca_test
