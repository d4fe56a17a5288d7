// The Alpaca server's HTTP layer against a fake focuser, over raw sockets:
// every limit answers its status and closes, a request has one deadline, an
// idle connection times out, a full server still serves a new client, a
// flood from one address costs another address nothing and never holds more
// sockets than the cap, a request read on an evicted connection is not run,
// a Host that is not this machine is refused, and every refusal leaves one
// log line with the client's address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alpaca/host_check.h"
#include "alpaca/http_server.h"
#include "alpaca/log.h"
#include "alpaca/server.h"
#include "tests/alpaca/alpaca_test_support.h"
#include "tests/alpaca/fake_focuser.h"

namespace alpaca_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A raw connection to the server under test, from `from` (an address of
// 127.0.0.0/8) when given.
class Raw {
 public:
  // Connects before returning, and a failed bind or connect shows only as connected() being false.
  // A bind that fails returns before the connect, so a test never goes on from the wrong source
  // address by mistake.
  explicit Raw(int port, const char* from = nullptr)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, from, &source.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Raw() { close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice. Tests that keep
  // many connections hold them through unique_ptr.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed its side (or reset the connection).
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test process. send may take only part of the bytes, hence the loop.
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // What arrives until the server closes or `ms` pass; `closed` says which.
  std::string Read(int ms, bool* closed = nullptr, const std::string& until = "") {
    std::string got;
    const Clock::time_point end = Clock::now() + milliseconds(ms);
    bool ended = false;
    // With an empty `until` only the close or the time ends the loop. With a marker it ends as
    // soon as the marker is in `got`; bytes that came in the same recv after the marker are
    // returned too, so the next Read won't see them.
    while (until.empty() || got.find(until) == std::string::npos) {
      // Counted anew on each pass, so `ms` bounds the whole call and not each wait. Less than a
      // whole millisecond rounds down to 0 and ends the loop.
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // 0 is an orderly close and a negative result an error such as a reset; both count as closed
      // by the server.
      if (n <= 0) {
        ended = true;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    // Stays false when the time ran out or the marker was found, even if the server closes a
    // moment later.
    if (closed != nullptr) *closed = ended;
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

const std::string kHost = "Host: 127.0.0.1\r\n";

// The sockets this process holds on the server's side of connections to
// 127.0.0.1:`port` (the listener and connections not yet accepted left out;
// a client bound to 127.0.0.2 may have that port too).
size_t ServerSockets(int port) {
  char server[16];
  std::snprintf(server, sizeof server, "0100007F:%04X", static_cast<unsigned>(port));
  std::set<std::string> inodes;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, probes, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> probes >>
        inode;
    // The server's end has its address in the local column; the client's end of the same
    // connection has it in the remote column and is skipped. Entries that no descriptor holds have
    // inode 0, which matches nothing below.
    if (local == server && state != "0A") inodes.insert(inode);  // 0A: listening
  }
  size_t held = 0;
  // Test and server share one process, so its descriptors show which of those connections are
  // really held. A link reads "socket:[12345]": 8 characters before the inode and 1 after it, so
  // 14 - 9 = 5 digits are taken.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed by another thread between the listing and this read; the error
    // code lets it be passed over instead of throwing.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0 &&
        inodes.count(target.substr(8, target.size() - 9)) > 0) {
      ++held;
    }
  }
  return held;
}

// Each line in `headers` must bring its own CRLF; the last CRLF here is the blank line that ends
// the header block. Passing `headers` replaces the default Host line, so a caller that still needs
// it adds kHost.
std::string Get(const std::string& path, const std::string& headers = kHost) {
  return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
}

// An Alpaca server over a fake focuser, with limits small enough to be reached in a test: 4
// connections, 400 ms for a request, 300 ms idle. Its log lines are collected in log_, which the
// tests read through Warnings and Log while the server runs.
class AlpacaHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    alpaca::ServerOptions options;
    options.bind = "127.0.0.1";
    options.httpPort = 0;
    options.maxConnections = 4;
    options.limits.requestDeadline = milliseconds(400);
    options.limits.idleTimeout = milliseconds(300);
    options.limits.workers = 2;
    // These two names, beside the loopback ones, are what NamesOfThisMachineAreServed expects to
    // be accepted.
    options.hostName = "observatory";
    options.allowHosts = {"scope.example.org"};
    {
      std::lock_guard<std::mutex> lock(fake_.mutex);
      fake_.connected = true;
    }
    // The server calls this from its own threads while the test reads log_, so both sides take
    // logMutex_.
    server_ = std::make_unique<alpaca::AlpacaServer>(
        fake_, options, [this](alpaca::LogLevel level, const std::string& text) {
          std::lock_guard<std::mutex> lock(logMutex_);
          log_.push_back({level, text});
        });
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    port_ = server_->HttpPort();
  }

  // Members are destroyed in reverse order, so log_ and logMutex_ would go while the server could
  // still write a line; resetting the server here stops that.
  void TearDown() override { server_.reset(); }  // before the log it writes to

  // Warnings logged so far that contain `part`.
  size_t Warnings(const std::string& part) {
    std::lock_guard<std::mutex> lock(logMutex_);
    size_t n = 0;
    for (const auto& line : log_) {
      // The comparison adds 0 or 1. Counts run from the start of the test, so a test that logs the
      // same text twice compares against an earlier count.
      n += line.first == alpaca::LogLevel::kWarning && line.second.find(part) != std::string::npos;
    }
    return n;
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    std::string all;
    for (const auto& line : log_) all += line.second + "\n";
    return all;
  }

  FakeFocuser fake_;
  std::unique_ptr<alpaca::AlpacaServer> server_;
  int port_ = 0;
  std::mutex logMutex_;
  std::vector<std::pair<alpaca::LogLevel, std::string>> log_;
};

// Each case goes past one limit and keeps within the others, on its own connection because a
// refusal closes it. The status, the close and exactly one warning are checked for each, and at
// the end that nothing reached the focuser.
TEST_F(AlpacaHttp, EachLimitIsAnsweredWithItsStatusAndLogged) {
  std::string manyHeaders, longHeaders;
  // With Host that makes 102 fields, over the limit of 100, but only about 1 KB, well within the
  // 8192 bytes for the block.
  for (int i = 0; i < 101; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
  // About 158 bytes a field, so 60 of them come to some 9470 bytes: over 8192 for the block, with
  // each field under 4096 and their number under 100.
  for (int i = 0; i < 60; ++i)
    longHeaders += "X-" + std::to_string(i) + ": " + std::string(150, 'v') + "\r\n";
  std::string chunks;
  // 3e8 is hexadecimal for 1000, so the 17th chunk brings the body to 17000 bytes, past 16384,
  // although no chunk is large by itself.
  for (int i = 0; i < 20; ++i) chunks += "3e8\r\n" + std::string(1000, 'x') + "\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string move = "PUT /api/v1/focuser/0/move HTTP/1.1\r\n" + kHost + form;
  struct Case {
    const char* what;
    std::string bytes;
    const char* status;
    const char* logged;
  };
  // Some of these requests are never sent whole: the Content-Length of 20000 has no body behind
  // it, and the chunk announced as 7fffffff bytes brings only 1000. They must be refused on the
  // announced size, without waiting for the rest. The settings form has an Origin that agrees with
  // its Host, so the Host check alone has to refuse it.
  const Case cases[] = {
      {"a long target", Get("/api/v1/focuser/0/position?" + std::string(5000, 'a')), "414",
       "target longer than 4096"},
      {"a request line past the header block", Get("/" + std::string(10000, 'a')), "414",
       "request line longer"},
      {"101 header fields", Get("/management/apiversions", kHost + manyHeaders), "431",
       "more than 100 header fields"},
      {"one long header",
       Get("/management/apiversions", kHost + "X-Long: " + std::string(5000, 'v') + "\r\n"), "431",
       "a header field longer than 4096"},
      {"a long header block", Get("/management/apiversions", kHost + longHeaders), "431",
       "headers longer than 8192"},
      {"a Content-Length past the limit", move + "Content-Length: 20000\r\n\r\n", "413",
       "a Content-Length past the limit of 16384"},
      {"a chunked body past the limit",
       move + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", "413",
       "a body past the limit of 16384 bytes"},
      {"a huge chunk",
       move + "Transfer-Encoding: chunked\r\n\r\n7fffffff\r\n" + std::string(1000, 'x'), "413",
       "a body past the limit of 16384 bytes"},
      {"a gzip body", move + "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n", "415",
       "Content-Encoding 'gzip'"},
      {"a brotli body", move + "Content-Encoding: br\r\nContent-Length: 20\r\n\r\n", "415",
       "Content-Encoding 'br'"},
      {"a compressed transfer coding", move + "Transfer-Encoding: gzip, chunked\r\n\r\n", "415",
       "Transfer-Encoding 'gzip, chunked'"},
      {"not HTTP", "\x01\x02 not http\r\n\r\n", "400", "not a valid HTTP request"},
      {"another site's Host on the API",
       Get("/api/v1/focuser/0/position", "Host: evil.example:11111\r\n"), "403",
       "Host 'evil.example:11111'"},
      {"another site's Host on the management API",
       Get("/management/v1/description", "Host: rebind.example\r\n"), "403",
       "Host 'rebind.example'"},
      {"another site's Host on the setup page", Get("/setup", "Host: 192.0.2.7\r\n"), "403",
       "Host '192.0.2.7'"},
      {"another site's Host on a settings form",
       "POST /setup/v1/focuser/0/setup HTTP/1.1\r\nHost: evil.example\r\nOrigin: "
       "http://evil.example\r\n" +
           form + "Content-Length: 44\r\n\r\ndevice=&model=1&probe=1&profile=1&x=12345678",
       "403", "Host 'evil.example'"},
  };
  for (const Case& c : cases) {
    // Taken before each case because two of them, the chunked body and the huge chunk, log the
    // same text.
    const size_t before = Warnings(c.logged);
    Raw raw(port_);
    ASSERT_TRUE(raw.connected());
    // The result is not checked: the server may answer and close before it has taken all the
    // bytes.
    raw.Send(c.bytes);
    bool closed = false;
    const std::string got = raw.Read(3000, &closed);
    // rfind from position 0 finds only a match at the very start, so this asks whether the answer
    // begins with that status line.
    EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.what << ": " << got;
    EXPECT_NE(got.find("Content-Type: text/plain"), std::string::npos) << c.what;
    EXPECT_TRUE(closed) << c.what << ": the connection is closed after a refusal";
    EXPECT_EQ(Warnings(c.logged), before + 1) << c.what << ": logged once\n" << Log();
  }
  // The 16 cases stay below the 20 warnings that are let through at once. With more than 20 cases,
  // some lines could be held back and this count would fall short.
  EXPECT_EQ(Warnings("127.0.0.1:"), std::size(cases)) << "each line names the client\n" << Log();
  EXPECT_EQ(fake_.moves, 0);
  EXPECT_EQ(fake_.Settings(), DriverSettings{}) << "the foreign form changed nothing";
}

// Thirty failing calls over one kept-alive connection: every one is answered with its error, 1031
// or 0x407, while only the first 20 are logged. The exact count holds as long as the calls take
// less than a second, since after that another line is let through.
TEST_F(AlpacaHttp, AFloodOfFailingCallsLeavesABoundedLog) {
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.connected = false;
  }
  Raw raw(port_);
  for (int i = 0; i < 30; ++i) {
    raw.Send(Get("/api/v1/focuser/0/position"));
    EXPECT_NE(raw.Read(1000, nullptr, "}").find("\"ErrorNumber\":1031"), std::string::npos);
  }
  EXPECT_EQ(Warnings("error 0x407"), 20u) << "a burst of 20, then one a second\n" << Log();
}

// The position read is parked inside the fake's callback until `release`. Meanwhile three other
// members, each over a new connection, must be answered within a second; then the parked read must
// finish with its value.
TEST(AlpacaHttpThreads, APositionThatAsksTheLineHoldsUpNoPoller) {
  FakeFocuser fake;
  fake.connected = true;
  fake.positionRead = false;
  std::mutex m;
  // These are declared before the server and so outlive it, as the callback uses them on the
  // server's thread.
  std::condition_variable changed;
  bool asking = false, release = false;
  fake.onPosition = [&] {
    std::unique_lock<std::mutex> lock(m);
    asking = true;
    changed.notify_all();
    // The wait lets go of `m`, which the test thread needs to see `asking` and to set `release`.
    changed.wait(lock, [&] { return release; });
  };
  alpaca::ServerOptions options;
  options.bind = "127.0.0.1";
  options.httpPort = 0;
  alpaca::AlpacaServer server(fake, options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  Raw slow(server.HttpPort());
  slow.Send(Get("/api/v1/focuser/0/position"));
  {
    std::unique_lock<std::mutex> lock(m);
    // The pollers prove nothing unless the position read is already parked, so the test waits for
    // the callback to say so.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return asking; }));
  }
  for (const char* member : {"ismoving", "connected", "devicestate"}) {
    Raw poller(server.HttpPort());
    poller.Send(Get(std::string("/api/v1/focuser/0/") + member));
    EXPECT_NE(poller.Read(1000, nullptr, "}").find("\"ErrorNumber\":0"), std::string::npos)
        << member << " is answered while a position read waits";
  }
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  changed.notify_all();
  EXPECT_NE(slow.Read(2000, nullptr, "}").find("\"Value\":1200"), std::string::npos);
}

TEST_F(AlpacaHttp, NamesOfThisMachineAreServed) {
  const char* const hosts[] = {
      "127.0.0.1",   "127.0.0.1:11111",         "localhost",         "LOCALHOST:80", "[::1]:11111",
      "observatory", "observatory.local:11111", "Scope.Example.Org", "127.8.9.10"};
  for (const char* host : hosts) {
    Raw raw(port_);
    // Connection: close makes the server end the connection after its answer, so Read returns then
    // and does not wait out its 2 seconds.
    raw.Send(
        Get("/management/apiversions", std::string("Host: ") + host + "\r\nConnection: close\r\n"));
    EXPECT_EQ(raw.Read(2000).rfind("HTTP/1.1 200", 0), 0u) << host;
  }
  Raw old(port_);
  // HTTP/1.0 does not require a Host field, so its absence must not count as a foreign host.
  old.Send("GET /management/apiversions HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read(2000).rfind("HTTP/1.1 200", 0), 0u) << "no Host at all (HTTP/1.0)";
}

TEST_F(AlpacaHttp, AMillionHeadersAreCutShort) {
  Raw raw(port_);
  raw.Send("GET /management/apiversions HTTP/1.1\r\n" + kHost);
  std::string block;
  // Each field is 8 bytes, so a block is 80,000 bytes and all 100 blocks would be 8 MB. The socket
  // buffers take some of that before a send fails, which is why the test only asks that fewer than
  // 100 went out.
  for (int i = 0; i < 10000; ++i) block += "X-A: b\r\n";  // 80 KB: 100 of them are a million
  int sent = 0;
  while (sent < 100 && raw.Send(block)) ++sent;
  // The answer has to be readable although the client was still sending when the server stopped. A
  // connection closed with unread input is reset, and a reset may cost the client an answer it has
  // not read yet.
  const std::string got = raw.Read(3000);
  EXPECT_LT(sent, 100) << "the server stopped reading long before the end";
  EXPECT_EQ(got.rfind("HTTP/1.1 431", 0), 0u) << got;
}

// Without Content-Length or Transfer-Encoding a request has no body, so the move is answered as
// lacking its parameter. "Position=5" is then taken as the start of a next request, which never
// completes, and the 400 ms deadline closes the connection.
TEST_F(AlpacaHttp, ABodyWithoutLengthIsNone) {
  Raw raw(port_);
  raw.Send("PUT /api/v1/focuser/0/move HTTP/1.1\r\n" + kHost +
           "Content-Type: application/x-www-form-urlencoded\r\n\r\nPosition=5");
  bool closed = false;
  const std::string got = raw.Read(3000, &closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
  EXPECT_NE(got.find("Missing parameter Position"), std::string::npos) << got;
  EXPECT_TRUE(closed) << "the bytes after it never made a request before the deadline";
  EXPECT_EQ(fake_.moves, 0);
}

TEST_F(AlpacaHttp, ContinueHeadAndKeepAlive) {
  Raw raw(port_);
  raw.Send("PUT /api/v1/focuser/0/move HTTP/1.1\r\n" + kHost +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n"
           "Expect: 100-continue\r\n\r\n");
  // Compared for equality, so the interim answer must come alone, before any of the body is sent.
  // The body that follows, "Position=4321", is the 13 bytes announced.
  EXPECT_EQ(raw.Read(2000, nullptr, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  raw.Send("Position=4321");
  // Reads to the end of the JSON so that nothing of this answer is left to be mistaken for part of
  // the next one.
  const std::string moved = raw.Read(2000, nullptr, "\"ErrorMessage\":\"\"}");
  EXPECT_EQ(moved.rfind("HTTP/1.1 200", 0), 0u) << moved;
  EXPECT_EQ(fake_.lastMove, 4321);

  raw.Send("HEAD /api/v1/focuser/0/position HTTP/1.1\r\n" + kHost + "\r\n");
  // No marker here: the full half second is given for a wrongly sent body to show up. That is
  // longer than the idle time-out of 300 ms, so the connection can't be counted on for another
  // request afterwards.
  const std::string head = raw.Read(500);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << "no body after a HEAD";

  std::string debug;
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    for (const auto& line : log_) {
      if (line.first == alpaca::LogLevel::kDebug) debug += line.second + "\n";
    }
  }
  EXPECT_NE(debug.find("127.0.0.1:"), std::string::npos) << debug;
  EXPECT_NE(debug.find(": PUT /api/v1/focuser/0/move -> 200"), std::string::npos) << debug;
}

// A byte every 50 ms never lets the connection go idle for 300 ms, so a timer started anew by each
// read would never fire. Only a deadline counted from the start of the request ends it.
TEST_F(AlpacaHttp, ARequestHasOneDeadlineAndIdleConnectionsTimeOut) {
  Raw trickle(port_);
  const Clock::time_point start = Clock::now();
  bool open = trickle.Send("GET /management/apiversions HTTP/1.1\r\n");
  for (int i = 0; open && i < 100; ++i) {  // a byte every 50 ms: each read is quick
    std::this_thread::sleep_for(milliseconds(50));
    bool closed = false;
    // Looks for the close before sending, because the first send after the other side has closed
    // can still succeed.
    trickle.Read(1, &closed);
    open = !closed && trickle.Send("X");
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  EXPECT_FALSE(open) << "the trickle was cut off";
  // Over 300 ms shows that the idle time-out did not cut it off; the upper bound below is well
  // short of the 5 seconds all 100 bytes would take.
  EXPECT_GE(took, 350);
  EXPECT_LT(took, 3000) << "at the request's deadline of 400 ms";
  EXPECT_EQ(Warnings("no whole request within 400 ms"), 1u) << Log();

  Raw idle(port_);
  bool closed = false;
  // Nothing was ever sent on this connection, so it ends by the idle time-out and leaves the
  // warning count at 1.
  idle.Read(3000, &closed);
  EXPECT_TRUE(closed) << "an idle connection is closed after its time-out";
  EXPECT_EQ(Warnings("no whole request"), 1u) << "an idle close is not a refusal\n" << Log();
}

TEST_F(AlpacaHttp, AFullServerMakesRoomForANewClient) {
  // Every slot held by idle connections: the oldest gives way.
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Raw>(port_));
    // Spaces the connections out so that it is certain which has been idle the longest. All four
    // together take about 80 ms, still far from the idle time-out that would free a slot by
    // itself.
    std::this_thread::sleep_for(milliseconds(20));
  }
  {
    Raw client(port_);
    client.Send(Get("/management/apiversions"));
    EXPECT_EQ(client.Read(1000, nullptr, "]").rfind("HTTP/1.1 200", 0), 0u);
  }
  bool closed = false;
  held[0]->Read(500, &closed);
  EXPECT_TRUE(closed) << "the connection idle the longest was closed";
  // A short wait on purpose: this connection soon reaches its own idle time-out, and that close
  // would look like a second eviction.
  held[1]->Read(50, &closed);
  EXPECT_FALSE(closed) << "only that one";
  EXPECT_EQ(Warnings("connection limit of 4 reached"), 1u) << Log();

  // Three slow senders and a poller between two requests: a sender gives way.
  held.clear();
  // Gives the server time to notice that the earlier connections have closed, so the next part
  // starts with free slots.
  std::this_thread::sleep_for(milliseconds(100));
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Raw>(port_));
    held.back()->Send("GET /management/apiversions HTTP/1.1\r\n");  // and never more
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Takes the fourth slot and is idle after its answer, while the three others have a request
  // begun and not finished. The next client must push out one of those senders.
  Raw poller(port_);
  poller.Send(Get("/management/apiversions"));
  EXPECT_EQ(poller.Read(1000, nullptr, "]").rfind("HTTP/1.1 200", 0), 0u);
  Raw client(port_);
  client.Send(Get("/management/apiversions"));
  EXPECT_EQ(client.Read(1000, nullptr, "]").rfind("HTTP/1.1 200", 0), 0u)
      << "served although every slot was taken";
  held[0]->Read(500, &closed);
  EXPECT_TRUE(closed) << "the slowest sender gave way";
  // The text tells an eviction from a close at the request's deadline, which logs "no whole
  // request" instead.
  EXPECT_EQ(Warnings("sending its request for "), 1u) << Log();
  poller.Send(Get("/management/apiversions"));
  EXPECT_EQ(poller.Read(1000, nullptr, "]").rfind("HTTP/1.1 200", 0), 0u)
      << "the poller kept its connection";
}

// With more workers than connections, it is the two connection slots that run out. Both are in the
// middle of an answer, so neither can be evicted, and the third client has to be turned away.
TEST(AlpacaHttpServer, EveryConnectionBeingAnsweredMeans503AtOnce) {
  alpaca::HttpLimits limits;
  limits.maxConnections = 2;
  limits.workers = 4;
  std::mutex m;
  std::condition_variable changed;
  bool release = false;
  int serving = 0;
  std::vector<std::string> refused;
  alpaca::HttpServer server(
      limits, nullptr,
      [&](const alpaca::HttpRequest& r) {
        if (r.path == "/quick")
          return alpaca::HttpAnswer{200, "text/plain", "quick", {}, false, {}};
        std::unique_lock<std::mutex> lock(m);
        ++serving;
        changed.notify_all();
        // Letting go of `m` while waiting allows the second slow request in, and lets the refusal
        // callback, which takes the same mutex, run on the server's thread.
        changed.wait(lock, [&] { return release; });
        return alpaca::HttpAnswer{200, "text/plain", "done", {}, false, {}};
      },
      nullptr,
      [&](const std::string& client, const std::string& reason) {
        std::lock_guard<std::mutex> lock(m);
        refused.push_back(client + ": " + reason);
      });
  int cause = 0;
  ASSERT_TRUE(server.Open("127.0.0.1", 0, &cause)) << cause;
  server.Start();
  Raw a(server.Port()), b(server.Port());
  a.Send(Get("/slow"));
  b.Send(Get("/slow"));
  {
    std::unique_lock<std::mutex> lock(m);
    // Both requests must be inside the handler first; a connection not yet being answered could be
    // evicted to make room, and there would be no 503.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return serving == 2; }));
  }
  Raw c(server.Port());
  c.Send(Get("/quick"));
  const Clock::time_point asked = Clock::now();
  bool closed = false;
  const std::string got = c.Read(2000, &closed);
  // Read ends when the server closes, so this is the time to the refusal and the close together.
  // The slow requests are still held at this point.
  EXPECT_LT(Clock::now() - asked, milliseconds(1000)) << "at once, not after the others";
  EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
  EXPECT_TRUE(closed);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("127.0.0.1:"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("every connection being answered; 503"), std::string::npos)
        << refused[0];
  }
  changed.notify_all();
  // The refusal must not have harmed the two held requests: once released, both get their normal
  // answers.
  EXPECT_EQ(a.Read(2000, nullptr, "done").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(b.Read(2000, nullptr, "done").rfind("HTTP/1.1 200", 0), 0u);
  server.Close();
}

// The predicate passed after the handler marks "/slow" as a request that may wait, and the handler
// parks it. Requests that are not marked must still be answered meanwhile, each here on a new
// connection.
TEST(AlpacaHttpServer, ARequestThatWaitsHoldsUpNoOther) {
  std::mutex m;
  std::condition_variable changed;
  bool release = false;
  bool waiting = false;
  alpaca::HttpServer server(
      alpaca::HttpLimits{}, nullptr,
      [&](const alpaca::HttpRequest& r) {
        if (r.path == "/slow") {
          std::unique_lock<std::mutex> lock(m);
          waiting = true;
          changed.notify_all();
          changed.wait(lock, [&] { return release; });
        }
        // The path is the body, which gives Read a marker that shows the answer belongs to the
        // request sent.
        return alpaca::HttpAnswer{200, "text/plain", r.path, {}, false, {}};
      },
      [](const alpaca::HttpRequest& r) { return r.path == "/slow"; }, nullptr);
  int cause = 0;
  ASSERT_TRUE(server.Open("127.0.0.1", 0, &cause)) << cause;
  server.Start();
  Raw slow(server.Port());
  slow.Send(Get("/slow"));
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return waiting; }));
  }
  for (int i = 0; i < 3; ++i) {
    Raw quick(server.Port());
    quick.Send(Get("/quick"));
    EXPECT_EQ(quick.Read(1000, nullptr, "/quick").rfind("HTTP/1.1 200", 0), 0u)
        << "answered while another request waits";
  }
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(slow.Read(2000, nullptr, "/slow").rfind("HTTP/1.1 200", 0), 0u);
  server.Close();
}

