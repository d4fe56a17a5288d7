/*
 * Checks linking and unlinking by the exact calls the focuser object makes on a scripted serial
 * line. Tests script the answers to FMMODE, call put_Link, and compare line.calls, the object's
 * fields and LastError. An attempt reads the settings, opens the port and then purges, writes
 * FMMODE and reads one byte, up to ten times, until "!" arrives. After a failed handshake the port
 * is closed without FFMODE; unlinking a linked object sends FFMODE first.
 */
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/ids.h"
#include "driver/report_error.h"
#include "tests/driver/focuser_expect.h"
#include "tests/driver/scripted_channel.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Calls = std::vector<std::string>;

namespace {

class FocuserLink : public ::testing::Test, public ScriptedFocuser {
 protected:
  // The error record outlives a test, so it is cleared to keep an earlier message from passing for
  // a new one.
  void SetUp() override { ClearLastError(); }
};

Calls Handshakes(int attempts) {
  Calls calls;
  for (int i = 0; i < attempts; ++i) {
    // Three calls per attempt, so ten attempts give 30 entries.
    calls.insert(calls.end(), {"Purge", "Write FMMODE", "Read 1"});
  }
  return calls;
}

// The first list is taken by value, so the caller's own list is not extended.
Calls Concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(FocuserLink, AnsweredHandshakeLinks) {
  line.Reply("FMMODE", {"!"});
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_TRUE));
  EXPECT_THAT(line.calls, ElementsAre("Open //./COM1 19200 0", "Purge", "Write FMMODE", "Read 1"))
      << "one attempt: open at 19200 without parity, purge, FMMODE, one byte read";
  VARIANT_BOOL link = 0;
  ASSERT_EQ(S_OK, focuser->get_Link(&link));
  EXPECT_EQ(VARIANT_TRUE, link);
  EXPECT_EQ(1, focuser->linked);
  EXPECT_NE(nullptr, focuser->port);
  EXPECT_EQ(1, line.liveChannels);
  EXPECT_EQ(1, settings.loads) << "the settings are read once per link attempt";
}

TEST_F(FocuserLink, HandshakeAnsweredAtTenthAttempt) {
  // An empty string is a read that brings no byte. Only the tenth answer is right, so a limit of
  // nine attempts would fail here.
  line.Reply("FMMODE", {"", "?", "", "x", "", "", "", "", "", "!"});
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_TRUE)) << "the tenth attempt still counts";
  EXPECT_THAT(line.calls, ElementsAreArray(Concat({"Open //./COM1 19200 0"}, Handshakes(10))))
      << "each attempt purges first, and there is no pause between them";
  EXPECT_TRUE(clock.sleeps.empty()) << "the handshake never pauses";
  EXPECT_EQ(1, focuser->linked);
}

TEST_F(FocuserLink, TenWrongBytesFailWithoutFFMODE) {
  line.Always("FMMODE", "?");
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->put_Link(VARIANT_TRUE));
  EXPECT_EQ("Focuser did not respond", LastError().description);
  EXPECT_THAT(line.calls, ElementsAreArray(Concat(Concat({"Open //./COM1 19200 0"}, Handshakes(10)),
                                                  {"Close", "Destroyed"})))
      << "ten attempts, then the port is closed and the channel destroyed; no FFMODE";
  EXPECT_EQ(0, line.Count("Write FFMODE"));
}

TEST_F(FocuserLink, SilentFocuserFailsAfterAboutOneSecond) {
  const uint32_t start = clock.now;
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->put_Link(VARIANT_TRUE));
  // Unsigned subtraction gives the right span even if the clock wraps. Ten reads of 104 ms make
  // 1040 ms, inside the limits below.
  const uint32_t elapsed = clock.now - start;
  EXPECT_GE(elapsed, 1000u) << "ten 104 ms reads";
  EXPECT_LE(elapsed, 1200u) << "about 1.1 s";
  EXPECT_EQ(10u, line.Count("Read 1"));
}

