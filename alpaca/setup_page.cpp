/*
 * Builds the focuser server's setup pages as HTML, the night chart as SVG, the log download and
 * the paddle's JSON, and carries out the forms posted from those pages. SetupPages::Handle chooses
 * by path and method: reads go to a page builder, posts to ChangeFocusers, Save or Paddle, which
 * compare the sender's host with the server's before they act. Markup comes from the web:: page
 * files: Part cuts out a named fragment, Fill puts values in its placeholders, Page wraps the
 * result. ChangeFocusers and Save hold saveMutex_ from reading the present state to the last
 * change, so two forms cannot interleave.
 */
#include "alpaca/setup_page.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "alpaca/params.h"
#include "alpaca/web/assets.h"
#include "settings/backlash.h"
#include "settings/focuser_sets.h"

namespace alpaca {
namespace {

// A value for a placeholder of a page file: "{{name}}" takes text, escaped
// here; "{{html name}}" takes a fragment built in this file from parts whose
// own values were escaped (or from numbers and fixed markup).
struct Slot {
  // A view, not a copy: the name must outlive the slot, as the string literals used here do.
  std::string_view name;
  std::string value;
  // Part of the match in Fill, not just a flag for escaping: a text slot does not fill "{{html
  // name}}", nor a fragment "{{name}}".
  bool html;
};

// The value is passed raw: Fill escapes it, so text that was escaped already would show its
// entities on the page.
Slot Text(std::string_view name, std::string value) {
  return {name, std::move(value), false};
}

// The value goes in as it stands, so whatever came from a user, a device or the settings must have
// gone through a text slot first.
Slot Html(std::string_view name, std::string value) {
  return {name, std::move(value), true};
}

// The text between "{{#name}}" and "{{/name}}" of a page file.
std::string_view Part(std::string_view file, std::string_view name) {
  // For name "a", "{{#a}}x{{/a}}" gives "x": the part starts 6 characters in and is 7 - 0 - 6 = 1
  // long. The result is a view into `file`, which must outlive it. A missing opening or closing
  // mark gives an empty part, so the page lacks that piece and nothing fails.
  const std::string open = "{{#" + std::string(name) + "}}";
  const std::string close = "{{/" + std::string(name) + "}}";
  const size_t start = file.find(open);
  if (start == std::string_view::npos) return {};
  const size_t end = file.find(close, start + open.size());
  if (end == std::string_view::npos) return {};
  return file.substr(start + open.size(), end - start - open.size());
}

// The part with its placeholders filled. One without a slot of its kind is
// left as it stands, so the tests see it; inserted values are not read again.
std::string Fill(std::string_view part, const std::vector<Slot>& slots) {
  // One pass from left to right, with `at` just past the last placeholder handled. "<b>{{n}}</b>"
  // with the text slot n = "a&b" becomes "<b>a&amp;b</b>".
  std::string out;
  out.reserve(part.size() + 256);
  size_t at = 0;
  for (;;) {
    const size_t open = part.find("{{", at);
    // An absent "{{" is carried on as npos, so this one test ends the loop for a missing opening
    // and for an opening never closed; the rest of the part is then copied unchanged.
    const size_t close = open == std::string_view::npos ? open : part.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view key = part.substr(open + 2, close - open - 2);
    const bool html = key.substr(0, 5) == "html ";
    if (html) key.remove_prefix(5);
    const auto slot = std::find_if(slots.begin(), slots.end(),
                                   [&](const Slot& s) { return s.html == html && s.name == key; });
    out.append(part.substr(at, open - at));
    if (slot == slots.end()) {
      out.append(part.substr(open, close + 2 - open));
    } else {
      out += slot->html ? slot->value : HtmlEscape(slot->value);
    }
    at = close + 2;
  }
  out.append(part.substr(at));
  return out;
}

// The title is escaped here, but the content must be finished HTML. The style and both theme
// scripts are written into the page itself.
std::string Page(const std::string& title, const std::string& content) {
  return Fill(Part(web::kPageHtml, "page"),
              {Text("title", title), Html("theme_head", std::string(web::kThemeHeadJs)),
               Html("style", std::string(web::kStyleCss)), Html("content", content),
               Html("theme", std::string(web::kThemeJs))});
}

// Empty text gives no markup at all, so callers can pass their notice on without testing it and no
// empty box appears.
std::string Notice(const std::string& text, bool isError) {
  if (text.empty()) return {};
  return Fill(Part(web::kPageHtml, "notice"),
              {Text("kind", isError ? "error" : "notice"), Text("text", text)});
}

// Fixed notation without an exponent, rounded: 12.04 with one decimal gives "12.0". It serves both
// chart coordinates and labels. Text beyond 47 characters would be cut by snprintf.
std::string Number(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

using SysTime = std::chrono::system_clock::time_point;

// Uses localtime_r, which fills a struct of the caller's; localtime would share one static buffer
// between threads.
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

// Asked for a given time because the abbreviation changes with daylight saving, such as CET and
// CEST.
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
  // The day of the year starts again at 0 on 1 January: local day 0 against UTC day 364 would give
  // -364 days. The years differ then, and their order alone tells which side is a day ahead.
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  // Local 01:30 on the day after UTC 23:30 gives days = 1, so 24 + 1 - 23 = 2 hours, or 7200
  // seconds. West of UTC the result is negative.
  return ((days * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min) * 60 +
         local.tm_sec - utc.tm_sec;
}

// Milliseconds since 1970, the unit a JavaScript Date takes, so the page's script can show the
// same moment in the browser's zone.
int64_t EpochMs(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A missing value, a NaN and an infinity all count as no reading. One of the latter two in the
// chart's minimum or maximum would spoil the whole scale.
bool Finite(const std::optional<double>& v) {
  return v && std::isfinite(*v);
}

// 1, 2 or 5 times a power of ten, giving about `ticks` intervals over `range`.
double NiceStep(double range, int ticks) {
  // `range` must be above zero, as the logarithm of zero is no number; NightChart widens a flat
  // series before it calls. A range of 7 in 5 ticks gives raw 1.4 and magnitude 1, so the step is
  // 2.
  const double raw = range / ticks;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * magnitude >= raw) return m * magnitude;
  }
  // Reached when raw lies above 5 magnitudes: a range of 40 in 5 ticks gives raw 8, so the step is
  // 10.
  return 10 * magnitude;
}

// Seconds between time ticks: a round span giving at most six ticks.
int64_t TimeStep(double spanSeconds) {
  // The steps rise, so the first that fits is the finest allowed: a span of 5400 s gives 9
  // intervals at 600 and 6 at 900, so ticks stand 15 minutes apart.
  for (int64_t step : {60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600}) {
    if (spanSeconds / static_cast<double>(step) <= 6) return step;
  }
  // Spans over 36 hours (6 times 21600 s) fall through to half-day ticks.
  return 43200;
}

// "21:04 to 22:30: 12.0 steps per °C", as the period list and tooltip say it.
std::string PeriodText(const device::CompensationPeriod& p) {
  std::string text = LocalClock(p.start) + " to " + (p.end ? LocalClock(*p.end) : "now") + ": ";
  if (p.stepsPerDegree) {
    // The degree sign is written as its two UTF-8 bytes, and the C stands in a literal of its own:
    // directly after \xB0 it would be read as one more hex digit of the escape.
    return text + Number(*p.stepsPerDegree, 1) +
           " steps per \xC2\xB0"
           "C";
  }
  if (!p.end) return text + "still on; its rate is known when it ends";
  // With all four readings at hand and still no rate, the temperature change was below the limit;
  // if one of them is absent, the last text says so instead. The open period was dealt with above,
  // as it has no end readings yet.
  if (Finite(p.startTemperature) && Finite(p.endTemperature) && p.startPosition && p.endPosition) {
    return text + "the temperature changed by less than " + Number(device::kMinRateChange, 1) +
           " \xC2\xB0"
           "C, too little for a rate";
  }
  return text + "no rate: readings are missing at its start or end";
}

// Whether the focuser gave no readings after this entry until the next one:
// it reports none while compensating (an entry made with compensation on,
// the one switching it on included), nor with the link down.
bool NoReadingsAfter(const device::LogEntry& e) {
  if (e.compensating) return true;
  // A lost link shows only in the event's wording, so these words must stay the same as the log's
  // own. They are compared with the start of the event, and whatever detail follows them does not
  // matter.
  for (const char* down : {"Link lost", "Disconnected", "Connect failed"}) {
    if (e.event.rfind(down, 0) == 0) return true;
  }
  return false;
}

// "host[:port]" of an origin or URL ("http://host:port/path"), lower case;
// empty when there is none.
std::string HostOfUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Everything up to the last @ is a user name or password, not part of the host.
  const size_t at = host.rfind('@');
  if (at != std::string::npos) host.erase(0, at + 1);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

// Must fold case as HostOfUrl does, since SameSite compares the results of the two.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Works in two levels: each option is filled with its texts escaped, then the joined options go
// into the select as a fragment. When `current` equals no option's value none is marked, and a
// browser shows the first.
std::string Select(const char* name, const char* label,
                   const std::vector<std::pair<std::string, std::string>>& options,
                   const std::string& current) {
  std::string html;
  for (const auto& [value, text] : options) {
    html += Fill(Part(web::kPageHtml, "option"),
                 {Text("value", value), Html("selected", value == current ? " selected" : ""),
                  Text("label", text)});
  }
  return Fill(Part(web::kPageHtml, "select"),
              {Text("name", name), Text("label", label), Html("options", html)});
}

// 0 or 1 from a form field; nothing else.
std::optional<int32_t> Choice(const Params& form, const char* name) {
  const std::string* text = form.Find(name, false);
  // A field that is absent and one with a wrong value both give nullopt. A caller that must tell
  // them apart looks for the field itself, as Save does for the approach.
  if (text == nullptr || (*text != "0" && *text != "1")) return std::nullopt;
  return *text == "1" ? 1 : 0;
}

// The backlash field: plain digits within 0..kBacklashMax. A value beyond is
// refused rather than cut down, so what is saved is what was typed.
std::optional<int32_t> BacklashSteps(const Params& form) {
  const std::string* text = form.Find("backlash", false);
  // The length is tested before the conversion, so std::stoi gets one to four digits and can
  // neither overflow nor throw. "0005" is taken as 5; "-5", "5 " and "12345" are refused.
  if (text == nullptr || text->empty() || text->size() > 4 ||
      text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int32_t steps = std::stoi(*text);
  if (steps > kBacklashMax) return std::nullopt;
  return steps;
}

// A link being restored reads as "no" with its cause, since the focuser cannot be reached at that
// moment.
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
  // "/setup/v1/focuser/2/log.csv" loses the prefix, then splits at the slash into the number 2 and
  // the page "log.csv". A path shorter than the prefix simply compares unequal.
  if (path.substr(0, kPrefix.size()) != kPrefix) return nullptr;
  path.remove_prefix(kPrefix.size());
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return nullptr;
  const std::optional<uint32_t> number = ParseUint32(path.substr(0, slash));
  if (!number) return nullptr;
  *page = path.substr(slash + 1);
  // By now `page` is set even if no focuser has this number, so the returned pointer must be
  // tested before the page is looked at. The page is a view into the caller's path.
  return focusers.Find(*number);
}

// What the server page says after a change it redirected to.
std::string ServerNotice(const std::string& query) {
  // These words are the values of `done` that ChangeFocusers puts in its redirect; both places
  // must change together. "added=3" gives "Focuser 3 added.", and a query without a number after
  // the key gives no notice.
  for (const char* done : {"added", "renamed", "removed"}) {
    const std::string key = std::string(done) + "=";
    if (query.rfind(key, 0) == 0 && ParseUint32(query.substr(key.size()))) {
      return "Focuser " + query.substr(key.size()) + " " + done + ".";
    }
  }
  return {};
}

}  // namespace

// Both kinds of quote are replaced too, so the result can stand inside an attribute as well as
// between tags. Each input character is looked at once, so the & of an inserted entity is not
// escaped again.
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
  // The Referer is consulted only when there is no Origin. It is a full URL, the Origin a bare
  // one; HostOfUrl takes either.
  const std::string& source = !origin.empty() ? origin : referer;
  if (source.empty()) return true;
  const std::string sourceHost = HostOfUrl(source);  // "null" and the like have none
  return !sourceHost.empty() && sourceHost == Lower(host);
}