// An HTTP server of a few slots whose requests are answered on the I/O
// thread but "/wait", on a worker: "/stall" holds the I/O thread and
// "/wait" its worker until Release, "/move" counts its runs.
class AlpacaHttpAdmission : public ::testing::Test {
 protected:
  // Called by each test itself, since the number of slots differs between them. Port 0 lets the
  // system choose a free port, which port_ then holds.
  void Start(size_t cap) {
    alpaca::HttpLimits limits;
    limits.maxConnections = cap;
    server_ = std::make_unique<alpaca::HttpServer>(
        limits, nullptr,
        [this](const alpaca::HttpRequest& r) {
          std::unique_lock<std::mutex> lock(mutex_);
          if (r.path == "/stall" || r.path == "/wait") {
            // Set before waiting, so WaitForStall returns only once the thread is really held.
            // released_ is never set back, so after Release later requests for these paths pass
            // straight through.
            stalled_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
          }
          if (r.path == "/move") ++moves_;
          return alpaca::HttpAnswer{200, "text/plain", "done " + r.path, {}, false, {}};
        },
        [](const alpaca::HttpRequest& r) { return r.path == "/wait"; },
        [this](const std::string& client, const std::string& reason) {
          std::lock_guard<std::mutex> lock(mutex_);
          refused_ += client + ": " + reason + "\n";
        });
    int cause = 0;
    ASSERT_TRUE(server_->Open("127.0.0.1", 0, &cause)) << cause;
    server_->Start();
    port_ = server_->Port();
  }
  void TearDown() override {
    // Frees a parked handler before the server is destroyed, also when the test ended early on a
    // failed ASSERT.
    Release();
    server_.reset();
  }

