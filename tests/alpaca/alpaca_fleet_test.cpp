// Several focusers through one Alpaca server: each on its own simulator and
// settings set, moving at once, added, renamed and removed from the setup
// page with their device numbers and UniqueIDs kept, and an installation of
// one focuser served as focuser 0 with nothing of it changed.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alpaca/device_fleet.h"
#include "alpaca/server.h"
#include "settings/file_store.h"
#include "settings/focuser_sets.h"
#include "sim/simulator.h"
#include "tests/alpaca/alpaca_test_support.h"
#include "tests/support/dir_snapshot.h"

namespace alpaca_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test_support::Snapshot;

std::string ApiOf(int number, const std::string& member) {
  return "/api/v1/focuser/" + std::to_string(number) + "/" + member;
}

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/alpaca-fleet-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    Shut();
    sims_.clear();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void Serve() {
    alpaca::DeviceFleet::Options o;
    o.top = dir_;
    o.sampleEvery = std::chrono::milliseconds(0);
    fleet_ = std::make_unique<alpaca::DeviceFleet>(o);
    std::string error;
    ASSERT_TRUE(fleet_->Load(&error)) << error;
    alpaca::ServerOptions options;
    options.bind = "127.0.0.1";
    options.httpPort = 0;
    server_ = std::make_unique<alpaca::AlpacaServer>(*fleet_, options);
    ASSERT_TRUE(server_->Start(&error)) << error;
    http_ = std::make_unique<Http>(server_->HttpPort());
  }
  void Shut() {
    http_.reset();
    server_.reset();
    fleet_.reset();
  }

  // A simulator; the path of a link to its terminal, as an adapter's by-id
  // link, which goes with it. A bare /dev/pts number, once freed, may be
  // taken at once by a terminal some other test opens.
  std::string Sim() {
    sim::Options so;
    so.speed = 2000;
    so.link = dir_ + "/adapter" + std::to_string(sims_.size());
    sims_.push_back(std::make_unique<sim::FocuserSimulator>(so));
    EXPECT_FALSE(sims_.back()->Start().empty()) << sims_.back()->Error();
    return so.link;
  }

  Reply Change(const std::string& body) { return http_->Send("POST", "/setup", body, kForm); }

  // Device number to UniqueID, as configureddevices lists them, and names.
  std::map<int, std::string> Ids(std::map<int, std::string>* names = nullptr) {
    std::map<int, std::string> ids;
    const Reply r = http_->Get("/management/v1/configureddevices");
    for (const json& d : r.json["Value"]) {
      ids[d.value("DeviceNumber", -1)] = d.value("UniqueID", "");
      if (names != nullptr) (*names)[d.value("DeviceNumber", -1)] = d.value("DeviceName", "");
    }
    return ids;
  }

  int32_t ErrorOf(const Reply& r) { return r.json.value("ErrorNumber", -1); }

  bool WaitUntilStill(int number, int timeoutMs = 15000) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      const Reply r = http_->Get(ApiOf(number, "ismoving"));
      if (ErrorOf(r) != 0) return false;
      if (r.json["Value"] == false) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string dir_;
  std::vector<std::unique_ptr<sim::FocuserSimulator>> sims_;
  std::unique_ptr<alpaca::DeviceFleet> fleet_;
  std::unique_ptr<alpaca::AlpacaServer> server_;
  std::unique_ptr<Http> http_;
};

TEST_F(Fleet, TwoFocusersMoveAtOnceEachToItsOwnTarget) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_EQ(Change("action=add&name=Guide+scope").status, 303);
  for (int n : {0, 1}) {
    const device::Result r = fleet_->SetSerialDevice(static_cast<uint32_t>(n), Sim());
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(ErrorOf(http_->Put(ApiOf(n, "connected"), "Connected=true")), 0) << n;
  }
  // From 3500, 3000 and 2500 steps at 2000 steps/s: focuser 0 still moves
  // when focuser 1's move has been taken, unless that one waited for it.
  EXPECT_EQ(ErrorOf(http_->Put(ApiOf(0, "move"), "Position=500")), 0);
  EXPECT_EQ(ErrorOf(http_->Put(ApiOf(1, "move"), "Position=6000")), 0);
  EXPECT_EQ(http_->Get(ApiOf(0, "ismoving")).json["Value"], true) << "focuser 1 waited";
  EXPECT_EQ(http_->Get(ApiOf(1, "ismoving")).json["Value"], true);
  ASSERT_TRUE(WaitUntilStill(0));
  ASSERT_TRUE(WaitUntilStill(1));
  EXPECT_EQ(http_->Get(ApiOf(0, "position")).json["Value"], 500);
  EXPECT_EQ(http_->Get(ApiOf(1, "position")).json["Value"], 6000);
  EXPECT_EQ(sims_[0]->Position(), 500);
  EXPECT_EQ(sims_[1]->Position(), 6000);

  // Each has its own night log and page, under its own name.
  const std::string page = http_->Get("/setup/v1/focuser/1/setup").body;
  EXPECT_NE(page.find("<h1>Focuser 1: Guide scope (Dorir DOV-A)</h1>"), std::string::npos);
  const std::string csv0 = http_->Get("/setup/v1/focuser/0/log.csv").body;
  const std::string csv1 = http_->Get("/setup/v1/focuser/1/log.csv").body;
  EXPECT_NE(csv0.find("Move to 500"), std::string::npos) << csv0;
  EXPECT_EQ(csv0.find("Move to 6000"), std::string::npos) << csv0;
  EXPECT_NE(csv1.find("Move to 6000"), std::string::npos) << csv1;
}

