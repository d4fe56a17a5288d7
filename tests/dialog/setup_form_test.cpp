/*
 * Drives the setup form through a pseudo-terminal, as a user at a keyboard would. A reader thread
 * gathers the form's output in one buffer, while the test types into the master side, waits for a
 * complete frame with the expected content, and then checks the result and the store. FormRun runs
 * the form in a thread of the test process. The SetupDialog tests fork a child instead, because
 * they need a controlling terminal, a signal that ends the process, or replaced standard
 * descriptors.
 */
#include "settings/dialog/setup_form.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/dialog/setup_dialog.h"
#include "tests/dialog/fake_store.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTab = "\t";
constexpr const char* kDown = "\x1b[B";
constexpr const char* kUp = "\x1b[A";
constexpr const char* kBackTab = "\x1b[Z";
constexpr const char* kEnter = "\r";
// This byte also begins the arrow and back-tab sequences, so the form has to tell a lone Escape
// from the start of a longer key.
constexpr const char* kEscape = "\x1b";
// Reverse video and dim are looked for directly in front of a label. That works only on raw
// frames, since Plain removes them.
constexpr const char* kReverse = "\x1b[7m";
constexpr const char* kDim = "\x1b[2m";

// The text of the last frame the form drew, without escape sequences.
std::string Plain(const std::string& frame) {
  std::string out;
  for (size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] == '\x1b' && i + 1 < frame.size() && frame[i + 1] == '[') {
      // Stops on the final byte of the sequence, which the loop's own ++i then passes. For
      // "\x1b[7mOK", i moves from 0 to 2, stops at the 'm' at 3, and "OK" is what remains.
      i += 2;
      while (i < frame.size() && !(frame[i] >= 0x40 && frame[i] <= 0x7e)) ++i;
      continue;
    }
    if (frame[i] != '\r') out += frame[i];
  }
  return out;
}

// Every frame ends with the line that names Esc; the terminal may hand a
// frame over in several reads, so a frame counts as drawn once that line has
// ended. Returns the end of each frame drawn in full, in order.
std::vector<size_t> FrameEnds(const std::string& screen) {
  std::vector<size_t> ends;
  for (size_t at = screen.find("Esc: Cancel"); at != std::string::npos;
       at = screen.find("Esc: Cancel", at + 1)) {
    const size_t line = screen.find('\n', at);
    if (line == std::string::npos) break;
    ends.push_back(line + 1);
  }
  return ends;
}

// The last frame drawn in full (raw), or "" before the first.
std::string LastFrame(const std::string& screen) {
  const std::vector<size_t> ends = FrameEnds(screen);
  if (ends.empty()) return std::string();
  const size_t at = screen.rfind("\x1b[2J", ends.back());
  return at == std::string::npos ? std::string() : screen.substr(at, ends.back() - at);
}

