// INDI client messages, as indiserver passes them to the driver on its
// standard input: any bytes through libindi's XML reader and dispatcher into
// the focuser driver. The driver's link goes to a channel that never opens,
// so no input can reach a real serial port; its property XML goes to
// /dev/null and its configuration to a HOME of its own. Between inputs the
// event loop runs briefly, so the work the device posts to it is done.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <indidevapi.h>
#include <indidriver.h>
#include <lilxml.h>

#include "driver/serial_channel.h"
#include "indi/halvorin_focuser.h"
#include "settings/file_store.h"

namespace {

class NoPort final : public SerialChannel {
 public:
  bool Open(const char*, uint32_t, int) override { return false; }
  void Close() override {}
  bool Write(const void*, uint32_t) override { return false; }
  bool Read(void*, uint32_t) override { return false; }
  void Purge() override {}
};

void Setup() {
  static bool done = [] {
    static char home[] = "/tmp/halvorin-indi-fuzz-XXXXXX";
    if (mkdtemp(home) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
    });
    setenv("HOME", home, 1);
    setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    device::Options options;
    options.channels = [] { return std::unique_ptr<SerialChannel>(new NoPort); };
    options.settingsRoot = std::string(home) + "/config/halvorin";
    // A store that keeps the backlash values too, as the driver's does.
    static FileSettingsStore store(options.settingsRoot);
    options.settings = &store;
    // Ended at exit before the store, as in the driver's own main: the
    // device's threads (a connect under way among them) use the store until
    // the driver has joined them.
    static std::unique_ptr<indi_focuser::HalvorinFocuser> driver(
        new indi_focuser::HalvorinFocuser(options));
    ISGetProperties(nullptr);
    return true;
  }();
  (void)done;
}

}  // namespace

// libindi keeps what it allocates for the device's properties until the
// process ends; that is its own, not the driver's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libindidriver.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  LilXML* parser = newLilXML();
  char message[MAXRBUF];
  for (size_t i = 0; i < size; ++i) {
    message[0] = '\0';
    XMLEle* root = readXMLEle(parser, static_cast<int>(data[i]), message);
    if (root != nullptr) {
      // libindi ends the process on a getProperties without a version or
      // with a newer one; indiserver sends its own, 1.7.
      const bool exits = std::string(tagXMLEle(root)) == "getProperties" &&
                         std::string(findXMLAttValu(root, "version")) != "1.7";
      if (!exits) dispatch(root, message);
      delXMLEle(root);
    } else if (message[0] != '\0') {
      break;  // malformed XML ends the stream, as the driver's reader does
    }
  }
  delLilXML(parser);
  static unsigned count = 0;
  if (++count % 64 == 0) {
    int never = 0;
    IEDeferLoop(1, &never);
  }
  return 0;
}
