// The night log's rules as a table of cases, its CSV, and on the scripted
// line what feeds it (the device's samples and events, not client reads).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "device/focuser_device.h"
#include "device/night_log.h"
#include "tests/device/device_test_support.h"
#include "tests/driver/scripted_channel.h"

namespace {

using device_test::P;

using device::EventKind;
using device::LogEntry;
using device::NightRecord;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

// 2026-12-18T22:00:00Z
const Time kNight = Time(seconds(1797631200));

// An entry with an empty event text is a plain sample. Order is kept, so the tests can compare the
// whole sequence at once.
std::vector<std::string> Events(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.event.empty() ? "sample" : e.event);
  return out;
}

TEST(NightLog, SamplesAtTheResolutionEventsAllKept) {
  // The limits are, in order, the most entries kept, the time one sample stands for, and how far
  // back samples are kept.
  NightRecord log(NightRecord::Limits{100, minutes(1), hours(24)});
  log.Sample(kNight + seconds(0), 1000, 10.0, false);
  log.Sample(kNight + seconds(20), 1001, 9.9, false);  // same minute: replaces
  log.Sample(kNight + seconds(59), 1002, 9.8, false);
  // Only 2 s after the entry it follows, which took over the time of its newest sample (59 s).
  // Measuring the minute from that time would wrongly merge the two.
  log.Sample(kNight + seconds(61), 1003, 9.7, false);  // a new minute
  log.Event(kNight + seconds(70), "Move to 2000 started", 1003, std::nullopt, false);
  // In the same minute as the sample at 61 s, but the event stands between them. Replacing across
  // it would lose the reading from before the move.
  log.Sample(kNight + seconds(80), 2000, 9.6, false);  // after an event: kept
  log.Sample(kNight + seconds(90), 2000, 9.5, false);  // same minute as the last sample
  const auto entries = log.Entries();
  EXPECT_EQ((std::vector<std::string>{"sample", "sample", "Move to 2000 started", "sample"}),
            Events(entries));
  ASSERT_EQ(4u, entries.size());
  EXPECT_EQ(1002, entries[0].position.value_or(-1)) << "the newest of its minute";
  EXPECT_EQ(kNight + seconds(59), entries[0].time);
  EXPECT_DOUBLE_EQ(9.5, entries[3].temperature.value_or(-1));
}

TEST(NightLog, AWholeNightAtOneAMinuteStaysBounded) {
  // One sample a minute for 48 h is 2880 entries, well under 8192, so it is the 24 h span that has
  // to bound this log and not the hard cap.
  NightRecord log(NightRecord::Limits{8192, minutes(1), hours(24)});
  // Two nights of a client-free device sampling every 10 s, with an event
  // an hour.
  for (int s = 0; s < 48 * 3600; s += 10) {
    log.Sample(kNight + seconds(s), 1000 + s / 3600, 10.0, false);
    // Logged right after the sample of the same second, so the next sample, 10 s later, starts a
    // second entry in that minute. The text and readings are the same each hour, yet the events
    // aren't counted into one because samples came between them.
    if (s % 3600 == 0) log.Event(kNight + seconds(s), "Move", 1000, std::nullopt, false);
  }
  const auto entries = log.Entries();
  size_t samples = 0, events = 0;
  // The conditional picks one of the two counters itself, and the increment applies to that one.
  for (const auto& e : entries) (e.event.empty() ? samples : events)++;
  // 1440 minutes, 24 split by an hourly event, and one for the edge of the span: at most 1465.
  EXPECT_LE(samples, 24u * 60 + 24 + 1)
      << "the last 24 h at one a minute, and one more in each minute an event split";
  EXPECT_GE(samples, 24u * 60 - 1);
  EXPECT_EQ(48u, events) << "every event, older than the span too";
  EXPECT_GE(entries.back().time, kNight + hours(47));
}