TEST_F(FocuserLink, StaleBytesAreNotTheAnswer) {
  // Twelve bytes are more than ten one-byte reads can use up, so any attempt that skipped its
  // purge would find a "!".
  line.staleOnOpen = "!!!!!!!!!!!!";
  EXPECT_EQ(DISP_E_EXCEPTION, focuser->put_Link(VARIANT_TRUE))
      << "the waiting '!' bytes are purged before every attempt";
  EXPECT_EQ("Focuser did not respond", LastError().description);
}

TEST_F(FocuserLink, PortIndexNamesThePort) {
  const struct {
    int32_t portIndex;
    const char* open;
  } cases[] = {{0, "Open //./COM1 19200 0"},
               {2, "Open //./COM3 19200 0"},
               {9, "Open //./COM10 19200 0"},
               {31, "Open //./COM32 19200 0"}};
  for (const auto& c : cases) {
    settings.values.portIndex = c.portIndex;
    line.calls.clear();
    ASSERT_TRUE(Link());
    line.calls.clear();
    ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
    line.calls.clear();
    line.Reply("FMMODE", {"!"});
    ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_TRUE));
    ASSERT_FALSE(line.calls.empty());
    EXPECT_EQ(c.open, line.calls.front()) << "portIndex " << c.portIndex;
    // Settings are read only by an attempt made while unlinked, so an object left linked would
    // ignore the next portIndex.
    ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
  }
}

