// The Alpaca device and management API for focuser 0, without HTTP: a
// request (verb, path, query, body) in, a status, content type and body out.
//
// Every request is checked in full (path, verb, parameter names and syntax)
// before the focuser is touched; a request that fails those checks is a 400
// with a plain-text reason, anything the member itself refuses is a 200 with
// ErrorNumber and ErrorMessage. Thread-safe: the HTTP server calls Handle from
// many threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "alpaca/focuser_api.h"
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
  std::string uniqueId;
};

inline constexpr int kInterfaceVersion = 4;

class Dispatcher {
 public:
  // Listens to `focuser`'s events until destroyed.
  Dispatcher(FocuserApi& focuser, ServerInfo info, LogFn log = nullptr);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True for the paths Handle answers: /api/... and /management/....
  static bool Serves(const std::string& path);
  Response Handle(const Request& request);

  // The state a member keeps between requests, per client where Alpaca
  // names one (ClientID; 0 when a request gave none).
  class Session {
   public:
    // An asynchronous connect asked for by `client`: when it has failed, the
    // client's next read of "connecting" reports the failure, once. One asked
    // for without a ClientID is reported to the next reader, whoever it is.
    void Watch(uint32_t client);
    void Forget(uint32_t client);
    void ForgetAll();
    // True once for a failure `client` should hear about.
    bool Take(uint32_t client);

   private:
    std::mutex mutex_;
    std::set<uint32_t> watchers_;
  };

  // Whether the temperature the device holds was read after the last move
  // ended: the device answers its last reading while it is busy or
  // compensating, and that one may be from before the move.
  class MoveReadings {
   public:
    void MoveAsked();
    void MoveRefused();  // the move asked for did not start
    void OnEvent(const device::Event& event);
    // True when a move was asked for and no temperature reading has been
    // taken since it ended.
    bool Stale() const;
    // Waits up to `wait` for a reading taken after the move ended; false
    // when none came.
    bool WaitFresh(std::chrono::milliseconds wait, double* celsius);

   private:
    mutable std::mutex mutex_;
    std::condition_variable fresh_;
    bool stale_ = false;  // a move was asked for, and no reading after it yet
    bool ended_ = false;  // ... and it has ended (or failed)
    std::optional<double> reading_;
  };

 private:
  Response Api(const Request& request);
  Response Management(const Request& request);
  uint32_t NextServerTransaction();
  void Log(LogLevel level, const std::string& text) const;

  FocuserApi& focuser_;
  ServerInfo info_;
  LogFn log_;
  std::atomic<uint32_t> serverTransaction_{0};
  Session session_;
  MoveReadings readings_;
  int listener_ = 0;
};

}  // namespace alpaca
