// The device's threads against the simulator on a pseudo-terminal, paced like
// the real line: the end of a move seen at once, readers that never wait for
// the line, connecting in the background; and the port map and device list.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/focuser_device.h"
#include "driver/driver_clock.h"
#include "settings/file_store.h"
#include "settings/port_map.h"
#include "sim/simulator.h"
#include "tests/device/device_test_support.h"
#include "tests/support/jump_clock.h"

namespace {

using device::EventKind;
using device::FocuserDevice;
using device_test::EventLog;
using Clock = std::chrono::steady_clock;

// mkdtemp writes the name over the X's in place, so the template has to be a writable array; the
// string returned is a copy and outlives it. A failure gives an empty string, which the callers
// assert against.
std::string MakeTempDir() {
  char pattern[] = "/tmp/halvorin-device-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir != nullptr ? dir : "";
}

// The prefix check confines rm -rf to names of MakeTempDir's form. An empty name, as TearDown
// passes when no directory could be made, fails the check and nothing is run.
void RemoveTree(const std::string& dir) {
  if (dir.rfind("/tmp/halvorin-device-", 0) != 0) return;
  const std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
}

class DeviceOnSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    store_ = std::make_unique<FileSettingsStore>(root_);
    // The simulator starts before the link is made, because the path of its terminal is what COM1
    // has to point at.
    simPath_ = sim_.Start();
    ASSERT_FALSE(simPath_.empty()) << sim_.Error();
    std::string error;
    ASSERT_TRUE(SetPortLink(root_, 1, simPath_, &error)) << error;
    device::Options options;
    // The channels get the same root the port link was written under; with another root COM1 would
    // not lead to the simulator.
    options.channels = device::SerialChannels(root_);
    options.settings = store_.get();
    options.settingsRoot = root_;
    device_ = std::make_unique<FocuserDevice>(options);
    events_.Attach(*device_);
  }
  void TearDown() override {
    // The device goes first, while the terminal, the store and the event log it uses still exist.
    // gtest calls TearDown after a failed SetUp too; device_ may then be null, and the reset does
    // nothing.
    device_.reset();
    sim_.Stop();
    RemoveTree(root_);
  }

  std::string root_;
  std::unique_ptr<FileSettingsStore> store_;
  sim::FocuserSimulator sim_;
  std::string simPath_;
  std::unique_ptr<FocuserDevice> device_;
  // Being declared after device_, the log would be destroyed before it; TearDown has let the
  // device go by then, so no listener is called on a dead log.
  EventLog events_;
};

