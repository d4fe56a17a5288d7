/*
 * Runs the setup form as a loop on a terminal: draw the whole screen, wait for one key, apply it.
 * RunSetupForm loads the settings into a Form, whose controls the keys change and whose working
 * copy is refreshed from them when the probe box toggles or OK is pressed. TerminalSession must
 * have switched the terminal mode before KeyReader starts, since keys are expected byte by byte
 * and unechoed. A signal handler writes into the session's pipe, KeyReader polls that pipe beside
 * the input, and the signal is raised again once the terminal is restored.
 */
#include "settings/dialog/setup_form.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "settings/dialog/setup_dialog.h"
#include "settings/dialog/setup_dialog_ids.h"
#include "settings/dialog/setup_dialog_logic.h"

namespace {

// Tab order, as in the dialog template; the two radio groups are stops here
// too so that the keyboard reaches every choice.
enum Field { kOk, kCancel, kPort, kModel, kProbe, kProfile, kFieldCount };

enum class Key {
  kNone,
  kTab,
  kBackTab,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kSpace,
  kEnter,
  kEscape
};

// kStay keeps the loop running; a loop broken off by a signal, end of input or failed write also
// ends with it and counts as Cancel.
enum class Outcome { kStay, kOk, kCancel };

// A lone ESC is the Escape key only if nothing follows it this soon; escape
// sequences from a terminal arrive in one burst.
constexpr int kEscapeWaitMs = 50;

// The controls hold what the user sees; `working` lags behind them until ReadControls copies them
// over, so code that saves or tests the probe flag must call that first.
struct Form {
  SettingsStore& store;
  DriverSettings working;
  SetupControls controls;
  int focus = kOk;
};

// The profile group is the one stop that can be disabled, which is what lets MoveFocus's loop end.
bool Enabled(const Form& form, int field) {
  return field != kProfile || form.controls.profileButtonsEnabled;
}

void MoveFocus(Form& form, int step) {
  int field = form.focus;
  do {
    // Adding kFieldCount keeps the remainder from going negative: from kOk, step -1 gives (0 - 1 +
    // 6) % 6 = 5, kProfile, and if that is disabled the next turn gives 4, kProbe.
    field = (field + step + kFieldCount) % kFieldCount;
  } while (!Enabled(form, field));
  form.focus = field;
}

// Any state other than unchecked turns to unchecked, so the box has two states. The working copy
// must be read before the buttons are enabled, because EnableProfileButtons looks at the working
// copy and not at the controls.
void ToggleProbe(Form& form) {
  form.controls.probeCheck = form.controls.probeCheck == kUnchecked ? kChecked : kUnchecked;
  ReadControls(form.controls, form.working);
  EnableProfileButtons(form.working, form.controls);
}

// With nothing selected, a step down starts at the first entry and a step up at the last.
// Otherwise the selection stops at the ends without wrapping: 31 + 1 is cut back to 31.
void StepPort(Form& form, int32_t step) {
  int32_t at = form.controls.portSelection;
  if (at < 0) {
    at = step > 0 ? 0 : kPortCount - 1;
  } else {
    at += step;
    if (at < 0) at = 0;
    if (at >= kPortCount) at = kPortCount - 1;
  }
  form.controls.portSelection = at;
}

Outcome PressOk(Form& form) {
  ReadControls(form.controls, form.working);
  // As in the dialog: a store that cannot be written leaves the form open and
  // unchanged, without a message; Cancel is the way out.
  return form.store.Save(form.working) ? Outcome::kOk : Outcome::kStay;
}

// Tab, Escape and Enter act the same on every field, so they are settled first; the remaining keys
// depend on the focus.
Outcome HandleKey(Form& form, Key key) {
  const bool back = key == Key::kUp || key == Key::kLeft || key == Key::kHome;
  const bool forward = key == Key::kDown || key == Key::kRight || key == Key::kEnd;
  switch (key) {
    case Key::kTab:
      MoveFocus(form, 1);
      return Outcome::kStay;
    case Key::kBackTab:
      MoveFocus(form, -1);
      return Outcome::kStay;
    case Key::kEscape:
      return Outcome::kCancel;
    case Key::kEnter:
      // Enter presses the focused push button, otherwise the default one, OK.
      return form.focus == kCancel ? Outcome::kCancel : PressOk(form);
    default:
      break;
  }
  switch (form.focus) {
    case kOk:
    case kCancel:
      if (key == Key::kSpace) return form.focus == kOk ? PressOk(form) : Outcome::kCancel;
      if (back || forward) MoveFocus(form, back ? -1 : 1);
      break;
    case kPort:
      // Home and End also count as back and forward, so they must be tested before the single step
      // or they would move by one entry.
      if (key == Key::kHome)
        form.controls.portSelection = 0;
      else if (key == Key::kEnd)
        form.controls.portSelection = kPortCount - 1;
      else if (back || forward)
        StepPort(form, back ? -1 : 1);
      break;
    case kModel:
      // With two buttons, back always picks the first and forward the second; repeating a key
      // changes nothing.
      if (back || forward) CheckRadio(form.controls.modelChecked, back ? 0 : 1);
      break;
    case kProbe:
      if (key == Key::kSpace)
        ToggleProbe(form);
      else if (back || forward)
        MoveFocus(form, back ? -1 : 1);
      break;
    case kProfile:
      if (back || forward) CheckRadio(form.controls.profileChecked, back ? 0 : 1);
      break;
    default:
      break;
  }
  return Outcome::kStay;
}

constexpr const char* kReverse = "\x1b[7m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kPlain = "\x1b[0m";

// The closing reset ends both styles, so neither spills into the text that follows. Unstyled text
// is returned without escapes.
std::string Styled(const Form& form, int field, const std::string& text) {
  std::string style;
  if (!Enabled(form, field)) style += kDim;
  if (form.focus == field) style += kReverse;
  if (style.empty()) return text;
  return style + text + kPlain;
}

std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string Radio(bool checked, const char* label) {
  return std::string(checked ? "(*) " : "( ) ") + label;
}

std::string Render(const Form& form) {
  const SetupControls& c = form.controls;
  const std::string port = c.portSelection >= 0 ? PortName(c.portSelection) : std::string("     ");
  const char* box = c.probeCheck == kUnchecked ? "[ ] " : "[x] ";
  const std::string model0 = Radio(c.modelChecked[0], ModelTable[0].name);
  const std::string model1 = Radio(c.modelChecked[1], ModelTable[1].name);
  // Pads the shorter first model name so that the right-hand column lines up. It stays outside the
  // styled text, so the focus highlight does not cover it, and the size test keeps the unsigned
  // difference from wrapping around.
  const std::string modelSpace(model0.size() > model1.size() ? 0 : model1.size() - model0.size(),
                               ' ');
  // Two screen lines in one string. The 26 spaces put Profile B under Profile A when the second
  // model name has 12 characters: 3 margin + 4 mark + 12 name + 7 gap.
  const std::string profile = Styled(form, kProfile, Radio(c.profileChecked[0], "Profile A")) +
                              "\r\n" + std::string(26, ' ') +
                              Styled(form, kProfile, Radio(c.profileChecked[1], "Profile B"));

  std::string s = "\x1b[H\x1b[2J";
  s += " Setup Dorir DOV-A Focuser\r\n\r\n";
  s += "   COM Port                        " + Styled(form, kOk, "[   OK   ]") + "\r\n";
  s += "   " + Styled(form, kPort, "< " + Pad(port, 5) + " >") + "                     " +
       Styled(form, kCancel, "[ Cancel ]") + "\r\n\r\n";
  s += "   Model                  Compensation\r\n";
  s += "   " + Styled(form, kModel, model0) + modelSpace + "       " +
       Styled(form, kProbe, std::string(box) + "Probe Attached") + "\r\n";
  s += "   " + Styled(form, kModel, model1) + "       " + profile + "\r\n\r\n";
  s += "   " SETUP_ABOUT_NAME "\r\n   " SETUP_ABOUT_OWNER "\r\n   " SETUP_ABOUT_WEB "\r\n\r\n";
  s += " Tab, Shift-Tab: next, previous   Up, Down: choose   Space: check, press\r\n";
  s += " Enter: OK   Esc: Cancel\r\n";
  return s;
}

// A write may take only part of the text, so the loop goes on from `done`.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // On a non-blocking descriptor this waits until there is room again instead of spinning.
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The signals that end the form: their handler only wakes the loop, which
// restores the terminal before the signal takes its previous course.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A handler receives no context pointer, so the pipe's write end has to be global; -1 means no
// session is listening.
volatile sig_atomic_t signalWakeFd = -1;

void OnEndSignal(int signo) {
  // The write may change errno, which the interrupted code could be about to test.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  if (signalWakeFd >= 0) {
    ssize_t ignored = write(signalWakeFd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

// Owns the terminal mode, the signal handlers and the wake pipe. The two flags record how far
// Enter got, so Leave undoes just that part after a failure and does nothing when called again by
// the destructor.
class TerminalSession {
 public:
  TerminalSession(int inFd, int outFd) : in_(inFd), out_(outFd) {}
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession() { Leave(); }

  bool Enter() {
    if (tcgetattr(in_, &saved_) != 0) return false;
    // Non-blocking, so a full pipe cannot hang the signal handler. The write end is published
    // before the handlers are installed, so the first signal already finds it.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    signalWakeFd = wake_[1];
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i) {
      sigaction(kEndSignals[i], &action, &previous_[i]);
    }
    handlers_ = true;

    termios raw = saved_;
    // ISIG stays set, so Ctrl-C still raises SIGINT and goes through the handler rather than
    // arriving as a key.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    // With ICRNL off, Enter arrives as a carriage return; with IXON off, Ctrl-S cannot freeze the
    // output.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Suspending with the terminal in this mode would leave the shell without
    // echo; Ctrl-Z is simply not a key here.
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (tcsetattr(in_, TCSAFLUSH, &raw) != 0) return false;
    moded_ = true;
    // Alternate screen and hidden cursor; both undone on the way out.
    WriteAll(out_, "\x1b[?1049h\x1b[?25l");
    return true;
  }

  void Leave() {
    // The terminal is restored while the handlers are still in place, so an end signal arriving
    // here cannot kill the process halfway through.
    if (moded_) {
      WriteAll(out_, "\x1b[0m\x1b[?25h\x1b[?1049l");
      tcsetattr(in_, TCSAFLUSH, &saved_);
      moded_ = false;
    }
    if (handlers_) {
      for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i) {
        sigaction(kEndSignals[i], &previous_[i], nullptr);
      }
      handlers_ = false;
    }
    // Cleared after the old handlers are back and before the pipe closes, so OnEndSignal never
    // writes to a closed or reused descriptor.
    signalWakeFd = -1;
    for (int& fd : wake_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  int wakeFd() const { return wake_[0]; }

 private:
  int in_;
  int out_;
  termios saved_{};
  struct sigaction previous_[sizeof kEndSignals / sizeof kEndSignals[0]]{};
  int wake_[2] = {-1, -1};
  bool handlers_ = false;
  bool moded_ = false;
};

// Reads the next key. Returns false on end of input, a read error or a
// signal (then `signo` is set).
class KeyReader {
 public:
  KeyReader(int inFd, int wakeFd) : in_(inFd), wake_(wakeFd) {}

  bool Next(Key& key, int& signo) {
    for (;;) {
      // One read can deliver several keys; those already buffered are handed out before polling
      // again.
      if (!buffer_.empty()) {
        size_t used = 0;
        const bool complete = Parse(key, used);
        if (complete || waitedForMore_) {
          // Nothing completed the sequence in time, so the ESC byte alone becomes Escape and
          // whatever follows it stays buffered.
          if (!complete) {
            key = Key::kEscape;
            used = 1;
          }
          buffer_.erase(0, used);
          waitedForMore_ = false;
          if (key != Key::kNone) return true;
          continue;
        }
      }
      // Waits without limit for a new key, but only briefly once an unfinished sequence is
      // buffered.
      const int timeout = buffer_.empty() ? -1 : kEscapeWaitMs;
      pollfd fds[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = poll(fds, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Checked before the input, so a signal wins over keys waiting at the same moment.
      if (fds[1].revents & POLLIN) {
        unsigned char byte = 0;
        if (read(wake_, &byte, 1) == 1) signo = byte;
        return false;
      }
      if (ready == 0) {
        waitedForMore_ = true;
        continue;
      }
      char chunk[64];
      const ssize_t n = read(in_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  // True when the buffer starts with a whole key; `used` is its length.
  bool Parse(Key& key, size_t& used) {
    const unsigned char c = static_cast<unsigned char>(buffer_[0]);
    used = 1;
    key = Key::kNone;
    if (c != 0x1b) {
      if (c == '\t')
        key = Key::kTab;
      else if (c == '\r' || c == '\n')
        key = Key::kEnter;
      else if (c == ' ')
        key = Key::kSpace;
      return true;
    }
    if (buffer_.size() < 2) return false;
    // ESC before any other byte is Escape at once; that byte stays in the buffer as a key of its
    // own.
    if (buffer_[1] != '[' && buffer_[1] != 'O') {
      key = Key::kEscape;
      return true;
    }
    // Parameters run up to a final byte in 0x40..0x7e. For ESC [ 4 ~ the loop stops at end = 3, so
    // used = 4 and params = "4", which is End.
    size_t end = 2;
    while (end < buffer_.size() && !(buffer_[end] >= 0x40 && buffer_[end] <= 0x7e)) {
      ++end;
    }
    if (end >= buffer_.size()) return false;
    used = end + 1;
    const std::string params = buffer_.substr(2, end - 2);
    switch (buffer_[end]) {
      case 'A':
        key = Key::kUp;
        break;
      case 'B':
        key = Key::kDown;
        break;
      case 'C':
        key = Key::kRight;
        break;
      case 'D':
        key = Key::kLeft;
        break;
      case 'Z':
        key = Key::kBackTab;
        break;
      case 'H':
        key = Key::kHome;
        break;
      case 'F':
        key = Key::kEnd;
        break;
      case '~':
        if (params == "1" || params == "7")
          key = Key::kHome;
        else if (params == "4" || params == "8")
          key = Key::kEnd;
        break;
      // An unknown sequence is still consumed whole as kNone, so its bytes are not mistaken for
      // separate keys.
      default:
        break;
    }
    return true;
  }

  int in_;
  int wake_;
  std::string buffer_;
  bool waitedForMore_ = false;
};

}  // namespace

int RunSetupForm(SettingsStore& store, int inFd, int outFd) {
  if (!isatty(inFd)) return -1;
  Form form{store, store.Load(), {}, kOk};
  // May also reset an out-of-range probe flag in the working copy, so it comes before
  // EnableProfileButtons reads that flag.
  WriteControls(form.working, form.controls);

  TerminalSession session(inFd, outFd);
  if (!session.Enter()) return -1;
  // Shown: the profile buttons now follow the probe flag.
  EnableProfileButtons(form.working, form.controls);

  KeyReader keys(inFd, session.wakeFd());
  int signo = 0;
  Outcome outcome = Outcome::kStay;
  while (outcome == Outcome::kStay) {
    if (!WriteAll(outFd, Render(form))) break;
    Key key = Key::kNone;
    if (!keys.Next(key, signo)) break;
    outcome = HandleKey(form, key);
  }
  // Must precede raise(): it brings back the earlier signal actions, and the default one would end
  // the process with the terminal still in form mode.
  session.Leave();
  if (signo != 0) raise(signo);
  return outcome == Outcome::kOk ? 1 : 2;
}

int RunSetupDialog(SettingsStore& store) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fputs("setup needs a terminal: standard input and output must be a terminal\n", stderr);
    return -1;
  }
  return RunSetupForm(store, STDIN_FILENO, STDOUT_FILENO);
}
