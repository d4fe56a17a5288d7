/*
 * Joins the HTTP server, the API dispatcher, the setup pages and the discovery responder into one
 * server. Impl owns them all and gives HttpServer its callbacks: Screen refuses a request by its
 * Host, Serve routes it by path and logs the outcome, and MayWait tells whether the answer could
 * block. Start must go in order, because discovery needs the bound HTTP port and the setup pages
 * need both ports. Requests are served only after that.
 */
#include "alpaca/server.h"

#include <cerrno>
#include <cstring>

#include "alpaca/discovery.h"
#include "alpaca/host_check.h"
#include "alpaca/http_server.h"
#include "alpaca/params.h"
#include "alpaca/setup_page.h"
#include "alpaca/sockets.h"
#include "settings/focuser_sets.h"

namespace alpaca {

namespace {

// The two fields of ServerOptions win over the same fields inside its limits.
HttpLimits LimitsOf(const ServerOptions& o) {
  HttpLimits limits = o.limits;
  limits.maxConnections = o.maxConnections;
  limits.maxBody = o.maxBody;
  return limits;
}

// What may wait for the serial line or the disk: every change, the setup
// pages, a temperature reading and a position the device has not read yet.
// The rest (ismoving, connected, devicestate, a position the device holds,
// ... and the management API) is answered from memory.
bool MayWait(const Focusers& focusers, const HttpRequest& r) {
  if (r.method != "GET" && r.method != "HEAD") return true;
  if (r.path.rfind("/management/", 0) == 0) return false;
  // Whatever is neither management nor API counts as waiting, so "/" and unknown paths do too, not
  // just the setup pages.
  if (r.path.rfind("/api/", 0) != 0) return true;
  // The size test comes first because the subtraction would wrap for a path shorter than the tail.
  auto endsWith = [&](std::string_view tail) {
    return r.path.size() >= tail.size() &&
           r.path.compare(r.path.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (endsWith("/temperature")) return true;
  constexpr std::string_view kPrefix = "/api/v1/focuser/", kPosition = "/position";
  // Both ends must match before the number is cut out: "/api/v1/focuser/3/position" has 26
  // characters, less 16 and 9 leaves "3". In "/api/v1/focuser/position" the two share a slash and
  // the count wraps, so substr takes "position", which ParseUint32 refuses.
  if (!endsWith(kPosition) || r.path.rfind(kPrefix, 0) != 0) return false;
  // Polled the most: handing it to a worker and back costs more than the
  // answer. Only a position not yet read (or a link not yet up, answered
  // at once either way) is left to a worker.
  const std::optional<uint32_t> number = ParseUint32(std::string_view(r.path).substr(
      kPrefix.size(), r.path.size() - kPrefix.size() - kPosition.size()));
  const std::shared_ptr<ServedFocuser> focuser = number ? focusers.Find(*number) : nullptr;
  device::State state;
  // An unknown focuser or a failed GetState gives false, as neither has anything to wait for.
  return focuser != nullptr && focuser->Api().GetState(&state).ok() && !state.position;
}

std::string ThisHostName() {
  char name[256] = {};
  // One byte is held back from the zeroed buffer, so the name is terminated even if it is cut
  // short.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

// The callbacks capture this, so an Impl must stay at one address; AlpacaServer holds it by
// pointer.
struct AlpacaServer::Impl {
  Impl(Focusers& f, ServerOptions o, LogFn l)
      : focusers(f),
        options(std::move(o)),
        log(std::move(l)),
        refusals(log, "refusal"),
        errors(log, "error"),
        dispatcher(focusers, options.info,
                   [this](LogLevel level, const std::string& text) {
                     // A client can make a member fail as often as it likes.
                     if (level >= LogLevel::kWarning) {
                       // Warnings and errors go through the rate limit; lower levels go straight
                       // to the log, if there is one.
                       errors.Warn(text);
                     } else if (log) {
                       log(level, text);
                     }
                   }),
        hosts(options.allowHosts, options.hostName.empty() ? ThisHostName() : options.hostName),
        http(
            LimitsOf(options), [this](const HttpRequest& r) { return Screen(r); },
            [this](const HttpRequest& r) { return Serve(r); },
            [this](const HttpRequest& r) { return MayWait(focusers, r); },
            [this](const std::string& client, const std::string& reason) {
              refusals.Warn(client + ": " + reason);
            }) {}

  std::optional<HttpAnswer> Screen(const HttpRequest& req);
  HttpAnswer Serve(const HttpRequest& req);

  Focusers& focusers;
  ServerOptions options;
  LogFn log;
  RateLimitedLog refusals;
  RateLimitedLog errors;  // of the members a client asked for
  Dispatcher dispatcher;
  HostCheck hosts;
  // Null until Start has both ports. Serve uses it unchecked, so it must be set before
  // http.Start().
  std::unique_ptr<SetupPages> setup;
  DiscoveryResponder discovery{log};
  // Its callbacks use the members above. Declared after them, it is destroyed before them.
  HttpServer http;
  uint16_t httpPort = 0;
};

// nullopt lets the request through; an answer refuses it.
std::optional<HttpAnswer> AlpacaServer::Impl::Screen(const HttpRequest& req) {
  // A request without a Host (HTTP/1.0) cannot come from a browser's page.
  if (!req.hasHost || hosts.Allows(req.host, req.localAddress)) return std::nullopt;
  // The Host is the client's own text, so it goes through Printable, cut at 80 bytes, in the log
  // and in the answer.
  refusals.Warn(req.client + ": 403, " + req.method + " " + Printable(req.path) + " for Host '" +
                Printable(req.host, 80) + "', not a name of this server");
  return HttpAnswer{403,
                    kTextType,
                    "Forbidden: '" + Printable(req.host, 80) +
                        "' is not a name of this server. If it is one, start the server "
                        "with --allow-host NAME.",
                    {},
                    true,
                    {}};
}

HttpAnswer AlpacaServer::Impl::Serve(const HttpRequest& req) {
  Response out;
  if (Dispatcher::Serves(req.path)) {
    out = dispatcher.Handle({req.method, req.path, req.query, req.body, req.contentType});
  } else if (SetupPages::Serves(req.path)) {
    out = setup->Handle({req.method, req.path, req.query, req.body, req.contentType, req.host,
                         req.origin, req.referer});
  } else if (req.path == "/favicon.ico") {
    out = {204, kTextType};  // browsers ask for it with every page; there is none
  } else if (req.path == "/" && (req.method == "GET" || req.method == "HEAD")) {
    // Only a read is redirected; a PUT to "/" falls through to the 404.
    out = {303, kTextType, "", "/setup"};
  } else {
    out = {404, kTextType,
           "Not found: this server answers /api/v1/focuser/N/..., "
           "/management/... and /setup"};
  }
  std::string line = req.client + ": " + req.method + " " + Printable(req.path);
  if (!req.query.empty()) line += "?" + Printable(req.query);
  line += " -> " + std::to_string(out.status);
  if (out.status >= 400) {
    // Only a plain text body is added to the line, which keeps a whole HTML page out of the log.
    if (out.contentType == kTextType) line += ": " + Printable(out.body);
    refusals.Warn(line);
  } else if (log) {
    log(LogLevel::kDebug, line);
  }
  // The strings are moved out only now, as the log line above still reads the body.
  return {out.status, out.contentType,           std::move(out.body), std::move(out.location),
          false,      std::move(out.disposition)};
}

AlpacaServer::AlpacaServer(Focusers& focusers, ServerOptions options, LogFn log)
    : impl_(std::make_unique<Impl>(focusers, std::move(options), std::move(log))) {}

AlpacaServer::AlpacaServer(FocuserApi& focuser, ServerOptions options, LogFn log) {
  // Made before Impl, which keeps a reference to it, and before options is moved away, since the
  // UniqueID is read from it here.
  single_ = std::make_unique<FixedFocusers>(
      std::vector<std::shared_ptr<ServedFocuser>>{std::make_shared<ServedFocuser>(
          0, focuser_sets::kFirstName, options.info.uniqueId, Borrowed(focuser))});
  impl_ = std::make_unique<Impl>(*single_, std::move(options), std::move(log));
}

AlpacaServer::~AlpacaServer() {
  // After an explicit Stop this is a second one, so whatever Stop calls must bear being called
  // twice.
  Stop();
}

bool AlpacaServer::Start(std::string* error) {
  Impl& d = *impl_;
  int cause = 0;
  // Opened first but not yet serving: with port 0 the real number is known only after this, and
  // discovery has to announce it.
  if (!d.http.Open(d.options.bind, d.options.httpPort, &cause)) {
    *error = "cannot listen on " + d.options.bind + " port " + std::to_string(d.options.httpPort);
    if (cause == EADDRINUSE) {
      *error +=
          ": the port is already in use (another server running?); choose another with "
          "--http-port";
    } else {
      *error += std::string(": ") + std::strerror(cause);
    }
    return false;
  }
  d.httpPort = d.http.Port();

  uint16_t discoveryPort = 0;
  // Tests whether a port is given, not its value: 0 still starts discovery, on a free port.
  if (d.options.discoveryPort) {
    if (!d.discovery.Start(d.options.bind, *d.options.discoveryPort, d.httpPort, error)) {
      // Gives the HTTP port back, so that a failed Start leaves nothing bound.
      d.http.Close();
      return false;
    }
    discoveryPort = d.discovery.Port();
  }
  d.setup = std::make_unique<SetupPages>(d.focusers, d.options.info, d.httpPort, discoveryPort,
                                         d.log, d.options.wallClock);
  d.http.Start();
  return true;
}

void AlpacaServer::Stop() {
  // Discovery ends first, so that no client is pointed at a port about to close.
  impl_->discovery.Stop();
  impl_->http.Close();
}

uint16_t AlpacaServer::HttpPort() const {
  return impl_->httpPort;
}
uint16_t AlpacaServer::DiscoveryPort() const {
  return impl_->discovery.Port();
}

}  // namespace alpaca
