/*
 * Runs one focuser command per process: it parses the words and options, settles on the settings
 * directory of the chosen focuser, looks the command up in a table and calls the matching method
 * of a tool object built for that directory. Commands that work on the hardware link first, reach
 * the driver's members by name through the member table, and unlink again when they finish, fail
 * or are interrupted. Commands about settings, ports and the set of focusers work on the settings
 * directory alone. Results go to one stream and problems to the other, and the methods return the
 * exit status.
 */
#include "tools/cli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "driver/focuser.h"
#include "driver/report_error.h"
#include "driver/serial_port.h"
#include "server/member_table.h"
#include "settings/dialog/setup_dialog.h"
#include "settings/file_store.h"
#include "settings/focuser_sets.h"
#include "settings/settings.h"
#include "tools/cli_text.h"
#include "tools/platform.h"

namespace cli {

namespace {

using members::InvokeKind;
using members::Value;
using Clock = std::chrono::steady_clock;

// Ends with the heading of the command list: PrintGeneralHelp adds one line for each row of
// kCommands and then kExitHelp.
constexpr char kGeneralHelp[] =
    "Usage: focuser [--settings DIR] [--port DEVICE] COMMAND [ARGS]\n"
    "\n"
    "Controls a Dorir DOV-A or Dorir RIV-A3 focuser through the driver, one command\n"
    "per run. A command that talks to the focuser links (puts it under serial\n"
    "control), does its work and unlinks, which releases the focuser (FFMODE).\n"
    "\n"
    "Options (before or after the command):\n"
    "  --settings DIR   settings directory (default $XDG_CONFIG_HOME/halvorin or\n"
    "                   ~/.config/halvorin); it also holds the port map DIR/ports/comN\n"
    "  --port DEVICE    map the configured COM port to DEVICE before the command runs:\n"
    "                   writes or replaces the link DIR/ports/comN (N = the configured\n"
    "                   port), which stays for later runs\n"
    "  --focuser NAME   the focuser the command works on (default: the first,\n"
    "                   \"Halvorin Focuser\"); each has its own settings and port map\n"
    "  -h, --help       this text; COMMAND --help tells about one command\n"
    "\n"
    "Commands:\n";

// Closes the general help as well as the help of each command. The numbers are plain text here, so
// they have to be kept in step with the kExit constants by hand.
constexpr char kExitHelp[] =
    "\n"
    "Exit status: 0 done, 1 the driver or the system failed (its message on\n"
    "standard error), 2 a usage error, 130 interrupted by Ctrl-C (the focuser is\n"
    "unlinked first).\n";

// What the command line asked for. ParseOptions fills it, RunFocuserTool completes the
// directories, and the Tool then owns it. The Given flags tell an option that was passed from one
// left out.
struct Options {
  // Changes on the way: first the value of --settings or the default directory, then, with
  // --focuser, the directory of the focuser found below it.
  std::string settingsRoot;  // the chosen focuser's settings directory
  bool settingsGiven = false;
  std::string topRoot;  // the first focuser's, which holds the others
  std::string focuserName;
  bool focuserGiven = false;
  std::string portDevice;
  bool portGiven = false;
  bool help = false;
  bool noWait = false;
  bool noLink = false;
  // Empty means until Ctrl-C; 0 is a value of its own and ends the hold at once.
  std::optional<double> holdSeconds;  // tempcomp on --for
  // Once a Tool exists this holds at least the command's name, in words[0].
  std::vector<std::string> words;     // the command and its arguments
};

// Declared ahead because Command holds a pointer to a member function of Tool, while the class
// itself comes later.
class Tool;

// One row of the command table. Dispatch, both kinds of help and the check on the number of
// arguments read from it, so a new command needs a method in Tool and a row in kCommands.
struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  const char* help;
  int (Tool::*run)();
  int minWords;  // arguments after the command's name
  int maxWords;
};

class Tool {
 public:
  // Members are initialised in the order they are declared, not the order written here. options_
  // must stay ahead of store_ and focuser_, which read the directory from it after the parameter
  // has been moved from, and store_ ahead of focuser_, which is given it.
  Tool(Options options, std::ostream& out, std::ostream& err)
      : options_(std::move(options)),
        out_(out),
        err_(err),
        store_(options_.settingsRoot),
        focuser_(ChannelsFor(options_.settingsRoot), store_, SystemClock()) {}

  int Run(const Command& command);

  int Status();
  int LinkCheck();
  int MoveTo();
  int TempComp();
  int Temperature();
  int Settings();
  int Setup();
  int Ports();
  int Get();
  int InvokeMember();
  int Members();
  int List();
  int Add();
  int Rename();
  int Remove();

 private:
  static ChannelFactory ChannelsFor(const std::string& root) {
    // The root is captured by value, so the factory does not depend on the string it was made
    // from. When memory runs out it returns a null channel instead of throwing.
    return [root] { return std::unique_ptr<SerialChannel>(new (std::nothrow) CSerialPort(root)); };
  }

  // Counts from 0 after the command's name: in `move 700`, Arg(0) is words[1], "700". There is no
  // range check here; methods rely on the limits Run enforced or compare ArgCount themselves.
  const std::string& Arg(size_t i) const { return options_.words[i + 1]; }
  // Needs at least one word, since the unsigned subtraction would wrap on an empty list;
  // RunFocuserTool returns before it builds a Tool in that case.
  size_t ArgCount() const { return options_.words.size() - 1; }

  // The driver's own message for a failed member.
  int DriverFailure() {
    std::string message = LastError().description;
    if (message.empty()) message = "the driver failed without a message";
    err_ << "focuser: " << message << "\n";
    return kExitFailed;
  }
  // Writes the message under the command's name and returns the usage status, so a method can
  // report and leave in one statement.
  int UsageError(const std::string& message) {
    err_ << "focuser " << options_.words[0] << ": " << message << "\n";
    return kExitUsage;
  }

  // Reaches a member by name through the member table, as a script would.
  HRESULT Call(const char* name, InvokeKind kind, std::vector<Value> args, Value* result) {
    int32_t dispid = -1;
    const char* names[] = {name};
    // A name the table does not have ends the call here, so the starting value -1 does not reach
    // Invoke.
    const HRESULT hr = members::GetIDsOfNames(names, 1, &dispid);
    if (hr != S_OK) return hr;
    return members::Invoke(focuser_, dispid, kind, args, result);
  }
  bool Read(const char* name, Value* result) {
    return Call(name, InvokeKind::kGet, {}, result) == S_OK;
  }

