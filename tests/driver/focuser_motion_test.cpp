/*
 * Checks how a CFocuser reads positions, starts moves and learns that they have ended, over a
 * scripted serial line and a clock that tests set by hand. A typical test links, queues replies by
 * command text, calls a member, then compares the result code, out value, last error text and
 * recorded line calls. A move stays pending from an accepted Move until a poll reads '*' or a new
 * link is made, so the order of those calls decides what the later ones answer. The last position
 * and the last error live outside the focuser object and are reset before each test. Table tests
 * build a fresh ScriptedFocuser per row where leftover line or motion state would matter.
 */
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/report_error.h"
#include "tests/driver/scripted_channel.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Calls = std::vector<std::string>;

namespace {

// Read during static initialisation, before any test has touched it.
const int32_t kLastPositionAtLoad = lastPosition.load();

// Milliseconds from an accepted Move to its deadline. MoveCommands compares moveDeadline with the
// clock plus exactly this value, so it has to change together with the driver's own limit.
constexpr uint32_t kMoveTimeoutMs = 35000;

// The fixture is itself a ScriptedFocuser, so tests use focuser, line, clock and settings
// directly. It starts unlinked; a test that needs the port calls Link() first, and Link() leaves
// line.calls empty.
class FocuserMotion : public ::testing::Test, public ScriptedFocuser {
 protected:
  void SetUp() override {
    // All focuser objects share this value, so a position read in one test would otherwise show up
    // in the next.
    lastPosition = 0;
    ClearLastError();
  }
  // Starts a move from `from` to `to` and forgets its calls.
  void StartMoveFrom(int32_t from, int32_t to) {
    // Move asks for the position before it can work out a relative command, so `from` has to be
    // queued first. It also ends up in lastPosition, which get_Position answers during the move.
    line.Reply("FPOSRO", {"P=" + std::to_string(from) + "\r\n"});
    ASSERT_EQ(S_OK, focuser->Move(to));
    line.calls.clear();
  }
  // Returns the flag after checking the result code. The starting 42 is neither VARIANT_TRUE (-1)
  // nor VARIANT_FALSE (0), so a getter that reports success without writing its out value is
  // caught by the caller's comparison.
  VARIANT_BOOL IsMoving(HRESULT expected = S_OK) {
    VARIANT_BOOL result = 42;
    EXPECT_EQ(expected, focuser->get_IsMoving(&result));
    return result;
  }
};

// SetUp stores 0 before the test body runs, so looking at lastPosition here would prove nothing.
// The copy taken at load shows the initial value itself.
TEST_F(FocuserMotion, LastPositionIsZeroAtLoad) {
  EXPECT_EQ(0, kLastPositionAtLoad);
}

// Each reply in a row serves one attempt, and three rejected replies make the call fail. The
// 13-byte read explains "P=000000000017": "P=" and eleven digits fit, the final 7 is cut off, and
// 00000000001 gives 1. In the row "Q=42", "P", "P=7", an uncleared buffer would turn the lone "P"
// into "P=42" and end at the second attempt with 42 instead of 7.
TEST_F(FocuserMotion, PositionReplies) {
  const struct {
    std::vector<std::string> replies;
    HRESULT result;
    int32_t position;  // expected out value and lastPosition
    // Number of full purge, write and read rounds, counting the one whose reply was accepted.
    size_t attempts;
  } cases[] = {
      {{"P=1234\r\n"}, S_OK, 1234, 1},
      {{"p=77\r\n"}, S_OK, 77, 1},
      {{"P="}, S_OK, 0, 1},
      {{"p=\r\n"}, S_OK, 0, 1},
      {{"P= \t-42x"}, S_OK, -42, 1},
      {{"P=+15"}, S_OK, 15, 1},
      {{"P=12"}, S_OK, 12, 1},           // short reply: read fails, text still examined
      {{"P=000000000017"}, S_OK, 1, 1},  // only 13 bytes are read
      {{"P=99999999999"}, S_OK, INT32_MAX, 1},
      {{"P=-99999999999"}, S_OK, INT32_MIN, 1},
      {{"X=5", "P=5"}, S_OK, 5, 2},
      // The buffer is cleared before every attempt: a short reply is not
      // completed by the bytes of an earlier one.
      {{"Q=42", "P", "P=7"}, S_OK, 7, 3},
      {{"X=34567890123", "P="}, S_OK, 0, 2},
      {{"", "=P", "P=9"}, S_OK, 9, 3},
      {{"Q=1", "P1", "pp=3"}, DISP_E_EXCEPTION, 555, 3},
      {{"", "", ""}, DISP_E_EXCEPTION, 555, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replies.back());
    ScriptedFocuser t;
    ASSERT_TRUE(t.Link());
    // The same 555 goes into lastPosition and the out value, so one expected column serves both: a
    // failing row that still shows 555 has written neither.
    lastPosition = 555;
    t.line.Reply("FPOSRO", c.replies);
    int32_t position = 555;
    EXPECT_EQ(c.result, t.focuser->get_Position(&position));
    EXPECT_EQ(c.position, position) << "out value; untouched on failure";
    EXPECT_EQ(c.position, lastPosition.load());
    Calls expected;
    for (size_t i = 0; i < c.attempts; ++i) {
      // A retry repeats the whole exchange, purge included, so a row with two attempts expects six
      // calls.
      expected.insert(expected.end(), {"Purge", "Write FPOSRO", "Read 13"});
    }
    EXPECT_THAT(t.line.calls, ElementsAreArray(expected));
    if (c.result != S_OK) {
      EXPECT_EQ("Link fail", LastError().description);
    }
  }
}

// No reply is scripted, so each read runs to its timeout on the scripted clock: 3 x 152 = 456 ms,
// inside 450 to 600. A fourth read would make 608 ms and break the upper bound.
TEST_F(FocuserMotion, SilentPositionGivesUpAfterAboutHalfASecond) {
  ASSERT_TRUE(Link());
  const uint32_t start = clock.now;
  int32_t position = 0;
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->get_Position(&position));
  EXPECT_GE(clock.now - start, 450u) << "three 152 ms reads";
  EXPECT_LE(clock.now - start, 600u);
}