// Draws from back to front, since later SVG elements cover earlier ones: periods, grid and ticks,
// axes, the series, then the events. The log must be in order of time, as its first and last
// entries set the time axis.
std::string NightChart(const std::vector<device::LogEntry>& log,
                       const std::vector<device::CompensationPeriod>& periods, SysTime now) {
  constexpr double kWidth = 720, kHeight = 320, kLeft = 62, kRight = 70, kTop = 30, kBottom = 46;
  // The plot is 720 - 62 - 70 = 588 wide and 320 - 30 - 46 = 244 high; the margins hold the axis
  // labels and the event markers.
  constexpr double kPlotW = kWidth - kLeft - kRight, kPlotH = kHeight - kTop - kBottom;
  const std::string_view file = web::kChartSvg;
  auto chart = [&](const std::string& body) {
    return Fill(Part(file, "chart"), {Html("body", body)});
  };
  // Must come before front() and back() are used below, which need at least one entry.
  if (log.empty()) return chart(std::string(Part(file, "empty")));
  std::string svg;
  using std::chrono::duration;
  // A log shorter than ten minutes (just linked) is drawn in the middle of
  // ten, so its ticks still fall on round minutes.
  SysTime t0 = log.front().time, t1 = log.back().time;
  constexpr auto kShortest = std::chrono::minutes(10);
  // Four minutes of log get three minutes of padding at each end. A single entry has no length at
  // all, and without this the division by `span` in x() would be by zero.
  if (t1 - t0 < kShortest) {
    const auto pad = std::chrono::duration_cast<SysTime::duration>(kShortest - (t1 - t0)) / 2;
    t0 -= pad, t1 = t0 + std::chrono::duration_cast<SysTime::duration>(kShortest);
  }
  const double span = duration<double>(t1 - t0).count();
  auto x = [&](SysTime t) {
    // Times outside the axis are held at its edges, 62 and 650, so a period that began before the
    // log is drawn from the left edge.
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
  // A series without any value leaves its minimum at 1e300 above its maximum at -1e300, which is
  // how its absence is told here. All scaling and drawing of that series is then skipped.
  const bool temperatures = tMin <= tMax, positions = pMin <= pMax;
  // A flat series still gets a band of a few ticks to be drawn in.
  auto widen = [](double& lo, double& hi, double least) {
    // Grows evenly around the middle: 5.0 to 5.1 with a least band of 0.5 becomes 4.8 to 5.3. It
    // also keeps a range of zero away from NiceStep and from the division in y().
    if (hi - lo >= least) return;
    const double middle = (lo + hi) / 2;
    lo = middle - least / 2, hi = middle + least / 2;
  };
  if (temperatures) widen(tMin, tMax, 0.5);
  if (positions) widen(pMin, pMax, 40);
  const double tStep = temperatures ? NiceStep(tMax - tMin, 5) : 1;
  const double pStep = positions ? NiceStep(pMax - pMin, 5) : 1;
  if (temperatures) {
    // Temperatures from 3.2 to 4.9 have a step of 0.5, so the axis runs from 3.0 to 5.0. The ends
    // are rounded outward, so no point falls outside the plot.
    tMin = std::floor(tMin / tStep) * tStep, tMax = std::ceil(tMax / tStep) * tStep;
    if (tMax - tMin < tStep) tMax = tMin + tStep;
  }
  if (positions) {
    pMin = std::floor(pMin / pStep) * pStep, pMax = std::ceil(pMax / pStep) * pStep;
    if (pMax - pMin < pStep) pMax = pMin + pStep;
  }
  // SVG counts downwards, so the highest value lies at kTop, 30, and the lowest at 30 + 244 = 274.
  // `hi` must be above `lo`, which the ranges set above ensure.
  auto y = [&](double v, double lo, double hi) { return kTop + kPlotH * (hi - v) / (hi - lo); };

  // Compensation periods first, under everything else.
  for (const auto& p : periods) {
    // One still on reaches to now, not to the padding past it.
    const SysTime end = p.end ? *p.end : std::max(p.start, std::min(now, t1));
    // A period wholly outside the axis is left out here; x() would hold both its ends at one edge
    // and leave a false sliver there.
    if (end < t0 || p.start > t1) continue;
    // At least one unit wide, so that a very short period can still be seen.
    const double x0 = x(p.start), x1 = std::max(x(end), x0 + 1);
    svg += Fill(
        Part(file, "period"),
        {Text("x", Number(x0, 1)), Text("y", Number(kTop, 0)), Text("width", Number(x1 - x0, 1)),
         Text("height", Number(kPlotH, 0)), Text("text", PeriodText(p))});
  }

  // The grid: one horizontal line per left-axis tick (the right axis's when
  // there is no temperature), one vertical line per time tick.
  const int decimals = tStep < 1 ? 1 : 0;
  if (temperatures) {
    // The half step of slack is for rounding: v is a running sum, and without it the top tick
    // could be missed when the sum ends a hair above tMax.
    for (double v = tMin; v <= tMax + tStep / 2; v += tStep) {
      const std::string yy = Number(y(v, tMin, tMax), 1);
      svg +=
          Fill(Part(file, "grid"), {Text("y", yy)}) +
          Fill(Part(file, "temperature_tick"), {Text("y", yy), Text("value", Number(v, decimals))});
    }
  }
  if (positions) {
    for (double v = pMin; v <= pMax + pStep / 2; v += pStep) {
      const std::string yy = Number(y(v, pMin, pMax), 1);
      if (!temperatures) {
        svg += Fill(Part(file, "grid"), {Text("y", yy)});
      }
      svg += Fill(Part(file, "position_tick"), {Text("y", yy), Text("value", Number(v, 0))});
    }
  }
  const int64_t tickSeconds = TimeStep(span);
  // Taken once at the start and used for all ticks, so they keep equal distances along the axis.
  const int64_t offset = LocalOffset(t0);
  const int64_t first =
      std::chrono::duration_cast<std::chrono::seconds>(t0.time_since_epoch()).count();
  // Rounds the start up to a whole tick in local time: from 21:04 with 15-minute ticks the first
  // is 21:15. Subtracting the offset turns each tick back into real time, both for the end test
  // and for its place on the axis.
  for (int64_t local = (first + offset + tickSeconds - 1) / tickSeconds * tickSeconds;
       local - offset <= first + static_cast<int64_t>(span); local += tickSeconds) {
    const SysTime t{std::chrono::seconds(local - offset)};
    const std::string xx = Number(x(t), 1);
    svg += Fill(Part(file, "time_tick"), {Text("x", xx), Text("ms", std::to_string(EpochMs(t))),
                                          Text("clock", LocalClock(t))});
  }
  // The frame, the time axis, the units over each axis and (where there is
  // room) the axes' titles.
  svg += Fill(Part(file, "axes"), {Text("zone", ZoneName(t0))});

  // The series, drawn through entries that carry no value (a move's start
  // and end, a sample taken without the probe) and broken only where no
  // reading could be had: while compensating, and while the link was down.
  // An isolated point gets a dot.
  auto series = [&](const char* id, const char* colour, auto value, double lo, double hi) {
    // One path holds all runs of the series: M starts a run and L continues it, as in "M62.0
    // 274.0L80.0 200.0". `run` counts the points of the run in hand, `dots` collects the markers.
    std::string d, dots;
    size_t run = 0;
    std::string lastPoint;
    auto closeRun = [&] {
      // A run of one point is an M without an L, which draws no line, so it needs the dot. Its
      // coordinates are taken back out of "x y" at the space.
      if (run == 1)
        dots += Fill(Part(file, "dot"), {Text("x", lastPoint.substr(0, lastPoint.find(' '))),
                                         Text("y", lastPoint.substr(lastPoint.find(' ') + 1)),
                                         Text("colour", colour)});
      run = 0;
    };
    // Since when no reading could be had; a reading taken at that very time
    // (one of a switch's own) still joins the line.
    std::optional<SysTime> gapSince;
    for (const auto& e : log) {
      const std::optional<double> v = value(e);
      if (v) {
        // Compensation on at 21:00 and the next reading at 22:00: the reading is later than the
        // gap's start, so the old run is closed and this point begins a new one with M.
        if (gapSince && e.time > *gapSince) closeRun();
        gapSince.reset();
        lastPoint = Number(x(e.time), 1) + " " + Number(y(*v, lo, hi), 1);
        d += (run == 0 ? "M" : "L") + lastPoint;
        ++run;
      }
      // Comes after the entry's own value is drawn, so the reading made on switching compensation
      // on still ends the line before the gap. Later entries without a value do not move the start
      // of a gap already open.
      if (!gapSince && NoReadingsAfter(e)) gapSince = e.time;
    }
    closeRun();
    return Fill(Part(file, "series"), {Text("id", id), Text("colour", colour), Text("d", d)}) +
           dots;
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
    // Entries without an event are plain samples, drawn by the series alone.
    if (e.event.empty()) continue;
    const double xe = x(e.time);
    const std::string xx = Number(xe, 1);
    svg += Fill(Part(file, "event"),
                {Text("text", LocalClock(e.time) + " " + e.event), Text("x", xx),
                 Text("left", Number(xe - 5, 1)), Text("right", Number(xe + 5, 1))});
  }
  return chart(svg);
}

std::string ReadAgo(SysTime read, SysTime now) {
  // Whole units, rounded down: 119 s reads "1 min ago". A reading dated after `now`, as when the
  // clock was set back, has a negative age and reads "just now".
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - read).count();
  if (age < 5) return "read just now";
  if (age < 60) return "read " + std::to_string(age) + " s ago";
  if (age < 3600) return "read " + std::to_string(age / 60) + " min ago";
  return "read at " + LocalClock(read);
}

