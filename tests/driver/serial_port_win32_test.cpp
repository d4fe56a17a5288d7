// Runs under tests/wine/with-sim: the focuser simulator is COM3, its control
// line COM4.
#include "driver/serial_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/protocol.h"
#include "tests/wine/perf_clock_win32.h"
#include "tests/wine/sim_control_win32.h"

namespace {

// Bytes the simulator was told to send have reached the port by then.
constexpr DWORD kSettleMs = 60;
// On the performance counter a read lasts its whole limit; what is read in
// whole milliseconds can fall short of it by rounding.
constexpr double kEarlyMs = 2.0;

// Kept as a fraction, unlike a whole-millisecond count, so the lower bounds need only kEarlyMs of
// slack.
double MsSince(double start) {
  return PerfNowMs() - start;
}

// The tests share one simulator and one port, so each begins by putting both into a known state
// and depends on the previous test's channel having released COM3.
class SerialPortWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SimControl("reset"), "ok");
    ASSERT_EQ(SimControl("fault none"), "ok");
    ASSERT_TRUE(port_.Open("//./COM3", 19200, 0)) << "COM3 is the simulator";
    // Drops input left over in the port. The simulator is cleared after the port is open, so that
    // the transcript a test reads holds only its own commands.
    port_.Purge();
    ASSERT_EQ(SimControl("clear"), "ok");
  }
  CSerialPort port_;
};

// The accepted range is 102 to 300 ms around a limit of 4 x 1 + 100 = 104 ms; the wide upper side
// allows for scheduling.
TEST_F(SerialPortWin32, SilentOneByteReadEndsAfterTotalLimit) {
  char buf[1] = {'x'};
  const double start = PerfNowMs();
  EXPECT_FALSE(port_.Read(buf, 1)) << "nothing was sent";
  const double ms = MsSince(start);
  EXPECT_GE(ms, 104.0 - kEarlyMs) << "4 ms x 1 + 100 ms";
  EXPECT_LE(ms, 300.0) << "4 ms x 1 + 100 ms";
  EXPECT_EQ(buf[0], 'x') << "buffer untouched";
}

TEST_F(SerialPortWin32, ShortReadKeepsArrivedBytesAtStartAndRestUntouched) {
  // The simulator takes the bytes in hexadecimal; these eight are "P=001234".
  ASSERT_EQ(SimControl("send 50 3d 30 30 31 32 33 34"), "ok");
  // The bytes have to be in the port before timing starts, so that the measured time is the read
  // waiting for the five that never come.
  Sleep(kSettleMs);
  char buf[16];
  memset(buf, '#', sizeof buf);
  const double start = PerfNowMs();
  EXPECT_FALSE(port_.Read(buf, 13)) << "only 8 of 13 bytes were sent";
  const double ms = MsSince(start);
  EXPECT_GE(ms, 152.0 - kEarlyMs) << "4 ms x 13 + 100 ms";
  EXPECT_LE(ms, 320.0) << "4 ms x 13 + 100 ms";
  EXPECT_EQ(std::string(buf, 16), "P=001234########");
}

// 2a is "*" and 21 is "!". The pause before Purge matters: a "*" arriving after it would be read
// first. The second send needs no pause, because Read itself waits up to 104 ms.
TEST_F(SerialPortWin32, PurgeDropsUnreadInput) {
  ASSERT_EQ(SimControl("send 2a"), "ok");
  Sleep(kSettleMs);
  port_.Purge();
  ASSERT_EQ(SimControl("send 21"), "ok");
  char buf[1] = {};
  ASSERT_TRUE(port_.Read(buf, 1)) << "the byte sent after the purge arrives";
  EXPECT_EQ(buf[0], '!') << "the byte sent before the purge is gone";
}

// Covers one full exchange. The transcript is compared whole, so an extra byte or a repeated
// command would fail it.
TEST_F(SerialPortWin32, WritePutsTheCommandOnTheLineAndReadTakesTheReply) {
  ASSERT_TRUE(port_.Write("FMMODE", 6));
  char reply[1] = {};
  ASSERT_TRUE(port_.Read(reply, 1)) << "the simulator acknowledges FMMODE";
  EXPECT_EQ(reply[0], '!');
  EXPECT_EQ(SimControl("transcript"), "FMMODE ok") << "exactly one command went out";
}

// ReadReply as the device layer reads a position: the end comes from the
// bytes, and Read keeps its own time-outs afterwards.
bool WholeAtCrLf(const char* bytes, uint32_t count) {
  // FramedReplyLength gives 0 as long as the reply is incomplete, so this turns true only once the
  // CR LF is in.
  return protocol::FramedReplyLength(bytes, count, protocol::ReplyEnd::kCrLf) != 0;
}

