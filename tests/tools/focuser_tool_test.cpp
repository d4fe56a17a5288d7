// The focuser executable against the simulator executable: what a user sees
// on standard output and error, the exit codes, and what went on the line.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/file_store.h"
#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one run of the tool left behind. It holds copies, so it stays valid after the Child it came
// from is destroyed, as happens at the end of Run.
struct Result {
  int exitCode = -1;  // -1: killed at the time-out
  std::string out;
  std::string err;
  double seconds = 0;
};

using test_support::Child;

// Reads both streams to their end and reaps the child, killing it after
// `timeoutMs`.
Result Finish(Child& child, int timeoutMs) {
  Result r;
  // Has to come before the other three: it reads the pipes to their end and sets the time, while
  // out() and err() return only what has been read so far.
  r.exitCode = child.Finish(timeoutMs);
  r.out = child.out();
  r.err = child.err();
  r.seconds = child.seconds();
  return r;
}

// Drops the trailing newlines first, so "a\nPosition: 1500\n" gives "Position: 1500" and not an
// empty line. Text without a line break comes back whole.
std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const size_t newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

// Uses lstat, which does not follow links, so a link whose target is gone still counts as
// existing. Any failure of lstat counts as absent.
bool PathExistsHere(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Gives each test its own temporary directory, which is at once the tool's settings directory, the
// place of the port links and the home of the simulator's transcript. The tool and the simulator
// are separate processes, so a test sees their work through their output and these files. The
// simulator runs only in tests that call StartSimulator.
class FocuserTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array, and dir_ is
    // copied from it only after the call.
    char pattern[] = "/tmp/focuser-tool-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(mkdir((dir_ + "/ports").c_str(), 0755), 0);
    // The index counts from 0, so 2 means COM3. It has to agree with the link ports/com3 that
    // StartSimulator asks for, or the tool would not find the simulator.
    DriverSettings s;
    s.portIndex = 2;  // COM3
    ASSERT_TRUE(FileSettingsStore(dir_).Save(s));
  }
  void TearDown() override {
    // Stopped before the directory goes, because the simulator keeps its transcript there.
    StopSimulator();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Serves the simulator as COM3 of the settings directory.
  void StartSimulator(std::vector<std::string> extra = {}) {
    // The transcript path must match the one Transcript reads. Extra options go after these, so a
    // test can set the position, speed or a fault.
    std::vector<std::string> argv = {FOCUSER_SIM_EXE, "--link", dir_ + "/ports/com3",
                                     "--transcript", dir_ + "/transcript"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<Child>(argv);
    // Waiting for the line break, not just for some output, guarantees that the whole first line
    // has arrived before the path is cut out of it.
    ASSERT_TRUE(sim_->WaitForOutput("\n", 5000)) << "the simulator printed no device path";
    device_ = sim_->out().substr(0, sim_->out().find('\n'));
  }
  // Does nothing without a simulator, so TearDown can call it in every test. SIGTERM lets the
  // simulator end by itself; Finish kills it if its output is still open after 5 s. Finish also
  // reaps it, so the destructor run by reset() sends no second signal.
  void StopSimulator() {
    if (!sim_) return;
    kill(sim_->pid(), SIGTERM);
    sim_->Finish(5000);
    sim_.reset();
  }

  // Starts a new process for each call and waits for its end, so one run can affect the next only
  // through the files in dir_ or the state of the simulator. The arguments follow --settings, so
  // an empty list runs the tool without a command.
  Result Run(std::vector<std::string> args, int timeoutMs = 10000) {
    std::vector<std::string> argv = {FOCUSER_EXE, "--settings", dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    Child tool(argv);
    return Finish(tool, timeoutMs);
  }

  // The commands the simulator received, in order.
  std::vector<std::string> Transcript() {
    // If there is no such file yet, the stream fails at once and the list stays empty.
    std::ifstream in(dir_ + "/transcript");
    std::vector<std::string> commands;
    // Each entry is read as two words, of which the first is dropped: "12 FMMODE" yields "FMMODE".
    // A command with a space in it would shift all later pairs.
    std::string ms, command;
    while (in >> ms >> command) commands.push_back(command);
    return commands;
  }
  // Waits for the simulator to log `command` as its last one.
  bool WaitForLastCommand(const std::string& command, int timeoutMs = 2000) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The simulator writes its log in another process, so a command may appear there only after
    // the tool has exited. The check runs at least once, even with a time-out of 0, and then about
    // every 20 ms.
    do {
      const std::vector<std::string> t = Transcript();
      if (!t.empty() && t.back() == command) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
  }

  // device_ is empty and sim_ null until StartSimulator has run; device_ then holds the path that
  // the simulator printed.
  std::string dir_;
  std::string device_;
  std::unique_ptr<Child> sim_;
};

TEST_F(FocuserTool, EveryCommandHasHelp) {
  const char* commands[] = {"status",   "link",  "move",  "tempcomp", "temperature",
                            "settings", "setup", "ports", "get",      "invoke",
                            "members",  "list",  "add",   "rename",   "remove"};
  const Result general = Run({"--help"});
  EXPECT_EQ(general.exitCode, 0);
  for (const char* c : commands) {
    // The two spaces tie the match to an indented entry of the list; a command name after a single
    // space in running text does not count.
    EXPECT_NE(general.out.find(std::string("  ") + c), std::string::npos)
        << "--help should list " << c;
    const Result r = Run({c, "--help"});
    EXPECT_EQ(r.exitCode, 0) << c << " --help";
    // rfind with position 0 can match only at the very start, which makes it a "begins with" test.
    EXPECT_EQ(r.out.rfind(std::string("Usage: focuser [--settings DIR] [--port DEVICE] ") + c, 0),
              0u)
        << c << " --help should begin with its usage line, got: " << r.out;
    EXPECT_EQ(r.err, "") << c;
  }
  EXPECT_NE(Run({"move", "--help"}).out.find("--no-wait"), std::string::npos);
  EXPECT_NE(general.out.find("DIR/ports/comN"), std::string::npos)
      << "--help should say where --port writes its link";
}

// Exit code 2 stands for a command line that cannot be carried out as written, against 1 for a
// failure reported by the driver. Some rows pin finer rules: with both --port= and --settings=
// empty, the message is about --port, and after "--" the word --no-wait is a second argument, so
// move prints its usage.
TEST_F(FocuserTool, UsageErrorsExitWithTwo) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{}, "Usage: focuser"},
      {{"focus"}, "unknown command 'focus'"},
      {{"move"}, "Usage: focuser move TARGET"},
      {{"move", "abc"}, "TARGET must be a whole number"},
      {{"status", "--bogus"}, "unknown option --bogus"},
      {{"status", "--no-wait"}, "--no-wait is an option of move"},
      {{"tempcomp", "maybe"}, "say on or off"},
      {{"settings", "set", "model", "x9"}, "model takes dov-a or riv-a3"},
      {{"get", "Focus"}, "Unknown name"},
      {{"get", "Move"}, "Member not found"},
      {{"invoke", "MaxStep", "5"}, "Member not found"},
      {{"invoke", "Move"}, "takes 1 argument"},
      {{"invoke", "Link", "maybe"}, "Type mismatch"},
      // Option words: a negative number is an argument, values attach with "=".
      {{"move", "-.5"}, "TARGET must be a whole number of steps, not '-.5'"},
      {{"status", "-hx"}, "unknown option -hx"},
      {{"status", "--settings="}, "--settings needs a directory"},
      {{"status", "--port=", "--settings="}, "--port needs a device"},
      {{"status", "--port"}, "--port needs a value"},
      {{"move", "1", "--no-wait=yes"}, "--no-wait takes no value"},
      {{"tempcomp", "on", "--for=-1"}, "--for needs a number of seconds"},
      {{"tempcomp", "on", "--for", "soon"}, "--for needs a number of seconds"},
      {{"move", "1", "--", "--no-wait"}, "Usage: focuser move TARGET"},
      {{"status", "--focuser="}, "--focuser needs a name"},
      {{"status", "--focuser"}, "--focuser needs a value"},
      {{"--focuser", "Nobody", "status"}, "there is no focuser named \"Nobody\""},
      {{"--focuser", "Halvorin Focuser", "list"}, "--focuser does not go with list"},
      {{"remove", "x", "--port", "/dev/null"}, "--port does not go with remove"},
      {{"rename", "x"}, "Usage: focuser rename OLD NEW"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    const Result r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2) << line;
    // Only a part of standard error is compared, so the table can name the telling words and leave
    // out the rest.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << line << ": stderr was " << r.err;
  }
  EXPECT_TRUE(Transcript().empty()) << "a usage error reaches no focuser";
}

