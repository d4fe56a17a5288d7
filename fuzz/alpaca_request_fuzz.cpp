// Whole Alpaca requests (verb, path, query, body, content type and the
// headers the setup page weighs) against the dispatcher and the setup pages,
// over a fake focuser (linked or not, reconnecting, compensating, with a night
// log whose texts the input chooses). Every answer has an HTTP status, every
// JSON answer is JSON, and no text a client or the log holds reaches a page
// unescaped.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alpaca/dispatch.h"
#include "alpaca/setup_page.h"
#include "fuzz/fuzz_check.h"
#include "tests/alpaca/fake_focuser.h"

namespace {

const char* const kMethods[] = {"GET", "PUT", "POST", "DELETE", "get", ""};
const char* const kPrefixes[] = {"/api/v1/focuser/0/",
                                 "/management/",
                                 "/management/v1/",
                                 "/setup/v1/focuser/0/setup",
                                 "/setup/v1/focuser/0/log.csv",
                                 "/setup",
                                 "",
                                 "/api/v1/"};

// Fields of the input, separated by NUL bytes.
std::vector<std::string> Fields(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::string> fields(count);
  size_t f = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && f + 1 < count) {
      ++f;
      continue;
    }
    fields[f].push_back(static_cast<char>(data[i]));
  }
  return fields;
}

void CheckResponse(const alpaca::Response& r) {
  FUZZ_CHECK(r.status >= 200 && r.status < 600);
  if (r.contentType == alpaca::kJsonType) {
    const auto json = nlohmann::json::parse(r.body, nullptr, false);
    FUZZ_CHECK(!json.is_discarded());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string method = kMethods[data[0] % (sizeof kMethods / sizeof kMethods[0])];
  const std::string prefix = kPrefixes[data[1] % (sizeof kPrefixes / sizeof kPrefixes[0])];
  const auto f = Fields(data + 2, size - 2, 6);

  static alpaca_test::FakeFocuser focuser;
  {
    std::lock_guard<std::mutex> lock(focuser.mutex);
    focuser.connected = (data[0] & 0x80) != 0;
    focuser.probe = (data[0] & 0x40) != 0;
    focuser.settings = DriverSettings{};
    focuser.reconnecting = (data[0] & 0x20) != 0;
    focuser.compensating = (data[0] & 0x10) != 0;
    // The night log's texts and values come from the focuser and its driver:
    // the page must show them, never run them.
    const auto t = std::chrono::system_clock::time_point(std::chrono::hours(495000));
    focuser.nightLog = {
        {t, 3500, 12.0, "<x" + f[5], (data[0] & 0x10) != 0},
        {t + std::chrono::minutes(f[4].size() % 90), int32_t(f[4].size()) - 5,
         f[4].empty() ? std::optional<double>() : double(int8_t(f[4][0])), "", false}};
    device::CompensationPeriod period;
    period.start = t + std::chrono::seconds(f[3].size());
    if (!f[3].empty()) period.end = period.start + std::chrono::minutes(uint8_t(f[3][0]));
    period.stepsPerDegree = double(f[1].size()) - 20.5;
    focuser.periods = {period};
  }
  // Two device numbers, with a gap, on the one fake.
  static alpaca::FixedFocusers focusers({
      std::make_shared<alpaca::ServedFocuser>(0, "Main <scope>", "id-0", alpaca::Borrowed(focuser)),
      std::make_shared<alpaca::ServedFocuser>(2, "Guide", "id-2", alpaca::Borrowed(focuser)),
  });
  static alpaca::Dispatcher dispatcher(focusers, alpaca::ServerInfo{});
  static alpaca::SetupPages pages(focusers, alpaca::ServerInfo{}, 11111, 32227);

  alpaca::Request request{method, prefix + f[0], f[1], f[2], f[3]};
  if (alpaca::Dispatcher::Serves(request.path)) CheckResponse(dispatcher.Handle(request));

  alpaca::SetupRequest setup{method, prefix + f[0],     f[1], f[2],
                             f[3],   "127.0.0.1:11111", f[4], f[5]};
  if (alpaca::SetupPages::Serves(setup.path)) {
    const alpaca::Response page = pages.Handle(setup);
    CheckResponse(page);
    // No tag of the log's event text, nor any the client sent, is in a page.
    if (page.contentType == alpaca::kHtmlType)
      FUZZ_CHECK(page.body.find("<x") == std::string::npos);
    if (page.contentType == alpaca::kCsvType) {
      FUZZ_CHECK(page.body.rfind("time,position,temperature,event\r\n", 0) == 0);
    }
  }

  const std::string escaped = alpaca::HtmlEscape(f[2]);
  FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos);
  return 0;
}
