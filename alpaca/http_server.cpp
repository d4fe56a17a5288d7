#include "alpaca/http_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "alpaca/listen_socket.h"
#include "alpaca/sockets.h"

namespace alpaca {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string Endpoint(const tcp::endpoint& e) {
  const net::ip::address a = e.address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(e.port());
}

std::string Text(beast::string_view v) {
  return std::string(v.data(), v.size());
}

bool EqualsNoCase(beast::string_view a, beast::string_view b) {
  return beast::iequals(a, b);
}

// A coding list ("gzip, chunked") that is just "chunked".
bool OnlyChunked(beast::string_view codings) {
  std::string t;
  for (char c : codings) {
    if (c != ' ' && c != '\t') t.push_back(c);
  }
  return EqualsNoCase(t, "chunked");
}

// What a newcomer on a full server is answered, whole, before it is closed.
const std::string& BusyAnswer() {
  static const std::string text = [] {
    http::response<http::string_body> r{http::status::service_unavailable, 11};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.set(http::field::retry_after, "1");
    r.keep_alive(false);
    r.body() = "The server is busy answering other clients; try again shortly";
    r.prepare_payload();
    std::ostringstream out;
    out << r;
    return out.str();
  }();
  return text;
}

}  // namespace

class Session;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(HttpLimits l, Screen s, Handler h, Blocking b, Refused r)
      : limits(l),
        screen(std::move(s)),
        handler(std::move(h)),
        blocking(std::move(b)),
        refused(std::move(r)),
        io(1),
        acceptor(net::make_strand(io)),
        retry(acceptor.get_executor()),
        workers(std::max(1u, l.workers)) {}

  void Accept();
  void Admit(tcp::socket socket);
  // Under `mutex`: the connection a newcomer from `from` on a full server
  // closes, or null (the newcomer is then refused).
  std::shared_ptr<Session> Victim(const std::vector<std::shared_ptr<Session>>& open,
                                  const std::map<std::string, size_t>& share,
                                  const std::string& from) const;
  void Refuse(const std::string& client, const std::string& reason) {
    if (refused) refused(client, reason);
  }

  const HttpLimits limits;
  const Screen screen;
  const Handler handler;
  const Blocking blocking;
  const Refused refused;
  // Every connection that holds a slot, for the cap and for Close: one
  // closed to make room leaves it at once, one that ends takes itself off.
  // Before the io_context, since a connection may end with it.
  std::mutex mutex;
  std::list<std::weak_ptr<Session>> sessions;
  bool stopping = false;
  net::io_context io;
  tcp::acceptor acceptor;
  net::steady_timer retry;  // after a failed accept
  uint16_t port = 0;
  std::thread thread;  // runs `io`: every read, write, timer and accept
  net::thread_pool workers;
};

