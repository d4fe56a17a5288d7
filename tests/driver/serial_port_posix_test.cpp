/*
 * Runs CSerialPort against a pseudo-terminal: the channel opens the slave end and the test plays
 * the device on the master end, timing each call with a steady clock. The two fixtures open a
 * fresh terminal and channel for each test, and the reply fixture adds a completeness check that
 * logs how often it was asked. The remaining tests build their own terminals, because they look at
 * opening itself: line settings, name lookup, exclusive use and descriptors after a failure. Time
 * limits are checked as ranges, with a little slack below for rounding and more above for
 * scheduling delays.
 */
#include "driver/serial_port.h"

#include <vector>

#include "driver/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The cast cuts off fractions, so 147.9 ms counts as 147. Lower bounds in the tests sit a few
// milliseconds under the computed limit for that reason.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// A pseudo-terminal whose master side the test holds and plays the peer on.
class Pty {
 public:
  // On any failure slave_ stays empty, which is what ok() reports. grantpt and unlockpt must both
  // succeed before the slave end can be opened.
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      slave_ = ptsname(master_);
      // Opened before the channel takes the line for itself, to see when
      // bytes sent have reached the terminal's input queue.
      watch_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
  }
  // Goes through CloseMaster because a hang-up test has already closed the master; its -1 marker
  // prevents a second close of a number that may since have been reused.
  ~Pty() {
    CloseMaster();
    if (watch_ >= 0) close(watch_);
  }
  // A copy would close the same descriptors twice.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Covers the master side only. watch_ may still have failed to open, so WaitForQueuedInput
  // checks it separately.
  bool ok() const { return !slave_.empty(); }
  const std::string& slave() const { return slave_; }

  // A failed ASSERT returns from Send only; the calling test carries on with the failure recorded.
  void Send(const std::string& bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()))
        << "the peer could not write";
  }

  // Everything the channel puts on the line until it stays quiet for `quietMs`.
  std::string Receive(int quietMs) const {
    std::string got;
    pollfd p{master_, POLLIN, 0};
    // The quiet time starts afresh after each chunk, so a call costs at least quietMs once the
    // last byte is in. The same wait with nothing sent is how tests show that the line stayed
    // silent.
    while (poll(&p, 1, quietMs) > 0 && (p.revents & POLLIN) != 0) {
      char buf[512];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // True once sent bytes are waiting in the terminal's input queue, ready for
  // the channel to read.
  bool WaitForQueuedInput(int timeoutMs) const {
    // Polling does not consume the bytes, so the channel can still read them. Call it only after
    // the channel has set the line raw: in canonical mode a lone "a" without a line end would not
    // count as readable.
    pollfd p{watch_, POLLIN, 0};
    return watch_ >= 0 && poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0;
  }

  // Closing the master is the hang-up the channel sees. Resetting to -1 makes later calls,
  // including the destructor's, do nothing.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int watch_ = -1;
  std::string slave_;
};

// The lowest free descriptor: unchanged across a failed open means nothing leaked.
int LowestFreeFd() {
  // dup returns the lowest free number, so with 0 to 4 in use it gives 5, and a leaked descriptor
  // would make the next call give 6. Descriptor 0 has to be open for this to work.
  const int fd = dup(0);
  close(fd);
  return fd;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/serial_port_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    // remove_all deletes symbolic links themselves and leaves their targets, here terminals,
    // alone.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A failed ASSERT in SetUp skips the test body, so the tests can rely on an open channel.
class SerialPortPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok()) << "no pseudo-terminal";
    ASSERT_TRUE(port_.Open(pty_.slave().c_str(), 19200, 0)) << "opening " << pty_.slave();
  }
  Pty pty_;
  // Declared after pty_, so the channel is destroyed while the terminal still exists. The slave is
  // opened by its full path, which must work whatever the root directory is.
  CSerialPort port_{"/nonexistent"};
};

