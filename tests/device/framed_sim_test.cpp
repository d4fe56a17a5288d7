// The device layer's reads against the simulator on a pseudo-terminal: every
// framing of the position reply read right, a reply split in two bursts not
// cut, and the move that starts from the position held only when nothing can
// have moved the focuser since.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/focuser_device.h"
#include "settings/file_store.h"
#include "sim/simulator.h"
#include "tests/device/device_test_support.h"

namespace {

using device::EventKind;
using device::FocuserDevice;
using device_test::EventLog;

class FramedOnSimulator : public ::testing::Test {
 protected:
  void Start(const std::string& frame, const std::string& fault = "", bool probe = false,
             std::chrono::milliseconds sampleEvery = std::chrono::milliseconds(0)) {
    char pattern[] = "/tmp/halvorin-device-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    store_ = std::make_unique<FileSettingsStore>(root_);
    DriverSettings s;
    s.probeAttached = probe ? 1 : 0;
    ASSERT_TRUE(store_->Save(s));
    sim::Options o;
    o.driftPerHour = 0;
    // Moved along to a fresh terminal after a hang-up.
    ASSERT_EQ(0, mkdir((root_ + "/ports").c_str(), 0755));
    o.link = root_ + "/ports/com1";
    const sim::FrameParse parsed = sim::ParsePositionFrame(frame);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    o.frame = parsed.frame;
    sim_ = std::make_unique<sim::FocuserSimulator>(o);
    const std::string path = sim_->Start();
    ASSERT_FALSE(path.empty()) << sim_->Error();
    ASSERT_TRUE(sim_->SetFault(fault));
    device::Options options;
    options.channels = device::SerialChannels(root_);
    options.settings = store_.get();
    options.settingsRoot = root_;
    options.sampleEvery = sampleEvery;
    device_ = std::make_unique<FocuserDevice>(options);
    events_.Attach(*device_);
    ASSERT_TRUE(device_->Connect().ok());
  }
  void TearDown() override {
    device_.reset();
    if (sim_) sim_->Stop();
    const std::string command = "rm -rf '" + root_ + "'";
    if (root_.rfind("/tmp/halvorin-device-", 0) == 0 && std::system(command.c_str()) != 0)
      ADD_FAILURE() << "could not remove " << root_;
  }

  // Moves and waits for the end; the commands the simulator took meanwhile.
  std::vector<std::string> MoveTo(int32_t target) {
    sim_->WaitForQuiet(1000);
    sim_->ClearTranscript();
    const size_t ended = events_.Count(EventKind::kMoveEnded);
    EXPECT_TRUE(device_->Move(target).ok());
    EXPECT_TRUE(events_.WaitFor(EventKind::kMoveEnded, ended + 1, 10000)) << target;
    // The position read that follows every move, so that the next move's
    // commands are its own.
    const auto readAfterTheMove = [this] {
      const std::vector<std::string> c = sim_->Commands();
      for (size_t i = c.size(); i-- > 0;) {
        if (c[i] == "FPOSRO") return true;
        if (c[i].rfind("FO", 0) == 0 || c[i].rfind("FI", 0) == 0) return false;
      }
      return false;
    };
    for (int i = 0; i < 1000 && !readAfterTheMove(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(readAfterTheMove()) << target;
    sim_->WaitForQuiet(1000);
    EXPECT_EQ(target, sim_->Position()) << "the focuser stands at the target";
    int32_t p = -1;
    EXPECT_TRUE(device_->Position(&p).ok());
    EXPECT_EQ(target, p);
    return sim_->Commands();
  }

  // The commands of the move itself: up to and including the move command.
  static std::vector<std::string> UpToTheMove(std::vector<std::string> commands) {
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].rfind("FO", 0) == 0 || commands[i].rfind("FI", 0) == 0) {
        commands.resize(i + 1);
        return commands;
      }
    }
    return commands;
  }

  std::string root_;
  std::unique_ptr<FileSettingsStore> store_;
  std::unique_ptr<sim::FocuserSimulator> sim_;
  EventLog events_;  // outlives the device, which calls it
  std::unique_ptr<FocuserDevice> device_;
};

struct FrameCase {
  const char* frame;
  const char* fault;
};

class EveryFraming : public FramedOnSimulator, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(EveryFraming, IsReadRightWithNothingLeftOver) {
  Start(GetParam().frame, GetParam().fault);
  int32_t p = -1;
  ASSERT_TRUE(device_->Position(&p).ok());
  EXPECT_EQ(3500, p);
  for (const int32_t target : {3510, 3500, 3600, 3590}) {
    const std::vector<std::string> commands = MoveTo(target);
    // A reply cut short, or a byte of it left for the next exchange, would
    // show as a position asked for again.
    for (size_t i = 1; i < commands.size(); ++i)
      EXPECT_FALSE(commands[i] == "FPOSRO" && commands[i - 1] == "FPOSRO") << target;
  }
  sim_->WaitForQuiet(1000);
  EXPECT_EQ(0u, events_.Count(EventKind::kLinkLost)) << "a reply that ends early is no hang-up";
  EXPECT_EQ(0u, events_.Count(EventKind::kMoveFailed));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, EveryFraming,
    ::testing::Values(
        FrameCase{"crlf", ""}, FrameCase{"cr", ""}, FrameCase{"lf", ""}, FrameCase{"lfcr", ""},
        FrameCase{"lower", ""}, FrameCase{"width=5", ""}, FrameCase{"none", ""},
        FrameCase{"length=13,end=none", ""}, FrameCase{"length=11", ""},
        // Two bursts 20 ms apart, as a USB adapter's timer makes them:
        // inside the digits, and between the CR and the LF.
        FrameCase{"crlf", "split:4:20@FPOSRO"}, FrameCase{"crlf", "split:7:20@FPOSRO"},
        FrameCase{"lfcr", "split:7:20@FPOSRO"}, FrameCase{"none", "split:4:20@FPOSRO"}));