// Each way a link attempt fails, with the state it leaves behind.
TEST(FocuserLinkFailure, LeavesTheObjectUnlinked) {
  const struct {
    const char* name;
    std::function<void(ScriptedFocuser&)> arrange;
    const char* message;
    Calls calls;
  } cases[] = {
      {"allocation",
       [](ScriptedFocuser& t) {
         // A factory that returns null plays the failed allocation; no channel exists, so no calls
         // are expected.
         t.focuser = std::make_unique<CFocuser>([] { return std::unique_ptr<SerialChannel>(); },
                                                t.settings, t.clock);
       },
       "Out of memory",
       {}},
      {"open",
       [](ScriptedFocuser& t) {
         t.line.openSucceeds = false;
         t.settings.values.portIndex = 2;
       },
       "Could not open port //./COM3",
       {"Open //./COM3 19200 0", "Destroyed"}},
      {"handshake", [](ScriptedFocuser& t) { t.line.Always("FMMODE", "?"); },
       "Focuser did not respond",
       Concat(Concat({"Open //./COM1 19200 0"}, Handshakes(10)), {"Close", "Destroyed"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFocuser t;
    // Neither 0 nor 1, which shows that the value is copied as it stands.
    t.settings.values.probeAttached = 7;
    c.arrange(t);
    // Fetched after arrange, because the allocation case replaces the focuser.
    CFocuser* const focuser = t.focuser.get();
    // Set to nonzero by hand, so that the zeros expected below prove a reset.
    focuser->moving = 1;
    focuser->tempCompOn = -1;
    ClearLastError();

    EXPECT_EQ(DISP_E_EXCEPTION, focuser->put_Link(VARIANT_TRUE));
    EXPECT_THAT(t.line.calls, ElementsAreArray(c.calls));
    const ErrorRecord error = LastError();
    EXPECT_EQ(c.message, error.description);
    EXPECT_EQ(ids::kIFocuserIid, error.interfaceId);
    EXPECT_EQ(ExpectedErrorSource(), error.source);
    EXPECT_EQ(0, focuser->linked);
    EXPECT_EQ(nullptr, focuser->port);
    EXPECT_EQ(0, focuser->moving) << "cleared at the start of the attempt";
    EXPECT_EQ(0, focuser->tempCompOn) << "cleared at the start of the attempt";
    EXPECT_EQ(7, focuser->probeAttached) << "taken from the settings before the port is opened";
    EXPECT_EQ(1, t.settings.loads) << "read once, however the attempt ends";
    EXPECT_EQ(0, t.line.liveChannels);
    // Starts as true, so the check fails if get_Link leaves it unwritten.
    VARIANT_BOOL link = VARIANT_TRUE;
    EXPECT_EQ(S_OK, focuser->get_Link(&link));
    EXPECT_EQ(VARIANT_FALSE, link);
  }
}

TEST_F(FocuserLink, LinkTrueTwiceSendsNothing) {
  ASSERT_TRUE(Link());
  const SerialChannel* first = focuser->port.get();
  const int loads = settings.loads;
  EXPECT_EQ(S_OK, focuser->put_Link(VARIANT_TRUE));
  // Link() leaves the call list empty, so anything found here would come from the second put_Link.
  EXPECT_TRUE(line.calls.empty()) << "already linked";
  EXPECT_EQ(first, focuser->port.get()) << "the same port stays open";
  EXPECT_EQ(loads, settings.loads) << "no settings are read";
}

TEST_F(FocuserLink, UnlinkOfUnlinkedObjectDoesNothing) {
  EXPECT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
  EXPECT_TRUE(line.calls.empty());
  EXPECT_EQ(0, settings.loads);
}

TEST_F(FocuserLink, AnyNonzeroValueCountsAsTrue) {
  line.Reply("FMMODE", {"!"});
  ASSERT_EQ(S_OK, focuser->put_Link(1));
  VARIANT_BOOL link = 0;
  ASSERT_EQ(S_OK, focuser->get_Link(&link));
  // VARIANT_TRUE is -1, so the 1 passed in is reported in that form and not echoed.
  EXPECT_EQ(-1, link);
}

TEST_F(FocuserLink, UnlinkSendsFFMODEWithoutPurgeAndKeepsTheRest) {
  settings.values.probeAttached = 1;
  ASSERT_TRUE(Link());
  // These fields are given nonzero values by hand, so a reset during unlinking would be noticed.
  focuser->moving = 1;
  focuser->moveDeadline = 1234;
  focuser->tempCompOn = -1;
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
  EXPECT_THAT(line.calls, ElementsAre("Write FFMODE", "Close", "Destroyed"))
      << "no purge and no read around FFMODE";
  EXPECT_EQ(0, focuser->linked);
  EXPECT_EQ(nullptr, focuser->port);
  EXPECT_EQ(1, focuser->moving);
  EXPECT_EQ(1234, focuser->moveDeadline);
  EXPECT_EQ(-1, focuser->tempCompOn);
  EXPECT_EQ(1, focuser->probeAttached);
}

TEST_F(FocuserLink, SettingsChangeTakesEffectAtTheNextLinkAttempt) {
  ASSERT_TRUE(Link());
  settings.values.portIndex = 4;
  settings.values.probeAttached = 1;
  // Succeeds without doing anything, because the object is already linked; the new port and probe
  // values wait for the unlink below.
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_TRUE));
  EXPECT_EQ(0, focuser->probeAttached) << "not while linked";
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
  line.calls.clear();
  line.Reply("FMMODE", {"!"});
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_TRUE));
  EXPECT_EQ("Open //./COM5 19200 0", line.calls.front());
  EXPECT_EQ(1, focuser->probeAttached);
}

TEST_F(FocuserLink, DestroyingALinkedObjectSendsFFMODEOnce) {
  ASSERT_TRUE(Link());
  // The line belongs to the fixture and not to the focuser, so its record can still be read
  // afterwards.
  focuser.reset();
  EXPECT_THAT(line.calls, ElementsAre("Write FFMODE", "Close", "Destroyed"));
  EXPECT_EQ(0, line.liveChannels);
}

TEST_F(FocuserLink, DestroyingAnUnlinkedObjectSendsNothing) {
  ASSERT_TRUE(Link());
  ASSERT_EQ(S_OK, focuser->put_Link(VARIANT_FALSE));
  // Drops the FFMODE sent by the unlink, so one sent again by the destructor would stand out.
  line.calls.clear();
  focuser.reset();
  EXPECT_TRUE(line.calls.empty());
}

TEST_F(FocuserLink, GetLinkWithNullPointer) {
  EXPECT_EQ(E_POINTER, focuser->get_Link(nullptr));
}

}  // namespace