// One connection: reads a request (its headers, then its body, each under
// the parser's limits and the request's one deadline), answers it, and waits
// for the next.
//
// Every read, write and close of its socket is on the I/O thread, so one
// closed there (CloseNow) is closed before any of its handlers runs again:
// each of them stops at `closed_`, and a request read whole just before
// the close is dropped, never run.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // kDone: answered for the last time; only what the client still sends is
  // read, and dropped.
  enum class Phase { kIdle, kReading, kServing, kDone };

  Session(tcp::socket&& socket, HttpServer::Impl& server)
      : stream_(std::move(socket)),
        server_(server),
        buffer_(server.limits.maxHeaderBlock + server.limits.maxBody + 4096) {
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    client_ = ec ? "unknown client" : Endpoint(peer);
    if (!ec) address_ = peer.address().to_string();
    const tcp::endpoint local = stream_.socket().local_endpoint(ec);
    if (!ec) local_ = local.address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  ~Session() {
    std::lock_guard<std::mutex> lock(server_.mutex);
    if (self_) server_.sessions.erase(*self_);
  }

  // Under server.mutex: its place on the server's list, taken and given up.
  void List(std::list<std::weak_ptr<Session>>::iterator self) { self_ = self; }
  void Unlist() {
    server_.sessions.erase(*self_);
    self_.reset();
  }
  // Under server.mutex: what a full server weighs to make room.
  Phase phase() const { return phase_; }
  Clock::time_point since() const { return since_; }
  const std::string& client() const { return client_; }
  const std::string& address() const { return address_; }  // the peer's, without the port

  // On the I/O thread, for a listed connection: reads its first request.
  void Start() {
    net::post(stream_.get_executor(), [s = shared_from_this()] { s->Idle(); });
  }

  // On the I/O thread: ends the connection now.
  void CloseNow() {
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }
  // From any thread: ends the connection as soon as the I/O thread can.
  void Stop() {
    net::post(stream_.get_executor(), [s = shared_from_this()] { s->CloseNow(); });
  }

  // On the I/O thread, for a newcomer on a full server that holds no slot:
  // answered 503 and closed in this one step. What it sent already is read
  // first, since closing on unread bytes would reset the connection under
  // the answer.
  void Busy() {
    closed_ = true;
    tcp::socket& socket = stream_.socket();
    beast::error_code ec;
    socket.non_blocking(true, ec);
    char sink[4096];
    for (size_t total = 0; !ec && total < 64 * 1024;) {
      total += socket.read_some(net::buffer(sink), ec);
    }
    net::write(socket, net::buffer(BusyAnswer()), ec);  // a new socket has room for it
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

 private:
  void SetPhase(Phase p) {
    std::lock_guard<std::mutex> lock(server_.mutex);
    phase_ = p;
    since_ = Clock::now();
  }

  // Waits for the first byte of the next request with no deadline but the
  // idle time-out; the request's own deadline starts when it begins.
  void Idle() {
    SetPhase(Phase::kIdle);
    if (buffer_.size() > 0) return Read();
    stream_.expires_after(server_.limits.idleTimeout);
    stream_.async_read_some(buffer_.prepare(1024),
                            [s = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || s->closed_)
                                return;  // closed, idle too long, or stopped: nothing to answer
                              s->buffer_.commit(n);
                              s->Read();
                            });
  }

  void Read() {
    SetPhase(Phase::kReading);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.limits.maxHeaderBlock));
    parser_->body_limit(server_.limits.maxBody);
    stream_.expires_after(server_.limits.requestDeadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [s = shared_from_this()](beast::error_code ec, size_t) { s->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) return Failed(ec, true);
    const auto& req = parser_->get();
    const HttpLimits& limits = server_.limits;
    if (req.target().size() > limits.maxRequestLine) {
      return Refuse(
          414, "request target longer than " + std::to_string(limits.maxRequestLine) + " bytes");
    }
    size_t fields = 0;
    for (const auto& f : req) {
      if (++fields > limits.maxHeaders) {
        return Refuse(431, "more than " + std::to_string(limits.maxHeaders) + " header fields");
      }
      if (f.name_string().size() + f.value().size() > limits.maxHeaderField) {
        return Refuse(
            431, "a header field longer than " + std::to_string(limits.maxHeaderField) + " bytes");
      }
    }
    const auto encoding = req.find(http::field::content_encoding);
    if (encoding != req.end() && !EqualsNoCase(encoding->value(), "identity")) {
      return Refuse(415, "Content-Encoding '" + Text(encoding->value()).substr(0, 40) +
                             "' (only identity is accepted)");
    }
    const auto transfer = req.find(http::field::transfer_encoding);
    if (transfer != req.end() && !OnlyChunked(transfer->value())) {
      return Refuse(415, "Transfer-Encoding '" + Text(transfer->value()).substr(0, 40) +
                             "' (only chunked is accepted)");
    }
    request_ = MakeRequest();
    if (server_.screen) {
      if (std::optional<HttpAnswer> refusal = server_.screen(request_)) {
        refusal->close = true;  // the body, if any, is never read
        return Answer(std::move(*refusal), false);
      }
    }
    if (parser_->is_done()) return Serve();
    const auto expect = req.find(http::field::expect);
    if (expect != req.end() && EqualsNoCase(expect->value(), "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue, sizeof kContinue - 1),
                       [s = shared_from_this()](beast::error_code e, size_t) {
                         if (!e) s->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [s = shared_from_this()](beast::error_code ec, size_t) {
                       if (s->closed_) return;
                       if (ec) return s->Failed(ec, false);
                       s->request_.body = std::move(s->parser_->get().body());
                       s->Serve();
                     });
  }

  // A read that ended without a whole request.
  void Failed(beast::error_code ec, bool inHeader) {
    if (ec == beast::error::timeout) {
      server_.Refuse(client_, "no whole request within " +
                                  std::to_string(server_.limits.requestDeadline.count()) +
                                  " ms; connection closed");
      return;  // the stream is closed already: there is no one to answer
    }
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted ||
        ec == http::error::partial_message) {
      if (inHeader && ec == http::error::end_of_stream) return;  // closed between requests
      if (ec != net::error::operation_aborted) server_.Refuse(client_, "closed mid-request");
      return;
    }
    if (ec == http::error::body_limit) {
      // Before the headers are all in, only a Content-Length past the limit stops it.
      return Refuse(413, std::string(inHeader ? "a Content-Length" : "a body") +
                             " past the limit of " + std::to_string(server_.limits.maxBody) +
                             " bytes");
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      if (RequestLineTooLong()) {
        return Refuse(414, "request line longer than " +
                               std::to_string(server_.limits.maxRequestLine) + " bytes");
      }
      return Refuse(
          431, "headers longer than " + std::to_string(server_.limits.maxHeaderBlock) + " bytes");
    }
    Refuse(400, "not a valid HTTP request (" + ec.message() + ")");
  }

  // After a header limit: whether the first line alone is past its limit.
  bool RequestLineTooLong() const {
    const auto data = buffer_.cdata();
    const beast::string_view text(static_cast<const char*>(data.data()), data.size());
    const size_t end = text.find('\n');
    return (end == beast::string_view::npos ? text.size() : end) >
           server_.limits.maxRequestLine + 16;
  }

  void Refuse(int status, const std::string& reason) {
    server_.Refuse(client_, std::to_string(status) + ", " + reason);
    static const char* const kTexts[] = {"Bad request", "Request too large", "URI too long",
                                         "Content-Encoding not accepted",
                                         "Request header fields too large"};
    const char* text = kTexts[0];
    if (status == 413) text = kTexts[1];
    if (status == 414) text = kTexts[2];
    if (status == 415) text = kTexts[3];
    if (status == 431) text = kTexts[4];
    Answer({status, "text/plain; charset=utf-8", std::string(text) + ": " + reason, {}, true, {}},
           false);
  }

  HttpRequest MakeRequest() const {
    const auto& req = parser_->get();
    HttpRequest r;
    r.client = client_;
    r.localAddress = local_;
    r.method = Text(req.method_string());
    const std::string target = Text(req.target());
    const size_t mark = target.find('?');
    r.path = target.substr(0, mark);
    if (mark != std::string::npos) r.query = target.substr(mark + 1);
    auto header = [&req](http::field f) {
      const auto it = req.find(f);
      return it == req.end() ? std::string() : Text(it->value());
    };
    r.contentType = header(http::field::content_type);
    r.hasHost = req.find(http::field::host) != req.end();
    r.host = header(http::field::host);
    r.origin = header(http::field::origin);
    r.referer = header(http::field::referer);
    return r;
  }

  // A request that may wait (for the line, a file) is answered on a worker,
  // so the I/O thread goes on serving the others; one answered from memory
  // is answered at once, with no hand-over between threads.
  void Serve() {
    {
      // A request read whole once the server is stopping is not run: its
      // connection is being closed unanswered.
      std::lock_guard<std::mutex> lock(server_.mutex);
      if (server_.stopping) return;
      phase_ = Phase::kServing;
      since_ = Clock::now();
    }
    const bool keepAlive = parser_->get().keep_alive();
    if (server_.blocking && !server_.blocking(request_)) {
      return Answer(Handle(), keepAlive);
    }
    // The guard keeps the I/O thread running until the answer is handed back.
    net::post(server_.workers, [s = shared_from_this(), keepAlive,
                                work = net::make_work_guard(server_.io)]() mutable {
      HttpAnswer answer = s->Handle();
      net::post(s->stream_.get_executor(), [s, keepAlive, answer = std::move(answer)]() mutable {
        s->Answer(std::move(answer), keepAlive);
      });
      work.reset();
    });
  }

  HttpAnswer Handle() {
    try {
      return server_.handler(request_);
    } catch (const std::exception&) {
      server_.Refuse(client_, "internal failure serving " + request_.path.substr(0, 100));
      return {500, "text/plain; charset=utf-8", "Internal server error", {}, true, {}};
    }
  }

  void Answer(HttpAnswer answer, bool keepAlive) {
    SetPhase(Phase::kServing);
    const bool head =
        parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(answer.status));
    if (!answer.contentType.empty()) {
      response_.set(http::field::content_type, answer.contentType);
    }
    if (!answer.location.empty()) response_.set(http::field::location, answer.location);
    if (!answer.disposition.empty()) {
      response_.set(http::field::content_disposition, answer.disposition);
    }
    response_.body() = std::move(answer.body);
    close_ = answer.close || !keepAlive;
    {
      std::lock_guard<std::mutex> lock(server_.mutex);
      if (server_.stopping) close_ = true;
    }
    response_.keep_alive(!close_);
    response_.prepare_payload();
    if (head) response_.body().clear();  // the length stays that of the GET
    stream_.expires_after(server_.limits.writeTimeout);
    http::async_write(stream_, response_,
                      [s = shared_from_this()](beast::error_code ec, size_t) { s->Written(ec); });
  }

  void Written(beast::error_code ec) {
    if (ec || closed_) return;
    if (close_) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return Drain(0);
    }
    {
      // Kept open by an answer written before the server began to stop.
      std::lock_guard<std::mutex> lock(server_.mutex);
      if (server_.stopping) close_ = true;
    }
    if (close_) return CloseNow();
    parser_.reset();
    Idle();
  }

  // After the answer to a refused request: what the client still sends is
  // read and dropped for a moment, since closing on unread bytes would
  // reset the connection and could lose the answer on its way.
  void Drain(size_t total) {
    if (total == 0) SetPhase(Phase::kDone);  // the first to go when the server is full
    buffer_.clear();
    stream_.expires_after(std::chrono::seconds(1));
    stream_.async_read_some(buffer_.prepare(4096),
                            [s = shared_from_this(), total](beast::error_code ec, size_t n) {
                              if (ec || total + n > 64 * 1024)
                                return;  // the session ends, closing the socket
                              s->Drain(total + n);
                            });
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  HttpRequest request_;
  std::string client_;
  std::string address_;
  std::string local_;
  bool close_ = false;
  bool closed_ = false;  // on the I/O thread: by CloseNow or Busy
  // Guarded by server_.mutex.
  std::optional<std::list<std::weak_ptr<Session>>::iterator> self_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point since_ = Clock::now();
};

