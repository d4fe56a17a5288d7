// netsh.exe for the installer's tests: Wine's own netsh does nothing and says
// so to no one. This one appends its command line to C:\netsh.log, a line a
// call, and answers with HALVORIN_NETSH_EXIT (0 when unset), as a firewall
// that refuses a rule would.
#include <windows.h>

#include <cstdlib>
#include <string>

int main() {
  const std::wstring line = std::wstring(GetCommandLineW()) + L"\r\n";
  HANDLE log = CreateFileW(L"C:\\netsh.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return 90;
  const int n = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), utf8.data(), n,
                      nullptr, nullptr);
  DWORD written = 0;
  WriteFile(log, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  CloseHandle(log);
  const char* code = std::getenv("HALVORIN_NETSH_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
