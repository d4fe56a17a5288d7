// CFocuser with the Win32 serial port, under Wine, against the simulated
// focuser served as COM3 by tests/wine/with-sim.
#include <windows.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "driver/focuser.h"
#include "driver/ids.h"
#include "driver/report_error.h"
#include "tests/driver/focuser_expect.h"
#include "tests/driver/scripted_channel.h"
#include "tests/wine/sim_control_win32.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The simulator takes a command a little after the write returns.
std::string TranscriptWhenItEndsWith(const std::string& last) {
  // The leading space makes the last command match as a whole word and not as the end of a longer
  // one.
  const std::string tail = " " + last + " ok";
  const auto start = Clock::now();
  std::string transcript;
  do {
    transcript = SimControl("transcript");
    if (transcript.size() >= tail.size() &&
        transcript.compare(transcript.size() - tail.size(), tail.size(), tail) == 0) {
      break;
    }
    Sleep(20);
  } while (SecondsSince(start) < 3.0);
  // After three seconds the latest transcript is returned as it is, so the caller's comparison
  // shows what is missing.
  return transcript;
}

// Links a real focuser object to the simulator. The simulator outlives each test, so SetUp resets
// it before anything else.
class FocuserOnCom3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("ok", SimControl("reset"));
    // The index counts from zero: 2 opens COM3, and 30 in the last test opens COM31.
    settings_.values.portIndex = 2;
    settings_.values.probeAttached = 1;
    ClearLastError();
  }
  // Runs even when an assertion has ended the test early, so the port is given up before the next
  // test links.
  void TearDown() override { focuser_.put_Link(VARIANT_FALSE); }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void Link() { ASSERT_EQ(S_OK, focuser_.put_Link(VARIANT_TRUE)) << LastError().description; }
  // False means either that the time ran out or that get_IsMoving itself failed.
  bool WaitForMoveEnd(double seconds) {
    const auto start = Clock::now();
    while (SecondsSince(start) < seconds) {
      VARIANT_BOOL moving = VARIANT_TRUE;
      if (focuser_.get_IsMoving(&moving) != S_OK) return false;
      if (moving == VARIANT_FALSE) return true;
    }
    return false;
  }

  // Must stay above focuser_: members are built in the order declared, and focuser_ is constructed
  // with settings_.
  FakeSettings settings_;
  CFocuser focuser_{SystemChannelFactory(), settings_, SystemClock()};
};

TEST_F(FocuserOnCom3, LinkMoveAndPosition) {
  ASSERT_EQ("ok", SimControl("set-position 2000"));
  Link();
  int32_t position = 0;
  ASSERT_EQ(S_OK, focuser_.get_Position(&position));
  EXPECT_EQ(2000, position);
  ASSERT_EQ(S_OK, focuser_.Move(2250));
  EXPECT_TRUE(WaitForMoveEnd(10.0)) << "the completion byte ends the move";
  ASSERT_EQ(S_OK, focuser_.get_Position(&position));
  EXPECT_EQ(2250, position);
  ASSERT_EQ(S_OK, focuser_.put_Link(VARIANT_FALSE));
  // Linking sends FMMODE and each get_Position sends FPOSRO. Move sends its own FPOSRO and then
  // the difference, 2250 - 2000 = 250, as FO0250. Unlinking sends FFMODE.
  EXPECT_EQ("FMMODE FPOSRO FPOSRO FO0250 FPOSRO FFMODE ok", TranscriptWhenItEndsWith("FFMODE"));
}

TEST_F(FocuserOnCom3, TemperatureAndCompensation) {
  ASSERT_EQ("ok", SimControl("temperature 7.5"));
  Link();
  float temperature = 0;
  ASSERT_EQ(S_OK, focuser_.get_Temperature(&temperature));
  EXPECT_NEAR(7.5, temperature, 0.02);

  ASSERT_EQ(S_OK, focuser_.put_TempComp(VARIANT_TRUE)) << LastError().description;
  // Asks the simulator and not the focuser object, so the check covers the mode at the far end of
  // the line.
  EXPECT_NE(std::string::npos, SimControl("state").find("mode=compensating profile=A"));
  ASSERT_EQ(S_OK, focuser_.put_TempComp(VARIANT_FALSE)) << LastError().description;
  EXPECT_NE(std::string::npos, SimControl("state").find("mode=serial"));
}

TEST_F(FocuserOnCom3, SilentFocuserDoesNotRespond) {
  ASSERT_EQ("ok", SimControl("fault silence"));
  const auto start = Clock::now();
  EXPECT_EQ(DISP_E_EXCEPTION, focuser_.put_Link(VARIANT_TRUE));
  const double elapsed = SecondsSince(start);
  // Ten time-outs of 104 ms make 1040 ms, and the lower bound leaves some room for timer
  // differences.
  EXPECT_GE(elapsed, 0.9) << "ten 104 ms reads";
  EXPECT_LE(elapsed, 5.0) << "about 1.1 s, generous for a loaded machine";
  const ErrorRecord error = LastError();
  EXPECT_EQ("Focuser did not respond", error.description);
  EXPECT_EQ(ids::kIFocuserIid, error.interfaceId);
  EXPECT_EQ(ExpectedErrorSource(), error.source);
  // A failed link must leave no port object behind.
  EXPECT_EQ(nullptr, focuser_.port);
}

TEST_F(FocuserOnCom3, AbsentPortCannotBeOpened) {
  settings_.values.portIndex = 30;
  EXPECT_EQ(DISP_E_EXCEPTION, focuser_.put_Link(VARIANT_TRUE));
  EXPECT_EQ("Could not open port //./COM31", LastError().description);
}

}  // namespace
