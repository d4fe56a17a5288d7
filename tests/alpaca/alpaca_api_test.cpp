// The Alpaca API over HTTP against a fake focuser: the protocol's rules for
// paths, verbs, parameters, errors, transaction numbers and content types;
// the management API, discovery and the setup pages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "alpaca/server.h"
#include "alpaca/setup_page.h"
#include "alpaca/unique_id.h"
#include "tests/alpaca/alpaca_test_support.h"
#include "tests/alpaca/fake_focuser.h"
#include "tests/alpaca/night_runs.h"

namespace alpaca_test {
namespace {

using nlohmann::json;

// Gives each test its own fake focuser, a server in front of it and an HTTP client. The server is
// built on `fake_`, and its clock reads `nowMs_`; both are declared before `server_`, so
// destruction in reverse order ends the client and the server first. Keep that order when adding
// members.
class AlpacaApi : public ::testing::Test {
 protected:
  void SetUp() override {
    alpaca::ServerOptions options;
    options.bind = "127.0.0.1";
    // Port 0 has the system pick a free port, so runs side by side do not collide. The port in use
    // is asked of the server after Start.
    options.httpPort = 0;
    options.discoveryPort = 0;
    options.info.uniqueId = "5b0e0c6e-9a51-4d47-8f43-0d6f4c1e2a77";
    options.info.location = "test bench";
    // The clock is the test's own, so ages and file names on the setup pages come out the same on
    // each run. The value is atomic because the server may read it on a thread of its own while a
    // test runs.
    options.wallClock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs_.load()));
    };
    server_ = std::make_unique<alpaca::AlpacaServer>(fake_, options);
    std::string error;
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // `http_`.
    ASSERT_TRUE(server_->Start(&error)) << error;
    http_ = std::make_unique<Http>(server_->HttpPort());
  }

  // Takes the fake's mutex because the server's threads read the same fields while answering. Only
  // these two fields change; a move or a position left by an earlier request stays.
  void Set(bool connected, bool probe) {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.connected = connected;
    fake_.probe = probe;
  }

  // What the setup page takes for now: 2026-12-18 23:30:00 UTC.
  std::atomic<int64_t> nowMs_{1797636600000};
  FakeFocuser fake_;
  std::unique_ptr<alpaca::AlpacaServer> server_;
  std::unique_ptr<Http> http_;
};

// Checks what a JSON answer of the API carries whether the call succeeded or failed: status 200,
// the content type, four keys, and a message exactly when the error number is not 0. The ASSERTs
// leave only this helper, so the calling test goes on to its own checks.
void ExpectEnvelope(const Reply& r, const std::string& what) {
  ASSERT_EQ(r.status, 200) << what << ": " << r.body;
  EXPECT_EQ(r.type, "application/json; charset=utf-8") << what;
  ASSERT_TRUE(r.json.is_object()) << what << ": " << r.body;
  for (const char* key :
       {"ClientTransactionID", "ServerTransactionID", "ErrorNumber", "ErrorMessage"}) {
    EXPECT_TRUE(r.json.contains(key)) << what << " lacks " << key << ": " << r.body;
  }
  // The default of 0 makes a missing key fail here, as server numbers begin at 1.
  EXPECT_GE(r.json.value("ServerTransactionID", 0u), 1u) << what;
  // With both keys missing, the defaults -1 and "?" would agree with each other in the last check.
  // The loop above is what reports missing keys.
  const int error = r.json.value("ErrorNumber", -1);
  const std::string message = r.json.value("ErrorMessage", std::string("?"));
  EXPECT_EQ(error == 0, message.empty()) << what << ": a message exactly when there is an error";
}

// One request, the state of the fake it meets, and the expected error number and Value. The two
// are independent: a failing GET still carries a Value of the member's type, such as 0.0 for a
// temperature, while a PUT such as move has none in either case.
struct MemberCase {
  const char* verb;
  const char* member;
  const char* body;
  bool connected;
  bool probe;
  int error;
  json value;  // null: no Value key at all
};

// Runs the table in order against one fake, with the link and the probe set anew for each row. An
// error of the focuser arrives as an error number inside a 200 answer; refusals by HTTP status are
// tested separately below.
TEST_F(AlpacaApi, MembersAnswerConnectedAndDisconnected) {
  // A default json is null, which the loop reads as "there must be no Value key". That is
  // different from an empty string, an empty array or false, which must be present.
  const json none;  // no Value
  const MemberCase cases[] = {
      // Linked, no probe.
      {"GET", "absolute", "", true, false, 0, true},
      {"GET", "connected", "", true, false, 0, true},
      {"GET", "connecting", "", true, false, 0, false},
      {"GET", "description", "", true, false, 0, "Dorir DOV-A focuser"},
      {"GET", "driverversion", "", true, false, 0, "1.0"},
      {"GET", "interfaceversion", "", true, false, 0, 4},
      {"GET", "ismoving", "", true, false, 0, false},
      {"GET", "maxincrement", "", true, false, 0, 7000},
      {"GET", "maxstep", "", true, false, 0, 7000},
      {"GET", "name", "", true, false, 0, "Halvorin Focuser"},
      {"GET", "position", "", true, false, 0, 1200},
      {"GET", "supportedactions", "", true, false, 0, json::array()},
      {"GET", "tempcomp", "", true, false, 0, false},
      {"GET", "tempcompavailable", "", true, false, 0, false},
      {"GET", "temperature", "", true, false, 0x400, 0.0},
      {"PUT", "halt", "", true, false, 0x400, none},
      {"PUT", "tempcomp", "TempComp=true", true, false, 0x400, none},
      {"PUT", "tempcomp", "TempComp=false", true, false, 0, none},
      {"PUT", "move", "Position=100", true, false, 0, none},
      {"PUT", "action", "Action=Park&Parameters=", true, false, 0x400, ""},
      {"PUT", "commandblind", "Command=FPOSRO&Raw=true", true, false, 0x400, none},
      {"PUT", "commandbool", "Command=x&Raw=false", true, false, 0x400, false},
      {"PUT", "commandstring", "Command=x&Raw=False", true, false, 0x400, ""},
      // Linked, with a probe.
      {"GET", "temperature", "", true, true, 0, 11.5},
      {"GET", "tempcompavailable", "", true, true, 0, true},
      {"PUT", "tempcomp", "TempComp=True", true, true, 0, none},
      // Not linked.
      {"GET", "absolute", "", false, true, 0x407, false},
      {"GET", "connected", "", false, true, 0, false},
      {"GET", "connecting", "", false, true, 0, false},
      {"GET", "description", "", false, true, 0, "Dorir DOV-A focuser"},
      {"GET", "devicestate", "", false, true, 0x407, json::array()},
      {"GET", "interfaceversion", "", false, true, 0, 4},
      {"GET", "ismoving", "", false, true, 0x407, false},
      {"GET", "maxincrement", "", false, true, 0x407, 0},
      {"GET", "maxstep", "", false, true, 0x407, 0},
      {"GET", "name", "", false, true, 0, "Halvorin Focuser"},
      {"GET", "position", "", false, true, 0x407, 0},
      {"GET", "stepsize", "", false, true, 0x407, 0.0},
      {"GET", "supportedactions", "", false, true, 0, json::array()},
      {"GET", "tempcomp", "", false, true, 0x407, false},
      {"GET", "tempcompavailable", "", false, true, 0x407, false},
      {"GET", "temperature", "", false, true, 0x407, 0.0},
      {"PUT", "halt", "", false, true, 0x400, none},
      {"PUT", "move", "Position=100", false, true, 0x407, none},
      {"PUT", "tempcomp", "TempComp=false", false, true, 0x407, none},
      {"PUT", "action", "Action=a&Parameters=b", false, true, 0x407, ""},
      {"PUT", "commandblind", "Command=x&Raw=true", false, true, 0x407, none},
  };
  for (const MemberCase& c : cases) {
    Set(c.connected, c.probe);
    const std::string what = std::string(c.verb) + " " + c.member + " [" + c.body + "]" +
                             (c.connected ? " linked" : " unlinked");
    // The body is an empty string for rows that need no parameters, so GET and PUT rows go through
    // the same call.
    const Reply r = http_->Send(c.verb, Api(c.member), c.body);
    ExpectEnvelope(r, what);
    EXPECT_EQ(r.json.value("ErrorNumber", -1), c.error) << what << ": " << r.body;
    if (c.value.is_null()) {
      EXPECT_FALSE(r.json.contains("Value")) << what << ": " << r.body;
    } else {
      // The null default turns a missing key into a plain mismatch. Numbers compare by value, so 0
      // and 0.0 count as equal and the table does not tell integers from floats.
      EXPECT_EQ(r.json.value("Value", json()), c.value) << what << ": " << r.body;
    }
  }
  // The last row left the fake unlinked, and unlinked the step size is an error.
  Set(true, false);
  const Reply step = http_->Get(Api("stepsize"));
  // Kept out of the table because it needs a tolerance; the table compares exactly.
  EXPECT_NEAR(step.json.value("Value", 0.0), 2.032, 1e-6) << step.body;
  EXPECT_EQ(fake_.lastMove, 100) << "the move reached the focuser with its target";
}

// Compares the whole array, so the order of the entries matters, while the order of keys within an
// entry does not. The time stamp expected here is not the fixture's clock, which stands at
// 2026-12-18.
TEST_F(AlpacaApi, DeviceStateListsTheOperationalValues) {
  Set(true, true);
  const Reply r = http_->Get(Api("devicestate"));
  ExpectEnvelope(r, "devicestate");
  EXPECT_EQ(r.json["Value"], json::parse(R"([{"Name":"IsMoving","Value":false},
      {"Name":"Position","Value":1200},{"Name":"Temperature","Value":11.5},
      {"Name":"TimeStamp","Value":"2026-01-01T00:00:00.123Z"}])"))
      << r.body;
  // Without a probe the Temperature entry has to be left out altogether, not sent with a zero or
  // an error.
  Set(true, false);
  const Reply noProbe = http_->Get(Api("devicestate"));
  for (const json& item : noProbe.json["Value"]) {
    EXPECT_NE(item["Name"], "Temperature") << "no probe, no temperature: " << noProbe.body;
  }
}

struct SyntaxCase {
  const char* verb;
  const char* path;  // a member name, or a path from '/'
  const char* data;  // query or body
  int status;
  // The default lets most rows leave the content type out; only rows about the type itself name
  // one.
  const char* type = kForm;
};