TEST_F(Fleet, AFocuserWhoseDeviceIsGoneLeavesTheOtherWorking) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_EQ(Change("action=add&name=Guide").status, 303);
  ASSERT_TRUE(fleet_->SetSerialDevice(0, Sim()).ok());
  ASSERT_TRUE(fleet_->SetSerialDevice(1, Sim()).ok());
  sims_[1].reset();  // its adapter is unplugged before anyone connects

  const Reply failed = http_->Put(ApiOf(1, "connected"), "Connected=true");
  EXPECT_NE(ErrorOf(failed), 0) << failed.body;
  EXPECT_FALSE(failed.json.value("ErrorMessage", "").empty());
  ASSERT_EQ(ErrorOf(http_->Put(ApiOf(0, "connected"), "Connected=true")), 0);
  EXPECT_EQ(ErrorOf(http_->Put(ApiOf(0, "move"), "Position=300")), 0);
  ASSERT_TRUE(WaitUntilStill(0));
  EXPECT_EQ(sims_[0]->Position(), 300);
  EXPECT_EQ(http_->Get(ApiOf(1, "connected")).json["Value"], false);
}

// Connects that fail at once, asked for over and over: their warnings go
// through the same bucket as the HTTP layer's, 20 at once, then one a second.
TEST_F(Fleet, AFloodOfFailingConnectsIsLoggedAtTheRateLimit) {
  std::mutex mu;
  std::vector<std::string> lines;
  alpaca::DeviceFleet::Options o;
  o.top = dir_;
  o.sampleEvery = std::chrono::milliseconds(0);
  o.log = [&](alpaca::LogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    if (level >= alpaca::LogLevel::kWarning) lines.push_back(text);
  };
  fleet_ = std::make_unique<alpaca::DeviceFleet>(o);
  std::string error;
  ASSERT_TRUE(fleet_->Load(&error)) << error;
  // The adapter is out: its link leads nowhere, so every connect fails at
  // once. (A simulator's terminal, once closed, may be another test's next.)
  fs::create_directories(dir_ + "/ports");
  fs::create_symlink("/nonexistent/halvorin-adapter", dir_ + "/ports/com1");
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(fleet_->Find(0)->Api().Connect().ok());
  fleet_.reset();  // every line delivered
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::lock_guard<std::mutex> lock(mu);
  size_t failed = 0;
  for (const std::string& l : lines) failed += l.find("Connect failed") != std::string::npos;
  EXPECT_GE(failed, 20u);
  EXPECT_LE(static_cast<double>(failed), 21 + seconds) << "of 300 in " << seconds << " s";
}

TEST_F(Fleet, NumbersAndUniqueIdsStayThroughRemovalRenameAndRestart) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  for (const char* name : {"Guide", "Spare"}) {
    const Reply r = Change(std::string("action=add&name=") + name);
    ASSERT_EQ(r.status, 303) << r.body;
  }
  std::map<int, std::string> names;
  const std::map<int, std::string> before = Ids(&names);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(names[0], "Halvorin Focuser");
  EXPECT_EQ(names[1], "Guide");
  EXPECT_EQ(names[2], "Spare");
  EXPECT_NE(before.at(1), before.at(0));
  EXPECT_NE(before.at(2), before.at(1));

  EXPECT_EQ(Change("action=remove&number=1").status, 400) << "not without the box ticked";
  EXPECT_TRUE(fs::exists(dir_ + "/focusers/1"));
  const Reply removed = Change("action=remove&number=1&confirm=1");
  EXPECT_EQ(removed.status, 303);
  EXPECT_NE(http_->Get("/setup?removed=1").body.find("Focuser 1 removed."), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/focusers/1"));
  EXPECT_EQ(http_->Get(ApiOf(1, "connected")).status, 400);
  EXPECT_NE(http_->Get(ApiOf(1, "connected")).body.find("this server has focusers 0, 2"),
            std::string::npos);
  ASSERT_EQ(Change("action=rename&number=2&name=Dual+rig+B").status, 303);
  EXPECT_EQ(http_->Get(ApiOf(2, "name")).json["Value"], "Dual rig B");

  Shut();
  ASSERT_NO_FATAL_FAILURE(Serve());
  names.clear();
  const std::map<int, std::string> after = Ids(&names);
  EXPECT_EQ(after, (std::map<int, std::string>{{0, before.at(0)}, {2, before.at(2)}}));
  EXPECT_EQ(names[2], "Dual rig B");
  ASSERT_EQ(Change("action=add&name=Third").status, 303);
  EXPECT_EQ(Ids().count(3), 1u) << "a removed focuser's number is not given again";
}