// The fixture is still unlinked here. The empty call list shows that the missing link is noticed
// before anything is sent.
TEST_F(FocuserMotion, PositionWithoutLinkFails) {
  int32_t position = 99;
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->get_Position(&position));
  EXPECT_EQ(99, position);
  EXPECT_EQ("Link fail", LastError().description);
  EXPECT_TRUE(line.calls.empty());
}

// The command comes from target minus current position: 125 - 100 = 25 gives "FO0025", and 5 - 10
// = -5 gives "FI0005". Moving to the present position still sends "FO0000" and counts as a pending
// move. Four digits is a minimum width, so 10000 takes five.
TEST_F(FocuserMotion, MoveCommands) {
  const struct {
    int32_t model, from, to;
    const char* command;
  } cases[] = {
      {0, 10, 5, "FI0005"},    {0, 100, 125, "FO0025"},  {0, 400, 100, "FI0300"},
      {0, 300, 300, "FO0000"}, {1, 0, 10000, "FO10000"}, {1, 10000, 0, "FI10000"},
      {0, 7000, 0, "FI7000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ScriptedFocuser t;
    // The rows that reach 10000 need model 1, because model 0 accepts targets up to 7000.
    t.settings.values.model = c.model;
    ASSERT_TRUE(t.Link());
    t.line.Reply("FPOSRO", {"P=" + std::to_string(c.from)});
    EXPECT_EQ(S_OK, t.focuser->Move(c.to));
    EXPECT_THAT(t.line.calls, ElementsAre("Purge", "Write FPOSRO", "Read 13", "Purge",
                                          std::string("Write ") + c.command))
        << "position read, then the move command after its own purge; no waiting";
    EXPECT_EQ(1, t.focuser->moving);
    // The sum is formed in unsigned arithmetic, which may wrap, and then cast to the signed form
    // used for the comparison. Equality also requires that the clock does not advance after Move
    // has taken its reading.
    EXPECT_EQ(static_cast<int32_t>(t.clock.now + kMoveTimeoutMs), t.focuser->moveDeadline);
    // Move records where it started, not where it is going.
    EXPECT_EQ(c.from, lastPosition.load());
  }
}

// Both ends of the range are accepted: 0 to 7000 for model 0 and 0 to 10000 for model 1. The INT32
// extremes must be refused by the comparison alone, before any difference is computed from them.
TEST_F(FocuserMotion, MoveTargetRange) {
  const struct {
    int32_t model, target;
    bool accepted;
  } cases[] = {
      {0, 0, true},     {0, 7000, true},   {0, -1, false},        {0, 7001, false},
      {1, 10000, true}, {1, 10001, false}, {0, INT32_MIN, false}, {1, INT32_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " target " << c.target);
    ScriptedFocuser t;
    t.settings.values.model = c.model;
    ASSERT_TRUE(t.Link());
    t.line.Always("FPOSRO", "P=0");
    // Refused rows follow one another and expect the same text, so without this a row could pass
    // on the error left by the row before.
    ClearLastError();
    const HRESULT hr = t.focuser->Move(c.target);
    if (c.accepted) {
      EXPECT_EQ(S_OK, hr);
      EXPECT_EQ(1, t.focuser->moving);
    } else {
      EXPECT_EQ(DISP_E_EXCEPTION, hr);
      EXPECT_EQ("Value out of range", LastError().description);
      EXPECT_TRUE(t.line.calls.empty()) << "nothing is sent";
      EXPECT_EQ(0, t.focuser->moving);
    }
  }
}

// Target 100 is in range and gets as far as the link check, while -1 is stopped before it. The two
// texts together fix the order of the checks.
TEST_F(FocuserMotion, MoveWithoutLink) {
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->Move(100));
  EXPECT_EQ("Link fail", LastError().description);
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->Move(-1));
  EXPECT_EQ("Value out of range", LastError().description) << "range is checked before the link";
  EXPECT_EQ(0, focuser->moving);
}