// Pins down how strict the request parser is. Paths are case-sensitive, and so are the parameter
// names of a PUT. A wrong version, device type, number or member under /api gives 400, while a
// path outside the known roots gives 404.
TEST_F(AlpacaApi, BadRequestsAre400PlainTextAndNeverReachTheFocuser) {
  // Linked and with a probe, so the well-formed rows at the end can succeed and a refusal can come
  // only from the request itself.
  Set(true, true);
  // In form data '+' and "%20" are spaces, so "+++++" is blank and "%2012" is " 12"; both are
  // refused. "%2B100" decodes to "+100", which is accepted. The limits are those of a 32-bit
  // signed integer: -2147483648 passes, and 2147483648 and -2147483649 do not.
  const SyntaxCase cases[] = {
      {"GET", "/api/v1/FOCUSER/0/description", "", 400},
      {"GET", "/api/v1/focuser/0/Position", "", 400},
      {"GET", "/api/V1/focuser/0/position", "", 400},
      {"GET", "/api/v2/focuser/0/position", "", 400},
      {"GET", "/api/1/focuser/0/position", "", 400},
      {"GET", "/api/v1/focuser/1/position", "", 400},
      {"GET", "/api/v1/focuser/A/position", "", 400},
      {"GET", "/api/v1/focuser/-1/position", "", 400},
      {"GET", "/api/v1/focuser/99999/position", "", 400},
      {"GET", "/api/v1/camera/0/name", "", 400},
      {"GET", "/api/v1/focuser/0/position/extra", "", 400},
      {"GET", "/api/v1/focuser/0/", "", 400},
      {"GET", "/apx/v1/focuser/0/position", "", 404},
      {"GET", "unknownmember", "", 400},
      {"GET", "move", "Position=5", 400},
      {"PUT", "position", "", 400},
      {"POST", "position", "", 400},
      {"DELETE", "position", "", 400},
      {"PUT", "move", "", 400},
      {"PUT", "move", "position=100", 400},
      {"PUT", "move", "pOSITION=123", 400},
      {"PUT", "move", "Position=", 400},
      {"PUT", "move", "Position=+++++", 400},
      {"PUT", "move", "Position=%2012", 400},
      {"PUT", "move", "Position=12abc", 400},
      {"PUT", "move", "Position=1.5", 400},
      {"PUT", "move", "Position=1e3", 400},
      {"PUT", "move", "Position=0x10", 400},
      {"PUT", "move", "Position=2147483648", 400},
      {"PUT", "move", "Position=-2147483649", 400},
      {"PUT", "move", "Position=99999999999999999999999", 400},
      {"PUT", "move", "Position=asduio6fghZZ", 400},
      {"PUT", "move", "Position=%zz", 400},
      {"PUT", "move", "Position=%4", 400},
      {"PUT", "move", "{\"Position\":5}", 400, "application/json"},
      {"PUT", "connected", "Connected=", 400},
      {"PUT", "connected", "Connected=123456", 400},
      {"PUT", "connected", "Connected=asdqwe", 400},
      {"PUT", "connected", "Connected=1", 400},
      {"PUT", "connected", "Connected=yes", 400},
      {"PUT", "connected", "connected=true", 400},
      {"PUT", "tempcomp", "tEMPcOMP=True", 400},
      {"PUT", "tempcomp", "TempComp=asduio6fghZZ", 400},
      {"PUT", "action", "Action=x", 400},
      {"PUT", "commandblind", "Command=x&Raw=maybe", 400},
      {"PUT", "commandstring", "Raw=true", 400},
      // Well-formed: these run.
      {"PUT", "move", "Position=-2147483648", 200},
      {"PUT", "move", "Position=%2B100", 200},
      {"PUT", "move", "Position=100&ExtraParameter=ExtraValue", 200},
      {"PUT", "move", "Position=100", 200, "application/x-www-form-urlencoded; charset=utf-8"},
      {"PUT", "connected", "ClientTransactionID=5&Connected=True&ClientID=3", 200},
      {"PUT", "connected", "Connected=TRUE", 200},
      {"GET", "position", "ExtraParameter=ExtraValue", 200},
  };
  for (const SyntaxCase& c : cases) {
    // A row starting with '/' is sent as it stands, which is how wrong roots, versions and numbers
    // are tested; a bare name goes through Api().
    const std::string path = c.path[0] == '/' ? c.path : Api(c.path);
    const std::string what = std::string(c.verb) + " " + path + " [" + c.data + "]";
    // The count is taken anew for each row because the rows expecting 200 do move the focuser.
    // Comparing with the count before the request keeps the table free to be reordered.
    const int movesBefore = fake_.moves;
    const Reply r = http_->Send(c.verb, path, c.data, c.type);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.type, "application/json; charset=utf-8") << what;
      EXPECT_EQ(r.json.value("ErrorNumber", -1), 0) << what << ": " << r.body;
    } else {
      // Refusals are plain text, not the JSON envelope, so a test of a bad request must not look
      // for an error number.
      EXPECT_EQ(r.type, "text/plain; charset=utf-8") << what;
      EXPECT_FALSE(r.body.empty()) << what << ": a 4xx says why";
      EXPECT_EQ(fake_.moves, movesBefore) << what << ": a bad request never moves";
    }
  }
}

// Two size limits that apply before the member runs. Both requests would otherwise be answerable:
// the focuser is linked and the PUT holds a valid Position.
TEST_F(AlpacaApi, TooManyFieldsOrTooLargeBodiesAreRefused) {
  Set(true, false);
  std::string fields;
  // Builds "F0=1&" to "F64=1&", 65 fields in all. The names differ, so the number of fields is
  // what counts and not a repeated name.
  for (int i = 0; i < 65; ++i) fields += "F" + std::to_string(i) + "=1&";
  EXPECT_EQ(http_->Get(Api("position"), fields).status, 400);
  // The body is 20015 bytes long: 15 for "Position=1&Pad=" and 20000 of padding. 413 tells the
  // client that size was the trouble, apart from the 400 for a malformed request.
  EXPECT_EQ(http_->Put(Api("move"), "Position=1&Pad=" + std::string(20000, 'x')).status, 413);
  EXPECT_EQ(fake_.moves, 0);
}

// The client's number is echoed and the server's own number grows. Parameter names match in any
// case for GET but only exactly for PUT, so a miscased number in a PUT counts as absent and 0 is
// echoed.
TEST_F(AlpacaApi, TransactionNumbers) {
  Set(true, false);
  struct Case {
    const char* verb;
    const char* member;
    const char* data;
    uint32_t echoed;
  };
  // 4294967295 is the largest 32-bit unsigned value and has to come back unchanged. In a PUT the
  // malformed "clienttransactionid=-1" is no error, because a miscased name is not looked at.
  const Case cases[] = {
      {"GET", "position", "ClientTransactionID=77", 77},
      {"GET", "position", "clienttransactionid=78&clientid=2", 78},
      {"GET", "position", "CLIENTTRANSACTIONID=79", 79},
      {"GET", "position", "ClientTransactionID=4294967295", 4294967295u},
      {"GET", "position", "ClientTransactionID=0&ClientID=0", 0},
      {"GET", "position", "", 0},
      {"PUT", "move", "ClientTransactionID=9&Position=5", 9},
      {"PUT", "move", "Position=5&ClientID=4294967295&ClientTransactionID=10", 10},
      {"PUT", "move", "clienttransactionid=11&Position=5", 0},
      {"PUT", "move", "clienttransactionid=-1&clientid=x&Position=5", 0},  // miscased: ignored
      {"PUT", "halt", "ClientTransactionID=12", 12},                       // an error still echoes
  };
  // Starting at 0 with a strict comparison also demands that the first number be at least 1.
  uint32_t lastServer = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.verb) + " " + c.member + " [" + c.data + "]";
    const Reply r = http_->Send(c.verb, Api(c.member), c.data);
    ExpectEnvelope(r, what);
    // The default is 1 because no row expects 1. A default of 0 would let a missing key pass in
    // the rows that expect 0.
    EXPECT_EQ(r.json.value("ClientTransactionID", 1u), c.echoed) << what;
    const uint32_t server = r.json.value("ServerTransactionID", 0u);
    // Only growth is asked for, not steps of one, so numbers used up elsewhere would do no harm.
    EXPECT_GT(server, lastServer) << what << ": server numbers increase";
    lastServer = server;
  }
}

// A client number that is present and recognised must be a 32-bit unsigned value, or the request
// ends in 400 before its member runs. This holds for the management paths as well.
TEST_F(AlpacaApi, MalformedClientNumbersAre400) {
  Set(true, false);
  struct Case {
    const char* verb;
    const char* path;
    const char* data;
  };
  // 4294967296 is one past the largest value, "%20" and "+++" decode to spaces, and an empty value
  // is not taken as 0. The lower-case names stand only in GET rows, where case does not matter; in
  // a PUT they would be ignored.
  const Case cases[] = {
      {"GET", "/api/v1/focuser/0/position", "ClientTransactionID=4294967296"},
      {"GET", "/api/v1/focuser/0/position", "ClientTransactionID=-1"},
      {"GET", "/api/v1/focuser/0/position", "ClientTransactionID=%20"},
      {"GET", "/api/v1/focuser/0/position", "ClientTransactionID="},
      {"GET", "/api/v1/focuser/0/position", "clientid=abc"},
      {"GET", "/api/v1/focuser/0/position", "ClientID=-4&ClientTransactionID=3"},
      {"GET", "/api/v1/focuser/0/position", "ClientID=1.5"},
      {"PUT", "/api/v1/focuser/0/move", "Position=5&ClientID=-5&ClientTransactionID=10"},
      {"PUT", "/api/v1/focuser/0/move", "ClientTransactionID=+++&Position=5"},
      {"PUT", "/api/v1/focuser/0/move", "ClientID=&Position=5"},
      {"PUT", "/api/v1/focuser/0/move", "ClientID=99999999999&Position=5"},
      {"GET", "/management/apiversions", "ClientTransactionID=x"},
      {"GET", "/management/v1/configureddevices", "clientid=-2"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.verb) + " " + c.path + " [" + c.data + "]";
    const Reply r = http_->Send(c.verb, c.path, c.data);
    EXPECT_EQ(r.status, 400) << what << ": " << r.body;
    EXPECT_EQ(r.type, "text/plain; charset=utf-8") << what;
    // The answer has to name the parameter with a capital "Client", also when the request spelled
    // it in lower case.
    EXPECT_NE(r.body.find("Client"), std::string::npos) << what << ": says which: " << r.body;
  }
  EXPECT_EQ(fake_.moves, 0) << "a malformed number stops the request before the focuser";
}

