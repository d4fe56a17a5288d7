// The night log: what the device saw during the night, in bounded memory.
//
// - Samples (the device's own periodic readings) are kept at most one per
//   resolution: a newer sample in the same span replaces the last one, unless
//   an event came between. Samples older than the span (24 h) are dropped.
// - Events (connect, moves, compensation on and off, the link lost and back,
//   faults) are all kept, with the readings taken with them. An event the
//   same as the entry before it (same text and readings) is counted into
//   that entry instead: "Connect failed: ..., 8,300 times from 01:12:04
//   to 01:14:31 UTC", so a flood of failing requests cannot push the night
//   out of the log.
// - A hard cap bounds the whole: beyond it the oldest entry goes, event or not.
// - Compensation periods run from switching on to switching off (or a pause
//   for a move, or the link going); each closed one carries the rate the
//   focuser applied, from the readings at its two ends. At most kPeriodCap
//   are kept.
// - Client reads add nothing: a page polled every second must not push the
//   night out of the log.
//
// Not thread-safe: the device keeps it under its state lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "device/focuser_device.h"

namespace device {

inline constexpr size_t kPeriodCap = 512;

class NightRecord {
 public:
  using Time = std::chrono::system_clock::time_point;
  struct Limits {
    size_t cap = 8192;
    std::chrono::milliseconds resolution{60000};
    std::chrono::hours span{24};
  };
  explicit NightRecord(Limits limits) : limits_(limits) {}

  void Sample(Time time, std::optional<int32_t> position, std::optional<double> temperature,
              bool compensating);
  void Event(Time time, std::string text, std::optional<int32_t> position,
             std::optional<double> temperature, bool compensating);
  // Opens a period; one already open is closed first, without readings.
  void CompensationOn(Time time, std::optional<int32_t> position,
                      std::optional<double> temperature);
  // Closes the open period, if any.
  void CompensationOff(Time time, std::optional<int32_t> position,
                       std::optional<double> temperature);

  std::vector<LogEntry> Entries() const;
  std::vector<Reading> Readings() const;  // the entries that carry a reading
  std::vector<CompensationPeriod> Periods() const;

 private:
  void Add(LogEntry entry, bool sample);
  void Trim(Time now);

  struct Kept {
    LogEntry entry;
    bool sample = false;
    // For an event: its own text, and how often it came in a row.
    std::string text;
    size_t times = 1;
  };
  Limits limits_;
  std::deque<Kept> entries_;
  std::deque<CompensationPeriod> periods_;
  bool open_ = false;  // the last period is still running
};

// The rate a period's readings give, as CompensationPeriod::stepsPerDegree.
std::optional<double> AppliedRate(const CompensationPeriod& period);

}  // namespace device
