#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/sim/host_port.h"

namespace sim {
namespace {

using simtest::Arrival;
using simtest::Clock;
using simtest::HostPort;
using simtest::MsBetween;

// Generous: the tests run in parallel on a loaded machine.
constexpr double kSlackMs = 80.0;
constexpr double kByteMs = 10.0 / 19200.0 * 1000.0;

class Line {
 public:
  explicit Line(Options options = {}) : sim_(std::move(options)) {
    path_ = sim_.Start();
    port_ = std::make_unique<HostPort>(path_);
    if (!port_->IsOpen())
      ADD_FAILURE() << "the line at " << path_ << " would not open for us alone";
  }
  FocuserSimulator& sim() { return sim_; }
  HostPort& port() { return *port_; }
  const std::string& path() const { return path_; }
  // Lets go of the line, for a test where another opener takes it.
  void Release() { port_.reset(); }

  // Ends as soon as `count` bytes have come: the default deadline is for a
  // busy machine, not a measure.
  Arrival Exchange(const std::string& command, size_t count, int timeoutMs = 2000) {
    port_->Write(command);
    return port_->Read(count, timeoutMs);
  }
  void Link() { ASSERT_EQ(Exchange("FMMODE", 1).bytes, "!") << "handshake"; }

 private:
  FocuserSimulator sim_;
  std::string path_;
  std::unique_ptr<HostPort> port_;
};

TEST(Simulator, ServesAPseudoTerminal) {
  Line line;
  ASSERT_FALSE(line.path().empty()) << line.sim().Error();
  // Searching backwards from offset 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(line.path().rfind("/dev/pts/", 0), 0u) << line.path();
  EXPECT_TRUE(line.port().IsOpen());
  EXPECT_EQ(line.sim().DevicePath(), line.path());
  EXPECT_EQ(line.sim().DeviceMode(), Mode::kManual);
}

TEST(Simulator, AnswersTheCommandTable) {
  Options options;
  options.position = 1234;
  options.temperature = -4.25;
  // Without this the temperature would move between the start and FTMPRO, and the exact reply
  // below could not be relied on.
  options.driftPerHour = 0;
  Line line(options);
  EXPECT_EQ(line.Exchange("FPOSRO", 13, 200).bytes, "P=1234\r\n") << "position before serial mode";
  EXPECT_EQ(line.Exchange("FMMODE", 1).bytes, "!");
  EXPECT_EQ(line.sim().DeviceMode(), Mode::kSerial);
  EXPECT_EQ(line.Exchange("FTMPRO", 9).bytes, "T=-04.25\r");
  EXPECT_EQ(line.Exchange("FAMODE", 1).bytes, "A");
  EXPECT_EQ(line.sim().CompensationProfile(), Profile::kA);
  EXPECT_EQ(line.Exchange("FBMODE", 1).bytes, "B");
  EXPECT_EQ(line.sim().CompensationProfile(), Profile::kB);
  EXPECT_EQ(line.Exchange("FMMODE", 1).bytes, "!") << "FMMODE ends compensation";
  EXPECT_EQ(line.sim().DeviceMode(), Mode::kSerial);
  EXPECT_EQ(line.sim().CompensationProfile(), Profile::kNone);
  // The read waits out its 120 ms, which also gives the simulator time to act before its mode is
  // checked.
  EXPECT_EQ(line.Exchange("FFMODE", 1, 120).bytes, "") << "FFMODE has no reply";
  EXPECT_EQ(line.sim().DeviceMode(), Mode::kManual);
  EXPECT_EQ(line.Exchange("hello", 1, 120).bytes, "") << "unknown bytes are ignored";
  // The raw record keeps bytes that form no command, so the text is found at its end, after the
  // commands sent before.
  EXPECT_EQ(line.sim().RawReceived().substr(line.sim().RawReceived().size() - 5), "hello");
}

TEST(Simulator, PacesRepliesAtTheLineRate) {
  Line line;
  // The clock is read before the write: a writer scheduled late after it
  // would shorten what is measured. No exchange beats the line; the fastest
  // of up to 20 shows it adds little (a busy machine only delays some).
  double fastest = 1e9;
  double narrowest = 1e9;
  for (int i = 0;
       i < 20 && (fastest >= 15 * kByteMs + kSlackMs || narrowest >= 8 * kByteMs + kSlackMs); ++i) {
    const auto sent = Clock::now();
    line.port().Write("FTMPRO");
    const Arrival reply = line.port().Read(9, 2000);
    ASSERT_EQ(reply.bytes.size(), 9u);
    // 6 bytes in and 9 out at 0.521 ms each: 7.8 ms at the least.
    const double total = MsBetween(sent, reply.at.back());
    EXPECT_GE(total, 15 * kByteMs - 0.5) << "command and reply cannot beat the line";
    fastest = std::min(fastest, total);
    narrowest = std::min(narrowest, reply.SpanMs());
  }
  EXPECT_LT(fastest, 15 * kByteMs + kSlackMs);
  // The total above already holds the reply's own 4.2 ms of line time; its span
  // as seen here only has an upper bound, since a reader that is scheduled late
  // finds several paced bytes waiting at once.
  EXPECT_LT(narrowest, 8 * kByteMs + kSlackMs);

  const auto handshake = Clock::now();
  line.port().Write("FMMODE");
  const Arrival bang = line.port().Read(1, 2000);
  ASSERT_EQ(bang.bytes, "!");
  EXPECT_GE(MsBetween(handshake, bang.at.back()), 7 * kByteMs - 0.5) << "3.65 ms of wire time";
}

TEST(Simulator, WithoutPacingRepliesAtOnce) {
  Options options;
  options.pacing = false;
  Line line(options);
  // The fastest of up to 50 exchanges: a reader scheduled late only adds
  // time, and a paced line never takes less than 7.8 ms. On a busy machine
  // some exchange still gets the processor at once.
  double fastest = 1e9;
  for (int i = 0; i < 50 && fastest >= 7.0; ++i) {
    const auto sent = Clock::now();
    line.port().Write("FTMPRO");
    const Arrival reply = line.port().Read(9, 500);
    ASSERT_EQ(reply.bytes.size(), 9u);
    fastest = std::min(fastest, MsBetween(sent, reply.at.back()));
  }
  EXPECT_LT(fastest, 7.0) << "faster than a paced line can be";
}

struct WireCase {
  const char* fault;
  const char* command;
  // A std::string, because one expected reply is a zero byte, which would end a C string at once.
  std::string expected;
};

TEST(Simulator, FaultScriptsShapeWhatGoesOnTheWire) {
  // The position starts at 3500 by default and the temperature at 12. short:5 keeps the first five
  // bytes, so "P=3500\r\n" becomes "P=350"; wrong-byte replaces only the first byte. A fault with
  // a scope leaves other commands alone, and faults in one script combine: lower-p with short:3
  // gives "p=3".
  const WireCase cases[] = {
      {"none", "FPOSRO", "P=3500\r\n"},
      {"lower-p", "FPOSRO", "p=3500\r\n"},
      {"no-digits", "FPOSRO", "P=\r\n"},
      {"short:5", "FPOSRO", "P=350"},
      {"short:5", "FTMPRO", "T=+12"},
      {"short:0", "FMMODE", ""},
      {"wrong-byte:X", "FMMODE", "X"},
      {"wrong-byte:0x00", "FAMODE", std::string(1, '\0')},
      {"wrong-byte:?", "FTMPRO", "?=+12.00\r"},
      {"silence", "FMMODE", ""},
      {"silence", "FPOSRO", ""},
      {"late:100@FTMPRO", "FPOSRO", "P=3500\r\n"},
      {"lower-p,short:3", "FPOSRO", "p=3"},
  };
  for (const WireCase& c : cases) {
    Options options;
    options.driftPerHour = 0;
    Line line(options);
    ASSERT_TRUE(line.sim().SetFault(c.fault)) << c.fault;
    // No reply here reaches 13 bytes, so the read runs its full 200 ms and would catch surplus
    // bytes.
    const Arrival got = line.Exchange(c.command, 13, 200);
    EXPECT_EQ(got.bytes, c.expected) << "fault \"" << c.fault << "\", command " << c.command;
  }
}

TEST(Simulator, GarbageNeverUsesAProtocolByte) {
  Line line;
  line.sim().SetFault("garbage");
  for (const char* command : {"FPOSRO", "FMMODE", "FTMPRO"}) {
    const Arrival got = line.Exchange(command, 13, 200);
    // The normal reply lengths: 8 for "P=3500\r\n", 1 for the FMMODE acknowledgement, picked by
    // its second letter, and 9 for the temperature.
    const size_t expected = std::string(command) == "FPOSRO" ? 8 : command[1] == 'M' ? 1 : 9;
    EXPECT_EQ(got.bytes.size(), expected) << "as many bytes as the reply, for " << command;
    // The set holds the bytes real replies are built from, and the p that lower-p sends, so noise
    // cannot pass for part of an answer.
    EXPECT_EQ(got.bytes.find_first_of("PpT=!AB*0123456789+-.\r\n"), std::string::npos)
        << "noise \"" << got.bytes << "\" for " << command;
  }
}

TEST(Simulator, LateAndSplitRepliesKeepTheirTiming) {
  Line line;
  // No reply beats its fault's pause, ever; the upper bounds need hold on one
  // exchange of up to five, as a busy machine may schedule the reader late.
  bool lateInBound = false;
  bool splitInBound = false;
  for (int i = 0; i < 5 && !(lateInBound && splitInBound); ++i) {
    line.sim().SetFault("late:200");
    auto sent = Clock::now();
    line.port().Write("FMMODE");
    Arrival got = line.port().Read(1, 600);
    ASSERT_EQ(got.bytes, "!");
    EXPECT_GE(MsBetween(sent, got.at.back()), 200.0);
    lateInBound = lateInBound || MsBetween(sent, got.at.back()) < 200.0 + kSlackMs;

    line.sim().SetFault("split:4:250");
    sent = Clock::now();
    line.port().Write("FPOSRO");
    got = line.port().Read(8, 800);
    ASSERT_EQ(got.bytes, "P=3500\r\n");
    // The pause is bounded below from the write: a reader scheduled late sees
    // the fourth byte late and the gap after it short.
    EXPECT_GE(MsBetween(sent, got.at[4]), 250.0) << "pause after the fourth byte";
    // The first four bytes come at once, then the pause.
    splitInBound = splitInBound || (MsBetween(got.at[3], got.at[4]) < 250.0 + kSlackMs &&
                                    MsBetween(sent, got.at[3]) < kSlackMs);
  }
  EXPECT_TRUE(lateInBound) << "a late reply comes at its pause, not long after";
  EXPECT_TRUE(splitInBound) << "four bytes at once, then the pause, then the rest";
}

TEST(Simulator, AckAtAnswersTheNthAttemptOfEachExchange) {
  Line line;
  // Repeats of one command are counted: the third FMMODE gets its "!", and FAMODE then needs three
  // attempts of its own. FPOSRO is answered at the first try under the same fault.
  line.sim().SetFault("ack-at:3");
  EXPECT_EQ(line.Exchange("FMMODE", 1, 120).bytes, "") << "attempt 1";
  EXPECT_EQ(line.sim().DeviceMode(), Mode::kManual) << "an unanswered attempt does nothing";
  EXPECT_EQ(line.Exchange("FMMODE", 1, 120).bytes, "") << "attempt 2";
  EXPECT_EQ(line.Exchange("FMMODE", 1, 120).bytes, "!") << "attempt 3";
  EXPECT_EQ(line.sim().DeviceMode(), Mode::kSerial);
  EXPECT_EQ(line.Exchange("FPOSRO", 8).bytes, "P=3500\r\n") << "other commands are answered";
  EXPECT_EQ(line.Exchange("FAMODE", 1, 120).bytes, "") << "a new exchange counts again";
  EXPECT_EQ(line.Exchange("FAMODE", 1, 120).bytes, "");
  EXPECT_EQ(line.Exchange("FAMODE", 1, 120).bytes, "A");
  EXPECT_EQ(line.Exchange("FMMODE", 1, 120).bytes, "");
  EXPECT_EQ(line.Exchange("FPOSRO", 8).bytes, "P=3500\r\n");
  EXPECT_EQ(line.Exchange("FMMODE", 1, 120).bytes, "") << "another command starts the count again";
  // The list holds unanswered attempts too, in the order they were sent.
  std::vector<std::string> expected = {"FMMODE", "FMMODE", "FMMODE", "FPOSRO", "FAMODE",
                                       "FAMODE", "FAMODE", "FMMODE", "FPOSRO", "FMMODE"};
  EXPECT_EQ(line.sim().Commands(), expected) << "every attempt is in the transcript";
}

TEST(Simulator, HangupAfterClosesMidReplyAndComesBackOnAFreshLine) {
  // The process number keeps test processes that run side by side from replacing each other's
  // link.
  const std::string link = ::testing::TempDir() + "sim-hangup-com3-" + std::to_string(getpid());
  Options options;
  options.link = link;
  Line line(options);
  line.sim().SetFault("hangup-after:3");
  // The read ends at the hang-up, after the three bytes let through, not at its time-out.
  const Arrival got = line.Exchange("FPOSRO", 13, 500);
  EXPECT_EQ(got.bytes, "P=3");
  EXPECT_TRUE(got.hungUp) << "the reader sees the hang-up";
  EXPECT_EQ(line.sim().Hangups(), 1);
  const std::string fresh = line.sim().DevicePath();
  // path() is the name stored when the line was made, while DevicePath() is asked again after the
  // hang-up, so the two must differ.
  EXPECT_NE(fresh, line.path()) << "a new pseudo-terminal";
  char target[256] = {};
  // readlink writes no terminating zero: the array is zeroed and one byte is held back so that the
  // text ends. A missing link gives -1 and fails here.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), fresh) << "the link follows the device";
  EXPECT_TRUE(line.sim().Fault().empty()) << "hangup-after fires once";
  // The first port hung up with the old terminal, so a second one is opened, through the link as a
  // driver would.
  HostPort again(link);
  again.Write("FPOSRO");
  EXPECT_EQ(again.Read(8, 300).bytes, "P=3500\r\n") << "the device answers on its new line";
}

TEST(Simulator, SendRawInjectsBytes) {
  Line line;
  line.sim().SendRaw("*");
  EXPECT_EQ(line.port().Read(1, 200).bytes, "*");
  line.sim().SetFault("wrong-byte:X");
  // Were the fault applied, this would arrive as "X=".
  line.sim().SendRaw("P=");
  EXPECT_EQ(line.port().Read(2, 200).bytes, "P=") << "faults leave injected bytes alone";
}

TEST(Simulator, MovesTakeTimeAndEndWithTheCompletionByte) {
  Options options;
  // Slow on purpose: 400 steps take 400 ms, which leaves time to look at the move while it runs.
  options.speed = 1000;
  options.position = 1000;
  Line line(options);
  line.Link();
  // Read before the write, so that a writer scheduled late cannot shorten the
  // move; the move lasts long enough that a late look still finds it running.
  const auto sent = Clock::now();
  line.port().Write("FO0400");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(line.sim().Moving());
  const Arrival middle = line.Exchange("FPOSRO", 8);
  // Skips the "P=" and stops at the carriage return, so only the digits are read.
  const int midway = std::atoi(middle.bytes.c_str() + 2);
  EXPECT_GT(midway, 1000) << "the position moves with the move: " << middle.bytes;
  EXPECT_LT(midway, 1400) << middle.bytes;
  // The 50 ms must run out well before the move ends, or the completion byte would be read here
  // and missed below.
  EXPECT_EQ(line.Exchange("FI0100", 1, 50).bytes, "") << "a second move while moving is ignored";
  const Arrival done = line.port().Read(1, 1000);
  ASSERT_EQ(done.bytes, "*");
  const double took = MsBetween(sent, done.at.back());
  EXPECT_GE(took, 400.0 - 1.0) << "400 steps at 1000 a second";
  EXPECT_LT(took, 400.0 + kSlackMs);
  // 1000 and 400 make 1400 exactly, so the second move took nothing off.
  EXPECT_EQ(line.sim().Position(), 1400);
  EXPECT_FALSE(line.sim().Moving());
}

TEST(Simulator, MovesAreClampedAndNeedSerialControl) {
  struct Case {
    Model model;
    int32_t start;
    const char* command;
    bool serial;
    const char* reply;
    int32_t end;
  };
  // By these rows kDovA travels from 0 to 7000 and kRivA3 from 0 to 10000. A move past an end
  // stops there and still completes: 6990 plus 100 would be 7090 and ends at 7000. A move of zero
  // steps completes as well, while a move without the handshake gets no answer and changes
  // nothing.
  const Case cases[] = {
      {Model::kDovA, 6990, "FO0100", true, "*", 7000},
      {Model::kDovA, 50, "FI0100", true, "*", 0},
      {Model::kRivA3, 0, "FO10000", true, "*", 10000},
      {Model::kRivA3, 10000, "FI10000", true, "*", 0},
      {Model::kDovA, 0, "FO7001", true, "*", 7000},
      {Model::kDovA, 300, "FO0000", true, "*", 300},
      {Model::kDovA, 300, "FO0100", false, "", 300},
  };
  for (const Case& c : cases) {
    Options options;
    options.model = c.model;
    options.position = c.start;
    // At this speed the longest move, 10000 steps, takes 10 ms and so ends well within the 150 ms
    // read.
    options.speed = 1e6;
    Line line(options);
    if (c.serial) line.Link();
    EXPECT_EQ(line.Exchange(c.command, 1, 150).bytes, c.reply) << c.command << " from " << c.start;
    EXPECT_EQ(line.sim().Position(), c.end) << c.command << " from " << c.start;
  }
}

TEST(Simulator, NeverCompleteMovesWithoutTheCompletionByte) {
  Options options;
  options.speed = 1e6;
  Line line(options);
  line.Link();
  line.sim().SetFault("never-complete");
  EXPECT_EQ(line.Exchange("FO0100", 1, 150).bytes, "");
  // The default start of 3500 plus 100 steps; the read before it lasted 150 ms, far longer than
  // the move.
  EXPECT_EQ(line.sim().Position(), 3600) << "the move itself runs";
  line.sim().SetFault("none");
  line.sim().SendRaw("*");
  EXPECT_EQ(line.port().Read(1, 200).bytes, "*") << "a late completion byte by hand";
}

TEST(Simulator, CompensationFollowsTheTemperature) {
  struct Case {
    const char* command;
    // Degrees by which the temperature falls; a negative value is a warming.
    double cooling;
    int32_t shift;
  };
  // FAMODE shifts 30 steps a degree and FBMODE 60, outwards as it cools: two degrees give 60 and
  // 120, and one degree of warming gives -30.
  const Case cases[] = {
      {"FAMODE", 2.0, 60},
      {"FBMODE", 2.0, 120},
      {"FAMODE", -1.0, -30},
  };
  for (const Case& c : cases) {
    Options options;
    options.position = 3000;
    options.temperature = 10.0;
    options.driftPerHour = 0;
    Line line(options);
    line.Link();
    // Only the length is checked, because the letter differs between the two commands.
    ASSERT_EQ(line.Exchange(c.command, 1).bytes.size(), 1u);
    line.sim().SetTemperature(10.0 - c.cooling);
    EXPECT_EQ(line.sim().Position(), 3000 + c.shift) << c.command << " cooled by " << c.cooling;
    // The positions here all have four digits, so std::to_string matches the reply without
    // padding.
    EXPECT_EQ(line.Exchange("FPOSRO", 8).bytes, "P=" + std::to_string(3000 + c.shift) + "\r\n");
    ASSERT_EQ(line.Exchange("FMMODE", 1).bytes, "!");
    // Were compensation still on, the fall from 8 to 0 degrees in the first row would add 240
    // steps.
    line.sim().SetTemperature(0.0);
    EXPECT_EQ(line.sim().Position(), 3000 + c.shift) << "off again: the focuser stays put";
  }
}

TEST(Simulator, TemperatureDrifts) {
  Options options;
  options.temperature = 5.0;
  options.driftPerHour = 3600.0;  // a degree a second, to see it quickly
  const auto before = Clock::now();
  Line line(options);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double rise = line.sim().Temperature() - 5.0;
  // At most as many seconds' drift as have passed since before the start.
  const double elapsedS = MsBetween(before, Clock::now()) / 1000.0;
  // The sleep is worth at least 0.2 degrees at this rate; the bound leaves a little room for
  // rounding.
  EXPECT_GE(rise, 0.19);
  EXPECT_LE(rise, elapsedS + 0.01);
  const Arrival reply = line.Exchange("FTMPRO", 9);
  ASSERT_EQ(reply.bytes.size(), 9u);
  // Skips the "T=" so that atof starts at the sign. By now the temperature is near 5.2 or above,
  // so 5.1 shows that the reply follows the drift and not the start value.
  EXPECT_GT(std::atof(reply.bytes.c_str() + 2), 5.1) << reply.bytes;
}

TEST(Simulator, TranscriptRecordsCommandsAndTimes) {
  Options options;
  options.speed = 1;  // FO0100's "*" stays out of the replies however late they are read
  Line line(options);
  // Each command's time lies between a reading of the simulator's clock
  // before it was written and one after it was seen.
  const double before = line.sim().NowMs();
  line.port().Write("FMMODE");
  ASSERT_TRUE(line.sim().WaitForCommands(1, 500));
  const double seen = line.sim().NowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double beforeSecond = line.sim().NowMs();
  line.port().Write("zzFPOSROFO0");
  line.port().Write("100");
  ASSERT_TRUE(line.sim().WaitForCommands(3, 500));
  const double seenSecond = line.sim().NowMs();
  const std::vector<Received> transcript = line.sim().Transcript();
  ASSERT_EQ(transcript.size(), 3u);
  EXPECT_EQ(transcript[0].text, "FMMODE");
  EXPECT_EQ(transcript[1].text, "FPOSRO");
  EXPECT_EQ(transcript[2].text, "FO0100") << "a command split over two writes";
  EXPECT_GE(transcript[0].ms, before);
  EXPECT_LE(transcript[0].ms, seen);
  EXPECT_GE(transcript[1].ms, beforeSecond);
  EXPECT_LE(transcript[1].ms, seenSecond);
  EXPECT_GE(transcript[1].ms - transcript[0].ms, 50.0);
  EXPECT_EQ(line.sim().RawReceived(), "FMMODEzzFPOSROFO0100");
  ASSERT_TRUE(line.sim().WaitForQuiet(500));
  const std::vector<Sent> replies = line.sim().Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].bytes, "!");
  EXPECT_EQ(replies[1].bytes, "P=3500\r\n");
  EXPECT_GE(replies[1].ms, transcript[1].ms);
  line.sim().ClearTranscript();
  EXPECT_TRUE(line.sim().Transcript().empty());
  EXPECT_TRUE(line.sim().RawReceived().empty());
  EXPECT_TRUE(line.sim().Replies().empty());
}

