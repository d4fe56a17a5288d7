// Several focusers on Windows: focuser 0 is the COM driver's own key, every
// further one a key of its own below it (see settings/registry_tree.h).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "settings/focuser_sets.h"
#include "settings/focuser_sets_shared.h"
#include "settings/registry_tree.h"

namespace focuser_sets {

namespace {

using registry_tree::KeyExists;
using registry_tree::ReadText;
using registry_tree::ServerKeyOf;
using registry_tree::WriteText;
using shared::Failure;
using shared::kNumberMax;
using shared::NamedSet;
using shared::NumberOf;
using shared::Quoted;

// UTF-8 of the longest name.
constexpr size_t kNameTextMax = 4 * kNameMax;
// Add, Rename and Remove all lock under this one name, so that they exclude one another.
constexpr char kLockName[] = "Halvorin.Focuser.Sets";

std::string SetsKey(const std::string& top) {
  return top + "\\" + registry_tree::kFocusersKey;
}

// Focuser 0 lives in `top` itself, and the key holding all the other sets lies below it.
std::string RootOf(const std::string& top, int number) {
  return number == 0 ? top : SetsKey(top) + "\\" + std::to_string(number);
}

// A stored name that breaks the naming rules is treated as absent, so NamedSet falls back to the
// default name.
std::optional<std::string> StoredName(const std::string& root) {
  std::optional<std::string> text = ReadText(ServerKeyOf(root), "Name", kNameTextMax);
  if (!text || !NameProblem(*text).empty()) return std::nullopt;
  return text;
}

// Subkeys that are not plain set numbers, such as "012", are skipped. Sorting the integers puts 2
// before 10, and Add relies on the highest number being last.
std::vector<int> Numbers(const std::string& top) {
  std::vector<int> numbers;
  for (const std::string& name : registry_tree::Subkeys(SetsKey(top))) {
    if (const std::optional<int> n = NumberOf(name)) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

FocuserSet SetOf(const std::string& top, int number) {
  const std::string root = RootOf(top, number);
  return NamedSet(number, root, StoredName(root));
}

std::string WhereOf(const std::string& key) {
  return "HKEY_LOCAL_MACHINE\\" + key;
}

}  // namespace

std::vector<FocuserSet> List(const std::string& top) {
  std::vector<FocuserSet> sets = {SetOf(top, 0)};
  for (int n : Numbers(top)) sets.push_back(SetOf(top, n));
  return sets;
}

// The lock is taken before the name and number are looked up and held until both values are
// written, so two callers cannot settle on the same name or number.
Outcome Add(const std::string& top, const std::string& name) {
  const std::string problem = NameProblem(name);
  if (!problem.empty()) return Failure(problem);
  if (top.empty()) return Failure("there is no settings key");
  registry_tree::TreeLock lock(kLockName);
  if (!lock.held() || !registry_tree::MakeKey(SetsKey(top))) {
    return Failure("cannot write in " + WhereOf(SetsKey(top)));
  }
  if (const std::optional<FocuserSet> same = FindByName(top, name)) {
    return Failure("there is already a focuser named " + Quoted(same->name));
  }
  // One past the highest number ever given out, and past any key there now.
  const std::vector<int> numbers = Numbers(top);
  int next = numbers.empty() ? 1 : numbers.back() + 1;
  if (const std::optional<std::string> text = ReadText(SetsKey(top), "Next", 32)) {
    // Text that is not a number reads as 0 and loses to `next`. With sets 1 and 3, `next` starts
    // at 4: a stored "6" raises it to 6, while a stored "2" leaves it at 4.
    const int stored = std::atoi(text->c_str());
    if (stored > next && stored <= kNumberMax) next = stored;
  }
  while (next <= kNumberMax && KeyExists(RootOf(top, next))) ++next;
  if (next > kNumberMax) return Failure("no focuser number is left");
  Outcome o;
  o.set.number = next;
  o.set.name = name;
  o.set.root = RootOf(top, next);
  // Writing the name also brings the set's key into being. If either write fails the new key is
  // removed again, so a failed Add does not leave a half-made set in the list.
  if (!WriteText(ServerKeyOf(o.set.root), "Name", name) ||
      !WriteText(SetsKey(top), "Next", std::to_string(next + 1))) {
    registry_tree::RemoveTree(o.set.root);
    return Failure("cannot write in " + WhereOf(o.set.root));
  }
  o.ok = true;
  return o;
}

// Both look-ups happen under the lock, so the answer still holds when the name is written.
Outcome Rename(const std::string& top, const std::string& oldName, const std::string& newName) {
  const std::string problem = NameProblem(newName);
  if (!problem.empty()) return Failure(problem);
  registry_tree::TreeLock lock(kLockName);
  if (!lock.held()) return Failure("cannot lock the focusers' settings");
  const std::optional<FocuserSet> set = FindByName(top, oldName);
  if (!set) return Failure("there is no focuser named " + Quoted(oldName));
  const std::optional<FocuserSet> same = FindByName(top, newName);
  // Finding the set itself under the new name is no conflict, which lets "East" become "EAST".
  if (same && same->number != set->number) {
    return Failure("there is already a focuser named " + Quoted(same->name));
  }
  if (!WriteText(ServerKeyOf(set->root), "Name", newName)) {
    return Failure("cannot write in " + WhereOf(ServerKeyOf(set->root)));
  }
  Outcome o;
  o.ok = true;
  o.set = *set;
  o.set.name = newName;
  return o;
}

// "Next" is left as it is, so the removed set's number is not handed out again.
Outcome Remove(const std::string& top, const std::string& name) {
  registry_tree::TreeLock lock(kLockName);
  if (!lock.held()) return Failure("cannot lock the focusers' settings");
  const std::optional<FocuserSet> set = FindByName(top, name);
  if (!set) return Failure("there is no focuser named " + Quoted(name));
  // Focuser 0's root is `top`, so removing its tree would take every other set along with it.
  if (set->number == 0) {
    return Failure("the first focuser (" + Quoted(set->name) +
                   ") cannot be removed; it can be renamed");
  }
  if (!registry_tree::RemoveTree(set->root)) return Failure("cannot remove " + WhereOf(set->root));
  Outcome o;
  o.ok = true;
  o.set = *set;
  return o;
}

}  // namespace focuser_sets
