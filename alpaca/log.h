// The server's log: one line per message on standard error, filtered by level.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "device/focuser_device.h"

namespace alpaca {

using device::LogLevel;
using LogFn = std::function<void(LogLevel, const std::string&)>;

// "debug", "info", "warning", "error" (any casing).
std::optional<LogLevel> ParseLogLevel(std::string_view text);

class StderrLog {
 public:
  explicit StderrLog(LogLevel threshold) : threshold_(threshold) {}
  bool Enabled(LogLevel level) const { return level >= threshold_; }
  void Write(LogLevel level, const std::string& text);
  LogFn Fn() {
    return [this](LogLevel level, const std::string& text) { Write(level, text); };
  }

 private:
  LogLevel threshold_;
  std::mutex mutex_;
};

// Warnings a client can cause at will (refused requests, errors of the
// requests it sends, the devices' warnings of the connects it asks for),
// rate-limited so a flood cannot fill the disk: a bucket
// of `burst` lines refilled at `perSecond`; lines beyond it are counted, and
// the next line let through is preceded by "suppressed N `kind` lines ...".
// Thread-safe.
class RateLimitedLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RateLimitedLog(LogFn log, std::string kind, size_t burst = 20, double perSecond = 1.0,
                 Clock clock = nullptr);
  void Warn(const std::string& text) { Write(LogLevel::kWarning, text); }
  // A line at `level` (warning or error), drawn from the same bucket.
  void Write(LogLevel level, const std::string& text);

 private:
  LogFn log_;
  const std::string kind_;
  const double burst_;
  const double perSecond_;
  Clock clock_;
  std::mutex mutex_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
  size_t suppressed_ = 0;
};

}  // namespace alpaca