void HttpServer::Impl::Accept() {
  acceptor.async_accept(net::make_strand(io),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                          if (ec == net::error::operation_aborted || !self->acceptor.is_open())
                            return;
                          if (!ec) {
                            self->Admit(std::move(socket));
                            return self->Accept();
                          }
                          // Out of descriptors and the like: wait a little rather than
                          // spin, on a timer, so the connections open go on being served.
                          self->retry.expires_after(std::chrono::milliseconds(50));
                          self->retry.async_wait([self](beast::error_code) { self->Accept(); });
                        });
}

// A connection already answered for the last time goes first. Else, of
// those not being answered, one of the address that holds the most slots,
// the one that has waited longest for its next request to begin (idle) or
// to end (a slow sender): a flood from one address closes its own
// connections, never those of a client with fewer, and a client polling
// every second or so is never the one while a flood holds the other slots.
// None when that address holds no more than the newcomer's already.
std::shared_ptr<Session> HttpServer::Impl::Victim(const std::vector<std::shared_ptr<Session>>& open,
                                                  const std::map<std::string, size_t>& share,
                                                  const std::string& from) const {
  auto held = [&share](const std::string& address) {
    const auto it = share.find(address);
    return it == share.end() ? size_t{0} : it->second;
  };
  std::shared_ptr<Session> pick;
  for (const auto& s : open) {
    if (s->phase() == Session::Phase::kServing) continue;
    if (!pick) {
      pick = s;
      continue;
    }
    const bool done = s->phase() == Session::Phase::kDone;
    const bool pickDone = pick->phase() == Session::Phase::kDone;
    if (done != pickDone) {
      if (done) pick = s;
      continue;
    }
    const size_t mine = held(s->address()), theirs = held(pick->address());
    if (mine > theirs || (mine == theirs && s->since() < pick->since())) pick = s;
  }
  if (pick && pick->phase() != Session::Phase::kDone && pick->address() != from &&
      held(pick->address()) <= held(from)) {
    return nullptr;
  }
  return pick;
}

