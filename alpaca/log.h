// The server's log: one line per message on standard error, filtered by level.
#pragma once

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

}  // namespace alpaca