// The line is linked but has no reply for the position query. Without a start position there is no
// difference to send, so Move must fail before it marks a move as pending.
TEST_F(FocuserMotion, MoveFailsWhenPositionCannotBeRead) {
  ASSERT_TRUE(Link());
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->Move(100));
  EXPECT_EQ("Link fail", LastError().description);
  EXPECT_EQ(0u, line.Count("Write FO0100")) << "no move command";
  EXPECT_EQ(0, focuser->moving);
}

// Walks through the three outcomes of a poll: silence and a foreign byte both answer true and keep
// the move pending, while '*' ends it. The poll must not purge, since that could drop a '*'
// already waiting on the line.
TEST_F(FocuserMotion, IsMovingFollowsTheCompletionByte) {
  ASSERT_TRUE(Link());
  EXPECT_EQ(VARIANT_FALSE, IsMoving());
  EXPECT_TRUE(line.calls.empty()) << "no exchange while idle";

  StartMoveFrom(0, 100);
  EXPECT_EQ(VARIANT_TRUE, IsMoving()) << "silence before the deadline";
  line.Send("#");
  EXPECT_EQ(VARIANT_TRUE, IsMoving()) << "another byte is dropped";
  EXPECT_EQ(1, focuser->moving);
  line.Send("*");
  EXPECT_EQ(VARIANT_FALSE, IsMoving());
  EXPECT_EQ(0, focuser->moving);
  EXPECT_THAT(line.calls, ElementsAre("Read 1", "Read 1", "Read 1"))
      << "the completion poll reads one byte without a purge";
}

TEST_F(FocuserMotion, IsMovingWhileIdleNeedsNoLink) {
  EXPECT_EQ(VARIANT_FALSE, IsMoving()) << "never linked";
  ASSERT_TRUE(Link());
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
  // Unlinking writes to the line itself, so its calls are forgotten before checking that the idle
  // query sends nothing.
  line.calls.clear();
  EXPECT_EQ(VARIANT_FALSE, IsMoving()) << "unlinked with no move pending";
  EXPECT_EQ("", LastError().description);
  EXPECT_TRUE(line.calls.empty());
}