TEST(NightLog, HardCapDropsTheOldest) {
  // Each event has its own text and position, so none is counted into another and five entries
  // really meet the cap of three.
  NightRecord log(NightRecord::Limits{3, std::chrono::milliseconds(0), hours(24)});
  for (int i = 0; i < 5; ++i) log.Event(kNight + seconds(i), "e" + std::to_string(i), i, {}, false);
  EXPECT_EQ((std::vector<std::string>{"e2", "e3", "e4"}), Events(log.Entries()));
}

// A flood of one failing request: counted into one entry, so the night's
// earlier story stays under the hard cap.
TEST(NightLog, RepeatedEventsAreCountedIntoOne) {
  NightRecord log(NightRecord::Limits{8192, minutes(1), hours(24)});
  log.Sample(kNight, 1000, 10.0, false);
  log.Event(kNight + seconds(10), "Move to 2000 started", 1000, std::nullopt, false);
  log.Event(kNight + seconds(30), "Move to 2000 ended", 2000, std::nullopt, false);
  // 8300 events are more than the cap of 8192, so kept singly they would push out the sample and
  // the move. The last comes 40 + 8299 * 0.02 = 205.98 s after the start, which the entry shows as
  // 22:03:25, with the fraction cut off.
  for (int i = 0; i < 8300; ++i)
    log.Event(kNight + seconds(40) + std::chrono::milliseconds(20 * i),
              "Connect failed: Focuser did not respond", {}, {}, false);
  log.Event(kNight + seconds(300), "Connected", 2000, 9.8, false);
  // Separates the first two "Connected" events, which have equal readings. The third follows the
  // second directly but differs in temperature, 9.7 against 9.8, so it stays separate as well.
  log.Sample(kNight + seconds(305), 2000, 9.8, false);
  log.Event(kNight + seconds(310), "Connected", 2000, 9.8, false);
  log.Event(kNight + seconds(320), "Connected", 2000, 9.7, false);
  EXPECT_EQ(
      (std::vector<std::string>{
          "sample", "Move to 2000 started", "Move to 2000 ended",
          "Connect failed: Focuser did not respond, 8,300 times from 22:00:40 to 22:03:25 UTC",
          "Connected", "sample", "Connected", "Connected"}),
      Events(log.Entries()))
      << "only the same event, with the same readings, right after it is counted in";
  const std::string csv = device::LogCsv(log.Entries());
  EXPECT_NE(csv.find("2026-12-18T22:00:10Z,1000,,Move to 2000 started"), std::string::npos) << csv;
  // The counted entry keeps the time of its first event, and its text is quoted because it
  // contains commas.
  EXPECT_NE(csv.find("2026-12-18T22:00:40Z,,,\"Connect failed: Focuser did not respond, 8,300 "
                     "times from 22:00:40 to 22:03:25 UTC\""),
            std::string::npos)
      << csv;
}