  bool Link() {
    // Clears an older error first, so that DriverFailure reports this attempt. After a failed Link
    // the callers return without unlinking.
    ClearLastError();
    return Call("Link", InvokeKind::kPut, {Value::Bool(VARIANT_TRUE)}, nullptr) == S_OK;
  }
  // Unlinking cannot fail: it sends FFMODE and closes the port.
  void Unlink() { Call("Link", InvokeKind::kPut, {Value::Bool(VARIANT_FALSE)}, nullptr); }
  // For a command whose link is already up: releases the focuser before telling the user that it
  // is released.
  int InterruptedExit() {
    Unlink();
    err_ << "focuser: interrupted; the focuser is unlinked\n";
    return kExitInterrupted;
  }
  int FailAndUnlink() {
    // The message is read and printed before Unlink, which is a driver call of its own and could
    // replace the last error.
    const int code = DriverFailure();
    Unlink();
    return code;
  }

  std::string PortDescription(int32_t portIndex) const;
  int WaitForMove(int32_t from, int32_t target);
  int HoldCompensation();
  int SettingsSet();
  int BacklashSet(const std::string& key, const std::string& text);
  void ShowSettings();

  Options options_;
  std::ostream& out_;
  std::ostream& err_;
  FileSettingsStore store_;
  CFocuser focuser_;
};

constexpr char kStatusHelp[] =
    "Links, prints the position, whether the focuser is moving, the temperature\n"
    "(100 when there is no reading: no probe, or no answer), MaxStep, MaxIncrement,\n"
    "StepSize, whether compensation is available and on, then unlinks.\n"
    "Linking always switches compensation off (FMMODE).\n";
constexpr char kLinkHelp[] =
    "Links to the focuser on the configured COM port, reports the result and\n"
    "unlinks. Fails with the driver's message, e.g. \"Could not open port //./COM3\"\n"
    "when the port cannot be opened or \"Focuser did not respond\" when it is silent.\n";
constexpr char kMoveHelp[] =
    "Links and moves to the absolute step position TARGET (0 to MaxStep), waits until\n"
    "the focuser reports the end of the move (a progress bar on a terminal, a plain\n"
    "line of progress otherwise), prints the final position and unlinks.\n"
    "\n"
    "  --no-wait   return right after the move command is sent. The tool unlinks,\n"
    "              which releases the focuser (FFMODE); the move itself goes on on\n"
    "              the focuser, but nobody follows its end. A later command sees\n"
    "              the focuser where it has got to.\n"
    "\n"
    "Ctrl-C while waiting unlinks (FFMODE) and exits with 130; the focuser finishes\n"
    "the move by itself.\n";
constexpr char kTempCompHelp[] =
    "Needs a temperature probe in the settings (settings set probe on).\n"
    "\n"
    "  on    links, switches compensation on with the configured profile (A or B)\n"
    "        and keeps the link, and with it the compensation, until Ctrl-C or\n"
    "        --for SECONDS have passed; then switches it off and unlinks. The\n"
    "        focuser compensates only while this runs: unlinking releases it\n"
    "        (FFMODE) and linking puts it back under serial control (FMMODE),\n"
    "        both of which end compensation.\n"
    "  off   links (which ends compensation), makes sure it is off, and unlinks.\n"
    "\n"
    "  --for SECONDS   how long `on` holds compensation (default: until Ctrl-C).\n";
constexpr char kTemperatureHelp[] =
    "Links, reads the probe temperature in degrees Celsius and unlinks. Prints 100\n"
    "(not available) without a probe in the settings or when the probe does not\n"
    "answer.\n";
constexpr char kSettingsHelp[] =
    "  settings show            the settings and the port map\n"
    "  settings set KEY VALUE   change one setting:\n"
    "      com      COM1..COM32, or the port index 0..31 (0 is COM1)\n"
    "      probe    on or off (a temperature probe is attached)\n"
    "      model    dov-a or riv-a3, or 0 or 1\n"
    "      profile  A or B, or 0 or 1 (compensation profile)\n"
    "      backlash steps past the target, 0..1000, or off (0)\n"
    "      approach in or out: the direction of every move's last leg\n"
    "A saved change takes effect at the next command. Backlash and approach are\n"
    "used by the Alpaca and INDI front ends; this tool's own moves go straight to\n"
    "the target, as the driver makes them.\n";
constexpr char kSetupHelp[] =
    "Edits the settings in a form on the terminal (COM port, model, probe, profile).\n"
    "OK saves them, Cancel or Escape leaves them as they were.\n";
constexpr char kPortsHelp[] =
    "The port map: the driver opens COMn through the link DIR/ports/comn, or\n"
    "/dev/ttyS(n-1) when there is none.\n"
    "\n"
    "  ports show                 the links, and which port is configured\n"
    "  ports set COMn DEVICE      link COMn to DEVICE (replacing an earlier link)\n"
    "  ports remove COMn          remove the link\n";
constexpr char kGetHelp[] =
    "Reads the property NAME (any case; see `focuser members`) through the member\n"
    "table and prints its value alone: a number, or true/false. Links first and\n"
    "unlinks after, unless --no-link is given (for StepSize, MaxStep, MaxIncrement,\n"
    "Absolute, which need no focuser).\n";
constexpr char kInvokeHelp[] =
    "Calls the member NAME through the member table: a method (with ARG when it\n"
    "takes one, e.g. `invoke Move 700`), a property write when ARG is given\n"
    "(`invoke TempComp true`), else a property read, whose value is printed.\n"
    "ARG: true/false/on/off, a whole number or a decimal number. Links first and\n"
    "unlinks after, unless --no-link is given; a move started this way goes on on\n"
    "the focuser after the tool has unlinked.\n";
constexpr char kListHelp[] =
    "Lists the focusers of this machine: number, name and the serial device its\n"
    "configured COM port opens. The first, number 0, is the settings directory\n"
    "itself; each further one has a settings directory DIR/focusers/N of its own.\n"
    "Alpaca serves focuser N as device N; INDI finds a focuser by its name.\n";
constexpr char kAddHelp[] =
    "Adds a focuser named NAME (1 to 64 printable characters, no \"/\"; names are\n"
    "compared without regard to case) with settings of its own, all at their\n"
    "defaults (COM1). Its number is one past the highest ever given out, so the\n"
    "numbers of the others never change.\n"
    "\n"
    "  --port DEVICE   map the new focuser's COM1 to DEVICE\n"
    "\n"
    "Then e.g. `focuser --focuser NAME settings set model riv-a3`.\n";
constexpr char kRenameHelp[] =
    "Renames the focuser OLD to NEW; its number and settings stay. The first focuser\n"
    "can be renamed too. An INDI client finds a focuser by its name: rename it\n"
    "there as well.\n";
constexpr char kRemoveHelp[] =
    "Removes the focuser NAME with all its settings and its port map. The first\n"
    "focuser cannot be removed. Its number is not given out again.\n";
constexpr char kMembersHelp[] =
    "Lists the members of IFocuser: virtual-table slot, DISPID, kind, type, name\n"
    "and help string.\n";

// The order of the rows is the order in the general help. The two numbers at the end bound the
// arguments after the name; settings and ports take 1 to 3 here and check the exact count
// themselves, because it depends on their first argument.
const Command kCommands[] = {
    {"status", "status", "position, motion, temperature, limits, compensation", kStatusHelp,
     &Tool::Status, 0, 0},
    {"link", "link", "check that the focuser answers", kLinkHelp, &Tool::LinkCheck, 0, 0},
    {"move", "move TARGET [--no-wait]", "move to an absolute position and wait", kMoveHelp,
     &Tool::MoveTo, 1, 1},
    {"tempcomp", "tempcomp on [--for SECONDS] | off", "temperature compensation on or off",
     kTempCompHelp, &Tool::TempComp, 1, 1},
    {"temperature", "temperature", "read the probe temperature", kTemperatureHelp,
     &Tool::Temperature, 0, 0},
    {"settings", "settings show | set KEY VALUE", "show or change the settings", kSettingsHelp,
     &Tool::Settings, 1, 3},
    {"setup", "setup", "edit the settings in a terminal form", kSetupHelp, &Tool::Setup, 0, 0},
    {"ports", "ports show | set COMn DEVICE | remove COMn", "show or change the port map",
     kPortsHelp, &Tool::Ports, 1, 3},
    {"get", "get NAME [--no-link]", "read a property by name", kGetHelp, &Tool::Get, 1, 1},
    {"invoke", "invoke NAME [ARG] [--no-link]", "call a member by name", kInvokeHelp,
     &Tool::InvokeMember, 1, 2},
    {"members", "members", "list the members of IFocuser", kMembersHelp, &Tool::Members, 0, 0},
    {"list", "list", "the focusers of this machine", kListHelp, &Tool::List, 0, 0},
    {"add", "add NAME [--port DEVICE]", "add a focuser with settings of its own", kAddHelp,
     &Tool::Add, 1, 1},
    {"rename", "rename OLD NEW", "rename a focuser", kRenameHelp, &Tool::Rename, 2, 2},
    {"remove", "remove NAME", "remove a focuser and its settings", kRemoveHelp, &Tool::Remove, 1,
     1},
};

// Matches the whole name with its case: there are no abbreviations, and an unknown name gives a
// null pointer.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

void PrintGeneralHelp(std::ostream& out) {
  out << kGeneralHelp;
  char line[128];
  for (const Command& c : kCommands) {
    // The synopsis is padded to 44 columns so that the summaries line up; a longer synopsis is not
    // cut but pushes its summary to the right.
    std::snprintf(line, sizeof line, "  %-44s %s\n", c.synopsis, c.summary);
    out << line;
  }
  out << kExitHelp;
}

void PrintCommandHelp(const Command& c, std::ostream& out) {
  out << "Usage: focuser [--settings DIR] [--port DEVICE] " << c.synopsis << "\n\n"
      << c.help << kExitHelp;
}

// "-5" and "-.5" are arguments (a target, a member's value), not options.
bool LooksLikeNumber(const std::string& word) {
  // Only the character after the minus sign is looked at, so "-5x" counts as well and is left for
  // the command to refuse. A lone "-" and anything that begins with "--" do not count.
  return word.size() > 1 && word[0] == '-' &&
         ((word[1] >= '0' && word[1] <= '9') || word[1] == '.');
}

// The name of an option word, without an attached "=value".
std::string OptionName(const std::string& word) {
  // "--port=/dev/ttyS4" gives "--port". Without a "=", find returns npos and substr keeps the
  // whole word, and words that do not begin with "--" come back as they are.
  return word.compare(0, 2, "--") == 0 ? word.substr(0, word.find('=')) : word;
}

// What is wrong with an option given an empty value.
std::string EmptyValueProblem(const std::string& name) {
  if (name == "--settings") return "--settings needs a directory";
  if (name == "--port") return "--port needs a device";
  if (name == "--focuser") return "--focuser needs a name";
  return "--for needs a number of seconds";
}

// Returns an empty string on success, else what is wrong.
std::string ParseOptions(int argc, char** argv, Options* o) {
  // Words CLI11 would take for options although they are arguments go in as
  // numbered stand-ins and are put back after the parse (as is any word that
  // happens to begin like a stand-in).
  std::vector<std::string> args;
  std::vector<std::string> protectedWords;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // Words after "--" are arguments whatever they look like, so the option checks below stop
    // here. The "--" itself is still handed on to the parser.
    if (word == "--") optionsEnded = true;
    // CLI11 would take the next word for the value of "--settings=".
    if (!optionsEnded &&
        (word == "--settings=" || word == "--port=" || word == "--for=" || word == "--focuser=")) {
      return EmptyValueProblem(OptionName(word));
    }
    // -h is the one short option; CLI11 would read "-hx" as -h and -x.
    if (!optionsEnded && word.size() > 2 && word[0] == '-' && word[1] != '-' &&
        !LooksLikeNumber(word)) {
      return "unknown option " + word;
    }
    if ((!optionsEnded && LooksLikeNumber(word)) || (!word.empty() && word[0] == '\x01')) {
      args.push_back("\x01" + std::to_string(protectedWords.size()));
      protectedWords.push_back(word);
    } else {
      args.push_back(word);
    }
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes a vector last word first

  CLI::App app("focuser");
  app.set_help_flag();  // the tool prints its own help texts
  app.allow_extras();   // reported below, as the tool words them
  std::string settings, port, seconds, focuser;
  app.add_option("words", o->words);
  // These options may be repeated and the last value wins, where the parser would otherwise report
  // an error.
  CLI::Option* settingsOption =
      app.add_option("--settings", settings)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* portOption =
      app.add_option("--port", port)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* focuserOption =
      app.add_option("--focuser", focuser)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* forOption =
      app.add_option("--for", seconds)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Without the override, "--help=false" is a parse error instead of a way to switch the flag off;
  // the handler below words it as "takes no value".
  app.add_flag("-h,--help", o->help)->disable_flag_override();
  app.add_flag("--no-wait", o->noWait)->disable_flag_override();
  app.add_flag("--no-link", o->noLink)->disable_flag_override();
  // A copy in the order typed, made before the parse because parse changes the vector it is given.
  // The error handler needs the original order to find the last word.
  const std::vector<std::string> given(args.rbegin(), args.rend());
  try {
    app.parse(args);
  } catch (const CLI::ArgumentMismatch&) {
    // A flag given a value, or an option left without one at the end.
    for (const std::string& word : given) {
      const std::string name = OptionName(word);
      if (name != word && (name == "--help" || name == "--no-wait" || name == "--no-link"))
        return name + " takes no value";
    }
    // No flag carried a value, so the complaint is about an option at the end of the line with
    // nothing after it, and the last word typed names it.
    const std::string last = OptionName(given.back());
    if (last != given.back()) return EmptyValueProblem(last);  // "--settings=" and the like
    return last + " needs a value";
  } catch (const CLI::ParseError& e) {
    return e.what();
  }
  // Words the parser could not place were kept by allow_extras. The first real one is reported
  // without any attached value, and a leftover "--" is passed over.
  for (const std::string& extra : app.remaining()) {
    if (extra != "--") return "unknown option " + OptionName(extra);
  }
  const auto restore = [&](std::string& word) {
    if (word.size() > 1 && word[0] == '\x01') word = protectedWords[std::stoul(word.substr(1))];
  };
  for (std::string& word : o->words) restore(word);
  restore(settings);
  restore(port);
  restore(seconds);
  restore(focuser);
  // The count tells an option given with an empty value, as in `--settings ""`, from one not given
  // at all; the string alone is empty in both cases.
  if (settingsOption->count() > 0) {
    if (settings.empty()) return EmptyValueProblem("--settings");
    o->settingsRoot = settings;
    o->settingsGiven = true;
  }
  if (portOption->count() > 0) {
    if (port.empty()) return EmptyValueProblem("--port");
    o->portDevice = port;
    o->portGiven = true;
  }
  if (focuserOption->count() > 0) {
    if (focuser.empty()) return EmptyValueProblem("--focuser");
    o->focuserName = focuser;
    o->focuserGiven = true;
  }
  if (forOption->count() > 0) {
    char* end = nullptr;
    const double value = std::strtod(seconds.c_str(), &end);
    // Refuses text without a number, text after the number, and negative values. Writing !(value
    // >= 0) also catches NaN, for which every comparison is false. The upper limit of 31,536,000
    // seconds, one year, shuts out infinity and keeps the later conversion to clock ticks from
    // overflowing.
    if (end == seconds.c_str() || *end != '\0' || !(value >= 0) || value > 86400.0 * 365) {
      return "--for needs a number of seconds";
    }
    o->holdSeconds = value;
  }
  return "";
}

}  // namespace

