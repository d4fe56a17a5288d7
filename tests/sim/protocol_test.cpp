/*
 * Tests the protocol's plain functions, without a simulator or a terminal: received bytes are
 * scanned into commands, and values are formed into reply bytes. The scanner is given buffers that
 * may stop in the middle of a command, and its result says what was recognised, what was passed
 * over and how much of the buffer is done with. On the reply side a PositionFrame, parsed from
 * text in one test and written out directly in another, sets the shape of the position reply. The
 * temperature reply has one fixed shape.
 */
#include "sim/protocol.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// Joins the command texts with single blanks, so that one literal checks both their number and
// their order.
std::string Texts(const ScanResult& scan) {
  std::string texts;
  for (const Command& c : scan.commands) texts += (texts.empty() ? "" : " ") + c.text;
  return texts;
}

struct ScanCase {
  const char* input;
  // True when no more bytes are to come: "FO1000" is then a whole command instead of waiting for a
  // digit.
  bool final;
  const char* commands;  // space-separated texts
  // Counts commands and skipped bytes together; what lies beyond is still undecided and needs
  // later bytes.
  size_t consumed;
  const char* skipped;
  bool awaitingDigit;
};

TEST(ScanCommands, RecognisesCommandsInTheByteStream) {
  // In "FFMMODE" the first F starts no command and is skipped, and the scan resumes at the next
  // byte: 1 + 6 = 7 consumed. "FO123456" takes five digits at most, so the 6 is skipped: 7 + 1 =
  // 8. An unfinished "FPO" stays unconsumed even when final.
  const ScanCase cases[] = {
      {"FMMODE", false, "FMMODE", 6, "", false},
      {"FTMPROFAMODEFBMODEFFMODEFPOSRO", false, "FTMPRO FAMODE FBMODE FFMODE FPOSRO", 30, "",
       false},
      {"FO10000", false, "FO10000", 7, "", false},
      {"FI0005FMMODE", false, "FI0005 FMMODE", 12, "", false},
      {"FO1000FPOSRO", false, "FO1000 FPOSRO", 12, "", false},
      {"FO1000", false, "", 0, "", true},
      {"FO1000", true, "FO1000", 6, "", false},
      {"FPOSROFI0300", false, "FPOSRO", 6, "", true},
      {"FO123456", false, "FO12345", 8, "6", false},
      {"xz\r\nFMMODE", false, "FMMODE", 10, "xz\r\n", false},
      {"FFMMODE", false, "FMMODE", 7, "F", false},
      {"FPO", false, "", 0, "", false},
      {"FPO", true, "", 0, "", false},
      {"FO12", false, "", 0, "", false},
      {"FO12XFPOSRO", false, "FPOSRO", 11, "FO12X", false},
      {"fmmode", false, "", 6, "fmmode", false},
      {"FOxx", false, "", 4, "FOxx", false},
      {"", false, "", 0, "", false},
  };
  for (const ScanCase& c : cases) {
    const ScanResult scan = ScanCommands(c.input, c.final);
    EXPECT_EQ(Texts(scan), c.commands) << "commands in \"" << c.input << "\"";
    EXPECT_EQ(scan.consumed, c.consumed) << "bytes consumed of \"" << c.input << "\"";
    EXPECT_EQ(scan.skipped, c.skipped) << "bytes skipped in \"" << c.input << "\"";
    EXPECT_EQ(scan.awaitingDigit, c.awaitingDigit)
        << "waiting for a fifth digit in \"" << c.input << "\"";
  }
}

TEST(ScanCommands, GivesMoveDirectionCountAndEnd) {
  const ScanResult scan = ScanCommands("FI0300FO10000FO0000", true);
  ASSERT_EQ(scan.commands.size(), 3u);
  EXPECT_EQ(scan.commands[0].kind, CommandKind::kMoveIn);
  EXPECT_EQ(scan.commands[0].steps, 300);
  // The end is the offset just past the command: 6 for the first, and 6 + 7 = 13 for the second
  // with its five digits.
  EXPECT_EQ(scan.commands[0].end, 6u);
  EXPECT_EQ(scan.commands[1].kind, CommandKind::kMoveOut);
  EXPECT_EQ(scan.commands[1].steps, 10000);
  EXPECT_EQ(scan.commands[1].end, 13u);
  EXPECT_EQ(scan.commands[2].steps, 0);
  EXPECT_EQ(ScopeName(scan.commands[0].kind), "MOVE");
}

