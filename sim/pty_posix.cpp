/*
 * Creates the pseudo-terminal pair and maintains the symbolic link that leads to it. OpenPty works
 * on local descriptors and fills the Pty only after the last step has succeeded, so a failure
 * leaves it closed. PlaceLink and RemoveLink look at what is at the path before they change it.
 */
#include "sim/pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {
namespace {

// Reads errno, so call it before a close or unlink that could overwrite the value.
std::string Failure(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool OpenPty(Pty* pty, std::string* error) {
  // A pair still held is closed first, so the fields must be -1 or descriptors that this Pty owns.
  ClosePty(pty);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    *error = Failure("posix_openpt");
    return false;
  }
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    *error = Failure("pseudo-terminal setup");
    close(master);
    return false;
  }
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    *error = Failure("open slave");
    close(master);
    return false;
  }
  struct termios tio;
  if (tcgetattr(slave, &tio) != 0) {
    *error = Failure("tcgetattr");
    close(slave);
    close(master);
    return false;
  }
  cfmakeraw(&tio);
  // CLOCAL makes the terminal ignore modem control lines, which a pseudo-terminal does not have.
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B19200);
  cfsetospeed(&tio, B19200);
  if (tcsetattr(slave, TCSANOW, &tio) != 0) {
    *error = Failure("tcsetattr");
    close(slave);
    close(master);
    return false;
  }
  // The simulator reads the master until nothing is left; on a blocking descriptor that last read
  // would stall its thread.
  const int flags = fcntl(master, F_GETFL);
  if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = Failure("fcntl");
    close(slave);
    close(master);
    return false;
  }
  pty->master = master;
  pty->slave = slave;
  pty->path = name;
  return true;
}

void ClosePty(Pty* pty) {
  if (pty->slave >= 0) close(pty->slave);
  if (pty->master >= 0) close(pty->master);
  pty->slave = -1;
  pty->master = -1;
  pty->path.clear();
}

bool PlaceLink(const std::string& link, const std::string& target, std::string* error) {
  struct stat st;
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    *error = link + " exists and is not a symbolic link; not replacing it";
    return false;
  }
  // A fresh link renamed over the old one: a reader never finds the path
  // missing.
  const std::string temporary = link + ".sim-" + std::to_string(getpid());
  // A leftover with the same process number would make symlink fail. Usually there is none, so the
  // result is ignored.
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0) {
    *error = Failure(("symlink " + link).c_str());
    return false;
  }
  if (rename(temporary.c_str(), link.c_str()) != 0) {
    *error = Failure(("rename to " + link).c_str());
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

void RemoveLink(const std::string& link, const std::string& target) {
  char buffer[4096];
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
  // readlink adds no terminator and cuts long targets silently, so a result that fills the buffer
  // is treated as no match.
  if (n > 0 && static_cast<size_t>(n) < sizeof buffer &&
      std::string(buffer, static_cast<size_t>(n)) == target) {
    unlink(link.c_str());
  }
}

}  // namespace sim
