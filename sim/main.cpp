// focuser-sim: serves a simulated focuser on a pseudo-terminal until SIGINT or
// SIGTERM. The first line on standard output is the device path it serves.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "sim/control.h"
#include "sim/simulator.h"

namespace {

// The defaults and ranges quoted here are plain text, so a change to the options or to the checks
// in ParseArguments has to be repeated here.
constexpr char kUsage[] =
    "usage: focuser-sim [options]\n"
    "Serves a simulated Dorir focuser on a pseudo-terminal until SIGINT or SIGTERM.\n"
    "The first line on standard output is the device path.\n"
    "\n"
    "  --model dov-a|riv-a3     focuser model (MaxStep 7000 or 10000; default dov-a)\n"
    "  --position N             position at start (default 3500)\n"
    "  --temperature T          temperature at start, degrees Celsius (default 12)\n"
    "  --drift D                temperature drift, degrees an hour (default -0.5)\n"
    "  --speed S                move speed, steps a second (default 2000)\n"
    "  --no-pacing              send bytes at once instead of at 19200 baud\n"
    "  --frame TEXT             position reply frame: end=crlf|cr|lf|lfcr|none, width=N\n"
    "                           digits, length=N bytes, lower (\"p=\"), e.g. \"width=5,end=cr\"\n"
    "                           (default width=4,end=crlf: \"P=3500\\r\\n\")\n"
    "  --fault TEXT             fault script, e.g. \"ack-at:3\", \"late:200@FPOSRO\"\n"
    "  --link PATH              symbolic link to the device (replaces a stale link;\n"
    "                           removed at exit)\n"
    "  --control-link PATH      serve the control line on a second pseudo-terminal,\n"
    "                           linked there\n"
    "  --transcript FILE        write each command received, with its time in ms\n"
    "  --verbose                log commands, replies and hang-ups to stderr\n"
    "  --exit-with-parent       stop when the process that started it ends\n"
    "  --help                   this text\n"
    "\n"
    "Control line requests (one answer line each): fault TEXT|none, fault,\n"
    "send HEX, position, set-position N, temperature [T], frame TEXT, transcript,\n"
    "clear, state, reset.\n";

// The options go to the simulator as they are; the other fields are used by main. An empty path
// means that the feature was not asked for.
struct Arguments {
  sim::Options options;
  std::string controlLink;
  std::string transcript;
  bool verbose = false;
  bool exitWithParent = false;
};

// Takes the text only when strtod consumes all of it, so "12x", empty text, "inf" and "nan" are
// refused. On failure the caller's number is left unchanged.
bool ParseNumber(const char* text, double* out) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

// Returns 0 to go on, or the exit status.
int ParseArguments(int argc, char** argv, Arguments* args) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") {
      std::fputs(kUsage, stdout);
      // Zero already means go on, so a negative value stands for stopping with success; main turns
      // it into exit status 0.
      return -1;
    }
    if (flag == "--no-pacing") {
      args->options.pacing = false;
      continue;
    }
    if (flag == "--verbose") {
      args->verbose = true;
      continue;
    }
    if (flag == "--exit-with-parent") {
      args->exitWithParent = true;
      continue;
    }
    // The options handled from here on take a value, so an unknown flag in last place is reported
    // as lacking one.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "focuser-sim: %s needs a value (see --help)\n", flag.c_str());
      return 2;
    }
    // The next argument is taken whatever it begins with, which lets "--drift -0.5" work.
    const char* value = argv[++i];
    double number = 0;
    auto bad = [&](const char* why) {
      std::fprintf(stderr, "focuser-sim: %s %s: %s\n", flag.c_str(), value, why);
      return 2;
    };
    if (flag == "--model") {
      if (std::strcmp(value, "dov-a") == 0) {
        args->options.model = sim::Model::kDovA;
      } else if (std::strcmp(value, "riv-a3") == 0) {
        args->options.model = sim::Model::kRivA3;
      } else {
        return bad("expected dov-a or riv-a3");
      }
    } else if (flag == "--position") {
      // The model may still follow on the command line, so only the larger MaxStep is checked
      // here. Whole numbers in any strtod form pass: "3e3" is 3000, but "2.5" is refused. The
      // range check also keeps the conversion to int32_t defined.
      if (!ParseNumber(value, &number) || number != std::floor(number) || number < 0 ||
          number > 10000) {
        return bad("expected a step count from 0 to MaxStep");
      }
      args->options.position = static_cast<int32_t>(number);
    } else if (flag == "--temperature") {
      if (!ParseNumber(value, &number) || std::fabs(number) > 99.99) {
        return bad("expected degrees Celsius, -99.99 to 99.99");
      }
      args->options.temperature = number;
    } else if (flag == "--drift") {
      if (!ParseNumber(value, &number) || std::fabs(number) > 1000) {
        return bad("expected degrees an hour");
      }
      args->options.driftPerHour = number;
    } else if (flag == "--speed") {
      if (!ParseNumber(value, &number) || number <= 0 || number > 1e7) {
        return bad("expected steps a second, more than 0");
      }
      args->options.speed = number;
    } else if (flag == "--frame") {
      const sim::FrameParse frame = sim::ParsePositionFrame(value);
      if (!frame.ok) return bad(frame.error.c_str());
      args->options.frame = frame.frame;
    } else if (flag == "--fault") {
      sim::FaultParse fault = sim::ParseFault(value);
      if (!fault.ok) return bad(fault.error.c_str());
      args->options.fault = std::move(fault.script);
    } else if (flag == "--link") {
      args->options.link = value;
    } else if (flag == "--control-link") {
      args->controlLink = value;
    } else if (flag == "--transcript") {
      args->transcript = value;
    } else {
      std::fprintf(stderr, "focuser-sim: unknown option %s (see --help)\n", flag.c_str());
      return 2;
    }
  }
  // Model and position are both final only after the loop, whichever came first. Position 8000 is
  // accepted for riv-a3 but refused for dov-a, whose MaxStep is 7000.
  if (args->options.position > sim::MaxStepOf(args->options.model)) {
    std::fprintf(stderr, "focuser-sim: --position beyond MaxStep %d\n",
                 sim::MaxStepOf(args->options.model));
    return 2;
  }
  return 0;
}

