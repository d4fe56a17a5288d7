#include "settings/focuser_sets.h"
#include "settings/focuser_sets_shared.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "settings/directories_posix.h"

namespace focuser_sets {

namespace {

using shared::Failure;
using shared::kNumberMax;
using shared::NamedSet;
using shared::NumberOf;
using shared::Quoted;
constexpr mode_t kValueMode = 0644;
// A Name file longer than this is not a name.
constexpr size_t kNameFileMax = 4 * kNameMax + 2;

std::string SetsDirectory(const std::string& top) {
  return top + "/focusers";
}

std::string RootOf(const std::string& top, int number) {
  return number == 0 ? top : SetsDirectory(top) + "/" + std::to_string(number);
}

// Reads a small regular file without following a link or blocking on a FIFO.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t max) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string text;
  char buffer[512];
  while (ok && text.size() <= max) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok || text.size() > max) return std::nullopt;
  return text;
}

// A temporary file renamed over the old one: a reader sees the old text or the new.
bool WriteAtomically(const std::string& dir, const std::string& name, const std::string& text) {
  std::string temp = dir + "/." + name + ".XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, kValueMode) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), (dir + "/" + name).c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

// The name stored in `root`, if it is a usable one; a final newline (as an
// editor leaves it) is not part of it.
std::optional<std::string> StoredName(const std::string& root) {
  std::optional<std::string> text = ReadSmallFile(root + "/Name", kNameFileMax);
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (!text->empty() && text->back() == '\r') text->pop_back();
  if (!NameProblem(*text).empty()) return std::nullopt;
  return text;
}

// The numbered directories below D/focusers, links not counted (a link would
// lead the set, and its removal, out of D). `highestEntry` takes the highest number
// whatever the entry is, for numbering.
std::vector<int> Numbers(const std::string& top, int* highestEntry) {
  std::vector<int> numbers;
  if (highestEntry) *highestEntry = 0;
  const std::string dir = SetsDirectory(top);
  DIR* d = opendir(dir.c_str());
  if (!d) return numbers;
  while (const dirent* e = readdir(d)) {
    const std::optional<int> n = NumberOf(e->d_name);
    if (!n) continue;
    if (highestEntry) *highestEntry = std::max(*highestEntry, *n);
    struct stat st;
    if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      numbers.push_back(*n);
    }
  }
  closedir(d);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

FocuserSet SetOf(const std::string& top, int number) {
  const std::string root = RootOf(top, number);
  return NamedSet(number, root, StoredName(root));
}

// Holds D/focusers/.lock while sets are added, renamed or removed, so that two
// processes (the tool, a driver naming its set on first start) cannot hand out
// one number or one name twice.
class SetsLock {
 public:
  explicit SetsLock(const std::string& top) {
    if (!MakeSettingsDirectories(SetsDirectory(top))) return;
    fd_ = open((SetsDirectory(top) + "/.lock").c_str(),
               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, kValueMode);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~SetsLock() {
    if (fd_ >= 0) close(fd_);
  }
  SetsLock(const SetsLock&) = delete;
  SetsLock& operator=(const SetsLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Empties and removes the directory `name` below the open directory `parent`,
// never following a link: a link inside is removed as a link.
bool RemoveTree(int parent, const char* name) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  bool ok = true;
  std::vector<std::string> entries;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      entries.push_back(e->d_name);
    }
  }
  for (const std::string& entry : entries) {
    struct stat st;
    if (fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      ok = RemoveTree(fd, entry.c_str()) && ok;
    } else if (unlinkat(fd, entry.c_str(), 0) != 0) {
      ok = false;
    }
  }
  closedir(d);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

std::vector<FocuserSet> List(const std::string& top) {
  std::vector<FocuserSet> sets = {SetOf(top, 0)};
  for (int n : Numbers(top, nullptr)) sets.push_back(SetOf(top, n));
  return sets;
}

Outcome Add(const std::string& top, const std::string& name) {
  const std::string problem = NameProblem(name);
  if (!problem.empty()) return Failure(problem);
  if (top.empty()) return Failure("there is no settings directory");
  SetsLock lock(top);
  if (!lock.held()) return Failure("cannot write in " + SetsDirectory(top));
  if (const std::optional<FocuserSet> same = FindByName(top, name)) {
    return Failure("there is already a focuser named " + Quoted(same->name));
  }
  // One past the highest number ever given out, and past any entry there now
  // (the file may have been lost or edited).
  int highest = 0;
  Numbers(top, &highest);
  int next = highest + 1;
  const std::string dir = SetsDirectory(top);
  if (const std::optional<std::string> text = ReadSmallFile(dir + "/next", 32)) {
    const int stored = std::atoi(text->c_str());
    if (stored > next && stored <= kNumberMax) next = stored;
  }
  for (; next <= kNumberMax; ++next) {
    if (mkdir(RootOf(top, next).c_str(), kSettingsDirectoryMode) == 0) break;
    if (errno != EEXIST) return Failure("cannot create " + RootOf(top, next));
  }
  if (next > kNumberMax) return Failure("no focuser number is left");
  Outcome o;
  o.set.number = next;
  o.set.name = name;
  o.set.root = RootOf(top, next);
  if (!WriteAtomically(o.set.root, "Name", name) ||
      !WriteAtomically(dir, "next", std::to_string(next + 1) + "\n")) {
    const int parent = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
      RemoveTree(parent, std::to_string(next).c_str());
      close(parent);
    }
    return Failure("cannot write in " + o.set.root);
  }
  o.ok = true;
  return o;
}

Outcome Rename(const std::string& top, const std::string& oldName, const std::string& newName) {
  const std::string problem = NameProblem(newName);
  if (!problem.empty()) return Failure(problem);
  SetsLock lock(top);
  if (!lock.held()) return Failure("cannot write in " + SetsDirectory(top));
  const std::optional<FocuserSet> set = FindByName(top, oldName);
  if (!set) return Failure("there is no focuser named " + Quoted(oldName));
  const std::optional<FocuserSet> same = FindByName(top, newName);
  if (same && same->number != set->number) {
    return Failure("there is already a focuser named " + Quoted(same->name));
  }
  if (!MakeSettingsDirectories(set->root) || !WriteAtomically(set->root, "Name", newName)) {
    return Failure("cannot write in " + set->root);
  }
  Outcome o;
  o.ok = true;
  o.set = *set;
  o.set.name = newName;
  return o;
}

Outcome Remove(const std::string& top, const std::string& name) {
  SetsLock lock(top);
  if (!lock.held()) return Failure("cannot write in " + SetsDirectory(top));
  const std::optional<FocuserSet> set = FindByName(top, name);
  if (!set) return Failure("there is no focuser named " + Quoted(name));
  if (set->number == 0) {
    return Failure("the first focuser (" + Quoted(set->name) +
                   ") cannot be removed; it can be renamed");
  }
  const std::string dir = SetsDirectory(top);
  const int parent = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent < 0) return Failure("cannot open " + dir);
  // Out of the numbered names in one step, so that no reader finds half a set;
  // the number stays given out.
  const std::string number = std::to_string(set->number);
  std::string doomed;
  for (int attempt = 0; attempt < 100 && doomed.empty(); ++attempt) {
    const std::string candidate =
        ".removing-" + number + "-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    if (renameat(parent, number.c_str(), parent, candidate.c_str()) == 0)
      doomed = candidate;
    else if (errno != EEXIST && errno != ENOTEMPTY)
      break;
  }
  if (doomed.empty()) {
    close(parent);
    return Failure("cannot remove " + set->root + ": " + std::strerror(errno));
  }
  const bool removed = RemoveTree(parent, doomed.c_str());
  close(parent);
  if (!removed) return Failure("could not remove all of " + dir + "/" + doomed);
  Outcome o;
  o.ok = true;
  o.set = *set;
  return o;
}

}  // namespace focuser_sets