TEST_F(SerialPortWin32, ReadReplyEndsWhenTheReplyIsWholeEvenInTwoBursts) {
  // The reply is the same 8 bytes in each round and must come back whole however it is split.
  // Purge keeps leftovers of one round out of the next.
  for (const char* fault : {"none", "split:4:20@FPOSRO", "split:7:20@FPOSRO"}) {
    ASSERT_EQ(SimControl(std::string("fault ") + fault), "ok");
    port_.Purge();
    ASSERT_TRUE(port_.Write("FPOSRO", 6));
    char buf[14] = {};
    const double start = PerfNowMs();
    EXPECT_TRUE(port_.ReadReply(buf, 13, WholeAtCrLf)) << fault;
    const double ms = MsSince(start);
    EXPECT_STREQ("P=3500\r\n", buf) << fault;
    // The bound lies below the 152 ms time-out, so passing it shows that the read ended because of
    // the bytes it got.
    EXPECT_LT(ms, 120.0) << fault << ": the 13-byte read's time-out is 152 ms";
  }
}

// ReadReply and Read work on the same port, so the second half checks that the first call leaves
// no changed time-outs behind: a one-byte read must still last about 104 ms, neither returning at
// once nor taking 152 ms.
TEST_F(SerialPortWin32, ReadReplyNeverWholeLastsTheTimeOutAndReadKeepsItsOwn) {
  // Makes the simulator send "P=3500" without an ending, so the completeness check never turns
  // true.
  ASSERT_EQ(SimControl("frame none"), "ok");
  ASSERT_TRUE(port_.Write("FPOSRO", 6));
  char buf[14] = {};
  double start = PerfNowMs();
  EXPECT_FALSE(port_.ReadReply(buf, 13, WholeAtCrLf));
  double ms = MsSince(start);
  EXPECT_STREQ("P=3500", buf);
  EXPECT_GE(ms, 152.0 - kEarlyMs) << "4 ms x 13 + 100 ms, as Read(13)";
  EXPECT_LE(ms, 320.0);
  // Puts the normal ending back once the unfinished reply has been read.
  ASSERT_EQ(SimControl("frame crlf"), "ok");
  char one[1] = {'x'};
  start = PerfNowMs();
  EXPECT_FALSE(port_.Read(one, 1)) << "nothing was sent";
  ms = MsSince(start);
  EXPECT_GE(ms, 104.0 - kEarlyMs) << "Read's own limit, 4 ms x 1 + 100 ms";
  EXPECT_LE(ms, 300.0);
  EXPECT_EQ(one[0], 'x');
}

TEST(SerialPortWin32Open, ComNameGetsTheDevicePrefix) {
  ASSERT_EQ(SimControl("reset"), "ok");
  CSerialPort port;
  ASSERT_TRUE(port.Open("COM3", 19200, 0)) << "\"COM3\" opens \"//./COM3\"";
  EXPECT_TRUE(port.IsOpen());
  port.Purge();
  ASSERT_TRUE(port.Write("FMMODE", 6));
  char reply[1] = {};
  EXPECT_TRUE(port.Read(reply, 1)) << "the simulator answers on COM3";
  EXPECT_EQ(reply[0], '!');
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  port.Close();
  EXPECT_FALSE(port.IsOpen()) << "a second Close does nothing";

  // The first channel is closed but still in scope, so this open succeeds through Close and not
  // through the destructor.
  CSerialPort again;
  EXPECT_TRUE(again.Open("COM3", 19200, 0)) << "the port can be opened again after Close";
}

// After a failed open every operation must cope with having no port: Read and Write return false,
// Purge and Close do nothing visible, and the caller's buffer keeps its "x".
TEST(SerialPortWin32Open, FailedOpensLeaveNoHandle) {
  for (const char* name : {"COM200", "//./COM200", "", "//./NOSUCHPORT"}) {
    CSerialPort port;
    EXPECT_FALSE(port.Open(name, 19200, 0)) << "\"" << name << "\" is not mapped";
    EXPECT_FALSE(port.IsOpen()) << "\"" << name << "\": no handle after a failed open";
    port.Close();
    EXPECT_FALSE(port.IsOpen()) << "\"" << name << "\": Close does nothing";
    char buf[1] = {'x'};
    EXPECT_FALSE(port.Read(buf, 1)) << "no port to read";
    EXPECT_FALSE(port.Write("x", 1)) << "no port to write";
    port.Purge();
    EXPECT_EQ(buf[0], 'x');
  }
}

// Close has to work without any earlier Open, as the destructor of an unused channel may run in
// the same state.
TEST(SerialPortWin32Open, NeverOpenedChannelClosesQuietly) {
  CSerialPort port;
  EXPECT_FALSE(port.IsOpen());
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

}  // namespace
