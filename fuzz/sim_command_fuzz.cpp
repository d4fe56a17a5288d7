// The simulator's command scanner on any byte stream, fed whole and in two
// pieces as the line delivers it. Every command it reports is the text at its
// place in the input; nothing is reported past what it consumed; scanning what
// was left, with more bytes after it, never loses a command a whole scan finds.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "sim/protocol.h"

namespace {

void CheckScan(std::string_view input, const sim::ScanResult& scan) {
  FUZZ_CHECK(scan.consumed <= input.size());
  size_t last = 0;
  for (const auto& command : scan.commands) {
    FUZZ_CHECK(command.end <= scan.consumed && command.end >= command.text.size());
    FUZZ_CHECK(command.end - command.text.size() >= last);  // in order, never overlapping
    FUZZ_CHECK(input.substr(command.end - command.text.size(), command.text.size()) ==
               command.text);
    last = command.end;
    const bool move =
        command.kind == sim::CommandKind::kMoveIn || command.kind == sim::CommandKind::kMoveOut;
    if (move) FUZZ_CHECK(command.steps >= 0 && command.steps <= 99999);
    if (!move) FUZZ_CHECK(command.text.size() == 6);
  }
}

std::string Texts(const std::vector<sim::Command>& commands) {
  std::string all;
  for (const auto& c : commands) all += c.text + "|";
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte says where the line's delivery splits the rest.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);

  const sim::ScanResult whole = sim::ScanCommands(input, true);
  CheckScan(input, whole);
  CheckScan(input, sim::ScanCommands(input, false));

  // As the serving thread does: scan the first piece, keep what it did not
  // consume, append the second piece and scan again with `final`.
  const sim::ScanResult first = sim::ScanCommands(input.substr(0, cut), false);
  CheckScan(input.substr(0, cut), first);
  const std::string rest = std::string(input.substr(first.consumed));
  const sim::ScanResult second = sim::ScanCommands(rest, true);
  CheckScan(rest, second);
  FUZZ_CHECK(Texts(first.commands) + Texts(second.commands) == Texts(whole.commands));
  return 0;
}
