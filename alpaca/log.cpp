/*
 * Turns level names into levels, prints filtered lines on standard error and throttles noisy
 * sources. The throttle is a token bucket in front of another log function: it decides and counts
 * under its own lock, then hands the line on with the lock released.
 */
#include "alpaca/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "alpaca/params.h"

namespace alpaca {

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  if (EqualsIgnoreCase(text, "debug")) return LogLevel::kDebug;
  if (EqualsIgnoreCase(text, "info")) return LogLevel::kInfo;
  if (EqualsIgnoreCase(text, "warning")) return LogLevel::kWarning;
  if (EqualsIgnoreCase(text, "error")) return LogLevel::kError;
  return std::nullopt;
}

void StderrLog::Write(LogLevel level, const std::string& text) {
  if (!Enabled(level)) return;
  // Indexed by the level's number, so the order must match the enum's.
  static constexpr const char* kNames[] = {"debug", "info", "warning", "error"};
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &utc);
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "%s.%03d %s: %s\n", stamp, static_cast<int>(ms),
               kNames[static_cast<int>(level)], text.c_str());
}

// Starts with a full bucket. `last_` is set by calling `clock_`, so `clock_` must stay declared
// before it in the class.
RateLimitedLog::RateLimitedLog(LogFn log, std::string kind, size_t burst, double perSecond,
                               Clock clock)
    : log_(std::move(log)),
      kind_(std::move(kind)),
      burst_(static_cast<double>(burst)),
      perSecond_(perSecond),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      tokens_(static_cast<double>(burst)),
      last_(clock_()) {}

void RateLimitedLog::Write(LogLevel level, const std::string& text) {
  if (!log_) return;
  size_t suppressed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = clock_();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    // An empty bucket refilled at 1 per second holds 2.5 after 2.5 seconds: two lines pass, 0.5
    // stays, and a third is only counted. The cap keeps a quiet spell from saving up more than one
    // burst.
    tokens_ = std::min(burst_, tokens_ + seconds * perSecond_);
    if (tokens_ < 1.0) {
      ++suppressed_;
      return;
    }
    tokens_ -= 1.0;
    suppressed = suppressed_;
    suppressed_ = 0;
  }
  if (suppressed > 0) {
    log_(LogLevel::kWarning, "suppressed " + std::to_string(suppressed) + " " + kind_ +
                                 " lines since the last one (too many at once)");
  }
  log_(level, text);
}

}  // namespace alpaca
