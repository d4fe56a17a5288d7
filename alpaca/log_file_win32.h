// The Windows service's log: one line per message in a file, rotated by size
// so that a night of trouble cannot fill the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "alpaca/log.h"

namespace alpaca {

class FileLog {
 public:
  struct Options {
    // The file written now, e.g. C:\ProgramData\Halvorin Focuser\focuser-alpaca.log.
    // Older ones are NAME.1.log (the newest) to NAME.<keep>.log.
    std::wstring path;
    LogLevel threshold = LogLevel::kInfo;
    uint64_t maxBytes = 1024 * 1024;  // per file; a line never splits over two
    int keep = 4;                     // older files kept beside the current one
    // A file that cannot be rotated (another program has it open without
    // letting it be renamed) is tried again this often; lines meanwhile are
    // counted, not written.
    std::chrono::milliseconds retryRotation{10000};
  };

  explicit FileLog(Options options);
  ~FileLog();
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  // Opens (or creates) the current file for appending. False, with the
  // system's reason in `error`, when it cannot be had; Write then tries again
  // at each rotation interval.
  bool Open(std::string* error);

  bool Enabled(LogLevel level) const { return level >= options_.threshold; }
  // "2027-01-04 05:52:10.123Z warning: text" (UTC), CR LF ended. Thread-safe.
  void Write(LogLevel level, const std::string& text);
  LogFn Fn() {
    return [this](LogLevel level, const std::string& text) { Write(level, text); };
  }

  // The path of rotated file `n` (1 = the newest).
  std::wstring RotatedPath(int n) const;

 private:
  bool OpenLocked(std::string* error);
  void CloseLocked();
  bool RotateLocked();
  bool WriteLocked(const std::string& line);

  const Options options_;
  std::mutex mutex_;
  void* file_ = nullptr;  // HANDLE; null when closed
  uint64_t size_ = 0;
  uint64_t dropped_ = 0;
  const char* dropReason_ = "written";
  std::chrono::steady_clock::time_point nextTry_{};
};

// Where the service keeps its log: %ProgramData%\Halvorin Focuser. Created
// when missing with access for SYSTEM and Administrators alone (others may
// read), and that access set again when it exists, as the folder may have been
// made by anyone. False, with the reason in `error`, when it cannot be made.
bool PrepareServiceLogDirectory(std::wstring* directory, std::string* error);

// The message of a Win32 error code, for a log line.
std::string Win32Message(unsigned long code);

}  // namespace alpaca