  // Whether `raw` is answered `path` on its connection, which stays open.
  static bool Served(Raw& raw, const std::string& path) {
    // The marker includes the path, so an answer to some other request does not count. `closed`
    // stays false when the marker is found, and true if the server closed first.
    bool closed = false;
    return raw.Send(Get(path)) &&
           raw.Read(5000, &closed, "done " + path).rfind("HTTP/1.1 200", 0) == 0 && !closed;
  }
  void WaitForStall() {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [this] { return stalled_; }));
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::string Refused() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }

  std::unique_ptr<alpaca::HttpServer> server_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false, released_ = false;
  int moves_ = 0;
  std::string refused_;
};

// In each round the poller has been idle longer than any other connection when 12 new ones arrive
// at 8 slots, so evicting simply the oldest would hit it. It must keep its connection through all
// four rounds, with every refusal naming the flooding address.
TEST_F(AlpacaHttpAdmission, AFloodFromOneAddressCostsAPollerAtAnotherNothing) {
  Start(8);
  Raw poller(port_);
  ASSERT_TRUE(Served(poller, "/poll"));
  std::vector<std::unique_ptr<Raw>> flood;
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(milliseconds(500));  // the poller waits, idle, the longest
    for (int i = 0; i < 12; ++i) flood.push_back(std::make_unique<Raw>(port_, "127.0.0.2"));
    // Admitted in order: once the last is answered, every one before it was weighed.
    ASSERT_TRUE(Served(*flood.back(), "/flood")) << "round " << round;
    EXPECT_TRUE(Served(poller, "/poll"))
        << "round " << round << ": the poller kept its connection\n"
        << Refused();
  }
  const std::string refused = Refused();
  EXPECT_NE(refused.find("127.0.0.2:"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("127.0.0.1:"), std::string::npos) << refused;
  // A flood connection still being weighed may be on top for that instant.
  EXPECT_LE(ServerSockets(port_), 8u + 1);
}