// An asynchronous connect answers before its outcome is known, so a failure has to wait for a
// later read of `connecting`. It is owed to the ClientID that asked, is told once, and other
// clients must not use it up.
TEST_F(AlpacaApi, ConnectFailureGoesToTheClientThatAsked) {
  // Stays set for the whole test, so each FinishConnect below ends in a failure.
  fake_.connectFails = true;
  const Reply asked = http_->Put(Api("connect"), "ClientID=1&ClientTransactionID=1");
  // Error 0 means only that the attempt has begun; the failure comes with FinishConnect.
  ASSERT_EQ(asked.json.value("ErrorNumber", -1), 0) << asked.body;
  fake_.FinishConnect();
  // The other readers go before the asker on purpose. If either of them had been given the
  // failure, the asker's read further down would find none left.
  const Reply other = http_->Get(Api("connecting"), "ClientID=2");
  EXPECT_EQ(other.json.value("ErrorNumber", -1), 0) << "another client: " << other.body;
  const Reply none = http_->Get(Api("connecting"));
  EXPECT_EQ(none.json.value("ErrorNumber", -1), 0) << "a client without an id: " << none.body;
  // This read takes the failure away, and the same request after it has to answer without an
  // error.
  const Reply mine = http_->Get(Api("connecting"), "ClientID=1");
  EXPECT_EQ(mine.json.value("ErrorNumber", 0), 0x500) << "the asker: " << mine.body;
  EXPECT_EQ(mine.json.value("ErrorMessage", ""), "Focuser did not respond");
  EXPECT_EQ(http_->Get(Api("connecting"), "ClientID=1").json.value("ErrorNumber", -1), 0)
      << "told once";

  // Asked without an id: the next reader hears of it, and only that one.
  http_->Put(Api("connect"));
  // With no id to match, whoever reads `connecting` first gets the failure: here client 7, so
  // client 8 gets none.
  fake_.FinishConnect();
  EXPECT_EQ(http_->Get(Api("connecting"), "ClientID=7").json.value("ErrorNumber", 0), 0x500);
  EXPECT_EQ(http_->Get(Api("connecting"), "ClientID=8").json.value("ErrorNumber", -1), 0);

  // Two askers each hear of their own failure.
  http_->Put(Api("connect"), "ClientID=3");
  // The second request arrives while the first attempt is still running. Both askers are
  // remembered, and one FinishConnect settles both.
  http_->Put(Api("connect"), "ClientID=4");
  fake_.FinishConnect();
  // Read in the opposite order from the asking, so the records are found by id and not from a
  // queue's front.
  EXPECT_EQ(http_->Get(Api("connecting"), "ClientID=4").json.value("ErrorNumber", 0), 0x500);
  EXPECT_EQ(http_->Get(Api("connecting"), "ClientID=3").json.value("ErrorNumber", 0), 0x500);
  EXPECT_EQ(http_->Get(Api("connecting"), "ClientID=3").json.value("ErrorNumber", -1), 0);
}

// A client that invents a new ClientID for every connect cannot grow the
// list of askers: the newest are kept, the oldest forgotten.
TEST(AlpacaConnectWatch, KeepsOnlyTheNewestAskers) {
  // Used directly, without a server. Watch() records that a client is owed an outcome, and Take()
  // says whether there was such a record and removes it.
  alpaca::ConnectWatch watch;
  watch.Watch(1);
  // Far more askers than the list may hold, each with an id of its own.
  for (uint32_t id = 2; id <= 100000; ++id) watch.Watch(id);
  EXPECT_FALSE(watch.Take(1)) << "the oldest asker was forgotten";
  EXPECT_TRUE(watch.Take(100000)) << "the newest still hears of its failure";
  // The kept ids are the last kCap ones, ending at 100000. With a cap of 3 they would be 99998,
  // 99999 and 100000, hence the + 1.
  const uint32_t oldestKept = 100000 - static_cast<uint32_t>(alpaca::ConnectWatch::kCap) + 1;
  EXPECT_TRUE(watch.Take(oldestKept));
  // One id below the oldest kept, so an error of one in the cap shows up on either side.
  EXPECT_FALSE(watch.Take(oldestKept - 1));
  // The two successful Takes above freed places, so this record cannot be pushed out before it is
  // read.
  watch.Watch(5);
  watch.Watch(5);
  EXPECT_TRUE(watch.Take(5));
  EXPECT_FALSE(watch.Take(5)) << "asking twice is one record, told once";
}

// Follows the two ways of connecting. The connect member returns at once and the client watches
// `connecting`; setting Connected=true answers only with the outcome. The fake holds an
// asynchronous attempt open until FinishConnect, so the state in between can be read without
// racing.
TEST_F(AlpacaApi, AsynchronousConnectReportsItsFailureOnce) {
  EXPECT_EQ(http_->Put(Api("connect")).json.value("ErrorNumber", -1), 0);
  // While the attempt runs, `connecting` is true and `connected` still false; FinishConnect turns
  // both around.
  EXPECT_EQ(http_->Get(Api("connecting")).json["Value"], true);
  EXPECT_EQ(http_->Get(Api("connected")).json["Value"], false);
  fake_.FinishConnect();
  EXPECT_EQ(http_->Get(Api("connecting")).json["Value"], false);
  EXPECT_EQ(http_->Get(Api("connected")).json["Value"], true);
  EXPECT_EQ(http_->Put(Api("disconnect")).json.value("ErrorNumber", -1), 0);
  // Holds right after the answer to disconnect, with no FinishConnect between.
  EXPECT_EQ(http_->Get(Api("connected")).json["Value"], false);

  // Second part: the same sequence with an attempt that fails, from an unlinked state.
  fake_.connectFails = true;
  http_->Put(Api("connect"));
  fake_.FinishConnect();
  const Reply failed = http_->Get(Api("connecting"));
  EXPECT_EQ(failed.json.value("ErrorNumber", 0), 0x500) << failed.body;
  EXPECT_EQ(failed.json.value("ErrorMessage", ""), "Focuser did not respond");
  // The Value is false beside the error: the attempt is over, so a client that looks only at the
  // Value stops waiting.
  EXPECT_EQ(failed.json["Value"], false);
  const Reply after = http_->Get(Api("connecting"));
  EXPECT_EQ(after.json.value("ErrorNumber", -1), 0) << "reported once: " << after.body;

  // No FinishConnect is needed here. The outcome is in this very answer, so nothing may be left to
  // tell in the next read of `connecting`.
  const Reply sync = http_->Put(Api("connected"), "Connected=true");
  EXPECT_EQ(sync.json.value("ErrorNumber", 0), 0x500) << sync.body;
  EXPECT_EQ(sync.json.value("ErrorMessage", ""), "Focuser did not respond");
  EXPECT_EQ(http_->Get(Api("connecting")).json.value("ErrorNumber", -1), 0)
      << "a synchronous failure was told in its own answer";
}

// The line lost while linked: the device reconnects by itself. Clients see
// connected false and connecting true, each member that needs the link says
// why it cannot answer, and once the line is back all works again with no
// client doing anything.
TEST_F(AlpacaApi, DuringAnOutageMembersSayTheLineWasLostAndAfterItAllWorks) {
  // The outage is laid over a linked focuser by setting `reconnecting` below. That alone has to
  // make `connected` read false.
  Set(true, true);
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.reconnecting = true;
  }
  // The text clients are shown for a lost line. It differs from the one for a plain disconnect,
  // which is checked at the end.
  const std::string lost = device::msg::kLinkLost;
  struct Case {
    const char* verb;
    const char* member;
    const char* body;
    int error;
    json value;
  };
  const json none;
  // Members describing the driver itself, such as name and interfaceversion, go on answering, as
  // do the two link states. The rest give 0x407, the number for not connected, with a default
  // Value where they have one.
  const Case during[] = {
      {"GET", "connected", "", 0, false},
      {"GET", "connecting", "", 0, true},
      {"GET", "interfaceversion", "", 0, 4},
      {"GET", "name", "", 0, "Halvorin Focuser"},
      {"GET", "absolute", "", 0x407, false},
      {"GET", "maxstep", "", 0x407, 0},
      {"GET", "stepsize", "", 0x407, 0.0},
      {"GET", "tempcompavailable", "", 0x407, false},
      {"GET", "ismoving", "", 0x407, false},
      {"GET", "position", "", 0x407, 0},
      {"GET", "tempcomp", "", 0x407, false},
      {"GET", "temperature", "", 0x407, 0.0},
      {"GET", "devicestate", "", 0x407, json::array()},
      {"PUT", "move", "Position=10", 0x407, none},
      {"PUT", "tempcomp", "TempComp=true", 0x407, none},
      {"PUT", "action", "Action=a&Parameters=b", 0x407, ""},
      {"PUT", "commandblind", "Command=x&Raw=true", 0x407, none},
  };
  for (const Case& c : during) {
    const std::string what = std::string("during the outage: ") + c.verb + " " + c.member;
    const Reply r = http_->Send(c.verb, Api(c.member), c.body);
    ExpectEnvelope(r, what);
    EXPECT_EQ(r.json.value("ErrorNumber", -1), c.error) << what << ": " << r.body;
    // Rows that succeed are not compared here; ExpectEnvelope has already asked for their message
    // to be empty.
    if (c.error != 0) {
      EXPECT_EQ(r.json.value("ErrorMessage", ""), lost) << what;
    }
    if (c.value.is_null()) {
      EXPECT_FALSE(r.json.contains("Value")) << what << ": " << r.body;
    } else {
      EXPECT_EQ(r.json.value("Value", json()), c.value) << what << ": " << r.body;
    }
  }
  // Checked before the line comes back, because the rows further down make a move to the same
  // target, 10.
  EXPECT_EQ(fake_.moves, 0) << "no move reached the focuser during the outage";
  const Reply page = http_->Get("/setup/v1/focuser/0/setup");
  // The page has to say the same as the API: not linked, with reconnecting as the reason, and with
  // the note about the outage.
  EXPECT_NE(page.body.find("id=\"linked\">no: reconnecting<"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("id=\"outage\""), std::string::npos);

  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.reconnecting = false;
  }
  // No connect request comes before these rows, so the recovery is owed to the focuser alone.
  const Case after[] = {
      {"GET", "connected", "", 0, true},   {"GET", "connecting", "", 0, false},
      {"GET", "position", "", 0, 1200},    {"GET", "maxstep", "", 0, 7000},
      {"GET", "temperature", "", 0, 11.5}, {"PUT", "move", "Position=10", 0, none},
  };
  for (const Case& c : after) {
    const std::string what = std::string("once back: ") + c.verb + " " + c.member;
    const Reply r = http_->Send(c.verb, Api(c.member), c.body);
    EXPECT_EQ(r.json.value("ErrorNumber", -1), c.error) << what << ": " << r.body;
    // A null value is not checked here, unlike in the loop above, since a PUT has nothing to
    // compare.
    if (!c.value.is_null()) {
      EXPECT_EQ(r.json.value("Value", json()), c.value) << what;
    }
  }
  // No move had run when the outage ended, so this target comes from the move made after it.
  EXPECT_EQ(fake_.lastMove, 10);

  // A plain disconnect still says not connected, not that the line was lost.
  Set(false, true);
  const Reply plain = http_->Get(Api("position"));
  EXPECT_EQ(plain.json.value("ErrorMessage", ""), device::msg::kNotConnected) << plain.body;
}