TEST_F(FramedOnSimulator, BackToBackMovesStartFromThePositionConfirmedAfterTheLast) {
  Start("crlf");
  MoveTo(3600);
  EXPECT_EQ((std::vector<std::string>{"FO0010"}), UpToTheMove(MoveTo(3610)));
  EXPECT_EQ((std::vector<std::string>{"FI0110"}), UpToTheMove(MoveTo(3500)));
}

TEST_F(FramedOnSimulator, FirstMoveOfALinkReadsThePosition) {
  Start("crlf");
  MoveTo(3600);
  ASSERT_TRUE(device_->Disconnect().ok());
  sim_->SetPosition(4000);  // moved by hand while nobody held the line
  ASSERT_TRUE(device_->Connect().ok());
  EXPECT_EQ((std::vector<std::string>{"FPOSRO", "FO0100"}), UpToTheMove(MoveTo(4100)));
}

TEST_F(FramedOnSimulator, AMoveWhileCompensatingReadsWhereCompensationLeftIt) {
  Start("crlf", "", /*probe=*/true);
  MoveTo(3600);
  ASSERT_TRUE(device_->SetTempComp(true).ok());
  sim_->SetTemperatureDrift(-3600.0);  // a degree a second: 30 steps out with profile A
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sim_->SetTemperatureDrift(0);
  ASSERT_NE(3600, sim_->Position()) << "compensation moved the focuser";
  const std::vector<std::string> commands = UpToTheMove(MoveTo(3650));
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ("FMMODE", commands.front());
  EXPECT_EQ("FPOSRO", commands[commands.size() - 2]) << "the move starts from a fresh read";
}

TEST_F(FramedOnSimulator, BacklashReadsThePositionBeforeItsSecondLeg) {
  Start("crlf");
  BacklashSettings b;
  b.steps = 50;
  b.approach = kApproachOutward;
  ASSERT_TRUE(device_->SaveBacklash(b).ok());
  MoveTo(3600);
  // Inwards against an outward approach: past the target, then back out.
  const std::vector<std::string> commands = MoveTo(3500);
  const std::vector<std::string> expected = {"FI0150", "FPOSRO", "FO0050", "FPOSRO"};
  EXPECT_EQ(expected, commands);
}

TEST_F(FramedOnSimulator, AMoveSeenBySamplingIsNotStartedFromTheOldPosition) {
  Start("crlf", "", false, std::chrono::milliseconds(50));
  MoveTo(3600);
  sim_->SetPosition(3300);  // stands for anything that moved it unseen
  const auto seen = [this] {
    for (const device::Event& e : events_.Of(EventKind::kReading))
      if (e.position == 3300) return true;
    return false;
  };
  for (int i = 0; i < 500 && !seen(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(seen()) << "a sample read the focuser where it now stands";
  EXPECT_EQ((std::vector<std::string>{"FPOSRO", "FO0100"}), UpToTheMove(MoveTo(3400)));
}

TEST_F(FramedOnSimulator, HaltMovesNothingAndChangesNothing) {
  Start("crlf");
  MoveTo(3600);
  sim_->ClearTranscript();
  EXPECT_EQ(device::ErrorCode::kNotImplemented, device_->Halt().code);
  EXPECT_TRUE(sim_->Commands().empty());
  EXPECT_EQ((std::vector<std::string>{"FO0010"}), UpToTheMove(MoveTo(3610)));
}

TEST_F(FramedOnSimulator, AHangUpInsideAReplyIsStillALostLine) {
  Start("crlf");
  MoveTo(3600);
  ASSERT_TRUE(sim_->SetFault("hangup-after:4@FPOSRO"));
  ASSERT_TRUE(device_->Move(3700).ok());
  ASSERT_TRUE(events_.WaitFor(EventKind::kLinkLost, 1, 5000));
  ASSERT_TRUE(sim_->SetFault(""));
  ASSERT_TRUE(events_.WaitFor(EventKind::kReconnected, 1, 10000));
  int32_t p = -1;
  ASSERT_TRUE(device_->Position(&p).ok());
  EXPECT_EQ(sim_->Position(), p);
  EXPECT_EQ((std::vector<std::string>{"FPOSRO", "FO0100"}),
            UpToTheMove(MoveTo(sim_->Position() + 100)))
      << "a new link holds no position";
}

}  // namespace
