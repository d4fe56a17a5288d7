#include "alpaca/setup_page.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "alpaca/params.h"
#include "settings/backlash.h"
#include "settings/focuser_sets.h"

namespace alpaca {
namespace {

constexpr char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;max-width:48em;color:#222}"
    "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.5em}"
    "table.state td,table.list td,table.list th{padding:.15em 1em .15em 0;text-align:left}"
    "td.uid{font-size:.8em;word-break:break-all}"
    "label{display:block;margin:.6em 0 .2em}select{min-width:20em}"
    ".notice{padding:.5em;border:1px solid #2a7;background:#efe}"
    ".error{padding:.5em;border:1px solid #c33;background:#fee}"
    "button{margin-top:1em;padding:.3em 1.2em}"
    "svg#history{width:100%;height:auto;max-width:720px;display:block}"
    "td.read{color:#555;font-size:.9em}fieldset{margin-top:1em;border:1px solid #ccc}"
    "input[type=number]{width:8em}.small{font-size:.85em;color:#555}.legend span{margin-right:1em}"
    "@media (max-width:480px){body{margin:.6em}select{min-width:0;max-width:100%}"
    "svg#history text{font-size:24px}svg#history .axis-title{display:none}"
    "svg#history #temperature-unit,svg#history #position-unit,svg#history #time-axis"
    "{font-size:18px}"
    "table.state td,table.list td,table.list th{padding:.15em .5em .15em 0}.uid{display:none}}";

std::string Page(const std::string& title, const std::string& content) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
         HtmlEscape(title) + "</title><style>" + kStyle + "</style></head><body>\n" + content +
         "</body></html>\n";
}

std::string Number(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

using SysTime = std::chrono::system_clock::time_point;

std::tm LocalTm(SysTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

// The server's local time; the page's script shows the browser's instead.
std::string LocalClock(SysTime t) {
  const std::tm local = LocalTm(t);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

std::string ZoneName(SysTime t) {
  const std::tm local = LocalTm(t);
  char text[32];
  std::strftime(text, sizeof text, "%Z", &local);
  return text;
}

// Seconds east of UTC at `t`, so time ticks fall on round local times.
// From the two broken-down times, as not every C library has tm_gmtoff.
int64_t LocalOffset(SysTime t) {
  const std::tm local = LocalTm(t);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // At most a day apart, across a year's end too.
  int64_t days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  return ((days * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min) * 60 +
         local.tm_sec - utc.tm_sec;
}

int64_t EpochMs(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool Finite(const std::optional<double>& v) {
  return v && std::isfinite(*v);
}

// 1, 2 or 5 times a power of ten, giving about `ticks` intervals over `range`.
double NiceStep(double range, int ticks) {
  const double raw = range / ticks;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * magnitude >= raw) return m * magnitude;
  }
  return 10 * magnitude;
}

// Seconds between time ticks: a round span giving at most six ticks.
int64_t TimeStep(double spanSeconds) {
  for (int64_t step : {60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600}) {
    if (spanSeconds / static_cast<double>(step) <= 6) return step;
  }
  return 43200;
}

// "21:04 to 22:30: 12.0 steps per °C", as the period list and tooltip say it.
std::string PeriodText(const device::CompensationPeriod& p) {
  std::string text = LocalClock(p.start) + " to " + (p.end ? LocalClock(*p.end) : "now") + ": ";
  if (p.stepsPerDegree) {
    return text + Number(*p.stepsPerDegree, 1) +
           " steps per \xC2\xB0"
           "C";
  }
  if (!p.end) return text + "still on; its rate is known when it ends";
  if (Finite(p.startTemperature) && Finite(p.endTemperature) && p.startPosition && p.endPosition) {
    return text + "the temperature changed by less than " + Number(device::kMinRateChange, 1) +
           " \xC2\xB0"
           "C, too little for a rate";
  }
  return text + "no rate: readings are missing at its start or end";
}

// "host[:port]" of an origin or URL ("http://host:port/path"), lower case;
// empty when there is none.
std::string HostOfUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t at = host.rfind('@');
  if (at != std::string::npos) host.erase(0, at + 1);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Option(const std::string& value, const std::string& label, bool selected) {
  return "<option value=\"" + HtmlEscape(value) + "\"" + (selected ? " selected" : "") + ">" +
         HtmlEscape(label) + "</option>";
}

std::string Select(const char* name, const char* label,
                   const std::vector<std::pair<std::string, std::string>>& options,
                   const std::string& current) {
  std::string html = std::string("<label for=\"") + name + "\">" + label + "</label><select id=\"" +
                     name + "\" name=\"" + name + "\">";
  for (const auto& [value, text] : options) html += Option(value, text, value == current);
  return html + "</select>\n";
}

// 0 or 1 from a form field; nothing else.
std::optional<int32_t> Choice(const Params& form, const char* name) {
  const std::string* text = form.Find(name, false);
  if (text == nullptr || (*text != "0" && *text != "1")) return std::nullopt;
  return *text == "1" ? 1 : 0;
}

// The backlash field: plain digits within 0..kBacklashMax. A value beyond is
// refused rather than cut down, so what is saved is what was typed.
std::optional<int32_t> BacklashSteps(const Params& form) {
  const std::string* text = form.Find("backlash", false);
  if (text == nullptr || text->empty() || text->size() > 4 ||
      text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int32_t steps = std::stoi(*text);
  if (steps > kBacklashMax) return std::nullopt;
  return steps;
}

const char* LinkText(device::LinkStatus status) {
  switch (status) {
    case device::LinkStatus::kConnected:
      return "yes";
    case device::LinkStatus::kConnecting:
      return "connecting";
    case device::LinkStatus::kReconnecting:
      return "no: reconnecting";
    default:
      return "no";
  }
}

// The focuser of "/setup/v1/focuser/N/PAGE", with PAGE in `page`; null for
// any other path or a number no focuser has.
std::shared_ptr<ServedFocuser> FocuserOfPath(const Focusers& focusers, std::string_view path,
                                             std::string_view* page) {
  constexpr std::string_view kPrefix = "/setup/v1/focuser/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return nullptr;
  path.remove_prefix(kPrefix.size());
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return nullptr;
  const std::optional<uint32_t> number = ParseUint32(path.substr(0, slash));
  if (!number) return nullptr;
  *page = path.substr(slash + 1);
  return focusers.Find(*number);
}

// What the server page says after a change it redirected to.
std::string ServerNotice(const std::string& query) {
  for (const char* done : {"added", "renamed", "removed"}) {
    const std::string key = std::string(done) + "=";
    if (query.rfind(key, 0) == 0 && ParseUint32(query.substr(key.size()))) {
      return "Focuser " + query.substr(key.size()) + " " + done + ".";
    }
  }
  return {};
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool SameSite(const std::string& host, const std::string& origin, const std::string& referer) {
  const std::string& source = !origin.empty() ? origin : referer;
  if (source.empty()) return true;
  const std::string sourceHost = HostOfUrl(source);  // "null" and the like have none
  return !sourceHost.empty() && sourceHost == Lower(host);
}

std::string NightChart(const std::vector<device::LogEntry>& log,
                       const std::vector<device::CompensationPeriod>& periods, SysTime now) {
  constexpr double kWidth = 720, kHeight = 320, kLeft = 62, kRight = 70, kTop = 30, kBottom = 46;
  constexpr double kPlotW = kWidth - kLeft - kRight, kPlotH = kHeight - kTop - kBottom;
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"history\" viewBox=\"0 0 720 320\" "
      "role=\"img\" aria-label=\"The night log: temperature and position over local time\">"
      "<rect x=\"0\" y=\"0\" width=\"720\" height=\"320\" fill=\"#fafafa\" stroke=\"#ccc\"/>";
  if (log.empty()) {
    return svg +
           "<text x=\"360\" y=\"164\" text-anchor=\"middle\" fill=\"#666\">"
           "Nothing logged yet: the focuser is logged while it is linked</text></svg>";
  }
  using std::chrono::duration;
  // A log shorter than ten minutes (just linked) is drawn in the middle of
  // ten, so its ticks still fall on round minutes.
  SysTime t0 = log.front().time, t1 = log.back().time;
  constexpr auto kShortest = std::chrono::minutes(10);
  if (t1 - t0 < kShortest) {
    const auto pad = std::chrono::duration_cast<SysTime::duration>(kShortest - (t1 - t0)) / 2;
    t0 -= pad, t1 = t0 + std::chrono::duration_cast<SysTime::duration>(kShortest);
  }
  const double span = duration<double>(t1 - t0).count();
  auto x = [&](SysTime t) {
    const double at = duration<double>(t - t0).count() / span;
    return kLeft + kPlotW * std::clamp(at, 0.0, 1.0);
  };

  // Value ranges over whole ticks, so the grid lines fall on round numbers.
  double tMin = 1e300, tMax = -1e300, pMin = 1e300, pMax = -1e300;
  for (const auto& e : log) {
    if (Finite(e.temperature))
      tMin = std::min(tMin, *e.temperature), tMax = std::max(tMax, *e.temperature);
    if (e.position)
      pMin = std::min(pMin, double(*e.position)), pMax = std::max(pMax, double(*e.position));
  }
  const bool temperatures = tMin <= tMax, positions = pMin <= pMax;
  // A flat series still gets a band of a few ticks to be drawn in.
  auto widen = [](double& lo, double& hi, double least) {
    if (hi - lo >= least) return;
    const double middle = (lo + hi) / 2;
    lo = middle - least / 2, hi = middle + least / 2;
  };
  if (temperatures) widen(tMin, tMax, 0.5);
  if (positions) widen(pMin, pMax, 40);
  const double tStep = temperatures ? NiceStep(tMax - tMin, 5) : 1;
  const double pStep = positions ? NiceStep(pMax - pMin, 5) : 1;
  if (temperatures) {
    tMin = std::floor(tMin / tStep) * tStep, tMax = std::ceil(tMax / tStep) * tStep;
    if (tMax - tMin < tStep) tMax = tMin + tStep;
  }
  if (positions) {
    pMin = std::floor(pMin / pStep) * pStep, pMax = std::ceil(pMax / pStep) * pStep;
    if (pMax - pMin < pStep) pMax = pMin + pStep;
  }
  auto y = [&](double v, double lo, double hi) { return kTop + kPlotH * (hi - v) / (hi - lo); };

  // Compensation periods first, under everything else.
  for (const auto& p : periods) {
    // One still on reaches to now, not to the padding past it.
    const SysTime end = p.end ? *p.end : std::max(p.start, std::min(now, t1));
    if (end < t0 || p.start > t1) continue;
    const double x0 = x(p.start), x1 = std::max(x(end), x0 + 1);
    svg += "<rect class=\"compensation\" x=\"" + Number(x0, 1) + "\" y=\"" + Number(kTop, 0) +
           "\" width=\"" + Number(x1 - x0, 1) + "\" height=\"" + Number(kPlotH, 0) +
           "\" fill=\"#2a7\" fill-opacity=\"0.14\"><title>" + HtmlEscape(PeriodText(p)) +
           "</title></rect>";
  }

  // The grid: one horizontal line per left-axis tick (the right axis's when
  // there is no temperature), one vertical line per time tick.
  const int decimals = tStep < 1 ? 1 : 0;
  if (temperatures) {
    for (double v = tMin; v <= tMax + tStep / 2; v += tStep) {
      const std::string yy = Number(y(v, tMin, tMax), 1);
      svg += "<line class=\"grid\" x1=\"62\" x2=\"650\" y1=\"" + yy + "\" y2=\"" + yy +
             "\" stroke=\"#ddd\"/><text x=\"56\" y=\"" + yy +
             "\" dy=\"4\" text-anchor=\"end\" font-size=\"12\" fill=\"#1f77b4\">" +
             Number(v, decimals) + "</text>";
    }
  }
  if (positions) {
    for (double v = pMin; v <= pMax + pStep / 2; v += pStep) {
      const std::string yy = Number(y(v, pMin, pMax), 1);
      if (!temperatures) {
        svg += "<line class=\"grid\" x1=\"62\" x2=\"650\" y1=\"" + yy + "\" y2=\"" + yy +
               "\" stroke=\"#ddd\"/>";
      }
      svg += "<line x1=\"650\" x2=\"655\" y1=\"" + yy + "\" y2=\"" + yy +
             "\" stroke=\"#e07b00\"/><text x=\"658\" y=\"" + yy +
             "\" dy=\"4\" font-size=\"12\" fill=\"#e07b00\">" + Number(v, 0) + "</text>";
    }
  }
  const int64_t tickSeconds = TimeStep(span);
  const int64_t offset = LocalOffset(t0);
  const int64_t first =
      std::chrono::duration_cast<std::chrono::seconds>(t0.time_since_epoch()).count();
  for (int64_t local = (first + offset + tickSeconds - 1) / tickSeconds * tickSeconds;
       local - offset <= first + static_cast<int64_t>(span); local += tickSeconds) {
    const SysTime t{std::chrono::seconds(local - offset)};
    const std::string xx = Number(x(t), 1);
    svg += "<line class=\"grid\" x1=\"" + xx + "\" x2=\"" + xx +
           "\" y1=\"30\" y2=\"274\" stroke=\"#ddd\"/><text class=\"tick\" x=\"" + xx +
           "\" y=\"290\" text-anchor=\"middle\" font-size=\"12\" fill=\"#444\" data-t=\"" +
           std::to_string(EpochMs(t)) + "\">" + LocalClock(t) + "</text>";
  }
  svg += "<rect x=\"62\" y=\"30\" width=\"588\" height=\"244\" fill=\"none\" stroke=\"#999\"/>";
  svg +=
      "<text id=\"time-axis\" x=\"356\" y=\"310\" text-anchor=\"middle\" font-size=\"12\" "
      "fill=\"#444\">Local time (<tspan class=\"zone\">" +
      HtmlEscape(ZoneName(t0)) + "</tspan>)</text>";
  // The units over each axis, and (where there is room) the axes' titles.
  svg +=
      "<text id=\"temperature-unit\" x=\"56\" y=\"14\" text-anchor=\"end\" "
      "font-size=\"12\" fill=\"#1f77b4\">&#176;C</text>"
      "<text id=\"position-unit\" x=\"658\" y=\"14\" font-size=\"12\" "
      "fill=\"#e07b00\">steps</text>"
      "<text class=\"axis-title\" transform=\"translate(14 152) rotate(-90)\" "
      "text-anchor=\"middle\" font-size=\"12\" fill=\"#1f77b4\">Temperature (&#176;C)</text>"
      "<text class=\"axis-title\" transform=\"translate(708 152) rotate(90)\" "
      "text-anchor=\"middle\" font-size=\"12\" fill=\"#e07b00\">Position (steps)</text>";

  // The series, broken where a sample lacks the value (the focuser reports
  // no temperature while compensating); an isolated point gets a dot.
  auto series = [&](const char* id, const char* colour, auto value, double lo, double hi) {
    std::string d, dots;
    size_t run = 0;
    std::string lastPoint;
    auto closeRun = [&] {
      if (run == 1)
        dots += "<circle cx=\"" + lastPoint.substr(0, lastPoint.find(' ')) + "\" cy=\"" +
                lastPoint.substr(lastPoint.find(' ') + 1) + "\" r=\"3\" fill=\"" + colour + "\"/>";
      run = 0;
    };
    for (const auto& e : log) {
      const std::optional<double> v = value(e);
      if (!v) {
        if (e.event.empty()) closeRun();
        continue;
      }
      lastPoint = Number(x(e.time), 1) + " " + Number(y(*v, lo, hi), 1);
      d += (run == 0 ? "M" : "L") + lastPoint;
      ++run;
    }
    closeRun();
    return "<path id=\"" + std::string(id) + "\" fill=\"none\" stroke=\"" + colour +
           "\" stroke-width=\"2\" d=\"" + d + "\"/>" + dots;
  };
  if (temperatures) {
    svg += series(
        "temperature", "#1f77b4",
        [](const device::LogEntry& e) {
          return Finite(e.temperature) ? e.temperature : std::nullopt;
        },
        tMin, tMax);
  }
  if (positions) {
    svg += series(
        "position", "#e07b00",
        [](const device::LogEntry& e) {
          return e.position ? std::optional<double>(*e.position) : std::nullopt;
        },
        pMin, pMax);
  }

  // Events: a dashed line and a marker above the plot, the text as a tooltip.
  for (const auto& e : log) {
    if (e.event.empty()) continue;
    const double xe = x(e.time);
    const std::string xx = Number(xe, 1);
    svg += "<g class=\"event\"><title>" + HtmlEscape(LocalClock(e.time) + " " + e.event) +
           "</title><line x1=\"" + xx + "\" x2=\"" + xx +
           "\" y1=\"30\" y2=\"274\" stroke=\"#777\" stroke-dasharray=\"3 3\"/>"
           "<polygon points=\"" +
           Number(xe - 5, 1) + ",18 " + Number(xe + 5, 1) + ",18 " + xx +
           ",28\" fill=\"#555\"/></g>";
  }
  return svg + "</svg>";
}

std::string ReadAgo(SysTime read, SysTime now) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - read).count();
  if (age < 5) return "read just now";
  if (age < 60) return "read " + std::to_string(age) + " s ago";
  if (age < 3600) return "read " + std::to_string(age / 60) + " min ago";
  return "read at " + LocalClock(read);
}

std::string DeviceSetupPath(uint32_t number) {
  return "/setup/v1/focuser/" + std::to_string(number) + "/setup";
}

std::string NightLogPath(uint32_t number) {
  return "/setup/v1/focuser/" + std::to_string(number) + "/log.csv";
}

SetupPages::SetupPages(Focusers& focusers, ServerInfo info, uint16_t httpPort,
                       uint16_t discoveryPort, LogFn log, WallClock now)
    : focusers_(focusers),
      info_(std::move(info)),
      httpPort_(httpPort),
      discoveryPort_(discoveryPort),
      log_(std::move(log)),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

bool SetupPages::Serves(const std::string& path) {
  return path == "/setup" || path.rfind("/setup/", 0) == 0;
}

void SetupPages::Log(LogLevel level, const std::string& text) const {
  if (log_) log_(level, text);
}

Response SetupPages::Handle(const SetupRequest& request) {
  const bool read = request.method == "GET" || request.method == "HEAD";
  std::string_view page;
  const std::shared_ptr<ServedFocuser> focuser = FocuserOfPath(focusers_, request.path, &page);
  if (request.path == "/setup" || request.path == "/setup/") {
    if (read) return ServerPage(200, ServerNotice(request.query), false);
    if (request.method == "POST") return ChangeFocusers(request);
  } else if (focuser != nullptr && page == "setup") {
    if (read) {
      const bool saved = request.query == "saved=1";
      return DevicePage(*focuser, 200, saved ? "Settings saved." : "", false);
    }
    if (request.method == "POST") return Save(*focuser, request);
  } else if (focuser != nullptr && page == "log.csv") {
    if (read) return NightLogCsv(*focuser);
  } else {
    return {404, kHtmlType,
            Page("Not found",
                 "<h1>No such setup page</h1>"
                 "<p><a href=\"/setup\">Server setup</a></p>")};
  }
  return {400, kHtmlType, Page("Bad request", "<h1>This page is read with GET</h1>")};
}

Response SetupPages::NightLogCsv(const ServedFocuser& focuser) const {
  const std::tm local = LocalTm(now_());
  char name[64];
  std::strftime(name, sizeof name, "attachment; filename=\"focuser-night-%Y%m%d-%H%M.csv\"",
                &local);
  Response r{200, kCsvType, device::LogCsv(focuser.Api().NightLog())};
  r.disposition = name;
  return r;
}

Response SetupPages::ServerPage(int status, const std::string& notice, bool isError) const {
  std::string html = "<h1>" + HtmlEscape(info_.serverName) + "</h1>\n";
  if (!notice.empty()) {
    html += std::string("<p id=\"notice\" class=\"") + (isError ? "error" : "notice") + "\">" +
            HtmlEscape(notice) + "</p>\n";
  }
  html += "<table class=\"state\">";
  auto row = [&](const char* name, const std::string& value) {
    html += std::string("<tr><td>") + name + "</td><td>" + HtmlEscape(value) + "</td></tr>";
  };
  row("Manufacturer", info_.manufacturer);
  row("Version", info_.version);
  row("Location", info_.location);
  row("HTTP port", std::to_string(httpPort_));
  row("Discovery port", discoveryPort_ == 0 ? "off" : std::to_string(discoveryPort_));
  html +=
      "</table><h2>Focusers</h2><table class=\"list\" id=\"focusers\"><tr><th>Device "
      "number</th><th>Name</th><th>Model</th><th>Linked</th><th class=\"uid\">UniqueID</th></tr>";
  const std::vector<std::shared_ptr<ServedFocuser>> list = focusers_.List();
  for (const auto& f : list) {
    const uint32_t n = f->Number();
    const DriverSettings settings = f->Api().Settings();
    html += "<tr id=\"focuser-" + std::to_string(n) + "\"><td>" + std::to_string(n) +
            "</td><td><a href=\"" + DeviceSetupPath(n) + "\">" + HtmlEscape(f->Name()) +
            "</a></td><td>" + HtmlEscape(ModelTable[settings.model == 1 ? 1 : 0].name) +
            "</td><td>" + LinkText(f->Api().Status()) + "</td><td class=\"uid\">" +
            HtmlEscape(f->UniqueId()) + "</td></tr>";
  }
  html += "</table>\n";
  if (focusers_.Changeable()) {
    std::vector<std::pair<std::string, std::string>> devices{{"", "(choose later)"}};
    if (!list.empty()) {
      for (const std::string& d : list.front()->Api().SerialDevices()) devices.emplace_back(d, d);
    }
    html +=
        "<h2>Add a focuser</h2><form method=\"post\" action=\"/setup\" id=\"add\">"
        "<input type=\"hidden\" name=\"action\" value=\"add\">"
        "<label for=\"add-name\">Name (as clients show it)</label><input type=\"text\" "
        "id=\"add-name\" name=\"name\" required maxlength=\"" +
        std::to_string(focuser_sets::kNameMax) + "\">";
    html += Select("device", "Serial device", devices, "");
    html +=
        "<p><button type=\"submit\">Add</button></p></form>\n"
        "<p>A new focuser gets the next device number, which it keeps; the numbers of the "
        "others never change.</p>";
    html += "<h2>Rename or remove</h2>";
    for (const auto& f : list) {
      const std::string n = std::to_string(f->Number());
      html += "<form method=\"post\" action=\"/setup\" id=\"rename-" + n +
              "\"><input type=\"hidden\" name=\"action\" value=\"rename\"><input "
              "type=\"hidden\" name=\"number\" value=\"" +
              n + "\"><label for=\"name-" + n + "\">Focuser " + n +
              "</label><input type=\"text\" id=\"name-" + n +
              "\" name=\"name\" required maxlength=\"" + std::to_string(focuser_sets::kNameMax) +
              "\" value=\"" + HtmlEscape(f->Name()) +
              "\"> <button type=\"submit\">Rename</button></form>";
      if (f->Number() != 0) {
        html += "<form method=\"post\" action=\"/setup\" id=\"remove-" + n +
                "\"><input type=\"hidden\" name=\"action\" value=\"remove\"><input "
                "type=\"hidden\" name=\"number\" value=\"" +
                n +
                "\"><label><input type=\"checkbox\" name=\"confirm\" value=\"1\" "
                "required> yes, remove " +
                HtmlEscape(f->Name()) +
                " with its settings</label> <button type=\"submit\">Remove</button></form>";
      }
    }
  }
  html +=
      "<p>Alpaca has no authentication: anyone who can reach this port can move the "
      "focusers.</p>";
  return {status, kHtmlType, Page(info_.serverName, html)};
}

// A form posted from another site's page: logged and refused.
Response SetupPages::CrossSite(const SetupRequest& request, const char* what,
                               const char* why) const {
  Log(LogLevel::kWarning, std::string("refused ") + what + " posted from another site (" +
                              Printable(request.origin.empty() ? request.referer : request.origin) +
                              ")");
  return {403, kHtmlType, Page("Refused", std::string("<h1>Refused</h1><p>") + why + "</p>")};
}

Response SetupPages::ChangeFocusers(const SetupRequest& request) {
  if (!SameSite(request.host, request.origin, request.referer)) {
    return CrossSite(request, "a focuser change",
                     "Focusers can only be changed from this server's own page.");
  }
  Params form;
  const std::string* action = nullptr;
  const std::string* name = nullptr;
  if (Params::Decode(request.body, &form)) {
    action = form.Find("action", false);
    name = form.Find("name", false);
  }
  const std::string* numberText = form.Find("number", false);
  // A plain number with a flag: g++ 12 takes a checked optional for unset.
  const std::optional<uint32_t> parsed =
      numberText != nullptr ? ParseUint32(*numberText) : std::nullopt;
  const bool hasNumber = parsed.has_value();
  const uint32_t number = parsed.value_or(0);
  std::lock_guard<std::mutex> lock(saveMutex_);
  FleetChange change;
  std::string done;
  if (action != nullptr && *action == "add" && name != nullptr) {
    const std::string* device = form.Find("device", false);
    const std::string serial = device != nullptr ? *device : "";
    const std::vector<std::shared_ptr<ServedFocuser>> list = focusers_.List();
    std::vector<std::string> offered;
    if (!list.empty()) offered = list.front()->Api().SerialDevices();
    // Only a device the form offered: the path becomes a link the driver opens.
    if (!serial.empty() && std::find(offered.begin(), offered.end(), serial) == offered.end()) {
      return ServerPage(
          400, "'" + serial + "' is not one of the serial devices offered; no focuser was added.",
          true);
    }
    change = focusers_.Add(*name, serial);
    done = "added";
  } else if (action != nullptr && *action == "rename" && name != nullptr && hasNumber) {
    change = focusers_.Rename(number, *name);
    done = "renamed";
  } else if (action != nullptr && *action == "remove" && hasNumber) {
    // Its settings go with it: only with the box ticked.
    const std::string* confirm = form.Find("confirm", false);
    if (confirm == nullptr || *confirm != "1") {
      return ServerPage(400, "Tick the box to confirm the removal; nothing was changed.", true);
    }
    change = focusers_.Remove(number);
    done = "removed";
  } else {
    return ServerPage(400, "The form is incomplete; nothing was changed.", true);
  }
  if (!change.ok) {
    Log(LogLevel::kWarning, "focusers not changed: " + change.error);
    return ServerPage(409, "Not changed: " + change.error, true);
  }
  Log(LogLevel::kInfo,
      "focuser " + std::to_string(change.number) + " " + done + " from the setup page");
  return {303, kHtmlType, "", "/setup?" + done + "=" + std::to_string(change.number)};
}

std::vector<std::string> SetupPages::DeviceChoices(const FocuserApi& focuser) const {
  std::vector<std::string> choices = focuser.SerialDevices();
  const std::string current = focuser.SerialDevice();
  if (!current.empty() && std::find(choices.begin(), choices.end(), current) == choices.end()) {
    choices.insert(choices.begin(), current);
  }
  return choices;
}

// The part of the device page the script reloads: the state and the night.
std::string SetupPages::StatePart(const ServedFocuser& served) const {
  const FocuserApi& focuser = served.Api();
  const SysTime now = now_();
  const device::LinkStatus status = focuser.Status();
  std::string html = "<div id=\"live\" data-now=\"" + std::to_string(EpochMs(now)) + "\">";
  html += "<h2>State</h2><table class=\"state\" id=\"state\">";
  auto row = [&](const char* id, const char* name, const std::string& value,
                 std::optional<SysTime> read = std::nullopt, const std::string& note = "") {
    html += std::string("<tr><td>") + name + "</td><td id=\"" + id + "\">" + HtmlEscape(value) +
            "</td><td class=\"read\" id=\"" + id + "-read\"";
    if (read) html += " data-read=\"" + std::to_string(EpochMs(*read)) + "\"";
    html += ">";
    if (read) html += HtmlEscape(ReadAgo(*read, now));
    html += HtmlEscape(note) + "</td></tr>";
  };
  row("linked", "Linked", LinkText(status));
  device::State state;
  bool compensating = false;
  bool linked = status == device::LinkStatus::kConnected && focuser.GetState(&state).ok();
  if (linked) {
    compensating = state.compensating;
    row("position", "Position", state.position ? std::to_string(*state.position) : "unknown",
        state.position ? state.positionTime : std::nullopt,
        compensating && state.position ? ", when compensation went on" : "");
    row("moving", "Moving", state.isMoving ? "yes" : "no");
    // While compensating the focuser reports no temperature: the last one is
    // in the chart, never here as if it were current.
    std::string temperature = "no reading yet";
    std::optional<SysTime> read;
    if (!focuser.TempCompAvailable()) {
      temperature = "no probe";
    } else if (compensating) {
      temperature = "not reported while compensating";
    } else if (Finite(state.temperature)) {
      temperature = Number(*state.temperature, 1) +
                    " \xC2\xB0"
                    "C";
      read = state.temperatureTime;
    }
    row("temperature", "Temperature", temperature, read);
    bool on = false;
    focuser.TempComp(&on);
    row("compensation", "Compensation", on ? "on" : "off");
  } else {
    const std::string lastError = focuser.LastConnectError();
    if (status != device::LinkStatus::kReconnecting && !lastError.empty()) {
      row("connect-error", "Last connect", lastError);
    }
  }
  html += "</table>\n";
  if (status == device::LinkStatus::kReconnecting) {
    html +=
        "<p id=\"outage\" class=\"error\">The focuser's serial line was lost; the server "
        "keeps trying to link again and carries on by itself once it is back. Until "
        "then clients are told the focuser is not connected.</p>\n";
  }
  if (compensating) {
    html +=
        "<p id=\"compensating-note\" class=\"notice\">The focuser is compensating: it "
        "reports neither temperature nor position while it does. The position above is "
        "the one read when compensation went on.</p>\n";
  }

  const std::vector<device::LogEntry> log = focuser.NightLog();
  const std::vector<device::CompensationPeriod> periods = focuser.CompensationPeriods();
  html += "<h2>The night</h2>" + NightChart(log, periods, now) +
          "<p class=\"legend\"><span style=\"color:#1f77b4\">&#9632; temperature, "
          "&#176;C (left)</span> <span style=\"color:#e07b00\">&#9632; position, steps "
          "(right)</span> <span style=\"color:#2a7\">&#9632; compensating</span> "
          "<span>&#9660; event</span></p>\n";
  html += "<h3>Compensation</h3>";
  if (periods.empty()) {
    html += "<p id=\"periods\">Compensation was not on in this log.</p>";
  } else {
    html += "<ul id=\"periods\">";
    for (const auto& p : periods) html += "<li>" + HtmlEscape(PeriodText(p)) + "</li>";
    html += "</ul>";
  }
  std::vector<const device::LogEntry*> events;
  for (const auto& e : log) {
    if (!e.event.empty()) events.push_back(&e);
  }
  constexpr size_t kEventsShown = 12;
  html += "<h3>Events</h3>";
  if (events.empty()) {
    html += "<p id=\"events\">No events in this log.</p>";
  } else {
    if (events.size() > kEventsShown) {
      html += "<p>The latest " + std::to_string(kEventsShown) + " of " +
              std::to_string(events.size()) + "; the CSV has them all.</p>";
    }
    html += "<ul id=\"events\">";
    for (size_t i = events.size(); i-- > 0 && events.size() - i <= kEventsShown;) {
      html += "<li><span data-t=\"" + std::to_string(EpochMs(events[i]->time)) + "\">" +
              LocalClock(events[i]->time) + "</span> " + HtmlEscape(events[i]->event) + "</li>";
    }
    html += "</ul>";
  }
  html += "<p><a id=\"csv\" href=\"" + NightLogPath(served.Number()) +
          "\" download>Download the night log (CSV)</a></p>"
          "<p id=\"refreshed\" class=\"small\"></p></div>\n";
  return html;
}

// Reloads the live part every 30 s (never the form), keeps the ages counting
// between reloads, and shows times in the browser's own zone.
constexpr char kScript[] = R"JS(<script>
(function () {
  var loaded = Date.now();
  function pad(n) { return (n < 10 ? "0" : "") + n; }
  function clock(ms) { var d = new Date(ms); return pad(d.getHours()) + ":" + pad(d.getMinutes()); }
  function ago(ms) {
    var s = Math.floor(ms / 1000);
    if (s < 5) return "read just now";
    if (s < 60) return "read " + s + " s ago";
    if (s < 3600) return "read " + Math.floor(s / 60) + " min ago";
    return null;
  }
  function show(live) {
    var now = Number(live.getAttribute("data-now")) + (Date.now() - loaded);
    live.querySelectorAll("[data-t]").forEach(function (e) {
      e.textContent = clock(Number(e.getAttribute("data-t")));
    });
    live.querySelectorAll(".zone").forEach(function (e) {
      var zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
      if (zone) e.textContent = zone;
    });
    live.querySelectorAll("[data-read]").forEach(function (e) {
      var read = Number(e.getAttribute("data-read"));
      var text = ago(now - read) || "read at " + clock(read);
      var rest = e.textContent.replace(/^read (just now|at \d\d:\d\d|\d+ (s|min) ago)/, "");
      e.textContent = text + rest;
    });
  }
  var live = document.getElementById("live");
  if (!live || !window.fetch || !window.DOMParser) return;
  show(live);
  setInterval(function () { show(document.getElementById("live")); }, 10000);
  function refresh() {
    return fetch(location.pathname, { cache: "no-store", credentials: "same-origin" })
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.text(); })
      .then(function (text) {
        var fresh = new DOMParser().parseFromString(text, "text/html").getElementById("live");
        if (!fresh) throw new Error("no state");
        loaded = Date.now();
        document.getElementById("live").replaceWith(fresh);
        show(fresh);
      })
      .catch(function () {
        var note = document.getElementById("refreshed");
        if (note) note.textContent = "The server did not answer at " + clock(Date.now()) +
            "; the state above is older than it says.";
      });
  }
  window.focuserRefresh = refresh;
  setInterval(refresh, 30000);
})();
</script>
)JS";

Response SetupPages::DevicePage(const ServedFocuser& served, int status, const std::string& notice,
                                bool isError) const {
  const FocuserApi& focuser = served.Api();
  const std::string number = std::to_string(served.Number());
  const DriverSettings s = focuser.Settings();
  const BacklashSettings b = focuser.Backlash();
  std::string html = "<h1>Focuser " + number + ": " + HtmlEscape(served.Name()) + " (" +
                     HtmlEscape(ModelTable[s.model == 1 ? 1 : 0].name) + ")</h1>\n";
  if (!notice.empty()) {
    html += std::string("<p id=\"notice\" class=\"") + (isError ? "error" : "notice") + "\">" +
            HtmlEscape(notice) + "</p>\n";
  }
  html += StatePart(served);

  html +=
      "<h2>Settings</h2><form method=\"post\" action=\"" + DeviceSetupPath(served.Number()) + "\">";
  const std::string current = focuser.SerialDevice();
  std::vector<std::pair<std::string, std::string>> devices;
  if (current.empty()) {
    devices.emplace_back("", "/dev/ttyS" + std::to_string(s.portIndex) + " (no mapping)");
  }
  for (const std::string& d : DeviceChoices(focuser)) devices.emplace_back(d, d);
  html += Select("device", ("Serial device (COM" + std::to_string(s.portIndex + 1) + ")").c_str(),
                 devices, current);
  html += Select("model", "Model", {{"0", ModelTable[0].name}, {"1", ModelTable[1].name}},
                 std::to_string(s.model));
  html += Select("probe", "Temperature probe", {{"0", "None"}, {"1", "Attached"}},
                 s.probeAttached != 0 ? "1" : "0");
  html += Select("profile", "Compensation profile", {{"0", "A"}, {"1", "B"}},
                 std::to_string(s.profile));
  html +=
      "<fieldset><legend>Backlash</legend><p id=\"backlash-help\">With backlash set, "
      "every move ends in the direction of the final approach: a move the other way goes "
      "past the target by the backlash and comes back, so the gears' slack is always "
      "taken up the same way. If the imaging program applies its own backlash or "
      "overshoot, set one of the two to 0: both at once double it.</p>"
      "<label for=\"backlash\">Backlash (steps, 0 = off)</label>"
      "<input type=\"number\" id=\"backlash\" name=\"backlash\" min=\"0\" max=\"" +
      std::to_string(kBacklashMax) + "\" step=\"1\" inputmode=\"numeric\" required value=\"" +
      std::to_string(b.steps) + "\">";
  html += Select(
      "approach", "Final approach",
      {{"0", "Inward (towards lower positions)"}, {"1", "Outward (towards higher positions)"}},
      b.approach == kApproachOutward ? "1" : "0");
  html +=
      "</fieldset><p><button type=\"submit\" id=\"save\">Save</button></p></form>\n"
      "<p>A new serial device or probe setting is used at the next connect; backlash from "
      "the next move.</p>"
      "<p><a href=\"/setup\">Server setup</a></p>\n";
  html += kScript;
  return {status, kHtmlType, Page("Focuser " + number + " setup: " + served.Name(), html)};
}

Response SetupPages::Save(const ServedFocuser& served, const SetupRequest& request) {
  FocuserApi& focuser = served.Api();
  if (!SameSite(request.host, request.origin, request.referer)) {
    return CrossSite(request, "a settings form",
                     "The settings form can only be sent from this server's own page.");
  }
  Params form;
  if (!Params::Decode(request.body, &form)) {
    return DevicePage(served, 400, "The form data could not be read; nothing was changed.", true);
  }
  const auto model = Choice(form, "model");
  const auto probe = Choice(form, "probe");
  const auto profile = Choice(form, "profile");
  const std::string* device = form.Find("device", false);
  // The backlash fields came later: a form without them (a script written
  // for the earlier page) keeps the stored values; a value sent is checked.
  const bool hasBacklash = form.Find("backlash", false) != nullptr;
  const bool hasApproach = form.Find("approach", false) != nullptr;
  const auto backlash = BacklashSteps(form);
  const auto approach = Choice(form, "approach");
  if (!model || !probe || !profile || device == nullptr || (hasApproach && !approach)) {
    return DevicePage(served, 400,
                      "The form is incomplete or holds a value it does not offer; nothing "
                      "was changed.",
                      true);
  }
  if (hasBacklash && !backlash) {
    return DevicePage(served, 400,
                      "The backlash must be a whole number of steps from 0 to " +
                          std::to_string(kBacklashMax) + "; nothing was changed.",
                      true);
  }

  std::lock_guard<std::mutex> lock(saveMutex_);
  const std::string oldDevice = focuser.SerialDevice();
  // Only a device the form offered: the path becomes a link the driver opens.
  const std::vector<std::string> choices = DeviceChoices(focuser);
  const bool deviceChanged = !device->empty() && *device != oldDevice;
  if (deviceChanged && std::find(choices.begin(), choices.end(), *device) == choices.end()) {
    return DevicePage(served, 400,
                      "'" + *device +
                          "' is not one of the serial devices offered; nothing "
                          "was changed.",
                      true);
  }
  const DriverSettings old = focuser.Settings();
  DriverSettings wanted = old;
  wanted.model = *model;
  wanted.probeAttached = *probe;
  wanted.profile = *profile;
  const BacklashSettings oldBacklash = focuser.Backlash();
  const BacklashSettings wantedBacklash{hasBacklash ? *backlash : oldBacklash.steps,
                                        hasApproach ? *approach : oldBacklash.approach};

  // Each step undoes the ones before it when it fails, so a refused save
  // changes nothing.
  const bool backlashChanged = !(wantedBacklash == oldBacklash);
  if (backlashChanged) {
    const device::Result r = focuser.SaveBacklash(wantedBacklash);
    if (!r.ok()) {
      Log(LogLevel::kWarning, "backlash not saved: " + r.message);
      return DevicePage(served, 409, "Not saved: " + r.message, true);
    }
  }
  const bool settingsChanged = !(wanted == old);
  if (settingsChanged) {
    const device::Result r = focuser.SaveSettings(wanted);
    if (!r.ok()) {
      if (backlashChanged) focuser.SaveBacklash(oldBacklash);
      Log(LogLevel::kWarning, "settings not saved: " + r.message);
      return DevicePage(served, 409, "Not saved: " + r.message, true);
    }
  }
  if (deviceChanged) {
    const device::Result r = focuser.SetSerialDevice(*device);
    if (!r.ok()) {
      if (settingsChanged) focuser.SaveSettings(old);
      if (backlashChanged) focuser.SaveBacklash(oldBacklash);
      Log(LogLevel::kWarning, "serial device not set: " + r.message);
      return DevicePage(served, 409, "Not saved: " + r.message, true);
    }
  }
  Log(LogLevel::kInfo,
      "focuser " + std::to_string(served.Number()) + ": settings saved from the setup page");
  return {303, kHtmlType, "", DeviceSetupPath(served.Number()) + "?saved=1"};
}

}  // namespace alpaca