// Plays the events of one move and reads the temperature at each stage. After a move the server
// must not hand out a reading from before it; it waits for a reading with a temperature and gives
// an error if none comes.
TEST_F(AlpacaApi, TemperatureAfterAMoveIsOneReadSinceItEnded) {
  Set(true, true);
  ASSERT_EQ(http_->Put(Api("move"), "Position=300").json.value("ErrorNumber", -1), 0);
  // The events are fed in by hand: kind, text, position, temperature. The server learns of the
  // start and the end of a move from these as well as from the fake's fields.
  fake_.Emit({device::EventKind::kMoveStarted, {}, 300, std::nullopt, false});
  EXPECT_EQ(http_->Get(Api("temperature")).json["Value"], 11.5) << "during the move: the last";
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    // Set before the end of the move is announced, so that the event and the state agree when the
    // server looks.
    fake_.moving = false;  // the device answers its reading from before the move
  }
  fake_.Emit({device::EventKind::kMoveEnded, {}, 300, std::nullopt, false});
  fake_.Emit({device::EventKind::kReading, {}, 300, std::nullopt, false});  // position only
  const Reply none = http_->Get(Api("temperature"));
  EXPECT_EQ(none.json.value("ErrorNumber", 0), 0x500) << none.body;
  // The reading just emitted had a position only, so it does not count as a fresh temperature. The
  // reason in the message tells this case from a focuser that does not answer.
  EXPECT_NE(none.json.value("ErrorMessage", "").find("since the move ended"), std::string::npos)
      << none.body;
  EXPECT_EQ(none.json["Value"], 0.0);

  // The reading comes 100 ms later from another thread, so the GET below is expected to be waiting
  // already. It succeeds only if the event wakes it or is seen before its wait ends.
  std::thread reading([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fake_.Emit({device::EventKind::kReading, {}, std::nullopt, 7.25, false});
  });
  const Reply fresh = http_->Get(Api("temperature"));
  // Joined before the checks; a std::thread destroyed while still joinable would end the whole
  // test program.
  reading.join();
  EXPECT_EQ(fresh.json.value("ErrorNumber", -1), 0) << fresh.body;
  EXPECT_EQ(fresh.json["Value"], 7.25) << "the reading taken after the move, not 11.5";
  // The fake's own value was never changed, so 11.5 here shows that the fresh reading served its
  // purpose once and the focuser is asked again.
  EXPECT_EQ(http_->Get(Api("temperature")).json["Value"], 11.5) << "then the device's own again";
}

// The management answers use the same envelope as the members, with no focuser involved. The link
// state is not set here, as the answers do not depend on it.
TEST_F(AlpacaApi, ManagementApi) {
  const Reply versions = http_->Get("/management/apiversions", "ClientTransactionID=3");
  ExpectEnvelope(versions, "apiversions");
  EXPECT_EQ(versions.json["Value"], json::array({1}));
  EXPECT_EQ(versions.json["ClientTransactionID"], 3);

  // In lower case on purpose: a GET matches parameter names in any case on these paths too.
  const Reply description = http_->Get("/management/v1/description", "clienttransactionid=4");
  ExpectEnvelope(description, "description");
  EXPECT_EQ(description.json["ClientTransactionID"], 4);
  for (const char* key : {"ServerName", "Manufacturer", "ManufacturerVersion", "Location"}) {
    // The empty default makes a missing key fail in the same way as an empty text.
    EXPECT_FALSE(description.json["Value"].value(key, "").empty()) << key;
  }

  const Reply devices = http_->Get("/management/v1/configureddevices");
  ExpectEnvelope(devices, "configureddevices");
  // The device's UniqueID is the one given to the server in the options, since this fixture serves
  // a single focuser.
  EXPECT_EQ(devices.json["Value"],
            json::parse(R"([{"DeviceName":"Halvorin Focuser","DeviceType":"Focuser",
                "DeviceNumber":0,"UniqueID":"5b0e0c6e-9a51-4d47-8f43-0d6f4c1e2a77"}])"));

  // A wrong verb and an unknown version are both malformed requests and get 400, as they do under
  // /api.
  EXPECT_EQ(http_->Send("PUT", "/management/apiversions").status, 400);
  EXPECT_EQ(http_->Get("/management/v2/description").status, 400);
}

// Runs the same exchange over IPv4 and IPv6 with a server of its own for each, bound to that
// loopback address. Requests and answers are UDP datagrams, so silence can be tested only by
// waiting for a while.
TEST(AlpacaDiscovery, AnswersOnlyRequestsOverLoopback) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    FakeFocuser fake;
    alpaca::ServerOptions options;
    options.bind = address;
    options.httpPort = 0;
    options.discoveryPort = 0;
    alpaca::AlpacaServer server(fake, options);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << address << ": " << error;

    const bool v6 = std::string(address) == "::1";
    // Large enough and suitably aligned for either address family. The references below view the
    // same bytes, and starting from zero leaves the fields not set here at 0.
    sockaddr_storage to{};
    socklen_t toLength;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(to);
      a.sin6_family = AF_INET6;
      // Ports travel in network byte order, so the host value has to be converted.
      a.sin6_port = htons(server.DiscoveryPort());
      a.sin6_addr = in6addr_loopback;
      toLength = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(to);
      a.sin_family = AF_INET;
      a.sin_port = htons(server.DiscoveryPort());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      toLength = sizeof a;
    }
    // Not bound by hand: the first sendto gives the socket a port, and the answer comes back to
    // it.
    const int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    auto send = [&](const std::string& datagram) {
      sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), toLength);
    };
    // Returns an empty string when nothing arrives in time, which lets silence be compared like
    // any other answer.
    auto receive = [&](int ms) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) return std::string();
      char buffer[256];
      const ssize_t n = recv(s, buffer, sizeof buffer, 0);
      return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    };
    // Ignored ones first: the first answer must then be for the real request.
    send("alpacadiscovery");
    // None of these three is a request: the one before lacks the version, this one has a letter in
    // its place, and the next is other text.
    send("alpacadiscoveryx");
    send("hello, anyone?");
    send("alpacadiscovery1");
    const std::string expected = "{\"AlpacaPort\":" + std::to_string(server.HttpPort()) + "}";
    // The expected answer reads the same whichever datagram caused it. The shorter wait after it
    // is what shows that the others were ignored, as a second answer would turn up there.
    EXPECT_EQ(receive(2000), expected) << address;
    EXPECT_EQ(receive(200), "") << address << ": one answer for one request";
    // The text is 16 bytes, so this datagram has 64. The string is built with its length, and the
    // zero bytes are sent along and do not cut it short.
    send("alpacadiscovery1" + std::string(48, '\0'));  // reserved bytes after the version
    EXPECT_EQ(receive(2000), expected) << address;
    close(s);
  }
}

// Raw bytes to the server on one connection; what came back until it closed
// the connection or `ms` passed.
std::string Exchange(int port, const std::string& bytes, int ms = 2000) {
  // Speaks TCP directly, because an HTTP client would hide what is tested with this: when the
  // server closes, and how it takes malformed bytes.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "no connection";
  // With MSG_NOSIGNAL, a connection the server has already closed gives an error here and not a
  // SIGPIPE, which would end the test program.
  send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  // One deadline for the whole exchange, so answers arriving in pieces cannot stretch the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{s, POLLIN, 0};
    // The remaining time is tested before poll is called, because poll takes a negative timeout as
    // "wait without end".
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
      // The mark stands for a connection still open when the time ran out. Callers look for it to
      // tell this from a close.
      got += "<open>";
      break;
    }
    char buffer[4096];
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    // 0 is an orderly close and a negative value an error such as a reset; both end the exchange
    // without the mark.
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  close(s);
  return got;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Counts the 200 answers on one connection and checks whether the server closed it. A connection
// stays open after an HTTP/1.1 request unless the request asks for a close, and closes after an
// HTTP/1.0 one.
TEST_F(AlpacaApi, ConnectionsKeepAliveCloseAndTakeChunkedBodies) {
  Set(true, false);
  const int port = server_->HttpPort();
  // No Connection header, so under HTTP/1.1 the connection is to be kept for further requests.
  const std::string get = "GET /api/v1/focuser/0/position HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string last =
      "GET /api/v1/focuser/0/position HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    size_t answers;
    bool closed;
  };
  // In the chunked row, "5" and "8" are the hexadecimal lengths of "Posit" and "ion=4321", and the
  // chunk of length 0 ends the body. The parameter name is split between chunks, so it can be read
  // only after they are joined.
  const Case cases[] = {
      {"two requests in a row, then close", get + get + last, 3, true},
      {"kept open after a request", get, 1, false},
      {"HTTP/1.0 closes", "GET /api/v1/focuser/0/position HTTP/1.0\r\n\r\n", 1, true},
      {"a chunked PUT body",
       "PUT /api/v1/focuser/0/move HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nPosit\r\n8\r\nion=4321\r\n0\r\n\r\n",
       1, true},
      {"garbage", "\x01\x02 not http\r\n\r\n", 0, true},
  };
  for (const Case& c : cases) {
    // The row that stays open uses up the full second here; the others end as soon as the server
    // closes.
    const std::string got = Exchange(port, c.bytes, 1000);
    // The status line says HTTP/1.1 for the HTTP/1.0 request too, so one search text fits all
    // rows. For garbage, only the absence of a 200 and the close are asked for.
    EXPECT_EQ(Count(got, "HTTP/1.1 200 OK"), c.answers) << c.what << ": " << got;
    EXPECT_EQ(got.find("<open>") == std::string::npos, c.closed) << c.what << ": " << got;
  }
  EXPECT_EQ(fake_.lastMove, 4321) << "the chunked body was read whole";
}

// Adds to the server fixture what the tests of the setup page's form need.
struct SetupFixture : AlpacaApi {
  // Without headers the request has neither Origin nor Referer, as from a command line, and the
  // server accepts that.
  Reply Post(const std::string& body, const httplib::Headers& headers = {}) {
    return http_->Send("POST", "/setup/v1/focuser/0/setup", body, kForm, headers);
  }
  DriverSettings Settings() {
    // Copies under the lock, since the server's thread writes the settings while saving.
    std::lock_guard<std::mutex> lock(fake_.mutex);
    return fake_.settings;
  }
};

