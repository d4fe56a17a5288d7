/*
 * Runs the focuser object's compensation switch, its availability answers and its temperature read
 * against a scripted serial line, a fake clock and settings in memory. A test queues replies,
 * links, calls the focuser, then compares the recorded line calls, the pauses and the settings
 * loads with what it expects. Linking comes first in most tests because a link attempt is what
 * copies the probe setting into the focuser; Link() then empties the call list, so the later
 * checks see only the method under test. State such as tempCompOn and moving is sometimes written
 * straight into the focuser to reach a case without the exchange that normally leads there.
 */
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

// Inheriting from ScriptedFocuser lets a test name line, clock, settings and focuser directly.
// GoogleTest builds a new fixture for each test, so scripts and counters start empty; the table
// tests make a ScriptedFocuser of their own per row for the same reason.
class FocuserTempComp : public ::testing::Test, public ScriptedFocuser {
 protected:
  void SetUp() override {
    // The last error is reached through free functions and not through the fixture, so a record
    // left by an earlier test could otherwise satisfy a check here.
    ClearLastError();
    // This changes only the store. The focuser's own probeAttached follows at the next link
    // attempt.
    settings.values.probeAttached = 1;
  }
};

// Builds the expected call list for a number of tries, three entries per try: Attempts("FAMODE",
// 2) gives Purge, Write FAMODE, Read 1, and the same three again.
Calls Attempts(const std::string& command, int count) {
  Calls calls;
  for (int i = 0; i < count; ++i)
    calls.insert(calls.end(), {"Purge", "Write " + command, "Read 1"});
  return calls;
}

TEST_F(FocuserTempComp, SameValueDoesNothing) {
  settings.values.probeAttached = 0;
  // The request equals the stored state, so the method returns before it looks at the probe or the
  // port, neither of which is there yet.
  EXPECT_EQ(S_OK, focuser->put_TempComp(VARIANT_FALSE))
      << "off while off: no probe, no link needed";
  EXPECT_TRUE(line.calls.empty());
  EXPECT_EQ(0, settings.loads);

  // Must be set before Link(), which is when the focuser takes it over.
  settings.values.probeAttached = 1;
  ASSERT_TRUE(Link());
  line.Reply("FAMODE", {"A"});
  ASSERT_EQ(S_OK, focuser->put_TempComp(VARIANT_TRUE));
  // Forgets the first switch, so the empty list below speaks for the repeated request alone.
  line.calls.clear();
  EXPECT_EQ(S_OK, focuser->put_TempComp(VARIANT_TRUE)) << "on while on";
  EXPECT_TRUE(line.calls.empty());
}

TEST_F(FocuserTempComp, NeedsAProbe) {
  // SetUp stored a probe, but this focuser has never tried to link and so has not taken that
  // value.
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->put_TempComp(VARIANT_TRUE))
      << "before the first link attempt no probe is known, whatever the settings say";
  EXPECT_EQ("Temperature probe not attached", LastError().description);

  settings.values.probeAttached = 0;
  ASSERT_TRUE(Link());
  // Linking loads the settings itself, so the baseline is taken after it.
  const int loads = settings.loads;
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->put_TempComp(VARIANT_TRUE));
  EXPECT_EQ("Temperature probe not attached", LastError().description);
  EXPECT_TRUE(line.calls.empty());
  EXPECT_EQ(loads, settings.loads) << "the probe is tested before the settings are read";
  EXPECT_EQ(0, focuser->tempCompOn);
}

TEST_F(FocuserTempComp, ProbeButNoPortIsALinkFailure) {
  // With the open refused, the focuser has a probe but no port. That gets past the probe test and
  // reaches the port test, which comes before the settings are loaded and before any attempt or
  // pause.
  line.openSucceeds = false;
  ASSERT_EQ(DISP_E_EXCEPTION, focuser->put_Link(VARIANT_TRUE));
  ASSERT_EQ(1, focuser->probeAttached) << "a failed link attempt still takes the probe";
  line.calls.clear();
  // Baselines are taken after the failed link, so that only put_TempComp is measured.
  const uint32_t start = clock.now;
  const int loads = settings.loads;
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->put_TempComp(VARIANT_TRUE));
  EXPECT_EQ("Link fail", LastError().description);
  EXPECT_TRUE(line.calls.empty());
  EXPECT_TRUE(clock.sleeps.empty()) << "no pauses without a port";
  EXPECT_EQ(start, clock.now);
  EXPECT_EQ(loads, settings.loads);
  EXPECT_EQ(0, focuser->tempCompOn);
}

