// An httplib::Server whose connections are accepted and kept by us: httplib
// still reads, routes and answers each request, but an idle keep-alive
// connection waits in one blocking poll() instead of httplib's own wait,
// which wakes every 10 ms per connection (some 0.8 % of a core each, with
// clients that poll every half second and keep their connection).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <httplib.h>

namespace alpaca {

class HttpConnections : public httplib::Server {
 public:
  HttpConnections(size_t maxConnections, int keepAliveMs, int ioTimeoutMs)
      : maxConnections_(maxConnections), keepAliveMs_(keepAliveMs), ioTimeoutMs_(ioTimeoutMs) {}
  ~HttpConnections() override;  // as Close

  // Binds and listens on `host:port` (port 0: one of the system's choosing).
  // False with the errno in `cause` when no address of `host` can be had.
  bool Open(const std::string& host, uint16_t port, int* cause);
  uint16_t Port() const { return port_; }
  // Starts accepting on a thread of its own.
  void Start();
  // From a handler: the connection is closed once this answer is out (after
  // a request that could not be read, the rest of the stream means nothing).
  static void CloseAfterThisRequest();
  // Stops accepting, ends every connection and waits for the requests being
  // served to finish.
  void Close();

 private:
  void AcceptLoop();
  void Serve(int fd);

  const size_t maxConnections_;
  const int keepAliveMs_;
  const int ioTimeoutMs_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> open_;  // connections being served
  bool stopping_ = false;
};

}  // namespace alpaca
