/*
 * Keeps samples and events in one bounded list and compensation periods in another, and turns log
 * entries into CSV text. Sample and Event look only at the newest entry, to replace it or count
 * into it; otherwise both go through Add, which enforces the cap. CompensationOn appends a period
 * and CompensationOff completes that same one, with open_ carrying the state between them.
 * Entries, Readings and Periods return copies, which later changes to the record do not touch.
 */
#include "device/night_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

namespace device {

namespace {

// 8300 as "8,300".
std::string Thousands(size_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so an inserted comma never shifts the places still to come: 1234567
  // becomes 1234,567 and then 1,234,567.
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

// The time of day in UTC, "01:12:04".
std::string ClockTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &utc);
  return text;
}

}  // namespace

void NightRecord::Sample(Time time, std::optional<int32_t> position,
                         std::optional<double> temperature, bool compensating) {
  if (!position && !temperature) return;
  LogEntry entry{time, position, temperature, {}, compensating};
  // Buckets are fixed stretches counted from the epoch, not time since the last sample. With 60000
  // ms, samples at 01:12:10 and 01:12:50 share one, while 01:12:59 and 01:13:01 do not. A
  // resolution of 0 keeps every sample and must not reach the division.
  if (!entries_.empty() && entries_.back().sample && limits_.resolution.count() > 0) {
    const auto span = limits_.resolution;
    const auto bucket = [span](Time t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) / span;
    };
    if (bucket(entries_.back().entry.time) == bucket(time)) {
      entries_.back().entry = std::move(entry);
      return;
    }
  }
  Add(std::move(entry), true);
  Trim(time);
}

void NightRecord::Event(Time time, std::string text, std::optional<int32_t> position,
                        std::optional<double> temperature, bool compensating) {
  if (!entries_.empty() && !entries_.back().sample) {
    Kept& k = entries_.back();
    // Compares with k.text, the event's original wording, because k.entry.event is rewritten with
    // the count below and would no longer match the next repeat. k.entry.time stays that of the
    // first occurrence.
    if (k.text == text && k.entry.position == position && k.entry.temperature == temperature &&
        k.entry.compensating == compensating) {
      ++k.times;
      k.entry.event = k.text + ", " + Thousands(k.times) + " times from " +
                      ClockTime(k.entry.time) + " to " + ClockTime(time) + " UTC";
      return;
    }
  }
  Add(LogEntry{time, position, temperature, std::move(text), compensating}, false);
}

void NightRecord::Add(LogEntry entry, bool sample) {
  // A cap of 0 turns off the entries only; compensation periods are still kept.
  if (limits_.cap == 0) return;
  Kept kept;
  kept.entry = std::move(entry);
  kept.sample = sample;
  if (!sample) kept.text = kept.entry.event;
  entries_.push_back(std::move(kept));
  while (entries_.size() > limits_.cap) entries_.pop_front();
}

void NightRecord::Trim(Time now) {
  const Time oldest = now - limits_.span;
  if (entries_.empty() || entries_.front().entry.time >= oldest) return;
  // Old events stay in the list, so expired samples can sit behind them and popping from the front
  // would not reach them. The remaining entries keep their order.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Kept& k) { return k.sample && k.entry.time < oldest; }),
                 entries_.end());
}

void NightRecord::CompensationOn(Time time, std::optional<int32_t> position,
                                 std::optional<double> temperature) {
  // Without end readings the interrupted period gets an end time but no rate.
  if (open_) CompensationOff(time, std::nullopt, std::nullopt);
  CompensationPeriod period;
  period.start = time;
  period.startPosition = position;
  period.startTemperature = temperature;
  periods_.push_back(period);
  while (periods_.size() > kPeriodCap) periods_.pop_front();
  open_ = true;
}

void NightRecord::CompensationOff(Time time, std::optional<int32_t> position,
                                  std::optional<double> temperature) {
  if (!open_ || periods_.empty()) return;
  CompensationPeriod& period = periods_.back();
  period.end = time;
  period.endPosition = position;
  period.endTemperature = temperature;
  period.stepsPerDegree = AppliedRate(period);
  open_ = false;
}

std::vector<LogEntry> NightRecord::Entries() const {
  std::vector<LogEntry> out;
  out.reserve(entries_.size());
  for (const Kept& k : entries_) out.push_back(k.entry);
  return out;
}

std::vector<Reading> NightRecord::Readings() const {
  std::vector<Reading> out;
  for (const Kept& k : entries_)
    if (k.entry.position || k.entry.temperature)
      out.push_back(Reading{k.entry.time, k.entry.position, k.entry.temperature});
  return out;
}

std::vector<CompensationPeriod> NightRecord::Periods() const {
  return std::vector<CompensationPeriod>(periods_.begin(), periods_.end());
}

std::optional<double> AppliedRate(const CompensationPeriod& p) {
  if (!p.end || !p.startPosition || !p.endPosition || !p.startTemperature || !p.endTemperature)
    return std::nullopt;
  const double change = *p.endTemperature - *p.startTemperature;
  // Written as a negated >= so that a NaN change is refused too. A rise in position from 5000 to
  // 5100 over 2.0 degrees gives 50 steps per degree, if that change reaches kMinRateChange;
  // falling temperature with rising position gives a negative rate.
  if (!(std::fabs(change) >= kMinRateChange)) return std::nullopt;
  return static_cast<double>(*p.endPosition - *p.startPosition) / change;
}

namespace {

std::string IsoUtc(std::chrono::system_clock::time_point time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string CsvField(const std::string& text) {
  // Only text with a comma, quote or line break is quoted, and inner quotes are doubled: a "b"
  // becomes "a ""b""".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string LogCsv(const std::vector<LogEntry>& entries) {
  std::string csv = "time,position,temperature,event\r\n";
  for (const LogEntry& e : entries) {
    csv += IsoUtc(e.time);
    csv += ',';
    if (e.position) csv += std::to_string(*e.position);
    csv += ',';
    // A missing or non-finite temperature leaves its field empty, but the commas are still
    // written, so each row keeps four columns.
    if (e.temperature && std::isfinite(*e.temperature)) {
      char t[32];
      std::snprintf(t, sizeof t, "%.2f", *e.temperature);
      csv += t;
    }
    csv += ',';
    csv += CsvField(e.event);
    csv += "\r\n";
  }
  return csv;
}

}  // namespace device