TEST_F(AlpacaHttpAdmission, AFloodNeverHoldsMoreSocketsThanTheCap) {
  Start(8);
  std::vector<std::unique_ptr<Raw>> flood;
  size_t most = 0;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<Raw>(port_, "127.0.0.2"));
    // A connect returns once the kernel has made the connection, perhaps before the server accepts
    // it, so the count is sampled along the way, every 25th time. The request on `last` then makes
    // sure that all earlier ones were dealt with before the final count.
    if (i % 25 == 0) most = std::max(most, ServerSockets(port_));
  }
  Raw last(port_, "127.0.0.2");
  ASSERT_TRUE(Served(last, "/flood"));
  most = std::max(most, ServerSockets(port_));
  // The one being accepted is on top for the instant it is weighed.
  EXPECT_LE(most, 8u + 1) << "sockets held at most";
  EXPECT_EQ(moves_, 0);
}

// Eviction and the end of the victim's request reach the server together, and either may be
// handled first. If the eviction wins, there is no answer and moves_ is 0; if the request wins,
// there is a 200 and moves_ is 1. A move that ran without an answer fails the test.
TEST_F(AlpacaHttpAdmission, ARequestReadOnAnEvictedConnectionIsNotRun) {
  Start(2);
  Raw victim(port_);
  ASSERT_TRUE(Served(victim, "/first"));
  victim.Send(
      "GET /move HTTP/1.1\r\n");  // begun: it has waited the longest when the server is full
  Raw staller(port_);
  // With the victim this fills both slots and holds the I/O thread, so that what follows piles up
  // unseen until Release.
  staller.Send(Get("/stall"));
  WaitForStall();
  // While the I/O thread is held: a new client takes the last slot, then the
  // victim's request is completed. The server learns of both at once.
  Raw newcomer(port_);
  victim.Send(kHost + "\r\n");
  std::this_thread::sleep_for(milliseconds(100));  // both reach the server's socket queues
  Release();
  EXPECT_TRUE(Served(newcomer, "/new"));
  bool closed = false;
  const std::string answer = victim.Read(3000, &closed, "done /move");
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(moves_, answer.rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0)
      << "a request run was answered, one not answered was never run: " << answer;
}

