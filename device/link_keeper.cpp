#include "device/link_keeper.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "device/device_impl.h"
#include "driver/report_error.h"

namespace device {

namespace {

constexpr auto kFirstDelay = std::chrono::milliseconds(1000);
constexpr auto kLongestDelay = std::chrono::milliseconds(10000);

class WatchedChannel final : public SerialChannel {
 public:
  WatchedChannel(std::unique_ptr<SerialChannel> inner, DriverClock& clock, LineWatch& watch)
      : inner_(std::move(inner)), clock_(clock), watch_(watch) {}
  bool Open(const char* name, uint32_t baud, int parity) override {
    return inner_->Open(name, baud, parity);
  }
  void Close() override { inner_->Close(); }
  bool Write(const void* buffer, uint32_t count) override {
    const bool ok = inner_->Write(buffer, count);
    if (!ok) Lost("a write to the line failed");
    return ok;
  }
  bool Read(void* buffer, uint32_t count) override {
    const uint32_t before = clock_.NowMs();
    const bool ok = inner_->Read(buffer, count);
    if (!ok) Judge(before, count);
    return ok;
  }
  // A reply ended by its framing is whole, however soon it came; only one
  // that fell short is judged by how long it took.
  bool ReadReply(void* buffer, uint32_t max, const ReplyComplete& complete) override {
    const uint32_t before = clock_.NowMs();
    const bool ok = inner_->ReadReply(buffer, max, complete);
    if (!ok) Judge(before, max);
    return ok;
  }
  void Purge() override { inner_->Purge(); }

 private:
  // The read time-outs of every channel (serial_port.h).
  static constexpr uint32_t kReadPerByteMs = 4;
  static constexpr uint32_t kReadConstantMs = 100;

  // A read that fell short in under half its time-out: a live line that stays
  // silent lasts the whole time-out, a hung-up one fails at once.
  void Judge(uint32_t before, uint32_t count) {
    const uint32_t took = clock_.NowMs() - before;
    if (took < (kReadPerByteMs * count + kReadConstantMs) / 2) Lost("the line hung up");
  }
  void Lost(const char* why) {
    if (watch_.lost) return;
    watch_.lost = true;
    watch_.why = why;
  }

