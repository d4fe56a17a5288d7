/*
 * Turns an Alpaca request into a call on one focuser and wraps the result as JSON. Handle sends
 * management paths to Management and the rest to Api, which resolves path, focuser, verb and
 * parameters, then runs the function that kMembers lists for that name and verb. Member functions
 * build no response: they return an Outcome, which Api turns into a 400 text or a 200 envelope.
 * What must last between requests lives in the ServedFocuser's ConnectWatch and MoveReadings, so
 * the connect and move members must update those in step with the focuser.
 */
#include "alpaca/dispatch.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "alpaca/params.h"

namespace alpaca {
namespace {

using Json = nlohmann::ordered_json;

// What one member made of a request.
struct Outcome {
  // Tested before the other fields, which are ignored when it is set.
  std::string badRequest;  // non-empty: a 400 with this text, nothing ran
  // Empty leaves the Value key out of the answer, which is not the same as a Value of false or "".
  // It may be set together with an error.
  std::optional<Json> value;
  int32_t errorNumber = 0;
  std::string errorMessage;
};

// An optional Value built in place: newer json headers make the plain
// conversion from a Json ambiguous and warn about it.
std::optional<Json> Some(Json value) {
  return std::optional<Json>{std::in_place, std::move(value)};
}

// Lives for one member call. Its references hold because Api keeps the focuser's shared pointer
// and the decoded Params until the answer is built.
struct Call {
  ServedFocuser& served;
  FocuserApi& focuser;  // served's
  const Params& params;
  bool anyCase;       // GET queries match names in any casing, PUT bodies exactly
  uint32_t clientId;  // 0 when the request named none
  const std::string* Param(std::string_view name) const { return params.Find(name, anyCase); }
};

Outcome Bad(std::string text) {
  Outcome o;
  o.badRequest = std::move(text);
  return o;
}

Outcome Done() {
  return {};
}

Outcome Value(Json value) {
  Outcome o;
  o.value.emplace(std::move(value));
  return o;
}

// An ASCOM error; `fallback` is the Value a reading member still carries.
Outcome Error(int32_t number, std::string message, std::optional<Json> fallback) {
  Outcome o;
  o.value = std::move(fallback);
  o.errorNumber = number;
  // A blank message is replaced, so a nonzero ErrorNumber comes with some text.
  o.errorMessage = message.empty() ? "The focuser refused the request" : std::move(message);
  return o;
}

Outcome Error(const device::Result& r, std::optional<Json> fallback) {
  return Error(ErrorNumberOf(r.code), r.message, std::move(fallback));
}

// While the device reconnects after losing its line, a client is told so
// rather than that it never linked: it asked for nothing, and need do nothing.
bool Reconnecting(const FocuserApi& f) {
  return f.Status() == device::LinkStatus::kReconnecting;
}

// The number is 0x407 in both cases; only the message tells an outage from a missing connect.
Outcome NotConnected(const FocuserApi& f, std::optional<Json> fallback) {
  return Error(kErrNotConnected,
               Reconnecting(f) ? device::msg::kLinkLost : device::msg::kNotConnected,
               std::move(fallback));
}

// `value` has to stay a reference. Callers pass the device call that fills a variable and the
// variable itself in one argument list, whose evaluation order is unspecified; a by-value
// parameter could copy the initial 0 before the call has run.
template <typename T>
Outcome Reading(const device::Result& r, const T& value, Json fallback) {
  if (!r.ok()) return Error(r, Some(std::move(fallback)));
  return Value(value);
}

Outcome Ran(const device::Result& r) {
  return r.ok() ? Done() : Error(r, std::nullopt);
}

// A required PUT parameter: missing (or miscased) is a 400, as is bad syntax.
template <typename Parse>
auto Required(const Call& c, std::string_view name, Parse parse, Outcome* bad)
    -> decltype(parse(std::string_view())) {
  // The returned optional is engaged for a parsed false or 0 too, so callers test the optional
  // first and its content afterwards. `bad` is written only on failure.
  const std::string* text = c.Param(name);
  if (text == nullptr) {
    *bad = Bad("Missing parameter " + std::string(name));
    return std::nullopt;
  }
  auto value = parse(*text);
  if (!value) *bad = Bad("Invalid value for " + std::string(name) + ": '" + *text + "'");
  return value;
}

// Accepts an empty text as well, so through Required it checks only that the parameter is present.
std::optional<std::string> AnyText(std::string_view text) {
  return std::string(text);
}

std::string ModelName(const FocuserApi& f) {
  const int32_t model = f.Settings().model;
  // A model number other than 1 falls back to row 0, so a stray setting cannot index past the
  // table.
  return ModelTable[(model == 1) ? 1 : 0].name;
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Splits whole milliseconds: 61007 gives second 61 and a remainder of 7, printed as 00:01:01 and
  // ".007Z".
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  // Fills the local `utc`; plain gmtime returns shared storage that concurrent requests would
  // overwrite.
  gmtime_r(&seconds, &utc);
  char text[40];
  // strftime returns the length without the terminator, 19 here, so the fraction is written over
  // that terminator.
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

// --- common members

Outcome GetConnected(Call& c) {
  return Value(c.focuser.Connected());
}

Outcome PutConnected(Call& c) {
  Outcome bad;
  const auto on = Required(c, "Connected", ParseBool, &bad);
  if (!on) return bad;
  // Connect and Disconnect give their result in this very answer, so an earlier background attempt
  // by this client has nothing left to report through "connecting".
  c.served.Connects().Forget(c.clientId);
  return Ran(*on ? c.focuser.Connect() : c.focuser.Disconnect());
}

// True also while the device reconnects by itself: connected reads false
// then, and a client that sees connecting true waits for the link instead of
// taking the device for one it must connect again.
Outcome GetConnecting(Call& c) {
  const bool connecting = c.focuser.Connecting() || Reconnecting(c.focuser);
  if (!connecting) {
    if (c.focuser.Connected()) {
      c.served.Connects().ForgetAll();  // nothing left to tell anyone
    } else if (c.served.Connects().Take(c.clientId)) {
      // A background connect that failed says so once, to the one who asked.
      const std::string error = c.focuser.LastConnectError();
      if (!error.empty()) return Error(kErrDriver, error, Some(false));
    }
  }
  return Value(connecting);
}

Outcome PutConnect(Call& c) {
  // Listed before the attempt starts, so one that fails at once already has its asker. The answer
  // says only that the attempt was begun; its failure is told by GetConnecting.
  if (!c.focuser.Connected()) c.served.Connects().Watch(c.clientId);
  c.focuser.ConnectAsync();
  return Done();
}

Outcome PutDisconnect(Call& c) {
  // A client that gives up its connect is not told afterwards that it failed.
  c.served.Connects().Forget(c.clientId);
  c.focuser.DisconnectAsync();
  return Done();
}

Outcome GetDescription(Call& c) {
  return Value(ModelName(c.focuser) + " focuser");
}
Outcome GetDriverInfo(Call&) {
  return Value("Halvorin focuser Alpaca server for the Dorir DOV-A and RIV-A3");
}
Outcome GetDriverVersion(Call&) {
  return Value("1.0");
}
Outcome GetInterfaceVersion(Call&) {
  return Value(kInterfaceVersion);
}
// The user's name for this focuser: two of the same model differ by it.
Outcome GetName(Call& c) {
  return Value(c.served.Name());
}
Outcome GetSupportedActions(Call&) {
  return Value(Json::array());
}

Outcome PutAction(Call& c) {
  Outcome bad;
  // `||` stops at the first failure, so one parameter is named per answer, Action first. Syntax
  // comes before the link check: a malformed request is a 400 even while disconnected.
  if (!Required(c, "Action", AnyText, &bad) || !Required(c, "Parameters", AnyText, &bad)) {
    return bad;
  }
  if (!c.focuser.Connected()) return NotConnected(c.focuser, Some(""));
  return Error(kErrNotImplemented, "This focuser has no custom actions", Some(""));
}

// CommandBlind, CommandBool and CommandString: the line is never open to a
// client; only the syntax differs in what the answer would carry.
Outcome Command(Call& c, std::optional<Json> fallback) {
  Outcome bad;
  // Raw is parsed for its syntax only; its value changes nothing.
  if (!Required(c, "Command", AnyText, &bad) || !Required(c, "Raw", ParseBool, &bad)) return bad;
  // The link is reported ahead of the missing support: 0x407 while disconnected, 0x400 once
  // connected.
  if (!c.focuser.Connected()) return NotConnected(c.focuser, std::move(fallback));
  return Error(kErrNotImplemented, "Raw commands are not supported", std::move(fallback));
}
Outcome PutCommandBlind(Call& c) {
  return Command(c, std::nullopt);
}
Outcome PutCommandBool(Call& c) {
  return Command(c, Some(false));
}
Outcome PutCommandString(Call& c) {
  return Command(c, Some(""));
}

Outcome GetDeviceState(Call& c) {
  device::State s;
  // One call fills all the entries, so they are not pieced together from separate reads.
  const device::Result r = c.focuser.GetState(&s);
  if (!r.ok()) return Error(r, Some(Json::array()));
  Json list = Json::array();
  // nlohmann turns a list of pairs that each start with a string into an object, so every push
  // adds one Name/Value object.
  list.push_back({{"Name", "IsMoving"}, {"Value", s.isMoving}});
  if (s.position) list.push_back({{"Name", "Position"}, {"Value", *s.position}});
  // JSON has no NaN or infinity and nlohmann would write null, so such a reading is left out like
  // an absent one.
  if (s.temperature && std::isfinite(*s.temperature)) {
    list.push_back({{"Name", "Temperature"}, {"Value", *s.temperature}});
  }
  list.push_back({{"Name", "TimeStamp"}, {"Value", IsoTime(s.timeStamp)}});
  return Value(std::move(list));
}

// --- focuser members

// Members that answer from the settings must still say when there is no link.
template <typename T>
Outcome Linked(const Call& c, const T& value, Json fallback) {
  // The caller's argument has been evaluated by now: MaxStep and its like are called without a
  // link too, and their result is dropped here.
  if (!c.focuser.Connected()) return NotConnected(c.focuser, Some(std::move(fallback)));
  return Value(value);
}

Outcome GetAbsolute(Call& c) {
  return Linked(c, true, false);
}
Outcome GetMaxIncrement(Call& c) {
  return Linked(c, c.focuser.MaxIncrement(), 0);
}
Outcome GetMaxStep(Call& c) {
  return Linked(c, c.focuser.MaxStep(), 0);
}
Outcome GetStepSize(Call& c) {
  return Linked(c, c.focuser.StepSize(), 0.0);
}
Outcome GetTempCompAvailable(Call& c) {
  return Linked(c, c.focuser.TempCompAvailable(), false);
}

Outcome GetIsMoving(Call& c) {
  bool moving = false;
  return Reading(c.focuser.IsMoving(&moving), moving, false);
}

Outcome GetPosition(Call& c) {
  int32_t position = 0;
  return Reading(c.focuser.Position(&position), position, 0);
}

Outcome GetTempComp(Call& c) {
  bool on = false;
  return Reading(c.focuser.TempComp(&on), on, false);
}

Outcome PutTempComp(Call& c) {
  Outcome bad;
  const auto on = Required(c, "TempComp", ParseBool, &bad);
  if (!on) return bad;
  if (!c.focuser.Connected()) return NotConnected(c.focuser, std::nullopt);
  return Ran(c.focuser.SetTempComp(*on));
}

// After a move, how long a read waits for the device's first reading since
// the move ended (taken as compensation resumes, or asked of the focuser once
// the move's follow-up is done), rather than answer one from before.
constexpr std::chrono::milliseconds kFreshReadingWait{600};
// One slice of the wait. The focuser is asked again between slices, so 600 ms holds about 12 of
// them, fewer when asking is slow.
constexpr std::chrono::milliseconds kFreshReadingRetry{50};

Outcome GetTemperature(Call& c) {
  double celsius = 0.0;
  // Gives the reading the device holds, and whether it can answer at all; a failure skips the wait
  // and reaches the client through the last line.
  device::Result r = c.focuser.Temperature(&celsius);
  bool moving = false;
  // Waits only if the reading is stale and the focuser is known to stand still. During a move the
  // held value is answered at once.
  if (r.ok() && c.served.Readings().Stale() && c.focuser.IsMoving(&moving).ok() && !moving) {
    const auto deadline = std::chrono::steady_clock::now() + kFreshReadingWait;
    bool fresh = false;
    // The wait comes before the deadline test, so a reading that arrives in the last slice still
    // counts.
    while (!(fresh = c.served.Readings().WaitFresh(kFreshReadingRetry, &celsius)) &&
           std::chrono::steady_clock::now() < deadline) {
      // Asks the focuser once it is free again; the reading comes as an event.
      r = c.focuser.Temperature(&celsius);
      // The device's own error then reaches the client in place of the timeout text below.
      if (!r.ok()) break;
    }
    // A successful Temperature call is not enough: `celsius` may hold the value from before the
    // move, so it is withheld.
    if (r.ok() && !fresh) {
      return Error(kErrDriver,
                   "No temperature reading has been taken since the move ended yet; "
                   "try again in a moment",
                   Some(0.0));
    }
  }
  if (r.ok() && !std::isfinite(celsius)) {
    return Error(kErrDriver, "The temperature probe gave no reading", Some(0.0));
  }
  return Reading(r, celsius, 0.0);
}

Outcome PutHalt(Call& c) {
  return Ran(c.focuser.Halt());
}

Outcome PutMove(Call& c) {
  Outcome bad;
  const auto target = Required(c, "Position", ParseInt32, &bad);
  if (!target) return bad;
  // Checked before MoveAsked, so a request without a link leaves the state of the readings alone.
  if (!c.focuser.Connected()) return NotConnected(c.focuser, std::nullopt);
  // Before the move: a move that ends at once has told its events by the
  // time Move returns.
  c.served.Readings().MoveAsked();
  const device::Result r = c.focuser.Move(*target);
  // Otherwise the readings would stay stale with no move end to wait for, and temperature reads
  // would run into the timeout.
  if (!r.ok()) c.served.Readings().MoveRefused();
  return Ran(r);
}

enum class Verb { kGet, kPut };

// Name and verb together are the key; a new member needs its function and a row in kMembers.
struct Member {
  const char* name;
  Verb verb;
  Outcome (*run)(Call&);
};

// Names are compared exactly, so "Position" in a path is unknown. "connected" and "tempcomp" have
// one row per verb.
constexpr Member kMembers[] = {
    {"absolute", Verb::kGet, GetAbsolute},
    {"action", Verb::kPut, PutAction},
    {"commandblind", Verb::kPut, PutCommandBlind},
    {"commandbool", Verb::kPut, PutCommandBool},
    {"commandstring", Verb::kPut, PutCommandString},
    {"connect", Verb::kPut, PutConnect},
    {"connected", Verb::kGet, GetConnected},
    {"connected", Verb::kPut, PutConnected},
    {"connecting", Verb::kGet, GetConnecting},
    {"description", Verb::kGet, GetDescription},
    {"devicestate", Verb::kGet, GetDeviceState},
    {"disconnect", Verb::kPut, PutDisconnect},
    {"driverinfo", Verb::kGet, GetDriverInfo},
    {"driverversion", Verb::kGet, GetDriverVersion},
    {"halt", Verb::kPut, PutHalt},
    {"interfaceversion", Verb::kGet, GetInterfaceVersion},
    {"ismoving", Verb::kGet, GetIsMoving},
    {"maxincrement", Verb::kGet, GetMaxIncrement},
    {"maxstep", Verb::kGet, GetMaxStep},
    {"move", Verb::kPut, PutMove},
    {"name", Verb::kGet, GetName},
    {"position", Verb::kGet, GetPosition},
    {"stepsize", Verb::kGet, GetStepSize},
    {"supportedactions", Verb::kGet, GetSupportedActions},
    {"tempcomp", Verb::kGet, GetTempComp},
    {"tempcomp", Verb::kPut, PutTempComp},
    {"tempcompavailable", Verb::kGet, GetTempCompAvailable},
    {"temperature", Verb::kGet, GetTemperature},
};

// Only picks the wording of the 400: a listed type is one this server lacks, another is unknown.
constexpr const char* kDeviceTypes[] = {
    "camera",  "covercalibrator", "dome",   "filterwheel", "focuser", "observingconditions",
    "rotator", "safetymonitor",   "switch", "telescope"};

// The views point into `path`, which must outlive them. "/api/v1/focuser/0/position" gives five
// parts; a trailing slash adds an empty sixth, since the loop also runs at start == size, and
// Api's count then rejects it.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 1;  // past the leading '/'
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Response Text(int status, std::string text) {
  return {status, kTextType, std::move(text)};
}

// The character after the prefix must end the type: "application/x-www-form-urlencoded;
// charset=utf-8" passes, the same name with a further letter does not.
bool IsFormType(std::string_view type) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  if (type.size() < kForm.size() || !EqualsIgnoreCase(type.substr(0, kForm.size()), kForm)) {
    return false;
  }
  return type.size() == kForm.size() || type[kForm.size()] == ';' || type[kForm.size()] == ' ';
}

// ClientID or ClientTransactionID: 0 when absent; present, it must be a
// uint32 (`bad` says why it is not).
uint32_t ClientNumber(const Params& params, std::string_view name, bool anyCase, std::string* bad) {
  const std::string* text = params.Find(name, anyCase);
  if (text == nullptr) return 0;
  const std::optional<uint32_t> n = ParseUint32(*text);
  // The first complaint is kept: when both IDs are bad, the text is about ClientID, which the
  // callers check first.
  if (!n && bad->empty()) {
    *bad = "Invalid " + std::string(name) + " '" + Printable(*text, 40) +
           "': it must be a whole number from 0 to 4294967295";
  }
  return n.value_or(0);
}

}  // namespace

int32_t ErrorNumberOf(device::ErrorCode code) {
  switch (code) {
    case device::ErrorCode::kOk:
      return 0;
    case device::ErrorCode::kNotImplemented:
      return kErrNotImplemented;
    case device::ErrorCode::kInvalidValue:
      return kErrInvalidValue;
    case device::ErrorCode::kNotConnected:
      return kErrNotConnected;
    case device::ErrorCode::kInvalidOperation:
      return kErrInvalidOperation;
    case device::ErrorCode::kDriverError:
      return kErrDriver;
  }
  // Reached by a value outside the cases. Without a default label, compilers can warn about an
  // enumerator that has no case.
  return kErrUnspecified;
}

Dispatcher::Dispatcher(Focusers& focusers, ServerInfo info, LogFn log)
    : focusers_(focusers), info_(std::move(info)), log_(std::move(log)) {}

bool Dispatcher::Serves(const std::string& path) {
  // rfind at position 0 looks only at the start, so it is a prefix test. "/apis" is turned down,
  // while a path such as "/managementx" is taken and gets its 400 from Management.
  return path == "/api" || path.rfind("/api/", 0) == 0 || path.rfind("/management", 0) == 0;
}

uint32_t Dispatcher::NextServerTransaction() {
  // fetch_add returns the previous value, hence the + 1, and no two threads draw the same count.
  // From 4294967295 the sum wraps to 0, and the loop draws again and gets 1.
  uint32_t n = serverTransaction_.fetch_add(1) + 1;
  while (n == 0) n = serverTransaction_.fetch_add(1) + 1;  // never 0, also after a wrap
  return n;
}

void Dispatcher::Log(LogLevel level, const std::string& text) const {
  // `log` defaults to nullptr, so it may be empty.
  if (log_) log_(level, text);
}

Response Dispatcher::Handle(const Request& request) {
  return request.path.rfind("/management", 0) == 0 ? Management(request) : Api(request);
}

Response Dispatcher::Api(const Request& request) {
  const std::vector<std::string_view> parts = SplitPath(request.path);
  if (parts.size() < 2 || parts[0] != "api" || parts[1] != "v1") {
    return Text(400, "Unknown API path: only /api/v1/focuser/0/{member} is served");
  }
  if (parts.size() != 5)
    return Text(400, "The path must be /api/v1/{device type}/{number}/{member}");
  const std::string_view type = parts[2];
  if (type != "focuser") {
    for (const char* known : kDeviceTypes) {
      if (type == known) return Text(400, "This server has no " + std::string(type) + " device");
    }
    return Text(400, "Unknown device type '" + Printable(type) + "'");
  }
  const std::optional<uint32_t> number = ParseUint32(parts[3]);
  // Text that is no number and a number no focuser has both end as null and get the same answer.
  // The pointer also keeps the focuser alive until this function returns.
  const std::shared_ptr<ServedFocuser> served = number ? focusers_.Find(*number) : nullptr;
  if (served == nullptr) {
    std::string have;
    for (const auto& f : focusers_.List()) {
      have += (have.empty() ? "" : ", ") + std::to_string(f->Number());
    }
    // A comma in the list means more than one number, as in "0, 2", and selects the plural.
    return Text(400, "No focuser number '" + Printable(parts[3]) + "': this server has focuser" +
                         (have.find(',') == std::string::npos ? " " : "s ") + have);
  }

  Verb verb;
  // HEAD runs the member as GET does and gets the same body; dropping it is not done here.
  if (request.method == "GET" || request.method == "HEAD") {
    verb = Verb::kGet;
  } else if (request.method == "PUT") {
    verb = Verb::kPut;
  } else {
    return Text(400, "Alpaca members are read with GET and set or called with PUT");
  }
  const std::string_view name = parts[4];
  const Member* member = nullptr;
  bool known = false;
  // Does not stop at the first match, because the GET row of "connected" comes before its PUT row.
  // `known` tells a wrong verb from a wrong name: PUT on position answers "position needs GET".
  for (const Member& m : kMembers) {
    if (name != m.name) continue;
    known = true;
    if (m.verb == verb) member = &m;
  }
  if (!known) return Text(400, "Unknown member '" + Printable(name) + "'");
  if (member == nullptr) {
    return Text(400, std::string(name) + " needs " + (verb == Verb::kGet ? "PUT" : "GET"));
  }

  // A PUT carries its parameters in the body only, a GET in the query only.
  Params params;
  if (verb == Verb::kPut) {
    // An empty body needs no content type, so a PUT without parameters, such as halt, may leave it
    // out.
    if (!request.body.empty() && !IsFormType(request.contentType)) {
      return Text(400, "A PUT body must be application/x-www-form-urlencoded");
    }
    if (!Params::Decode(request.body, &params)) return Text(400, "Malformed form data in the body");
  } else if (!Params::Decode(request.query, &params)) {
    return Text(400, "Malformed query string");
  }
  const bool anyCase = verb == Verb::kGet;
  std::string bad;
  const uint32_t clientId = ClientNumber(params, "ClientID", anyCase, &bad);
  const uint32_t clientTransaction = ClientNumber(params, "ClientTransactionID", anyCase, &bad);
  if (!bad.empty()) return Text(400, bad);

  Call call{*served, served->Api(), params, anyCase, clientId};
  Outcome outcome = member->run(call);
  // The member's own parameter check failed. Like the 400s above, this uses up no server
  // transaction number.
  if (!outcome.badRequest.empty()) return Text(400, Printable(outcome.badRequest));

  // The ordered_json type keeps insertion order, so Value, when there is one, is written first.
  Json body = Json::object();
  if (outcome.value) body["Value"] = std::move(*outcome.value);
  body["ClientTransactionID"] = clientTransaction;
  body["ServerTransactionID"] = NextServerTransaction();
  body["ErrorNumber"] = outcome.errorNumber;
  body["ErrorMessage"] = outcome.errorMessage;
  // Only errors from members are logged; requests answered with 400 leave no line here.
  if (outcome.errorNumber != 0) {
    char hex[16];
    // ErrorNumber is decimal in the JSON, so 1031 there is 0x407 in the log.
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(outcome.errorNumber));
    Log(LogLevel::kWarning, "focuser " + std::to_string(*number) + ": " + request.method + " " +
                                std::string(name) + ": error " + hex + ": " + outcome.errorMessage);
  }
  // `replace` substitutes U+FFFD for invalid UTF-8, which a device message might contain; the
  // default handler would throw out of dump.
  return {200, kJsonType, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

Response Dispatcher::Management(const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return Text(400, "The management API is read with GET");
  }
  Params params;
  if (!Params::Decode(request.query, &params)) return Text(400, "Malformed query string");
  std::string bad;
  // Checked for syntax only: no management answer depends on who asks.
  ClientNumber(params, "ClientID", true, &bad);
  const uint32_t clientTransaction = ClientNumber(params, "ClientTransactionID", true, &bad);
  if (!bad.empty()) return Text(400, bad);
  Json value;
  if (request.path == "/management/apiversions") {
    value = Json::array({1});
  } else if (request.path == "/management/v1/description") {
    value = {{"ServerName", info_.serverName},
             {"Manufacturer", info_.manufacturer},
             {"ManufacturerVersion", info_.version},
             {"Location", info_.location}};
  } else if (request.path == "/management/v1/configureddevices") {
    // Made an array before the loop, so that an empty list is written as [] and not as null.
    value = Json::array();
    for (const auto& f : focusers_.List()) {
      value.push_back({{"DeviceName", f->Name()},
                       {"DeviceType", "Focuser"},
                       {"DeviceNumber", f->Number()},
                       {"UniqueID", f->UniqueId()}});
    }
  } else {
    return Text(400, "Unknown management path");
  }
  // Failures have returned a 400 by now, so the error fields are constant.
  Json body = {{"Value", std::move(value)},
               {"ClientTransactionID", clientTransaction},
               {"ServerTransactionID", NextServerTransaction()},
               {"ErrorNumber", 0},
               {"ErrorMessage", ""}};
  return {200, kJsonType, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace alpaca
