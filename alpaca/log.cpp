/*
 * Turns level names into LogLevel values and prints messages to standard error, one line each with
 * UTC time, milliseconds and level, for use by several threads at once.
 */
#include "alpaca/log.h"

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
  // Indexed by the level's number, so the order must follow the enumerators of LogLevel.
  static constexpr const char* kNames[] = {"debug", "info", "warning", "error"};
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &utc);
  // Taken once the stamp is ready, so it covers just the write and lines of different threads do
  // not mix.
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "%s.%03d %s: %s\n", stamp, static_cast<int>(ms),
               kNames[static_cast<int>(level)], text.c_str());
}

}  // namespace alpaca