  std::unique_ptr<SerialChannel> inner_;
  DriverClock& clock_;
  LineWatch& watch_;
};

}  // namespace

std::chrono::milliseconds ReconnectDelay(int failures) {
  auto delay = kFirstDelay;
  for (int i = 1; i < failures && delay < kLongestDelay; ++i) delay *= 2;
  return std::min(delay, kLongestDelay);
}

ChannelFactory WatchChannels(ChannelFactory inner, DriverClock& clock, LineWatch& watch) {
  return [inner = std::move(inner), &clock, &watch]() -> std::unique_ptr<SerialChannel> {
    std::unique_ptr<SerialChannel> channel = inner ? inner() : nullptr;
    if (!channel) return nullptr;
    return std::make_unique<WatchedChannel>(std::move(channel), clock, watch);
  };
}

// ---- the keeper thread ----

std::string FocuserDevice::Impl::CurrentPortPath() {
  if (options.portIdentity) return "";
  const int port = linkedPort.load();
  return PortPath(root, port > 0 ? port : store.Load().portIndex + 1);
}

uint64_t FocuserDevice::Impl::IdentityOf(const std::string& path) {
  if (options.portIdentity) return options.portIdentity();
  return PathIdentity(path);
}

uint64_t FocuserDevice::Impl::DeviceIdentity() {
  return IdentityOf(CurrentPortPath());
}

void FocuserDevice::Impl::StartKeeper() {
  if (keeper.joinable()) return;
  stopKeeper = false;
  keeper = std::thread([this] { Keep(); });
}

void FocuserDevice::Impl::Keep() {
  int failures = 0;
  bool absent = false;  // the device was missing at the last look
  uint64_t tried = 0;   // the device the last attempt was made on
  auto nextAttempt = waitClock.Now();
  const auto changed = [this] { return stopKeeper || link != LinkState::kLost; };
  std::unique_lock<std::mutex> lock(stateMu);
  while (!stopKeeper) {
    if (link != LinkState::kLost) {
      failures = 0;
      absent = false;
      tried = 0;
      const bool lost =
          waitClock.WaitUntil(lock, keeperCv, waitClock.Now() + options.watchEvery,
                              [this] { return stopKeeper || link == LinkState::kLost; });
      if (lost) {
        nextAttempt = waitClock.Now();  // the first attempt at once
      } else if (link == LinkState::kUp && linkedIdentity != 0) {
        lock.unlock();
        CheckDevice();
        lock.lock();
      }
      continue;
    }
    // A device whose identity was not known when it linked cannot be looked
    // for: it is simply tried at the back-off's pace.
    const bool watched = linkedIdentity != 0;
    lock.unlock();
    const uint64_t seen = watched ? DeviceIdentity() : 0;
    const bool present = !watched || seen != 0;
    lock.lock();
    if (changed()) continue;
    const auto now = waitClock.Now();
    if (!present) {
      if (!absent) Log(LogLevel::kInfo, "The serial device is gone; waiting for it to come back");
      absent = true;
      waitClock.WaitUntil(lock, keeperCv, now + kPresencePoll, changed);
      continue;
    }
    if (absent) {
      absent = false;
      nextAttempt = now;
      Log(LogLevel::kInfo, "The serial device is back; linking");
    } else if (watched && tried != 0 && seen != tried && now < nextAttempt) {
      // Another node at the port since the last attempt (the adapter out and
      // in again between two looks): worth an attempt now, not at the end of
      // the back-off.
      nextAttempt = now;
      Log(LogLevel::kInfo, "Another serial device is at the port; linking");
    }
    if (now < nextAttempt) {
      // Looked at again meanwhile, so an adapter pulled now is seen.
      waitClock.WaitUntil(lock, keeperCv,
                          watched ? std::min(nextAttempt, now + kPresencePoll) : nextAttempt,
                          changed);
      continue;
    }
    tried = seen;
    lock.unlock();
    std::string error;
    {
      std::lock_guard<std::mutex> connection(connectionMu);
      error = Relink(/*byKeeper=*/true);
    }
    lock.lock();
    if (error.empty() || changed()) continue;
    ++failures;
    const auto delay = ReconnectDelay(failures);
    nextAttempt = waitClock.Now() + delay;
    Log(LogLevel::kWarning, "Reconnect attempt " + std::to_string(failures) + " failed: " + error +
                                "; next in " + std::to_string(delay.count() / 1000) + " s");
  }
}

void FocuserDevice::Impl::CheckDevice() {
  // The device as linked: a port map pointed elsewhere meanwhile is not a
  // device that went away.
  std::string path;
  {
    std::lock_guard<std::mutex> lock(stateMu);
    path = linkedPath;
  }
  const uint64_t identity = IdentityOf(path);
  std::lock_guard<std::mutex> line(lineMu);
  {
    std::lock_guard<std::mutex> lock(stateMu);
    if (link != LinkState::kUp || identity == linkedIdentity) return;
  }
  watch.lost = true;
  watch.why = identity == 0 ? "the serial device is gone" : "the serial device was replaced";
  LineLost();
}

bool FocuserDevice::Impl::LineLost() {
  if (!watch.lost) return false;
  {
    std::lock_guard<std::mutex> lock(stateMu);
    if (link != LinkState::kUp) return true;
  }
  const std::string why = watch.why;
  // Let go of the dead line at once: a held descriptor keeps the old device
  // node alive, and the adapter would come back under another name.
  if (focuser.linked != 0) focuser.put_Link(VARIANT_FALSE);
  std::lock_guard<std::mutex> lock(stateMu);
  link = LinkState::kLost;
  ++linkEpoch;
  interrupted = interrupted || moving;
  moving = false;
  heading.reset();
  pending.reset();
  legs.clear();
  if (compOnFocuser) history.CompensationOff(Now(), std::nullopt, std::nullopt);
  compOnFocuser = false;
  Log(LogLevel::kError, "The serial line was lost (" + why + "); reconnecting");
  Emit(Event{EventKind::kLinkLost, why, std::nullopt, std::nullopt, tempComp});
  NoteEvent("Link lost: " + why);
  keeperCv.notify_all();
  monitorCv.notify_all();
  return true;
}

// Caller holds connectionMu. Empty on success, else the reason.
std::string FocuserDevice::Impl::Relink(bool byKeeper) {
  bool wantComp = false;
  {
    std::lock_guard<std::mutex> lock(stateMu);
    // The client's own Connect may have linked while the keeper waited for
    // connectionMu, or its Disconnect ended the outage.
    if (byKeeper && (stopKeeper || link != LinkState::kLost)) return {};
    wantComp = tempComp;
  }
  std::string error;
  std::optional<int32_t> pos;
  std::optional<double> temp;
  bool compBack = false;
  std::string compError;
  uint64_t identity = 0;
  std::string path;
  {
    std::lock_guard<std::mutex> line(lineMu);
    if (focuser.linked != 0) focuser.put_Link(VARIANT_FALSE);
    if (OpenLink(&error)) {
      int32_t p = 0;
      ClearLastError();
      if (focuser.get_Position(&p) == S_OK && !watch.lost) {
        pos = p;
      } else {
        error = watch.lost ? watch.why : DriverMessage();
      }
      if (pos && focuser.probeAttached != 0) temp = ReadTemperature();
      if (pos && wantComp && focuser.probeAttached != 0 && !watch.lost) {
        ClearLastError();
        compBack = focuser.put_TempComp(VARIANT_TRUE) == S_OK;
        if (!compBack) compError = DriverMessage();
      }
      if (watch.lost) {
        error = watch.why;
        pos.reset();
      }
      if (!pos) focuser.put_Link(VARIANT_FALSE);
    }
    if (pos) {
      path = CurrentPortPath();
      identity = IdentityOf(path);
    }
  }
  bool abandon = false;
  {
    std::lock_guard<std::mutex> lock(stateMu);
    abandon = error.empty() && byKeeper && stopKeeper;
  }
  if (abandon) {
    // Disconnected while this attempt ran: let go again.
    std::lock_guard<std::mutex> line(lineMu);
    focuser.put_Link(VARIANT_FALSE);
    return "disconnected";
  }
  if (!error.empty()) return error;
  std::lock_guard<std::mutex> lock(stateMu);
  link = LinkState::kUp;
  linkedIdentity = identity;
  linkedPath = path;
  probe = focuser.probeAttached != 0;
  compOnFocuser = focuser.tempCompOn != 0;
  position = pos;
  positionError.clear();
  moveError = interrupted ? msg::kMoveInterrupted : "";
  interrupted = false;
  Log(LogLevel::kInfo, "Linked again at position " + std::to_string(*pos));
  if (wantComp) {
    if (compBack) {
      Log(LogLevel::kInfo, "Compensation switched on again");
      history.CompensationOn(Now(), pos, temp);
    } else {
      tempComp = false;
      Log(LogLevel::kWarning,
          "Could not switch compensation on again: " +
              (compError.empty() ? std::string(msg::kNoCompensation) : compError));
      Emit(Event{EventKind::kTempCompChanged, compError, std::nullopt, std::nullopt, false});
    }
  }
  Log(LogLevel::kInfo, "Reconnected");
  Emit(Event{EventKind::kReconnected, {}, pos, temp, tempComp});
  NoteEvent(compBack ? "Reconnected; compensation on again" : "Reconnected", pos, temp);
  Record(pos, temp);
  return {};
}

}  // namespace device
