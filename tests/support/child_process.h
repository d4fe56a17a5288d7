// A child process with its standard output and error on pipes, for the
// tests that drive an executable.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

class Child {
 public:
  using Clock = std::chrono::steady_clock;

  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    start_ = Clock::now();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with the test or benchmark that started it, even one killed: an
      // orphaned server would hold its terminals and ports for the next run.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      dup2(outPipe[1], STDOUT_FILENO);
      dup2(errPipe[1], STDERR_FILENO);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    fds_[0] = outPipe[0];
    fds_[1] = errPipe[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return text_[0]; }
  const std::string& err() const { return text_[1]; }
  // Seconds from the start to the reaping, once Finish has run.
  double seconds() const { return seconds_; }

  // Reads until standard output holds `text`; false at the time-out or its end.
  bool WaitForOutput(const std::string& text, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text_[0].find(text) == std::string::npos) {
      if (!Pump(deadline)) return false;
    }
    return true;
  }

  // Reads both streams to their end and reaps the child: its exit status, or
  // -1 when it had to be killed after `timeoutMs` or died of a signal.
  int Finish(int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Pump(deadline)) {
    }
    if (fds_[0] >= 0 || fds_[1] >= 0) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool Pump(Clock::time_point deadline) {
    pollfd fds[2];
    int index[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] >= 0) {
        index[n] = i;
        fds[n++] = {fds_[i], POLLIN, 0};
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (n == 0 || left <= 0 || poll(fds, n, static_cast<int>(left)) <= 0) return false;
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[k].fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(fds[k].fd);
        fds_[index[k]] = -1;
      } else {
        text_[index[k]].append(buffer, static_cast<size_t>(got));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  std::string text_[2];
  bool reaped_ = false;
  Clock::time_point start_;
  double seconds_ = 0;
};

}  // namespace test_support
