/*
 * Turns the text of a registration script into a tree of root keys, keys and values; it doesn't
 * touch the registry itself. ParseScript first expands the %NAME% replacements over the whole
 * text, then runs a recursive-descent parser that looks one token ahead. Each parsing step starts
 * with its first token already in token_ and, on success, leaves the token after its construct
 * there. On failure a step stores a message in error_ and returns false, which its callers pass
 * straight up. QuoteForScript prepares text that is to stand between single quotes in a script.
 */
#include "server/registrar_script.h"

#include <cstddef>
#include <utility>

namespace registrar {
namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// NUL counts as space between tokens: resource data may come padded with it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\0';
}

size_t LineAt(std::string_view text, size_t offset) {
  size_t line = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') ++line;
  }
  return line;
}

std::string AtLine(std::string_view text, size_t offset, const std::string& what) {
  return "line " + std::to_string(LineAt(text, offset)) + ": " + what;
}

// Replaces %NAME% throughout the text. The replacement text is not scanned
// again, so a "%" in it stays as it is.
bool Expand(std::string_view text, const std::vector<Replacement>& replacements,
            std::string& expanded, std::string& error) {
  expanded.clear();
  expanded.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '%') {
      expanded.push_back(c);
      ++i;
      continue;
    }
    // Quotes have no meaning at this stage, so a '%' inside quoted text also opens a replacement
    // and needs its partner.
    const size_t close = text.find('%', i + 1);
    if (close == std::string_view::npos) {
      error = AtLine(text, i, "'%' without its closing '%'");
      return false;
    }
    const std::string_view name = text.substr(i + 1, close - i - 1);
    // Two adjacent percent signs enclose an empty name and stand for one literal sign: "100%%"
    // becomes "100%".
    if (name.empty()) {
      expanded.push_back('%');
    } else {
      const Replacement* found = nullptr;
      for (const Replacement& r : replacements) {
        if (EqualNoCase(r.name, name)) {
          found = &r;
          break;
        }
      }
      if (!found) {
        error = AtLine(text, i, "unknown replacement %" + std::string(name) + "%");
        return false;
      }
      expanded += found->text;
    }
    i = close + 1;
  }
  return true;
}

// The kind is kept beside the text because quoting changes the meaning: a quoted '{' or 'val' is
// plain text, while the bare word is syntax. Both tests below therefore refuse quoted tokens.
// Punctuation is compared exactly, keywords without regard to ASCII case.
struct Token {
  enum Kind { kEnd, kWord, kQuoted } kind = kEnd;
  std::string text;
  size_t offset = 0;

  bool IsWord(std::string_view word) const { return kind == kWord && text == word; }
  bool IsKeyword(std::string_view word) const { return kind == kWord && EqualNoCase(text, word); }
};

class Parser {
 public:
  // Only a view is kept, so the text must outlive the parser.
  explicit Parser(std::string_view text) : text_(text) {}

  // Needs at least one root key. Roots are added to `out` as they are completed, so after a
  // failure it may hold the earlier ones; ParseScript passes a local script for that reason.
  bool Parse(Script& out, std::string& error) {
    if (!Advance()) return Fail(error);
    if (token_.kind == Token::kEnd) {
      error_ = AtLine(text_, token_.offset, "no root key");
      return Fail(error);
    }
    while (token_.kind != Token::kEnd) {
      ScriptRoot root;
      if (!ParseRoot(root)) return Fail(error);
      out.roots.push_back(std::move(root));
    }
    return true;
  }

 private:
  bool Fail(std::string& error) {
    error = error_;
    return false;
  }

  // Returns false so that a caller can report and leave in one statement. The line is that of the
  // current token, counted in the expanded text, so line breaks brought in by a replacement count
  // too.
  bool Error(const std::string& what) {
    error_ = AtLine(text_, token_.offset, what);
    return false;
  }