using SysTime = std::chrono::system_clock::time_point;
using std::chrono::minutes;

// 2026-12-18 21:00 UTC, 22:00 on the test's zone (CET-1).
const SysTime kNight = SysTime(std::chrono::milliseconds(1797627600000));

// A night: samples every 10 min from 22:00 local, compensation on 22:20 to
// 23:00, a move at 22:40 (events carry no sample of their own).
std::vector<device::LogEntry> NightLog() {
  // Yields twelve entries in time order: ten samples and two events. Each sample adds 10 steps and
  // takes 0.3 degrees off, so the one at 22:20 has position 3520 and 11.4 degrees.
  std::vector<device::LogEntry> log;
  for (int i = 0; i <= 9; ++i) {
    // True for the samples from 22:20 to 22:50; the one at 23:00 is the first after compensation.
    const bool compensating = i >= 2 && i < 6;
    device::LogEntry e{kNight + minutes(10 * i), 3500 + 10 * i, 12.0 - 0.3 * i, "", compensating};
    // The sample at 22:20 keeps its temperature and the next three lose theirs, which leaves one
    // gap in the temperature line.
    if (compensating && i > 2) e.temperature.reset();  // not reported while compensating
    log.push_back(e);
  }
  // Goes in front of the sample with the same time, at index 2.
  log.insert(log.begin() + 2, {kNight + minutes(20), 3520, 11.4, "Compensation on", true});
  // Index 5 allows for the entry just inserted and lands in front of the 22:40 sample. The text
  // holds markup and a ready-made entity, so a page that does not escape it shows up.
  log.insert(log.begin() + 5,
             {kNight + minutes(40), 3540, std::nullopt, "Move to 3600 <b>&amp;</b>", true});
  return log;
}

// Three periods for the three texts the page can show: one with a rate, one without because the
// temperature hardly changed, and one still on.
std::vector<device::CompensationPeriod> Periods() {
  device::CompensationPeriod done;
  done.start = kNight + minutes(20);
  done.end = kNight + minutes(60);
  done.startPosition = 3520;
  done.endPosition = 3580;
  done.startTemperature = 11.4;
  done.endTemperature = 10.2;
  // Agrees with the values above: 60 steps over a change of -1.2 degrees is -50 steps per degree.
  done.stepsPerDegree = -50.0;
  // Copied from the first period, so only what differs is set: 23:10 to 23:20, 11.4 to 11.35
  // degrees, no rate. The change of 0.05 is below the 0.1 the page names as its limit.
  device::CompensationPeriod flat = done;
  flat.start = kNight + minutes(70), flat.end = kNight + minutes(80);
  flat.endTemperature = 11.35, flat.stepsPerDegree.reset();
  device::CompensationPeriod on;
  // With no end set the period counts as still on, from 23:25 local time.
  on.start = kNight + minutes(85);
  return {done, flat, on};
}

