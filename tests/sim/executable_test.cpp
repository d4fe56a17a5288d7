// focuser-sim as a user runs it: the path line, the links, the control line,
// a clean exit.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/host_port.h"

extern char** environ;

namespace {

// A started program and the reading end of its stdout. A pid of -1 means that nothing runs; Finish
// must not be called then, since kill and waitpid give -1 a wider meaning.
struct SimProcess {
  pid_t pid = -1;
  int out = -1;
  std::string firstLine;
};

// Starts a program with its stdout going into a pipe. A first argument that begins with "/" is the
// program itself; otherwise the simulator's path is put in front, so an empty list runs the
// simulator without options.
SimProcess Spawn(std::vector<std::string> args, char** env = environ) {
  if (args.empty() || args[0].rfind('/', 0) != 0) args.insert(args.begin(), FOCUSER_SIM_PATH);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  SimProcess run;
  // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does not
  // inherit the flag and stays open as its stdout.
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), env) != 0) run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a writing end, a read would never see end of file after the child's
  // exit.
  close(fds[1]);
  run.out = fds[0];
  return run;
}

// Reads stdout up to the first line end, or until the program ends or 5 s pass.
void ReadFirstLine(SimProcess* run) {
  std::string text;
  for (int i = 0; i < 50 && text.find('\n') == std::string::npos; ++i) {
    pollfd pfd{run->out, POLLIN, 0};
    // A timeout or an interrupted poll only uses up one of the 50 rounds of 100 ms.
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(run->out, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Without a line end find gives npos, and substr then keeps all that came.
  run->firstLine = text.substr(0, text.find('\n'));
}

// Sends the signal, or none for 0, then waits without a time limit: pass 0 only for a program that
// ends by itself. Gives the exit status, or 128 plus the signal's number if a signal ended it, so
// a death by SIGINT is 130 and cannot pass for a clean 0.
int Finish(SimProcess* run, int signal) {
  if (signal != 0) kill(run->pid, signal);
  int status = 0;
  waitpid(run->pid, &status, 0);
  // Closed only after the program has ended, since writing to a pipe without a reader would raise
  // SIGPIPE in it.
  close(run->out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string LinkTarget(const std::string& link) {
  // readlink adds no terminating zero; the zeroed buffer and the byte held back supply it.
  char target[256] = {};
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target) : std::string();
}

// Looks at the link itself, not at its target: a link left behind to a terminal that is gone still
// counts as existing, where stat would report it missing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(FocuserSimExecutable, PrintsItsPathServesAndCleansUpItsLinks) {
  const std::string dir = ::testing::TempDir();
  const std::string link = dir + "exe-com3-" + std::to_string(getpid());
  const std::string control = dir + "exe-com4-" + std::to_string(getpid());
  const std::string transcript = dir + "exe-transcript-" + std::to_string(getpid());
  unlink(link.c_str());
  ASSERT_EQ(symlink("/dev/pts/nonexistent", link.c_str()), 0) << "a stale link from a crash";

  // Position 9000 needs this model, whose range goes to 10000; the default one refuses 7001.
  SimProcess run = Spawn({"--model", "riv-a3", "--position", "9000", "--link", link,
                          "--control-link", control, "--transcript", transcript});
  ASSERT_GT(run.pid, 0);
  ReadFirstLine(&run);
  ASSERT_EQ(run.firstLine.rfind("/dev/pts/", 0), 0u) << "first line \"" << run.firstLine << "\"";
  EXPECT_EQ(LinkTarget(link), run.firstLine) << "the stale link is replaced";

  simtest::HostPort device(link);
  device.Write("FPOSRO");
  EXPECT_EQ(device.Read(8, 500).bytes, "P=9000\r\n");
  device.Write("FMMODE");
  EXPECT_EQ(device.Read(1, 500).bytes, "!");

  simtest::HostPort line(control);
  ASSERT_TRUE(line.IsOpen()) << "control line at " << control;
  line.Write("position\n");
  EXPECT_EQ(line.Read(5, 500).bytes, "9000\n");
  // Two requests in one write: the answers must come whole and in order.
  line.Write("transcript\nset-position 10001\n");
  const std::string answers = "FPOSRO FMMODE ok\nerror position must be 0 to 10000\n";
  EXPECT_EQ(line.Read(answers.size(), 500).bytes, answers);

  // Finish returns once the program has ended, so the links and the transcript file are looked at
  // in their final state.
  EXPECT_EQ(Finish(&run, SIGTERM), 0) << "SIGTERM ends it cleanly";
  EXPECT_FALSE(Exists(link)) << "device link removed";
  EXPECT_FALSE(Exists(control)) << "control link removed";
  std::ifstream file(transcript);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_NE(content.str().find(" FPOSRO\n"), std::string::npos) << content.str();
  EXPECT_NE(content.str().find(" FMMODE\n"), std::string::npos) << content.str();
  unlink(transcript.c_str());
}

TEST(FocuserSimExecutable, StopsOnSigint) {
  SimProcess run = Spawn({});
  ASSERT_GT(run.pid, 0);
  // The path line shows that the simulator is up before the signal is sent.
  ReadFirstLine(&run);
  EXPECT_EQ(run.firstLine.rfind("/dev/pts/", 0), 0u) << run.firstLine;
  EXPECT_EQ(Finish(&run, SIGINT), 0);
}

TEST(FocuserSimExecutable, RefusesBadOptionsAndForeignFiles) {
  const std::string file = ::testing::TempDir() + "exe-not-a-link-" + std::to_string(getpid());
  { std::ofstream(file) << "keep me"; }
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 stands for options that are refused, 1 for a link path taken by an ordinary file.
  // 7001 is one step past the default model's range.
  const Case cases[] = {
      {{"--help"}, 0},
      {{"--model", "dov-b"}, 2},
      {{"--position", "7001"}, 2},
      {{"--position", "1.5"}, 2},
      {{"--speed", "0"}, 2},
      {{"--fault", "sideways"}, 2},
      {{"--frame", "width=9"}, 2},
      {{"--temperature"}, 2},
      {{"--colour", "red"}, 2},
      {{"--link", file}, 1},
  };
  for (const Case& c : cases) {
    SimProcess run = Spawn(c.args);
    ASSERT_GT(run.pid, 0);
    ReadFirstLine(&run);
    EXPECT_EQ(Finish(&run, 0), c.status) << c.args[0];
    if (c.status != 0) {
      EXPECT_EQ(run.firstLine, "") << "no path line after " << c.args[0];
    }
  }
  std::ifstream kept(file);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me") << "a file that is not a link is left alone";
  unlink(file.c_str());
}

TEST(WithSim, RunsTheCommandWithTheSimulatorAsCom3) {
  const std::string prefix = ::testing::TempDir() + "with-sim-prefix-" + std::to_string(getpid());
  std::string prefixVar = "WINEPREFIX=" + prefix;
  std::string pathVar = std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  // This replaces the whole environment: the command sees no simulator variables but those that
  // the wrapper sets.
  char* env[] = {prefixVar.data(), pathVar.data(), nullptr};
  // The tests are chained with "&&", so the first that fails leaves out both "ready" and the
  // status 7.
  const std::string check =
      // COM3 reaches the terminal through a link of the run's own, never
      // by the terminal's number straight from the prefix.
      "test \"$(readlink -f \"$WINEPREFIX/dosdevices/com3\")\" = \"$HALVORIN_SIM_DEVICE\" && "
      "test \"$(readlink \"$WINEPREFIX/dosdevices/com3\")\" != \"$HALVORIN_SIM_DEVICE\" && "
      "test -L \"$WINEPREFIX/dosdevices/com4\" && test \"$HALVORIN_SIM_CONTROL\" = COM4 && "
      "echo ready && exit 7";
  // WITH_SIM_PATH has to be absolute, or Spawn would put the simulator's path in front of it.
  SimProcess run = Spawn(
      {WITH_SIM_PATH, "--sim", FOCUSER_SIM_PATH, "--position", "10", "--", "sh", "-c", check}, env);
  ASSERT_GT(run.pid, 0);
  ReadFirstLine(&run);
  EXPECT_EQ(run.firstLine, "ready") << "the command saw COM3, COM4 and the control variable";
  EXPECT_EQ(Finish(&run, 0), 7) << "the command's own status";
  EXPECT_FALSE(Exists(prefix + "/dosdevices/com3")) << "com3 removed";
  EXPECT_FALSE(Exists(prefix + "/dosdevices/com4")) << "com4 removed";
  // The inner directory goes first, as rmdir removes only empty ones.
  rmdir((prefix + "/dosdevices").c_str());
  rmdir(prefix.c_str());

  char* bare[] = {pathVar.data(), nullptr};
  // "true" would end with 0, so a status of 2 comes from the wrapper.
  SimProcess refused = Spawn({WITH_SIM_PATH, "--sim", FOCUSER_SIM_PATH, "--", "true"}, bare);
  ASSERT_GT(refused.pid, 0);
  EXPECT_EQ(Finish(&refused, 0), 2) << "no WINEPREFIX, no run";
}

}  // namespace
