// A stored setting's bytes, as any store hands them over: the value must agree
// with the C library's reading of the text up to its first NUL, saturated to
// 32 bits; written back as text it must read as the same number; and the
// limits must hold on whatever four values a store holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "settings/setting_values.h"
#include "settings/settings.h"

namespace {

int32_t Reference(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Four values cut from the input at '|' bytes.
class InputValues final : public SettingValues {
 public:
  InputValues(const uint8_t* data, size_t size)
      : data_(reinterpret_cast<const char*>(data), size) {}
  bool Read(const char*, char* buffer, size_t& length) override {
    if (offset_ > data_.size()) return false;
    size_t end = data_.find('|', offset_);
    if (end == std::string::npos) end = data_.size();
    length = end - offset_;
    const bool fits = length <= kSettingValueMax;
    if (fits) std::memcpy(buffer, data_.data() + offset_, length);
    offset_ = end + 1;
    return fits;
  }
  void Write(const char*, const std::string&) override {}

 private:
  std::string data_;
  size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const int32_t value = ParseSettingText(text, size);
  FUZZ_CHECK(value == Reference(std::string(text, strnlen(text, size))));

  const std::string written = FormatSettingText(value);
  FUZZ_CHECK(ParseSettingText(written.data(), written.size()) == value);

  InputValues values(data, size);
  const DriverSettings s = ReadSettingValues(values);
  FUZZ_CHECK(s.portIndex >= 0 && s.portIndex <= 31);
  FUZZ_CHECK(s.model == 0 || s.model == 1);
  FUZZ_CHECK(s.profile == 0 || s.profile == 1);
  return 0;
}
