/*
 * Appends stamped lines to a file, renames it into a numbered series when the next line would pass
 * the size limit, and prepares the folder for a service's log. A line that passes the level filter
 * takes the mutex, then opens, rotates or writes through the helpers ending in Locked, which
 * expect that mutex to be held. While the file cannot be had, lines are counted and attempts
 * spaced out; the count becomes a line of its own once writing works again.
 */
#include "alpaca/log_file_win32.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdio>
#include <utility>

namespace alpaca {

namespace {

HANDLE AsHandle(void* file) {
  return static_cast<HANDLE>(file);
}

// Asks for the length first, then converts into a string of that size. Passing the input length
// keeps a terminating null out of the result; empty text returns early because the API fails on a
// zero length.
std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// The width is fixed at 24 characters, so a note measured with one stamp and written with a later
// one takes the same room.
std::string Stamp() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03uZ", t.wYear, t.wMonth,
                t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return stamp;
}

}  // namespace

// The system allocates the text, so it is copied and then released with LocalFree. The trailing
// line break and full stop are trimmed to let the number follow: on an English system code 5 gives
// "Access is denied (error 5)". A code without a text gives just its number.
std::string Win32Message(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  const std::string number = "error " + std::to_string(code);
  return message.empty() ? number : Narrow(message) + " (" + number + ")";
}

FileLog::FileLog(Options options) : options_(std::move(options)) {}

FileLog::~FileLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

std::wstring FileLog::RotatedPath(int n) const {
  const std::wstring& path = options_.path;
  const size_t slash = path.find_last_of(L"\\/");
  const size_t dot = path.rfind(L'.');
  const std::wstring number = L"." + std::to_wstring(n);
  // A dot before the last slash belongs to a folder: for n = 2, `a.b\log` becomes `a.b\log.2`,
  // while `a.b\x.log` becomes `a.b\x.2.log`.
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) {
    return path + number;
  }
  return path.substr(0, dot) + number + path.substr(dot);
}

bool FileLog::Open(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return OpenLocked(error);
}

bool FileLog::OpenLocked(std::string* error) {
  CloseLocked();
  // Readers (an editor, a tail) may keep the file open and it still rotates;
  // a link planted in its place is opened as itself, never followed.
  HANDLE file =
      CreateFileW(options_.path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (error != nullptr) {
      *error =
          "cannot open the log file " + Narrow(options_.path) + ": " + Win32Message(GetLastError());
    }
    return false;
  }
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  file_ = file;
  // Counting starts from what the file already holds, so the limit also covers lines of an earlier
  // run.
  size_ = static_cast<uint64_t>(size.QuadPart);
  return true;
}

void FileLog::CloseLocked() {
  if (file_ != nullptr) CloseHandle(AsHandle(file_));
  file_ = nullptr;
  size_ = 0;
}

bool FileLog::RotateLocked() {
  CloseLocked();
  // Goes from the oldest down so that each name is free before it is taken: with keep = 4, .4 is
  // deleted, .3 becomes .4, .2 becomes .3, .1 becomes .2 and the current file becomes .1. Gaps in
  // the series do not matter, nor does a missing current file.
  for (int n = options_.keep; n >= 1; --n) {
    const std::wstring from = n == 1 ? options_.path : RotatedPath(n - 1);
    if (n == options_.keep) DeleteFileW(RotatedPath(n).c_str());
    if (!MoveFileExW(from.c_str(), RotatedPath(n).c_str(), MOVEFILE_REPLACE_EXISTING) && n == 1 &&
        GetLastError() != ERROR_FILE_NOT_FOUND) {
      // The current file stays as it is, full.
      OpenLocked(nullptr);
      return false;
    }
  }
  // With no older file to keep, the full one is cut.
  if (options_.keep <= 0 && !DeleteFileW(options_.path.c_str())) {
    OpenLocked(nullptr);
    return false;
  }
  return OpenLocked(nullptr);
}

bool FileLog::WriteLocked(const std::string& line) {
  DWORD written = 0;
  if (!WriteFile(AsHandle(file_), line.data(), static_cast<DWORD>(line.size()), &written,
                 nullptr)) {
    return false;
  }
  size_ += written;
  return written == line.size();
}