// Text from the focuser and its log goes into HTML, so markup in it must appear as text. Both the
// raw form being absent and the escaped form being present are checked, since a page that left the
// text out would pass the first check alone.
TEST_F(SetupFixture, PagesShowTheStateEscaped) {
  Set(true, true);
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.serialDevice = "/dev/x<script>alert(1)</script>";
    // Supplies the event text with "<b>" in it, and the data for both lines of the chart.
    fake_.nightLog = NightLog();
  }
  const Reply server = http_->Get("/setup");
  EXPECT_EQ(server.status, 200);
  EXPECT_EQ(server.type, "text/html; charset=utf-8");
  // The unique id given to the server in SetUp; it is shown on the server's page.
  EXPECT_NE(server.body.find("5b0e0c6e-9a51-4d47-8f43-0d6f4c1e2a77"), std::string::npos);

  const Reply page = http_->Get("/setup/v1/focuser/0/setup");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos) << "a device name is escaped";
  EXPECT_EQ(page.body.find("<b>"), std::string::npos) << "an event text is escaped";
  EXPECT_NE(page.body.find("/dev/x&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // The "&amp;" already in the event text has its own '&' escaped once more, giving "&amp;amp;".
  // The reader then sees the text exactly as it was logged.
  EXPECT_NE(page.body.find("Move to 3600 &lt;b&gt;&amp;amp;&lt;/b&gt;"), std::string::npos);
  for (const char* part :
       {"id=\"position\">1200<", "id=\"temperature\">11.5", "<path id=\"temperature\"",
        "<path id=\"position\"", "/dev/ttyUSB1",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  }
  // An unknown focuser, an unknown page and a path cut short. These pages are for people, so they
  // answer 404 with a page, where the API gives 400 for an unknown number.
  for (const char* unknown : {"/setup/v1/focuser/1/setup", "/setup/nothing", "/setup/v1"}) {
    const Reply missing = http_->Get(unknown);
    EXPECT_EQ(missing.status, 404) << unknown;
    EXPECT_NE(missing.body.find("<title>Not found"), std::string::npos) << missing.body;
  }
}

// Looks for the chart's parts by their exact markup, so a change of a position, size or colour in
// the drawing has to be made here too. The page's clock stands at 00:30 local time, an hour after
// the last sample.
TEST_F(SetupFixture, ChartHasAxesWithUnitsLocalTimeTicksEventsAndCompensation) {
  Set(true, true);
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.nightLog = NightLog();
    fake_.periods = Periods();
  }
  const std::string page = http_->Get("/setup/v1/focuser/0/setup").body;
  // The rates come from Periods() and the events from NightLog(). The degree sign is an entity in
  // the chart's labels but two UTF-8 bytes in the list of rates.
  for (const char* part :
       {"Temperature (&#176;C)", "Position (steps)", "Local time (<tspan class=\"zone\">CET<",
        "id=\"temperature-unit\" x=\"56\" y=\"14\" text-anchor=\"end\" font-size=\"12\" "
        "fill=\"#1f77b4\">&#176;C<",
        "id=\"position-unit\" x=\"658\" y=\"14\" font-size=\"12\" fill=\"#e07b00\">steps<",
        // 22:00 to 23:30 local: ticks every 30 min on round local times.
        ">22:00</text>", ">22:30</text>", ">23:00</text>", ">23:30</text>",
        // The grid's value lines on round numbers of the left axis.
        ">12</text>", ">10</text>", ">3500</text>", ">3600</text>",
        // The rates the focuser applied, and why one has none.
        "22:20 to 23:00: -50.0 steps per \xC2\xB0"
        "C",
        "23:10 to 23:20: the temperature changed by less than 0.1 \xC2\xB0"
        "C",
        "23:25 to now: still on",
        // Events, newest first, with their local time.
        "</span> Move to 3600", "</span> Compensation on"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // 21:00 is the UTC time of the first sample, which the chart must label 22:00.
  EXPECT_EQ(page.find(">21:00</text>"), std::string::npos) << "no UTC ticks";
  // Two entries of the log have an event text; the ten samples have none and get no mark.
  EXPECT_EQ(Count(page, "<g class=\"event\">"), 2u);
  // One shaded area for each of the three periods, the one still on included.
  EXPECT_EQ(Count(page, "<rect class=\"compensation\""), 3u);
  EXPECT_GE(Count(page, "class=\"grid\""), 6u);
  // The temperature line breaks where the focuser reported none.
  const size_t path = page.find("<path id=\"temperature\"");
  // Has to be fatal: substr would throw if the path were not found.
  ASSERT_NE(path, std::string::npos);
  const std::string d = page.substr(path, page.find("/>", path) - path);
  // Each "M" starts a new piece. The first runs from 22:00 to 22:20 and the second from 23:00,
  // with the samples lacking a temperature between them.
  EXPECT_EQ(Count(d, "M"), 2u) << d;
}

// A period still on is shaded up to now, not over the chart's padding, and
// one that ended to its end.
TEST(NightChart, PeriodsAreShadedOverTheirOwnTime) {
  // Two entries 30 minutes apart fix the time axis, so the places of the shaded areas can be
  // worked out by hand.
  const std::vector<device::LogEntry> log = {{kNight, 3500, 12.0, "", false},
                                             {kNight + minutes(30), 3510, 11.0, "", true}};
  device::CompensationPeriod on;
  on.start = kNight + minutes(20);
  // 62 + 588 * 20 / 30 = 454 to 62 + 588 * 25 / 30 = 552.
  std::string svg = alpaca::NightChart(log, {on}, kNight + minutes(25));
  // The width is 552 - 454 = 98: the area ends at the given now, 25 minutes in, and not at the
  // axis's end, 30 minutes in.
  EXPECT_NE(svg.find("<rect class=\"compensation\" x=\"454.0\" y=\"30\" width=\"98.0\""),
            std::string::npos)
      << svg;
  device::CompensationPeriod ended = on;
  // Ends five minutes after the now passed in, so a drawing that cut ended periods at now would
  // come out too narrow.
  ended.end = kNight + minutes(30);
  svg = alpaca::NightChart(log, {ended}, kNight + minutes(25));
  // From 454 to the end of the axis at 62 + 588 = 650, which makes 196.
  EXPECT_NE(svg.find("x=\"454.0\" y=\"30\" width=\"196.0\""), std::string::npos) << svg;
  // With an empty log there is no time range to draw, so a sentence takes the chart's place.
  EXPECT_NE(alpaca::NightChart({}, {}, kNight).find("Nothing logged yet"), std::string::npos);
}

// How many pieces a series' line is drawn in ("M" starts each).
size_t Pieces(const std::string& svg, const std::string& id) {
  // Reads only as far as the end of this one element, so the other line's pieces are not counted.
  // A line that was not drawn gives 0.
  const size_t path = svg.find("<path id=\"" + id + "\"");
  if (path == std::string::npos) return 0;
  return Count(svg.substr(path, svg.find("/>", path) - path), "M");
}

// Tells two kinds of missing reading apart. An entry that merely lacks one is passed over and the
// line goes on; a time in which none could be had, with compensation on or the link gone, breaks
// it.
TEST(NightChart, LinesRunThroughEntriesWithoutAReadingAndBreakOnlyWhereNoneCouldBeHad) {
  struct Case {
    const char* what;
    // Changes a fresh log for the row. Left empty, the log stays as FallingRun made it.
    std::function<void(std::vector<device::LogEntry>&)> change;
    size_t temperaturePieces, positionPieces;
  };
  // The 40 seconds put these times between whole minutes, so they are unlikely to be mistaken for
  // a sample's.
  const SysTime at15 = kNight + minutes(15) + std::chrono::seconds(40);
  const SysTime at25 = kNight + minutes(25) + std::chrono::seconds(40);
  auto insert = [](std::vector<device::LogEntry>& log, device::LogEntry e) {
    // Inserts behind entries of the same or an earlier time, so the log stays in time order as the
    // chart receives it.
    log.insert(std::upper_bound(log.begin(), log.end(), e.time,
                                [](SysTime t, const device::LogEntry& x) { return t < x.time; }),
               std::move(e));
  };
  // Compensation from 15:40 to 25:40: switched on with a reading, none
  // while on, switched off with one.
  auto compensate = [&](std::vector<device::LogEntry>& log) {
    // Clears out what lies strictly between the two times. The entries put in next are then the
    // only ones at the ends of the gap.
    log.erase(
        std::remove_if(log.begin(), log.end(),
                       [&](const device::LogEntry& e) { return e.time > at15 && e.time < at25; }),
        log.end());
    insert(log, {at15, 3540, 10.0, "Compensation on", true});
    insert(log, {at25, 3580, 8.7, "Compensation off", false});
  };
  const Case cases[] = {
      {"moves and samples without a temperature", nullptr, 1, 1},
      {"compensation on for ten minutes", compensate, 2, 2},
      {"the line lost for ten minutes",
       [&](std::vector<device::LogEntry>& log) {
         log.erase(std::remove_if(
                       log.begin(), log.end(),
                       [&](const device::LogEntry& e) { return e.time > at15 && e.time < at25; }),
                   log.end());
         // Carries neither position nor temperature, since nothing could be read. The entry after
         // it has both, which is where each line starts again.
         insert(log, {at15, std::nullopt, std::nullopt, "Link lost: the device is gone", false});
         insert(log, {at25, 3540, 8.7, "Reconnected", false});
       },
       2, 2},
      {"disconnected and connected again",
       [&](std::vector<device::LogEntry>& log) {
         log.erase(std::remove_if(
                       log.begin(), log.end(),
                       [&](const device::LogEntry& e) { return e.time > at15 && e.time < at25; }),
                   log.end());
         insert(log, {at15, std::nullopt, std::nullopt, "Disconnected", false});
         insert(log, {at25, 3540, 8.7, "Connected", false});
       },
       2, 2},
  };
  for (const Case& c : cases) {
    // Built anew for each row because the changes erase entries.
    std::vector<device::LogEntry> log = FallingRun(kNight);
    if (c.change) c.change(log);
    const std::string svg = alpaca::NightChart(log, {}, kNight + minutes(31));
    EXPECT_EQ(Pieces(svg, "temperature"), c.temperaturePieces) << c.what << svg;
    EXPECT_EQ(Pieces(svg, "position"), c.positionPieces) << c.what;
    // Each piece has at least two points in these logs, so a circle would mean that a line was
    // torn apart too often.
    EXPECT_EQ(Count(svg, "<circle"), 0u) << c.what << ": no piece is a lone point";
  }
}

// Sends the paddle's requests with `reply=json`, as the page's script does, and then as plain
// forms. A move needs a request from the server's own page or with no origin at all, a link, a
// focuser at rest, and a target from 0 to 7000.
TEST_F(SetupFixture, PaddleMovesOnlyFromThisSiteWithinTheTravelAndSaysWhy) {
  Set(true, false);
  // The origin a browser would send for this page. It includes the port, which is known only once
  // the server runs.
  const std::string host = "127.0.0.1:" + std::to_string(server_->HttpPort());
  const httplib::Headers own{{"Origin", "http://" + host}};
  struct Case {
    const char* what;
    std::string body;
    httplib::Headers headers;
    bool connected, moving;
    int status;
    int32_t moved;  // -1: no move
    const char* error;
  };
  // Moves start at 1200 unless noted below, so out by 100 gives 1300 and in by 10 gives 1190. The
  // statuses keep the reasons apart: 400 for a value that is not allowed, 409 for a state that
  // forbids it now, 403 for another site.
  const Case cases[] = {
      {"out by 100", "steps=100&reply=json", own, true, false, 200, 1300, nullptr},
      {"in by 1,000", "steps=-1000&reply=json", own, true, false, 200, 200, nullptr},
      {"in by 10, no headers (a command line)",
       "steps=-10&reply=json",
       {},
       true,
       false,
       200,
       1190,
       nullptr},
      {"go to a target", "go=1&target=6999&reply=json", own, true, false, 200, 6999, nullptr},
      {"go to the end of the travel", "go=1&target=7000&reply=json", own, true, false, 200, 7000,
       nullptr},
      {"in past 0", "steps=-1000&reply=json", own, true, false, 400, -1,
       "Out of range: in by 1000"},
      {"a target past the travel", "go=1&target=7001&reply=json", own, true, false, 400, -1,
       "Out of range: 7001 is past the travel (0 to 7000 steps)"},
      {"a negative target", "go=1&target=-5&reply=json", own, true, false, 400, -1,
       "Out of range: -5"},
      {"no target", "go=1&target=&reply=json", own, true, false, 400, -1, "Type a target"},
      {"a step it does not offer", "steps=50&reply=json", own, true, false, 400, -1,
       "by 10, 100 or 1,000 steps only"},
      {"a step while moving", "steps=10&reply=json", own, true, true, 409, -1, "Still moving"},
      {"not connected", "steps=10&reply=json", own, false, false, 409, -1,
       "Not connected to the focuser"},
      {"halt, which the focuser cannot", "halt=1&reply=json", own, true, true, 409, -1,
       "Halt is not supported"},
      {"from another site",
       "steps=100&reply=json",
       {{"Origin", "http://evil.example"}},
       true,
       false,
       403,
       -1,
       nullptr},
      {"from another site's page",
       "go=1&target=10",
       {{"Referer", "http://evil.example/x"}},
       true,
       false,
       403,
       -1,
       nullptr},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(fake_.mutex);
      // The last move is set to -1 before each row, so a row that expects no move is not misled by
      // the one before it.
      fake_.connected = c.connected, fake_.moving = c.moving, fake_.lastMove = -1;
      fake_.position = 1200;
    }
    if (std::string(c.what) == "in past 0") {
      std::lock_guard<std::mutex> lock(fake_.mutex);
      // From 1200 a step in by 1000 would end at 200 and be allowed; from 500 it would end at
      // -500.
      fake_.position = 500;
    }
    const Reply r = http_->Send("POST", "/setup/v1/focuser/0/paddle", c.body, kForm, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(fake_.lastMove, c.moved) << c.what;
    // A refused origin is not promised a JSON answer, and one of these rows did not ask for one.
    // The check that nothing moved has already been made.
    if (c.status == 403) continue;
    ASSERT_TRUE(r.json.is_object()) << c.what << ": " << r.body;
    if (c.error == nullptr) {
      // On success the error key is there and null, so the page's script can read it in either
      // case.
      EXPECT_TRUE(r.json["error"].is_null()) << c.what << ": " << r.body;
    } else {
      EXPECT_NE(r.json.value("error", "").find(c.error), std::string::npos)
          << c.what << ": " << r.body;
    }
    // Answers that refuse a move still carry the state, so the page can update itself from them.
    EXPECT_EQ(r.json["linked"], c.connected) << c.what;
  }

  // Without the script: a form post, answered with the page (and its error).
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.connected = true, fake_.moving = false, fake_.position = 1200;
  }
  Reply r = http_->Send("POST", "/setup/v1/focuser/0/paddle", "steps=10&target=5", kForm, own);
  // The form sends its target field along with any button. Only `go` makes the target count, so
  // this moves by 10 from 1200 to 1210. The 303 makes the browser load the page anew with GET, and
  // a reload does not repeat the move.
  EXPECT_EQ(r.status, 303) << "a step button moves by its step, whatever the target field says";
  EXPECT_EQ(fake_.lastMove, 1210);
  r = http_->Send("POST", "/setup/v1/focuser/0/paddle", "go=1&target=9999", kForm, own);
  // A plain form gets the page itself back with the reason in it, still with status 400.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.type, "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<p id=\"notice\" class=\"error\">Out of range: 9999"), std::string::npos)
      << r.body;

  // The state the page polls.
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.moving = true, fake_.position = 4321;
  }
  r = http_->Get("/setup/v1/focuser/0/paddle");
  EXPECT_EQ(r.status, 200);
  // The whole answer is compared, so a key added to the state has to be added here as well.
  EXPECT_EQ(r.json, json::parse(R"({"linked":true,"moving":true,"position":4321,"max":7000,
                                     "error":null})"))
      << r.body;
  // Changes the link only; the fake still has position 4321 and is still moving.
  Set(false, false);
  r = http_->Get("/setup/v1/focuser/0/paddle");
  EXPECT_EQ(r.json.value("linked", true), false) << r.body;
  // Null and not the last known 4321, which could be wrong by now.
  EXPECT_TRUE(r.json["position"].is_null()) << r.body;
  const std::string page = http_->Get("/setup/v1/focuser/0/setup").body;
  for (const char* part :
       {"<form id=\"paddle\" method=\"post\" action=\"/setup/v1/focuser/0/paddle\"",
        "id=\"paddle-position\">unknown<", "id=\"paddle-motion\">not linked<",
        "id=\"paddle-target\" name=\"target\" min=\"0\" max=\"7000\""}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
}

// Every placeholder of the page files is filled, on every page and in every
// state a page has.
TEST(SetupPages, LeaveNoPlaceholderUnfilled) {
  // A list of focusers that allows changes, so the server's page shows its forms for adding,
  // renaming and removing. The number of a focuser is its index here.
  struct Fleet final : alpaca::Focusers {
    std::vector<std::shared_ptr<alpaca::ServedFocuser>> list;
    std::vector<std::shared_ptr<alpaca::ServedFocuser>> List() const override { return list; }
    std::shared_ptr<alpaca::ServedFocuser> Find(uint32_t number) const override {
      // A number beyond the list gives null, which stands for "no such focuser".
      return number < list.size() ? list[number] : nullptr;
    }
    bool Changeable() const override { return true; }
  };
  // Declared before the list and the pages that borrow them, so they are destroyed last.
  FakeFocuser main, guide;
  Fleet fleet;
  fleet.list = {
      std::make_shared<alpaca::ServedFocuser>(0, "Main", "id-0", alpaca::Borrowed(main)),
      std::make_shared<alpaca::ServedFocuser>(1, "Guide", "id-1", alpaca::Borrowed(guide))};
  // The pages are called directly, without a server or sockets. The clock stands at 23:35 local
  // time, five minutes after the last sample of the log.
  alpaca::SetupPages pages(fleet, alpaca::ServerInfo{}, 11111, 0, nullptr,
                           [] { return kNight + minutes(95); });
  // Placeholders are written in double braces, so either pair left in a body means that a name was
  // not filled in.
  auto expectFilled = [](const alpaca::Response& r, const std::string& what) {
    EXPECT_EQ(r.body.find("{{"), std::string::npos) << what << ": " << r.body;
    EXPECT_EQ(r.body.find("}}"), std::string::npos) << what;
  };
  // Checks the page for leftovers and also returns it, for tests that look for more.
  auto get = [&](const std::string& path, const std::string& query, const std::string& what) {
    const alpaca::Response r = pages.Handle({"GET", path, query, "", "", "127.0.0.1", "", ""});
    expectFilled(r, what);
    return r;
  };
  const alpaca::Response server = get("/setup", "", "the server page");
  for (const char* part :
       {"id=\"add\"", "id=\"rename-1\"", "id=\"remove-1\"", "<select id=\"device\"",
        "body{font-family:sans-serif", "halvorin-night"}) {
    // These parts show that the style and the forms were really put in; a page with the
    // placeholders replaced by nothing would pass the brace check.
    EXPECT_NE(server.body.find(part), std::string::npos) << part;
  }
  get("/setup", "added=1", "a notice");
  get("/setup/nothing", "", "not found");
  // Error pages are built from the same files, so the refusals are checked for leftovers as well.
  expectFilled(pages.Handle({"POST", "/setup/v1/focuser/0/log.csv", "", "", "", "h", "", ""}),
               "not read with GET");
  expectFilled(
      pages.Handle({"POST", "/setup", "", "action=add&name=x", "", "127.0.0.1", "http://evil", ""}),
      "refused");
  get("/setup/v1/focuser/1/setup", "", "a focuser never linked");
  {
    std::lock_guard<std::mutex> lock(main.mutex);
    // Switches on as much as the page can show at once: compensation, its periods, events and a
    // position read five minutes before.
    main.connected = true, main.probe = true, main.compensating = true, main.tempComp = true;
    main.nightLog = NightLog();
    main.periods = Periods();
    main.positionTime = kNight + minutes(90);
  }
  // `saved=1` is what brings up the notice looked for below.
  const alpaca::Response device = get("/setup/v1/focuser/0/setup", "saved=1", "compensating");
  for (const char* part : {"id=\"compensating-note\"", "id=\"periods\"", "<ul id=\"events\"",
                           "id=\"paddle-position\">1200<", "data-read=", "Settings saved."}) {
    EXPECT_NE(device.body.find(part), std::string::npos) << part;
  }
  // Without `reply=json` the refusal comes as a page with the notice filled in.
  expectFilled(pages.Handle({"POST", "/setup/v1/focuser/0/paddle", "", "go=1&target=99999", "",
                             "127.0.0.1", "", ""}),
               "a paddle error without the script");
  {
    std::lock_guard<std::mutex> lock(main.mutex);
    // The opposite state: no link, a note about the outage and an empty log, so the parts for
    // "nothing there" are filled too.
    main.connected = false, main.reconnecting = true;
    main.nightLog.clear();
  }
  const alpaca::Response outage = get("/setup/v1/focuser/0/setup", "", "an outage");
  EXPECT_NE(outage.body.find("id=\"outage\""), std::string::npos);
  EXPECT_NE(outage.body.find("Nothing logged yet"), std::string::npos);
}

// Each value shown is followed by the time since it was read. Within seconds that is "just now",
// then minutes, and after hours the local clock time.
TEST_F(SetupFixture, StateSaysHowOldEachValueIsAndNothingStaleAsCurrent) {
  Set(true, true);
  struct Case {
    const char* what;
    bool compensating;
    int positionAgeS, temperatureAgeS;
    const char* position;
    const char* temperature;
    bool note;
  };
  // 185 seconds are shown as 3 minutes, the remainder dropped. Two hours before the fixture's
  // clock is 21:30 UTC, which is 22:30 local time.
  const Case cases[] = {
      {"fresh", false, 2, 20, "read just now",
       "id=\"temperature\">11.5 \xC2\xB0"
       "C<",
       false},
      {"minutes", false, 185, 185, "read 3 min ago<", "read 3 min ago<", false},
      {"hours: the time", false, 2 * 3600, 60, "read at 22:30<", "read 1 min ago<", false},
      {"compensating", true, 600, 600, "read 10 min ago, when compensation went on<",
       "id=\"temperature\">not reported while compensating</td><td class=\"read\" "
       "id=\"temperature-read\"></td>",
       true},
  };
  // The same clock the server reads, so the ages are exact however long the test takes.
  const SysTime now = SysTime(std::chrono::milliseconds(nowMs_.load()));
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(fake_.mutex);
      fake_.compensating = c.compensating;
      // The two values have times of their own, as one reading need not bring both.
      fake_.positionTime = now - std::chrono::seconds(c.positionAgeS);
      fake_.temperatureTime = now - std::chrono::seconds(c.temperatureAgeS);
    }
    const std::string page = http_->Get("/setup/v1/focuser/0/setup").body;
    EXPECT_NE(page.find(c.position), std::string::npos) << c.what << ": " << c.position;
    EXPECT_NE(page.find(c.temperature), std::string::npos) << c.what << ": " << c.temperature;
    EXPECT_EQ(page.find("id=\"compensating-note\"") != std::string::npos, c.note) << c.what;
    if (c.compensating) {
      // Searches the whole page: the last temperature must not appear anywhere while compensation
      // keeps it from being measured.
      EXPECT_EQ(page.find("11.5"), std::string::npos) << "no stale value";
    }
  }
}