// Move polls for the end of the previous move before it starts its own exchange. If its purge came
// first, the waiting '*' could be lost and the old move would stay pending. The new command is 250
// - 100 = 150, hence "FO0150".
TEST_F(FocuserMotion, CompletionByteTakenByTheNextMove) {
  ASSERT_TRUE(Link());
  StartMoveFrom(0, 100);
  line.Send("*");
  line.Reply("FPOSRO", {"P=100"});
  EXPECT_EQ(S_OK, focuser->Move(250));
  EXPECT_THAT(line.calls,
              ElementsAre("Read 1", "Purge", "Write FPOSRO", "Read 13", "Purge", "Write FO0150"));
}

// The single one-byte read is Move's own poll. It finds silence, so the call ends before the
// position query and the running move is not disturbed.
TEST_F(FocuserMotion, MoveWhileMovingIsRefused) {
  ASSERT_TRUE(Link());
  StartMoveFrom(0, 100);
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->Move(200));
  EXPECT_EQ("Focuser already in motion", LastError().description);
  EXPECT_THAT(line.calls, ElementsAre("Read 1"));
}

// While a move is pending, the position is not requested from the device; the caller gets the 321
// that Move stored as its start. Once the poll has taken '*', the same call goes on to a normal
// position exchange.
TEST_F(FocuserMotion, PositionDuringAMoveAnswersTheLastPosition) {
  ASSERT_TRUE(Link());
  StartMoveFrom(321, 100);
  int32_t position = 0;
  EXPECT_EQ(S_OK, focuser->get_Position(&position));
  EXPECT_EQ(321, position);
  EXPECT_THAT(line.calls, ElementsAre("Read 1")) << "the poll only";

  line.calls.clear();
  line.Send("*");
  line.Reply("FPOSRO", {"P=100"});
  EXPECT_EQ(S_OK, focuser->get_Position(&position));
  EXPECT_EQ(100, position) << "the poll takes '*', then the focuser is asked";
  EXPECT_THAT(line.calls, ElementsAre("Read 1", "Purge", "Write FPOSRO", "Read 13"));
}

// Pins the boundary: a clock equal to the deadline is still in time, and one millisecond more is
// overdue.
TEST_F(FocuserMotion, DeadlineIsStrictlyAfter35Seconds) {
  const uint32_t silentPoll = ScriptedLine::ReadTimeoutMs(1);
  const struct {
    int32_t sinceDeadline;  // clock after the poll's read, relative to the deadline
    HRESULT result;
  } cases[] = {
      {-20000, S_OK}, {-1, S_OK}, {0, S_OK}, {1, DISP_E_EXCEPTION}, {60000, DISP_E_EXCEPTION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinceDeadline);
    ScriptedFocuser t;
    ASSERT_TRUE(t.Link());
    t.line.Reply("FPOSRO", {"P=0"});
    ASSERT_EQ(S_OK, t.focuser->Move(100));
    // A silent poll advances the clock before the deadline is compared, so its duration is taken
    // off beforehand. For the row 1, the clock starts at deadline + 1 - silentPoll and reads
    // deadline + 1 when checked. Unsigned addition makes the negative rows work too, as adding -1
    // cast to unsigned steps back by one.
    t.clock.now = static_cast<uint32_t>(t.focuser->moveDeadline) +
                  static_cast<uint32_t>(c.sinceDeadline) - silentPoll;
    ClearLastError();
    VARIANT_BOOL moving = 42;
    EXPECT_EQ(c.result, t.focuser->get_IsMoving(&moving));
    if (c.result == S_OK) {
      EXPECT_EQ(VARIANT_TRUE, moving);
    } else {
      EXPECT_EQ(42, moving) << "out value untouched on failure";
      EXPECT_EQ("Link fail", LastError().description);
    }
    // Passing the deadline is reported but does not end the move, so a '*' that arrives late can
    // still be recognised.
    EXPECT_EQ(1, t.focuser->moving) << "the move stays pending either way";
  }
}

