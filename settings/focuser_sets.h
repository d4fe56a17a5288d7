// Several focusers on one machine (Linux): each has a settings set of its own.
//
// The settings directory D is the first focuser, number 0, exactly as a
// single-focuser installation has always kept it; its name is in D/Name, or
// "Halvorin Focuser" without one. Every further focuser N is a complete
// settings directory D/focusers/N (its own values and port map) with its name
// in D/focusers/N/Name. Numbers are never reused: D/focusers/next keeps one
// past the highest ever given out, so a front end that serves focuser N keeps
// the same number for it when another one is removed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace focuser_sets {

inline constexpr char kFirstName[] = "Halvorin Focuser";
inline constexpr size_t kNameMax = 64;  // characters

struct FocuserSet {
  int number = 0;
  std::string name;
  std::string root;  // the settings directory of this focuser
};

// What is wrong with `name` as a focuser's name, or empty when it is fine:
// 1..64 printable characters (UTF-8), no "/", no space at either end.
std::string NameProblem(const std::string& name);

// The same name to a user: equal but for the case of ASCII letters.
bool SameName(const std::string& a, const std::string& b);

// The sets below `top` (the settings directory D), by number; focuser 0 is
// always first, whether or not D exists yet. A set whose Name file is missing
// or unusable is listed as "Focuser N".
std::vector<FocuserSet> List(const std::string& top);

std::optional<FocuserSet> FindByName(const std::string& top, const std::string& name);
std::optional<FocuserSet> FindByNumber(const std::string& top, int number);

struct Outcome {
  bool ok = false;
  std::string error;  // a sentence for the user when !ok
  FocuserSet set;     // the set added, renamed or removed
};

// A new set named `name` with the next number; its directory is created, with
// no values yet (they read as the defaults).
Outcome Add(const std::string& top, const std::string& name);
Outcome Rename(const std::string& top, const std::string& oldName, const std::string& newName);
// Removes the set's directory with everything in it; focuser 0 cannot be removed.
Outcome Remove(const std::string& top, const std::string& name);

}  // namespace focuser_sets
