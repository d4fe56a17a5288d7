// The adapter pulled in the middle of a session, and a port another holder
// has: the simulator's pseudo-terminal is closed under a linked driver object
// (idle, moving, compensating), each member then answers within its bound,
// and once the device is back a new link works on the same object. A port in
// use, by another object or another process, is refused at once.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/focuser.h"
#include "driver/report_error.h"
#include "driver/serial_port.h"
#include "settings/file_store.h"
#include "sim/simulator.h"
#include "tests/support/jump_clock.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// One row for ExpectAnswers. The call fills the string whatever its result, and hr decides what
// answer is compared with: the string after S_OK, the driver's last error text after anything
// else.
struct Expected {
  const char* call;
  std::function<HRESULT(CFocuser&, std::string*)> run;  // fills in the value read
  HRESULT hr;
  const char* answer;  // the error text, or the value read
  double boundSeconds;
};

class Unplugged : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvorin-unplug-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    fs::create_directories(root_ / "ports");
    store_ = std::make_unique<FileSettingsStore>(root_.string());
    DriverSettings s;
    s.portIndex = 2;  // COM3
    s.probeAttached = 1;
    ASSERT_TRUE(store_->Save(s));
    sim::Options options;
    options.position = 3500;
    options.driftPerHour = 0;
    options.temperature = 7.5;
    // The link has to be com3 under ports, because the serial port gets the same root and the
    // saved port index 2 selects COM3. With another name the link at the end of SetUp would find
    // no device.
    options.link = (root_ / "ports" / "com3").string();
    sim_ = std::make_unique<sim::FocuserSimulator>(options);
    sim_->SetObserver([](const sim::Event&) {});
    ASSERT_FALSE(sim_->Start().empty()) << sim_->Error();
    focuser_ = NewFocuser();
    ASSERT_EQ(S_OK, focuser_->put_Link(VARIANT_TRUE)) << LastError().description;
  }
  void TearDown() override {
    // The driver object goes before the simulator stops, so its destructor still has a live device
    // on the other end of the line.
    focuser_.reset();
    sim_->Stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::unique_ptr<CFocuser> NewFocuser() {
    // The factory captures its own copy of the path, so it stays usable after this function
    // returns, whenever the driver asks for a port.
    const std::string root = root_.string();
    return std::make_unique<CFocuser>(
        [root] { return std::unique_ptr<SerialChannel>(new (std::nothrow) CSerialPort(root)); },
        *store_, clock_);
  }
  // Pulled: the terminal closes under the open port. Back: the device shows
  // up on a fresh terminal behind the same port name.
  void Unplug() { sim_->Stop(); }
  void PlugBackIn() { ASSERT_FALSE(sim_->Start().empty()) << sim_->Error(); }

  // The rows run in order on the one object and its state carries over, so a row can check what
  // the row before it left behind.
  void ExpectAnswers(const std::vector<Expected>& table) {
    for (const Expected& e : table) {
      SCOPED_TRACE(e.call);
      // Without this, an error text left by an earlier row could satisfy a row that failed without
      // setting one.
      ClearLastError();
      std::string value;
      const auto start = Steady::now();
      const HRESULT hr = e.run(*focuser_, &value);
      const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
      EXPECT_EQ(e.hr, hr);
      EXPECT_EQ(e.answer, hr == S_OK ? value : LastError().description);
      // The bound gets a quarter more plus 0.25 s for a busy machine: 2.04 allows 2.80 s, and 0.11
      // allows about 0.39 s.
      EXPECT_LE(seconds, e.boundSeconds * 1.25 + 0.25);
    }
  }
  // Unlink cannot fail; the next link finds the device on its new line.
  void RelinkWorks() {
    EXPECT_EQ(S_OK, focuser_->put_Link(VARIANT_FALSE));
    PlugBackIn();
    ASSERT_EQ(S_OK, focuser_->put_Link(VARIANT_TRUE)) << LastError().description;
    int32_t position = -1;
    EXPECT_EQ(S_OK, focuser_->get_Position(&position));
    // Compared with the simulator's own position and not a fixed number, so the check holds
    // wherever the device stands after an interrupted move.
    EXPECT_EQ(sim_->Position(), position);
  }

  fs::path root_;
  std::unique_ptr<FileSettingsStore> store_;
  JumpClock clock_;
  std::unique_ptr<sim::FocuserSimulator> sim_;
  // Declared last and so destroyed first, ahead of the store and the clock that were passed to it.
  std::unique_ptr<CFocuser> focuser_;
};

HRESULT ReadPosition(CFocuser& f, std::string* value) {
  // The start value -1 makes a success that wrote nothing show up as "-1" and not as a plausible
  // position.
  int32_t p = -1;
  const HRESULT hr = f.get_Position(&p);
  *value = std::to_string(p);
  return hr;
}
HRESULT ReadTemperature(CFocuser& f, std::string* value) {
  float t = 0;
  const HRESULT hr = f.get_Temperature(&t);
  char text[32];
  // Two fixed decimals let a float be compared as text: 100 becomes "100.00".
  std::snprintf(text, sizeof text, "%.2f", t);
  *value = text;
  return hr;
}
HRESULT ReadMoving(CFocuser& f, std::string* value) {
  VARIANT_BOOL v = 0;
  const HRESULT hr = f.get_IsMoving(&v);
  *value = v ? "true" : "false";
  return hr;
}
HRESULT ReadTempComp(CFocuser& f, std::string* value) {
  VARIANT_BOOL v = 0;
  const HRESULT hr = f.get_TempComp(&v);
  *value = v ? "true" : "false";
  return hr;
}
HRESULT MoveTo(CFocuser& f, int32_t target) {
  return f.Move(target);
}