// The limit is 104 ms. The lower bound allows for truncation, the upper one for a late wake-up.
TEST_F(SerialPortPosix, SilentOneByteReadEndsAfterTotalLimit) {
  char buf[1] = {'x'};
  const auto start = Clock::now();
  EXPECT_FALSE(port_.Read(buf, 1)) << "nothing was sent";
  const int64_t ms = MsSince(start);
  EXPECT_GE(ms, 100) << "4 ms x 1 + 100 ms";
  EXPECT_LE(ms, 250) << "4 ms x 1 + 100 ms";
  EXPECT_EQ(buf[0], 'x') << "buffer untouched";
}

// The total limit of 152 ms ends this read, since it runs out before the 200 ms allowed between
// bytes. Of the 16 buffer bytes, 8 are filled, 5 were asked for but never came, and 3 lie beyond
// the request.
TEST_F(SerialPortPosix, ShortReadKeepsArrivedBytesAtStartAndRestUntouched) {
  pty_.Send("P=001234");
  char buf[16];
  memset(buf, '#', sizeof buf);
  const auto start = Clock::now();
  EXPECT_FALSE(port_.Read(buf, 13)) << "only 8 of 13 bytes were sent";
  const int64_t ms = MsSince(start);
  EXPECT_GE(ms, 148) << "4 ms x 13 + 100 ms";
  EXPECT_LE(ms, 260) << "4 ms x 13 + 100 ms";
  EXPECT_EQ(std::string(buf, 16), "P=001234########");
}

// The last chunk is due at 150 ms, half of the 4 x 50 + 100 = 300 ms limit. A read that gave up at
// the first short pause would return only part of the 50 bytes.
TEST_F(SerialPortPosix, TrickleWithinIntervalCompletes) {
  // On a fixed schedule, so that a peer scheduled late once does not push
  // every later chunk back.
  const auto start = Clock::now();
  std::thread peer([this, start] {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_until(start + milliseconds(15 * (i + 1)));
      pty_.Send(std::string(5, static_cast<char>('a' + i)));
    }
  });
  char buf[50] = {};
  const bool ok = port_.Read(buf, 50);
  // Taken before the join, so the peer thread's own ending is not counted.
  const int64_t ms = MsSince(start);
  peer.join();
  EXPECT_TRUE(ok) << "50 bytes in 10 chunks 15 ms apart, limit 300 ms";
  EXPECT_EQ(std::string(buf, 50), "aaaaabbbbbcccccdddddeeeeefffffggggghhhhhiiiiijjjjj");
  EXPECT_LT(ms, 300);
}

// Asking for 200 bytes pushes the total limit to 4 x 200 + 100 = 900 ms, so only the limit on
// silence after a byte can end the read near 200 ms.
TEST_F(SerialPortPosix, IntervalLimitEndsReadAfterFirstByte) {
  char buf[200];
  memset(buf, '#', sizeof buf);
  pty_.Send("!");
  const auto start = Clock::now();
  EXPECT_FALSE(port_.Read(buf, 200)) << "one byte, then silence";
  const int64_t ms = MsSince(start);
  EXPECT_GE(ms, 195) << "200 ms after the byte, well before the 900 ms total";
  EXPECT_LE(ms, 400) << "200 ms after the byte, well before the 900 ms total";
  EXPECT_EQ(std::string(buf, 2), "!#");
}

TEST_F(SerialPortPosix, LineIsRawBothWays) {
  std::string all;
  // The values include 0x03, 0x11, 0x13 and 0x0D, which a terminal in its usual mode would take as
  // interrupt, flow control or a line end to translate.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  pty_.Send(all);
  char in[256] = {};
  ASSERT_TRUE(port_.Read(in, 256)) << "every byte value comes through once";
  EXPECT_EQ(std::string(in, 256), all) << "no byte translated, dropped or acted on";
  EXPECT_EQ(pty_.Receive(50), "") << "nothing echoed";

  // With output processing on, the 0x0A in this data would leave as CR LF and the comparison would
  // fail.
  ASSERT_TRUE(port_.Write(all.data(), 256));
  EXPECT_EQ(pty_.Receive(100), all) << "output goes out unchanged";
}