// A connection begun from `from` without waiting for it to be made.
int ConnectSoon(int port, const char* from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

TEST_F(AlpacaHttpAdmission, AFloodWaitingToBeAcceptedLeavesRoomToConnect) {
  Start(8);
  Raw staller(port_);
  staller.Send(Get("/stall"));
  WaitForStall();  // nothing is accepted meanwhile
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(ConnectSoon(port_, "127.0.0.2"));
  const int client = ConnectSoon(port_, "127.0.0.1");
  // POLLOUT comes when the attempt has ended, whether it worked or not. SO_ERROR then tells which:
  // 0 means connected.
  pollfd p{client, POLLOUT, 0};
  int error = -1;
  socklen_t length = sizeof error;
  // Made at once, or never while the queue stays full (a dropped SYN).
  const bool made = poll(&p, 1, 3000) == 1 &&
                    getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  // Only after the outcome is known: releasing earlier would let the server accept the waiting
  // connections and make room by itself.
  Release();
  for (int fd : flood) close(fd);
  close(client);
  EXPECT_TRUE(made) << "connected although 300 connections wait to be accepted";
}

// "/wait" is held on a worker, so the I/O thread stays free to act on the stop: it stops
// listening, closes the idle connection, and still delivers the held answer once it is ready.
TEST_F(AlpacaHttpAdmission, ARequestBeingServedWhenTheServerStopsIsAnswered) {
  Start(4);
  Raw idle(port_);
  ASSERT_TRUE(Served(idle, "/first"));
  Raw waiting(port_);
  waiting.Send(Get("/wait"));
  WaitForStall();
  // On a thread of its own, because Close may have to wait for the held request, and it is this
  // thread that releases it.
  std::thread closing([this] { server_->Close(); });
  const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
  // Each try is a temporary connection closed at once; the first one refused shows that the
  // listener is gone. The time limit keeps the test from looping forever.
  while (Raw(port_).connected() && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(10));  // until the server has stopped listening
  }
  bool closed = false;
  idle.Read(5000, &closed);
  EXPECT_TRUE(closed) << "an idle connection is closed at once";
  Release();
  const std::string answer = waiting.Read(5000, &closed, "done /wait");
  closing.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // The client is told that no further request will be taken on this connection.
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
}

