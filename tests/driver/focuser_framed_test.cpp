// The device layer's reads on a scripted line: position replies ended by
// their framing, exactly as the whole read parses them; a focuser without a
// terminator read as the COM DLL reads it; and the move that starts from a
// held position only when nothing can have moved the focuser since.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/protocol.h"
#include "driver/report_error.h"
#include "tests/driver/scripted_channel.h"

namespace {

using protocol::ReplyEnd;

// Each row is a complete reply as a finished read would hold it, and FramingOf must name its
// ending. A terminator counts only behind a position with digits, so "P=\r\n" and "X=3500\r\n"
// give kUnknown. That differs from kNone, a valid position with nothing after it but padding.
TEST(ReplyFraming, WholeRepliesShowHowTheyEnd) {
  const struct {
    const char* bytes;
    ReplyEnd end;
  } cases[] = {
      {"P=3500\r\n", ReplyEnd::kCrLf},
      {"P=3500\r", ReplyEnd::kCr},
      {"P=3500\n", ReplyEnd::kLf},
      {"P=3500\n\r", ReplyEnd::kLfCr},
      {"p=3500\r\n", ReplyEnd::kCrLf},
      {"P=12345\r\n", ReplyEnd::kCrLf},
      {"P=3500", ReplyEnd::kNone},
      {"P=0350     \r\n", ReplyEnd::kCrLf},  // padded to a length
      {"P=0350       ", ReplyEnd::kNone},
      {"P= -12\r", ReplyEnd::kCr},
      {"P=3500\r\r", ReplyEnd::kCr},   // a second CR is no pair
      {"P=\r\n", ReplyEnd::kUnknown},  // no digits
      {"X=3500\r\n", ReplyEnd::kUnknown},
      {"", ReplyEnd::kUnknown},
      {"P=", ReplyEnd::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.end, protocol::FramingOf(c.bytes, std::string(c.bytes).size())) << c.bytes;
  }
}

// FramedReplyLength gets the bytes received so far and the expected ending, and returns how many
// bytes make up the reply, terminator included. "P=3500\r\nP=" gives 8, so the start of a
// following reply stays out of the count. In "P=\r\n12\r\n" the first CR LF has no digits before
// it, so the reply runs on to the second one, also 8 bytes.
TEST(ReplyFraming, AReplyEndsOnlyAtItsWholeTerminator) {
  const struct {
    const char* bytes;
    ReplyEnd end;
    size_t length;  // 0: not whole yet, or not this framing
  } cases[] = {
      {"P=3500\r\n", ReplyEnd::kCrLf, 8},
      {"P=3500\r", ReplyEnd::kCrLf, 0},  // the LF is still to come
      {"P=3500\r\nP=", ReplyEnd::kCrLf, 8},
      {"P=3500", ReplyEnd::kCrLf, 0},  // more digits may follow
      {"P=35", ReplyEnd::kCr, 0},
      {"P=3500\r", ReplyEnd::kCr, 7},
      {"P=3500\n", ReplyEnd::kLf, 7},
      {"P=3500\n\r", ReplyEnd::kLfCr, 8},
      {"P=3500\n", ReplyEnd::kLfCr, 0},
      {"p=12345\r\n", ReplyEnd::kCrLf, 9},
      {"P=0350  \r\n", ReplyEnd::kCrLf, 10},
      {"P=3500\n", ReplyEnd::kCr, 0},  // another framing: the read runs its course
      {"P=3500\r\r", ReplyEnd::kCrLf, 0},
      {"P=\r\n", ReplyEnd::kCrLf, 0},  // no digits: white space to the parse
      {"P=\r\n12\r\n", ReplyEnd::kCrLf, 8},
      {"T=+21.50\r", ReplyEnd::kCr, 0},
      {"P=3500\r\n", ReplyEnd::kNone, 0},
      {"P=3500\r\n", ReplyEnd::kUnknown, 0},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.bytes;
    EXPECT_EQ(c.length, protocol::FramedReplyLength(bytes.data(), bytes.size(), c.end))
        << bytes << " as " << static_cast<int>(c.end);
    // Whatever ends a reply early, the parse of the part kept is the parse of
    // the whole.
    if (c.length != 0) {
      int32_t whole = 0, kept = 0;
      // Both parses must succeed before their values are compared; otherwise two failures would
      // leave 0 in each variable and pass as equal.
      ASSERT_TRUE(protocol::ParsePositionReply(bytes.c_str(), &whole));
      ASSERT_TRUE(protocol::ParsePositionReply(bytes.substr(0, c.length).c_str(), &kept));
      EXPECT_EQ(whole, kept) << bytes;
    }
  }
}

// Fixture for a focuser with framed reads switched on. The scripted line records each call and
// supplies the replies, and time is read from a scripted clock, so the tests can check which kind
// of read was used and how long it took.
class FramedReads : public ::testing::Test, public ScriptedFocuser {
 protected:
  void SetUp() override {
    ClearLastError();
    focuser->UseFramedReads(true);
    ASSERT_TRUE(Link());
  }
  int32_t Position() {
    // Starts at a value that no test expects, so a read that fails without setting it can't pass
    // for a position.
    int32_t p = -1;
    EXPECT_EQ(S_OK, focuser->get_Position(&p));
    return p;
  }
  // A move from the position held or read, to its "*"; the calls it made.
  std::vector<std::string> MoveTo(int32_t target) {
    // Emptied first so that the writes returned at the end belong to this move alone, including a
    // position query if the move needed one.
    line.calls.clear();
    EXPECT_EQ(S_OK, focuser->Move(target));
    // The "*" reports the end of the move. It is queued only after Move has returned, and
    // get_IsMoving then picks it up and reports the focuser as stopped.
    line.Send("*");
    VARIANT_BOOL moving = VARIANT_TRUE;
    EXPECT_EQ(S_OK, focuser->get_IsMoving(&moving));
    EXPECT_EQ(VARIANT_FALSE, moving);
    return line.Writes();
  }
};

TEST_F(FramedReads, TheLinksFirstReadIsWholeThenRepliesEndAtTheirTerminator) {
  const char* const replies[] = {"P=3500\r\n", "P=3500\r",   "P=3500\n",
                                 "P=3500\n\r", "p=3500\r\n", "P=03500\r\n"};
  for (const char* reply : replies) {
    // Linking again makes the device forget the framing learnt from the previous reply, so each
    // row starts with a whole read.
    ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
    ASSERT_TRUE(Link());
    line.Always("FPOSRO", reply);
    EXPECT_EQ(3500, Position()) << reply;
    EXPECT_EQ(1u, line.Count("Read 13")) << reply << ": the first read of a link is whole";
    for (int i = 0; i < 3; ++i) {
      line.calls.clear();
      const uint32_t before = clock.now;
      EXPECT_EQ(3500, Position()) << reply;
      // The purge comes before the command, so stale bytes can't be taken for its answer.
      // ReadReply is the read that stops at the learnt terminator; the plain Read waits for its
      // full count or the time-out.
      EXPECT_EQ((std::vector<std::string>{"Purge", "Write FPOSRO", "ReadReply 13"}), line.calls)
          << reply;
      EXPECT_LT(clock.now - before, ScriptedLine::ReadTimeoutMs(13)) << reply << ": no time-out";
      EXPECT_TRUE(line.received.empty()) << reply << ": the whole terminator was taken";
    }
  }
}

// The first read finds digits with no terminator, which leaves nothing to stop early at. Later
// reads therefore stay plain ones, and each costs the full time-out plus the wire time of the six
// characters in "P=3500".
TEST_F(FramedReads, AReplyWithoutTerminatorIsReadAsTheDllReadsIt) {
  line.Always("FPOSRO", "P=3500");
  for (int i = 0; i < 3; ++i) {
    line.calls.clear();
    const uint32_t before = clock.now;
    EXPECT_EQ(3500, Position());
    EXPECT_EQ((std::vector<std::string>{"Purge", "Write FPOSRO", "Read 13"}), line.calls);
    EXPECT_EQ(ScriptedLine::ReadTimeoutMs(13) + ScriptedLine::WireMs(6), clock.now - before)
        << "the same read, so the same time, as ever";
  }
}

// The first reply teaches CR LF. The second ends in CR alone, so the framed read waits for an LF
// that never comes, yet the value is still accepted because a terminator follows the digits. That
// read teaches CR, and the third one stops there without a time-out.
TEST_F(FramedReads, AFramingThatChangesIsLearntAgainWithoutAWrongValue) {
  line.Reply("FPOSRO", {"P=3500\r\n", "P=3600\r", "P=3700\r", "P=3800\r"});
  EXPECT_EQ(3500, Position());
  EXPECT_EQ(3600, Position()) << "a CR alone: the read runs to its time-out";
  line.calls.clear();
  const uint32_t before = clock.now;
  EXPECT_EQ(3700, Position());
  EXPECT_EQ(1u, line.Count("ReadReply 13"));
  EXPECT_LT(clock.now - before, ScriptedLine::ReadTimeoutMs(13)) << "CR learnt";
  EXPECT_EQ(3800, Position());
}

TEST_F(FramedReads, DigitsATimeOutCutFromTheirTerminatorAreReadAgain) {
  // With CR LF learnt, "P=40" would parse as 40 although it may be the front of "P=4000". Digits
  // with no terminator behind them are therefore not believed the first time, and the command is
  // sent again.
  line.Reply("FPOSRO", {"P=3500\r\n", "P=40", "P=4000\r\n"});
  EXPECT_EQ(3500, Position());
  line.calls.clear();
  EXPECT_EQ(4000, Position()) << "not the digits that came before the time-out";
  EXPECT_EQ(2u, line.Count("Write FPOSRO"));
  // A focuser that stops ending its replies is read as the DLL reads it from
  // its second reply on.
  line.Reply("FPOSRO", {"P=4100", "P=4100", "P=4200"});
  line.calls.clear();
  // The first unterminated "P=4100" is doubted and asked for again. The second shows that the
  // focuser now sends no terminator, so it is accepted, and the next read is a plain one.
  EXPECT_EQ(4100, Position());
  EXPECT_EQ(2u, line.Count("Write FPOSRO"));
  line.calls.clear();
  EXPECT_EQ(4200, Position());
  EXPECT_EQ((std::vector<std::string>{"Purge", "Write FPOSRO", "Read 13"}), line.calls);
}

TEST_F(FramedReads, RepliesThatAreNoPositionGetTheDllsThreeAttempts) {
  line.Always("FPOSRO", "P=3500\r\n");
  EXPECT_EQ(3500, Position());
  line.Always("FPOSRO", "");
  // Queued replies are used before the standing one set by Always. "=3500\r\n" has digits and a
  // good terminator but no "P", so it must be refused as well. Each of the three attempts sends
  // the command anew.
  line.Reply("FPOSRO", {"garbage", "=3500\r\n", "x"});
  line.calls.clear();
  int32_t p = 0;
  EXPECT_NE(S_OK, focuser->get_Position(&p));
  EXPECT_EQ(3u, line.Count("ReadReply 13"));
  EXPECT_EQ(3u, line.Count("Write FPOSRO"));
}

// Uses a ScriptedFocuser without the fixture, so UseFramedReads is never called and the default
// behaviour is tested.
TEST(FramedReadsOff, TheComDllsObjectNeverReadsByFraming) {
  ScriptedFocuser f;
  ASSERT_TRUE(f.Link());
  f.line.Always("FPOSRO", "P=3500\r\n");
  f.line.Reply("FTMPRO", {"T=+21.50\r"});
  int32_t p = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, f.focuser->get_Position(&p));
  ASSERT_EQ(S_OK, f.focuser->Move(3600));
  f.line.Send("*");
  VARIANT_BOOL moving = VARIANT_TRUE;
  ASSERT_EQ(S_OK, f.focuser->get_IsMoving(&moving));
  ASSERT_EQ(S_OK, f.focuser->Move(3500));
  EXPECT_EQ(0u, f.line.Count("ReadReply 13"));
  // Three calls to get_Position and one starting read for each of the two moves make five.
  EXPECT_EQ(5u, f.line.Count("Read 13")) << "every position read, each move's among them";
  EXPECT_FALSE(f.focuser->HeldPosition());
}