// The simulator is at 8.5 degrees, yet status must report 100 as not available, because the saved
// settings have no probe attached. The next test turns the probe on and reads 8.5.
TEST_F(FocuserTool, StatusLinksReportsAndUnlinks) {
  StartSimulator({"--position", "1234", "--temperature", "8.5", "--drift", "0"});
  const Result r = Run({"status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A braced list in a range-for needs one element type. The first entry is a std::string because
  // of the concatenation, so the literals are wrapped to match.
  for (const std::string& line :
       {"Port:               COM3 (" + device_ + ")", std::string("Position:           1234"),
        std::string("Moving:             no"),
        std::string("Temperature:        100 (not available)"),
        std::string("MaxStep:            7000"), std::string("MaxIncrement:       7000"),
        std::string("StepSize:           2.032 microns"), std::string("TempComp available: no"),
        std::string("TempComp:           off")}) {
    // The line break pins the end of the value: without it "1234" would also be found in "12345".
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << "missing '" << line << "' in\n"
                                                          << r.out;
  }
  EXPECT_TRUE(WaitForLastCommand("FFMODE")) << "status should end by unlinking";
  EXPECT_EQ(Transcript().front(), "FMMODE");
}

TEST_F(FocuserTool, TemperatureAndCompensationWithAProbe) {
  StartSimulator({"--temperature", "8.5", "--drift", "0"});
  // Saved to the settings directory by a run of its own, so the later runs in this test find the
  // probe attached.
  ASSERT_EQ(Run({"settings", "set", "probe", "on"}).exitCode, 0);
  Result r = Run({"temperature"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Temperature: 8.5 C\n");

  ASSERT_EQ(Run({"settings", "set", "profile", "B"}).exitCode, 0);
  r = Run({"tempcomp", "on", "--for", "0.3"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Temperature compensation on (profile B); holding it for 0.3 s.\n"
            "Temperature compensation off.\n");
  EXPECT_TRUE(WaitForLastCommand("FFMODE"));
  const std::vector<std::string> t = Transcript();
  // Guards the iterator arithmetic below: end() - 3 on a shorter list would be undefined
  // behaviour. Only the tail is compared, since the transcript also holds the commands of the
  // earlier temperature run.
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(t.end() - 3, t.end()),
            (std::vector<std::string>{"FBMODE", "FMMODE", "FFMODE"}))
      << "on with profile B, off again, unlinked";
  EXPECT_GE(r.seconds, 0.3) << "compensation is held for the time asked";
}

// The way from 1000 to 1500 is 500 steps outward, hence FO0500 with the count padded to four
// digits. At 5000 steps per second it takes about 0.1 s.
TEST_F(FocuserTool, MoveWaitsAndEndsWithTheFinalPosition) {
  StartSimulator({"--position", "1000", "--speed", "5000"});
  const Result r = Run({"move", "1500"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Moving from 1000 to 1500 ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" done in "), std::string::npos) << r.out;
  EXPECT_EQ(LastLine(r.out), "Position: 1500");
  // Waiting for the closing command before reading the transcript makes sure that the move
  // command, sent earlier, is in it too.
  EXPECT_TRUE(WaitForLastCommand("FFMODE"));
  const std::vector<std::string> t = Transcript();
  EXPECT_NE(std::find(t.begin(), t.end(), "FO0500"), t.end()) << "the move command on the line";
}

TEST_F(FocuserTool, MoveWithoutWaitingLeavesTheMoveRunning) {
  StartSimulator({"--position", "1000", "--speed", "1000"});
  const Result r = Run({"move", "2000", "--no-wait"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LT(r.seconds, 0.8) << "--no-wait returns before the 1 s move ends";
  EXPECT_NE(r.out.find("Moving from 1000 to 2000; not waiting"), std::string::npos) << r.out;
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  const Result later = Run({"get", "Position"});
  EXPECT_EQ(later.out, "2000\n") << "the focuser finished the move by itself";
}

// These command lines are well formed but the driver refuses them, so the exit code is 1 and
// standard error must match in full. The limit is 7000 steps, which makes 7001 the first value too
// high.
TEST_F(FocuserTool, DriverFailuresPrintTheDriversMessage) {
  StartSimulator();
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"move", "7001"}, "focuser: Value out of range\n"},
      {{"move", "-1"}, "focuser: Value out of range\n"},
      {{"tempcomp", "on"}, "focuser: Temperature probe not attached\n"},
      {{"invoke", "Halt"}, "focuser: Not Supported\n"},
      {{"get", "Position", "--no-link"}, "focuser: Link fail\n"},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.args);
    // The failure text uses the first two words, so every row needs at least two arguments.
    EXPECT_EQ(r.exitCode, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
  }
  // Comes after the table because the setting persists: from here on each run would use COM5,
  // which has no link in the ports directory. Saving it succeeds; the port is missed only when
  // linking.
  const Result r = Run({"settings", "set", "com", "COM5"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Result unmapped = Run({"link"});
  EXPECT_EQ(unmapped.exitCode, 1);
  EXPECT_EQ(unmapped.err, "focuser: Could not open port //./COM5\n");
}

TEST_F(FocuserTool, SilentFocuserDidNotRespond) {
  StartSimulator({"--fault", "silence"});
  const Result r = Run({"link"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "focuser: Focuser did not respond\n");
  EXPECT_EQ(r.out, "");
  // Ten attempts of 104 ms make 1.04 s. The lower bound shows that the tool did not give up early,
  // and the upper one leaves room for a slow machine.
  EXPECT_GT(r.seconds, 0.9) << "ten handshake attempts of about 104 ms";
  EXPECT_LT(r.seconds, 3.0);
}

TEST_F(FocuserTool, CtrlCDuringAMoveUnlinks) {
  StartSimulator({"--position", "3500", "--speed", "500"});
  // Started directly and not with Run, which would return only after the tool had ended. The move
  // needs 7 s for 3500 steps at 500 per second, so it is still under way when the signal is sent.
  Child tool({FOCUSER_EXE, "--settings", dir_, "move", "0"});
  // Without this wait the signal could arrive before the move has begun.
  ASSERT_TRUE(tool.WaitForOutput("Moving from 3500 to 0", 5000)) << tool.out();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Child counts its seconds from the start of the process, so the time from the signal to the end
  // is taken separately.
  const Clock::time_point interrupted = Clock::now();
  kill(tool.pid(), SIGINT);
  const Result r = Finish(tool, 5000);
  const double afterSignal = std::chrono::duration<double>(Clock::now() - interrupted).count();
  // 130 is the shell convention of 128 plus SIGINT's number, 2. Child::Finish returns -1 for a
  // process that died of a signal, so this also shows that the tool caught it and exited by
  // itself.
  EXPECT_EQ(r.exitCode, 130);
  EXPECT_NE(r.err.find("interrupted; the focuser is unlinked"), std::string::npos) << r.err;
  EXPECT_LT(afterSignal, 1.0) << "the wait ends at the next poll";
  EXPECT_TRUE(WaitForLastCommand("FFMODE")) << "the focuser is released on Ctrl-C";
  const std::vector<std::string> t = Transcript();
  ASSERT_GE(t.size(), 2u);
  // The move is directly followed by FFMODE: nothing else went on the line between them when the
  // tool was interrupted.
  EXPECT_EQ(t[t.size() - 2], "FI3500");
}

TEST_F(FocuserTool, PortOptionMapsTheConfiguredPort) {
  StartSimulator();
  // The simulator's link is com3, so choosing COM7 leaves the configured port without one, and the
  // first link attempt must fail.
  DriverSettings s;
  s.portIndex = 6;  // COM7, not mapped yet
  ASSERT_TRUE(FileSettingsStore(dir_).Save(s));
  ASSERT_EQ(Run({"link"}).err, "focuser: Could not open port //./COM7\n");

  const Result r = Run({"--port", device_, "link"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // readlink adds no terminating zero. The zeroed buffer and the size of one less than its length
  // provide it.
  char target[256] = {};
  ASSERT_GT(readlink((dir_ + "/ports/com7").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), device_);
  const Result shown = Run({"ports", "show"});
  EXPECT_NE(shown.out.find("COM7 -> " + device_ + "  (configured)"), std::string::npos)
      << shown.out;
  EXPECT_EQ(Run({"link"}).exitCode, 0) << "the mapping stays for later runs";
}

// The rows run in order against one settings directory, and each value stays for the checks after
// the loop: the model is still riv-a3, which raises MaxStep from 7000 to 10000, and backlash is
// still off from the last row.
TEST_F(FocuserTool, SettingsSetAndShow) {
  const struct {
    const char* key;
    const char* value;
    const char* shown;
  } cases[] = {
      {"com", "COM4", "COM port: COM4 (COM=3)"},
      {"com", "0", "COM port: COM1 (COM=0)"},
      {"probe", "on", "Probe:    attached (Probe=1)"},
      {"model", "riv-a3", "Model:    Dorir RIV-A3 (Model=1)"},
      {"profile", "b", "Profile:  B (Profile=1)"},
      {"backlash", "120", "Backlash: 120 steps (Backlash=120; Alpaca and INDI only)"},
      {"approach", "out", "Approach: outward (Approach=1)"},
      {"approach", "IN", "Approach: inward (Approach=0)"},
      {"backlash", "off", "Backlash: off (Backlash=0; Alpaca and INDI only)"},
  };
  for (const auto& c : cases) {
    const Result r = Run({"settings", "set", c.key, c.value});
    EXPECT_EQ(r.exitCode, 0) << c.key << " " << c.value << ": " << r.err;
    // Read back by a second process, so the value must have reached the file.
    EXPECT_NE(Run({"settings", "show"}).out.find(c.shown), std::string::npos) << c.shown;
  }
  EXPECT_EQ(Run({"get", "MaxStep", "--no-link"}).out, "10000\n") << "the model in force";
  EXPECT_EQ(Run({"settings", "set", "com", "COM33"}).exitCode, 2);
  const Result tooMuch = Run({"settings", "set", "backlash", "1001"});
  EXPECT_EQ(tooMuch.exitCode, 2);
  EXPECT_NE(tooMuch.err.find("backlash takes 0..1000 steps or off"), std::string::npos)
      << tooMuch.err;
  EXPECT_EQ(Run({"settings", "set", "approach", "sideways"}).exitCode, 2);
  // The refused 1001 must leave the last accepted value in place.
  EXPECT_NE(Run({"settings", "show"}).out.find("Backlash: off"), std::string::npos)
      << "a refused value changes nothing";
}

// A port without a link is listed with the serial device of the same index: COM3 has index 2 and
// shows /dev/ttyS2. A focuser added without --port starts on COM1, so it shows /dev/ttyS0.
TEST_F(FocuserTool, AddRenameRemoveAndList) {
  const Result one = Run({"list"});
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_EQ(one.out,
            "#   name              serial device\n"
            "0   Halvorin Focuser  /dev/ttyS2 (no link for COM3)\n");
  // The name is a single argument although it has a space; execv passes it on without a shell, so
  // no quoting is needed.
  const Result added = Run({"add", "Guide scope", "--port", "/dev/null"});
  EXPECT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(added.out, "Added focuser 1, \"Guide scope\": settings in " + dir_ +
                           "/focusers/1\nCOM1 -> /dev/null\n");
  EXPECT_EQ(Run({"list"}).out,
            "#   name              serial device\n"
            "0   Halvorin Focuser  /dev/ttyS2 (no link for COM3)\n"
            "1   Guide scope       /dev/null\n");
  // The order of the rows matters, as each works on what the earlier ones left. Names match
  // regardless of case: "guide scope" finds "Guide scope", and "FINDER" later removes "Finder".
  // "Third" is added while focuser 1 still exists and therefore gets number 2.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {{"add", "GUIDE SCOPE"},
       1,
       "",
       "focuser add: there is already a focuser named \"Guide scope\"\n"},
      {{"add", "a/b"}, 1, "", "focuser add: a focuser's name cannot contain \"/\"\n"},
      {{"remove", "Halvorin Focuser"},
       1,
       "",
       "focuser remove: the first focuser (\"Halvorin Focuser\") cannot be removed; it can be "
       "renamed\n"},
      {{"remove", "Nobody"}, 1, "", "focuser remove: there is no focuser named \"Nobody\"\n"},
      {{"rename", "Nobody", "x"}, 1, "", "focuser rename: there is no focuser named \"Nobody\"\n"},
      {{"rename", "guide scope", "Halvorin focuser"},
       1,
       "",
       "focuser rename: there is already a focuser named \"Halvorin Focuser\"\n"},
      {{"rename", "guide scope", "Finder"}, 0, "Focuser 1 is now \"Finder\".\n", ""},
      {{"rename", "Halvorin Focuser", "Main"}, 0, "Focuser 0 is now \"Main\".\n", ""},
      {{"--focuser", "finder", "settings", "set", "com", "COM2"}, 0, "", ""},
      {{"add", "Third"},
       0,
       "Added focuser 2, \"Third\": settings in " + dir_ + "/focusers/2\n",
       ""},
      {{"remove", "FINDER"}, 0, "Removed focuser 1, \"Finder\", and its settings.\n", ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    const Result r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << line;
    // The row that begins with --focuser is checked for its exit code and standard error only; its
    // empty `out` is no expectation.
    if (c.args[0] != "--focuser") {
      EXPECT_EQ(r.out, c.out) << line;
    }
    EXPECT_EQ(r.err, c.err) << line;
  }
  // Removing focuser 1 does not renumber the others, so 2 follows 0. The name column has shrunk to
  // fit "Third".
  EXPECT_EQ(Run({"list"}).out,
            "#   name   serial device\n"
            "0   Main   /dev/ttyS2 (no link for COM3)\n"
            "2   Third  /dev/ttyS0 (no link for COM1)\n");
  EXPECT_FALSE(PathExistsHere(dir_ + "/focusers/1"));
  // The first focuser's settings are where they always were.
  EXPECT_EQ(FileSettingsStore(dir_).Load().portIndex, 2);
  // A focuser can be chosen by number as well as by name, and number 0 keeps its settings in the
  // directory itself even after being renamed to "Main".
  EXPECT_NE(Run({"--focuser", "0", "settings", "show"}).out.find("Settings: " + dir_ + "\n"),
            std::string::npos);
}

TEST_F(FocuserTool, EachFocuserMovesItsOwnSimulator) {
  StartSimulator({"--position", "1000", "--speed", "2000"});
  // The second simulator serves a device of its own, mapped by `add --port`.
  const std::string second = dir_ + "/second";
  // A local Child, so its destructor kills and reaps this simulator if an assertion below ends the
  // test early. Its device link lies outside the ports directory and is not tied to any COM
  // number.
  Child sim2({FOCUSER_SIM_EXE, "--link", dir_ + "/second-device", "--transcript", second,
              "--position", "3000", "--speed", "2000"});
  ASSERT_TRUE(sim2.WaitForOutput("\n", 5000));
  const std::string device2 = sim2.out().substr(0, sim2.out().find('\n'));
  const Result added = Run({"add", "Guide scope", "--port", device2});
  ASSERT_EQ(added.exitCode, 0) << added.err;

  // Both at once: each tool run links its own focuser only.
  Child first({FOCUSER_EXE, "--settings", dir_, "move", "1500"});
  // Started before the first one is waited for, so the two moves can overlap. Each covers 500
  // steps at 2000 per second, about 0.25 s.
  Child other({FOCUSER_EXE, "--settings", dir_, "--focuser", "guide scope", "move", "2500"});
  const Result a = Finish(first, 10000);
  const Result b = Finish(other, 10000);
  ASSERT_EQ(a.exitCode, 0) << a.err;
  ASSERT_EQ(b.exitCode, 0) << b.err;
  EXPECT_EQ(a.out.rfind("Moving from 1000 to 1500 ", 0), 0u) << a.out;
  EXPECT_EQ(b.out.rfind("Moving from 3000 to 2500 ", 0), 0u) << b.out;
  EXPECT_EQ(LastLine(a.out), "Position: 1500");
  EXPECT_EQ(LastLine(b.out), "Position: 2500");
  // New runs ask the simulators themselves, so the positions do not rest on what the moving tools
  // printed.
  EXPECT_EQ(Run({"get", "Position"}).out, "1500\n");
  EXPECT_EQ(Run({"--focuser", "Guide scope", "get", "Position"}).out, "2500\n");

  std::ifstream in(second);
  std::vector<std::string> t2;
  std::string ms, command;
  while (in >> ms >> command) t2.push_back(command);
  // From 3000 down to 2500 is 500 steps inward, hence FI. The two moves have equal length but
  // opposite directions, so a command that went to the wrong line would show.
  EXPECT_NE(std::find(t2.begin(), t2.end(), "FI0500"), t2.end()) << "the inward move on line 2";
  const std::vector<std::string> t1 = Transcript();
  EXPECT_NE(std::find(t1.begin(), t1.end(), "FO0500"), t1.end()) << "the outward move on line 1";
  EXPECT_EQ(std::find(t1.begin(), t1.end(), "FI0500"), t1.end()) << "nothing of focuser 2's";
  // StopSimulator knows only sim_, so the second simulator is ended here in the same way.
  kill(sim2.pid(), SIGTERM);
  sim2.Finish(5000);
}

TEST_F(FocuserTool, MembersListsTheTable) {
  const Result r = Run({"members"});
  EXPECT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  std::string line;
  int rows = 0;
  while (std::getline(lines, line)) ++rows;
  // getline counts a last line with or without its line break and adds none for a trailing one, so
  // the count is exact either way.
  EXPECT_EQ(rows, 17) << "a heading and sixteen members";
  // The spacing is part of the match, so this also pins the column layout of the table.
  EXPECT_NE(r.out.find("11   5      method int32 Move"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("14   9      put    bool  Link"), std::string::npos) << r.out;
}

}  // namespace