void HttpServer::Impl::Admit(tcp::socket socket) {
  auto session = std::make_shared<Session>(std::move(socket), *this);
  // Owners taken under the lock are let go after it: the last owner of a
  // connection that ended meanwhile takes it off the list.
  std::vector<std::shared_ptr<Session>> open;
  std::shared_ptr<Session> evict;
  Session::Phase evictPhase{};
  Clock::duration waited{};
  size_t evictShare = 0, newcomerShare = 0;
  bool admitted = true, anyFree = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return;
    std::map<std::string, size_t> share;
    for (const auto& weak : sessions) {
      std::shared_ptr<Session> s = weak.lock();
      if (!s) continue;
      ++share[s->address()];
      open.push_back(std::move(s));
    }
    if (open.size() >= limits.maxConnections) {
      evict = Victim(open, share, session->address());
      newcomerShare = share[session->address()];
      if (evict) {
        // It leaves the count now, so no later newcomer weighs it again.
        evictPhase = evict->phase();
        waited = Clock::now() - evict->since();
        evictShare = share[evict->address()];
        evict->Unlist();
      } else {
        admitted = false;
        anyFree = std::any_of(open.begin(), open.end(),
                              [](const auto& s) { return s->phase() != Session::Phase::kServing; });
      }
    }
    if (admitted) session->List(sessions.insert(sessions.end(), session));
  }
  const std::string full = "connection limit of " + std::to_string(limits.maxConnections);
  if (!admitted) {
    Refuse(session->client(),
           !anyFree ? full + " reached, every connection being answered; 503"
                    : full + " reached, " + std::to_string(newcomerShare) +
                          " of them this address's, and no address with more has one to "
                          "spare; 503");
    return session->Busy();
  }
  if (evict) {
    if (evictPhase != Session::Phase::kDone) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
      Refuse(evict->client(),
             full + " reached; closed this connection, " +
                 (evictPhase == Session::Phase::kIdle ? "idle for " : "sending its request for ") +
                 std::to_string(ms) + " ms, the longest of the " + std::to_string(evictShare) +
                 " from its address, to serve a new one");
    }
    evict->CloseNow();  // the socket is closed before the newcomer is read
  }
  session->Start();
}