TEST_F(FocuserTempComp, CommandsAndAcknowledgements) {
  // Each wrongAck is a byte that is the right answer in another row, so code that accepted any
  // known acknowledgement would fail here. Switching off sends FMMODE whatever the profile.
  const struct {
    int32_t profile;
    VARIANT_BOOL from, to;
    const char* command;
    const char* ack;
    const char* wrongAck;
  } cases[] = {
      {0, VARIANT_FALSE, VARIANT_TRUE, "FAMODE", "A", "B"},
      {1, VARIANT_FALSE, VARIANT_TRUE, "FBMODE", "B", "A"},
      {0, VARIANT_TRUE, VARIANT_FALSE, "FMMODE", "!", "A"},
      {1, VARIANT_TRUE, VARIANT_FALSE, "FMMODE", "!", "B"},
      {7, VARIANT_FALSE, VARIANT_TRUE, "FAMODE", "A", "B"},  // any profile but 1 is A
  };
  for (const auto& c : cases) {
    for (const bool acknowledged : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << c.command << (acknowledged ? " acknowledged" : " refused"));
      // A new focuser for each row and outcome keeps replies, pauses and load counts from running
      // into the next one.
      ScriptedFocuser t;
      t.settings.values.probeAttached = 1;
      t.settings.values.profile = c.profile;
      ASSERT_TRUE(t.Link());
      // Written directly, so the rows that switch off need no exchange to switch on first. Link()
      // has already used up its single FMMODE reply, which leaves only the answers scripted below.
      t.focuser->tempCompOn = c.from;
      t.focuser->moving = 1;  // a move pending when the switch is made
      if (acknowledged) {
        t.line.Reply(c.command, {c.ack});
      } else {
        // A standing reply answers all ten attempts. A reply queued once would leave the other
        // nine to time out, which is a different failure from a wrong byte.
        t.line.Always(c.command, c.wrongAck);
      }
      ClearLastError();
      const int loads = t.settings.loads;
      const HRESULT hr = t.focuser->put_TempComp(c.to);
      EXPECT_THAT(t.line.calls, ElementsAreArray(Attempts(c.command, acknowledged ? 1 : 10)));
      EXPECT_EQ(loads + 1, t.settings.loads) << "the settings are read once, not per attempt";
      if (acknowledged) {
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(c.to, t.focuser->tempCompOn);
        EXPECT_EQ(0, t.focuser->moving) << "a switch either way ends the pending move";
        EXPECT_TRUE(t.clock.sleeps.empty());
      } else {
        EXPECT_EQ(DISP_E_EXCEPTION, hr);
        EXPECT_EQ("Link fail", LastError().description);
        EXPECT_EQ(c.from, t.focuser->tempCompOn) << "unchanged on failure";
        EXPECT_EQ(1, t.focuser->moving) << "unchanged on failure";
        // Parentheses matter here: they make ten elements of 100, where braces would make the two
        // elements 10 and 100.
        EXPECT_EQ(std::vector<uint32_t>(10, 100u), t.clock.sleeps);
      }
    }
  }
}

TEST_F(FocuserTempComp, AcknowledgedAtTheThirdAttempt) {
  ASSERT_TRUE(Link());
  // Covers both ways an attempt can fail: the empty reply makes the read time out, and "x" arrives
  // but is not the acknowledgement.
  line.Reply("FAMODE", {"", "x", "A"});
  EXPECT_EQ(S_OK, focuser->put_TempComp(VARIANT_TRUE));
  EXPECT_THAT(clock.sleeps, ElementsAre(100u, 100u)) << "a pause after each failed attempt";
  EXPECT_EQ(3u, line.Count("Purge"));
}

