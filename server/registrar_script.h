// The registration script: a text that names registry keys and their string
// values, read into a tree before anything is written to the registry.
//
//   HKCR
//   {
//     NoRemove CLSID
//     {
//       ForceRemove '{...}' = s 'Name'
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Apartment'
//         }
//       }
//     }
//   }
//
// Tokens are separated by white space; a token in single quotes may hold any
// character, a doubled quote standing for one. Keywords (NoRemove, ForceRemove,
// val, s) are matched without regard to case; a key that has such a name must
// be quoted. %NAME% is replaced before the text is read, by the caller's table,
// matched without regard to case; "%%" is one "%". A replacement goes into the
// text as it stands, so one meant for quoted text must have its quotes doubled
// (QuoteForScript).
//
// Portable and pure: no registry access here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace registrar {

struct ScriptValue {
  std::string name;
  std::string text;
};

struct ScriptKey {
  std::string name;
  bool hasDefault = false;
  std::string defaultValue;
  std::vector<ScriptValue> values;  // "val" entries, in script order
  bool noRemove = false;            // removal leaves the key in place
  bool forceRemove = false;         // registration deletes an existing key first
  std::vector<ScriptKey> children;  // in script order
};

// One root key name ("HKCR", "HKLM", ...) with the keys of its block.
struct ScriptRoot {
  std::string name;
  std::vector<ScriptKey> keys;
};

struct Script {
  std::vector<ScriptRoot> roots;
};

struct Replacement {
  std::string name;  // without the percent signs
  std::string text;
};

// Blocks nested deeper than this are refused; the registry itself allows 512
// levels, no script of ours comes near.
inline constexpr int kMaxScriptDepth = 64;

// Reads `text` into `out`. On failure returns false, leaves `out` empty and
// puts into `error` a message of the form "line N: what went wrong".
bool ParseScript(std::string_view text, const std::vector<Replacement>& replacements, Script& out,
                 std::string& error);

// `text` with every single quote doubled, for use as a replacement inside
// quoted script text, where it then reads back as `text` itself.
std::string QuoteForScript(std::string_view text);

}  // namespace registrar