// Keeps each logged event on one line by writing control and non-ASCII bytes as hex, so a carriage
// return shows as \x0d. The backslash is escaped too, so that a literal one cannot be mistaken for
// an escape.
std::string Printable(const std::string& bytes) {
  std::string text;
  for (char c : bytes) {
    // Where char is signed, byte 0xe9 is negative and would reach snprintf as ffffffe9; the cast
    // keeps it at e9.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      text.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      text += hex;
    }
  }
  return text;
}

// Answers complete request lines in `pending`, keeping an unfinished one.
void ServeControl(sim::FocuserSimulator& simulator, int fd, std::string* pending) {
  constexpr size_t kMaxLine = 1024;
  size_t end;
  while ((end = pending->find('\n')) != std::string::npos) {
    const std::string line = pending->substr(0, end);
    pending->erase(0, end + 1);
    const std::string answer = sim::HandleControlLine(simulator, line) + "\n";
    ssize_t ignored = write(fd, answer.data(), answer.size());
    (void)ignored;
  }
  // Only an unfinished line is left here, so the limit does not count complete requests that
  // arrived together. Dropping it bounds the memory; whatever still follows of that line is taken
  // as the start of a new request.
  if (pending->size() > kMaxLine) {
    pending->clear();
    const char answer[] = "error line too long\n";
    ssize_t ignored = write(fd, answer, sizeof answer - 1);
    (void)ignored;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  const int status = ParseArguments(argc, argv, &args);
  if (status != 0) return status < 0 ? 0 : status;

  // Signals arrive through a descriptor; the serving thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Blocking has to come before any thread starts. An unblocked signal would take its default
  // action and end the process at once, without the cleanup after the poll loop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (args.exitWithParent) {
    // A wrapper killed outright must not leave the simulator holding its links.
    const pid_t parent = getppid();
    // The death signal is one of those blocked above, so it arrives through the descriptor and
    // leads to the same orderly stop as a SIGTERM from outside.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may end between the first getppid and prctl, and then no death signal would come.
    // The process has a new parent by then, so the changed id reveals it.
    if (getppid() != parent) return 0;
  }
  if (signalFd < 0) {
    std::fprintf(stderr, "focuser-sim: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  FILE* transcript = nullptr;
  if (!args.transcript.empty()) {
    // Opened before the simulator starts, so a failure here has nothing to stop or unlink.
    transcript = std::fopen(args.transcript.c_str(), "w");
    if (transcript == nullptr) {
      std::fprintf(stderr, "focuser-sim: %s: %s\n", args.transcript.c_str(), std::strerror(errno));
      return 1;
    }
  }

  sim::FocuserSimulator simulator(args.options);
  const bool verbose = args.verbose;
  // Installed before Start so that the first command is already seen. The observer keeps using the
  // transcript file, which therefore has to stay open until the simulator has stopped.
  simulator.SetObserver([transcript, verbose](const sim::Event& e) {
    if (transcript != nullptr && e.kind == sim::Event::Kind::kCommand) {
      std::fprintf(transcript, "%.3f %s\n", e.ms, e.text.c_str());
      // Flushed line by line, so a test can read the commands while the simulator is still
      // running.
      std::fflush(transcript);
    }
    if (!verbose) return;
    const char* what = "";
    switch (e.kind) {
      case sim::Event::Kind::kCommand:
        what = "received";
        break;
      case sim::Event::Kind::kIgnored:
        what = "ignored";
        break;
      case sim::Event::Kind::kSent:
        what = "sent";
        break;
      case sim::Event::Kind::kHangup:
        what = "hung up";
        break;
    }
    std::fprintf(stderr, "%10.3f %s %s\n", e.ms, what, Printable(e.text).c_str());
  });

  const std::string path = simulator.Start();
  if (path.empty()) {
    std::fprintf(stderr, "focuser-sim: %s\n", simulator.Error().c_str());
    return 1;
  }

  sim::Pty control;
  if (!args.controlLink.empty()) {
    std::string error;
    // The simulator is already running at this point, so a failure has to close the
    // pseudo-terminal and stop the simulator before leaving. The link is tried only once there is
    // a device path to point it at.
    if (!sim::OpenPty(&control, &error) ||
        !sim::PlaceLink(args.controlLink, control.path, &error)) {
      std::fprintf(stderr, "focuser-sim: control line: %s\n", error.c_str());
      sim::ClosePty(&control);
      simulator.Stop();
      return 1;
    }
  }

  // Printed only after the simulator has started and any control link is in place, so a program
  // waiting for this line can go on at once. Without the flush, the line would sit in the buffer
  // when stdout is a pipe, because the process keeps running.
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  if (verbose) {
    std::fprintf(stderr, "focuser-sim: serving %s%s%s\n", path.c_str(),
                 args.options.link.empty() ? "" : " as ", args.options.link.c_str());
    if (!args.controlLink.empty()) {
      std::fprintf(stderr, "focuser-sim: control line %s as %s\n", control.path.c_str(),
                   args.controlLink.c_str());
    }
  }

  // Requests can arrive in pieces, so this outlives each pass of the loop: "posi" now and "tion\n"
  // later make one request.
  std::string pending;
  while (true) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {control.master, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      // An interrupted wait is simply repeated; other poll errors end the loop and still go
      // through the cleanup below.
      if (errno == EINTR) continue;
      break;
    }
    // Looked at first, so a stop takes precedence over waiting control requests. The signal need
    // not be read, since its arrival alone ends the loop.
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      char buffer[512];
      ssize_t n;
      // Reads until nothing is left, which relies on the descriptor being non-blocking; a blocking
      // read would hold the loop here and keep it from noticing signals.
      while ((n = read(control.master, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<size_t>(n));
      }
      ServeControl(simulator, control.master, &pending);
    }
  }

  // The order matters: the simulator stops first because its observer writes to the transcript,
  // which is closed last. The control link goes before its pseudo-terminal is closed, so it does
  // not point at a closed device in between.
  simulator.Stop();
  if (!args.controlLink.empty()) sim::RemoveLink(args.controlLink, control.path);
  sim::ClosePty(&control);
  if (transcript != nullptr) std::fclose(transcript);
  return 0;
}