HttpServer::HttpServer(HttpLimits limits, Screen screen, Handler handler, Blocking blocking,
                       Refused refused)
    : impl_(std::make_shared<Impl>(limits, std::move(screen), std::move(handler),
                                   std::move(blocking), std::move(refused))) {}

HttpServer::~HttpServer() {
  Close();
}

bool HttpServer::Open(const std::string& host, uint16_t port, int* cause) {
  Impl& d = *impl_;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  *cause = EADDRNOTAVAIL;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  for (addrinfo* a = found; a != nullptr && !d.acceptor.is_open(); a = a->ai_next) {
    tcp::endpoint e;
    if (a->ai_addrlen > e.capacity()) continue;
    std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    e.resize(a->ai_addrlen);
    beast::error_code ec;
    d.acceptor.open(e.protocol(), ec);
    if (!ec) PrepareListenSocket(d.acceptor, ec);
    if (!ec) d.acceptor.bind(e, ec);
    // As deep as the system allows: a flood that keeps connections waiting to be
    // accepted must not fill the queue, or another client's connect is dropped.
    if (!ec) d.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      // As errno values: Winsock's own codes for these differ.
      if (ec == net::error::address_in_use) {
        *cause = EADDRINUSE;
      } else if (ec == net::error::access_denied) {
        *cause = EACCES;
      } else {
        *cause = ec.value();
      }
      beast::error_code ignored;
      d.acceptor.close(ignored);
    }
  }
  freeaddrinfo(found);
  if (!d.acceptor.is_open()) return false;
  beast::error_code ec;
  d.port = d.acceptor.local_endpoint(ec).port();
  return true;
}

uint16_t HttpServer::Port() const {
  return impl_->port;
}

void HttpServer::Start() {
  Impl& d = *impl_;
  net::post(d.acceptor.get_executor(), [self = impl_] { self->Accept(); });
  d.thread = std::thread([&d] { d.io.run(); });
}

void HttpServer::Close() {
  Impl& d = *impl_;
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.stopping) return;
    d.stopping = true;
    // A request being served is answered (and its connection then closed);
    // every other connection is closed with nothing run for it.
    for (const auto& weak : d.sessions) {
      auto s = weak.lock();
      if (s && s->phase() != Session::Phase::kServing) open.push_back(std::move(s));
    }
  }
  net::post(d.acceptor.get_executor(), [self = impl_] {
    beast::error_code ignored;
    self->acceptor.close(ignored);
    self->retry.cancel();
  });
  for (const auto& s : open) s->Stop();
  open.clear();
  // The I/O thread runs until the last connection has ended: a request being
  // served finishes and its answer is written first.
  if (d.thread.joinable()) {
    d.thread.join();
  } else {
    d.io.run();
  }
  d.workers.join();
}

}  // namespace alpaca