// The starts place the move around the points where a 32-bit reading turns negative as a signed
// number or wraps to zero. From 0xFFFFFFFF the deadline becomes 34999, a much smaller number than
// the start, yet the move must not count as overdue until 35 seconds have gone by.
TEST_F(FocuserMotion, DeadlineAcrossTheClockWrap) {
  const uint32_t starts[] = {0x7FFFFFFFu - 1000u, 0x7FFFFFFFu, 0x7FFFFFFFu + 20000u,
                             0xFFFFFFFFu - 1000u, 0xFFFFFFFFu, 0xFFFFFFFFu - 30000u};
  for (const uint32_t start : starts) {
    SCOPED_TRACE(testing::Message() << "move started at " << start);
    ScriptedFocuser t;
    ASSERT_TRUE(t.Link());
    // Set after linking, so that the move begins at the chosen reading whatever the link exchange
    // did to the clock.
    t.clock.now = start;
    t.line.Reply("FPOSRO", {"P=0"});
    ASSERT_EQ(S_OK, t.focuser->Move(100));
    VARIANT_BOOL moving = 0;
    EXPECT_EQ(S_OK, t.focuser->get_IsMoving(&moving)) << "a fresh move is not overdue";
    EXPECT_EQ(VARIANT_TRUE, moving);
    // One second short of the deadline, and below one second past it, leaves room for the time
    // that the silent poll adds.
    t.clock.now = start + 34000u;
    EXPECT_EQ(S_OK, t.focuser->get_IsMoving(&moving)) << "still within 35 s";
    t.clock.now = start + 36000u;
    EXPECT_EQ(DISP_E_EXCEPTION, t.focuser->get_IsMoving(&moving)) << "overdue after 35 s";
  }
}

// The clock matters to a poll only when the read brings no byte. The first poll takes '#' and
// answers at once; the second finds silence and then reports the deadline that had passed all
// along.
TEST_F(FocuserMotion, ForeignBytePastTheDeadlineStillAnswersMoving) {
  ASSERT_TRUE(Link());
  StartMoveFrom(0, 100);
  clock.now += kMoveTimeoutMs + 5000;
  line.Send("#");
  EXPECT_EQ(VARIANT_TRUE, IsMoving(S_OK))
      << "a byte other than '*' answers true, whatever the clock";
  EXPECT_EQ(1, focuser->moving);
  EXPECT_EQ("", LastError().description);
  IsMoving(DISP_E_EXCEPTION);
  EXPECT_EQ("Link fail", LastError().description) << "silence past the deadline";
  EXPECT_THAT(line.calls, ElementsAre("Read 1", "Read 1"));
}

// An overdue move is still a pending move. IsMoving reports the failure, but Move is refused as
// already in motion and get_Position answers the stored start, 400.
TEST_F(FocuserMotion, OverdueMove) {
  ASSERT_TRUE(Link());
  StartMoveFrom(400, 100);
  clock.now += kMoveTimeoutMs + 1;
  IsMoving(DISP_E_EXCEPTION);
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->Move(200));
  EXPECT_EQ("Focuser already in motion", LastError().description);

  // The refused Move left its text behind. Clearing it lets the empty check below show that
  // get_Position hides the failure of its own poll.
  ClearLastError();
  int32_t position = 0;
  EXPECT_EQ(S_OK, focuser->get_Position(&position)) << "the poll's failure is not passed on";
  EXPECT_EQ(400, position);
  EXPECT_EQ("", LastError().description) << "and leaves no error behind";

  line.Send("*");
  EXPECT_EQ(VARIANT_FALSE, IsMoving()) << "a late '*' ends it";
}

// Unlinking leaves the move pending, but a poll now has no port to read from. IsMoving, Move and
// get_Position therefore all report the missing link without touching the line, until a new link
// resets the motion state.
TEST_F(FocuserMotion, UnlinkDuringAMove) {
  ASSERT_TRUE(Link());
  StartMoveFrom(0, 100);
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
  line.calls.clear();
  EXPECT_EQ(1, focuser->moving);

  IsMoving(DISP_E_EXCEPTION);
  EXPECT_EQ("Link fail", LastError().description);
  ClearLastError();
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->Move(50));
  EXPECT_EQ("Link fail", LastError().description) << "no port, so not 'already in motion'";
  int32_t position = 0;
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->get_Position(&position));
  EXPECT_EQ("Link fail", LastError().description);
  EXPECT_TRUE(line.calls.empty());

  // Linking sends "FMMODE" and waits for "!", so the answer is queued by hand for this second
  // link.
  line.Reply("FMMODE", {"!"});
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_TRUE));
  EXPECT_EQ(VARIANT_FALSE, IsMoving()) << "a new link ends the pending move";
}