TEST_F(FocuserTempComp, SilentFocuserFailsAfterAboutTwoSeconds) {
  ASSERT_TRUE(Link());
  focuser->moving = 1;
  const uint32_t start = clock.now;
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->put_TempComp(VARIANT_TRUE));
  EXPECT_EQ(std::vector<uint32_t>(10, 100u), clock.sleeps) << "the tenth failure pauses too";
  // Each attempt takes 4 ms to write six bytes, 104 ms for the one-byte read to time out and 100
  // ms of pause. That is 208 ms, or 2080 ms for ten.
  EXPECT_GE(clock.now - start, 1900u);
  EXPECT_LE(clock.now - start, 2300u);
  EXPECT_EQ(0, focuser->tempCompOn);
  EXPECT_EQ(1, focuser->moving) << "unchanged on failure";
}

TEST_F(FocuserTempComp, StoredAsPassedAndAnsweredAsTrue) {
  ASSERT_TRUE(Link());
  line.Reply("FAMODE", {"A"});
  // Nonzero counts as on, but the value is stored as given, so the getter has to turn it into
  // VARIANT_TRUE.
  ASSERT_EQ(S_OK, focuser->put_TempComp(5));
  EXPECT_EQ(5, focuser->tempCompOn);
  VARIANT_BOOL on = 0;
  ASSERT_EQ(S_OK, focuser->get_TempComp(&on));
  EXPECT_EQ(VARIANT_TRUE, on);
  // The first reply was used up by the switch above, so the second switch needs its own.
  line.Reply("FAMODE", {"A"});
  EXPECT_EQ(S_OK, focuser->put_TempComp(VARIANT_TRUE)) << "-1 differs from 5: a new switch";
  EXPECT_EQ(2u, line.Count("Write FAMODE"));
  EXPECT_EQ(-1, focuser->tempCompOn);
}

TEST_F(FocuserTempComp, CompensationAnswersOnOnlyWithAProbe) {
  const struct {
    int32_t tempCompOn, probe;
    VARIANT_BOOL expected;
  } cases[] = {{0, 0, VARIANT_FALSE}, {0, 1, VARIANT_FALSE}, {-1, 0, VARIANT_FALSE},
               {-1, 1, VARIANT_TRUE}, {5, 9, VARIANT_TRUE},  {5, 0, VARIANT_FALSE},
               {-1, -3, VARIANT_TRUE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tempCompOn " << c.tempCompOn << " probe " << c.probe);
    // Setting the fields by hand needs no link, which lets the end of the test require that the
    // getters neither use the line nor load the settings.
    focuser->tempCompOn = c.tempCompOn;
    focuser->probeAttached = c.probe;
    // 42 is neither VARIANT_TRUE nor VARIANT_FALSE, so a getter that left its output alone would
    // be noticed.
    VARIANT_BOOL on = 42;
    EXPECT_EQ(S_OK, focuser->get_TempComp(&on));
    EXPECT_EQ(c.expected, on);
    VARIANT_BOOL available = 42;
    EXPECT_EQ(S_OK, focuser->get_TempCompAvailable(&available));
    EXPECT_EQ(c.probe != 0 ? VARIANT_TRUE : VARIANT_FALSE, available);
  }
  EXPECT_TRUE(line.calls.empty());
  EXPECT_EQ(0, settings.loads);
}

TEST_F(FocuserTempComp, SwitchEndsAPendingMove) {
  ASSERT_TRUE(Link());
  // Move asks for the position before it sends a step command, so this reply must be waiting.
  line.Reply("FPOSRO", {"P=0"});
  ASSERT_EQ(S_OK, focuser->Move(100));
  line.Reply("FAMODE", {"A"});
  ASSERT_EQ(S_OK, focuser->put_TempComp(VARIANT_TRUE));
  // The line never sends the "*" that completes a move. A false answer with no calls therefore has
  // to come from the switch having cleared the pending move.
  line.calls.clear();
  VARIANT_BOOL moving = VARIANT_TRUE;
  EXPECT_EQ(S_OK, focuser->get_IsMoving(&moving));
  EXPECT_EQ(VARIANT_FALSE, moving);
  EXPECT_TRUE(line.calls.empty());
}

TEST_F(FocuserTempComp, CompensationOnRefusesMovesAndAnswersFromTheCache) {
  ASSERT_TRUE(Link());
  // lastPosition lives outside the focuser object and may hold another test's value. Clearing it
  // proves that 4321 came from the query below.
  lastPosition = 0;
  line.Reply("FPOSRO", {"P=4321"});
  int32_t position = 0;
  ASSERT_EQ(S_OK, focuser->get_Position(&position));
  line.Reply("FAMODE", {"A"});
  ASSERT_EQ(S_OK, focuser->put_TempComp(VARIANT_TRUE));
  line.calls.clear();
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->Move(100));
  EXPECT_EQ("Temperature Compensation On", LastError().description);
  // The switch cleared this flag, so it is set by hand to show that the compensation check wins
  // over a pending move.
  focuser->moving = 1;
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->Move(100)) << "also while a move is pending";
  EXPECT_EQ("Temperature Compensation On", LastError().description);
  // Any value other than 4321 will do; it shows that the getter really writes its output.
  position = 7;
  EXPECT_EQ(S_OK, focuser->get_Position(&position));
  EXPECT_EQ(4321, position) << "lastPosition, no exchange";
  focuser->moving = 0;
  position = 7;
  EXPECT_EQ(S_OK, focuser->get_Position(&position));
  EXPECT_EQ(4321, position) << "also with no move pending";
  EXPECT_TRUE(line.calls.empty()) << "no poll and no position query";
}