// The byte count, not the terminating zero, decides what is sent, so a stray zero or line end
// would show up in the comparison.
TEST_F(SerialPortPosix, WritePutsExactBytesOnTheLine) {
  const struct {
    const char* command;
    uint32_t bytes;
  } cases[] = {{"FO10000", 7}, {"FI0005", 6}, {"FMMODE", 6}};
  for (const auto& c : cases) {
    EXPECT_TRUE(port_.Write(c.command, c.bytes)) << c.command;
    EXPECT_EQ(pty_.Receive(50), c.command) << "exactly the command, nothing added";
  }
  EXPECT_TRUE(port_.Write("", 0)) << "an empty write succeeds";
}

TEST_F(SerialPortPosix, PurgeDropsUnreadInput) {
  pty_.Send("a");
  // Without this wait the purge could run before "a" is queued, and the read would then return "a"
  // although Purge did its work.
  ASSERT_TRUE(pty_.WaitForQueuedInput(2000)) << "the byte reached the port";
  port_.Purge();
  pty_.Send("b");
  char buf[1] = {};
  ASSERT_TRUE(port_.Read(buf, 1));
  EXPECT_EQ(buf[0], 'b') << "the byte sent before the purge is gone";
}

// The peer hangs up while the read is already waiting. The second read starts on a dead line and
// must not wait out its limit either.
TEST_F(SerialPortPosix, HangUpEndsReadAtOnce) {
  std::thread peer([this] {
    std::this_thread::sleep_for(milliseconds(30));
    pty_.CloseMaster();
  });
  char buf[200];
  const auto start = Clock::now();
  const bool ok = port_.Read(buf, 200);
  const int64_t ms = MsSince(start);
  peer.join();
  EXPECT_FALSE(ok);
  EXPECT_LT(ms, 400) << "hang-up at 30 ms; the limit would be 900 ms";

  const auto again = Clock::now();
  EXPECT_FALSE(port_.Read(buf, 200)) << "read after hang-up";
  EXPECT_LT(MsSince(again), 100) << "a hung-up line answers at once";
  EXPECT_FALSE(port_.Write("FMMODE", 6)) << "write after hang-up";
}

// ReadReply as the device layer reads a position: the end comes from the
// bytes, never from a pause between them.
class SerialPortReply : public SerialPortPosix {
 protected:
  // Whole at CR LF after "P=" and digits; records the counts it was asked with.
  ReplyComplete CrLf() {
    // The lambda holds the fixture's address, so the returned check must not be used after the
    // test ends. Each call logs the count of bytes gathered so far.
    return [this](const char* bytes, uint32_t count) {
      asked_.push_back(count);
      return protocol::FramedReplyLength(bytes, count, protocol::ReplyEnd::kCrLf) != 0;
    };
  }
  std::vector<uint32_t> asked_;
};

TEST_F(SerialPortReply, EndsAsSoonAsTheReplyIsWhole) {
  pty_.Send("P=3500\r\n");
  // With the reply queued beforehand, the time measured is that of ReadReply alone.
  ASSERT_TRUE(pty_.WaitForQueuedInput(1000));
  // One byte more than the 13 asked for, zeroed, so the string comparison finds a terminator even
  // when the read fills its whole count.
  char buf[14] = {};
  const auto start = Clock::now();
  EXPECT_TRUE(port_.ReadReply(buf, 13, CrLf()));
  EXPECT_LT(MsSince(start), 100) << "the 13-byte read's time-out is 152 ms";
  EXPECT_STREQ("P=3500\r\n", buf);
}