TEST(Simulator, FourDigitMoveWaitsBrieflyForAFifth) {
  Options options;
  options.model = Model::kRivA3;
  options.position = 0;
  options.speed = 1e6;
  // The fifth digit follows at once; an attempt whose writer was scheduled
  // too late to follow within the four digits' own line time proves nothing
  // and is made again on a fresh line.
  bool onTime = false;
  for (int attempt = 0; attempt < 50 && !onTime; ++attempt) {
    Line line(options);
    line.Link();
    const auto start = Clock::now();
    line.port().Write("FO1000");
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    line.port().Write("0");
    onTime = MsBetween(start, Clock::now()) < 3.0;
    const Arrival reply = line.port().Read(1, 2000);
    if (!onTime) continue;
    ASSERT_EQ(reply.bytes, "*");
    EXPECT_EQ(line.sim().Position(), 10000) << "the fifth digit within a byte-time belongs to it";
  }
  EXPECT_TRUE(onTime) << "no attempt wrote the fifth digit within 3 ms";

  options.position = 10000;
  Line line(options);
  line.Link();
  line.port().Write("FI1000");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  line.port().Write("5");
  ASSERT_EQ(line.port().Read(1, 2000).bytes, "*");
  EXPECT_EQ(line.sim().Position(), 9000) << "a digit long after is not part of the command";
}