TEST(PositionFrame, ParsesItemsAndRejectsNonsense) {
  struct Case {
    const char* text;
    bool ok;
    PositionFrame frame;
  };
  // Items may be bare or named: a line-end word alone sets the end, a number alone the length.
  // Items not given keep their defaults, so an empty text is valid.
  const Case cases[] = {
      {"", true, {4, "\r\n", 0}},
      {"crlf", true, {4, "\r\n", 0}},
      {"cr", true, {4, "\r", 0}},
      {"end=lf", true, {4, "\n", 0}},
      {"lfcr", true, {4, "\n\r", 0}},
      {"lower,width=5", true, {5, "\r\n", 0, true}},
      {"none", true, {4, "", 0}},
      {"13", true, {4, "\r\n", 13}},
      {"width=5,end=cr,length=13", true, {5, "\r", 13}},
      {"width=0", false, {}},
      {"width=7", false, {}},
      {"length=33", false, {}},
      {"end=crcr", false, {}},
      {"colour=red", false, {}},
      {"width=x", false, {}},
  };
  for (const Case& c : cases) {
    const FrameParse parsed = ParsePositionFrame(c.text);
    EXPECT_EQ(parsed.ok, c.ok) << "frame \"" << c.text << "\"";
    // Frames are compared only where both sides accept; a mismatch in ok has already been reported
    // above.
    if (parsed.ok && c.ok) {
      EXPECT_TRUE(parsed.frame == c.frame) << "frame \"" << c.text << "\"";
    } else if (!parsed.ok) {
      EXPECT_FALSE(parsed.error.empty()) << "an error text for \"" << c.text << "\"";
    }
  }
}

TEST(PositionReply, FormsTheFrame) {
  struct Case {
    int32_t position;
    PositionFrame frame;
    bool noDigits;
    const char* reply;
  };
  // The width is a minimum: 10000 keeps its five digits at width 4. Padding goes before the line
  // end: "P=0350" is 6 bytes, 5 blanks and CR LF make 13. A negative position is sent as zero.
  const Case cases[] = {
      {3500, {}, false, "P=3500\r\n"},
      {5, {}, false, "P=0005\r\n"},
      {10000, {}, false, "P=10000\r\n"},
      {0, {5, "\r", 0}, false, "P=00000\r"},
      {350, {4, "\r\n", 13}, false, "P=0350     \r\n"},
      {350, {4, "", 0}, false, "P=0350"},
      {350, {}, true, "P=\r\n"},
      {-3, {}, false, "P=0000\r\n"},
      {12345, {5, "\n\r", 0, true}, false, "p=12345\n\r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PositionReply(c.position, c.frame, c.noDigits), c.reply) << "position " << c.position;
  }
  EXPECT_EQ(PositionReply(350, {4, "\r\n", 13}).size(), 13u) << "a padded frame fills the read";
}

TEST(TemperatureReply, IsNineBytesWithTheNumberFromTheThird) {
  struct Case {
    double celsius;
    const char* reply;
  };
  // The sign follows the rounded value, so -0.001 gives "+00.00". 9.999 carries into a second
  // digit, while 99.996 would round to 100.00 and is held at 99.99, which keeps the reply at nine
  // bytes.
  const Case cases[] = {
      {21.5, "T=+21.50\r"},  {0.0, "T=+00.00\r"},    {-3.456, "T=-03.46\r"}, {-0.001, "T=+00.00\r"},
      {150.0, "T=+99.99\r"}, {-120.0, "T=-99.99\r"}, {99.996, "T=+99.99\r"}, {9.999, "T=+10.00\r"},
  };
  for (const Case& c : cases) {
    const std::string reply = TemperatureReply(c.celsius);
    EXPECT_EQ(reply, c.reply) << c.celsius << " degrees";
    EXPECT_EQ(reply.size(), kTemperatureReplyLength) << c.celsius << " degrees";
  }
}

}  // namespace
}  // namespace sim