// Both gaps fit inside the 152 ms limit. The log of counts must start empty in each round, or the
// rising-order check would compare across rounds.
TEST_F(SerialPortReply, AReplyInTwoBurstsIsNotCutAtTheGap) {
  for (const int gapMs : {20, 60}) {
    asked_.clear();
    std::thread peer([this, gapMs] {
      pty_.Send("P=35");
      std::this_thread::sleep_for(milliseconds(gapMs));
      pty_.Send("00\r\n");
    });
    char buf[14] = {};
    const auto start = Clock::now();
    const bool whole = port_.ReadReply(buf, 13, CrLf());
    const int64_t ms = MsSince(start);
    peer.join();
    EXPECT_TRUE(whole) << gapMs;
    EXPECT_STREQ("P=3500\r\n", buf) << gapMs;
    // The peer starts before the clock is read, so part of its pause may already be over; hence
    // the 2 ms allowance.
    EXPECT_GE(ms, gapMs - 2) << "it waited for the second burst";
    ASSERT_FALSE(asked_.empty());
    for (size_t i = 1; i < asked_.size(); ++i)
      EXPECT_GT(asked_[i], asked_[i - 1]) << "asked again only when bytes came";
    // "P=3500" with CR and LF is 8 bytes, so the last question came exactly at the LF.
    EXPECT_EQ(8u, asked_.back());
  }
}

// Six digits-and-prefix bytes arrive but no CR LF, so the check stays false until the 152 ms run
// out; the bytes received are still left in the buffer.
TEST_F(SerialPortReply, AReplyThatIsNeverWholeEndsAtTheReadsTimeOut) {
  pty_.Send("P=3500");
  char buf[14] = {};
  const auto start = Clock::now();
  EXPECT_FALSE(port_.ReadReply(buf, 13, CrLf()));
  const int64_t ms = MsSince(start);
  EXPECT_GE(ms, 150) << "4 ms x 13 + 100 ms, as Read(13)";
  EXPECT_LE(ms, 400);
  EXPECT_STREQ("P=3500", buf);
}

// Six characters and seven spaces make 13 bytes without a CR LF. A full buffer also returns true,
// so true means either a whole reply or the maximum count.
TEST_F(SerialPortReply, AllBytesEndItLikeRead) {
  pty_.Send("P=0350       ");
  char buf[14] = {};
  const auto start = Clock::now();
  EXPECT_TRUE(port_.ReadReply(buf, 13, CrLf()));
  EXPECT_LT(MsSince(start), 100);
  EXPECT_STREQ("P=0350       ", buf);
}

TEST_F(SerialPortReply, AHangUpInsideAReplyEndsItAtOnce) {
  std::thread peer([this] {
    pty_.Send("P=35");
    std::this_thread::sleep_for(milliseconds(20));
    pty_.CloseMaster();
  });
  char buf[14] = {};
  const auto start = Clock::now();
  EXPECT_FALSE(port_.ReadReply(buf, 13, CrLf()));
  const int64_t ms = MsSince(start);
  peer.join();
  EXPECT_LT(ms, 120) << "not the 152 ms time-out";
  EXPECT_STREQ("P=35", buf);
}

// At namespace scope because a signal handler gets no context of its own; atomic because it is
// changed in the handler.
std::atomic<int> signalsSeen{0};
void CountSignal(int) {
  signalsSeen.fetch_add(1);
}