TEST(NightLog, CompensationPeriodsAndTheRateApplied) {
  struct Case {
    const char* name;
    std::optional<int32_t> p0, p1;
    std::optional<double> t0, t1;
    std::optional<double> rate;
  };
  // The rate is the change in position over the change in temperature: 30 / -1 = -30 when cooling
  // moves the focuser out, and -30 / 1 = -30 when warming moves it in. A change of 0.05 degrees
  // gives no rate, nor does a missing reading at either end.
  const Case cases[] = {
      {"cooled 1 degree, moved out 30", 4300, 4330, 5.0, 4.0, -30.0},
      {"the issue's night: 4300 -> 4324, 5.47 -> 4.68", 4300, 4324, 5.47, 4.68, 24 / -0.79},
      {"warmed, moved in", 4300, 4270, 5.0, 6.0, -30.0},
      {"too little change to divide by", 4300, 4301, 5.0, 5.05, std::nullopt},
      {"no temperature at the end", 4300, 4330, 5.0, std::nullopt, std::nullopt},
      {"no position at the start", std::nullopt, 4330, 5.0, 4.0, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new record for each row, since periods add up and the checks look at index 0.
    NightRecord log(NightRecord::Limits{});
    log.CompensationOn(kNight, c.p0, c.t0);
    ASSERT_EQ(1u, log.Periods().size()) << c.name;
    EXPECT_FALSE(log.Periods()[0].end) << c.name << ": open";
    EXPECT_FALSE(log.Periods()[0].stepsPerDegree) << c.name << ": no rate while on";
    log.CompensationOff(kNight + minutes(135), c.p1, c.t1);
    const auto period = log.Periods()[0];
    EXPECT_EQ(kNight + minutes(135), period.end.value_or(Time())) << c.name;
    // Stops here on a mismatch, so that the rate below is not read from an empty optional.
    ASSERT_EQ(c.rate.has_value(), period.stepsPerDegree.has_value()) << c.name;
    if (c.rate) {
      EXPECT_NEAR(*c.rate, *period.stepsPerDegree, 1e-9) << c.name;
    }
  }
  NightRecord log(NightRecord::Limits{});
  log.CompensationOff(kNight, 1, 1.0);
  EXPECT_TRUE(log.Periods().empty()) << "off without on opens nothing";
  log.CompensationOn(kNight, 1, 1.0);
  // Switched on twice with no off between: the first period is ended and a second begins, so both
  // are listed.
  log.CompensationOn(kNight + minutes(1), 2, 2.0);
  ASSERT_EQ(2u, log.Periods().size());
  EXPECT_TRUE(log.Periods()[0].end.has_value()) << "a second on closes the first";
}

TEST(NightLog, Csv) {
  // Covers the formatting: 4.5 s is cut to 04 and not rounded, 5.4712 becomes 5.47, and an absent
  // reading leaves its field empty. The compensating flag, true in the second row, has no column.
  // Quotes are doubled inside a quoted field, where the bare newline stays as it is, while rows
  // end in CR LF.
  std::vector<LogEntry> entries = {
      {kNight + std::chrono::milliseconds(4500), 4300, 5.4712, "", false},
      {kNight + minutes(1), std::nullopt, -3.25, "Compensation on", true},
      {kNight + hours(3) + seconds(5), 4324, std::nullopt, "Move failed: Link fail", false},
      {kNight + hours(4), std::nullopt, std::nullopt, "said \"a, b\"\nthen", false},
  };
  EXPECT_EQ(
      "time,position,temperature,event\r\n"
      "2026-12-18T22:00:04Z,4300,5.47,\r\n"
      "2026-12-18T22:01:00Z,,-3.25,Compensation on\r\n"
      "2026-12-19T01:00:05Z,4324,,Move failed: Link fail\r\n"
      "2026-12-19T02:00:00Z,,,\"said \"\"a, b\"\"\nthen\"\r\n",
      device::LogCsv(entries));
  EXPECT_EQ("time,position,temperature,event\r\n", device::LogCsv({})) << "a header alone";
}

// The device on the scripted line, with a wall clock the test sets.
struct Rig {
  // Members are destroyed in reverse order, so the device, declared last, goes before the clock,
  // line, settings and event log it uses. Its wall clock also captures this, so a Rig must stay
  // where it was built.
  FakeClock clock;
  ScriptedLine line{clock};
  device_test::LockedSettings settings;
  device_test::EventLog events;
  // Seconds after kNight. Atomic because the device may ask for the time on a thread of its own
  // while the test sets it.
  std::atomic<int64_t> wallSeconds{0};
  std::unique_ptr<device::FocuserDevice> device;

  Rig() {
    DriverSettings s;
    s.probeAttached = 1;
    settings.Set(s);
    device::Options options;
    options.channels = line.Factory();
    options.settings = &settings;
    options.settingsRoot = "/nonexistent/halvorin-device-test";
    options.clock = &clock;
    options.wallClock = [this] { return kNight + seconds(wallSeconds.load()); };
    device = std::make_unique<device::FocuserDevice>(options);
    events.Attach(*device);
    line.Always("FMMODE", "!");
    line.Always("FAMODE", "A");
    line.Always("FTMPRO", "T=+05.50\r");
    line.Reply("FPOSRO", {P(4300)});
    // EXPECT and not ASSERT, as a fatal assertion returns from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(device->Connect().ok());
  }
};

TEST(NightLogOnTheDevice, ClientReadsAddNothingAndEventsAreTold) {
  Rig rig;
  const size_t afterConnect = rig.device->NightLog().size();
  EXPECT_EQ(std::vector<std::string>{"Connected"}, Events(rig.device->NightLog()));
  for (int i = 0; i < 200; ++i) {
    // Time moves on with each read, to 199 s in the end, so the reads fall into several different
    // minutes and can't all be hidden by replacing one sample.
    rig.wallSeconds = i;
    double t = 0;
    ASSERT_TRUE(rig.device->Temperature(&t).ok());
  }
  EXPECT_EQ(afterConnect, rig.device->NightLog().size()) << "200 client reads, no entry";
  device::State state;
  ASSERT_TRUE(rig.device->GetState(&state).ok());
  EXPECT_EQ(kNight + seconds(199), state.temperatureTime.value_or(Time()))
      << "a client read is still a fresh reading";
  // Still the time of connecting, so neither the temperature reads nor GetState itself count as a
  // fresh position.
  EXPECT_EQ(kNight, state.positionTime.value_or(Time())) << "read at connect";
  EXPECT_FALSE(state.compensating);

  rig.wallSeconds = 300;
  ASSERT_TRUE(rig.device->SetTempComp(true).ok());
  ASSERT_TRUE(rig.device->GetState(&state).ok());
  EXPECT_TRUE(state.compensating) << "the focuser reports nothing meanwhile";
  rig.wallSeconds = 300 + 135;
  // Both replies have to be scripted before the call below, because switching compensation off
  // reads position and temperature to close the period.
  rig.line.Reply("FPOSRO", {P(4324)});
  rig.line.Reply("FTMPRO", {"T=+04.68\r"});
  ASSERT_TRUE(rig.device->SetTempComp(false).ok());
  ASSERT_TRUE(rig.device->GetState(&state).ok());
  EXPECT_FALSE(state.compensating);
  EXPECT_EQ(4324, state.position.value_or(-1)) << "read when compensation went off";
  EXPECT_NEAR(4.68, state.temperature.value_or(-1), 1e-5);
  EXPECT_EQ(kNight + seconds(435), state.temperatureTime.value_or(Time()));

  const auto log = rig.device->NightLog();
  EXPECT_EQ((std::vector<std::string>{"Connected", "Compensation on", "Compensation off"}),
            Events(log));
  EXPECT_TRUE(log[1].compensating);
  EXPECT_EQ(4324, log[2].position.value_or(-1));
  const auto periods = rig.device->CompensationPeriods();
  ASSERT_EQ(1u, periods.size());
  EXPECT_EQ(4300, periods[0].startPosition.value_or(-1));
  // 24 steps over -0.82 degrees, about -29.27 steps per degree.
  EXPECT_NEAR(24 / (4.68 - 5.50), periods[0].stepsPerDegree.value_or(0), 0.01);
  EXPECT_NE(std::string::npos,
            device::LogCsv(log).find("2026-12-18T22:07:15Z,4324,4.68,Compensation off\r\n"));
}

TEST(NightLogOnTheDevice, MovesAreToldWithWhereTheyEnded) {
  Rig rig;
  // The position before the move, then the one after it. The difference, 700 steps outward, makes
  // the command FO0700, and the "*" reply tells that the move has ended.
  rig.line.Reply("FPOSRO", {P(4300), P(5000)});
  rig.line.Reply("FO0700", {"*"});
  ASSERT_TRUE(rig.device->Move(5000).ok());
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kMoveEnded));
  // Move returns before the focuser arrives, and a sample follows the end of the move.
  // Disconnecting without this wait could leave that sample out of the expected list.
  ASSERT_TRUE(rig.events.WaitFor(EventKind::kReading, 2));
  rig.device->Disconnect();
  const auto log = rig.device->NightLog();
  EXPECT_EQ((std::vector<std::string>{"Connected", "Move to 5000 started", "Move to 5000 ended",
                                      "sample", "Disconnected"}),
            Events(log));
  EXPECT_EQ(4300, log[1].position.value_or(-1)) << "where it started from";
  EXPECT_EQ(5000, log[2].position.value_or(-1));
}

}  // namespace
