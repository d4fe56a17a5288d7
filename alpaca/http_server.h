// The Alpaca server's HTTP/1.1 layer, on Boost.Beast over Asio.
//
// Bounded by construction: every limit and deadline is one of HttpLimits,
// applied by the parser and the stream while bytes arrive, so no client can
// make a request take more memory or time than these allow. A request that
// breaks a limit is answered with its status (414, 431, 413, 415, 400),
// logged once through `refused` and its connection closed; one that misses
// its deadline is closed unanswered and logged.
//
// maxConnections is a hard cap on the sockets held (a newcomer is on top of
// it for the instant it is weighed). Beyond it a new client
// is still served by closing, at once, a connection not being answered: one
// already answered for the last time first; else one of the address that
// holds the most connections, the one that has waited longest for its next
// request to begin (idle) or to end (a slow sender). So a flood from one
// address closes its own connections and never those of an address holding
// fewer. When none of the newcomer's address is to spare and every one that
// is belongs to an address holding no more than the newcomer's (or none is:
// every connection being answered), the newcomer is answered 503 and closed
// at once. A request read whole on a connection closed
// meanwhile is not run; one being served when the server stops is answered.
//
// Threads: one thread does every read, write, timer and accept, and itself
// answers the requests answered from memory; those `blocking` marks as able
// to wait (for the serial line, the disk) go to one of `workers` threads, and
// the I/O thread goes on serving the rest meanwhile. An idle keep-alive
// connection costs one pending read and no wake-ups.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace alpaca {

struct HttpLimits {
  size_t maxConnections = 128;
  size_t maxRequestLine = 4096;  // the target, in bytes: beyond it 414
  size_t maxHeaderBlock = 8192;  // request line and every header: beyond it 431
  size_t maxHeaderField = 4096;  // one header, name and value: beyond it 431
  size_t maxHeaders = 100;       // header fields: beyond this many 431
  size_t maxBody = 16 * 1024;    // while it streams, whatever the framing: beyond it 413
  // From a request's first byte to its last; past it the connection is closed.
  std::chrono::milliseconds requestDeadline{10000};
  // A keep-alive connection with no request begun is closed after this.
  std::chrono::milliseconds idleTimeout{5000};
  std::chrono::milliseconds writeTimeout{5000};  // for each answer
  unsigned workers = 8;                          // for the requests that may wait
};

struct HttpRequest {
  std::string client;  // the peer, "address:port" ("[v6]:port")
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // the target without the query
  std::string query;   // raw, without the '?'
  std::string body;
  std::string contentType;
  bool hasHost = false;
  std::string host;  // the Host header
  std::string origin;
  std::string referer;
  std::string localAddress;  // the address this connection was accepted on
};

struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string location;     // for a redirect
  bool close = false;       // close the connection once this is out
  std::string disposition;  // Content-Disposition, for a download
};

class HttpServer {
 public:
  // Called once the headers are in, before any body is read: an answer here
  // refuses the request (its connection is then closed).
  using Screen = std::function<std::optional<HttpAnswer>(const HttpRequest&)>;
  using Handler = std::function<HttpAnswer(const HttpRequest&)>;
  // True for a request whose handler may wait (it then runs on a worker);
  // null: every request may.
  using Blocking = std::function<bool(const HttpRequest&)>;
  // One line per refusal the layer itself makes: the client and why.
  using Refused = std::function<void(const std::string& client, const std::string& reason)>;

  HttpServer(HttpLimits limits, Screen screen, Handler handler, Blocking blocking, Refused refused);
  ~HttpServer();  // as Close
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `host:port` (port 0: one of the system's choosing).
  // False with the errno in `cause` when no address of `host` can be had.
  bool Open(const std::string& host, uint16_t port, int* cause);
  uint16_t Port() const;
  // Starts serving on threads of its own.
  void Start();
  // Stops accepting, ends every connection and waits for the requests being
  // served to finish and their answers to be written.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace alpaca
