/*
 * Puts one focuser on the network: each HTTP request reaches Serve, which passes it by path to the
 * API dispatcher or the setup pages and copies their Response into httplib's. Start binds the HTTP
 * port, then starts discovery with that port, then builds the setup pages and at last accepts
 * connections. Stop takes down discovery and then HTTP. Requests may run on several threads and
 * share the one Impl.
 */
#include "alpaca/server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "alpaca/discovery.h"
#include "alpaca/http_connections.h"
#include "alpaca/params.h"
#include "alpaca/setup_page.h"

namespace alpaca {

namespace {
constexpr int kKeepAliveMs = 5000;  // an idle connection is closed after this
constexpr int kIoTimeoutMs = 5000;  // for each read or write within a request
}  // namespace

// Member order matters: dispatcher and discovery are built from options and log, so those come
// first. `http` is declared after the objects its requests use and so is destroyed before them,
// which ends running requests while those objects still exist.
struct AlpacaServer::Impl {
  Impl(FocuserApi& f, ServerOptions o, LogFn l)
      : focuser(f),
        options(std::move(o)),
        log(std::move(l)),
        dispatcher(f, options.info, log),
        http(options.maxConnections, kKeepAliveMs, kIoTimeoutMs) {}

  void Serve(const httplib::Request& req, httplib::Response& res);

  FocuserApi& focuser;
  ServerOptions options;
  LogFn log;
  Dispatcher dispatcher;
  std::unique_ptr<SetupPages> setup;
  DiscoveryResponder discovery{log};
  HttpConnections http;
  uint16_t httpPort = 0;
};

void AlpacaServer::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
  // The query is cut from the raw target and passed on still encoded.
  const size_t mark = req.target.find('?');
  const std::string query = mark == std::string::npos ? "" : req.target.substr(mark + 1);
  Response out;
  if (Dispatcher::Serves(req.path)) {
    out = dispatcher.Handle(
        {req.method, req.path, query, req.body, req.get_header_value("Content-Type")});
  } else if (SetupPages::Serves(req.path)) {
    // `setup` is null until Start knows both ports, but no request is accepted before then.
    out = setup->Handle({req.method, req.path, query, req.body,
                         req.get_header_value("Content-Type"), req.get_header_value("Host"),
                         req.get_header_value("Origin"), req.get_header_value("Referer")});
    if (log) {
      log(out.status < 400 ? LogLevel::kDebug : LogLevel::kWarning,
          req.method + " " + Printable(req.path) + " -> " + std::to_string(out.status));
    }
  } else if (req.path == "/favicon.ico") {
    out = {204, kTextType};  // browsers ask for it with every page; there is none
  } else if (req.path == "/" && (req.method == "GET" || req.method == "HEAD")) {
    out = {303, kTextType, "", "/setup"};
  } else {
    out = {404, kTextType,
           "Not found: this server answers /api/v1/focuser/0/..., "
           "/management/... and /setup"};
    if (log) log(LogLevel::kWarning, req.method + " " + Printable(req.path) + " -> 404");
  }
  res.status = out.status;
  if (!out.location.empty()) res.set_header("Location", out.location);
  res.set_content(out.body, out.contentType.c_str());
}

AlpacaServer::AlpacaServer(FocuserApi& focuser, ServerOptions options, LogFn log)
    : impl_(std::make_unique<Impl>(focuser, std::move(options), std::move(log))) {}

AlpacaServer::~AlpacaServer() {
  Stop();
}

bool AlpacaServer::Start(std::string* error) {
  Impl& d = *impl_;
  d.http.set_payload_max_length(d.options.maxBody);
  // A client that polls twice a second makes 7200 requests an hour and would need nearly 14 hours
  // to reach this on one connection.
  d.http.set_keep_alive_max_count(100000);
  // The handler outlives this call; `d` refers to the Impl on the heap, not to a local object.
  auto handler = [&d](const httplib::Request& req, httplib::Response& res) { d.Serve(req, res); };
  d.http.Get(".*", handler);
  d.http.Put(".*", handler);
  d.http.Post(".*", handler);
  d.http.Delete(".*", handler);
  d.http.Patch(".*", handler);
  d.http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Not HTTP at all, or a body left unread: the rest of the stream means nothing.
    if (req.method.empty() || res.status == 413) HttpConnections::CloseAfterThisRequest();
    // httplib also runs this for the 4xx and 5xx answers of Serve; those with text of their own
    // keep it.
    if (res.body.empty()) {
      res.set_content(res.status == 413 ? "Request too large" : "Bad request", kTextType);
    }
  });
  d.http.set_exception_handler(
      [&d](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        if (d.log) d.log(LogLevel::kError, "internal failure serving " + Printable(req.path));
        res.status = 500;
        res.set_content("Internal server error", kTextType);
      });

  int cause = 0;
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
  // Read back because the option may be 0; discovery and the setup page need the port really in
  // use.
  d.httpPort = d.http.Port();

  uint16_t discoveryPort = 0;
  if (d.options.discoveryPort) {
    if (!d.discovery.Start(d.options.bind, *d.options.discoveryPort, d.httpPort, error)) {
      // The HTTP port is already bound, so it is given up again and nothing stays half started.
      d.http.Close();
      return false;
    }
    discoveryPort = d.discovery.Port();
  }
  d.setup =
      std::make_unique<SetupPages>(d.focuser, d.options.info, d.httpPort, discoveryPort, d.log);
  d.http.Start();
  return true;
}

void AlpacaServer::Stop() {
  // Discovery goes first, so that no client is pointed to a port about to close. The destructor
  // runs this again after an explicit Stop.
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