// Checks the number of arguments and which options fit the command, applies --port, then calls the
// command's method. The option checks come before the port link is written, so an option that does
// not fit leaves the port map as it was.
int Tool::Run(const Command& command) {
  const int count = static_cast<int>(ArgCount());
  if (count < command.minWords || count > command.maxWords) {
    err_ << "Usage: focuser " << command.synopsis << "\n"
         << "(focuser " << command.name << " --help tells more)\n";
    return kExitUsage;
  }
  const std::string name = command.name;
  if (options_.noWait && name != "move") return UsageError("--no-wait is an option of move");
  if (options_.noLink && name != "get" && name != "invoke") {
    return UsageError("--no-link is an option of get and invoke");
  }
  if (options_.holdSeconds && name != "tempcomp") {
    return UsageError("--for is an option of tempcomp on");
  }
  // These four work on the whole collection below topRoot, so picking one focuser with --focuser
  // means nothing to them. Of the four only add takes --port, and it maps the port itself once the
  // new focuser has a directory.
  const bool onSets = name == "list" || name == "add" || name == "rename" || name == "remove";
  if (onSets && options_.focuserGiven) {
    return UsageError("--focuser does not go with " + name + "; name the focuser as its argument");
  }
  if (options_.portGiven && onSets && name != "add") {
    return UsageError("--port does not go with " + name);
  }
  if (options_.portGiven && !onSets) {
    // Done before the command runs, so the command already opens the new device. The index counts
    // from 0 and links from 1: index 2 is COM3 and gets link number 3. A device that does not
    // exist only causes a warning; the link is written all the same.
    const int32_t portIndex = store_.Load().portIndex;
    std::string error;
    if (!PathExists(options_.portDevice)) {
      err_ << "focuser: warning: " << options_.portDevice << " does not exist\n";
    }
    if (!SetPortLink(options_.settingsRoot, portIndex + 1, options_.portDevice, &error)) {
      err_ << "focuser: cannot map " << ComName(portIndex) << ": " << error << "\n";
      return kExitFailed;
    }
  }
  // From here on the methods ask Interrupted() at points where they can still unlink and give the
  // focuser back.
  InstallInterruptHandler();
  return (this->*command.run)();
}

