// Position, temperature and compensation, and the periodic sampling: what is
// asked of the focuser and what is answered from the last reading.
#include <cmath>
#include <utility>

#include "device/device_impl.h"
#include "driver/report_error.h"

namespace device {

// Caller holds stateMu.
void FocuserDevice::Impl::Record(std::optional<int32_t> pos, std::optional<double> temp) {
  if (!pos && !temp) return;
  const auto now = Now();
  if (pos) {
    position = pos;
    positionTime = now;
    positionError.clear();
  }
  if (temp) {
    temperature = temp;
    temperatureTime = now;
  }
  Event event{EventKind::kReading, {}, pos, temp, false};
  Emit(std::move(event));
}

// Caller holds lineMu and the focuser is idle and not compensating. Empty
// when the focuser gave no reading.
std::optional<double> FocuserDevice::Impl::ReadTemperature() {
  float celsius = kNoReadingValue;
  if (focuser.get_Temperature(&celsius) != S_OK) return std::nullopt;
  if (celsius == kNoReadingValue || !std::isfinite(celsius)) return std::nullopt;
  return static_cast<double>(celsius);
}

void FocuserDevice::Impl::NoteEvent(const std::string& text, std::optional<int32_t> pos,
                                    std::optional<double> temp) {
  history.Event(Now(), text, pos, temp, compOnFocuser);
}

bool FocuserDevice::Impl::FocuserBusy() const {
  return focuser.tempCompOn != 0 || focuser.moving != 0;
}

Result FocuserDevice::Impl::SetTempComp(bool on) {
  {
    std::lock_guard<std::mutex> lock(stateMu);
    if (auto early = TempCompEarly(on)) return *early;
  }
  std::lock_guard<std::mutex> line(lineMu);
  {
    // A move may have been asked for while this call waited for the line.
    std::lock_guard<std::mutex> lock(stateMu);
    if (auto early = TempCompEarly(on)) return *early;
  }
  std::optional<double> temp;
  std::optional<int32_t> pos;
  bool switched = true;
  bool changed = false;
  std::string error;
  if (on != (focuser.tempCompOn != 0)) {
    // The last reading is what Temperature answers while compensating.
    if (on) temp = ReadTemperature();
    ClearLastError();
    switched = focuser.put_TempComp(on ? VARIANT_TRUE : VARIANT_FALSE) == S_OK;
    if (!switched) error = DriverMessage();
    changed = switched;
    if (changed && !on) {
      // Where compensation left the focuser, and at what temperature: the
      // ends of the period that gives the rate it applied.
      int32_t p = 0;
      if (focuser.get_Position(&p) == S_OK) pos = p;
      temp = ReadTemperature();
    }
  }
  const bool lost = LineLost();
  std::lock_guard<std::mutex> lock(stateMu);
  if (lost) return NotLinked();
  Record(pos, temp);
  compOnFocuser = focuser.tempCompOn != 0;
  if (changed && on) {
    NoteEvent("Compensation on", position, temp);
    history.CompensationOn(Now(), position, temp);
  } else if (changed) {
    history.CompensationOff(Now(), pos, temp);
    NoteEvent("Compensation off", pos, temp);
  }
  if (!switched) {
    Log(LogLevel::kWarning, "Could not switch compensation: " + error);
    return Fail(ErrorCode::kDriverError, error);
  }
  SetVisibleTempComp(on);
  return {};
}

// Caller holds stateMu. Answers the call when it needs no line.
std::optional<Result> FocuserDevice::Impl::TempCompEarly(bool on) {
  if (!Up()) return NotLinked();
  if (!probe) {
    if (on) return Fail(ErrorCode::kNotImplemented, msg::kNoCompensation);
    return Result{};
  }
  if (Busy()) {
    // The monitor applies it when the moves have ended.
    SetVisibleTempComp(on);
    return Result{};
  }
  return std::nullopt;
}

// Caller holds stateMu.
void FocuserDevice::Impl::SetVisibleTempComp(bool on) {
  if (tempComp == on) return;
  tempComp = on;
  Emit(Event{EventKind::kTempCompChanged, {}, std::nullopt, std::nullopt, on});
}

Result FocuserDevice::Impl::Temperature(double* celsius) {
  {
    std::lock_guard<std::mutex> lock(stateMu);
    if (auto early = TemperatureEarly(celsius)) return *early;
  }
  std::lock_guard<std::mutex> line(lineMu);
  {
    std::lock_guard<std::mutex> lock(stateMu);
    if (auto early = TemperatureEarly(celsius)) return *early;
  }
  std::optional<double> temp;
  if (!FocuserBusy()) temp = ReadTemperature();
  const bool lost = LineLost();
  std::lock_guard<std::mutex> lock(stateMu);
  if (lost) return NotLinked();
  if (!temp) return Fail(ErrorCode::kDriverError, msg::kNoReading);
  Record(std::nullopt, temp);
  *celsius = *temp;
  return {};
}

// Caller holds stateMu. Answers from memory unless the focuser may be asked.
std::optional<Result> FocuserDevice::Impl::TemperatureEarly(double* celsius) {
  if (!Up()) return NotLinked();
  if (!probe) return Fail(ErrorCode::kNotImplemented, msg::kNoProbe);
  if (!Busy() && !tempComp) return std::nullopt;
  if (!temperature) return Fail(ErrorCode::kDriverError, msg::kNoReading);
  *celsius = *temperature;
  return Result{};
}

Result FocuserDevice::Impl::Position(int32_t* out) {
  {
    std::lock_guard<std::mutex> lock(stateMu);
    if (!Up()) return NotLinked();
    // After a failed move the line is not asked again here: a dead line
    // would hold every reader for its time-outs.
    if (!positionError.empty()) return Fail(ErrorCode::kDriverError, positionError);
    if (position) {
      *out = *position;
      return {};
    }
    // The monitor has the line; a reader does not wait for it.
    if (Busy()) return Fail(ErrorCode::kDriverError, msg::kNoPosition);
  }
  // Not read at connect: ask now.
  std::lock_guard<std::mutex> line(lineMu);
  int32_t p = 0;
  ClearLastError();
  const bool read = focuser.linked != 0 && focuser.get_Position(&p) == S_OK;
  const std::string error = read ? std::string() : DriverMessage();
  LineLost();
  std::lock_guard<std::mutex> lock(stateMu);
  if (!Up()) return NotLinked();
  if (!read) return Fail(ErrorCode::kDriverError, error);
  if (!position) Record(p, std::nullopt);
  *out = *position;
  return {};
}

void FocuserDevice::Impl::Sample() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(stateMu);
      if (sampleCv.wait_for(lock, options.sampleEvery, [this] { return stopping; })) return;
      if (!Up() || Busy() || tempComp) continue;
    }
    std::lock_guard<std::mutex> line(lineMu);
    {
      std::lock_guard<std::mutex> lock(stateMu);
      if (!Up() || Busy() || tempComp) continue;
    }
    if (FocuserBusy()) continue;
    std::optional<int32_t> pos;
    int32_t p = 0;
    if (focuser.get_Position(&p) == S_OK) pos = p;
    std::optional<double> temp;
    if (focuser.probeAttached != 0) temp = ReadTemperature();
    if (LineLost()) continue;
    std::lock_guard<std::mutex> lock(stateMu);
    Record(pos, temp);
    history.Sample(Now(), pos, temp, compOnFocuser);
  }
}

}  // namespace device
