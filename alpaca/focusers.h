// The focusers one server serves, by device number (focuser/0, focuser/1,
// ...), and what the API keeps between requests for each of them.
//
// A number stays with its focuser for as long as the focuser exists: when one
// is removed the others keep theirs, so a client's saved profile still finds
// its focuser. Requests hold a focuser through a shared pointer, so one
// removed while a request is being answered lives until that answer is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <deque>
#include <string>
#include <vector>

#include "alpaca/focuser_api.h"

namespace alpaca {

// Asynchronous connects and who asked for them (ClientID; 0 when a request
// gave none): when one has failed, the client's next read of "connecting"
// reports the failure, once. One asked for without a ClientID is reported to
// the next reader, whoever it is. At most kCap askers are kept: beyond that
// the one who asked longest ago is forgotten (and then hears nothing), so a
// client inventing a new ClientID per request cannot grow the list.
class ConnectWatch {
 public:
  static constexpr size_t kCap = 256;
  void Watch(uint32_t client);
  void Forget(uint32_t client);
  void ForgetAll();
  // True once for a failure `client` should hear about.
  bool Take(uint32_t client);

 private:
  std::mutex mutex_;
  std::deque<uint32_t> watchers_;  // oldest asker first
};

// Whether the temperature the device holds was read after the last move
// ended: the device answers its last reading while it is busy or
// compensating, and that one may be from before the move.
class MoveReadings {
 public:
  void MoveAsked();
  void MoveRefused();  // the move asked for did not start
  void OnEvent(const device::Event& event);
  // True when a move was asked for and no temperature reading has been
  // taken since it ended.
  bool Stale() const;
  // Waits up to `wait` for a reading taken after the move ended; false
  // when none came.
  bool WaitFresh(std::chrono::milliseconds wait, double* celsius);

 private:
  mutable std::mutex mutex_;
  std::condition_variable fresh_;
  bool stale_ = false;  // a move was asked for, and no reading after it yet
  bool ended_ = false;  // ... and it has ended (or failed)
  std::optional<double> reading_;
};

class ServedFocuser {
 public:
  // Listens to `api`'s events until destroyed.
  ServedFocuser(uint32_t number, std::string name, std::string uniqueId,
                std::shared_ptr<FocuserApi> api);
  ~ServedFocuser();
  ServedFocuser(const ServedFocuser&) = delete;
  ServedFocuser& operator=(const ServedFocuser&) = delete;

  uint32_t Number() const { return number_; }
  const std::string& UniqueId() const { return uniqueId_; }
  // The user's name for it, which a rename changes while requests read it.
  std::string Name() const;
  void SetName(std::string name);
  FocuserApi& Api() const { return *api_; }
  ConnectWatch& Connects() { return connects_; }
  MoveReadings& Readings() { return readings_; }

 private:
  const uint32_t number_;
  const std::string uniqueId_;
  mutable std::mutex nameMutex_;
  std::string name_;
  std::shared_ptr<FocuserApi> api_;
  ConnectWatch connects_;
  MoveReadings readings_;
  int listener_ = 0;
};

// The result of adding, renaming or removing a focuser.
struct FleetChange {
  bool ok = false;
  std::string error;    // a sentence for the user when !ok
  uint32_t number = 0;  // the focuser added, renamed or removed
};

class Focusers {
 public:
  virtual ~Focusers() = default;
  // Every focuser, by number.
  virtual std::vector<std::shared_ptr<ServedFocuser>> List() const = 0;
  // Null when there is no focuser with that number.
  virtual std::shared_ptr<ServedFocuser> Find(uint32_t number) const = 0;

  // Whether focusers can be added, renamed and removed while serving.
  virtual bool Changeable() const { return false; }
  // A new focuser named `name`; with a `serialDevice`, its COM port maps to it.
  virtual FleetChange Add(const std::string& name, const std::string& serialDevice);
  virtual FleetChange Rename(uint32_t number, const std::string& name);
  // Refused for focuser 0 and for one that is connected.
  virtual FleetChange Remove(uint32_t number);
};

// Focusers given once, that never change (one focuser, or the tests').
class FixedFocusers final : public Focusers {
 public:
  explicit FixedFocusers(std::vector<std::shared_ptr<ServedFocuser>> focusers);
  std::vector<std::shared_ptr<ServedFocuser>> List() const override { return focusers_; }
  std::shared_ptr<ServedFocuser> Find(uint32_t number) const override;

 private:
  std::vector<std::shared_ptr<ServedFocuser>> focusers_;
};

// `api` as a shared pointer that does not own it: the caller keeps it alive
// for as long as the server runs.
std::shared_ptr<FocuserApi> Borrowed(FocuserApi& api);

}  // namespace alpaca
