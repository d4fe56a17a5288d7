#include "alpaca/server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "alpaca/discovery.h"
#include "alpaca/params.h"
#include "alpaca/setup_page.h"

namespace alpaca {

struct AlpacaServer::Impl {
  Impl(FocuserApi& f, ServerOptions o, LogFn l)
      : focuser(f), options(std::move(o)), log(std::move(l)), dispatcher(f, options.info, log) {}

  void Serve(const httplib::Request& req, httplib::Response& res);

  FocuserApi& focuser;
  ServerOptions options;
  LogFn log;
  Dispatcher dispatcher;
  std::unique_ptr<SetupPages> setup;
  DiscoveryResponder discovery{log};
  httplib::Server http;
  std::thread listener;
  uint16_t httpPort = 0;
};

void AlpacaServer::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
  const size_t mark = req.target.find('?');
  const std::string query = mark == std::string::npos ? "" : req.target.substr(mark + 1);
  Response out;
  if (Dispatcher::Serves(req.path)) {
    out = dispatcher.Handle(
        {req.method, req.path, query, req.body, req.get_header_value("Content-Type")});
  } else if (SetupPages::Serves(req.path)) {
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
  const size_t threads = d.options.threads;
  d.http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  d.http.set_payload_max_length(d.options.maxBody);
  d.http.set_keep_alive_max_count(100000);
  // A response goes out in more than one write; without this the second waits
  // for the client's delayed acknowledgement (some 40 ms).
  d.http.set_tcp_nodelay(true);
  auto handler = [&d](const httplib::Request& req, httplib::Response& res) { d.Serve(req, res); };
  d.http.Get(".*", handler);
  d.http.Put(".*", handler);
  d.http.Post(".*", handler);
  d.http.Delete(".*", handler);
  d.http.Patch(".*", handler);
  d.http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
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

  const std::string where = d.options.bind + ":" + std::to_string(d.options.httpPort);
  errno = 0;
  bool bound;
  if (d.options.httpPort == 0) {
    const int port = d.http.bind_to_any_port(d.options.bind);
    bound = port > 0;
    d.httpPort = static_cast<uint16_t>(bound ? port : 0);
  } else {
    bound = d.http.bind_to_port(d.options.bind, d.options.httpPort);
    d.httpPort = d.options.httpPort;
  }
  if (!bound) {
    const int cause = errno;
    *error = "cannot listen on " + where;
    if (cause == EADDRINUSE) {
      *error +=
          ": the port is already in use (another server running?); choose another with "
          "--http-port";
    } else if (cause != 0) {
      *error += std::string(": ") + std::strerror(cause);
    }
    return false;
  }

  uint16_t discoveryPort = 0;
  if (d.options.discoveryPort) {
    if (!d.discovery.Start(d.options.bind, *d.options.discoveryPort, d.httpPort, error)) {
      d.http.stop();
      return false;
    }
    discoveryPort = d.discovery.Port();
  }
  d.setup =
      std::make_unique<SetupPages>(d.focuser, d.options.info, d.httpPort, discoveryPort, d.log);
  d.listener = std::thread([&d] { d.http.listen_after_bind(); });
  // Stop() must find it running, or listen_after_bind would never return.
  for (int i = 0; i < 5000 && !d.http.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void AlpacaServer::Stop() {
  Impl& d = *impl_;
  d.discovery.Stop();
  if (d.listener.joinable()) {
    d.http.stop();
    d.listener.join();
  }
}

uint16_t AlpacaServer::HttpPort() const {
  return impl_->httpPort;
}
uint16_t AlpacaServer::DiscoveryPort() const {
  return impl_->discovery.Port();
}

}  // namespace alpaca
