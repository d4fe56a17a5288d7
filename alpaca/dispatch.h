// The Alpaca device and management API for the server's focusers, without
// HTTP: a request (verb, path, query, body) in, a status, content type and
// body out.
//
// Every request is checked in full (path, verb, parameter names and syntax)
// before the focuser is touched; a request that fails those checks is a 400
// with a plain-text reason, anything the member itself refuses is a 200 with
// ErrorNumber and ErrorMessage. Thread-safe: the HTTP server calls Handle from
// many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "alpaca/focuser_api.h"
#include "alpaca/focusers.h"
#include "alpaca/log.h"

namespace alpaca {

struct Request {
  std::string method;       // "GET", "PUT", ...
  std::string path;         // without the query
  std::string query;        // raw, without the '?'
  std::string body;         // raw
  std::string contentType;  // of the body
};

struct Response {
  Response(int s = 200, std::string type = {}, std::string text = {}, std::string where = {})
      : status(s),
        contentType(std::move(type)),
        body(std::move(text)),
        location(std::move(where)) {}
  int status;
  std::string contentType;
  std::string body;
  std::string location;     // for a redirect
  std::string disposition;  // Content-Disposition, for a download
};

inline constexpr char kJsonType[] = "application/json; charset=utf-8";
inline constexpr char kTextType[] = "text/plain; charset=utf-8";

// Alpaca error numbers.
enum : int32_t {
  kErrNotImplemented = 0x400,
  kErrInvalidValue = 0x401,
  kErrNotConnected = 0x407,
  kErrInvalidOperation = 0x40B,
  kErrUnspecified = 0x4FF,
  kErrDriver = 0x500,
};
int32_t ErrorNumberOf(device::ErrorCode code);

struct ServerInfo {
  std::string serverName = "Halvorin focuser server";
  std::string manufacturer = "Halvorin";
  std::string version = "1.0";
  std::string location;
  std::string uniqueId;  // focuser 0's, when the server is given one focuser
};

inline constexpr int kInterfaceVersion = 4;

class Dispatcher {
 public:
  // `focusers` outlives the dispatcher.
  Dispatcher(Focusers& focusers, ServerInfo info, LogFn log = nullptr);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True for the paths Handle answers: /api/... and /management/....
  static bool Serves(const std::string& path);
  Response Handle(const Request& request);

 private:
  Response Api(const Request& request);
  Response Management(const Request& request);
  uint32_t NextServerTransaction();
  void Log(LogLevel level, const std::string& text) const;

  Focusers& focusers_;
  ServerInfo info_;
  LogFn log_;
  std::atomic<uint32_t> serverTransaction_{0};
};

}  // namespace alpaca