TEST(AlpacaRefusalLog, ABurstThenASummaryOfWhatWasLeftOut) {
  // The log is given this clock, so the test moves time by hand and needs no sleeping.
  Clock::time_point now{};
  std::vector<std::string> lines;
  alpaca::RateLimitedLog log(
      [&](alpaca::LogLevel level, const std::string& text) {
        EXPECT_EQ(level, alpaca::LogLevel::kWarning);
        lines.push_back(text);
      },
      "refusal", 3, 1.0, [&] { return now; });
  // The bucket holds 3, so 3 of the 10 lines pass and 7 are counted as left out.
  for (int i = 0; i < 10; ++i) log.Warn("refused " + std::to_string(i));
  EXPECT_EQ(lines, (std::vector<std::string>{"refused 0", "refused 1", "refused 2"}));
  // Two seconds at one a second bring back 2 lines: "refused 10" and "refused 11" pass and
  // "refused 12" is left out. The summary does not use up either of them, which gives 3 + 1 + 2 =
  // 6 lines.
  now += std::chrono::seconds(2);
  log.Warn("refused 10");
  log.Warn("refused 11");
  log.Warn("refused 12");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "suppressed 7 refusal lines since the last one (too many at once)");
  EXPECT_EQ(lines[4], "refused 10");
  EXPECT_EQ(lines[5], "refused 11");
  // An hour still refills the bucket only to its 3. The summary for "refused 12" comes first, then
  // 3 of the 5 new lines.
  now += std::chrono::hours(1);
  for (int i = 0; i < 5; ++i) log.Warn("later");
  EXPECT_EQ(lines.size(), 6u + 1 + 3) << "one summary, then a full bucket, never more";
}