// What happens between a move that ended where it was sent and the next one
// decides whether the next one may start from the position held.
TEST_F(FramedReads, OnlyAConfirmedPositionWithNothingSentSinceIsHeld) {
  struct Case {
    const char* what;
    std::function<void(FramedReads&)> between;
    bool held;
  };
  // Builds a step that queues one position reply and reads it. The position is captured by value
  // because the returned step runs long after this call has ended.
  const auto read = [](int32_t p) {
    return [p](FramedReads& t) {
      t.line.Reply("FPOSRO", {"P=" + std::to_string(p) + "\r\n"});
      int32_t got = 0;
      EXPECT_EQ(S_OK, t.focuser->get_Position(&got));
    };
  };
  const Case cases[] = {
      {"a read that finds the move's end", read(3600), true},
      {"reads that keep finding it",
       [&](FramedReads& t) {
         read(3600)(t);
         read(3600)(t);
       },
       true},
      {"Halt, which sends nothing",
       [&](FramedReads& t) {
         read(3600)(t);
         // Halt fails here, but a failure that puts nothing on the line can't have moved the
         // focuser, so the position stays held.
         EXPECT_NE(S_OK, t.focuser->Halt());
       },
       true},
      {"a temperature reading",
       [&](FramedReads& t) {
         read(3600)(t);
         t.focuser->probeAttached = 1;
         t.line.Reply("FTMPRO", {"T=+21.50\r"});
         float c = 0;
         EXPECT_EQ(S_OK, t.focuser->get_Temperature(&c));
         EXPECT_FLOAT_EQ(21.5f, c);
       },
       true},
      {"no read after the \"*\" (a backlash leg)", [](FramedReads&) {}, false},
      {"a read that finds it short of the end", read(3590), false},
      {"a later read that finds it moved",
       [&](FramedReads& t) {
         read(3600)(t);
         read(3650)(t);
       },
       false},
      {"a read that fails",
       [&](FramedReads& t) {
         read(3600)(t);
         // One empty reply for each of the three attempts a position read makes before it gives
         // up.
         t.line.Reply("FPOSRO", {"", "", ""});
         int32_t p = 0;
         EXPECT_NE(S_OK, t.focuser->get_Position(&p));
       },
       false},
      {"compensation on and off",
       [&](FramedReads& t) {
         read(3600)(t);
         t.focuser->probeAttached = 1;
         t.line.Reply("FAMODE", {"A"});
         t.line.Reply("FMMODE", {"!"});
         EXPECT_EQ(S_OK, t.focuser->put_TempComp(VARIANT_TRUE));
         EXPECT_EQ(S_OK, t.focuser->put_TempComp(VARIANT_FALSE));
         // This read finds the focuser exactly at the move's target, and still nothing is held:
         // once a mode command has gone out, a matching read does not bring the held position
         // back.
         read(3600)(t);
       },
       false},
      {"a mode command that got no answer",
       [&](FramedReads& t) {
         read(3600)(t);
         t.focuser->probeAttached = 1;
         // No reply is scripted, so the call fails. The command was written all the same, and the
         // focuser may have acted on it, so the position can no longer be relied on.
         EXPECT_NE(S_OK, t.focuser->put_TempComp(VARIANT_TRUE));
         read(3600)(t);
       },
       false},
      {"a new link",
       [&](FramedReads& t) {
         read(3600)(t);
         EXPECT_EQ(S_OK, t.focuser->put_Link(VARIANT_FALSE));
         EXPECT_TRUE(t.Link());
         read(3600)(t);
       },
       false},
  };
  for (const Case& c : cases) {
    // A fresh link for each case, so that no held position or learnt framing carries over from the
    // one before.
    ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
    ASSERT_TRUE(Link());
    line.Reply("FPOSRO", {"P=3500\r\n"});
    MoveTo(3600);
    c.between(*this);
    EXPECT_EQ(c.held, focuser->HeldPosition().has_value()) << c.what;
    // Where the focuser really is, should it be asked.
    line.Always("FPOSRO", "P=3600\r\n");
    // Both outcomes travel from 3600 to 3700 and send FO0100. Only the FPOSRO in front tells
    // whether the start was read or taken from the held position.
    const std::vector<std::string> writes = MoveTo(3700);
    // Takes the standing reply away again, so the next case gets only the positions it queues
    // itself.
    line.Always("FPOSRO", "");
    if (c.held) {
      EXPECT_EQ((std::vector<std::string>{"FO0100"}), writes) << c.what;
    } else {
      EXPECT_EQ((std::vector<std::string>{"FPOSRO", "FO0100"}), writes) << c.what;
    }
  }
}