TEST_F(Unplugged, WhileLinked) {
  Unplug();
  // Temperature is the odd one out: on a dead line it still succeeds, with 100.00 in place of the
  // simulator's 7.5, while the other three report the lost link.
  ExpectAnswers({
      {"Position", ReadPosition, DISP_E_EXCEPTION, "Link fail", 0.5},
      {"Move", [](CFocuser& f, std::string*) { return MoveTo(f, 3600); }, DISP_E_EXCEPTION,
       "Link fail", 0.6},
      {"Temperature", ReadTemperature, S_OK, "100.00", 2.73},
      {"TempComp = true", [](CFocuser& f, std::string*) { return f.put_TempComp(VARIANT_TRUE); },
       DISP_E_EXCEPTION, "Link fail", 2.04},
  });
  RelinkWorks();
}

TEST_F(Unplugged, WhileMoving) {
  ASSERT_EQ(S_OK, focuser_->Move(6500));  // 1.5 s of travel
  Unplug();
  // Until the deadline the object answers as if the line were alive. Position stays at the
  // starting 3500, not the target 6500, and a second move is refused for the motion and not for
  // the lost link.
  ExpectAnswers({
      {"IsMoving before the deadline", ReadMoving, S_OK, "true", 0.11},
      {"Position during the move", ReadPosition, S_OK, "3500", 0.11},
      {"Move during the move", [](CFocuser& f, std::string*) { return MoveTo(f, 100); },
       DISP_E_EXCEPTION, "Focuser already in motion", 0.11},
  });
  // Moves the driver's clock instead of sleeping. The IsMoving call that answered true above now
  // fails.
  clock_.Jump(35001);  // the completion byte cannot come any more
  ExpectAnswers({{"IsMoving past the deadline", ReadMoving, DISP_E_EXCEPTION, "Link fail", 0.11}});
  RelinkWorks();
  EXPECT_EQ(0, focuser_->moving) << "a new link forgets the lost move";
  // A motion flag that survived the new link would refuse this move with "Focuser already in
  // motion".
  ASSERT_EQ(S_OK, focuser_->Move(3600)) << LastError().description;
}

TEST_F(Unplugged, WhileCompensating) {
  ASSERT_EQ(S_OK, focuser_->put_TempComp(VARIANT_TRUE)) << LastError().description;
  Unplug();
  // The last row depends on the one before it: switching compensation off fails on the dead line,
  // and the object must then still report it as on.
  ExpectAnswers({
      {"Position from the cache", ReadPosition, S_OK, "3500", 0.05},
      {"Temperature while compensating", ReadTemperature, S_OK, "100.00", 0.05},
      {"TempComp = false", [](CFocuser& f, std::string*) { return f.put_TempComp(VARIANT_FALSE); },
       DISP_E_EXCEPTION, "Link fail", 2.04},
      {"TempComp still on", ReadTempComp, S_OK, "true", 0.05},
  });
  RelinkWorks();
  EXPECT_EQ(0, focuser_->tempCompOn) << "a new link starts with compensation off";
  EXPECT_EQ(sim::Mode::kSerial, sim_->DeviceMode());
}

using BusyPort = Unplugged;

TEST_F(BusyPort, AnotherObjectIsRefusedAtOnce) {
  // The second object shares the store and the root with the fixture's linked one, so both aim at
  // the same port.
  auto second = NewFocuser();
  const auto start = Steady::now();
  EXPECT_EQ(DISP_E_EXCEPTION, second->put_Link(VARIANT_TRUE));
  // The short limit shows a refusal on opening, not a wait for a device that never answers.
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - start).count(), 0.2);
  EXPECT_EQ("Could not open port //./COM3", LastError().description);
  EXPECT_EQ(0, second->linked);
  int32_t position = -1;
  EXPECT_EQ(S_OK, focuser_->get_Position(&position)) << "the holder is undisturbed";
}

// The command-line tool in its own process against the same port.
TEST_F(BusyPort, AnotherProcessIsRefusedAtOnce) {
  // The tool's error output is merged into its standard output because popen reads only the
  // latter.
  const std::string command =
      std::string(FOCUSER_EXE) + " --settings '" + root_.string() + "' link 2>&1";
  // Gives the tool's exit code, or -1 when it could not be started or did not exit normally, which
  // matches neither the expected 1 nor the expected 0.
  auto runTool = [&](std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) *output += buffer;
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string output;
  const auto start = Steady::now();
  EXPECT_EQ(1, runTool(&output));
  // Looser than the limit for a second object, since this time includes starting a shell and the
  // tool.
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - start).count(), 1.0);
  EXPECT_NE(std::string::npos, output.find("Could not open port //./COM3")) << output;

  ASSERT_EQ(S_OK, focuser_->put_Link(VARIANT_FALSE));
  ASSERT_TRUE(sim_->WaitForCommands(2, 2000)) << "FFMODE reached the device";
  // runTool appends to the string, so the text of the refused run has to go first.
  output.clear();
  EXPECT_EQ(0, runTool(&output)) << output << "the port is free again";
}

}  // namespace