// A pseudo-terminal whose master side the test reads and types into.
class Pty {
 public:
  Pty() {
    // 30 rows by 90 columns, fixed so that the layout does not depend on the terminal the tests
    // are run from.
    winsize size{30, 90, 0, 0};
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
    }
    // Closes the descriptors on exec only. A child made by fork alone keeps them, and
    // StartDialogChild depends on that.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
  }
  ~Pty() {
    // The reader polls master_, so it must be joined before the descriptor is closed; otherwise it
    // could go on with a closed or reused number.
    StopReading();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  // Call this once per Pty: assigning to reader_ while it is still joinable would terminate the
  // process. FormRun makes the call itself; tests that fork make it after the fork.
  void StartReading() {
    reader_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        pollfd p{master_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ while the form is silent. An interrupted poll
        // leaves revents at 0 and simply goes round again.
        if (poll(&p, 1, 50) < 0 && errno != EINTR) return;
        if (stop_) return;
        // A hang-up also goes on to read, which delivers what is left and then ends the thread by
        // failing or returning 0.
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          return;
        }
        // Locked only after the read, so a quiet terminal never keeps a waiting test from the
        // buffer.
        std::lock_guard<std::mutex> lock(mutex_);
        screen_.append(chunk, static_cast<size_t>(n));
        changed_.notify_all();
      }
    });
  }
  void StopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  void Type(const std::string& keys) {
    // A failed or short write leaves only this function; the calling test carries on with the
    // failure recorded.
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Waits until the last frame satisfies `ok`; returns that frame (raw).
  std::string WaitForFrame(const std::function<bool(const std::string&)>& ok, const char* what) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested at once and then after each chunk, with the mutex held; the wait
    // itself releases it for the reader. A frame already on the screen can satisfy it, so a caller
    // that needs a newer frame must ask for something the present one lacks or count frames.
    const bool seen = changed_.wait_for(lock, 5s, [&] { return ok(LastFrame(screen_)); });
    const std::string frame = LastFrame(screen_);
    EXPECT_TRUE(seen) << "waited for " << what << "; the screen shows:\n" << Plain(frame);
    return frame;
  }
  std::string WaitForText(const std::string& text) {
    // The search ignores styling, but the frame returned is raw, so callers can still check for
    // dim or reverse video.
    return WaitForFrame(
        [&](const std::string& f) { return Plain(f).find(text) != std::string::npos; },
        text.c_str());
  }
  // Frames drawn in full so far.
  size_t Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountFrames();
  }
  // Waits until `count` frames have been drawn.
  void WaitForFrameCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool seen = changed_.wait_for(lock, 5s, [&] { return CountFrames() >= count; });
    EXPECT_TRUE(seen) << "waited for frame " << count << "; " << CountFrames() << " drawn";
  }
  // The last frame drawn in full (raw).
  std::string Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return LastFrame(screen_);
  }
  // True once `bytes` has arrived anywhere in the output.
  bool WaitForBytes(const std::string& bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return screen_.find(bytes) != std::string::npos; });
  }

  int master() const { return master_; }
  int slave() const { return slave_; }

 private:
  // Expects the caller to hold mutex_. Locking here would lock it twice from one thread, which
  // std::mutex does not allow.
  size_t CountFrames() const { return FrameEnds(screen_).size(); }

  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  // Atomic because the reader tests it without taking mutex_.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Everything received so far, guarded by mutex_ and never trimmed, so frame counts only grow.
  std::string screen_;
};

