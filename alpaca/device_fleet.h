// The focusers of one settings directory (see settings/focuser_sets.h), each
// a FocuserDevice of its own: its own settings, port map, serial line, lock
// and monitor, so a move on one never waits for another, and one whose
// serial device is missing leaves the others serving.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alpaca/focusers.h"
#include "alpaca/log.h"
#include "device/focuser_device.h"

namespace alpaca {

class DeviceFleet final : public Focusers {
 public:
  struct Options {
    std::string top;  // the settings directory; focuser 0 is this one
    LogFn log;
    std::chrono::milliseconds sampleEvery{std::chrono::minutes(1)};
    // How a focuser's device reaches its line, given its settings directory;
    // null: device::SerialChannels of it.
    std::function<::ChannelFactory(const std::string& root)> channels;
  };

  explicit DeviceFleet(Options options);
  ~DeviceFleet() override;  // disconnects every focuser

  // Every focuser of the settings directory, each with its UniqueID (made on
  // first use). False, with the reason in `error`, when focuser 0 cannot be
  // served; a further focuser that cannot is left out with a warning.
  bool Load(std::string* error);

  std::vector<std::shared_ptr<ServedFocuser>> List() const override;
  std::shared_ptr<ServedFocuser> Find(uint32_t number) const override;
  bool Changeable() const override { return true; }
  FleetChange Add(const std::string& name, const std::string& serialDevice) override;
  FleetChange Rename(uint32_t number, const std::string& name) override;
  FleetChange Remove(uint32_t number) override;

  // The focuser named `name` (any case), added when there is none yet.
  FleetChange FindOrAdd(const std::string& name);
  // Maps focuser `number`'s COM port to the serial device `path`.
  device::Result SetSerialDevice(uint32_t number, const std::string& path);

 private:
  struct Unit;
  std::shared_ptr<ServedFocuser> Serve(int number, const std::string& name, const std::string& root,
                                       std::string* error);

  const Options options_;
  // The focusers' warnings and errors, one bucket for them all: a client
  // asking for connects that fail makes one each. Shared with the devices,
  // which a request may keep a moment past the fleet.
  std::shared_ptr<RateLimitedLog> warnings_;
  mutable std::mutex mutex_;                              // the list
  std::mutex changeMutex_;                                // one add, rename or remove at a time
  std::vector<std::shared_ptr<ServedFocuser>> focusers_;  // by number
  std::map<uint32_t, std::weak_ptr<Unit>> units_;         // their devices, by number
};

}  // namespace alpaca
