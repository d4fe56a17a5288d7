/*
 * Stores each setting as a small text file in one directory and reads it back through FileValues,
 * which serves the shared value routines as their SettingValues. A save makes the directory, has
 * OpenForWriting create the first temporary file as a test that writing is possible, lets the
 * shared routine write the values, and ends with Flush. OpenForWriting has to come before the
 * values are written, because the first Write takes over the file it left pending.
 */
#include "settings/file_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "settings/directories_posix.h"
#include "settings/setting_values.h"

namespace {

constexpr mode_t kValueMode = 0644;

class FileValues : public SettingValues {
 public:
  // Keeps only a reference to `root`, so the string must outlive this object; the callers pass
  // their own root_ member.
  explicit FileValues(const std::string& root) : root_(root) {}
  // Removes the temporary file if no Write ever took it over.
  ~FileValues() override { Discard(pendingFd_, pendingPath_); }

  // On success `buffer` holds `length` bytes with no terminating zero added, so it needs room for
  // kSettingValueMax bytes. On failure neither output is touched.
  bool Read(const char* name, char* buffer, size_t& length) override {
    // Non-blocking, so that a FIFO put in place of a value cannot stall a reader.
    const int fd = open(PathOf(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // One byte more than a value may hold tells a value that is too long.
    char data[kSettingValueMax + 1];
    size_t total = 0;
    while (ok && total < sizeof data) {
      const ssize_t n = read(fd, data + total, sizeof data - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    close(fd);
    if (!ok || total > kSettingValueMax) return false;
    std::memcpy(buffer, data, total);
    length = total;
    return true;
  }

  void Write(const char* name, const std::string& text) override {
    std::string temp;
    int fd = -1;
    if (pendingFd_ >= 0) {
      // Clearing pendingFd_ hands ownership to this call; otherwise the destructor would close the
      // descriptor a second time.
      fd = std::exchange(pendingFd_, -1);
      temp = std::move(pendingPath_);
    } else {
      fd = CreateTemp(name, temp);
    }
    if (fd < 0) return;
    // mkostemp creates the file with mode 0600, hence the fchmod. The text is synced before the
    // rename, so that a crash cannot leave the value's name on a file whose data never reached the
    // disk.
    bool ok = fchmod(fd, kValueMode) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    // close() stands first so that it runs even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    // rename() replaces a symbolic link itself, never the file it points to.
    if (!ok || rename(temp.c_str(), PathOf(name).c_str()) != 0) unlink(temp.c_str());
  }

  // Whether the directory takes new files: the first value's temporary file
  // is made here and kept for its write.
  bool OpenForWriting(const char* firstName) {
    pendingFd_ = CreateTemp(firstName, pendingPath_);
    return pendingFd_ >= 0;
  }

  // The renames are entries in the directory, so the directory itself is synced to make them last.
  void Flush() {
    const int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    fsync(dir);
    close(dir);
  }

 private:
  std::string PathOf(const char* name) const { return root_ + "/" + name; }

  // The temporary file lies in the same directory as the value because rename() cannot cross file
  // systems. mkostemp fills in the X's within `path`, which then names the real file.
  int CreateTemp(const char* name, std::string& path) const {
    path = root_ + "/." + name + ".XXXXXX";
    return mkostemp(&path[0], O_CLOEXEC);
  }

  static bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  static void Discard(int fd, const std::string& path) {
    if (fd < 0) return;
    close(fd);
    unlink(path.c_str());
  }

  const std::string& root_;
  int pendingFd_ = -1;
  std::string pendingPath_;
};

}  // namespace

FileSettingsStore::FileSettingsStore(std::string root) : root_(std::move(root)) {}

DriverSettings FileSettingsStore::Load() {
  if (root_.empty()) return DriverSettings{};
  MakeSettingsDirectories(root_);
  FileValues values(root_);
  return ReadSettingValues(values);
}

bool FileSettingsStore::Save(const DriverSettings& settings) {
  if (root_.empty() || !MakeSettingsDirectories(root_)) return false;
  FileValues values(root_);
  if (!values.OpenForWriting(kSettingNames[0])) return false;
  WriteSettingValues(values, settings);
  values.Flush();
  return true;
}

BacklashSettings FileSettingsStore::LoadBacklash() {
  if (root_.empty()) return BacklashSettings{};
  MakeSettingsDirectories(root_);
  FileValues values(root_);
  return ReadBacklashValues(values);
}

bool FileSettingsStore::SaveBacklash(const BacklashSettings& backlash) {
  if (root_.empty() || !MakeSettingsDirectories(root_)) return false;
  FileValues values(root_);
  if (!values.OpenForWriting(kBacklashNames[0])) return false;
  WriteBacklashValues(values, backlash);
  values.Flush();
  return true;
}

bool MakeSettingsDirectories(const std::string& path) {
  // The search starts at 1 to pass over a leading slash: "/a/b/c" makes "/a" and "/a/b" here, and
  // the last part below.
  for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
    const std::string parent = path.substr(0, end);
    if (mkdir(parent.c_str(), kSettingsDirectoryMode) != 0 && errno != EEXIST) break;
  }
  mkdir(path.c_str(), kSettingsDirectoryMode);
  struct stat st;
  // This check alone decides the result, so a directory that already existed counts as success.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
