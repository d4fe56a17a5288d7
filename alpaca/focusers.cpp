/*
 * Keeps what the API remembers per focuser between requests, and the fixed list of focusers.
 * ConnectWatch is driven by request handlers alone, whereas MoveReadings is driven from two sides:
 * handlers announce moves and wait, and device events, passed on by ServedFocuser's listener, end
 * the wait. Each has its own mutex, since requests and events may come on different threads.
 */
#include "alpaca/focusers.h"

#include <algorithm>
#include <utility>

namespace alpaca {

void ConnectWatch::Watch(uint32_t client) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removing the old entry first keeps clients unique and makes a repeated asker the newest, so it
  // is dropped last.
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), client), watchers_.end());
  watchers_.push_back(client);
  if (watchers_.size() > kCap) watchers_.pop_front();
}

void ConnectWatch::Forget(uint32_t client) {
  std::lock_guard<std::mutex> lock(mutex_);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), client), watchers_.end());
}

void ConnectWatch::ForgetAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  watchers_.clear();
}

bool ConnectWatch::Take(uint32_t client) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto take = [this](uint32_t id) {
    const auto it = std::find(watchers_.begin(), watchers_.end(), id);
    if (it == watchers_.end()) return false;
    watchers_.erase(it);
    return true;
  };
  // The client's own entry goes before the anonymous one. With 7 and 0 listed, Take(7) is true
  // twice, using up 7 and then 0, and false the third time.
  if (client != 0 && take(client)) return true;
  return take(0);
}

void MoveReadings::MoveAsked() {
  std::lock_guard<std::mutex> lock(mutex_);
  stale_ = true;
  ended_ = false;
  reading_.reset();
}

void MoveReadings::OnEvent(const device::Event& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (event.kind) {
    case device::EventKind::kMoveStarted:
      // After MoveAsked the reading is already cleared; this covers a move that started without
      // it.
      if (!stale_) reading_.reset();
      stale_ = true;
      ended_ = false;
      break;
    case device::EventKind::kMoveEnded:
    case device::EventKind::kMoveFailed:
      // An end counts only while a move is pending; after a disconnect has cleared `stale_` it
      // changes nothing.
      ended_ = stale_;
      break;
    case device::EventKind::kReading:
      // Readings taken during the move fail the `ended_` test and are ignored.
      if (stale_ && ended_ && event.temperature) {
        reading_ = event.temperature;
        stale_ = false;
        fresh_.notify_all();
      }
      break;
    case device::EventKind::kConnected:
    case device::EventKind::kDisconnected:
      // A link reads the temperature anew; without one there is none.
      stale_ = false;
      ended_ = false;
      reading_.reset();
      fresh_.notify_all();
      break;
    default:
      break;
  }
}

void MoveReadings::MoveRefused() {
  std::lock_guard<std::mutex> lock(mutex_);
  stale_ = false;
  ended_ = false;
  fresh_.notify_all();
}

bool MoveReadings::Stale() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stale_;
}

bool MoveReadings::WaitFresh(std::chrono::milliseconds wait, double* celsius) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also covers spurious wakeups and a reading that came before the wait. The
  // reading is not consumed, so several waiting requests get the same one.
  fresh_.wait_for(lock, wait, [this] { return !stale_; });
  if (stale_ || !reading_) return false;
  *celsius = *reading_;
  return true;
}

ServedFocuser::ServedFocuser(uint32_t number, std::string name, std::string uniqueId,
                             std::shared_ptr<FocuserApi> api)
    : number_(number),
      uniqueId_(std::move(uniqueId)),
      name_(std::move(name)),
      api_(std::move(api)) {
  // Subscribed last, when the members an event touches are built. The captured `this` is why the
  // destructor must unsubscribe.
  listener_ = api_->AddListener([this](const device::Event& e) { readings_.OnEvent(e); });
}

ServedFocuser::~ServedFocuser() {
  api_->RemoveListener(listener_);
}

std::string ServedFocuser::Name() const {
  std::lock_guard<std::mutex> lock(nameMutex_);
  return name_;
}

void ServedFocuser::SetName(std::string name) {
  std::lock_guard<std::mutex> lock(nameMutex_);
  name_ = std::move(name);
}

namespace {
constexpr char kFixed[] =
    "This server's focusers are given when it starts; they cannot be changed here";
}  // namespace

// The defaults refuse every change; a list that can change overrides them.
FleetChange Focusers::Add(const std::string&, const std::string&) {
  return {false, kFixed, 0};
}
FleetChange Focusers::Rename(uint32_t number, const std::string&) {
  return {false, kFixed, number};
}
FleetChange Focusers::Remove(uint32_t number) {
  return {false, kFixed, number};
}

FixedFocusers::FixedFocusers(std::vector<std::shared_ptr<ServedFocuser>> focusers)
    : focusers_(std::move(focusers)) {
  // List promises order by number, whatever order the caller gave.
  std::sort(focusers_.begin(), focusers_.end(),
            [](const auto& a, const auto& b) { return a->Number() < b->Number(); });
}

std::shared_ptr<ServedFocuser> FixedFocusers::Find(uint32_t number) const {
  for (const auto& f : focusers_) {
    if (f->Number() == number) return f;
  }
  return nullptr;
}

std::shared_ptr<FocuserApi> Borrowed(FocuserApi& api) {
  // The deleter does nothing, so the last copy to go leaves `api` intact.
  return std::shared_ptr<FocuserApi>(&api, [](FocuserApi*) {});
}

}  // namespace alpaca
