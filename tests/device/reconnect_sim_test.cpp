// The adapter pulled and plugged in again under a connected device, on the
// simulator: its terminal closes and its link goes (as a /dev/serial/by-id
// link does), then it comes back on a fresh terminal behind the same link.
// Idle, during a move and while compensating, a client that keeps polling
// sees the outage named and the focuser working again, with no action.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/focuser_device.h"
#include "device/link_keeper.h"
#include "settings/file_store.h"
#include "sim/simulator.h"
#include "tests/sim/foreign_hold.h"
#include "tests/device/device_test_support.h"

namespace {

using device::EventKind;
using device::FocuserDevice;
using device::LinkStatus;
using device_test::EventLog;
using Steady = std::chrono::steady_clock;

class Replugged : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvorin-device-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    ASSERT_EQ(0, mkdir((root_ + "/ports").c_str(), 0755));
    store_ = std::make_unique<FileSettingsStore>(root_);
    DriverSettings s;
    s.portIndex = 31;  // COM32: no /dev/ttyS31 to fall back on once the link is gone
    s.probeAttached = 1;
    ASSERT_TRUE(store_->Save(s));
    sim::Options simOptions;
    simOptions.link = root_ + "/ports/com32";
    simOptions.driftPerHour = 0;  // compensation holds the position still
    sim_ = std::make_unique<sim::FocuserSimulator>(simOptions);
    ASSERT_FALSE(sim_->Start().empty()) << sim_->Error();
    device::Options options;
    options.channels = device::SerialChannels(root_);
    options.settings = store_.get();
    options.settingsRoot = root_;
    device_ = std::make_unique<FocuserDevice>(options);
    events_.Attach(*device_);
    ASSERT_TRUE(device_->Connect().ok());
  }
  void TearDown() override {
    device_.reset();
    sim_->Stop();
    const std::string command = "rm -rf '" + root_ + "'";
    if (root_.rfind("/tmp/halvorin-device-", 0) == 0 && std::system(command.c_str()) != 0)
      ADD_FAILURE() << "could not remove " << root_;
  }

  void Unplug() { sim_->Stop(); }
  void PlugBackIn() { ASSERT_FALSE(sim_->Start().empty()) << sim_->Error(); }

  // Polls Position as a client would, ten times a second, until it works;
  // the seconds that took, or -1 after `limit` seconds or once another
  // process has taken the fresh terminal (`*taken`, see foreign_hold.h).
  double SecondsUntilPositionWorks(double limit, std::string* taken) {
    const auto start = Steady::now();
    while (std::chrono::duration<double>(Steady::now() - start).count() < limit) {
      int32_t p = 0;
      if (device_->Position(&p).ok())
        return std::chrono::duration<double>(Steady::now() - start).count();
      *taken = simtest::HeldByAnotherProcess(sim_->DevicePath());
      if (!taken->empty()) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

  void ExpectOutageNamed() {
    int32_t p = 0;
    const device::Result r = device_->Position(&p);
    EXPECT_EQ(device::ErrorCode::kNotConnected, r.code);
    EXPECT_EQ(device::msg::kLinkLost, r.message);
    EXPECT_EQ(LinkStatus::kReconnecting, device_->Status());
  }

  void ExpectBackWithinTheGoal(const char* what) {
    double seconds = -1;
    for (int plug = 1; plug <= 3; ++plug) {
      std::string taken;
      seconds = SecondsUntilPositionWorks(10, &taken);
      if (taken.empty()) break;
      // Not this device's doing: plugged in again, on another number.
      RecordProperty(std::string("terminal_taken_elsewhere_") + what + std::to_string(plug), taken);
      std::fprintf(stderr, "%s: the fresh terminal was taken by %s\n", what, taken.c_str());
      Unplug();
      held_.push_back(std::make_unique<simtest::NumberHold>());
      PlugBackIn();
    }
    RecordProperty(std::string("seconds_to_working_") + what, std::to_string(seconds));
    EXPECT_GE(seconds, 0) << what << ": never came back";
    EXPECT_LT(seconds, 5.0) << what << ": a polling client sees it working within 5 s";
    EXPECT_EQ(LinkStatus::kConnected, device_->Status());
    int32_t p = -1;
    ASSERT_TRUE(device_->Position(&p).ok());
    EXPECT_EQ(sim_->Position(), p) << what;
  }

  std::string root_;
  std::unique_ptr<FileSettingsStore> store_;
  std::unique_ptr<sim::FocuserSimulator> sim_;
  EventLog events_;  // outlives the device, which calls it
  std::unique_ptr<FocuserDevice> device_;
  std::vector<std::unique_ptr<simtest::NumberHold>> held_;  // numbers taken elsewhere
};

TEST_F(Replugged, WhileIdle) {
  Unplug();
  ASSERT_TRUE(events_.WaitFor(EventKind::kLinkLost, 1, 5000)) << "the keeper's watch sees it";
  ExpectOutageNamed();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the device stays away a while
  ExpectOutageNamed();
  PlugBackIn();
  ExpectBackWithinTheGoal("idle");
  EXPECT_EQ(sim::Mode::kSerial, sim_->DeviceMode());
}

TEST_F(Replugged, DuringAMove) {
  ASSERT_TRUE(device_->Move(6500).ok());  // 1.5 s of travel
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Unplug();
  ASSERT_TRUE(events_.WaitFor(EventKind::kLinkLost, 1, 5000)) << "the next poll sees it";
  ExpectOutageNamed();
  bool moving = true;
  EXPECT_EQ(device::msg::kLinkLost, device_->IsMoving(&moving).message);
  PlugBackIn();
  ExpectBackWithinTheGoal("moving");
  const device::Result r = device_->IsMoving(&moving);
  EXPECT_EQ(device::msg::kMoveInterrupted, r.message) << "not taken for a move that ended";
  EXPECT_EQ(0u, events_.Count(EventKind::kMoveEnded));
  ASSERT_TRUE(device_->Move(3600).ok());
  ASSERT_TRUE(events_.WaitFor(EventKind::kMoveEnded, 1, 5000)) << "moves work again";
}

TEST_F(Replugged, WhileCompensating) {
  ASSERT_TRUE(device_->SetTempComp(true).ok());
  ASSERT_EQ(sim::Mode::kCompensating, sim_->DeviceMode());
  Unplug();
  ASSERT_TRUE(events_.WaitFor(EventKind::kLinkLost, 1, 5000));
  ExpectOutageNamed();
  PlugBackIn();
  ExpectBackWithinTheGoal("compensating");
  bool on = false;
  ASSERT_TRUE(device_->TempComp(&on).ok());
  EXPECT_TRUE(on);
  EXPECT_EQ(sim::Mode::kCompensating, sim_->DeviceMode()) << "switched on again on the device";
}

}  // namespace

