// The focuser-alpaca executable: its options, a port in use, the UniqueID
// kept over a restart, and a clean unlink on SIGINT and SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/alpaca/alpaca_test_support.h"
#include "tests/support/child_process.h"

namespace alpaca_test {
namespace {

using test_support::Child;

class AlpacaExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/alpaca-exe-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    env_ = {"HOME=" + dir_ + "/home", "XDG_CONFIG_HOME=" + dir_ + "/config"};
  }
  void TearDown() override {
    // The children go before the directory they work in, and the server before the simulator whose
    // link it may have open.
    server_.reset();
    sim_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Builds the command line without waiting for the child, so a caller can expect either a running
  // server or an early exit. The settings path stays the same across calls within a test.
  std::unique_ptr<Child> Server(std::vector<std::string> extra) {
    std::vector<std::string> argv = {FOCUSER_ALPACA_EXE, "--settings", dir_ + "/settings",
                                     "--discovery-port", "0"};
    // The loopback address is only a default: the case that passes its own --bind must not end up
    // with the option twice.
    if (std::find(extra.begin(), extra.end(), "--bind") == extra.end()) {
      argv.insert(argv.end(), {"--bind", "127.0.0.1"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, env_);
  }

  // Starts the server on a free port; its port, or 0.
  int Start(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--http-port", "0"});
    server_ = Server(extra);
    // The port is readable only once a whole line is out. A server that prints none in time gives
    // 0, which callers assert against before they send a request.
    if (!server_->WaitForOutput("\n", 10000)) return 0;
    std::smatch m;
    // The match holds iterators into this string, so it needs a named copy that outlives the
    // search. Output containing "port 41873;" yields 41873.
    const std::string out = server_->out();
    return std::regex_search(out, m, std::regex("port (\\d+);")) ? std::stoi(m[1]) : 0;
  }

  // Leaves server_ in place, so its err() can still be read after the end; the next Start replaces
  // it.
  int Stop(int signal) {
    kill(server_->pid(), signal);
    return server_->Finish(15000);
  }

  std::string dir_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> server_;
  std::unique_ptr<Child> sim_;
};

TEST_F(AlpacaExecutable, RefusesBadOptionsAndATakenPort) {
  // The address has port 0, so the kernel picks a free one and getsockname tells which. The socket
  // stays open until every case has run, which keeps that port occupied.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--http-port", port}, "already in use"},
      {{"--http-port", "70000"}, "--http-port"},
      {{"--log-level", "loud"}, "not a log level"},
      {{"--bind", "no.such.address.invalid", "--http-port", "0"}, "cannot listen on"},
      {{"--port", dir_ + "/no-such-device", "--http-port", "0"}, "cannot map"},
  };
  // These servers must end by themselves, so the loop uses Server and Finish instead of Start.
  // Both a nonzero result and the expected words on the error output are required.
  for (const Case& c : cases) {
    std::unique_ptr<Child> server = Server(c.args);
    EXPECT_NE(server->Finish(10000), 0) << c.args[0];
    EXPECT_NE(server->err().find(c.says), std::string::npos) << c.args[0] << ": " << server->err();
  }
  close(taken);
}

TEST_F(AlpacaExecutable, UniqueIdIsKeptOverARestart) {
  std::string ids[2];
  for (std::string& id : ids) {
    const int port = Start();
    ASSERT_NE(port, 0) << server_->err();
    const Reply r = Http(port).Get("/management/v1/configureddevices");
    // A missing UniqueID becomes an empty string, which the pattern below rejects, so two absent
    // IDs can't pass as equal.
    id = r.json["Value"][0].value("UniqueID", "");
    EXPECT_EQ(Stop(SIGTERM), 0) << "SIGTERM ends the server cleanly";
  }
  // The third group must start with 4, the UUID version for random ones, and the fourth with 8, 9,
  // a or b, the variant bits.
  EXPECT_TRUE(std::regex_match(ids[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                  "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << "a random UUID: " << ids[0];
  EXPECT_EQ(ids[1], ids[0]);
  std::ifstream file(dir_ + "/settings/alpaca-uniqueid");
  std::string stored;
  file >> stored;
  EXPECT_EQ(stored, ids[0]);
}

TEST_F(AlpacaExecutable, InterruptUnlinksFirst) {
  // One simulator serves both passes, while each pass starts and stops its own server on the same
  // link.
  sim_ = std::make_unique<Child>(std::vector<std::string>{
      FOCUSER_SIM_EXE, "--link", dir_ + "/focuser", "--transcript", dir_ + "/transcript"});
  ASSERT_TRUE(sim_->WaitForOutput("\n", 5000));
  for (int signal : {SIGINT, SIGTERM}) {
    const int port = Start({"--port", dir_ + "/focuser"});
    ASSERT_NE(port, 0) << server_->err();
    const Reply r = Http(port).Put(Api("connected"), "Connected=true");
    ASSERT_EQ(r.json.value("ErrorNumber", -1), 0) << r.body;
    EXPECT_EQ(Stop(signal), 0) << strsignal(signal);
    // The last bytes reach the simulator a few byte-times after the server ended.
    std::string last;
    // Rereads the transcript from the start up to 100 times, 20 ms apart, so about two seconds at
    // most, and stops early once the last command is the expected one.
    for (int i = 0; i < 100 && last != "FFMODE"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream transcript(dir_ + "/transcript");
      std::string ms, command;
      while (transcript >> ms >> command) last = command;
    }
    EXPECT_EQ(last, "FFMODE") << strsignal(signal) << ": the focuser is released";
  }
}

TEST_F(AlpacaExecutable, FocuserOptionAddsAndMapsFocusersAndAMissingDeviceStopsNoOne) {
  sim_ =
      std::make_unique<Child>(std::vector<std::string>{FOCUSER_SIM_EXE, "--link", dir_ + "/guide"});
  ASSERT_TRUE(sim_->WaitForOutput("\n", 5000));
  // The first pass names the focusers by option; the second passes none and must list the same
  // three devices from the stored settings.
  for (bool again : {false, true}) {
    std::vector<std::string> options;
    if (!again) {
      options = {"--focuser", "Guide=" + dir_ + "/guide", "--focuser",
                 "Spare=" + dir_ + "/no-such-device"};
    }
    const int port = Start(options);
    ASSERT_NE(port, 0) << server_->err();
    Http http(port);
    const Reply list = http.Get("/management/v1/configureddevices");
    ASSERT_EQ(list.json["Value"].size(), 3u) << list.body;
    EXPECT_EQ(list.json["Value"][1].value("DeviceName", ""), "Guide");
    EXPECT_EQ(list.json["Value"][2].value("DeviceName", ""), "Spare");
    EXPECT_EQ(list.json["Value"][2].value("DeviceNumber", -1), 2);
    // The mapping stays for the next run, without the option.
    const Reply linked = http.Put("/api/v1/focuser/1/connected", "Connected=true");
    EXPECT_EQ(linked.json.value("ErrorNumber", -1), 0) << again << ": " << linked.body;
    // The default is 0 here and -1 above, so that an answer lacking ErrorNumber fails either
    // check.
    const Reply spare = http.Put("/api/v1/focuser/2/connected", "Connected=true");
    EXPECT_NE(spare.json.value("ErrorNumber", 0), 0) << spare.body;
    EXPECT_EQ(Stop(SIGTERM), 0);
    if (!again) {
      EXPECT_NE(server_->err().find("focuser 2 (Spare): COM port not mapped to"), std::string::npos)
          << server_->err();
    }
  }
}

}  // namespace
}  // namespace alpaca_test
