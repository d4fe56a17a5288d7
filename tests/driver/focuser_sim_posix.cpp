// CFocuser with the real serial port against the simulated focuser on a
// pseudo-terminal, reached as COM3 through a port map in a temporary settings
// directory.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/focuser.h"
#include "driver/report_error.h"
#include "driver/serial_port.h"
#include "sim/simulator.h"
#include "tests/driver/scripted_channel.h"

using ::testing::ElementsAre;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ties together a temporary port directory, a simulator and a focuser that uses the real serial
// port and clock. A test sets its settings, starts the simulator and then links, because the port
// name exists only once the simulator is running.
class FocuserOnSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/focuser-sim-test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    fs::create_directories(root_ / "ports");
    // The index counts from zero, so 2 means COM3 and matches the "com3" link made by
    // StartSimulator.
    settings_.values.portIndex = 2;
    settings_.values.probeAttached = 1;
    ClearLastError();
  }
  void TearDown() override {
    // Destroying the focuser unlinks it, which still uses the line, so it goes before the
    // simulator stops and the directory is removed.
    focuser_.reset();
    if (sim_) sim_->Stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void StartSimulator(sim::Options options = {}) {
    // Replaces any link set by the caller, as the port is looked up under this directory.
    options.link = (root_ / "ports" / "com3").string();
    sim_ = std::make_unique<sim::FocuserSimulator>(options);
    sim_->SetObserver([](const sim::Event&) {});
    ASSERT_FALSE(sim_->Start().empty()) << sim_->Error();
  }
  ChannelFactory Channels() const {
    // Copied into the lambda, so the factory does not depend on the fixture. The nothrow form
    // yields an empty channel instead of an exception when memory runs out.
    const std::string root = root_.string();
    return [root] { return std::unique_ptr<SerialChannel>(new (std::nothrow) CSerialPort(root)); };
  }
  std::unique_ptr<CFocuser> NewFocuser() {
    return std::make_unique<CFocuser>(Channels(), settings_, SystemClock());
  }
  void Link() {
    focuser_ = NewFocuser();
    ASSERT_EQ(S_OK, focuser_->put_Link(VARIANT_TRUE)) << LastError().description;
  }
  // Polls IsMoving as a client would; false if the move did not end in time.
  bool WaitForMoveEnd(double seconds) {
    const auto start = Clock::now();
    // Needs no sleep of its own: a poll that finds silence waits for its read to time out, which
    // paces the loop.
    while (SecondsSince(start) < seconds) {
      VARIANT_BOOL moving = VARIANT_TRUE;
      if (focuser_->get_IsMoving(&moving) != S_OK) return false;
      if (moving == VARIANT_FALSE) return true;
    }
    return false;
  }

  fs::path root_;
  FakeSettings settings_;
  std::unique_ptr<sim::FocuserSimulator> sim_;
  std::unique_ptr<CFocuser> focuser_;
};

// Moving from 3500 to 3800 sends "FO0300", and back to 3700 sends "FI0100". Each Move adds its own
// position query, which accounts for the paired "FPOSRO" entries. The last position is taken from
// the simulator directly and so adds no command.
TEST_F(FocuserOnSimulator, LinkMoveAndPosition) {
  sim::Options options;
  options.position = 3500;
  StartSimulator(options);
  Link();
  EXPECT_EQ(sim::Mode::kSerial, sim_->DeviceMode());

  int32_t position = 0;
  ASSERT_EQ(S_OK, focuser_->get_Position(&position));
  EXPECT_EQ(3500, position);

  ASSERT_EQ(S_OK, focuser_->Move(3800));
  EXPECT_EQ(1, focuser_->moving);
  EXPECT_TRUE(WaitForMoveEnd(10.0)) << "the completion byte ends the move";
  ASSERT_EQ(S_OK, focuser_->get_Position(&position));
  EXPECT_EQ(3800, position);
  EXPECT_EQ(3800, sim_->Position());

  ASSERT_EQ(S_OK, focuser_->Move(3700));
  EXPECT_TRUE(WaitForMoveEnd(10.0));
  EXPECT_EQ(3700, sim_->Position());

  ASSERT_EQ(S_OK, focuser_->put_Link(VARIANT_FALSE));
  // The final "FFMODE" may still be on its way when unlinking returns, so the list is compared
  // after all eight commands have arrived.
  ASSERT_TRUE(sim_->WaitForCommands(8, 2000));
  EXPECT_THAT(sim_->Commands(), ElementsAre("FMMODE", "FPOSRO", "FPOSRO", "FO0300", "FPOSRO",
                                            "FPOSRO", "FI0100", "FFMODE"));
  EXPECT_EQ(sim::Mode::kManual, sim_->DeviceMode());
}

TEST_F(FocuserOnSimulator, Temperature) {
  sim::Options options;
  options.temperature = -4.25;
  // Without drift the simulated temperature stays at -4.25 for as long as the test runs.
  options.driftPerHour = 0;
  StartSimulator(options);
  Link();
  float temperature = 0;
  ASSERT_EQ(S_OK, focuser_->get_Temperature(&temperature));
  EXPECT_NEAR(-4.25, temperature, 0.01);
}

