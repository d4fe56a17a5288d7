#include "alpaca/device_fleet.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "alpaca/unique_id.h"
#include "settings/file_store.h"
#include "settings/focuser_sets.h"

namespace alpaca {
namespace {

// The settings of a focuser that a request may still hold after it was
// removed. Once retired it answers the values last read and writes nothing:
// the file store makes its directory on every read, and would bring the
// removed focuser back at the next start.
class RetiringStore final : public SettingsStore {
 public:
  explicit RetiringStore(const std::string& root) : inner_(root) {}
  DriverSettings Load() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!retired_) settings_ = inner_.Load();
    return settings_;
  }
  bool Save(const DriverSettings& settings) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !retired_ && inner_.Save(settings);
  }
  BacklashSettings LoadBacklash() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!retired_) backlash_ = inner_.LoadBacklash();
    return backlash_;
  }
  bool SaveBacklash(const BacklashSettings& backlash) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !retired_ && inner_.SaveBacklash(backlash);
  }
  // Returns once no read or write under way can still touch the directory.
  void Retire() {
    std::lock_guard<std::mutex> lock(mutex_);
    retired_ = true;
  }
  void Reinstate() {
    std::lock_guard<std::mutex> lock(mutex_);
    retired_ = false;
  }
  bool Retired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return retired_;
  }

 private:
  std::mutex mutex_;  // held across the file's reads and writes
  FileSettingsStore inner_;
  bool retired_ = false;
  DriverSettings settings_;
  BacklashSettings backlash_;
};

// The port of a removed focuser: it never opens.
class RefusedChannel final : public SerialChannel {
 public:
  bool Open(const char*, uint32_t, int) override { return false; }
  void Close() override {}
  bool Write(const void*, uint32_t) override { return false; }
  bool Read(void*, uint32_t) override { return false; }
  void Purge() override {}
};

}  // namespace

// One focuser's device with what it is built on, destroyed in reverse order.
struct DeviceFleet::Unit {
  Unit(const std::string& root, device::Options o) : store(root) {
    o.settings = &store;
    o.channels = [this, inner = std::move(o.channels)]() -> std::unique_ptr<SerialChannel> {
      if (store.Retired()) return std::make_unique<RefusedChannel>();
      return inner ? inner() : nullptr;
    };
    device = std::make_unique<device::FocuserDevice>(std::move(o));
    api = WrapDevice(*device, &ports);
  }
  ~Unit() { device->Disconnect(); }
  // Removed: no connect links it again, nothing is written for it and its
  // port is not set; the line is let go.
  void Retire() {
    store.Retire();
    ports.Retire();
    device->Disconnect();
  }
  void Reinstate() {
    store.Reinstate();
    ports.Reinstate();
  }
  RetiringStore store;
  PortGuard ports;
  std::unique_ptr<device::FocuserDevice> device;
  std::unique_ptr<FocuserApi> api;
};

namespace {

FleetChange Refused(std::string error, uint32_t number = 0) {
  return {false, std::move(error), number};
}

}  // namespace

DeviceFleet::DeviceFleet(Options options)
    : options_(std::move(options)),
      warnings_(std::make_shared<RateLimitedLog>(options_.log, "device warning")) {}

DeviceFleet::~DeviceFleet() {
  std::vector<std::shared_ptr<ServedFocuser>> list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list.swap(focusers_);
  }
  // Every focuser's queued connects dropped first, so the stop waits for at
  // most the attempts under way, which run side by side, not one after the
  // other.
  for (const auto& f : list) f->Api().DisconnectAsync();
  for (const auto& f : list) f->Api().Disconnect();
}

std::shared_ptr<ServedFocuser> DeviceFleet::Serve(int number, const std::string& name,
                                                  const std::string& root, std::string* error) {
  const std::string id = LoadOrCreateUniqueId(root, error);
  if (id.empty()) return nullptr;
  device::Options o;
  o.settingsRoot = root;
  o.channels = options_.channels ? options_.channels(root) : device::SerialChannels(root);
  o.sampleEvery = options_.sampleEvery;
  if (options_.log) {
    // Which focuser a line is about; the number, as the name may change.
    o.log = [log = options_.log, warnings = warnings_,
             prefix = "focuser " + std::to_string(number) + ": "](LogLevel level,
                                                                  const std::string& text) {
      if (level >= LogLevel::kWarning) {
        warnings->Write(level, prefix + text);
      } else {
        log(level, prefix + text);
      }
    };
  }
  auto unit = std::make_shared<Unit>(root, std::move(o));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    units_[static_cast<uint32_t>(number)] = unit;
  }
  return std::make_shared<ServedFocuser>(static_cast<uint32_t>(number), name, id,
                                         std::shared_ptr<FocuserApi>(unit, unit->api.get()));
}