  // Reads the next token into token_.
  bool Advance() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    token_ = Token{};
    token_.offset = pos_;
    // The end is a token, not an error, and reading again at the end yields it again. The grammar
    // steps decide whether the text may stop there.
    if (pos_ >= text_.size()) return true;
    if (text_[pos_] == '\'') {
      token_.kind = Token::kQuoted;
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size()) return Error("quoted text without its closing quote");
        const char c = text_[pos_++];
        if (c == '\'') {
          // A doubled quote inside quoted text stands for one: 'it''s' yields it's. A single quote
          // ends the text.
          if (pos_ < text_.size() && text_[pos_] == '\'') {
            token_.text.push_back('\'');
            ++pos_;
            continue;
          }
          break;
        }
        if (c == '\0') return Error("NUL character in quoted text");
        token_.text.push_back(c);
      }
      // Braces may touch the closing quote, as in 'Name'{, but "=" may not. The offset is moved so
      // that the message names the line of the offending character, not that of the opening quote.
      if (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != '{' &&
          text_[pos_] != '}') {
        token_.offset = pos_;
        return Error("white space expected after quoted text");
      }
      return true;
    }
    token_.kind = Token::kWord;
    // A bare word runs to the next white space, so braces and "=" don't end it: Name{ is one word,
    // and the brace needs a space before it to open a block.
    while (pos_ < text_.size() && !IsSpace(text_[pos_])) {
      if (text_[pos_] == '\'') {
        token_.offset = pos_;
        return Error("quote inside a name; quote the whole name");
      }
      token_.text.push_back(text_[pos_++]);
    }
    return true;
  }

  bool Expect(std::string_view word) {
    if (!token_.IsWord(word)) return Error("'" + std::string(word) + "' expected");
    return Advance();
  }

  // A key or value name: quoted, or a word that is no punctuation.
  bool TakeName(std::string& name, const char* what) {
    if (token_.kind == Token::kEnd)
      return Error(std::string(what) + " expected, end of text found");
    // Only the bare forms are refused; a name consisting of a brace can be written in quotes.
    if (token_.kind == Token::kWord &&
        (token_.text == "{" || token_.text == "}" || token_.text == "=")) {
      return Error(std::string(what) + " expected, '" + token_.text + "' found");
    }
    if (token_.text.empty()) return Error(std::string("empty ") + what);
    // Moving the text out is fine because Advance replaces the whole token next.
    name = std::move(token_.text);
    return Advance();
  }

  // "= s 'text'"; the "=" is the current token.
  bool TakeStringValue(std::string& value) {
    if (!Expect("=")) return false;
    if (!token_.IsKeyword("s")) return Error("value type 's' expected");
    if (!Advance()) return false;
    if (token_.kind != Token::kQuoted) return Error("quoted value expected");
    value = std::move(token_.text);
    return Advance();
  }

  bool ParseRoot(ScriptRoot& root) {
    static constexpr std::pair<const char*, const char*> kRoots[] = {
        {"HKCR", "HKCR"}, {"HKEY_CLASSES_ROOT", "HKCR"},
        {"HKCU", "HKCU"}, {"HKEY_CURRENT_USER", "HKCU"},
        {"HKLM", "HKLM"}, {"HKEY_LOCAL_MACHINE", "HKLM"},
        {"HKU", "HKU"},   {"HKEY_USERS", "HKU"}};
    // TakeName moves on to the next token, so the position is saved first for the message about an
    // unknown root.
    const size_t at = token_.offset;
    std::string name;
    if (!TakeName(name, "root key name")) return false;
    // Long and short spellings both end as the short name: "hkey_classes_root" gives "HKCR". A
    // name that matches no row leaves root.name empty, which the test below reports.
    for (const auto& [written, shortName] : kRoots) {
      if (EqualNoCase(name, written)) root.name = shortName;
    }
    if (root.name.empty()) {
      error_ = AtLine(text_, at, "unknown root key '" + name + "'");
      return false;
    }
    return ParseBlock(nullptr, root.keys, 1);
  }

  // "{ entries }"; `owner` receives "val" entries, null in a root's block.
  bool ParseBlock(ScriptKey* owner, std::vector<ScriptKey>& keys, int depth) {
    // ParseBlock and ParseKey call each other, one level deeper for each nested block, so this
    // limit also bounds the recursion on the stack. A root's block is level 1.
    if (depth > kMaxScriptDepth) return Error("keys nested too deeply");
    if (!Expect("{")) return false;
    while (!token_.IsWord("}")) {
      if (token_.kind == Token::kEnd) return Error("'}' expected, end of text found");
      // Tested before keys, so an entry that begins with a bare val is a named value in any letter
      // case. A key of that name can be written in quotes.
      if (token_.IsKeyword("val")) {
        if (!owner) return Error("named value outside a key");
        if (!Advance()) return false;
        ScriptValue value;
        if (!TakeName(value.name, "value name")) return false;
        if (!TakeStringValue(value.text)) return false;
        owner->values.push_back(std::move(value));
        continue;
      }
      ScriptKey key;
      if (!ParseKey(key, depth)) return false;
      keys.push_back(std::move(key));
    }
    return Advance();
  }

  bool ParseKey(ScriptKey& key, int depth) {
    // The prefixes may come in any order, be repeated or be combined; each only sets its flag.
    for (;;) {
      if (token_.IsKeyword("NoRemove")) {
        key.noRemove = true;
      } else if (token_.IsKeyword("ForceRemove")) {
        key.forceRemove = true;
      } else {
        break;
      }
      if (!Advance()) return false;
    }
    const size_t at = token_.offset;
    if (!TakeName(key.name, "key name")) return false;
    // A separator would make one script key stand for a path of registry keys,
    // which removal could not follow.
    if (key.name.find('\\') != std::string::npos) {
      error_ = AtLine(text_, at, "key name with '\\': " + key.name);
      return false;
    }
    // The flag separates an empty default value, written = s '', from no default at all; the text
    // is empty in both cases.
    if (token_.IsWord("=")) {
      key.hasDefault = true;
      if (!TakeStringValue(key.defaultValue)) return false;
    }
    // The block is optional. Without one the key has no children or named values, and the current
    // token already belongs to the next entry or closes the enclosing block.
    if (token_.IsWord("{")) return ParseBlock(&key, key.children, depth + 1);
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  Token token_;
  std::string error_;
};

}  // namespace

bool ParseScript(std::string_view text, const std::vector<Replacement>& replacements, Script& out,
                 std::string& error) {
  // `out` is emptied at once and filled only after the whole text has parsed, so a failure leaves
  // an empty script, never a partial one.
  out = Script{};
  std::string expanded;
  if (!Expand(text, replacements, expanded, error)) return false;
  Script parsed;
  if (!Parser(expanded).Parse(parsed, error)) return false;
  out = std::move(parsed);
  return true;
}

// Doubles each single quote, which the parser folds back into one: C:\it's becomes C:\it''s. The
// surrounding quotes aren't added. Percent signs stay single, which suits text used as a
// replacement, as Expand doesn't scan that again.
std::string QuoteForScript(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (const char c : text) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  return quoted;
}

}  // namespace registrar
