/*
 * Runs the listening socket and gives every accepted connection its own thread. Open must succeed
 * before Start, which launches AcceptLoop; that loop admits connections up to a limit, and Serve
 * hands their requests to process_request through a SocketStream. The set open_, guarded by
 * mutex_, holds the descriptors of the running connections, and changed_ signals when it shrinks
 * or a stop begins. Close uses that set to end the connections and to wait until the last thread
 * has let go.
 */
#include "alpaca/http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>

namespace alpaca {
namespace {

// A connected socket as httplib reads and writes it, every wait bounded.
class SocketStream : public httplib::Stream {
 public:
  SocketStream(int fd, int timeoutMs) : fd_(fd), timeoutMs_(timeoutMs) {}

  bool is_readable() const override { return Buffered() || Wait(POLLIN); }
  bool is_writable() const override { return Wait(POLLOUT); }
  // httplib reads the request line and headers a byte at a time: from a buffer.
  ssize_t read(char* data, size_t size) override {
    // Goes to the socket only when the buffer is empty. If recv brings 300 bytes, a one-byte read
    // moves begin_ to 1, and the other 299 are served without a system call.
    if (begin_ == end_) {
      if (!Wait(POLLIN)) return -1;
      ssize_t n;
      do {
        n = recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      // 0 means the peer has closed its side; begin_ and end_ stay equal, so the buffer remains
      // empty.
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(data, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  // Bytes already read from the socket and not yet taken.
  bool Buffered() const { return begin_ != end_; }
  ssize_t write(const char* data, size_t size) override {
    if (!Wait(POLLOUT)) return -1;
    ssize_t n;
    do {
      // May send less than `size`; the count is returned. MSG_NOSIGNAL turns a closed peer into an
      // error instead of a SIGPIPE, which would by default end the process.
      n = send(fd_, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Name(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Name(getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool Wait(short events) const {
    pollfd p{fd_, events, 0};
    int n;
    do {
      n = poll(&p, 1, timeoutMs_);
    } while (n < 0 && errno == EINTR);
    // A hang-up or error also counts as ready, so that the recv or send that follows reports it.
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
  void Name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    // Cleared first, so a failed lookup gives an empty address and port 0.
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return;
    char host[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
      port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
      inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
      port = ntohs(v6.sin6_port);
    }
    ip = host;
  }

  int fd_;
  int timeoutMs_;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// One flag per thread is enough, because a connection keeps its thread. CloseAfterThisRequest
// therefore works only on the thread that is serving the request.
thread_local bool closeAfterRequest = false;

}  // namespace

void HttpConnections::CloseAfterThisRequest() {
  closeAfterRequest = true;
}

HttpConnections::~HttpConnections() {
  Close();
}

bool HttpConnections::Open(const std::string& host, uint16_t port, int* cause) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    *cause = EADDRNOTAVAIL;
    return false;
  }
  *cause = EADDRNOTAVAIL;
  // The first address that can be bound and listened on wins; if none can, `cause` keeps the last
  // bind or listen error. It is saved before close, which may change errno.
  for (addrinfo* a = found; a != nullptr && listen_ < 0; a = a->ai_next) {
    const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // restarts during TIME_WAIT
    if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, 128) == 0) {
      listen_ = s;
    } else {
      *cause = errno;
      close(s);
    }
  }
  freeaddrinfo(found);
  if (listen_ < 0) return false;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // Reads the port back, because port 0 lets the system choose one.
  getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *cause = errno;
    close(listen_);
    listen_ = -1;
    return false;
  }
  return true;
}

void HttpConnections::Start() {
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: stopping_ and the shutdowns first, then the acceptor is joined so that no
// connection can be added, then the wait for open_ to empty. A second call finds nothing left to
// do. Calling it from a connection's own thread would wait forever, as that connection could not
// end.
void HttpConnections::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Wakes every connection out of its poll; a request being served ends
    // when its handler returns.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (acceptor_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    acceptor_.join();
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Connection threads are detached and cannot be joined, so the empty set stands for their end.
    changed_.wait(lock, [this] { return open_.empty(); });
  }
  for (int* fd : {&listen_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void HttpConnections::AcceptLoop() {
  for (;;) {
    {
      // Beyond the limit, clients wait in the listen queue until one ends.
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || open_.size() < maxConnections_; });
      if (stopping_) return;
    }
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors and the like: wait a little rather than spin.
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    const int on = 1;
    // A response goes out in more than one write; without this the second
    // waits for the client's delayed acknowledgement (some 40 ms).
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard<std::mutex> lock(mutex_);
    // Close may have run its shutdowns since the check above. A connection added now would miss
    // them and hold up Close until it ended by itself.
    if (stopping_) {
      close(fd);
      return;
    }
    // Inserted before its thread starts, so the limit and Close count it from the beginning.
    open_.insert(fd);
    std::thread([this, fd] { Serve(fd); }).detach();
  }
}

void HttpConnections::Serve(int fd) {
  // Lives as long as the connection, because its buffer may already hold the start of the next
  // request.
  SocketStream stream(fd, ioTimeoutMs_);
  size_t left = keep_alive_max_count_;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = 1;  // a request already read along with the last one needs no wait
    while (!stream.Buffered() && (n = poll(&p, 1, keepAliveMs_)) < 0 && errno == EINTR) {
      // idle: asleep until the next request
    }
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
    }
    // n is 0 when no request came within keepAliveMs_, and negative when poll failed.
    if (n <= 0 || stopping) break;
    // With a maximum of 3, left goes 2, 1, 0 and the third request is the last.
    const bool last = --left == 0;
    bool closed = false;
    closeAfterRequest = false;
    if (!process_request(stream, last, closed, nullptr) || closed || last || closeAfterRequest) {
      break;
    }
  }
  // Erasing and closing under one lock keeps Close from shutting down a descriptor number that the
  // system has already given to something else. Notifying under it as well means changed_ still
  // exists, since Close cannot return before the lock is free.
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(fd);
  close(fd);
  changed_.notify_all();
}

}  // namespace alpaca