bool DeviceFleet::Load(std::string* error) {
  std::vector<std::shared_ptr<ServedFocuser>> list;
  for (const focuser_sets::FocuserSet& set : focuser_sets::List(options_.top)) {
    std::string why;
    std::shared_ptr<ServedFocuser> f = Serve(set.number, set.name, set.root, &why);
    if (f == nullptr && set.number == 0) {
      *error = why;
      return false;
    }
    if (f == nullptr) {
      if (options_.log) {
        options_.log(LogLevel::kWarning, "focuser " + std::to_string(set.number) + " (" + set.name +
                                             ") is not served: " + why);
      }
      continue;
    }
    list.push_back(std::move(f));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  focusers_ = std::move(list);
  return true;
}

std::vector<std::shared_ptr<ServedFocuser>> DeviceFleet::List() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return focusers_;
}

std::shared_ptr<ServedFocuser> DeviceFleet::Find(uint32_t number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& f : focusers_) {
    if (f->Number() == number) return f;
  }
  return nullptr;
}

FleetChange DeviceFleet::Add(const std::string& name, const std::string& serialDevice) {
  std::lock_guard<std::mutex> change(changeMutex_);
  const focuser_sets::Outcome o = focuser_sets::Add(options_.top, name);
  if (!o.ok) return Refused(o.error);
  std::string why;
  std::shared_ptr<ServedFocuser> f = Serve(o.set.number, o.set.name, o.set.root, &why);
  if (f != nullptr && !serialDevice.empty()) {
    const device::Result r = f->Api().SetSerialDevice(serialDevice);
    if (!r.ok()) {
      why = r.message;
      f.reset();
    }
  }
  if (f == nullptr) {
    // Nothing half made stays behind: the number is spent, the set is not.
    focuser_sets::Remove(options_.top, o.set.name);
    return Refused(why);
  }
  const uint32_t number = f->Number();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    focusers_.push_back(std::move(f));
  }
  if (options_.log) {
    options_.log(LogLevel::kInfo,
                 "focuser " + std::to_string(number) + " (" + o.set.name + ") added");
  }
  return {true, "", number};
}

FleetChange DeviceFleet::FindOrAdd(const std::string& name) {
  for (const auto& f : List()) {
    if (focuser_sets::SameName(f->Name(), name)) return {true, "", f->Number()};
  }
  return Add(name, "");
}

FleetChange DeviceFleet::Rename(uint32_t number, const std::string& name) {
  std::lock_guard<std::mutex> change(changeMutex_);
  const std::shared_ptr<ServedFocuser> f = Find(number);
  if (f == nullptr) return Refused("there is no focuser " + std::to_string(number), number);
  const focuser_sets::Outcome o = focuser_sets::Rename(options_.top, f->Name(), name);
  if (!o.ok) return Refused(o.error, number);
  f->SetName(o.set.name);
  return {true, "", number};
}

FleetChange DeviceFleet::Remove(uint32_t number) {
  std::lock_guard<std::mutex> change(changeMutex_);
  const std::shared_ptr<ServedFocuser> f = Find(number);
  if (f == nullptr) return Refused("there is no focuser " + std::to_string(number), number);
  if (number == 0) {
    return Refused("focuser 0 stays: it is the first focuser, whose settings are the server's own",
                   number);
  }
  if (f->Api().Connected() || f->Api().Connecting() ||
      f->Api().Status() == device::LinkStatus::kReconnecting) {
    return Refused(f->Name() + " is connected; disconnect it before removing it", number);
  }
  // Retired before its directory goes, so that a request which found it
  // already (a connect racing this) neither links it nor writes the
  // directory back once it is gone.
  std::shared_ptr<Unit> unit;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = units_.find(number);
    if (it != units_.end()) unit = it->second.lock();
  }
  if (unit) unit->Retire();
  const focuser_sets::Outcome o = focuser_sets::Remove(options_.top, f->Name());
  if (!o.ok) {
    if (unit) unit->Reinstate();
    return Refused(o.error, number);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    focusers_.erase(std::remove(focusers_.begin(), focusers_.end(), f), focusers_.end());
    units_.erase(number);
  }
  if (options_.log) {
    options_.log(LogLevel::kInfo,
                 "focuser " + std::to_string(number) + " (" + o.set.name + ") removed");
  }
  return {true, "", number};
}

device::Result DeviceFleet::SetSerialDevice(uint32_t number, const std::string& path) {
  const std::shared_ptr<ServedFocuser> f = Find(number);
  if (f == nullptr) {
    return {device::ErrorCode::kInvalidValue, "there is no focuser " + std::to_string(number)};
  }
  return f->Api().SetSerialDevice(path);
}

}  // namespace alpaca