// With a signal every 20 ms, a read that began its 104 ms again after each interruption would not
// end until the sender stops, about 2 s later.
TEST_F(SerialPortPosix, SignalsDuringReadDoNotRestartTheLimit) {
  struct sigaction sa {};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll sees EINTR
  struct sigaction old {};
  // The handler must be in place before the sender starts, because the default action of SIGUSR1
  // ends the process.
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  signalsSeen = 0;

  std::atomic<bool> done{false};
  const pthread_t reader = pthread_self();
  // Stops after 2 s, so a read that restarts its limit fails instead of hanging.
  std::thread sender([&] {
    for (int i = 0; i < 100 && !done; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
      if (!done) pthread_kill(reader, SIGUSR1);
    }
  });
  char buf[1];
  const auto start = Clock::now();
  const bool ok = port_.Read(buf, 1);
  const int64_t ms = MsSince(start);
  done = true;
  // Joined before the old action is restored, so that no late signal meets the default action.
  sender.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_FALSE(ok);
  EXPECT_GE(signalsSeen.load(), 2) << "signals arrived during the read";
  EXPECT_GE(ms, 100);
  EXPECT_LE(ms, 250) << "one limit of 104 ms from the start of the read";
}

TEST(SerialPortPosixLine, SettingsRawAtBaudWithOtherFieldsKept) {
  for (int parity : {0, 1}) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // A descriptor of the test's own shows what the channel set.
    const int spy = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(spy, 0);
    struct termios before {};
    ASSERT_EQ(tcgetattr(spy, &before), 0);
    // VKILL, IGNPAR and HUPCL are marks that Open must leave alone. CSTOPB, ICRNL and IXON are set
    // so that Open has something to clear; starting without them would prove nothing.
    before.c_cc[VKILL] = 0x01;
    before.c_iflag |= IGNPAR;
    before.c_cflag |= HUPCL | CSTOPB;
    before.c_iflag |= ICRNL | IXON;
    ASSERT_EQ(tcsetattr(spy, TCSANOW, &before), 0);

    CSerialPort port("/nonexistent");
    ASSERT_TRUE(port.Open(pty.slave().c_str(), 19200, parity)) << "parity " << parity;
    struct termios t {};
    ASSERT_EQ(tcgetattr(spy, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B19200);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // A pseudo-terminal drops PARENB whatever is asked, so only "none" shows.
    if (parity == 0) {
      EXPECT_EQ(t.c_cflag & PARENB, 0u) << "no parity unless asked";
    }
    EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB | CRTSCTS), 0u) << "even parity, 1 stop bit, no RTS/CTS";
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP), 0u) << "no translation, no XON/XOFF";
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "raw input";
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << "raw output";
    EXPECT_EQ(t.c_cc[VKILL], 0x01) << "unrelated settings kept as found";
    EXPECT_NE(t.c_iflag & IGNPAR, 0u) << "unrelated settings kept as found";
    EXPECT_NE(t.c_cflag & HUPCL, 0u) << "unrelated settings kept as found";
    close(spy);
  }
}

TEST(SerialPortPosixOpen, UnsupportedBaudRateFailsButHoldsPortUntilClose) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  CSerialPort port("/nonexistent");
  EXPECT_FALSE(port.Open(pty.slave().c_str(), 12345, 0));
  EXPECT_TRUE(port.IsOpen()) << "only the final step failed: the channel holds the port";
  // The failed Open still holds the terminal, so a caller has to Close before another channel can
  // have it.
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  CSerialPort other("/nonexistent");
  EXPECT_TRUE(other.Open(pty.slave().c_str(), 19200, 0)) << "free again after Close";
}