TEST_F(FocuserTempComp, AvailabilityAndStateFollowTheLinkAttempts) {
  VARIANT_BOOL value = VARIANT_TRUE;
  ASSERT_EQ(S_OK, focuser->get_TempCompAvailable(&value));
  EXPECT_EQ(VARIANT_FALSE, value) << "before the first link attempt";
  ASSERT_TRUE(Link());
  ASSERT_EQ(S_OK, focuser->get_TempCompAvailable(&value));
  EXPECT_EQ(VARIANT_TRUE, value);

  line.Reply("FBMODE", {"B"});
  // Changed after linking and still obeyed, because put_TempComp loads the settings again: profile
  // 1 sends FBMODE.
  settings.values.profile = 1;
  ASSERT_EQ(S_OK, focuser->put_TempComp(VARIANT_TRUE));
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
  ASSERT_EQ(S_OK, focuser->get_TempComp(&value));
  EXPECT_EQ(VARIANT_TRUE, value) << "unlink keeps compensation's state";

  settings.values.probeAttached = 0;
  ASSERT_TRUE(Link());
  ASSERT_EQ(S_OK, focuser->get_TempComp(&value));
  EXPECT_EQ(VARIANT_FALSE, value) << "the next link attempt clears it";
  ASSERT_EQ(S_OK, focuser->get_TempCompAvailable(&value));
  EXPECT_EQ(VARIANT_FALSE, value) << "and reloads the probe setting";
}