void FileLog::Write(LogLevel level, const std::string& text) {
  if (!Enabled(level)) return;
  static constexpr const char* kNames[] = {"debug", "info", "warning", "error"};
  std::string line = Stamp() + " " + kNames[static_cast<int>(level)] + ": ";
  // One message, one line, whatever a client put into it.
  for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += "\r\n";

  std::lock_guard<std::mutex> lock(mutex_);
  // Lines lost before go first, in the same file, by the same bound.
  const auto note = [this] {
    return dropped_ == 0
               ? std::string()
               : Stamp() + " warning: " + std::to_string(dropped_) +
                     " lines were not written: the log file could not be " + dropReason_ + "\r\n";
  };
  // An empty file takes any line, even one longer than the limit, which otherwise could never be
  // written. With a limit of 1000 and 950 bytes held, 50 more fit and 51 call for a rotation.
  const auto fits = [&](size_t bytes) { return size_ == 0 || size_ + bytes <= options_.maxBytes; };
  if (file_ == nullptr || !fits(note().size() + line.size())) {
    const auto now = std::chrono::steady_clock::now();
    // Until `nextTry_` a line that does not fit costs only a count, not another round of file
    // operations.
    if (now < nextTry_) {
      ++dropped_;
      return;
    }
    const bool ready = file_ == nullptr ? OpenLocked(nullptr) : RotateLocked();
    if (!ready || !fits(note().size() + line.size())) {
      dropReason_ = file_ == nullptr ? "opened" : "rotated";
      nextTry_ = now + options_.retryRotation;
      ++dropped_;
      return;
    }
  }
  // The count is cleared only once its note is out whole; otherwise it stays for a later line to
  // report.
  if (dropped_ > 0 && WriteLocked(note())) dropped_ = 0;
  if (!WriteLocked(line)) {
    dropReason_ = "written";
    ++dropped_;
  }
}

bool PrepareServiceLogDirectory(std::wstring* directory, std::string* error) {
  wchar_t base[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base))) {
    if (error != nullptr) *error = "no ProgramData folder";
    return false;
  }
  const std::wstring path = std::wstring(base) + L"\\Halvorin Focuser";
  // Full control for SYSTEM and Administrators, read for everyone else, and
  // nothing inherited from ProgramData, where any user may create folders.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)", SDDL_REVISION_1,
          &descriptor, nullptr)) {
    if (error != nullptr)
      *error = "cannot build the log folder's access: " + Win32Message(GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  bool ok = true;
  // A new folder gets its owner and access in the call that creates it. ERROR_ALREADY_EXISTS can
  // also mean a plain file of that name, which the attribute check below turns down.
  if (!CreateDirectoryW(path.c_str(), &attributes)) {
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) {
      if (error != nullptr) {
        *error = "cannot create the log folder " + Narrow(path) + ": " + Win32Message(code);
      }
      ok = false;
    } else {
      // The folder was there: made by anyone, perhaps a link to another one.
      // Its access is set through a handle to it itself, and only when it is
      // a plain folder.
      HANDLE folder = CreateFileW(
          path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      BY_HANDLE_FILE_INFORMATION info{};
      DWORD set = ERROR_SUCCESS;
      // The attributes are read through the open handle, so they describe the very object changed
      // below, whatever the path names by then.
      if (folder == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(folder, &info)) {
        set = GetLastError();
      } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                 (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        set = ERROR_DIRECTORY;
      } else {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        PSID owner = nullptr;
        // Both calls return pointers into `descriptor`, so it must outlive SetSecurityInfo and
        // they are not freed on their own.
        GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
        GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
        // The owner is replaced too, since an owner may rewrite the access list. The protected
        // flag keeps the parent's inheritable entries out. Errors come back as the result, not
        // through GetLastError.
        set = SetSecurityInfo(folder, SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                  PROTECTED_DACL_SECURITY_INFORMATION,
                              owner, nullptr, dacl, nullptr);
      }
      if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
      if (set != ERROR_SUCCESS) {
        if (error != nullptr) {
          *error = "cannot take the log folder " + Narrow(path) +
                   " for the service: " + Win32Message(set);
        }
        ok = false;
      }
    }
  }
  LocalFree(descriptor);
  if (ok) *directory = path;
  return ok;
}

}  // namespace alpaca