// The log can be fetched only under a name that belongs to this server. The Host header is checked
// because a foreign name can be made to resolve to this machine, and a browser would then let that
// site's script read the answer.
TEST_F(SetupFixture, NightLogDownloadsAsCsvOnlyForThisServersNames) {
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.nightLog = NightLog();
  }
  httplib::Client client("127.0.0.1", server_->HttpPort());
  const auto csv = client.Get("/setup/v1/focuser/0/log.csv");
  // Fatal, since the result is empty when the connection fails and must not be dereferenced then.
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->status, 200);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  // The clock's 23:30 UTC on the 18th is 00:30 on the 19th in local time, so the date in the name
  // differs from the one in the rows.
  EXPECT_EQ(csv->get_header_value("Content-Disposition"),
            "attachment; filename=\"focuser-night-20261219-0030.csv\"")
      << "named by the local date and time";
  EXPECT_EQ(csv->body, device::LogCsv(NightLog()));
  // Searching backwards from position 0 asks whether the body begins with this text. The rows give
  // the time in UTC, unlike the file's name, and a plain sample ends with an empty event field.
  EXPECT_EQ(csv->body.rfind("time,position,temperature,event\r\n2026-12-18T21:00:00Z,3500,12.00,"
                            "\r\n",
                            0),
            0u)
      << csv->body;
  const std::string page = http_->Get("/setup/v1/focuser/0/setup").body;
  EXPECT_NE(page.find("<a id=\"csv\" href=\"/setup/v1/focuser/0/log.csv\" download>"),
            std::string::npos);

  const auto foreign = client.Get("/setup/v1/focuser/0/log.csv", {{"Host", "evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403) << "a rebound name gets no log";
  // The refusal must not carry any of the log along in its text.
  EXPECT_EQ(foreign->body.find("2026-12-18"), std::string::npos);
  const Reply post = http_->Send("POST", "/setup/v1/focuser/0/log.csv", "x=1");
  EXPECT_EQ(post.status, 400);
}

// A save goes through only from the server's own page or with no origin named, and only with
// values the form offers. A refusal leaves all three stores as they were: settings, device and
// backlash.
TEST_F(SetupFixture, FormSavesOnlyFromThisSiteAndOnlyWhatItOffers) {
  const std::string host = "127.0.0.1:" + std::to_string(server_->HttpPort());
  // A complete form that is accepted when sent with the right origin, so the 403 rows fail on
  // their headers alone.
  const std::string good =
      "device=%2Fdev%2FttyUSB1&model=1&probe=1&profile=1&backlash=120&approach=1";
  struct Case {
    const char* what;
    std::string body;
    httplib::Headers headers;
    int status;
  };
  // The port is part of an origin, and a host named in the path does not count. In the numeric
  // rows "+5" decodes to " 5", 1001 is one past the limit, and an empty field is not taken as 0.
  const Case refused[] = {
      {"another origin", good, {{"Origin", "http://evil.example"}}, 403},
      {"another port", good, {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"an opaque origin", good, {{"Origin", "null"}}, 403},
      {"another referer", good, {{"Referer", "http://evil.example/page"}}, 403},
      {"an origin spoofing the host in its path",
       good,
       {{"Origin", "http://evil.example/" + host}},
       403},
      {"a device not offered",
       "device=%2Fetc%2Fpasswd&model=1&probe=1&profile=1&backlash=0&approach=0",
       {},
       400},
      {"a model out of range", "device=&model=2&probe=1&profile=1&backlash=0&approach=0", {}, 400},
      {"a missing field", "device=&model=1&probe=1&backlash=0&approach=0", {}, 400},
      {"an empty backlash", "device=&model=1&probe=1&profile=1&backlash=&approach=0", {}, 400},
      {"backlash beyond the limit",
       "device=&model=1&probe=1&profile=1&backlash=1001&approach=0",
       {},
       400},
      {"negative backlash", "device=&model=1&probe=1&profile=1&backlash=-5&approach=0", {}, 400},
      {"backlash not a number",
       "device=&model=1&probe=1&profile=1&backlash=5x&approach=0",
       {},
       400},
      {"backlash with a space",
       "device=&model=1&probe=1&profile=1&backlash=+5&approach=0",
       {},
       400},
      {"approach out of range", "device=&model=1&probe=1&profile=1&backlash=5&approach=2", {}, 400},
      {"a backlash from another site", good, {{"Origin", "http://evil.example"}}, 403},
  };
  for (const Case& c : refused) {
    const Reply r = Post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Looked at after each row, so a form that was half saved before its bad field was noticed
    // would be caught.
    EXPECT_EQ(Settings(), DriverSettings{}) << c.what << ": nothing changed";
    EXPECT_EQ(fake_.SerialDevice(), "") << c.what;
    EXPECT_EQ(fake_.Backlash(), BacklashSettings{}) << c.what;
    // The missing "b" is deliberate, making the search fit either case of the first letter. It
    // picks the rows about the backlash value, which must all explain the allowed range.
    if (c.status == 400 && std::string(c.what).find("acklash") != std::string::npos) {
      EXPECT_NE(r.body.find("The backlash must be a whole number of steps from 0 to 1000"),
                std::string::npos)
          << c.what << ": " << r.body;
    }
  }

  const Reply ok = Post(good, {{"Origin", "http://" + host}, {"Referer", "http://" + host + "/"}});
  // A save answers with a redirect, so reloading the page afterwards does not post the form again.
  EXPECT_EQ(ok.status, 303) << ok.body;
  const DriverSettings saved = Settings();
  EXPECT_EQ(saved.model, 1);
  EXPECT_EQ(saved.probeAttached, 1);
  EXPECT_EQ(saved.profile, 1);
  EXPECT_EQ(fake_.SerialDevice(), "/dev/ttyUSB1");
  EXPECT_EQ(fake_.Backlash(), (BacklashSettings{120, kApproachOutward}));

  const Reply page = http_->Get("/setup/v1/focuser/0/setup");
  // The form comes back filled with what was saved, so posting it unchanged keeps the values.
  for (const char* part :
       {"name=\"backlash\" min=\"0\" max=\"1000\"", "value=\"120\"",
        "<option value=\"1\" selected>Outward", "id=\"backlash-help\"", "double it"}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  }
  // A form without the backlash fields, as scripts written for the earlier
  // page post it, saves the rest and keeps the backlash.
  const Reply older = Post("device=&model=0&probe=1&profile=1");
  EXPECT_EQ(older.status, 303) << older.body;
  // Shows that the older form did save its own fields, while the next line shows that absent
  // backlash fields are not read as 0.
  EXPECT_EQ(Settings().model, 0);
  EXPECT_EQ(fake_.Backlash(), (BacklashSettings{120, kApproachOutward}));
  EXPECT_EQ(Post("device=&model=1&probe=1&profile=1&backlash=60").status, 303);
  // The two backlash fields are independent: a new amount alone leaves the direction as it was.
  EXPECT_EQ(fake_.Backlash(), (BacklashSettings{60, kApproachOutward})) << "the approach kept";

  EXPECT_EQ(Post("device=%2Fdev%2FttyUSB1&model=1&probe=1&profile=1&backlash=0&approach=0").status,
            303);
  // Both fields back at 0 equal the default settings, the state before the first save.
  EXPECT_EQ(fake_.Backlash(), BacklashSettings{}) << "0 switches it off";
}

// Saving writes to three stores one after another, and any of them may refuse. The test lets each
// refuse in turn: the answer is 409 with the store's own message, and whatever was already written
// has to be undone.
TEST_F(SetupFixture, RefusedSaveShowsTheErrorAndChangesNothing) {
  const std::string body =
      "device=%2Fdev%2FttyUSB0&model=1&probe=1&profile=0&backlash=40&approach=1";
  // The settings refuse, so nothing has been written and there is nothing to undo.
  fake_.saveResult = {device::ErrorCode::kInvalidOperation, "Unlink the focuser first"};
  Reply r = Post(body);
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("Unlink the focuser first"), std::string::npos) << r.body;
  EXPECT_EQ(Settings(), DriverSettings{});
  EXPECT_EQ(fake_.SerialDevice(), "");

  // Only one store refuses at a time, so the earlier failure is cleared before the next is set.
  fake_.saveResult = {};
  fake_.serialResult = {device::ErrorCode::kDriverError, "cannot write the link"};
  r = Post(body);
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("cannot write the link"), std::string::npos) << r.body;
  EXPECT_EQ(Settings(), DriverSettings{}) << "the settings written first were put back";
  EXPECT_EQ(fake_.Backlash(), BacklashSettings{}) << "and the backlash";

  fake_.serialResult = {};
  // Now the backlash refuses, by which time both the settings and the device have to read as
  // before.
  fake_.backlashResult = {device::ErrorCode::kDriverError, device::msg::kBacklashNotSaved};
  r = Post(body);
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find(device::msg::kBacklashNotSaved), std::string::npos) << r.body;
  EXPECT_EQ(Settings(), DriverSettings{});
  EXPECT_EQ(fake_.SerialDevice(), "");
}