namespace {

TEST_F(Replugged, APortChangedInTheSettingsIsNoOutage) {
  DriverSettings s = store_->Load();
  s.portIndex = 4;  // COM5: nothing there
  ASSERT_TRUE(store_->Save(s));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two idle checks
  EXPECT_EQ(LinkStatus::kConnected, device_->Status()) << "it takes effect at the next link";
  EXPECT_EQ(0u, events_.Count(EventKind::kLinkLost));
}

TEST_F(Replugged, APortMapPointedElsewhereIsNoOutage) {
  // The port map is what a front end's chooser changes: the device linked
  // stays the one watched until the next link.
  ASSERT_TRUE(device_->SetSerialDevice("/dev/null").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two idle checks
  EXPECT_EQ(LinkStatus::kConnected, device_->Status()) << "it takes effect at the next link";
  EXPECT_EQ(0u, events_.Count(EventKind::kLinkLost));
  int32_t p = 0;
  EXPECT_TRUE(device_->Position(&p).ok()) << "the linked line still answers";
}

TEST(PortIdentity, TheDeviceNodeThePortReaches) {
  char pattern[] = "/tmp/halvorin-device-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string root = pattern;
  ASSERT_EQ(0, mkdir((root + "/ports").c_str(), 0755));
  ASSERT_EQ(0, symlink("/dev/null", (root + "/ports/com5").c_str()));
  ASSERT_EQ(0, symlink("/dev/zero", (root + "/ports/com6").c_str()));
  ASSERT_EQ(0, symlink((root + "/missing").c_str(), (root + "/ports/com7").c_str()));
  { std::ofstream(root + "/plain") << "x"; }
  ASSERT_EQ(0, symlink((root + "/plain").c_str(), (root + "/ports/com8").c_str()));
  EXPECT_NE(0u, device::PortIdentity(root, 5)) << "a character device";
  EXPECT_NE(device::PortIdentity(root, 5), device::PortIdentity(root, 6)) << "another node";
  EXPECT_EQ(device::PortIdentity(root, 5), device::PortIdentity(root, 5)) << "stable";
  EXPECT_EQ(0u, device::PortIdentity(root, 7)) << "a dangling link: the adapter is out";
  EXPECT_EQ(0u, device::PortIdentity(root, 8)) << "not a device";
  EXPECT_EQ(0u, device::PortIdentity(root, 32)) << "no link, and no /dev/ttyS31";
  const std::string command = "rm -rf '" + root + "'";
  EXPECT_EQ(0, std::system(command.c_str()));
}

}  // namespace