TEST(SerialPortPosixOpen, FailedOpensLeaveNoHandle) {
  TempDir dir;
  const std::string file = dir.path() + "/plain";
  {
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  fs::create_directories(dir.path() + "/ports");
  // The link com7 leads to a plain file, which is no terminal, and com8 to a path that does not
  // exist. COMx has no link at all.
  fs::create_symlink(file, dir.path() + "/ports/com7");
  fs::create_symlink(dir.path() + "/gone", dir.path() + "/ports/com8");
  const std::string cases[] = {
      dir.path() + "/absent", file, dir.path(), "//./COM7", "//./COM8", "//./COMx", "//./", "",
  };
  for (const std::string& name : cases) {
    // Measured before the channel exists and again while it is still alive, so a descriptor cannot
    // be hidden by the destructor's clean-up.
    const int freeFd = LowestFreeFd();
    CSerialPort port(dir.path());
    EXPECT_FALSE(port.Open(name.c_str(), 19200, 0)) << "\"" << name << "\"";
    EXPECT_FALSE(port.IsOpen()) << "\"" << name << "\": no handle after a failed open";
    EXPECT_EQ(LowestFreeFd(), freeFd) << "\"" << name << "\": no descriptor leaked";
    port.Close();
    EXPECT_FALSE(port.IsOpen()) << "\"" << name << "\": Close does nothing";
    char buf[1] = {'x'};
    EXPECT_FALSE(port.Read(buf, 1));
    EXPECT_FALSE(port.Write("x", 1));
    port.Purge();
    EXPECT_EQ(buf[0], 'x');
  }
}

TEST(SerialPortPosixOpen, ComNameOpensThePortMapLink) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TempDir dir;
  fs::create_directories(dir.path() + "/ports");
  fs::create_symlink(pty.slave(), dir.path() + "/ports/com3");
  // Both spellings lead to ports/com3 in lower case. Each round has its own channel, and the
  // second one needs the terminal to have been released by the first.
  for (const char* name : {"COM3", "//./COM3"}) {
    CSerialPort port(dir.path());
    ASSERT_TRUE(port.Open(name, 19200, 0)) << name;
    EXPECT_TRUE(port.Write("FPOSRO", 6));
    EXPECT_EQ(pty.Receive(50), "FPOSRO") << name << " reaches the linked device";
  }
}

TEST(SerialPortPosixOpen, EmptyRootUsesTheSettingsDirectory) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TempDir dir;
  fs::create_directories(dir.path() + "/halvorin/ports");
  fs::create_symlink(pty.slave(), dir.path() + "/halvorin/ports/com3");
  const char* saved = getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string old = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  CSerialPort port;
  const bool ok = port.Open("//./COM3", 19200, 0);
  // Restored before the ASSERT below, which would leave the test on failure and pass the changed
  // variable on to later tests in this process.
  if (saved) {
    setenv("XDG_CONFIG_HOME", old.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(ok) << "COM3 through $XDG_CONFIG_HOME/halvorin/ports/com3";
  EXPECT_TRUE(port.Write("FMMODE", 6));
  EXPECT_EQ(pty.Receive(50), "FMMODE");
}

TEST(SerialPortPosixOpen, SecondChannelFailsWhileFirstHoldsThePort) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TempDir dir;
  fs::create_directories(dir.path() + "/ports");
  fs::create_symlink(pty.slave(), dir.path() + "/ports/com3");
  // Opened first, since a terminal in exclusive mode normally refuses further opens; the
  // descriptor can still query the mode afterwards.
  const int spy = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(spy, 0);

  CSerialPort first(dir.path());
  ASSERT_TRUE(first.Open(pty.slave().c_str(), 19200, 0));
  int excl = 0;
  ASSERT_EQ(ioctl(spy, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 1) << "the terminal is exclusive while held";
  // The direct path and the COM link name the same device, so both must be refused.
  for (const char* name : {pty.slave().c_str(), "COM3"}) {
    CSerialPort second(dir.path());
    EXPECT_FALSE(second.Open(name, 19200, 0)) << name << " while the first channel holds it";
    EXPECT_FALSE(second.IsOpen()) << name;
  }
  first.Close();
  // A repeated Close must be harmless.
  first.Close();
  EXPECT_FALSE(first.IsOpen());
  ASSERT_EQ(ioctl(spy, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0) << "Close gives up exclusivity";
  CSerialPort third(dir.path());
  EXPECT_TRUE(third.Open("COM3", 19200, 0)) << "free after Close";
  close(spy);
}

TEST(SerialPortPosixOpen, NeverOpenedChannelClosesQuietly) {
  CSerialPort port;
  EXPECT_FALSE(port.IsOpen());
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

}  // namespace