// The id has to stay the same from one start to the next, since clients know the device by it. A
// stored one is kept if it is a well-formed UUID; otherwise a new one is made and stored in its
// place.
TEST(AlpacaUniqueId, MadeOnceAndKept) {
  // An array and not a pointer to a literal, because mkdtemp writes the directory's name over the
  // X's.
  char pattern[] = "/tmp/alpaca-uniqueid-test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = std::string(pattern) + "/settings";  // made when missing
  const std::string file = dir + "/" + alpaca::kUniqueIdFile;
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
  auto read = [&] {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    // getline drops the line feed but leaves a carriage return, which would spoil the comparison
    // for the file with CR LF.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
  };

  std::string error;
  const std::string first = alpaca::LoadOrCreateUniqueId(dir, &error);
  EXPECT_TRUE(alpaca::IsUuid(first)) << first << " " << error;
  // In the form 8-4-4-4-12 the third group starts at index 14, and its first digit is the version.
  EXPECT_EQ(first[14], '4') << "version 4";
  EXPECT_EQ(read(), first) << "stored";
  EXPECT_EQ(alpaca::LoadOrCreateUniqueId(dir, &error), first) << "kept";
  EXPECT_NE(alpaca::NewUuid(), alpaca::NewUuid());

  struct Case {
    const char* stored;
    bool kept;
  };
  // Line ends of either kind are accepted. The last text lacks one digit, so a nearly correct id
  // is replaced just as an empty file is.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e\n", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e\r\n", true},
      {"", false},
      {"not an id\n", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
  };
  for (const Case& c : cases) {
    write(c.stored);
    const std::string id = alpaca::LoadOrCreateUniqueId(dir, &error);
    EXPECT_TRUE(alpaca::IsUuid(id)) << c.stored;
    // Equality with the stored id has to agree with `kept` in both directions, so a bad text must
    // lead to a different id.
    EXPECT_EQ(id == "0f8fad5b-d9cb-469f-a165-70867728950e", c.kept) << c.stored;
    EXPECT_EQ(read(), id) << c.stored << ": what is answered is what is stored";
  }

  // A regular file where a directory would be needed, so creating "settings" beneath it fails
  // whatever rights the test runs with.
  const std::string blocked = std::string(pattern) + "/file";
  std::ofstream(blocked) << "x";
  // Emptied first, so the check below sees only what this call reported.
  error.clear();
  EXPECT_EQ(alpaca::LoadOrCreateUniqueId(blocked + "/settings", &error), "");
  EXPECT_FALSE(error.empty()) << "a directory that cannot be made is an error";
  // Removes the directory with all it holds; the name comes from mkdtemp and has no quote in it.
  std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

// Two focusers on one server, at numbers 0 and 3: each request reaches its
// own, the lists and pages show both, and what one client is owed about one
// focuser is not told about the other.
TEST(AlpacaTwoFocusers, EachNumberReachesItsOwnFocuser) {
  FakeFocuser main, guide;
  // Both linked; the different positions, 4321 against the default 1200, show which focuser
  // answered.
  main.connected = guide.connected = true;
  guide.position = 4321;
  guide.connectFails = true;
  // Given out of order and with a gap in the numbers. The lists below have to come out sorted, and
  // a number must not be taken for an index.
  alpaca::FixedFocusers focusers({
      std::make_shared<alpaca::ServedFocuser>(3, "Guide <scope>", "id-guide",
                                              alpaca::Borrowed(guide)),
      std::make_shared<alpaca::ServedFocuser>(0, "Main", "id-main", alpaca::Borrowed(main)),
  });
  alpaca::ServerOptions options;
  options.bind = "127.0.0.1";
  options.httpPort = 0;
  alpaca::AlpacaServer server(focusers, options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  Http http(server.HttpPort());

  EXPECT_EQ(http.Get("/api/v1/focuser/3/position").json["Value"], 4321);
  EXPECT_EQ(http.Get("/api/v1/focuser/0/position").json["Value"], 1200);
  EXPECT_EQ(http.Get("/api/v1/focuser/3/name").json["Value"], "Guide <scope>");
  http.Put("/api/v1/focuser/3/move", "Position=100");
  {
    // scoped_lock takes both mutexes without risk of a deadlock, whatever order other code locks
    // them in.
    std::scoped_lock lock(main.mutex, guide.mutex);
    EXPECT_EQ(guide.lastMove, 100);
    EXPECT_EQ(main.moves, 0);
  }
  const Reply none = http.Get("/api/v1/focuser/1/position");
  EXPECT_EQ(none.status, 400);
  // The message lists the numbers that do exist, in ascending order.
  EXPECT_EQ(none.body, "No focuser number '1': this server has focusers 0, 3");

  // In JSON the name stays as it is, with its angle brackets; only the HTML pages below escape it.
  EXPECT_EQ(http.Get("/management/v1/configureddevices").json["Value"],
            json::parse(R"([{"DeviceName":"Main","DeviceType":"Focuser","DeviceNumber":0,
                "UniqueID":"id-main"},{"DeviceName":"Guide <scope>","DeviceType":"Focuser",
                "DeviceNumber":3,"UniqueID":"id-guide"}])"));

  // A connect asked of focuser 3 that fails is reported on focuser 3 only.
  {
    std::lock_guard<std::mutex> lock(guide.mutex);
    // Unlinked first, so that the connect request starts a real attempt, which `connectFails` then
    // lets fail.
    guide.connected = false;
  }
  http.Put("/api/v1/focuser/3/connect", "ClientID=1");
  guide.FinishConnect();
  // Focuser 0 is asked first with the same ClientID. Were the debt kept for the client alone, it
  // would be told here and be missing in the next check.
  EXPECT_EQ(http.Get("/api/v1/focuser/0/connecting", "ClientID=1").json.value("ErrorNumber", -1),
            0);
  EXPECT_EQ(http.Get("/api/v1/focuser/3/connecting", "ClientID=1").json.value("ErrorNumber", 0),
            0x500);

  const std::string list = http.Get("/setup").body;
  EXPECT_NE(list.find("<a href=\"/setup/v1/focuser/3/setup\">Guide &lt;scope&gt;</a>"),
            std::string::npos)
      << list;
  EXPECT_EQ(list.find("id=\"add\""), std::string::npos) << "a fixed list offers no changes";
  EXPECT_NE(http.Get("/setup/v1/focuser/3/setup").body.find("<h1>Focuser 3: Guide &lt;scope&gt;"),
            std::string::npos);
  EXPECT_EQ(http.Get("/setup/v1/focuser/1/setup").status, 404);
  // Sent without an origin, which is accepted elsewhere, so the 409 comes from the fixed list and
  // not from the check on the sender.
  const Reply change = http.Send("POST", "/setup", "action=add&name=Third", kForm);
  EXPECT_EQ(change.status, 409);
  EXPECT_NE(change.body.find("cannot be changed here"), std::string::npos);
}

}  // namespace
}  // namespace alpaca_test