std::string Tool::PortDescription(int32_t portIndex) const {
  const std::string com = ComName(portIndex);
  // Link numbers count from 1 and /dev/ttyS numbers from 0. Index 2 therefore looks for link 3 and
  // shows "COM3 (its target)", or names /dev/ttyS2 when there is no such link.
  for (const PortMapping& m : ReadPortMap(options_.settingsRoot)) {
    if (m.number == portIndex + 1) return com + " (" + m.target + ")";
  }
  return com + " (no link in " + options_.settingsRoot + "/ports: /dev/ttyS" +
         std::to_string(portIndex) + ")";
}

int Tool::Status() {
  const int32_t portIndex = store_.Load().portIndex;
  if (!Link()) return DriverFailure();
  if (Interrupted()) return InterruptedExit();
  Value position, moving, temperature, maxStep, maxIncrement, stepSize, available, on;
  // The chain stops at the first read that fails, so the driver's message belongs to that read.
  // Printing starts only after all eight have succeeded, so a failure leaves no half-filled table.
  if (!Read("Position", &position) || !Read("IsMoving", &moving) ||
      !Read("Temperature", &temperature) || !Read("MaxStep", &maxStep) ||
      !Read("MaxIncrement", &maxIncrement) || !Read("StepSize", &stepSize) ||
      !Read("TempCompAvailable", &available) || !Read("TempComp", &on)) {
    return FailAndUnlink();
  }
  Unlink();
  // 100 is what the driver gives for no reading. It is a whole number that a float holds exactly,
  // so comparing with == works.
  const bool noReading = temperature.f == 100.0f;
  out_ << "Port:               " << PortDescription(portIndex) << "\n"
       << "Position:           " << FormatValue(position) << "\n"
       << "Moving:             " << (moving.b ? "yes" : "no") << "\n"
       << "Temperature:        " << FormatValue(temperature)
       << (noReading ? " (not available)" : " C") << "\n"
       << "MaxStep:            " << FormatValue(maxStep) << "\n"
       << "MaxIncrement:       " << FormatValue(maxIncrement) << "\n"
       << "StepSize:           " << FormatValue(stepSize) << " microns\n"
       << "TempComp available: " << (available.b ? "yes" : "no") << "\n"
       << "TempComp:           " << (on.b ? "on" : "off") << "\n";
  return kExitOk;
}