TEST_F(DeviceOnSimulator, ConnectsAndDisconnectsInTheBackground) {
  EXPECT_EQ(simPath_, device_->SerialDevice()) << "COM1 through the port map";
  // A slow handshake, so the connect is surely still running when checked.
  ASSERT_TRUE(sim_.SetFault("late:60@FMMODE"));
  device_->ConnectAsync();
  EXPECT_TRUE(device_->Connecting()) << "true as ConnectAsync returns";
  EXPECT_FALSE(device_->Connected());
  ASSERT_TRUE(events_.WaitFor(EventKind::kConnected));
  EXPECT_TRUE(device_->Connected());
  int32_t p = 0;
  ASSERT_TRUE(device_->Position(&p).ok());
  // The simulator starts at 3500, so the moves to 4500 in the other cases are 1000 steps: half a
  // second at 2000 steps a second.
  EXPECT_EQ(3500, p);

  device_->DisconnectAsync();
  ASSERT_TRUE(events_.WaitFor(EventKind::kDisconnected));
  EXPECT_FALSE(device_->Connected());
  // Connecting clears just after the work ends.
  for (int i = 0; i < 1000 && device_->Connecting(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(device_->Connecting());
}

TEST_F(DeviceOnSimulator, MoveEndIsSeenWithinMillisecondsOfTheStar) {
  ASSERT_TRUE(device_->Connect().ok());
  // Atomic because the listener may run on one of the device's threads while the test reads the
  // value here.
  std::atomic<double> endedAt{0};
  const int listener = device_->AddListener([&](const device::Event& e) {
    if (e.kind == EventKind::kMoveEnded) endedAt = sim_.NowMs();
  });
  // Drops the replies to the connect, so the loop further down can find only a star sent for this
  // move.
  sim_.ClearTranscript();
  ASSERT_TRUE(device_->Move(4500).ok());
  ASSERT_TRUE(events_.WaitFor(EventKind::kMoveEnded));
  device_->RemoveListener(listener);  // it refers to this scope
  double starAt = -1;
  for (const sim::Sent& s : sim_.Replies())
    if (s.bytes == "*") starAt = s.ms;
  ASSERT_GE(starAt, 0) << "the simulator sent the star";
  // One byte-time on the line, the poll's wake-up and the listener's queue; a
  // design that looked only between silent polls would lose up to 104 ms.
  RecordProperty("star_to_end_us", static_cast<int>((endedAt - starAt) * 1000));
  // Both times are the simulator's own milliseconds, so they can be subtracted directly. A
  // difference of zero or less would mean the end was announced before the star was sent.
  EXPECT_LT(endedAt - starAt, 25.0) << "from \"*\" sent to the move seen ending";
  EXPECT_GT(endedAt - starAt, 0.0);
  int32_t p = 0;
  ASSERT_TRUE(device_->Position(&p).ok());
  EXPECT_EQ(4500, p);
}

TEST_F(DeviceOnSimulator, ReadersDuringAMoveNeverWaitForTheLine) {
  ASSERT_TRUE(device_->Connect().ok());
  ASSERT_TRUE(device_->Move(4500).ok());  // half a second at the simulator's speed
  struct Seen {
    double worstMs = 0;
    int calls = 0;
    int slow = 0;  // over 50 ms
    bool endedThenMoving = false;
    bool wrongPositionAtEnd = false;
    bool sawEnd = false;
  };
  std::vector<Seen> seen(4);
  std::vector<std::thread> readers;
  for (Seen& s : seen) {
    readers.emplace_back([&, ps = &s] {
      bool ended = false;
      const auto stop = Clock::now() + std::chrono::seconds(5);
      while (Clock::now() < stop && !(ended && ps->sawEnd)) {
        const auto t0 = Clock::now();
        bool moving = false;
        int32_t p = 0;
        const bool ok = device_->IsMoving(&moving).ok() && device_->Position(&p).ok();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ps->worstMs = std::max(ps->worstMs, ms);
        ++ps->calls;
        if (ms > 50.0) ++ps->slow;
        if (!ok) break;
        if (ended && moving) ps->endedThenMoving = true;
        if (!moving) {
          if (p != 4500) ps->wrongPositionAtEnd = true;
          ended = true;
          ps->sawEnd = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& t : readers) t.join();
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.sawEnd);
    EXPECT_FALSE(s.endedThenMoving) << "once ended, the move stays ended";
    EXPECT_FALSE(s.wrongPositionAtEnd) << "IsMoving false comes with the target's position";
    // A call that went to the line would wait out the monitor's poll of up
    // to 104 ms, and so would most of them; a busy machine may hold up one
    // thread now and then.
    EXPECT_LT(s.slow * 10, s.calls) << s.slow << " of " << s.calls << " calls over 50 ms";
    RecordProperty("worst_reader_us", static_cast<int>(s.worstMs * 1000));
  }
  EXPECT_EQ(1u, events_.Count(EventKind::kMoveEnded));
}

// Counts the CPU time of all the process's threads, so a monitor spinning in the background shows
// up although the caller sleeps. Only differences between two calls mean anything here; 1 s and
// 500000000 ns come out as 1500.
double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The focuser hangs up instead of sending "*" and comes back on a fresh
// terminal behind the same link. Reads on the dead terminal end at once: the
// device takes that as the line lost, not as a move still running, polls
// nothing in a spin, and links again on the new terminal by itself.
TEST(DeviceHangup, DuringAMoveTheLineIsLostAndLinkedAgain) {
  const std::string root = MakeTempDir();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(0, mkdir((root + "/ports").c_str(), 0755));
  FileSettingsStore store(root);
  sim::Options simOptions;
  simOptions.link = root + "/ports/com1";  // moved along to the new terminal
  sim::FocuserSimulator sim(simOptions);
  ASSERT_FALSE(sim.Start().empty()) << sim.Error();
  JumpClock clock;
  device::Options options;
  options.channels = device::SerialChannels(root);
  options.settings = &store;
  options.settingsRoot = root;
  options.clock = &clock;
  EventLog events;  // outlives the device, which calls it
  auto device = std::make_unique<FocuserDevice>(options);
  events.Attach(*device);
  ASSERT_TRUE(device->Connect().ok());
  ASSERT_TRUE(sim.SetFault("hangup-after:0@MOVE"));
  const double cpu0 = ProcessCpuMs();
  ASSERT_TRUE(device->Move(3700).ok());  // 0.1 s of travel
  ASSERT_TRUE(events.WaitFor(EventKind::kLinkLost, 1, 5000));
  EXPECT_EQ(1, sim.Hangups());
  ASSERT_TRUE(sim.SetFault(""));
  ASSERT_TRUE(events.WaitFor(EventKind::kReconnected, 1, 5000)) << "on the new terminal";
  const double cpuMs = ProcessCpuMs() - cpu0;
  RecordProperty("cpu_us_hangup_to_reconnected", static_cast<int>(cpuMs * 1000));
  EXPECT_LT(cpuMs, 250.0) << "nothing spins on the dead line";
  EXPECT_TRUE(device->Connected());
  bool moving = true;
  const device::Result r = device->IsMoving(&moving);
  EXPECT_EQ(device::ErrorCode::kDriverError, r.code);
  EXPECT_EQ(device::msg::kMoveInterrupted, r.message);
  EXPECT_EQ(0u, events.Count(EventKind::kMoveFailed)) << "not left to the 35 s deadline";
  int32_t p = -1;
  ASSERT_TRUE(device->Position(&p).ok());
  EXPECT_EQ(sim.Position(), p);
  device.reset();
  sim.Stop();
  RemoveTree(root);
}

TEST_F(DeviceOnSimulator, SerialDeviceTakesOnlyADeviceNode) {
  const std::string file = root_ + "/plain";
  // The temporary stream closes at the end of this statement, so the file is there before the
  // cases run.
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    device::ErrorCode code;
  };
  // Each refusal has its own cause: no path, a relative path, a regular file, a path that does not
  // exist. /dev/null is a device node found without serial hardware.
  const Case cases[] = {
      {"", device::ErrorCode::kInvalidValue},
      {"dev/ttyUSB0", device::ErrorCode::kInvalidValue},
      {file, device::ErrorCode::kInvalidValue},
      {root_ + "/missing", device::ErrorCode::kInvalidValue},
      {"/dev/null", device::ErrorCode::kOk},
  };
  for (const Case& c : cases) {
    const device::Result r = device_->SetSerialDevice(c.path);
    EXPECT_EQ(c.code, r.code) << c.path << ": " << r.message;
    EXPECT_EQ(c.code == device::ErrorCode::kOk ? c.path : simPath_, device_->SerialDevice())
        << c.path << ": a refused path leaves the link as it was";
    // Goes back to the simulator's terminal, so simPath_ stays the link expected of a refused path
    // that comes after an accepted one.
    if (r.ok()) {
      ASSERT_TRUE(device_->SetSerialDevice(simPath_).ok());
    }
  }
}

TEST(SerialDevices, ListedByIdFirstThenByKindInNumberOrder) {
  const std::string root = MakeTempDir();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(0, mkdir((root + "/serial").c_str(), 0755));
  ASSERT_EQ(0, mkdir((root + "/serial/by-id").c_str(), 0755));
  // Made out of order, with ttyS10 before ttyS2, and with three names that must be left out: ttySX
  // has no number, tty and null are no serial ports. They are plain files, so the listing cannot
  // insist on device nodes.
  for (const char* name : {"serial/by-id/usb-b", "serial/by-id/usb-a", "ttyS10", "ttyS2", "ttyACM1",
                           "ttyUSB0", "ttySX", "tty", "null"})
    std::ofstream(root + "/" + name) << "";
  // Sorting as text would put ttyS10 before ttyS2; the numbers have to be compared as numbers.
  const std::vector<std::string> expected = {root + "/serial/by-id/usb-a",
                                             root + "/serial/by-id/usb-b",
                                             root + "/ttyUSB0",
                                             root + "/ttyACM1",
                                             root + "/ttyS2",
                                             root + "/ttyS10"};
  EXPECT_EQ(expected, device::FindSerialDevices(root));
  EXPECT_TRUE(device::FindSerialDevices(root + "/missing").empty());
  RemoveTree(root);
}

}  // namespace
