// Under Wine: the simulator's pseudo-terminal opens as "//./COM3" with the
// driver's line settings and time-outs, and its control line answers as COM4.
// Run by tests/wine/with-sim with --position 4321.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/wine/sim_control_win32.h"

namespace {

// Room above the expected time for a late scheduler; it widens only the upper bounds.
constexpr DWORD kSlackMs = 80;
// On the performance counter a read lasts its whole limit; what is read in
// whole milliseconds can fall short of it by rounding.
constexpr DWORD kEarlyMs = 2;

// Milliseconds on the performance counter: Wine's tick count moves in steps
// that grow when the machine is busy.
DWORD NowMs() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  // Cutting the count to a DWORD may wrap, but the unsigned difference of two readings still comes
  // out right.
  return static_cast<DWORD>(now.QuadPart * 1000 / frequency.QuadPart);
}

// Plays the driver: it opens and sets up the port once, then each exchange purges, writes and
// reads. The handle is closed with the object.
class Com3 {
 public:
  Com3() {
    handle_ = CreateFileA("//./COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    // Reading the current state first keeps the DCB fields that are not set below at valid values.
    GetCommState(handle_, &dcb);
    dcb.BaudRate = 19200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    SetCommState(handle_, &dcb);
    // A read of n bytes may last 100 + 4n ms in all: 104 ms for one byte, 152 ms for 13. The 200
    // ms limit between bytes is longer than both, so the total decides. The two zeros set no limit
    // on writes.
    COMMTIMEOUTS timeouts = {200, 4, 100, 0, 0};
    SetCommTimeouts(handle_, &timeouts);
  }
  ~Com3() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Purge() { PurgeComm(handle_, PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR); }
  void Write(const std::string& bytes) {
    DWORD written = 0;
    WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  std::string Read(DWORD count, DWORD* tookMs = nullptr) {
    std::string buffer(count, '\0');
    DWORD got = 0;
    const DWORD start = NowMs();
    ReadFile(handle_, &buffer[0], count, &got, nullptr);
    if (tookMs != nullptr) *tookMs = NowMs() - start;
    // A time-out is no error here: it shows as a string shorter than count, or an empty one.
    buffer.resize(got);
    return buffer;
  }
  std::string Exchange(const std::string& command, DWORD count, DWORD* tookMs = nullptr) {
    // Bytes left over from an earlier exchange would otherwise be taken for the reply to this
    // command.
    Purge();
    Write(command);
    return Read(count, tookMs);
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST(SimulatorUnderWine, AnswersOnCom3) {
  // The simulator outlives each test, so its state is reset first; the transcript checked at the
  // end then holds this test's commands alone.
  ASSERT_EQ(SimControl("reset"), "ok");
  Com3 port;
  ASSERT_TRUE(port.IsOpen()) << "//./COM3 opens; error " << GetLastError();
  EXPECT_EQ(port.Exchange("FMMODE", 1), "!");
  DWORD took = 0;
  // The reply has 8 bytes where 13 are asked for, so the read runs to its full limit.
  EXPECT_EQ(port.Exchange("FPOSRO", 13, &took), "P=4321\r\n");
  EXPECT_GE(took, 152u - kEarlyMs) << "a short frame costs the 13-byte read its 152 ms";
  EXPECT_LT(took, 152u + kSlackMs);
  EXPECT_EQ(port.Exchange("FTMPRO", 9).size(), 9u);
  EXPECT_EQ(SimControl("transcript"), "FMMODE FPOSRO FTMPRO ok") << "nothing echoed or lost";
}

TEST(SimulatorUnderWine, ControlLineDrivesTheDevice) {
  ASSERT_EQ(SimControl("reset"), "ok");
  Com3 port;
  ASSERT_TRUE(port.IsOpen());
  EXPECT_EQ(SimControl("position"), "4321");
  EXPECT_EQ(SimControl("set-position 100"), "ok");
  EXPECT_EQ(SimControl("fault ack-at:3"), "ok");
  EXPECT_EQ(port.Exchange("FMMODE", 1), "");
  EXPECT_EQ(port.Exchange("FMMODE", 1), "");
  EXPECT_EQ(port.Exchange("FMMODE", 1), "!") << "the third attempt is answered";
  EXPECT_EQ(SimControl("fault none"), "ok");
  EXPECT_EQ(port.Exchange("FPOSRO", 13), "P=0100\r\n");

  port.Purge();
  // The byte is given in hex: 2a is the asterisk.
  EXPECT_EQ(SimControl("send 2a"), "ok");
  EXPECT_EQ(port.Read(1), "*") << "an injected completion byte";

  DWORD took = 0;
  EXPECT_EQ(SimControl("fault silence"), "ok");
  EXPECT_EQ(port.Exchange("FMMODE", 1, &took), "");
  EXPECT_GE(took, 104u - kEarlyMs) << "a silent 1-byte read lasts about 104 ms";
  EXPECT_LT(took, 104u + kSlackMs);
  EXPECT_EQ(SimControl("fault none"), "ok");
  EXPECT_EQ(SimControl("frobnicate"), "error unknown request \"frobnicate\"");
}

}  // namespace
