/*
 * Tests the parser that turns a registrar script into a tree of root keys, keys and named values,
 * after filling in %NAME% replacements. Trees are flattened to one text line per key or value, so
 * that expected results can be written as plain lists. The tests go from the real focuser script
 * through small scripts for replacement and quoting to malformed ones, whose errors must name a
 * line and a reason. The last test cuts and edits the real script at random and accepts either
 * outcome, provided that the tree and the error message agree with it.
 */
#include "server/registrar_script.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "registrar_script_text.h"

namespace {

using registrar::ParseScript;
using registrar::QuoteForScript;
using registrar::Replacement;
using registrar::Script;
using registrar::ScriptKey;

// Walks the tree depth first: the key, its named values, then its children, each with the path so
// far in front. Values therefore come before subkeys whatever their order in the script. Text is
// printed as stored, without doubling quotes again, so a value of one quote shows as three in a
// row.
void Flatten(const ScriptKey& key, const std::string& parent, std::vector<std::string>& lines) {
  const std::string path = parent + "\\" + key.name;
  std::string line = path;
  // Tells a key without a default value from one whose default is empty: "k" gives "HKCR\k", and
  // "k = s ''" gives "HKCR\k = ''".
  if (key.hasDefault) line += " = '" + key.defaultValue + "'";
  if (key.noRemove) line += " [NoRemove]";
  if (key.forceRemove) line += " [ForceRemove]";
  lines.push_back(line);
  for (const auto& value : key.values) {
    lines.push_back(path + " val " + value.name + " = '" + value.text + "'");
  }
  for (const auto& child : key.children) Flatten(child, path, lines);
}

// One line per key and per named value, in script order.
std::vector<std::string> Flatten(const Script& script) {
  std::vector<std::string> lines;
  for (const auto& root : script.roots) {
    // Roots get no line of their own, so "HKCR { }" flattens to an empty list.
    for (const auto& key : root.keys) Flatten(key, root.name, lines);
  }
  return lines;
}

std::vector<std::string> ParseOk(const std::string& text,
                                 const std::vector<Replacement>& replacements = {}) {
  Script script;
  std::string error;
  // Not fatal, so the caller's comparison still runs after a failed parse and reports its own
  // difference.
  EXPECT_TRUE(ParseScript(text, replacements, script, error)) << "expected to parse:\n"
                                                              << text << "\nerror: " << error;
  return Flatten(script);
}

TEST(RegistrarScript, FocuserScriptGivesTheClassEntriesInOrder) {
  // CLSID is shared with other classes and carries NoRemove, while the class's own key below it
  // carries ForceRemove. Swapping the two marks would put other software's registrations at risk.
  const std::vector<std::string> expected = {
      "HKCR\\Halvorin.Focuser.1 = 'Halvorin'",
      "HKCR\\Halvorin.Focuser.1\\CLSID = '{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}'",
      "HKCR\\Halvorin.Focuser = 'Halvorin'",
      "HKCR\\Halvorin.Focuser\\CLSID = '{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}'",
      "HKCR\\Halvorin.Focuser\\CurVer = 'Halvorin.Focuser.1'",
      "HKCR\\CLSID [NoRemove]",
      "HKCR\\CLSID\\{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361} = 'Halvorin' [ForceRemove]",
      "HKCR\\CLSID\\{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}\\ProgID = 'Halvorin.Focuser.1'",
      "HKCR\\CLSID\\{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}\\VersionIndependentProgID = "
      "'Halvorin.Focuser'",
      "HKCR\\CLSID\\{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}\\Programmable [ForceRemove]",
      "HKCR\\CLSID\\{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}\\InprocServer32 = "
      "'C:\\PROGRA~1\\HALVOR~1.DLL'",
      "HKCR\\CLSID\\{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}\\InprocServer32 val ThreadingModel = "
      "'Apartment'",
      "HKCR\\CLSID\\{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}\\TypeLib = "
      "'{A46D0B37-1E92-4C58-B3F7-6E21C9A8D504}'",
  };
  EXPECT_EQ(ParseOk(kFocuserRgs, {{"Module", "C:\\PROGRA~1\\HALVOR~1.DLL"}}), expected);
}

TEST(RegistrarScript, ModulePathWithQuotesReadsBackExactly) {
  // Covers single and doubled quotes, a path that is just a quote, and percent signs and braces,
  // which must come through as plain text once inserted.
  const std::vector<std::string> paths = {"C:\\it's\\focuser.dll", "C:\\''\\x'.dll", "'",
                                          "C:\\100%\\{a}\\b.dll"};
  for (const auto& path : paths) {
    Script script;
    std::string error;
    ASSERT_TRUE(ParseScript(kFocuserRgs, {{"MODULE", QuoteForScript(path)}}, script, error))
        << path << ": " << error;
    // Follows the order of the list in the test above: CLSID is the third key of HKCR, the class
    // its first child, and InprocServer32 the fourth child of that. Adding a key before it in the
    // script shifts these indexes, which the name check below catches.
    const ScriptKey& server = script.roots.at(0).keys.at(2).children.at(0).children.at(3);
    ASSERT_EQ(server.name, "InprocServer32");
    EXPECT_EQ(server.defaultValue, path) << "the value written must be the path itself";
  }
}

TEST(RegistrarScript, UndoubledQuoteInReplacementIsRefused) {
  Script script;
  std::string error;
  // The quoted text would end after "C:\it", with "s\focuser.dll" directly behind it.
  EXPECT_FALSE(ParseScript(kFocuserRgs, {{"Module", "C:\\it's\\focuser.dll"}}, script, error))
      << "a raw quote would end the quoted text early";
  EXPECT_TRUE(script.roots.empty());
}

TEST(RegistrarScript, Replacements) {
  struct Case {
    const char* text;
    std::vector<Replacement> replacements;
    std::vector<std::string> expected;
  };
  // In "%A%%B%" the two middle percent signs close one name and open the next, and are not read as
  // an escaped "%%". Inserted text is not scanned again: A stands for "%B%" and stays so although
  // B is defined. Replacement also works outside quotes, in key and value names.
  const Case cases[] = {
      {"HKCR { k = s '%module%' }", {{"MODULE", "m"}}, {"HKCR\\k = 'm'"}},
      {"HKCR { k = s '%MoDuLe%' }", {{"module", "m"}}, {"HKCR\\k = 'm'"}},
      {"HKCR { k = s '100%%' }", {}, {"HKCR\\k = '100%'"}},
      {"HKCR { k = s '%A%%B%' }", {{"a", "1"}, {"b", "2"}}, {"HKCR\\k = '12'"}},
      {"HKCR { k = s '%A%' }", {{"a", "%B%"}, {"b", "x"}}, {"HKCR\\k = '%B%'"}},
      {"HKCR { %NAME% = s 'v' }", {{"name", "Key"}}, {"HKCR\\Key = 'v'"}},
      {"HKCR { k { val %N% = s '%V%' } }",
       {{"n", "Name"}, {"v", "Value"}},
       {"HKCR\\k", "HKCR\\k val Name = 'Value'"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseOk(c.text, c.replacements), c.expected) << c.text;
  }
}

TEST(RegistrarScript, QuotingAndMarks) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // Inside quotes a doubled quote stands for one, so '''' is a single quote character. Quoting
  // also takes away special meaning: 'val' and 'NoRemove' become ordinary key names, and braces
  // are text. A closing brace may directly follow a closing quote. The long root name comes out in
  // its short form.
  const Case cases[] = {
      {"HKCR { 'a b' = s 'it''s' }", {"HKCR\\a b = 'it's'"}},
      {"HKCR { k = s '''' }", {"HKCR\\k = '''"}},
      {"HKCR { k = s '' }", {"HKCR\\k = ''"}},
      {"HKCR { '{x}' = s '{ } = s'}", {"HKCR\\{x} = '{ } = s'"}},
      {"HKCR { 'val' 'NoRemove' }", {"HKCR\\val", "HKCR\\NoRemove"}},
      {"HKCR { noremove k }", {"HKCR\\k [NoRemove]"}},
      {"HKCR { FORCEREMOVE 'k' }", {"HKCR\\k [ForceRemove]"}},
      {"HKCR { NoRemove ForceRemove k }", {"HKCR\\k [NoRemove] [ForceRemove]"}},
      {"HKCR { k { VAL v = S 'x' } }", {"HKCR\\k", "HKCR\\k val v = 'x'"}},
      {"HKEY_CLASSES_ROOT { k } HKLM { l }", {"HKCR\\k", "HKLM\\l"}},
      {"\r\n\tHKCR\r\n{\r\n\tk\r\n}\r\n", {"HKCR\\k"}},
      {"HKCR { }", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseOk(c.text), c.expected) << c.text;
  }
}

TEST(RegistrarScript, TrailingNulsOfResourceDataAreSpace) {
  // The length is given because a plain C string would stop at the first NUL: 10 characters of
  // script and 2 NULs make 12.
  EXPECT_EQ(ParseOk(std::string("HKCR { k }\0\0", 12)), std::vector<std::string>{"HKCR\\k"});
}

TEST(RegistrarScript, MalformedScriptsFailWithTheirLineAndReason) {
  struct Case {
    std::string text;
    std::vector<Replacement> replacements;
    std::string error;
  };
  // 100000 open blocks, which would exhaust the stack of a parser that recursed for each block
  // without a limit.
  const std::string deep = [] {
    std::string s = "HKCR {";
    for (int i = 0; i < 100000; ++i) s += " k {";
    return s;
  }();
  const Case cases[] = {
      {"", {}, "line 1: no root key"},
      {"  \n ", {}, "line 2: no root key"},
      {"HKCR", {}, "line 1: '{' expected"},
      {"HKCR {\n k {\n }", {}, "line 3: '}' expected, end of text found"},
      {"HKCR { k } }", {}, "line 1: root key name expected, '}' found"},
      {"HKCR { k = s 'open\n}", {}, "line 1: quoted text without its closing quote"},
      {"HKCR { k = s '%NOPE%' }", {{"Module", "m"}}, "line 1: unknown replacement %NOPE%"},
      {"HKCR {\n k = s '%MODULE' }", {{"Module", "m"}}, "line 2: '%' without its closing '%'"},
      {"HKCR { k = 'v' }", {}, "value type 's' expected"},
      {"HKCR { k = d '1' }", {}, "value type 's' expected"},
      {"HKCR { k = s v }", {}, "quoted value expected"},
      {"HKCR { k = s }", {}, "quoted value expected"},
      {"HKCR { k = }", {}, "value type 's' expected"},
      {"HKCR { = s 'v' }", {}, "key name expected, '=' found"},
      {"HKCR { NoRemove }", {}, "key name expected, '}' found"},
      {"HKCR { '' = s 'v' }", {}, "empty key name"},
      {"HKCR { k { val '' = s 'v' } }", {}, "empty value name"},
      {"HKCR { k { val v s 'x' } }", {}, "'=' expected"},
      {"HKCR { val v = s 'x' }", {}, "named value outside a key"},
      {"HKCR { 'a\\b' }", {}, "key name with '\\'"},
      {"HKXX { }", {}, "unknown root key 'HKXX'"},
      {"HKCR { it's }", {}, "quote inside a name"},
      {"HKCR { 'a'b }", {}, "white space expected after quoted text"},
      {"HKCR{k=s'v'}", {}, "quote inside a name"},  // tokens need white space between them
      {std::string("HKCR { k = s 'a\0b' }", 20), {}, "NUL character in quoted text"},
      {deep, {}, "keys nested too deeply"},
  };
  for (const auto& c : cases) {
    Script script;
    // Starts with a root in place, so the emptiness check below proves that a failed parse clears
    // the caller's script and does not just leave it alone.
    script.roots.push_back({"HKCR", {}});
    std::string error;
    EXPECT_FALSE(ParseScript(c.text, c.replacements, script, error))
        << "expected to fail: " << c.text.substr(0, 60);
    EXPECT_NE(error.find(c.error), std::string::npos)
        << "for " << c.text.substr(0, 60) << "\nexpected an error containing: " << c.error
        << "\ngot: " << error;
    // With a start position of 0, rfind can match nowhere but at the very beginning.
    EXPECT_EQ(error.rfind("line ", 0), 0u) << "error names its line: " << error;
    EXPECT_TRUE(script.roots.empty()) << "a failed parse leaves no tree";
  }
}

// Every cut and many random edits of the real script either parse or fail with
// a message; none may read past the text (run under AddressSanitizer).
TEST(RegistrarScript, TruncatedAndMutatedScriptsNeverCrash) {
  const std::string original = kFocuserRgs;
  const std::vector<Replacement> replacements = {{"Module", "C:\\x.dll"}};
  // The outcome itself is not judged, only that it is consistent: success comes with no message,
  // failure with a message and an empty tree.
  auto check = [&](const std::string& text) {
    // Parse a heap copy of exactly the text's size, so a read past it is seen.
    std::vector<char> exact(text.begin(), text.end());
    Script script;
    std::string error;
    const bool ok =
        ParseScript(std::string_view(exact.data(), exact.size()), replacements, script, error);
    if (ok) {
      EXPECT_TRUE(error.empty());
    } else {
      EXPECT_FALSE(error.empty()) << "a failure carries a message";
      EXPECT_TRUE(script.roots.empty());
    }
  };
  size_t truncatedOk = 0;
  const size_t lastBrace = original.rfind('}');
  // n is the number of characters kept. It runs from 0, the empty text, to lastBrace, which leaves
  // out just the final brace.
  for (size_t n = 0; n <= lastBrace; ++n) {
    Script script;
    std::string error;
    std::vector<char> exact(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(n));
    if (ParseScript(std::string_view(exact.data(), exact.size()), replacements, script, error)) {
      ++truncatedOk;
    }
  }
  EXPECT_EQ(truncatedOk, 0u) << "every cut before the last brace leaves a block open";

  // The fixed seed, and plain remainders instead of library distributions, give the same sequence
  // of edits on each run, so a failing round can be repeated.
  std::mt19937 random(20261218u);
  // The characters with a meaning in the grammar, a few ordinary ones, and a NUL, which is why the
  // length of 15 is given.
  const std::string alphabet = std::string("{}'=% sSvV\n\\aK\0", 15);
  for (int round = 0; round < 20000; ++round) {
    std::string text = original;
    const int edits = 1 + static_cast<int>(random() % 4);
    // Deletions could use up the text, and the remainder by its size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          // Removes 1 to 8 characters. erase stops at the end of the text by itself, and at is
          // always below the size, so it does not throw.
          text.erase(at, 1 + random() % 8);
          break;
      }
    }
    check(text);
  }
}

}  // namespace