TEST_F(FramedReads, AMoveFromTheHeldPositionIsHeldAgainOnlyOnceConfirmed) {
  line.Reply("FPOSRO", {"P=3500\r\n", "P=3600\r\n"});
  MoveTo(3600);
  EXPECT_EQ(3600, Position());
  // The start is the held 3600, so no FPOSRO is sent. The target lies 100 lower, which makes the
  // command FI instead of FO.
  EXPECT_EQ((std::vector<std::string>{"FI0100"}), MoveTo(3500));
  EXPECT_FALSE(focuser->HeldPosition()) << "not before the read after its \"*\"";
  // The focuser stopped at the end of its travel instead: not held.
  line.Reply("FPOSRO", {"P=3450\r\n"});
  EXPECT_EQ(3450, Position());
  EXPECT_FALSE(focuser->HeldPosition());
  line.Reply("FPOSRO", {"P=3450\r\n"});
  // The move must start from the 3450 just read, giving 50 steps. Had the earlier target of 3500
  // been taken as reached, the distance would have been 0.
  EXPECT_EQ((std::vector<std::string>{"FPOSRO", "FO0050"}), MoveTo(3500));
}

TEST_F(FramedReads, AMoveThatNeverEndsHoldsNothing) {
  line.Reply("FPOSRO", {"P=3500\r\n"});
  ASSERT_EQ(S_OK, focuser->Move(3600));
  // No "*" was sent, so moving the clock on by 36 s leaves the move unfinished past its deadline.
  clock.now += 36000;
  VARIANT_BOOL moving = VARIANT_FALSE;
  EXPECT_NE(S_OK, focuser->get_IsMoving(&moving)) << "past the 35 s deadline";
  EXPECT_FALSE(focuser->HeldPosition());
  // The device links again after such a move.
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
  ASSERT_TRUE(Link());
  line.Always("FPOSRO", "P=3550\r\n");
  // The distance shows which start was used: 3700 - 3550 is 150. The failed move's target of 3600
  // would have given 100, and its start of 3500 would have given 200.
  EXPECT_EQ((std::vector<std::string>{"FPOSRO", "FO0150"}), MoveTo(3700));
}

}  // namespace