TEST_F(FocuserTempComp, TemperatureReplies) {
  // Each reply is exactly nine bytes. A reply that starts with T gives the number after its second
  // byte, or 0 when no digits can be read there; any other first byte gives 100, the answer for no
  // temperature. "T521.5" is thus 21.5 and not 521.5. The literal with the zero byte is split
  // because "\012" would be one octal escape, and its length is passed because a plain C string
  // would end at that byte.
  const struct {
    std::string reply;
    float temperature;
  } cases[] = {
      {"T=+21.50\n", 21.5f},
      {"T= -3.25 ", -3.25f},
      {"T=1.5e1\r\n", 15.0f},
      {"T5"
       "21.5\r\n ",
       21.5f},                    // the second byte is not examined
      {"TT1234567", 1234567.0f},  // nothing beyond the nine bytes
      {"T=.5xxxxx", 0.5f},
      {"T=7.\r\n  ", 7.0f},
      {"T=2e\r\n  ", 2.0f},
      {"T=abcdefg", 0.0f},
      {"T=\r\n     ", 0.0f},
      {"T=-.xxxxx", 0.0f},
      {std::string("T=\0"
                   "12345 ",
                   9),
       0.0f},
      {"t=21.5\r\n\n", 100.0f},
      {"X=21.5\r\n\n", 100.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedFocuser t;
    t.settings.values.probeAttached = 1;
    ASSERT_TRUE(t.Link());
    // Two more digits wait behind the nine bytes. If the conversion ran past the reply,
    // "TT1234567" would give 123456789.
    t.line.Reply("FTMPRO", {c.reply + "89"});
    // No row expects -1, so an output left unwritten fails.
    float temperature = -1;
    EXPECT_EQ(S_OK, t.focuser->get_Temperature(&temperature));
    EXPECT_EQ(c.temperature, temperature);
    EXPECT_THAT(t.line.calls, ElementsAre("Purge", "Write FTMPRO", "Read 9"))
        << "one full reply ends the reads, whatever it holds";
    EXPECT_EQ(1, t.settings.loads) << "only the link read the settings";
  }
}

TEST_F(FocuserTempComp, TemperatureReadsUpToTwentyTimes) {
  ASSERT_TRUE(Link());
  const uint32_t start = clock.now;
  float temperature = 0;
  EXPECT_EQ(S_OK, focuser->get_Temperature(&temperature));
  EXPECT_EQ(100.0f, temperature);
  EXPECT_EQ(1u, line.Count("Write FTMPRO")) << "the command is sent once";
  EXPECT_EQ(20u, line.Count("Read 9"));
  // A nine-byte read times out after 4 x 9 + 100 = 136 ms. Twenty of them take 2720 ms, and
  // sending the command adds 4 ms.
  EXPECT_GE(clock.now - start, 2600u) << "twenty 136 ms reads";
  EXPECT_LE(clock.now - start, 2900u) << "about 2.7 s";
}

TEST_F(FocuserTempComp, ShortRepliesAreDropped) {
  ASSERT_TRUE(Link());
  // The second read takes four of its nine bytes and fails. Those bytes must not be joined to the
  // later reply, or the number would start with the stray "+2".
  line.ArriveBeforeReads({"", "T=+2", "", "T=+19.5\r\n"});
  float temperature = 0;
  EXPECT_EQ(S_OK, focuser->get_Temperature(&temperature));
  EXPECT_EQ(19.5f, temperature) << "the full reply is read into the start of the buffer";
  EXPECT_EQ(4u, line.Count("Read 9"));
}

TEST_F(FocuserTempComp, NoTemperatureIsAskedFor) {
  // Each row breaks one condition and leaves the others met, so no row can pass because of a
  // different check.
  const struct {
    const char* name;
    int32_t probe, tempCompOn, moving;
    bool link;
  } cases[] = {
      {"compensation on", 1, -1, 0, true},
      {"move pending", 1, 0, 1, true},
      {"no probe", 0, 0, 0, true},
      {"no port", 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFocuser t;
    t.settings.values.probeAttached = c.probe;
    if (c.link) {
      ASSERT_TRUE(t.Link());
    } else {
      t.line.openSucceeds = false;
      // The result is ignored because the open is meant to fail. The attempt still takes the
      // probe, so the missing port is the only obstacle in this row.
      t.focuser->put_Link(VARIANT_TRUE);
      t.line.calls.clear();
    }
    // This byte would complete a pending move if the line were polled, so moving staying as it was
    // shows that nobody read it.
    t.line.Send("*");
    t.focuser->tempCompOn = c.tempCompOn;
    t.focuser->moving = c.moving;
    float temperature = 0;
    EXPECT_EQ(S_OK, t.focuser->get_Temperature(&temperature));
    EXPECT_EQ(100.0f, temperature);
    EXPECT_TRUE(t.line.calls.empty()) << "nothing exchanged, not even a completion poll";
    EXPECT_EQ(c.moving, t.focuser->moving);
  }
}

}  // namespace