int Tool::LinkCheck() {
  const int32_t portIndex = store_.Load().portIndex;
  // Linking is the whole check: it fails when the port cannot be opened or the focuser stays
  // silent.
  if (!Link()) return DriverFailure();
  Unlink();
  out_ << "Focuser answered on " << PortDescription(portIndex) << "; unlinked again.\n";
  return kExitOk;
}

int Tool::MoveTo() {
  // Parsed before linking, so a mistyped target costs no handshake. Only the form is checked here;
  // a number the driver refuses comes back as a failed Move with the driver's own message.
  const std::optional<int32_t> target = ParseInt32(Arg(0));
  if (!target) return UsageError("TARGET must be a whole number of steps, not '" + Arg(0) + "'");
  if (!Link()) return DriverFailure();
  if (Interrupted()) return InterruptedExit();
  if (Call("Move", InvokeKind::kMethod, {Value::Int32(*target)}, nullptr) != S_OK) {
    return FailAndUnlink();
  }
  // Move has just read the position it starts from.
  const int32_t from = lastPosition.load();
  if (options_.noWait) {
    Unlink();
    out_ << "Moving from " << from << " to " << *target
         << "; not waiting (the focuser finishes the move by itself).\n";
    return kExitOk;
  }
  return WaitForMove(from, *target);
}