// A request that found a focuser just before it was removed: its connect
// neither links the removed focuser nor brings its directory back.
TEST_F(Fleet, ARemovedFocuserARequestStillHoldsStaysRemoved) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_EQ(Change("action=add&name=Guide").status, 303);
  ASSERT_TRUE(fleet_->SetSerialDevice(1, Sim()).ok());
  const std::shared_ptr<alpaca::ServedFocuser> held = fleet_->Find(1);
  ASSERT_TRUE(fleet_->Remove(1).ok);
  ASSERT_FALSE(fs::exists(dir_ + "/focusers/1"));
  EXPECT_FALSE(held->Api().Connect().ok());
  held->Api().ConnectAsync();
  EXPECT_FALSE(held->Api().SaveSettings(held->Api().Settings()).ok());
  EXPECT_FALSE(held->Api().SetSerialDevice(sims_[0]->DevicePath()).ok());
  for (int i = 0; i < 400 && held->Api().Connecting(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(held->Api().Connected());
  EXPECT_FALSE(fs::exists(dir_ + "/focusers/1")) << "not made again by the connect or the port";
  EXPECT_TRUE(sims_[0]->Commands().empty()) << "nothing reached the removed focuser's line";
  Shut();
  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_EQ(Ids().count(1), 0u) << "not back after a restart";
}

TEST_F(Fleet, ChangesThatWouldLoseSomethingAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_EQ(Change("action=add&name=Guide").status, 303);
  ASSERT_TRUE(fleet_->SetSerialDevice(1, Sim()).ok());
  ASSERT_EQ(ErrorOf(http_->Put(ApiOf(1, "connected"), "Connected=true")), 0);

  struct Case {
    std::string body;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"action=remove&number=0&confirm=1", 409, "focuser 0 stays"},
      {"action=remove&number=1&confirm=1", 409, "disconnect it before removing it"},
      {"action=add&name=guide", 409, "already"},
      {"action=add&name=", 409, "cannot be empty"},
      {"action=add&name=a%2Fb", 409, "/"},
      {"action=add&name=Other&device=%2Fetc%2Fpasswd", 400, "not one of the serial devices"},
      {"action=rename&number=7&name=X", 409, "there is no focuser 7"},
      {"action=launch", 400, "incomplete"},
  };
  for (const Case& c : cases) {
    const Reply r = Change(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.body << ": " << r.body;
  }
  // From another site's page: refused before anything is read.
  const Reply foreign = http_->Send("POST", "/setup", "action=remove&number=1&confirm=1", kForm,
                                    {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(Ids().size(), 2u) << "nothing was added or removed";
  EXPECT_EQ(http_->Get(ApiOf(1, "connected")).json["Value"], true);
}

TEST_F(Fleet, AnInstallationOfOneFocuserIsServedAsFocuserZeroUntouched) {
  // What an earlier release left: settings, a port map and a UniqueID.
  {
    FileSettingsStore store(dir_);
    DriverSettings s;
    s.model = 1;
    s.portIndex = 2;
    s.probeAttached = 1;
    ASSERT_TRUE(store.Save(s));
  }
  fs::create_directories(dir_ + "/ports");
  fs::create_symlink("/dev/null", dir_ + "/ports/com3");
  std::ofstream(dir_ + "/alpaca-uniqueid") << "0b7c3c38-5f1e-4d7e-9a63-1d2a4c5e6f70\n";
  const std::map<std::string, std::string> before = Snapshot(dir_);

  ASSERT_NO_FATAL_FAILURE(Serve());
  std::map<int, std::string> names;
  EXPECT_EQ(Ids(&names), (std::map<int, std::string>{{0, "0b7c3c38-5f1e-4d7e-9a63-1d2a4c5e6f70"}}));
  EXPECT_EQ(names[0], "Halvorin Focuser");
  EXPECT_EQ(http_->Get(ApiOf(0, "description")).json["Value"], "Dorir RIV-A3 focuser");
  Shut();
  EXPECT_EQ(Snapshot(dir_), before);
}

}  // namespace
}  // namespace alpaca_test