TEST(Simulator, StopAndRestartRemoveTheLink) {
  const std::string link = ::testing::TempDir() + "sim-stop-com3-" + std::to_string(getpid());
  Options options;
  options.link = link;
  FocuserSimulator simulator(options);
  const std::string path = simulator.Start();
  ASSERT_FALSE(path.empty()) << simulator.Error();
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), path);
  simulator.Stop();
  // access returns 0 for a path that exists, so any other value means the link is gone.
  EXPECT_NE(access(link.c_str(), F_OK), 0) << "link removed at stop";
  // A second Stop must do no harm and must leave the simulator able to start again.
  simulator.Stop();
  EXPECT_FALSE(simulator.Start().empty()) << "starts again";
}

TEST(Simulator, ResetRestoresTheStartState) {
  Options options;
  options.position = 2000;
  Line line(options);
  line.Link();
  // Position, mode and fault are all moved off their start values first, so that each check after
  // the reset can fail.
  line.sim().SetPosition(10);
  line.sim().SetFault("silence");
  line.sim().Reset();
  // Back to the position given in the options, not to the default of 3500.
  EXPECT_EQ(line.sim().Position(), 2000);
  EXPECT_EQ(line.sim().DeviceMode(), Mode::kManual);
  EXPECT_TRUE(line.sim().Fault().empty());
  EXPECT_TRUE(line.sim().Commands().empty());
  // The port opened before the reset still works, and the answer shows that the silence fault is
  // gone.
  EXPECT_EQ(line.Exchange("FMMODE", 1).bytes, "!");
}

// A driver holds the port exclusively (TIOCEXCL) while it has it open; on a
// pseudo-terminal that flag would outlive its close and lock every later
// open out.
TEST(Simulator, ExclusiveHoldEndsWhenTheDriverClosesThePort) {
  Line line;
  line.Release();
  ASSERT_EQ(chmod(line.path().c_str(), 0666), 0);
  const std::string path = line.path();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root passes TIOCEXCL: check as an ordinary user.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(11);
    if (ioctl(fd, TIOCEXCL) != 0) _exit(12);
    const int second = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (second >= 0) _exit(13);
    close(fd);
    for (int i = 0; i < 100; ++i) {
      usleep(10000);
      fd = open(path.c_str(), O_RDWR | O_NOCTTY);
      if (fd >= 0) _exit(0);
    }
    _exit(14);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10/11: setup failed, 13: TIOCEXCL had no effect, 14: the port stayed locked";
}

}  // namespace
}  // namespace sim