// Polls IsMoving until it turns false, then reads the position while still linked. On a terminal
// one line is redrawn in place; elsewhere a dot is added for each second, which keeps control
// codes out of a log. Each way out unlinks.
int Tool::WaitForMove(int32_t from, int32_t target) {
  const bool terminal = StdoutIsTerminal();
  const Clock::time_point start = Clock::now();
  const std::string what = "Moving from " + std::to_string(from) + " to " + std::to_string(target);
  auto seconds = [&start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  if (!terminal) out_ << what << " " << std::flush;
  int dotsShown = 0;
  int frame = 0;
  for (;;) {
    Value moving;
    const HRESULT hr = Call("IsMoving", InvokeKind::kGet, {}, &moving);
    // Asked before the poll's result is looked at, so a poll that fails around a Ctrl-C is
    // reported as an interruption and not as a driver failure.
    if (Interrupted()) {
      // On a terminal the carriage return and the erase code wipe the progress line, so the
      // description is printed again; elsewhere it already stands at the start of the line.
      out_ << (terminal ? "\r\033[K" : "") << (terminal ? what + " " : "") << "interrupted\n"
           << std::flush;
      return InterruptedExit();
    }
    if (hr != S_OK) {
      out_ << (terminal ? "\r\033[K" : "") << (terminal ? what + " " : "") << "failed\n"
           << std::flush;
      return FailAndUnlink();
    }
    if (!moving.b) break;
    // Each poll waits up to one read time-out for the completion byte, so this
    // loop paces itself.
    if (terminal) {
      constexpr int kWidth = 24;
      constexpr int kBlock = 4;
      // The block of 4 moves across 24 columns, so its left edge runs from 0 to 20 and back, 40
      // frames a round. Frame 25 gives 40 - 25 = 15. The highest index written is 20 + 3 = 23, the
      // last column.
      const int span = kWidth - kBlock;
      const int offset = frame % (2 * span);
      const int at = offset <= span ? offset : 2 * span - offset;
      std::string bar(kWidth, ' ');
      for (int i = 0; i < kBlock; ++i) bar[static_cast<size_t>(at + i)] = '=';
      char elapsed[32];
      std::snprintf(elapsed, sizeof elapsed, "%5.1f s", seconds());
      out_ << "\r" << what << " [" << bar << "] " << elapsed << std::flush;
      ++frame;
    } else {
      // One dot is due for each full second. When a poll took long the loop catches up: at 3.7 s
      // with one dot shown it prints two more.
      const int due = static_cast<int>(seconds());
      for (; dotsShown < due; ++dotsShown) out_ << "." << std::flush;
    }
  }
  char done[64];
  std::snprintf(done, sizeof done, "done in %.1f s", seconds());
  if (terminal) {
    out_ << "\r\033[K" << what << ": " << done << "\n";
  } else {
    out_ << (dotsShown > 0 ? " " : "") << done << "\n";
  }
  Value position;
  // Needs the link, so it comes before Unlink. It reports where the focuser says it is, not the
  // target that was asked for.
  if (!Read("Position", &position)) return FailAndUnlink();
  Unlink();
  out_ << "Position: " << FormatValue(position) << "\n";
  return kExitOk;
}

int Tool::TempComp() {
  const std::optional<bool> on = ParseOnOff(Arg(0));
  if (!on) return UsageError("say on or off, not '" + Arg(0) + "'");
  // Holding makes sense only while compensation is on, so this mix is refused before the port is
  // opened.
  if (!*on && options_.holdSeconds) return UsageError("--for goes with tempcomp on");
  if (!Link()) return DriverFailure();
  if (Interrupted()) return InterruptedExit();
  const Value wanted = Value::Bool(*on ? VARIANT_TRUE : VARIANT_FALSE);
  // Sent for `off` too, although linking has already ended compensation, so a focuser that will
  // not confirm it is off shows up as a failure.
  if (Call("TempComp", InvokeKind::kPut, {wanted}, nullptr) != S_OK) return FailAndUnlink();
  if (!*on) {
    Unlink();
    out_ << "Temperature compensation off.\n";
    return kExitOk;
  }
  return HoldCompensation();
}

// Keeps the link open, and compensation with it, for the given time or until Ctrl-C. It expects
// the caller to have linked and switched compensation on, and does the switching off and unlinking
// itself.
int Tool::HoldCompensation() {
  const char* profile = store_.Load().profile == 1 ? "B" : "A";
  out_ << "Temperature compensation on (profile " << profile << "); ";
  if (options_.holdSeconds) {
    char text[64];
    std::snprintf(text, sizeof text, "holding it for %g s.\n", *options_.holdSeconds);
    out_ << text;
  } else {
    out_ << "holding it until Ctrl-C.\n";
  }
  // Flushed before the wait, since the text could otherwise stay in the buffer for as long as the
  // hold lasts.
  out_ << std::flush;
  // Without --for this is simply the present moment and goes unused, because the loop looks at
  // holdSeconds before it compares the clock.
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(options_.holdSeconds.value_or(0)));
  while (!Interrupted() && (!options_.holdSeconds || Clock::now() < until)) {
    // Sleeps 500 ms at most, so an interrupt is noticed within that time even if it does not cut
    // the sleep short. With --for 1.2 the sleeps are about 500, 500 and 200 ms.
    Clock::duration left = std::chrono::milliseconds(500);
    if (options_.holdSeconds) left = std::min(left, until - Clock::now());
    SleepInterruptibly(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  }
  // Noted before the clean-up, so a Ctrl-C that arrives during the calls below does not turn a
  // completed hold into an interrupted one.
  const bool interrupted = Interrupted();
  if (Call("TempComp", InvokeKind::kPut, {Value::Bool(VARIANT_FALSE)}, nullptr) != S_OK) {
    return FailAndUnlink();
  }
  Unlink();
  out_ << "Temperature compensation off.\n";
  if (interrupted) {
    err_ << "focuser: interrupted; the focuser is unlinked\n";
    return kExitInterrupted;
  }
  return kExitOk;
}

int Tool::Temperature() {
  if (!Link()) return DriverFailure();
  Value temperature;
  // A probe that does not answer is no failure here: the value is then 100, the output says "not
  // available", and the exit status is still 0.
  if (!Read("Temperature", &temperature)) return FailAndUnlink();
  Unlink();
  out_ << "Temperature: " << FormatValue(temperature)
       << (temperature.f == 100.0f ? " (not available)" : " C") << "\n";
  return kExitOk;
}

void Tool::ShowSettings() {
  // Loaded afresh, so after a change this shows what the store holds and not what was typed. The
  // model is used directly as an index into ModelTable, so Load must return one the table has.
  const DriverSettings s = store_.Load();
  out_ << "Settings: " << options_.settingsRoot << "\n"
       << "COM port: " << ComName(s.portIndex) << " (COM=" << s.portIndex << ")\n"
       << "Probe:    " << (s.probeAttached != 0 ? "attached" : "none")
       << " (Probe=" << s.probeAttached << ")\n"
       << "Model:    " << ModelTable[s.model].name << " (Model=" << s.model << ")\n"
       << "Profile:  " << (s.profile == 1 ? "B" : "A") << " (Profile=" << s.profile << ")\n"
       << "Opens:    " << PortDescription(s.portIndex) << "\n";
  const BacklashSettings b = store_.LoadBacklash();
  out_ << "Backlash: " << (b.steps == 0 ? std::string("off") : std::to_string(b.steps) + " steps")
       << " (Backlash=" << b.steps << "; Alpaca and INDI only)\n"
       << "Approach: " << (b.approach == kApproachOutward ? "outward" : "inward")
       << " (Approach=" << b.approach << ")\n";
}

int Tool::Settings() {
  const std::string& what = Arg(0);
  // Run lets 1 to 3 arguments through, so the exact shape is checked here: `show` stands alone and
  // `set` needs a key and a value. `settings set probe` has two arguments and gets the usage line.
  if (what == "show" && ArgCount() == 1) {
    ShowSettings();
    return kExitOk;
  }
  if (what == "set" && ArgCount() == 3) return SettingsSet();
  err_ << "Usage: focuser settings show | set KEY VALUE\n";
  return kExitUsage;
}

int Tool::SettingsSet() {
  const std::string& key = Arg(1);
  const std::string& text = Arg(2);
  // Load, change one field, save: the other three values are written back as they were. A value
  // that does not parse returns before Save, so the stored settings stay untouched.
  DriverSettings s = store_.Load();
  if (SameText(key, "com") || SameText(key, "port")) {
    // Both spellings end as an index from 0: "COM3" and "2" each give 2.
    const std::optional<int32_t> v = ParseComPort(text);
    if (!v) return UsageError("com takes COM1..COM32 or a port index 0..31, not '" + text + "'");
    s.portIndex = *v;
  } else if (SameText(key, "probe")) {
    const std::optional<bool> v = ParseOnOff(text);
    if (!v) return UsageError("probe takes on or off, not '" + text + "'");
    s.probeAttached = *v ? 1 : 0;
  } else if (SameText(key, "model")) {
    const std::optional<int32_t> v = ParseModel(text);
    if (!v) return UsageError("model takes dov-a or riv-a3 (or 0 or 1), not '" + text + "'");
    s.model = *v;
  } else if (SameText(key, "profile")) {
    const std::optional<int32_t> v = ParseProfile(text);
    if (!v) return UsageError("profile takes A or B (or 0 or 1), not '" + text + "'");
    s.profile = *v;
  } else if (SameText(key, "backlash") || SameText(key, "approach")) {
    // These two are kept in a record of their own with its own load and save, so the
    // DriverSettings read above are dropped unsaved.
    return BacklashSet(key, text);
  } else {
    return UsageError("unknown setting '" + key +
                      "' (com, probe, model, profile, backlash or approach)");
  }
  if (!store_.Save(s)) {
    err_ << "focuser: could not write the settings in " << options_.settingsRoot << "\n";
    return kExitFailed;
  }
  ShowSettings();
  return kExitOk;
}

int Tool::BacklashSet(const std::string& key, const std::string& text) {
  // Both fields are saved together, so the one not being changed has to be loaded first. The
  // caller passes only the keys backlash and approach, so the else branch below is approach.
  BacklashSettings b = store_.LoadBacklash();
  if (SameText(key, "backlash")) {
    const std::optional<int32_t> v = ParseBacklash(text);
    if (!v) return UsageError("backlash takes 0..1000 steps or off, not '" + text + "'");
    b.steps = *v;
  } else {
    const std::optional<int32_t> v = ParseApproach(text);
    if (!v) return UsageError("approach takes in or out, not '" + text + "'");
    b.approach = *v;
  }
  if (!store_.SaveBacklash(b)) {
    err_ << "focuser: could not write the settings in " << options_.settingsRoot << "\n";
    return kExitFailed;
  }
  ShowSettings();
  return kExitOk;
}

int Tool::Setup() {
  // 1 means saved and 2 cancelled. Cancelling is an ordinary end with status 0; any other result
  // counts as the form not having been shown.
  switch (RunSetupDialog(store_)) {
    case 1:
      out_ << "Settings saved.\n";
      ShowSettings();
      return kExitOk;
    case 2:
      out_ << "Cancelled; the settings are as they were.\n";
      return kExitOk;
    default:
      err_ << "focuser: the setup form could not be shown\n";
      return kExitFailed;
  }
}

int Tool::Ports() {
  const std::string& what = Arg(0);
  const int32_t configured = store_.Load().portIndex;
  if (what == "show" && ArgCount() == 1) {
    const std::vector<PortMapping> map = ReadPortMap(options_.settingsRoot);
    bool configuredShown = false;
    for (const PortMapping& m : map) {
      // The configured port is an index from 0 and the map counts from 1, so index 2 is marked at
      // link 3.
      const bool isConfigured = m.number == configured + 1;
      configuredShown = configuredShown || isConfigured;
      out_ << "COM" << m.number << " -> " << m.target << (isConfigured ? "  (configured)" : "")
           << "\n";
    }
    // A configured port without a link would not appear in the list at all, so it gets a line with
    // the device it falls back to: index 2 opens /dev/ttyS2.
    if (!configuredShown) {
      out_ << ComName(configured) << " (configured): no link, opens /dev/ttyS" << configured
           << "\n";
    }
    return kExitOk;
  }
  if ((what == "set" && ArgCount() == 3) || (what == "remove" && ArgCount() == 2)) {
    // The parser is the one `settings set com` uses, so a bare index works here as well: `ports
    // set 2 DEVICE` links COM3.
    const std::optional<int32_t> port = ParseComPort(Arg(1));
    if (!port) return UsageError("name the port as COM1..COM32, not '" + Arg(1) + "'");
    std::string error;
    if (what == "remove") {
      if (!RemovePortLink(options_.settingsRoot, *port + 1, &error)) {
        err_ << "focuser: " << error << "\n";
        return kExitFailed;
      }
      out_ << ComName(*port) << ": no link\n";
      return kExitOk;
    }
    if (!PathExists(Arg(2))) err_ << "focuser: warning: " << Arg(2) << " does not exist\n";
    if (!SetPortLink(options_.settingsRoot, *port + 1, Arg(2), &error)) {
      err_ << "focuser: " << error << "\n";
      return kExitFailed;
    }
    // Read back from the map, so the line shows the link as stored and not the argument as typed.
    for (const PortMapping& m : ReadPortMap(options_.settingsRoot)) {
      if (m.number == *port + 1) out_ << ComName(*port) << " -> " << m.target << "\n";
    }
    return kExitOk;
  }
  err_ << "Usage: focuser ports show | set COMn DEVICE | remove COMn\n";
  return kExitUsage;
}

// Both commands share one method, which tells them apart by words[0]. Run holds `get` to a single
// argument, so no value can be passed along with it.
int Tool::Get() {
  return InvokeMember();
}

// Works out which table entry is meant, checks the argument against it, and only then links and
// calls it. Mistakes that the table alone can show end as usage errors without touching the port.
int Tool::InvokeMember() {
  const bool isGet = options_.words[0] == "get";
  const std::string& name = Arg(0);
  int32_t dispid = -1;
  const char* names[] = {name.c_str()};
  if (members::GetIDsOfNames(names, 1, &dispid) != S_OK) {
    return UsageError(name + ": " + members::DispatchErrorText(DISP_E_UNKNOWNNAME) +
                      " (focuser members lists them)");
  }
  std::vector<Value> args;
  if (ArgCount() == 2) args.push_back(ParseArgument(Arg(1)));
  // `invoke Move 700` finds a method, `invoke TempComp true` is a property write because an
  // argument is present, and `invoke TempComp` is a read. For `get` the kind stays a read, so `get
  // Move` finds no entry and is pointed to invoke.
  InvokeKind kind = InvokeKind::kGet;
  if (!isGet) {
    if (members::FindMember(dispid, InvokeKind::kMethod) != nullptr) {
      kind = InvokeKind::kMethod;
    } else if (!args.empty()) {
      kind = InvokeKind::kPut;
    }
  }
  const members::Member* member = members::FindMember(dispid, kind);
  if (member == nullptr) {
    std::string hint = isGet ? " (not a property; use invoke)" : " (a read-only property)";
    return UsageError(name + ": " + members::DispatchErrorText(DISP_E_MEMBERNOTFOUND) + hint);
  }
  // Checked before linking, so a mistyped call costs no handshake.
  if (args.size() != members::ArgumentCount(*member)) {
    return UsageError(members::EntryName(*member) + " takes " +
                      std::to_string(members::ArgumentCount(*member)) + " argument(s)");
  }
  Value converted;
  // Only tests whether the conversion is possible: `converted` is not used afterwards, and Invoke
  // is given the argument as it was parsed.
  if (!args.empty() && members::ConvertValue(args[0], member->type, &converted) != S_OK) {
    return UsageError(members::EntryName(*member) + ": " +
                      members::DispatchErrorText(DISP_E_TYPEMISMATCH) + ", '" + Arg(1) +
                      "' is not a " + members::TypeName(member->type));
  }
  if (!options_.noLink) {
    if (!Link()) return DriverFailure();
    if (Interrupted()) return InterruptedExit();
  }
  // Linking is a driver call too, so the error is cleared again here and a message printed below
  // belongs to this member.
  ClearLastError();
  Value result;
  const HRESULT hr = members::Invoke(focuser_, dispid, kind, args, &result);
  // DISP_E_EXCEPTION means the member itself ran and failed, leaving a message in the driver. The
  // other codes come from the dispatch, are described by DispatchErrorText, and count as usage
  // errors.
  if (hr == DISP_E_EXCEPTION) return FailAndUnlink();
  if (hr != S_OK) {
    Unlink();
    std::string text = members::DispatchErrorText(hr);
    if (text.empty()) text = "failed";
    return UsageError(members::EntryName(*member) + ": " + text);
  }
  Unlink();
  if (kind == InvokeKind::kGet) out_ << FormatValue(result) << "\n";
  return kExitOk;
}

int Tool::Members() {
  char line[256];
  // The heading uses the same column widths as the rows below; a width changed in one has to be
  // changed in both.
  std::snprintf(line, sizeof line, "%-4s %-6s %-6s %-5s %-17s %s\n", "slot", "dispid", "kind",
                "type", "name", "help");
  out_ << line;
  for (const members::Member& m : members::kMembers) {
    std::snprintf(line, sizeof line, "%-4d %-6d %-6s %-5s %-17s %s\n", m.slot,
                  static_cast<int>(m.dispid), members::KindName(m.kind), members::TypeName(m.type),
                  m.name, m.help);
    out_ << line;
  }
  return kExitOk;
}

int Tool::List() {
  const std::vector<focuser_sets::FocuserSet> sets = focuser_sets::List(options_.topRoot);
  // Starts at 4, the length of the heading "name", and grows to the longest name, so that the
  // device column begins at the same place in each row.
  size_t width = 4;
  for (const focuser_sets::FocuserSet& set : sets) width = std::max(width, set.name.size());
  char line[512];
  std::snprintf(line, sizeof line, "%-3s %-*s  %s\n", "#", static_cast<int>(width), "name",
                "serial device");
  out_ << line;
  for (const focuser_sets::FocuserSet& set : sets) {
    // Each focuser has settings and a port map of its own, so both are read from its own root.
    // With index 0 and no link the text is "/dev/ttyS0 (no link for COM1)"; a matching link
    // replaces it with the target.
    const int32_t portIndex = FileSettingsStore(set.root).Load().portIndex;
    std::string device =
        "/dev/ttyS" + std::to_string(portIndex) + " (no link for " + ComName(portIndex) + ")";
    for (const PortMapping& m : ReadPortMap(set.root)) {
      if (m.number == portIndex + 1) device = m.target;
    }
    std::snprintf(line, sizeof line, "%-3d %-*s  %s\n", set.number, static_cast<int>(width),
                  set.name.c_str(), device.c_str());
    out_ << line;
  }
  return kExitOk;
}

int Tool::Add() {
  // Works from topRoot, the directory that holds the whole collection, and returns the new
  // focuser's number, name and root for the messages and the mapping below.
  const focuser_sets::Outcome o = focuser_sets::Add(options_.topRoot, Arg(0));
  if (!o.ok) {
    err_ << "focuser add: " << o.error << "\n";
    return kExitFailed;
  }
  out_ << "Added focuser " << o.set.number << ", \"" << o.set.name << "\": settings in "
       << o.set.root << "\n";
  // A new focuser starts at the defaults, where COM1 is configured, so link number 1 is the one it
  // will open. If the mapping fails, the focuser itself stays added although the exit status
  // reports failure.
  if (options_.portGiven) {
    if (!PathExists(options_.portDevice)) {
      err_ << "focuser: warning: " << options_.portDevice << " does not exist\n";
    }
    std::string error;
    if (!SetPortLink(o.set.root, 1, options_.portDevice, &error)) {
      err_ << "focuser: cannot map COM1: " << error << "\n";
      return kExitFailed;
    }
    for (const PortMapping& m : ReadPortMap(o.set.root)) {
      if (m.number == 1) out_ << "COM1 -> " << m.target << "\n";
    }
  }
  return kExitOk;
}

int Tool::Rename() {
  const focuser_sets::Outcome o = focuser_sets::Rename(options_.topRoot, Arg(0), Arg(1));
  // A refused name ends with the failure status here, while an unknown name given to --focuser is
  // a usage error.
  if (!o.ok) {
    err_ << "focuser rename: " << o.error << "\n";
    return kExitFailed;
  }
  out_ << "Focuser " << o.set.number << " is now \"" << o.set.name << "\".\n";
  return kExitOk;
}

int Tool::Remove() {
  const focuser_sets::Outcome o = focuser_sets::Remove(options_.topRoot, Arg(0));
  if (!o.ok) {
    err_ << "focuser remove: " << o.error << "\n";
    return kExitFailed;
  }
  // The outcome still describes the focuser after its directory is gone, so its number and name
  // can be reported.
  out_ << "Removed focuser " << o.set.number << ", \"" << o.set.name << "\", and its settings.\n";
  return kExitOk;
}

// Settles everything that can be decided without a Tool: parse errors, help, unknown commands, the
// settings directory and the chosen focuser. Once the Tool is built, its Run gives the exit
// status.
int RunFocuserTool(int argc, char** argv, std::ostream& out, std::ostream& err) {
  Options options;
  const std::string problem = ParseOptions(argc, argv, &options);
  if (!problem.empty()) {
    err << "focuser: " << problem << " (focuser --help tells more)\n";
    return kExitUsage;
  }
  // Rewrites `help move` as `move --help` by dropping the first word. `help` alone leaves no words
  // and so leads to the general help.
  if (!options.words.empty() && options.words[0] == "help") {
    options.words.erase(options.words.begin());
    options.help = true;
  }
  if (options.words.empty()) {
    // Help that was asked for is a result: it goes to the output stream with status 0. A command
    // line without a command gets the same text on the error stream and the usage status.
    if (options.help) {
      PrintGeneralHelp(out);
      return kExitOk;
    }
    PrintGeneralHelp(err);
    return kExitUsage;
  }
  const Command* command = FindCommand(options.words[0]);
  if (command == nullptr) {
    err << "focuser: unknown command '" << options.words[0] << "' (focuser --help lists them)\n";
    return kExitUsage;
  }
  // Comes before the settings directory is looked for, so help also works for a user without a
  // home directory.
  if (options.help) {
    PrintCommandHelp(*command, out);
    return kExitOk;
  }
  if (!options.settingsGiven) options.settingsRoot = DefaultSettingsDirectory();
  if (options.settingsRoot.empty()) {
    err << "focuser: no settings directory (no home directory); pass --settings DIR\n";
    return kExitFailed;
  }
  // Must be copied before --focuser replaces settingsRoot below, because the list of focusers is
  // kept under the top directory.
  options.topRoot = options.settingsRoot;
  if (options.focuserGiven) {
    std::optional<focuser_sets::FocuserSet> set =
        focuser_sets::FindByName(options.topRoot, options.focuserName);
    // The name is tried first and the number only when no name matches, so a focuser named "2" is
    // chosen ahead of focuser number 2.
    if (!set && ParseInt32(options.focuserName)) {
      set = focuser_sets::FindByNumber(options.topRoot, *ParseInt32(options.focuserName));
    }
    if (!set) {
      err << "focuser: there is no focuser named \"" << options.focuserName
          << "\" (focuser list shows them)\n";
      return kExitUsage;
    }
    options.settingsRoot = set->root;
  }
  // The options are moved into the Tool and not used here again. The command pointer stays good
  // because it points into the constant table, not into the options.
  Tool tool(std::move(options), out, err);
  return tool.Run(*command);
}

}  // namespace cli
