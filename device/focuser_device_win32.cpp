// The device layer's platform seams on Windows: COM ports by their system
// names ("//./COM3", as the driver opens them; choosing one sets the COM
// setting, see settings/port_map_win32.cpp), their presence by polling
// (Windows tells a console program or a service nothing when an adapter comes
// back), and a clear message for a port that another program holds.
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "device/device_impl.h"
#include "device/focuser_device.h"
#include "device/link_keeper.h"
#include "device/serial_win32.h"
#include "driver/serial_port.h"
#include "settings/port_map.h"

namespace device {

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";

// Why the last open on this thread failed, for the connect that follows it.
thread_local std::string openProblem;

class NotingChannel final : public SerialChannel {
 public:
  explicit NotingChannel(std::unique_ptr<SerialChannel> inner) : inner_(std::move(inner)) {}
  bool Open(const char* name, uint32_t baud, int parity) override {
    openProblem.clear();
    SetLastError(ERROR_SUCCESS);
    if (inner_->Open(name, baud, parity)) return true;
    openProblem = PortOpenProblem(name, GetLastError());
    return false;
  }
  void Close() override { inner_->Close(); }
  bool Write(const void* buffer, uint32_t count) override { return inner_->Write(buffer, count); }
  bool Read(void* buffer, uint32_t count) override { return inner_->Read(buffer, count); }
  void Purge() override { inner_->Purge(); }

 private:
  std::unique_ptr<SerialChannel> inner_;
};

// "COM3" of "\\.\COM3", "//./COM3" or "COM3".
std::string PortName(const std::string& path) {
  if (path.size() > 4 &&
      (path.compare(0, 4, kDevicePrefix) == 0 || path.compare(0, 4, "//./") == 0))
    return path.substr(4);
  return path;
}

uint64_t Fnv1a(const wchar_t* text) {
  uint64_t hash = 1469598103934665603ull;
  for (; *text; ++text) {
    hash ^= static_cast<uint64_t>(*text);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::string PortOpenProblem(const std::string& name, unsigned long error) {
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return "";
  return PortName(name) +
         " is in use by another program (the focuser's driver in another application, or a "
         "serial terminal): disconnect the focuser there, or connect that program through this "
         "server too, and connect again";
}

ChannelFactory NotingOpenFailures(ChannelFactory inner) {
  return [inner = std::move(inner)]() -> std::unique_ptr<SerialChannel> {
    std::unique_ptr<SerialChannel> channel = inner ? inner() : nullptr;
    if (!channel) return nullptr;
    return std::unique_ptr<SerialChannel>(new (std::nothrow) NotingChannel(std::move(channel)));
  };
}

std::string PortOpenFailure(const std::string& driverMessage) {
  std::string problem;
  problem.swap(openProblem);
  return problem.empty() ? driverMessage : problem;
}

// A port the driver can open ("//./COM3", COM1 to COM32), and present now.
bool IsCharacterDevice(const std::string& path) {
  return ComPortNumber(path) != 0 && PathIdentity(path) != 0;
}

ChannelFactory SerialChannels(const std::string&) {
  return NotingOpenFailures(
      [] { return std::unique_ptr<SerialChannel>(new (std::nothrow) CSerialPort()); });
}

std::string PortPath(const std::string&, int portNumber) {
  return kDevicePrefix + std::string("COM") + std::to_string(portNumber);
}

uint64_t PortIdentity(const std::string& root, int portNumber) {
  return PathIdentity(PortPath(root, portNumber));
}

uint64_t PathIdentity(const std::string& path) {
  if (path.empty()) return 0;
  const std::string name = PortName(path);
  // Windows keeps a DOS name for every port that is there, pointing at its
  // driver's device: a replugged adapter that comes back elsewhere is a
  // different target.
  std::vector<wchar_t> target(1024, L'\0');
  const std::wstring wide(name.begin(), name.end());
  if (QueryDosDeviceW(wide.c_str(), target.data(), static_cast<DWORD>(target.size())) != 0) {
    target.back() = L'\0';
    return Fnv1a(target.data()) | 1;
  }
  // Where no DOS name is kept (Wine's ports), open the port to see it: one
  // that another handle holds is there too.
  const std::wstring device = L"\\\\.\\" + wide;
  const HANDLE h =
      CreateFileW(device.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return (Fnv1a(device.c_str()) << 1) | 1;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
    return (Fnv1a(device.c_str()) << 1) | 1;
  return 0;
}

// The COM ports the driver can open (COM1 to COM32) that Windows lists by
// their DOS names, by number, named as the driver opens them. No port is
// opened to look: another program may be opening it that moment (Wine lists
// none of its ports, so there only the focuser's own is offered).
std::vector<std::string> FindSerialDevices(const std::string&) {
  bool present[33] = {};
  std::vector<wchar_t> names(64 * 1024, L'\0');
  const DWORD n = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
  for (const wchar_t* p = names.data(); n != 0 && *p != L'\0'; p += wcslen(p) + 1) {
    const std::wstring wide(p);
    present[ComPortNumber(std::string(wide.begin(), wide.end()))] = true;
  }
  std::vector<std::string> found;
  for (int number = 1; number <= 32; ++number) {
    if (present[number]) found.push_back("//./COM" + std::to_string(number));
  }
  return found;
}

}  // namespace device
