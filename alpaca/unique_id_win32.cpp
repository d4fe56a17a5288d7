// The UniqueIDs on Windows: the value UniqueID of a focuser's Server subkey
// (settings/registry_tree.h), beside the driver's key and never read by it.
#include <string>

#include "alpaca/unique_id.h"
#include "settings/registry_tree.h"

namespace alpaca {

std::string LoadOrCreateUniqueId(const std::string& dir, std::string* error) {
  const std::string key = registry_tree::ServerKeyOf(dir);
  constexpr char kValue[] = "UniqueID";
  std::optional<std::string> id = registry_tree::ReadText(key, kValue, 64);
  if (id && IsUuid(*id)) return *id;
  // Two servers starting together agree on one: the second finds the first's.
  registry_tree::TreeLock lock("Halvorin.Focuser.UniqueID");
  id = registry_tree::ReadText(key, kValue, 64);
  if (id && IsUuid(*id)) return *id;
  const std::string fresh = NewUuid();
  if (!lock.held() || !registry_tree::WriteText(key, kValue, fresh)) {
    *error = "cannot store the UniqueID in HKEY_LOCAL_MACHINE\\" + key;
    return {};
  }
  return fresh;
}

}  // namespace alpaca
