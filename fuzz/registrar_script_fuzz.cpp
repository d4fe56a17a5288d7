// The registration script: any text, with the module's replacement. A refused
// script leaves nothing behind and says at which line; an accepted one has at
// most the allowed depth. Quoting the input for the script and reading it back
// as a key's value gives the input again.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/registrar_script.h"

namespace {

int Depth(const std::vector<registrar::ScriptKey>& keys) {
  int deepest = 0;
  for (const auto& key : keys) {
    const int d = 1 + Depth(key.children);
    if (d > deepest) deepest = d;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<registrar::Replacement> replacements = {
      {"MODULE", "C:\\Program Files\\Focuser\\it''s.dll"}};

  registrar::Script script;
  std::string error;
  if (registrar::ParseScript(text, replacements, script, error)) {
    for (const auto& root : script.roots)
      FUZZ_CHECK(Depth(root.keys) <= registrar::kMaxScriptDepth);
  } else {
    FUZZ_CHECK(script.roots.empty());
    FUZZ_CHECK(error.rfind("line ", 0) == 0);
  }

  // Replacement happens before quoting is read, so a "%" would be taken for
  // one, and quoted text refuses NUL (no registry string holds one); the
  // quoting promise is about the rest.
  if (text.find('%') == std::string_view::npos && text.find('\0') == std::string_view::npos) {
    const std::string wrapped =
        "HKCR\n{\n  'Key' = s '" + registrar::QuoteForScript(text) + "'\n}\n";
    registrar::Script back;
    FUZZ_CHECK(registrar::ParseScript(wrapped, {}, back, error));
    FUZZ_CHECK(back.roots.size() == 1 && back.roots[0].keys.size() == 1);
    FUZZ_CHECK(back.roots[0].keys[0].hasDefault);
    FUZZ_CHECK(back.roots[0].keys[0].defaultValue == text);
  }
  return 0;
}