TEST(AlpacaHostCheck, HostHeadersOfThisMachine) {
  struct Parse {
    const char* header;
    const char* host;
  };
  // An empty result means the header is not valid. Letter case, a port, brackets and one trailing
  // dot are normalised away, and an IPv4-mapped IPv6 address becomes its IPv4 form. An IPv6
  // address without brackets is refused, as is a port of six digits.
  const Parse parses[] = {
      {"Example.ORG", "example.org"},
      {"example.org.:80", "example.org"},
      {"127.0.0.1:11111", "127.0.0.1"},
      {"[::1]:8080", "::1"},
      {"[0:0:0:0:0:0:0:1]", "::1"},
      {"[::ffff:192.0.2.1]", "192.0.2.1"},
      {"::1", ""},
      {"host:port", ""},
      {"a b", ""},
      {"", ""},
      {"[::1", ""},
      {"[::1]x", ""},
      {"host:123456", ""},
      {"a..b", ""},
      {".a", ""},
      {"a..", ""},
      {"évil", ""},
  };
  for (const Parse& p : parses) EXPECT_EQ(alpaca::HostOfHeader(p.header), p.host) << p.header;

  int reads = 0;
  // Stands in for reading the machine's interface addresses and counts how often it is asked. The
  // name "Dome" and the listed hosts are given in the forms a user might write, with capitals or
  // brackets.
  alpaca::HostCheck check({"scope.example.org", "[fd00::5]"}, "Dome", [&reads] {
    ++reads;
    return std::vector<std::string>{"192.168.7.20", "fe80::1"};
  });
  struct Case {
    const char* header;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", true},
      {"localhost:11111", true},
      {"dome", true},
      {"DOME.local", true},
      {"scope.example.org", true},
      {"[fd00::5]:1", true},
      {"192.168.7.20:11111", true},
      {"[fe80::1]", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"[::1]", true},
      {"10.0.0.9", true},
      {"evil.example", false},
      {"dome.evil.example", false},
      {"localhost.evil", false},
      {"192.168.7.21", false},
      {"[::2]", false},
      {"", false},
      {"scope.example.org.evil", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check.Allows(c.header, "10.0.0.9"), c.allowed) << c.header;
  }
  // The 19 checks normally take far less than a second and so need one read; the second allows for
  // a run that crosses the one-second mark.
  EXPECT_LE(reads, 2) << "the interfaces are read again at most once a second";
}

}  // namespace
}  // namespace alpaca_test