// The paths built here and in the two functions below are the ones FocuserOfPath and Handle take
// apart, so they must change together. Number 2 gives "/setup/v1/focuser/2/setup".
std::string DeviceSetupPath(uint32_t number) {
  return "/setup/v1/focuser/" + std::to_string(number) + "/setup";
}

std::string PaddlePath(uint32_t number) {
  return "/setup/v1/focuser/" + std::to_string(number) + "/paddle";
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

// The slash in the second test keeps out paths that merely begin with the same letters, such as
// "/setups".
bool SetupPages::Serves(const std::string& path) {
  return path == "/setup" || path.rfind("/setup/", 0) == 0;
}

void SetupPages::Log(LogLevel level, const std::string& text) const {
  if (log_) log_(level, text);
}

Response SetupPages::Handle(const SetupRequest& request) {
  // HEAD is treated as GET throughout, so it gets the same status and type.
  const bool read = request.method == "GET" || request.method == "HEAD";
  std::string_view page;
  // The shared pointer keeps the focuser alive until the answer is built, even if another request
  // removes it meanwhile. `page` stays empty when the path is not a focuser's.
  const std::shared_ptr<ServedFocuser> focuser = FocuserOfPath(focusers_, request.path, &page);
  if (request.path == "/setup" || request.path == "/setup/") {
    if (read) return ServerPage(200, ServerNotice(request.query), false);
    if (request.method == "POST") return ChangeFocusers(request);
  } else if (focuser != nullptr && page == "setup") {
    if (read) {
      // The exact query that Save redirects to; any other query shows the page without a notice.
      const bool saved = request.query == "saved=1";
      return DevicePage(*focuser, 200, saved ? "Settings saved." : "", false);
    }
    if (request.method == "POST") return Save(*focuser, request);
  } else if (focuser != nullptr && page == "log.csv") {
    if (read) return NightLogCsv(*focuser);
  } else if (focuser != nullptr && page == "paddle") {
    if (read) return PaddleState(*focuser, 200, "");
    if (request.method == "POST") return Paddle(*focuser, request);
  } else {
    return {404, kHtmlType, Page("Not found", std::string(Part(web::kPageHtml, "not_found")))};
  }
  // Reached when the path is known but the branch above does not serve the method, such as a POST
  // to log.csv. An unknown path has already been answered with 404.
  return {400, kHtmlType, Page("Bad request", std::string(Part(web::kPageHtml, "not_get")))};
}

Response SetupPages::NightLogCsv(const ServedFocuser& focuser) const {
  const std::tm local = LocalTm(now_());
  char name[64];
  // The finished header text is 54 characters with a four-digit year, so it fits the 64 with its
  // terminator. A longer name needs a larger buffer, as strftime leaves no usable text when the
  // result does not fit.
  std::strftime(name, sizeof name, "attachment; filename=\"focuser-night-%Y%m%d-%H%M.csv\"",
                &local);
  Response r{200, kCsvType, device::LogCsv(focuser.Api().NightLog())};
  r.disposition = name;
  return r;
}

Response SetupPages::ServerPage(int status, const std::string& notice, bool isError) const {
  const std::string_view file = web::kServerHtml;
  std::string info;
  auto row = [&](const char* name, const std::string& value) {
    info += Fill(Part(file, "info"), {Text("name", name), Text("value", value)});
  };
  row("Manufacturer", info_.manufacturer);
  row("Version", info_.version);
  row("Location", info_.location);
  row("HTTP port", std::to_string(httpPort_));
  row("Discovery port", discoveryPort_ == 0 ? "off" : std::to_string(discoveryPort_));
  std::string rows;
  // The list is taken once, so the table and the rename and remove forms below show the same
  // focusers.
  const std::vector<std::shared_ptr<ServedFocuser>> list = focusers_.List();
  for (const auto& f : list) {
    const uint32_t n = f->Number();
    // Any model other than 1 is shown as entry 0 of the table, so a stored setting is not used as
    // an index directly.
    const DriverSettings settings = f->Api().Settings();
    rows +=
        Fill(Part(file, "focuser"),
             {Text("number", std::to_string(n)), Text("href", DeviceSetupPath(n)),
              Text("name", f->Name()), Text("model", ModelTable[settings.model == 1 ? 1 : 0].name),
              Text("linked", LinkText(f->Api().Status())), Text("uid", f->UniqueId())});
  }
  std::string changes;
  // When the set cannot be changed, `changes` stays empty and the page has no forms for it.
  if (focusers_.Changeable()) {
    std::vector<std::pair<std::string, std::string>> devices{{"", "(choose later)"}};
    if (!list.empty()) {
      // The first focuser is asked for the serial devices, as ChangeFocusers does when it checks
      // the choice; the two must agree or an offered device would be refused. Without any focuser
      // only "(choose later)" is offered.
      for (const std::string& d : list.front()->Api().SerialDevices()) devices.emplace_back(d, d);
    }
    const std::string nameMax = std::to_string(focuser_sets::kNameMax);
    std::string each;
    for (const auto& f : list) {
      const std::vector<Slot> slots{Text("number", std::to_string(f->Number())),
                                    Text("name", f->Name()), Text("name_max", nameMax)};
      each += Fill(Part(file, "rename"), slots);
      // Focuser 0 gets no form for its removal.
      if (f->Number() != 0) each += Fill(Part(file, "remove"), slots);
    }
    changes = Fill(
        Part(file, "changes"),
        {Text("name_max", nameMax),
         Html("device_field", Select("device", "Serial device", devices, "")), Html("each", each)});
  }
  const std::string html =
      Fill(Part(file, "page"),
           {Text("server", info_.serverName), Html("notice", Notice(notice, isError)),
            Html("info", info), Html("focusers", rows), Html("changes", changes)});
  return {status, kHtmlType, Page(info_.serverName, html)};
}

// A form posted from another site's page: logged and refused.
Response SetupPages::CrossSite(const SetupRequest& request, const char* what,
                               const char* why) const {
  // The header named is the one SameSite judged: the Origin, or the Referer without it. It is the
  // sender's text, so it passes through Printable on its way to the log.
  Log(LogLevel::kWarning, std::string("refused ") + what + " posted from another site (" +
                              Printable(request.origin.empty() ? request.referer : request.origin) +
                              ")");
  return {403, kHtmlType,
          Page("Refused", Fill(Part(web::kPageHtml, "refused"), {Text("why", why)}))};
}

Response SetupPages::ChangeFocusers(const SetupRequest& request) {
  if (!SameSite(request.host, request.origin, request.referer)) {
    return CrossSite(request, "a focuser change",
                     "Focusers can only be changed from this server's own page.");
  }
  Params form;
  const std::string* action = nullptr;
  const std::string* name = nullptr;
  // A body that cannot be decoded leaves both pointers null, so no action below matches and the
  // answer is that the form is incomplete.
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
  // Held to the end, so the devices offered and the set of focusers do not change through another
  // form between check and change. The answer pages are built under it too: ServerPage must not
  // lock saveMutex_, which cannot be taken twice by one thread.
  std::lock_guard<std::mutex> lock(saveMutex_);
  FleetChange change;
  std::string done;
  if (action != nullptr && *action == "add" && name != nullptr) {
    const std::string* device = form.Find("device", false);
    const std::string serial = device != nullptr ? *device : "";
    const std::vector<std::shared_ptr<ServedFocuser>> list = focusers_.List();
    std::vector<std::string> offered;
    // Without a focuser to ask, nothing is offered, and any device but the empty one is refused.
    if (!list.empty()) offered = list.front()->Api().SerialDevices();
    // Only a device the form offered: the path becomes a link the driver opens.
    if (!serial.empty() && std::find(offered.begin(), offered.end(), serial) == offered.end()) {
      return ServerPage(
          400, "'" + serial + "' is not one of the serial devices offered; no focuser was added.",
          true);
    }
    // An empty device is allowed and stands for "(choose later)".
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
  // 303 makes the browser fetch the page with GET, so reloading it does not send the form again.
  // "/setup?added=3" is turned into the notice by ServerNotice; the number is the one the change
  // reported, as a new focuser's is not in the form.
  return {303, kHtmlType, "", "/setup?" + done + "=" + std::to_string(change.number)};
}

std::vector<std::string> SetupPages::DeviceChoices(const FocuserApi& focuser) const {
  std::vector<std::string> choices = focuser.SerialDevices();
  const std::string current = focuser.SerialDevice();
  // The device in use stays a choice, at the top, even when the system no longer lists it, as with
  // an unplugged adapter. Otherwise the form would show another one as selected, and saving some
  // other setting would change the device as well.
  if (!current.empty() && std::find(choices.begin(), choices.end(), current) == choices.end()) {
    choices.insert(choices.begin(), current);
  }
  return choices;
}

// The part of the device page the script reloads: the state and the night.
std::string SetupPages::StatePart(const ServedFocuser& served) const {
  const std::string_view file = web::kDeviceHtml;
  const FocuserApi& focuser = served.Api();
  // Time and status are read once and used for the whole part, so ages, chart and notes agree with
  // one another.
  const SysTime now = now_();
  const device::LinkStatus status = focuser.Status();
  std::string rows;
  auto row = [&](const char* id, const char* name, const std::string& value,
                 std::optional<SysTime> read = std::nullopt, const std::string& note = "") {
    rows += Fill(Part(file, "row"),
                 {Text("id", id), Text("name", name), Text("value", value),
                  Html("read_at", read ? Fill(Part(file, "read_at"),
                                              {Text("ms", std::to_string(EpochMs(*read)))})
                                       : ""),
                  Text("read", read ? ReadAgo(*read, now) : ""), Text("note", note)});
  };
  row("linked", "Linked", LinkText(status));
  device::State state;
  bool compensating = false;
  // Both are needed: the link can drop between the two calls, and a failed GetState then leaves
  // out the rows that would show readings.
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
    // The order matters: a focuser without a probe is said to have none, even while compensating,
    // and a value is shown only after both other cases are ruled out.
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
    // During a reconnection the outage note further down explains the state, so the error of the
    // last connect is left out.
    if (status != device::LinkStatus::kReconnecting && !lastError.empty()) {
      row("connect-error", "Last connect", lastError);
    }
  }
  std::string notes;
  if (status == device::LinkStatus::kReconnecting) notes += Part(file, "outage");
  if (compensating) notes += Part(file, "compensating");

  const std::vector<device::LogEntry> log = focuser.NightLog();
  const std::vector<device::CompensationPeriod> periods = focuser.CompensationPeriods();
  std::string periodList;
  if (periods.empty()) {
    periodList = Part(file, "no_periods");
  } else {
    std::string items;
    for (const auto& p : periods)
      items += Fill(Part(file, "period"), {Text("text", PeriodText(p))});
    periodList = Fill(Part(file, "periods"), {Html("items", items)});
  }
  // Pointers into `log`, which lives to the end of this function and is not changed, so they stay
  // valid.
  std::vector<const device::LogEntry*> events;
  for (const auto& e : log) {
    if (!e.event.empty()) events.push_back(&e);
  }
  constexpr size_t kEventsShown = 12;
  std::string eventList;
  if (events.empty()) {
    eventList = Part(file, "no_events");
  } else {
    if (events.size() > kEventsShown) {
      eventList = Fill(Part(file, "latest"), {Text("shown", std::to_string(kEventsShown)),
                                              Text("count", std::to_string(events.size()))});
    }
    std::string items;
    // From the newest back. The decrement sits in the test because i is unsigned and cannot go
    // below zero: with 20 events i runs from 19 to 8, which makes 12, and 20 - 7 = 13 ends the
    // loop.
    for (size_t i = events.size(); i-- > 0 && events.size() - i <= kEventsShown;) {
      items += Fill(Part(file, "event"),
                    {Text("ms", std::to_string(EpochMs(events[i]->time))),
                     Text("clock", LocalClock(events[i]->time)), Text("text", events[i]->event)});
    }
    // Appended, as the line telling how many of the events are shown may be in front already.
    eventList += Fill(Part(file, "events"), {Html("items", items)});
  }
  return Fill(Part(file, "live"),
              {Text("now", std::to_string(EpochMs(now))), Html("rows", rows), Html("notes", notes),
               Html("chart", NightChart(log, periods, now)), Html("periods", periodList),
               Html("events", eventList), Text("csv", NightLogPath(served.Number()))});
}

// The hand paddle, as the page first shows it; the script keeps it current.
std::string SetupPages::PaddlePart(const ServedFocuser& served) const {
  const PaddleReading r = ReadPaddle(served.Api());
  const std::string position = r.position ? std::to_string(*r.position) : "unknown";
  // The target field starts at the present position, or empty when that is unknown, so the word
  // "unknown" is not sent back as a target.
  return Fill(Part(web::kDeviceHtml, "paddle"),
              {Text("action", PaddlePath(served.Number())), Text("position", position),
               Text("motion", r.Motion()), Text("max", std::to_string(served.Api().MaxStep())),
               Text("target", r.position ? position : "")});
}

Response SetupPages::DevicePage(const ServedFocuser& served, int status, const std::string& notice,
                                bool isError) const {
  const FocuserApi& focuser = served.Api();
  const std::string number = std::to_string(served.Number());
  const DriverSettings s = focuser.Settings();
  const BacklashSettings b = focuser.Backlash();
  const std::string current = focuser.SerialDevice();
  std::vector<std::pair<std::string, std::string>> devices;
  // Without a device the list starts with an entry of empty value, which Save takes as no change.
  // Port index 0 shows "/dev/ttyS0" here and COM1 in the field's label, as COM ports count from 1.
  if (current.empty()) {
    devices.emplace_back("", "/dev/ttyS" + std::to_string(s.portIndex) + " (no mapping)");
  }
  for (const std::string& d : DeviceChoices(focuser)) devices.emplace_back(d, d);
  const std::string html = Fill(
      Part(web::kDeviceHtml, "page"),
      {Text("number", number), Text("name", served.Name()),
       Text("model", ModelTable[s.model == 1 ? 1 : 0].name),
       Html("notice", Notice(notice, isError)), Html("paddle", PaddlePart(served)),
       Html("live", StatePart(served)), Text("action", DeviceSetupPath(served.Number())),
       Html("device_field",
            Select("device", ("Serial device (COM" + std::to_string(s.portIndex + 1) + ")").c_str(),
                   devices, current)),
       Html("model_field",
            Select("model", "Model", {{"0", ModelTable[0].name}, {"1", ModelTable[1].name}},
                   std::to_string(s.model))),
       Html("probe_field", Select("probe", "Temperature probe", {{"0", "None"}, {"1", "Attached"}},
                                  s.probeAttached != 0 ? "1" : "0")),
       Html("profile_field", Select("profile", "Compensation profile", {{"0", "A"}, {"1", "B"}},
                                    std::to_string(s.profile))),
       Text("backlash_max", std::to_string(kBacklashMax)),
       Text("backlash", std::to_string(b.steps)),
       Html("approach_field", Select("approach", "Final approach",
                                     {{"0", "Inward (towards lower positions)"},
                                      {"1", "Outward (towards higher positions)"}},
                                     b.approach == kApproachOutward ? "1" : "0")),
       Html("script", std::string(web::kDeviceJs))});
  return {status, kHtmlType, Page("Focuser " + number + " setup: " + served.Name(), html)};
}

SetupPages::PaddleReading SetupPages::ReadPaddle(const FocuserApi& focuser) {
  PaddleReading r;
  device::State state;
  // A reading counts only if the link is up and the state could be read; otherwise the position
  // stays unset.
  r.linked = focuser.Status() == device::LinkStatus::kConnected && focuser.GetState(&state).ok();
  if (r.linked) {
    r.moving = state.isMoving;
    r.position = state.position;
  }
  return r;
}

std::string SetupPages::PaddleReading::Motion() const {
  // The link is tested first, so `moving` has no say when nothing was read.
  return !linked ? "not linked" : moving ? "moving" : "at rest";
}

Response SetupPages::PaddleState(const ServedFocuser& served, int status,
                                 const std::string& error) const {
  // Read afresh, so an answer to a paddle command shows the focuser as it is after the command.
  // Position and error are always in the reply, as null when there is none, so the script need not
  // test for missing keys.
  const PaddleReading r = ReadPaddle(served.Api());
  nlohmann::json reply{{"linked", r.linked},
                       {"moving", r.moving},
                       {"position", nullptr},
                       {"max", served.Api().MaxStep()},
                       {"error", error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error)}};
  if (r.position) reply["position"] = *r.position;
  return {status, kJsonType, reply.dump()};
}

