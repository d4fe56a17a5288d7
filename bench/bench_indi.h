// The benchmarks' INDI client: raw XML over one TCP connection to indiserver
// on loopback, and a wait for the element that says what was asked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace bench {

class IndiClient {
 public:
  // `quickAck`: indiserver sends without TCP_NODELAY, so a property that
  // follows another waits for that one's ACK, which a receiver delays by up
  // to 40 ms unless asked (again after every read) to answer at once. That
  // delay is the client's, not the driver's.
  explicit IndiClient(bool quickAck = false) : quickAck_(quickAck) {}
  ~IndiClient() {
    if (fd_ >= 0) close(fd_);
  }
  IndiClient(const IndiClient&) = delete;
  IndiClient& operator=(const IndiClient&) = delete;

  // Tries for 5 s, while the server starts.
  bool Connect(int port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        QuickAck();
        return true;
      }
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Send(const std::string& xml) {
    size_t done = 0;
    while (done < xml.size()) {
      const ssize_t n = write(fd_, xml.data() + done, xml.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Waits for an element that starts with `head` and holds `body`; the time
  // (NowMs) its last bytes were read, or a negative number after `timeoutMs`.
  double WaitFor(const std::string& head, const std::string& body, int timeoutMs) {
    const double deadline = NowMs() + timeoutMs;
    for (;;) {
      size_t at = 0;
      while ((at = buffer_.find(head, at)) != std::string::npos) {
        const size_t end = buffer_.find("Vector>", at);
        if (end == std::string::npos) break;
        if (buffer_.substr(at, end - at).find(body) != std::string::npos) {
          buffer_.erase(0, end);
          return lastRead_;
        }
        at = end;
      }
      const double left = deadline - NowMs();
      if (left <= 0) return -1;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return -1;
      lastRead_ = NowMs();
      QuickAck();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  static double NowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  void QuickAck() {
    if (!quickAck_) return;
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  bool quickAck_;
  int fd_ = -1;
  std::string buffer_;
  double lastRead_ = 0;
};

}  // namespace bench