bool SameMode(const termios& a, const termios& b) {
  // Compared field by field, because a memcmp of the whole struct could also compare padding.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Runs the form on the pseudo-terminal's slave side in a thread of this
// process.
class FormRun {
 public:
  // The form's thread uses both arguments by reference, so they must outlive this object. Tests
  // declare it after them, which makes it the first to be destroyed.
  FormRun(Pty& pty, FakeSettingsStore& store) : pty_(pty) {
    // Must come before the form starts, since this is the mode that Result() expects to find again
    // at the end.
    tcgetattr(pty.slave(), &before_);
    pty.StartReading();
    result_ = std::async(std::launch::async,
                         [&pty, &store] { return RunSetupForm(store, pty.slave(), pty.slave()); });
  }
  // A form a failed test left open is cancelled, so that the test ends.
  ~FormRun() {
    // The future is no longer valid once Result() has taken the value, so a finished form gets no
    // key. For one still running, the destructor of a std::async future blocks until the thread
    // ends, and without Escape the test would hang.
    if (result_.valid() && result_.wait_for(0s) != std::future_status::ready) {
      pty_.Type(kEscape);
    }
  }
  // The form's result once it has ended; -99 if it is still running.
  int Result() {
    if (result_.wait_for(5s) != std::future_status::ready) return -99;
    // get() empties the future, so Result() can deliver the form's value only once.
    const int r = result_.get();
    termios after{};
    tcgetattr(pty_.slave(), &after);
    EXPECT_TRUE(SameMode(before_, after)) << "terminal mode restored at the end";
    return r;
  }
  // Waits up to 200 ms, which gives a form that is wrongly closing time to finish before it is
  // reported as open.
  bool StillOpen() { return result_.wait_for(200ms) == std::future_status::timeout; }

 private:
  Pty& pty_;
  termios before_{};
  std::future<int> result_;
};

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(SetupForm, ShowsTheStoredSettingsAndOkWritesThemBack) {
  struct Case {
    DriverSettings stored;
    std::vector<std::string> shown;
    DriverSettings saved;
  };
  // Port names are padded to five characters, hence "< COM1  >" but "< COM32 >". In the second
  // case 40 is shown as COM32 and saved as index 31, and probe 5 is shown unchecked and saved as
  // 0.
  const Case cases[] = {
      {{31, 1, 1, 1},
       {"< COM32 >", "(*) Dorir RIV-A3", "[x] Probe Attached", "(*) Profile B"},
       {31, 1, 1, 1}},
      {{40, 5, 7, 0},
       {"< COM32 >", "( ) Dorir DOV-A", "(*) Dorir RIV-A3", "[ ] Probe Attached", "(*) Profile A"},
       {31, 0, 1, 0}},
      {{0, 2, 0, 0}, {"< COM1  >", "(*) Dorir DOV-A", "[x] Probe Attached"}, {0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    // A new terminal for each case, so the wait below cannot be met by a frame of the case before.
    Pty pty;
    FakeSettingsStore store(c.stored);
    FormRun run(pty, store);
    const std::string frame = pty.WaitForText("Setup Dorir DOV-A Focuser");
    for (const std::string& text : c.shown) {
      EXPECT_TRUE(Contains(Plain(frame), text))
          << "expected \"" << text << "\" for stored " << c.stored << "; screen:\n"
          << Plain(frame);
    }
    // The focus starts on OK, so Enter needs no Tab before it.
    pty.Type(kEnter);
    EXPECT_EQ(run.Result(), 1) << "Enter presses OK";
    // Read after Result(), when the form's thread has finished with the store.
    ASSERT_EQ(store.saved().size(), 1u);
    EXPECT_EQ(store.saved()[0], c.saved) << "OK writes what the form showed";
  }
}

TEST(SetupForm, KeyboardChangesEveryChoice) {
  Pty pty;
  FakeSettingsStore store({0, 0, 0, 0});
  FormRun run(pty, store);
  pty.WaitForText("COM Port");
  // OK, Cancel, port: two entries down; model: down; probe: check; profile: down.
  pty.Type(std::string(kTab) + kTab + kDown + kDown + kTab + kDown + kTab + " " + kTab + kDown);
  // Profile B is selected by the last key, so a frame that shows it shows the earlier choices too.
  // The space had to come before the last Tab, because a disabled profile group would be skipped.
  const std::string frame = pty.WaitForText("(*) Profile B");
  EXPECT_TRUE(Contains(Plain(frame), "< COM3  >")) << Plain(frame);
  EXPECT_TRUE(Contains(Plain(frame), "(*) Dorir RIV-A3")) << Plain(frame);
  EXPECT_TRUE(Contains(Plain(frame), "[x] Probe Attached")) << Plain(frame);
  pty.Type(kEnter);
  EXPECT_EQ(run.Result(), 1);
  ASSERT_EQ(store.saved().size(), 1u);
  // Two steps down from index 0 give 2, shown as COM3; the other three fields each go from 0 to 1.
  EXPECT_EQ(store.saved()[0], (DriverSettings{2, 1, 1, 1}));
}

TEST(SetupForm, ProfileButtonsFollowTheProbeCheckBox) {
  Pty pty;
  FakeSettingsStore store({0, 0, 0, 1});
  FormRun run(pty, store);
  std::string frame = pty.WaitForText("Profile B");
  EXPECT_TRUE(Contains(frame, std::string(kDim) + "(*) Profile B"))
      << "profile buttons drawn disabled with Probe 0";

  // To the probe box (OK, Cancel, port, model, probe); Tab then skips the
  // disabled profile group and wraps to OK.
  pty.Type(std::string(kTab) + kTab + kTab + kTab + kTab);
  frame = pty.WaitForFrame(
      [](const std::string& f) { return Contains(f, std::string(kReverse) + "[   OK   ]"); },
      "focus back on OK");

  // Going back from OK wraps to the end of the order and passes over the disabled profile group,
  // so the space lands on the probe box.
  pty.Type(std::string(kBackTab) + " ");
  frame = pty.WaitForText("[x] Probe Attached");
  EXPECT_FALSE(Contains(frame, kDim)) << "checking the probe enables both profile buttons";
  pty.Type(" ");
  frame = pty.WaitForText("[ ] Probe Attached");
  EXPECT_TRUE(Contains(frame, std::string(kDim) + "( ) Profile A") &&
              Contains(frame, std::string(kDim) + "(*) Profile B"))
      << "unchecking disables both and keeps Profile B selected";
  pty.Type(kEnter);
  EXPECT_EQ(run.Result(), 1);
  ASSERT_EQ(store.saved().size(), 1u);
  EXPECT_EQ(store.saved()[0], (DriverSettings{0, 0, 0, 1})) << "the kept profile is saved";
}

TEST(SetupForm, CancelWritesNothing) {
  // Escape cancels directly; the other two entries move from OK to Cancel and press it with Enter
  // or space.
  const std::string ways[] = {kEscape, std::string(kTab) + kEnter, std::string(kTab) + " "};
  for (const std::string& keys : ways) {
    Pty pty;
    FakeSettingsStore store({3, 1, 1, 0});
    FormRun run(pty, store);
    pty.WaitForText("COM Port");
    pty.Type(std::string(kDown) + kUp);  // focus moves, nothing else
    // Down and Up have cancelled out, so the focus is on OK again and a single Tab reaches Cancel.
    pty.Type(keys);
    EXPECT_EQ(run.Result(), 2) << "keys " << ::testing::PrintToString(keys);
    // Attempts are counted even when the store refuses them, so this is stricter than finding
    // nothing saved.
    EXPECT_EQ(store.saveAttempts(), 0) << "Cancel must not write";
  }
}

TEST(SetupForm, UnwritableStoreKeepsTheFormOpenAndUnchanged) {
  Pty pty;
  FakeSettingsStore store({5, 1, 0, 1}, /*writable=*/false);
  FormRun run(pty, store);
  pty.WaitForText("COM Port");
  // OK, Cancel, port: one entry down, so the form holds a choice not yet saved.
  pty.Type(std::string(kTab) + kTab + kDown);
  const std::string before = pty.WaitForText("< COM7  >");
  // Taken before Enter is typed. Read later, the count might already include the new frame, and
  // the wait would be for one that never comes.
  const size_t frames = pty.Frames();
  pty.Type(kEnter);
  // The redraw shows that Enter has been handled; without this wait the checks below could look at
  // the form before it tried to save.
  pty.WaitForFrameCount(frames + 1);
  EXPECT_TRUE(run.StillOpen()) << "OK with an unwritable store must not end the form";
  EXPECT_EQ(Plain(pty.Last()), Plain(before))
      << "a failed save leaves the form as it was, without a message";
  EXPECT_EQ(store.saveAttempts(), 1) << "Enter tried to save once";
  EXPECT_TRUE(store.saved().empty());
  pty.Type(kEscape);
  EXPECT_EQ(run.Result(), 2) << "Escape still cancels";
}

TEST(SetupForm, RefusesWhatIsNotATerminal) {
  int fds[2];
  // Both ends are open and usable descriptors, so the refusal must come from their not being
  // terminals.
  ASSERT_EQ(pipe(fds), 0);
  FakeSettingsStore store({});
  EXPECT_EQ(RunSetupForm(store, fds[0], fds[1]), -1);
  EXPECT_EQ(store.saveAttempts(), 0);
  close(fds[0]);
  close(fds[1]);
}

// Runs RunSetupDialog in a child whose controlling terminal is the pty.
pid_t StartDialogChild(Pty& pty, DriverSettings stored) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A test run started in the background inherits Ctrl-C ignored; the
    // dialog must meet the signal as an interactive shell leaves it.
    signal(SIGINT, SIG_DFL);
    // A process can take a controlling terminal only as leader of a session that has none, so
    // setsid must precede TIOCSCTTY. The typed Ctrl-C needs this link to reach the child as a
    // signal.
    setsid();
    ioctl(pty.slave(), TIOCSCTTY, 0);
    // Only input and output move to the pseudo-terminal; standard error stays as inherited.
    dup2(pty.slave(), 0);
    dup2(pty.slave(), 1);
    FakeSettingsStore store(stored);
    const int result = RunSetupDialog(store);
    // The outcome travels in the exit status: OK gives 10 plus the saved port index, so index 6
    // gives 16, and Cancel, result 2, gives 102. _exit skips the cleanup handlers copied from the
    // test process.
    _exit(result == 1 ? 10 + store.saved().at(0).portIndex : 100 + result);
  }
  // A failed fork returns -1 here, which callers catch with ASSERT_GT.
  return pid;
}

TEST(SetupDialog, RunsOnTheControllingTerminal) {
  Pty pty;
  const pid_t pid = StartDialogChild(pty, {6, 0, 0, 0});
  ASSERT_GT(pid, 0);
  pty.StartReading();
  pty.WaitForText("< COM7  >");
  pty.Type(kEnter);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 16) << "OK with COM7 saved";
}