// A paddle button: Halt, Go to the target, or In or Out by 10, 100 or 1,000
// steps. Only from this server's own page, as the forms; a target past the
// travel is refused rather than cut down, so the focuser never goes where the
// user did not ask.
Response SetupPages::Paddle(ServedFocuser& served, const SetupRequest& request) {
  if (!SameSite(request.host, request.origin, request.referer)) {
    return CrossSite(request, "a paddle command",
                     "The focuser can only be moved from this server's own page.");
  }
  Params form;
  const bool decoded = Params::Decode(request.body, &form);
  const std::string* reply = decoded ? form.Find("reply", false) : nullptr;
  // Chooses the form of the answer only: the button does the same with or without it.
  const bool json = reply != nullptr && *reply == "json";
  FocuserApi& focuser = served.Api();
  const int32_t maxStep = focuser.MaxStep();
  const std::string travel = "0 to " + std::to_string(maxStep) + " steps";
  int status = 200;
  std::string error;
  std::string done;
  auto move = [&](int32_t target) {
    // As an Alpaca move: the temperature read next must come after it.
    served.Readings().MoveAsked();
    const device::Result r = focuser.Move(target);
    // MoveAsked was announced before the command, so a refused move has to take it back; no
    // movement will follow.
    if (!r.ok()) {
      served.Readings().MoveRefused();
      status = 409, error = r.message;
      return;
    }
    done = "moving to " + std::to_string(target);
  };
  const std::string* steps = decoded ? form.Find("steps", false) : nullptr;
  const std::string* target = decoded ? form.Find("target", false) : nullptr;
  // Read before any button acts: a step in or out is counted from this position.
  const PaddleReading now = ReadPaddle(focuser);
  if (!decoded) {
    status = 400, error = "The paddle's request could not be read; the focuser did not move.";
  } else if (form.Find("halt", false) != nullptr) {
    // Halt is dealt with before the test for the link and before any check of numbers, so nothing
    // else in the form can hold it up. Whether it can be done is left to the driver.
    const device::Result r = focuser.Halt();
    if (!r.ok()) status = 409, error = r.message;
    done = "halted";
  } else if (!focuser.Connected()) {
    status = 409, error = std::string(device::msg::kNotConnected) +
                          ": connect it from the imaging program first; the focuser did not move.";
  } else if (form.Find("go", false) != nullptr) {
    // A missing target and one that is no whole number give the same answer; both ends of the
    // travel, 0 and maxStep, are allowed.
    const std::optional<int32_t> to = target != nullptr ? ParseInt32(*target) : std::nullopt;
    if (!to) {
      status = 400, error = "Type a target position in steps (" + travel + ") before Go.";
    } else if (*to < 0 || *to > maxStep) {
      status = 400, error = "Out of range: " + std::to_string(*to) + " is past the travel (" +
                            travel + "); the focuser did not move.";
    } else {
      move(*to);
    }
  } else if (steps != nullptr) {
    const std::optional<int32_t> by = ParseInt32(*steps);
    // "-100" gives by = -100 and size = 100: the size is checked against the buttons, the sign is
    // the direction, negative being inward. Text that is no number gives size 0.
    const int32_t size = by ? (*by < 0 ? -*by : *by) : 0;
    if (!by || (size != 10 && size != 100 && size != 1000)) {
      status = 400, error = "The paddle moves in or out by 10, 100 or 1,000 steps only.";
    } else if (now.moving) {
      status = 409,
      error = "Still moving: a step counts from where the focuser stops; wait for it, then step.";
    } else if (!now.position) {
      status = 409, error = "The position is not known yet; use Go with a target instead.";
    } else {
      // Added in 64 bits, so a position near the 32-bit limit cannot wrap round and pass the range
      // test. From 50, a step of -100 gives -50 and is refused.
      const int64_t to = int64_t{*now.position} + *by;
      if (to < 0 || to > maxStep) {
        status = 400, error = "Out of range: " + std::string(*by < 0 ? "in" : "out") + " by " +
                              std::to_string(size) + " from " + std::to_string(*now.position) +
                              " is past the travel (" + travel + "); the focuser did not move.";
      } else {
        move(static_cast<int32_t>(to));
      }
    }
  } else {
    status = 400, error = "The paddle sent no button; the focuser did not move.";
  }
  if (error.empty()) {
    Log(LogLevel::kInfo, "focuser " + std::to_string(served.Number()) + " " + done +
                             " from the setup page's paddle");
  }
  // The script gets its JSON for success and failure alike, with the error inside. A plain form
  // gets a redirect when it worked, or the device page with the error on it.
  if (json) return PaddleState(served, status, error);
  if (error.empty()) return {303, kHtmlType, "", DeviceSetupPath(served.Number())};
  return DevicePage(served, status, error, true);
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
  // All fields are read and checked before the lock is taken and before anything is stored, so a
  // bad form touches nothing.
  const auto model = Choice(form, "model");
  const auto probe = Choice(form, "probe");
  const auto profile = Choice(form, "profile");
  const std::string* device = form.Find("device", false);
  // The backlash fields came later: a form without them (a script written
  // for the earlier page) keeps the stored values; a value sent is checked.
  const bool hasBacklash = form.Find("backlash", false) != nullptr;
  const bool hasApproach = form.Find("approach", false) != nullptr;
  // An absent field and a bad value both give nullopt here; hasBacklash and hasApproach tell the
  // two apart below.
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

  // Taken before the old values are read: they are what a failed save goes back to, so no other
  // form may change them in between. DevicePage is called under it and must not lock it again.
  std::lock_guard<std::mutex> lock(saveMutex_);
  const std::string oldDevice = focuser.SerialDevice();
  // Only a device the form offered: the path becomes a link the driver opens.
  const std::vector<std::string> choices = DeviceChoices(focuser);
  // An empty device is the "(no mapping)" entry and leaves things as they are, so the other
  // settings can be saved before a device is chosen.
  const bool deviceChanged = !device->empty() && *device != oldDevice;
  if (deviceChanged && std::find(choices.begin(), choices.end(), *device) == choices.end()) {
    return DevicePage(served, 400,
                      "'" + *device +
                          "' is not one of the serial devices offered; nothing "
                          "was changed.",
                      true);
  }
  const DriverSettings old = focuser.Settings();
  // Starts as a copy, so settings the form does not show, such as the port index, keep their
  // values.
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
  // Unchanged settings are not written, and the undo steps below touch only what this request
  // really changed.
  const bool settingsChanged = !(wanted == old);
  if (settingsChanged) {
    const device::Result r = focuser.SaveSettings(wanted);
    if (!r.ok()) {
      if (backlashChanged) focuser.SaveBacklash(oldBacklash);
      Log(LogLevel::kWarning, "settings not saved: " + r.message);
      return DevicePage(served, 409, "Not saved: " + r.message, true);
    }
  }
  // The device comes last, so no later step can fail and it needs no undoing.
  if (deviceChanged) {
    const device::Result r = focuser.SetSerialDevice(*device);
    if (!r.ok()) {
      // Undone in reverse order, each part only if it was written above.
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
