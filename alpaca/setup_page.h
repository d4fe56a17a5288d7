// The setup pages: /setup (the server, its focusers, and where they are added,
// renamed and removed) and /setup/v1/focuser/N/setup (a focuser's hand paddle,
// its state, a chart of the night's log and its settings form), and the night
// log as CSV. Rendered on the server from the files of alpaca/web, compiled in,
// with nothing fetched from elsewhere; every text that comes from the device,
// the settings or a client is escaped. The device page's script reloads its
// state and chart part, shows times in the browser's zone and works the paddle
// without reloading; without it the page still works, the paddle as a form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alpaca/dispatch.h"
#include "alpaca/focuser_api.h"
#include "alpaca/focusers.h"
#include "alpaca/log.h"

namespace alpaca {

inline constexpr char kHtmlType[] = "text/html; charset=utf-8";
inline constexpr char kCsvType[] = "text/csv; charset=utf-8";

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct SetupRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  std::string contentType;
  std::string host;     // the Host header
  std::string origin;   // the Origin header, if any
  std::string referer;  // the Referer header, if any
};

std::string HtmlEscape(std::string_view text);

// "/setup/v1/focuser/N/setup", "/setup/v1/focuser/N/log.csv" and
// "/setup/v1/focuser/N/paddle" (GET: the position and motion as JSON; POST:
// a paddle button, from this server's own page only).
std::string DeviceSetupPath(uint32_t number);
std::string NightLogPath(uint32_t number);
std::string PaddlePath(uint32_t number);

// False when a form post comes from another site: an Origin (or, without
// one, a Referer) whose host and port differ from the Host the request was
// sent to. A post with neither header (a command-line client) is allowed.
bool SameSite(const std::string& host, const std::string& origin, const std::string& referer);

// An inline SVG chart of the night log: temperature (left axis, degrees C)
// and position (right axis, steps) over local time, with a grid, the events
// marked and the compensation periods shaded (one still on, up to `now`).
std::string NightChart(const std::vector<device::LogEntry>& log,
                       const std::vector<device::CompensationPeriod>& periods,
                       std::chrono::system_clock::time_point now);

// How old a reading is, as a user reads it: "read 20 s ago", "read 3 min
// ago", or past an hour "read at 21:04" (local time).
std::string ReadAgo(std::chrono::system_clock::time_point read,
                    std::chrono::system_clock::time_point now);

class SetupPages {
 public:
  // `focusers` outlive the pages.
  SetupPages(Focusers& focusers, ServerInfo info, uint16_t httpPort, uint16_t discoveryPort,
             LogFn log = nullptr, WallClock now = nullptr);

  static bool Serves(const std::string& path);
  Response Handle(const SetupRequest& request);

 private:
  Response ServerPage(int status, const std::string& notice, bool isError) const;
  Response ChangeFocusers(const SetupRequest& request);
  Response CrossSite(const SetupRequest& request, const char* what, const char* why) const;
  Response DevicePage(const ServedFocuser& focuser, int status, const std::string& notice,
                      bool isError) const;
  Response Save(const ServedFocuser& focuser, const SetupRequest& request);
  Response NightLogCsv(const ServedFocuser& focuser) const;
  std::string StatePart(const ServedFocuser& focuser) const;
  std::string PaddlePart(const ServedFocuser& focuser) const;
  Response PaddleState(const ServedFocuser& focuser, int status, const std::string& error) const;
  Response Paddle(ServedFocuser& focuser, const SetupRequest& request);

  // What the paddle shows: the link, the motion and the position.
  struct PaddleReading {
    bool linked = false;
    bool moving = false;
    std::optional<int32_t> position;
    std::string Motion() const;
  };
  static PaddleReading ReadPaddle(const FocuserApi& focuser);
  std::vector<std::string> DeviceChoices(const FocuserApi& focuser) const;
  void Log(LogLevel level, const std::string& text) const;

  Focusers& focusers_;
  ServerInfo info_;
  uint16_t httpPort_;
  uint16_t discoveryPort_;
  LogFn log_;
  WallClock now_;
  std::mutex saveMutex_;  // one save or change at a time: each reads, changes and writes
};

}  // namespace alpaca