TEST(SetupDialog, InterruptRestoresTheTerminal) {
  Pty pty;
  termios before{};
  // Read before the fork, while the child cannot have changed anything yet.
  tcgetattr(pty.slave(), &before);
  const pid_t pid = StartDialogChild(pty, {});
  ASSERT_GT(pid, 0);
  pty.StartReading();
  pty.WaitForText("COM Port");
  termios during{};
  // The parent's slave descriptor refers to the same terminal, so it shows the mode the child has
  // set.
  tcgetattr(pty.slave(), &during);
  EXPECT_FALSE(during.c_lflag & ECHO) << "echo is off while the form runs";
  pty.Type("\x03");  // Ctrl-C
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The process must be seen to die from SIGINT itself; cleaning up and then exiting normally
  // would not pass.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
      << "Ctrl-C ends the process as SIGINT does";
  termios after{};
  // The terminal outlives the child because the parent still holds the slave side open.
  tcgetattr(pty.slave(), &after);
  EXPECT_TRUE(SameMode(before, after)) << "terminal mode restored before the process ended";
  // Leaving the alternate screen comes after the last frame, so the whole output is searched. The
  // wait is needed because the reader may not have taken in the child's last bytes when waitpid
  // returns.
  EXPECT_TRUE(pty.WaitForBytes("\x1b[?1049l")) << "the user's screen is given back";
}

TEST(SetupDialog, RefusesWithoutATerminal) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    FakeSettingsStore store({});
    const int result = RunSetupDialog(store);
    // The two conditions are folded into one exit status, as the parent cannot see the child's
    // copy of the store.
    _exit(result == -1 && store.saveAttempts() == 0 ? 0 : 1);
  }
  // While the parent held this end open, the read loop below would never reach end of file.
  close(err[1]);
  std::string message;
  char chunk[256];
  ssize_t n;
  while ((n = read(err[0], chunk, sizeof chunk)) > 0) message.append(chunk, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  // Waiting only after the pipe is drained means the child cannot be stuck writing to a full pipe.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "result -1, nothing saved";
  EXPECT_TRUE(Contains(message, "setup needs a terminal")) << "stderr: " << message;
}

}  // namespace