// Every exchange carries on past a write that reports failure: only the reply
// (or its absence) counts.
TEST_F(FocuserMotion, WriteResultsAreNotActedOn) {
  // Set before linking, so that the link exchange is covered as well.
  line.writeSucceeds = false;
  settings.values.probeAttached = 1;
  line.Reply("FMMODE", {"!"});
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_TRUE));
  // The first reply answers get_Position and the second answers the query inside Move, so the
  // command is 50 - 20 = 30, "FO0030".
  line.Reply("FPOSRO", {"P=10", "P=20"});
  int32_t position = 0;
  ASSERT_EQ(S_OK, focuser->get_Position(&position));
  EXPECT_EQ(10, position);
  ASSERT_EQ(S_OK, focuser->Move(50));
  EXPECT_EQ(1, focuser->moving);
  line.Send("*");
  EXPECT_EQ(VARIANT_FALSE, IsMoving());
  line.Reply("FTMPRO", {"T=+12.50\r"});
  float temperature = 0;
  ASSERT_EQ(S_OK, focuser->get_Temperature(&temperature));
  EXPECT_EQ(12.5f, temperature);
  line.Reply("FAMODE", {"A"});
  ASSERT_EQ(S_OK, focuser->put_TempComp(VARIANT_TRUE));
  // Compensation pauses between attempts; no recorded sleep means that the first acknowledgement
  // was accepted.
  EXPECT_TRUE(clock.sleeps.empty());
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
  EXPECT_THAT(line.Writes(),
              ElementsAre("FMMODE", "FPOSRO", "FPOSRO", "FO0030", "FTMPRO", "FAMODE", "FFMODE"))
      << "one attempt each: no command is repeated for its write's sake";
  EXPECT_EQ(0, focuser->linked);
}

// Both members fail in the same way even with a move running. StartMoveFrom has emptied the call
// list, so its staying empty also rules out a poll.
TEST_F(FocuserMotion, StopAndHaltAreNotSupported) {
  ASSERT_TRUE(Link());
  StartMoveFrom(0, 100);
  for (auto member : {&CFocuser::Stop, &CFocuser::Halt}) {
    // Cleared on each pass, so Halt cannot succeed on the text that Stop left.
    ClearLastError();
    EXPECT_EQ(DISP_E_EXCEPTION, (focuser.get()->*member)());
    EXPECT_EQ("Not Supported", LastError().description);
  }
  EXPECT_TRUE(line.calls.empty()) << "nothing is sent";
  EXPECT_EQ(1, focuser->moving) << "the running move is left alone";
}

// The limits and step size come from the model in the settings and need no device. The largest
// increment equals the largest position, as a move may span the whole range. Three getters cost
// three loads, so a changed model takes effect at the next call.
TEST_F(FocuserMotion, ModelConstantsWithoutLink) {
  const struct {
    int32_t model, maxStep;
    float stepSize;
  } cases[] = {{0, 7000, 2.032f}, {1, 10000, 2.54f}};
  for (const auto& c : cases) {
    settings.values.model = c.model;
    const int loads = settings.loads;
    int32_t maxStep = 0, maxIncrement = 0;
    float stepSize = 0;
    EXPECT_EQ(S_OK, focuser->get_MaxStep(&maxStep));
    EXPECT_EQ(S_OK, focuser->get_MaxIncrement(&maxIncrement));
    EXPECT_EQ(S_OK, focuser->get_StepSize(&stepSize));
    EXPECT_EQ(c.maxStep, maxStep);
    EXPECT_EQ(c.maxStep, maxIncrement);
    EXPECT_EQ(c.stepSize, stepSize);
    EXPECT_EQ(loads + 3, settings.loads) << "each reads the settings afresh";
  }
  VARIANT_BOOL absolute = 0;
  const int loads = settings.loads;
  EXPECT_EQ(S_OK, focuser->get_Absolute(&absolute));
  EXPECT_EQ(VARIANT_TRUE, absolute);
  EXPECT_EQ(loads, settings.loads);
  EXPECT_TRUE(line.calls.empty());
}

