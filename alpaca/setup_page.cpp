#include "alpaca/setup_page.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "alpaca/params.h"

namespace alpaca {
namespace {

constexpr char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;max-width:48em;color:#222}"
    "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.5em}"
    "table.state td{padding:.15em 1em .15em 0}"
    "label{display:block;margin:.6em 0 .2em}select{min-width:20em}"
    ".notice{padding:.5em;border:1px solid #2a7;background:#efe}"
    ".error{padding:.5em;border:1px solid #c33;background:#fee}"
    "button{margin-top:1em;padding:.3em 1.2em}";

std::string Page(const std::string& title, const std::string& content) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         HtmlEscape(title) + "</title><style>" + kStyle + "</style></head><body>\n" + content +
         "</body></html>\n";
}

std::string Number(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string ClockTime(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M", &utc);
  return text;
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

std::string HistoryChart(const std::vector<device::Reading>& readings) {
  constexpr double kWidth = 640, kHeight = 240, kLeft = 56, kRight = 64, kTop = 16, kBottom = 28;
  std::vector<const device::Reading*> points;
  for (const auto& r : readings) {
    if (r.position || (r.temperature && std::isfinite(*r.temperature))) points.push_back(&r);
  }
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"history\" width=\"640\" "
      "height=\"240\" viewBox=\"0 0 640 240\" role=\"img\" "
      "aria-label=\"Temperature and position over the night\">"
      "<rect x=\"0\" y=\"0\" width=\"640\" height=\"240\" fill=\"#fafafa\" "
      "stroke=\"#ccc\"/>";
  if (points.size() < 2) {
    return svg +
           "<text x=\"320\" y=\"124\" text-anchor=\"middle\" fill=\"#666\">"
           "Not enough readings yet</text></svg>";
  }
  using std::chrono::duration;
  const auto t0 = points.front()->time;
  const double span = std::max(1.0, duration<double>(points.back()->time - t0).count());
  double tMin = 1e300, tMax = -1e300, pMin = 1e300, pMax = -1e300;
  for (const auto* r : points) {
    if (r->temperature && std::isfinite(*r->temperature)) {
      tMin = std::min(tMin, *r->temperature);
      tMax = std::max(tMax, *r->temperature);
    }
    if (r->position) {
      pMin = std::min(pMin, double(*r->position));
      pMax = std::max(pMax, double(*r->position));
    }
  }
  // A flat series still gets a band to be drawn in.
  if (tMax - tMin < 0.5) tMin -= 0.25, tMax += 0.25;
  if (pMax - pMin < 10) pMin -= 5, pMax += 5;
  const double plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  auto x = [&](const device::Reading* r) {
    return kLeft + plotW * duration<double>(r->time - t0).count() / span;
  };
  auto y = [&](double v, double lo, double hi) { return kTop + plotH * (hi - v) / (hi - lo); };
  std::string temperature, position, dots;
  int temperatures = 0, positions = 0;
  for (const auto* r : points) {
    if (r->temperature && std::isfinite(*r->temperature)) {
      temperature += Number(x(r), 1) + "," + Number(y(*r->temperature, tMin, tMax), 1) + " ";
      ++temperatures;
    }
    if (r->position) {
      position += Number(x(r), 1) + "," + Number(y(*r->position, pMin, pMax), 1) + " ";
      ++positions;
    }
  }
  // A single reading draws no line; mark it so it is seen.
  auto dot = [&](const std::string& point, const char* colour) {
    const size_t comma = point.find(',');
    dots += "<circle cx=\"" + point.substr(0, comma) + "\" cy=\"" +
            point.substr(comma + 1, point.find(' ') - comma - 1) + "\" r=\"3\" fill=\"" + colour +
            "\"/>";
  };
  if (temperatures == 1) dot(temperature, "#1f77b4");
  if (positions == 1) dot(position, "#e07b00");
  svg += "<line x1=\"56\" y1=\"212\" x2=\"576\" y2=\"212\" stroke=\"#999\"/>";
  if (!temperature.empty() && tMin <= tMax) {
    svg +=
        "<polyline id=\"temperature\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"2\" "
        "points=\"" +
        temperature + "\"/>";
    svg += "<text x=\"4\" y=\"24\" fill=\"#1f77b4\" font-size=\"12\">" + Number(tMax, 1) +
           " &#176;C</text><text x=\"4\" y=\"212\" fill=\"#1f77b4\" font-size=\"12\">" +
           Number(tMin, 1) + " &#176;C</text>";
  }
  if (!position.empty() && pMin <= pMax) {
    svg +=
        "<polyline id=\"position\" fill=\"none\" stroke=\"#e07b00\" stroke-width=\"2\" "
        "points=\"" +
        position + "\"/>";
    svg += "<text x=\"636\" y=\"24\" text-anchor=\"end\" fill=\"#e07b00\" font-size=\"12\">" +
           Number(pMax, 0) +
           "</text><text x=\"636\" y=\"212\" text-anchor=\"end\" "
           "fill=\"#e07b00\" font-size=\"12\">" +
           Number(pMin, 0) + "</text>";
  }
  svg += dots;
  svg += "<text x=\"56\" y=\"230\" font-size=\"12\" fill=\"#444\">" + ClockTime(t0) +
         " UTC</text><text x=\"576\" y=\"230\" text-anchor=\"end\" font-size=\"12\" "
         "fill=\"#444\">" +
         ClockTime(points.back()->time) + " UTC</text>";
  return svg + "</svg>";
}

SetupPages::SetupPages(FocuserApi& focuser, ServerInfo info, uint16_t httpPort,
                       uint16_t discoveryPort, LogFn log)
    : focuser_(focuser),
      info_(std::move(info)),
      httpPort_(httpPort),
      discoveryPort_(discoveryPort),
      log_(std::move(log)) {}

bool SetupPages::Serves(const std::string& path) {
  return path == "/setup" || path.rfind("/setup/", 0) == 0;
}

void SetupPages::Log(LogLevel level, const std::string& text) const {
  if (log_) log_(level, text);
}

Response SetupPages::Handle(const SetupRequest& request) {
  const bool read = request.method == "GET" || request.method == "HEAD";
  if (request.path == "/setup" || request.path == "/setup/") {
    if (read) return ServerPage();
  } else if (request.path == kDeviceSetupPath) {
    if (read) {
      const bool saved = request.query == "saved=1";
      return DevicePage(200, saved ? "Settings saved." : "", false);
    }
    if (request.method == "POST") return Save(request);
  } else {
    return {404, kHtmlType,
            Page("Not found",
                 "<h1>No such setup page</h1>"
                 "<p><a href=\"/setup\">Server setup</a></p>")};
  }
  return {400, kHtmlType, Page("Bad request", "<h1>This page is read with GET</h1>")};
}

Response SetupPages::ServerPage() const {
  std::string html = "<h1>" + HtmlEscape(info_.serverName) + "</h1><table class=\"state\">";
  auto row = [&](const char* name, const std::string& value) {
    html += std::string("<tr><td>") + name + "</td><td>" + HtmlEscape(value) + "</td></tr>";
  };
  row("Manufacturer", info_.manufacturer);
  row("Version", info_.version);
  row("Location", info_.location);
  row("HTTP port", std::to_string(httpPort_));
  row("Discovery port", discoveryPort_ == 0 ? "off" : std::to_string(discoveryPort_));
  row("UniqueID", info_.uniqueId);
  html += "</table><h2>Devices</h2><p><a href=\"" + std::string(kDeviceSetupPath) +
          "\">Focuser 0</a></p><p>Alpaca has no authentication: anyone who can reach this "
          "port can move the focuser.</p>";
  return {200, kHtmlType, Page(info_.serverName, html)};
}

std::vector<std::string> SetupPages::DeviceChoices() const {
  std::vector<std::string> choices = focuser_.SerialDevices();
  const std::string current = focuser_.SerialDevice();
  if (!current.empty() && std::find(choices.begin(), choices.end(), current) == choices.end()) {
    choices.insert(choices.begin(), current);
  }
  return choices;
}

Response SetupPages::DevicePage(int status, const std::string& notice, bool isError) const {
  const DriverSettings s = focuser_.Settings();
  const bool linked = focuser_.Connected();
  std::string html =
      "<h1>Focuser 0: " + HtmlEscape(ModelTable[s.model == 1 ? 1 : 0].name) + "</h1>\n";
  if (!notice.empty()) {
    html += std::string("<p id=\"notice\" class=\"") + (isError ? "error" : "notice") + "\">" +
            HtmlEscape(notice) + "</p>\n";
  }

  html += "<h2>State</h2><table class=\"state\" id=\"state\">";
  auto row = [&](const char* id, const char* name, const std::string& value) {
    html += std::string("<tr><td>") + name + "</td><td id=\"" + id + "\">" + HtmlEscape(value) +
            "</td></tr>";
  };
  row("linked", "Linked", linked ? "yes" : (focuser_.Connecting() ? "connecting" : "no"));
  device::State state;
  bool compensating = false;
  if (linked && focuser_.GetState(&state).ok()) {
    row("position", "Position", state.position ? std::to_string(*state.position) : "unknown");
    row("moving", "Moving", state.isMoving ? "yes" : "no");
    row("temperature", "Temperature",
        state.temperature ? Number(*state.temperature, 1) +
                                " \xC2\xB0"
                                "C"
                          : (focuser_.TempCompAvailable() ? "no reading yet" : "no probe"));
    focuser_.TempComp(&compensating);
    row("compensation", "Compensation", compensating ? "on" : "off");
  } else {
    const std::string lastError = focuser_.LastConnectError();
    if (!lastError.empty()) row("connect-error", "Last connect", lastError);
  }
  html += "</table>\n<h2>The night</h2>" + HistoryChart(focuser_.History()) +
          "<p><span style=\"color:#1f77b4\">&#9632; temperature</span> "
          "<span style=\"color:#e07b00\">&#9632; position</span></p>\n";

  html +=
      "<h2>Settings</h2><form method=\"post\" action=\"" + std::string(kDeviceSetupPath) + "\">";
  const std::string current = focuser_.SerialDevice();
  std::vector<std::pair<std::string, std::string>> devices;
  if (current.empty()) {
    devices.emplace_back("", "/dev/ttyS" + std::to_string(s.portIndex) + " (no mapping)");
  }
  for (const std::string& d : DeviceChoices()) devices.emplace_back(d, d);
  html += Select("device", ("Serial device (COM" + std::to_string(s.portIndex + 1) + ")").c_str(),
                 devices, current);
  html += Select("model", "Model", {{"0", ModelTable[0].name}, {"1", ModelTable[1].name}},
                 std::to_string(s.model));
  html += Select("probe", "Temperature probe", {{"0", "None"}, {"1", "Attached"}},
                 s.probeAttached != 0 ? "1" : "0");
  html += Select("profile", "Compensation profile", {{"0", "A"}, {"1", "B"}},
                 std::to_string(s.profile));
  html +=
      "<p><button type=\"submit\" id=\"save\">Save</button></p></form>\n"
      "<p>A new serial device or probe setting is used at the next connect.</p>"
      "<p><a href=\"/setup\">Server setup</a></p>\n";
  return {status, kHtmlType, Page("Focuser 0 setup", html)};
}

Response SetupPages::Save(const SetupRequest& request) {
  if (!SameSite(request.host, request.origin, request.referer)) {
    Log(LogLevel::kWarning,
        "refused a settings form posted from another site (" +
            Printable(request.origin.empty() ? request.referer : request.origin) + ")");
    return {403, kHtmlType,
            Page("Refused",
                 "<h1>Refused</h1><p>The settings form can only be sent from this "
                 "server's own page.</p>")};
  }
  Params form;
  if (!Params::Decode(request.body, &form)) {
    return DevicePage(400, "The form data could not be read; nothing was changed.", true);
  }
  const auto model = Choice(form, "model");
  const auto probe = Choice(form, "probe");
  const auto profile = Choice(form, "profile");
  const std::string* device = form.Find("device", false);
  if (!model || !probe || !profile || device == nullptr) {
    return DevicePage(400,
                      "The form is incomplete or holds a value it does not offer; nothing "
                      "was changed.",
                      true);
  }

  std::lock_guard<std::mutex> lock(saveMutex_);
  const std::string oldDevice = focuser_.SerialDevice();
  // Only a device the form offered: the path becomes a link the driver opens.
  const std::vector<std::string> choices = DeviceChoices();
  const bool deviceChanged = !device->empty() && *device != oldDevice;
  if (deviceChanged && std::find(choices.begin(), choices.end(), *device) == choices.end()) {
    return DevicePage(400,
                      "'" + *device +
                          "' is not one of the serial devices offered; nothing "
                          "was changed.",
                      true);
  }
  const DriverSettings old = focuser_.Settings();
  DriverSettings wanted = old;
  wanted.model = *model;
  wanted.probeAttached = *probe;
  wanted.profile = *profile;

  if (!(wanted == old)) {
    const device::Result r = focuser_.SaveSettings(wanted);
    if (!r.ok()) {
      Log(LogLevel::kWarning, "settings not saved: " + r.message);
      return DevicePage(409, "Not saved: " + r.message, true);
    }
  }
  if (deviceChanged) {
    const device::Result r = focuser_.SetSerialDevice(*device);
    if (!r.ok()) {
      // Leave the settings as they were, so a refused save changes nothing.
      if (!(wanted == old)) focuser_.SaveSettings(old);
      Log(LogLevel::kWarning, "serial device not set: " + r.message);
      return DevicePage(409, "Not saved: " + r.message, true);
    }
  }
  Log(LogLevel::kInfo, "settings saved from the setup page");
  return {303, kHtmlType, "", std::string(kDeviceSetupPath) + "?saved=1"};
}

}  // namespace alpaca