TEST_F(FocuserOnSimulator, CompensationOnAndOff) {
  // Profile 1 makes the driver send "FBMODE" where the default sends "FAMODE". Switching
  // compensation off sends "FMMODE", the same command as linking, and puts the device back into
  // serial mode.
  settings_.values.profile = 1;
  StartSimulator();
  Link();
  ASSERT_EQ(S_OK, focuser_->put_TempComp(VARIANT_TRUE)) << LastError().description;
  EXPECT_EQ(sim::Mode::kCompensating, sim_->DeviceMode());
  EXPECT_EQ(sim::Profile::kB, sim_->CompensationProfile());
  EXPECT_EQ(DISP_E_EXCEPTION, focuser_->Move(100));
  EXPECT_EQ("Temperature Compensation On", LastError().description);
  ASSERT_EQ(S_OK, focuser_->put_TempComp(VARIANT_FALSE)) << LastError().description;
  EXPECT_EQ(sim::Mode::kSerial, sim_->DeviceMode());
  EXPECT_THAT(sim_->Commands(), ElementsAre("FMMODE", "FBMODE", "FMMODE"));
}

TEST_F(FocuserOnSimulator, AcknowledgementAtTheThirdAttempt) {
  StartSimulator();
  Link();
  ASSERT_TRUE(sim_->SetFault("ack-at:3@FAMODE"));
  const auto start = Clock::now();
  ASSERT_EQ(S_OK, focuser_->put_TempComp(VARIANT_TRUE)) << LastError().description;
  const double elapsed = SecondsSince(start);
  // The two pauses alone come to 0.2 s, so the lower bound also demands time spent waiting in the
  // silent reads.
  EXPECT_GE(elapsed, 0.25) << "two silent reads and two 100 ms pauses";
  EXPECT_LE(elapsed, 3.0);
  EXPECT_EQ(sim::Profile::kA, sim_->CompensationProfile());
}

TEST_F(FocuserOnSimulator, SilentFocuserDoesNotRespond) {
  sim::Options options;
  ASSERT_TRUE(sim_ == nullptr);
  StartSimulator(options);
  // Set before linking, because the link exchange itself is under test. For the same reason the
  // Link() helper, which insists on success, is not used.
  ASSERT_TRUE(sim_->SetFault("silence"));
  focuser_ = NewFocuser();
  const auto start = Clock::now();
  EXPECT_EQ(DISP_E_EXCEPTION, focuser_->put_Link(VARIANT_TRUE));
  const double elapsed = SecondsSince(start);
  EXPECT_EQ("Focuser did not respond", LastError().description);
  EXPECT_GE(elapsed, 0.9) << "ten 104 ms reads";
  EXPECT_LE(elapsed, 4.0) << "about 1.1 s, generous for a loaded machine";
  ASSERT_TRUE(sim_->WaitForCommands(10, 2000));
  EXPECT_EQ(std::vector<std::string>(10, "FMMODE"), sim_->Commands());
  // A failed link must give up its channel, otherwise the port would stay occupied.
  EXPECT_EQ(nullptr, focuser_->port);
}

TEST_F(FocuserOnSimulator, HangUpInTheMiddleOfAReply) {
  StartSimulator();
  Link();
  ASSERT_TRUE(sim_->SetFault("hangup-after:1@FPOSRO"));
  const auto start = Clock::now();
  int32_t position = 0;
  EXPECT_EQ(DISP_E_EXCEPTION, focuser_->get_Position(&position));
  EXPECT_EQ("Link fail", LastError().description);
  EXPECT_LE(SecondsSince(start), 3.0) << "a dead line ends each read, it never hangs";
  EXPECT_EQ(S_OK, focuser_->put_Link(VARIANT_FALSE)) << "unlink cannot fail";

  // The device comes back on a fresh line behind the same port name.
  ASSERT_TRUE(sim_->SetFault("none"));
  // Linking may fail until the device is back, so it is tried up to 50 times with 100 ms between
  // tries. The loop also ends when the tries run out, which is why `linked` is checked afterwards.
  for (int i = 0; i < 50 && focuser_->put_Link(VARIANT_TRUE) != S_OK; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(1, focuser_->linked) << LastError().description;
  EXPECT_EQ(S_OK, focuser_->get_Position(&position));
  EXPECT_EQ(sim_->Position(), position);
}

TEST_F(FocuserOnSimulator, PortHeldByAnotherObject) {
  StartSimulator();
  Link();
  // Uses the same settings and therefore the same port, which the first object still holds open.
  auto second = NewFocuser();
  EXPECT_EQ(DISP_E_EXCEPTION, second->put_Link(VARIANT_TRUE));
  EXPECT_EQ("Could not open port //./COM3", LastError().description);

  focuser_.reset();  // destruction unlinks and frees the port
  // A pseudo-terminal does not drain on close: let the device take "FFMODE"
  // before the next link's purge could drop it.
  ASSERT_TRUE(sim_->WaitForCommands(2, 2000));
  EXPECT_THAT(sim_->Commands(), ElementsAre("FMMODE", "FFMODE"))
      << "the refused second object sent nothing";
  EXPECT_EQ(S_OK, second->put_Link(VARIANT_TRUE)) << "the port is free";
}

}  // namespace
