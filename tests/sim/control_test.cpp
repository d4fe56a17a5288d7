/*
 * Tests the control line at two levels: the text of a request parsed on its own, and requests
 * carried out by a running simulator. The parser tests take separate lines and look at the kind,
 * the payload or the reason for refusal. The last test keeps one simulator with a host port on its
 * terminal, so a setting made by a request shows in the bytes the host reads. Its steps build on
 * each other: position, temperature, fault and transcript carry over from one to the next.
 */
#include "sim/control.h"

#include <gtest/gtest.h>

#include "sim/simulator.h"
#include "tests/sim/host_port.h"

namespace sim {
namespace {

using Kind = ControlRequest::Kind;

TEST(ParseControlLine, ReadsRequests) {
  struct Case {
    const char* line;
    Kind kind;
    bool query;
  };
  // A bare "fault" or "temperature" asks for the current value and sets query; with an argument
  // the same word is a setting. "position" and "state" also ask for something, but have no setting
  // form and leave query false.
  const Case cases[] = {
      {"fault ack-at:3\n", Kind::kFault, false},
      {"fault none", Kind::kFault, false},
      {"fault", Kind::kFault, true},
      {"send 2a", Kind::kSend, false},
      {"position\r\n", Kind::kPosition, false},
      {"set-position 1200", Kind::kSetPosition, false},
      {"temperature -3.5", Kind::kTemperature, false},
      {"temperature", Kind::kTemperature, true},
      {"frame length=13", Kind::kFrame, false},
      {"transcript", Kind::kTranscript, false},
      {"  clear  ", Kind::kClear, false},
      {"state", Kind::kState, false},
      {"reset", Kind::kReset, false},
  };
  for (const Case& c : cases) {
    const ControlParse parsed = ParseControlLine(c.line);
    ASSERT_TRUE(parsed.ok) << "\"" << c.line << "\": " << parsed.error;
    EXPECT_EQ(parsed.request.kind, c.kind) << c.line;
    EXPECT_EQ(parsed.request.query, c.query) << c.line;
  }
  // Hex 2a is "*" and 21 is "!": pairs may be spaced or run together, in either case.
  EXPECT_EQ(ParseControlLine("send 2a 21").request.bytes, "*!");
  EXPECT_EQ(ParseControlLine("send 2A21").request.bytes, "*!");
  EXPECT_EQ(ParseControlLine("set-position -5").request.number, -5);
  EXPECT_DOUBLE_EQ(ParseControlLine("temperature -3.5").request.value, -3.5);
  EXPECT_EQ(ParseControlLine("fault late:5@FPOSRO").request.fault.items.size(), 1u);
  EXPECT_EQ(ParseControlLine("frame length=13").request.frame.length, 13u);
}

TEST(ParseControlLine, RefusesBadRequestsWithAReason) {
  struct Case {
    const char* line;
    const char* reasonPart;
  };
  // "send 2 a" has two digits, but a blank may not split a pair. 99999999999 does not fit in 32
  // bits, and "nan" is refused although C number parsers accept it.
  const Case cases[] = {
      {"", "empty request"},
      {"jump", "unknown request \"jump\""},
      {"fault bogus", "unknown fault"},
      {"send", "send takes"},
      {"send 2", "send takes"},
      {"send zz", "send takes"},
      {"send 2 a", "send takes"},
      {"set-position", "set-position takes"},
      {"set-position 12x", "set-position takes"},
      {"set-position 99999999999", "set-position takes"},
      {"temperature warm", "temperature takes"},
      {"temperature nan", "temperature takes"},
      {"position 5", "takes no argument"},
      {"frame width=9", "frame width"},
  };
  for (const Case& c : cases) {
    const ControlParse parsed = ParseControlLine(c.line);
    EXPECT_FALSE(parsed.ok) << "\"" << c.line << "\" should be refused";
    EXPECT_NE(parsed.error.find(c.reasonPart), std::string::npos)
        << "reason for \"" << c.line << "\" was \"" << parsed.error << "\"";
  }
}

TEST(HandleControlLine, DrivesTheSimulator) {
  Options options;
  options.temperature = 8.0;
  // Without drift the temperature stays exactly as set, so replies can be compared as text.
  options.driftPerHour = 0;
  FocuserSimulator simulator(options);
  const std::string path = simulator.Start();
  ASSERT_FALSE(path.empty()) << simulator.Error();
  simtest::HostPort port(path);
  ASSERT_TRUE(port.IsOpen()) << path;

  EXPECT_EQ(HandleControlLine(simulator, "set-position 1200"), "ok");
  EXPECT_EQ(HandleControlLine(simulator, "position"), "1200");
  EXPECT_EQ(HandleControlLine(simulator, "set-position 7001"), "error position must be 0 to 7000");
  EXPECT_EQ(HandleControlLine(simulator, "temperature"), "8.00");
  EXPECT_EQ(HandleControlLine(simulator, "temperature -2.5"), "ok");
  EXPECT_EQ(HandleControlLine(simulator, "transcript"), "ok") << "nothing received yet";

  port.Write("FMMODEFPOSRO");
  // Waits until both commands are recorded, as the transcript request below expects them. The nine
  // bytes are "!" and the eight of the position reply.
  ASSERT_TRUE(simulator.WaitForCommands(2, 500));
  EXPECT_EQ(port.Read(9, 300).bytes, "!P=1200\r\n");
  EXPECT_EQ(HandleControlLine(simulator, "transcript"), "FMMODE FPOSRO ok");
  EXPECT_EQ(HandleControlLine(simulator, "state"),
            "position=1200 mode=serial profile=none moving=0 temperature=-2.50");

  EXPECT_EQ(HandleControlLine(simulator, "fault short:3@FPOSRO"), "ok");
  EXPECT_EQ(HandleControlLine(simulator, "fault"), "short:3@FPOSRO");
  EXPECT_EQ(HandleControlLine(simulator, "fault sideways"), "error unknown fault \"sideways\"");
  EXPECT_EQ(HandleControlLine(simulator, "fault"), "short:3@FPOSRO")
      << "a bad script changes nothing";
  port.Write("FPOSRO");
  // Asks for more than the three bytes due, so that a reply not cut short would show.
  EXPECT_EQ(port.Read(13, 200).bytes, "P=1");

  EXPECT_EQ(HandleControlLine(simulator, "send 2a"), "ok");
  EXPECT_EQ(port.Read(1, 200).bytes, "*");
  EXPECT_EQ(HandleControlLine(simulator, "frame length=13"), "ok");
  EXPECT_EQ(HandleControlLine(simulator, "fault none"), "ok");
  port.Write("FPOSRO");
  // "P=1200" is 6 bytes and the line end 2, so 5 blanks before the line end make 13.
  EXPECT_EQ(port.Read(13, 300).bytes, "P=1200     \r\n");

  EXPECT_EQ(HandleControlLine(simulator, "clear"), "ok");
  EXPECT_EQ(HandleControlLine(simulator, "transcript"), "ok");
  EXPECT_EQ(HandleControlLine(simulator, "reset"), "ok");
  // No start position was given in the options, so 3500 is the default; the temperature returns to
  // the 8.0 given there, not to the -2.5 set since.
  EXPECT_EQ(HandleControlLine(simulator, "position"), "3500");
  EXPECT_EQ(HandleControlLine(simulator, "temperature"), "8.00");
  EXPECT_EQ(HandleControlLine(simulator, "bogus"), "error unknown request \"bogus\"");
}

}  // namespace
}  // namespace sim