// Move reads the model once, after its compensation and motion checks; the
// position and motion members read no settings at all.
TEST_F(FocuserMotion, SettingsReadsOfTheMotionMembers) {
  ASSERT_TRUE(Link());
  // Runs a call and returns how many times the settings were loaded meanwhile. The result checks
  // sit inside the lambda passed in, so one line covers both outcome and cost.
  const auto loadsDuring = [this](const std::function<void()>& call) {
    const int before = settings.loads;
    call();
    return settings.loads - before;
  };
  line.Always("FPOSRO", "P=0");
  // 7001 is one past the limit of model 0, which the fixture has by default here.
  EXPECT_EQ(1, loadsDuring([this] { EXPECT_EQ(DISP_E_EXCEPTION, focuser->Move(7001)); }))
      << "out of range";
  EXPECT_EQ(1, loadsDuring([this] { EXPECT_EQ(S_OK, focuser->Move(100)); })) << "accepted";
  EXPECT_EQ(0, loadsDuring([this] { EXPECT_EQ(DISP_E_EXCEPTION, focuser->Move(200)); }))
      << "already in motion: refused before the settings are read";
  VARIANT_BOOL flag = 0;
  int32_t position = 0;
  EXPECT_EQ(0, loadsDuring([&] { EXPECT_EQ(S_OK, focuser->get_IsMoving(&flag)); }));
  EXPECT_EQ(0, loadsDuring([&] { EXPECT_EQ(S_OK, focuser->get_Position(&position)); }));
  // Lets the next get_Position end the move, so the refusal at the end of this test comes from
  // compensation and not from a pending move.
  line.Send("*");
  EXPECT_EQ(0, loadsDuring([&] { EXPECT_EQ(S_OK, focuser->get_Position(&position)); }))
      << "a position read from the focuser";
  EXPECT_EQ(0, loadsDuring([&] { EXPECT_EQ(S_OK, focuser->get_Link(&flag)); }));
  EXPECT_EQ(0, loadsDuring([this] { focuser->Stop(); }));
  // Sets the flag directly, which avoids a serial exchange that has no part in this count.
  focuser->tempCompOn = -1;
  EXPECT_EQ(0, loadsDuring([this] { EXPECT_EQ(DISP_E_EXCEPTION, focuser->Move(100)); }))
      << "compensation on: refused before the settings are read";
}

// The two objects have separate lines but one lastPosition. The first move stores 500, the other
// object's read replaces it with 1234, and the moving object then answers from the shared value.
TEST_F(FocuserMotion, TwoObjectsShareLastPosition) {
  ScriptedFocuser other;
  ASSERT_TRUE(Link());
  ASSERT_TRUE(other.Link());
  StartMoveFrom(500, 100);
  other.line.Reply("FPOSRO", {"P=1234"});
  int32_t position = 0;
  ASSERT_EQ(S_OK, other.focuser->get_Position(&position));
  ASSERT_EQ(S_OK, focuser->get_Position(&position));
  EXPECT_EQ(1234, position) << "the moving object answers the position the other one read";
}

// The getters take different pointer types, so lambdas bring them to one signature. Linking first
// keeps a missing link from being the reason for a failure, and the empty call list shows that the
// pointer is checked before any exchange.
TEST_F(FocuserMotion, NullOutPointers) {
  ASSERT_TRUE(Link());
  const std::vector<std::function<HRESULT(CFocuser&)>> members = {
      [](CFocuser& f) { return f.get_StepSize(nullptr); },
      [](CFocuser& f) { return f.get_MaxStep(nullptr); },
      [](CFocuser& f) { return f.get_IsMoving(nullptr); },
      [](CFocuser& f) { return f.get_Position(nullptr); },
      [](CFocuser& f) { return f.get_Link(nullptr); },
      [](CFocuser& f) { return f.get_Absolute(nullptr); },
      [](CFocuser& f) { return f.get_TempCompAvailable(nullptr); },
      [](CFocuser& f) { return f.get_TempComp(nullptr); },
      [](CFocuser& f) { return f.get_Temperature(nullptr); },
      [](CFocuser& f) { return f.get_MaxIncrement(nullptr); },
  };
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(E_POINTER, members[i](*focuser)) << "getter " << i;
  }
  EXPECT_TRUE(line.calls.empty());
}

}  // namespace
