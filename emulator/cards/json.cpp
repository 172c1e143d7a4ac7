/*
 * Turns JSON text into a tree of JsonValue nodes by recursive descent. parse_json gives the text
 * to a Parser, whose document() reads one value, and value() calls itself for nested members and
 * items. The methods share one cursor, p_, which only moves forward. The first failure records its
 * message through fail(), and the false it returns is passed straight up, so the cursor still
 * marks the place when the line is counted.
 */
#include "json.h"

namespace sim::cards {

// A member whose value is JSON null still gives a pointer, to a value of Kind::Null, so callers
// can tell it from an absent one. The pointer leads into this object's map and ends with it.
const JsonValue *JsonValue::get(const std::string &key) const {
  if (kind != Kind::Object) return nullptr;
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

namespace {

constexpr int kMaxDepth = 32;

class Parser {
 public:
  explicit Parser(const std::string &t) : t_(t) {}

  bool document(JsonValue &v) {
    if (!value(v, 0)) return false;
    skip();
    if (p_ != t_.size()) return fail("unexpected text after the end of the JSON value");
    return true;
  }

  std::string error;

 private:
  bool fail(const std::string &what) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < p_ && i < t_.size(); ++i) line += t_[i] == '\n';
    error = "line " + std::to_string(line) + ": " + what;
    return false;
  }

  void skip() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  // The cursor stays put on a mismatch and no error is set, so value() can try one word after
  // another. compare() stops at the end of the text, so a cut-off "tru" simply doesn't match.
  bool literal(const char *word) {
    std::size_t n = std::char_traits<char>::length(word);
    if (t_.compare(p_, n, word) != 0) return false;
    p_ += n;
    return true;
  }

  // The caller must have seen the opening quote at p_, because it is skipped unchecked.
  bool string(std::string &out) {
    ++p_;  // opening quote
    out.clear();
    while (p_ < t_.size() && t_[p_] != '"') {
      char c = t_[p_++];
      if (c == '\\') {
        if (p_ >= t_.size()) break;
        const char e = t_[p_++];
        switch (e) {
          case '"': case '\\': case '/': c = e; break;
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'u': {
            unsigned v = 0;
            for (int i = 0; i < 4; ++i, ++p_) {
              const char h = p_ < t_.size() ? t_[p_] : '\0';
              const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
              if (d < 0) return fail("malformed \\u escape");
              v = v << 4 | unsigned(d);
            }
            c = v < 0x80 ? char(v) : '?';
            break;
          }
          default: return fail("unknown escape in a string");
        }
      }
      out += c;
    }
    if (p_ >= t_.size()) return fail("string without closing quote");
    ++p_;
    return true;
  }

  bool value(JsonValue &v, int depth) {
    // Bounds the recursion, and with it the stack: the outermost value has depth 0, so depth 32
    // still parses and 33 fails.
    if (depth > kMaxDepth) return fail("nested too deeply");
    skip();
    if (p_ >= t_.size()) return fail("unexpected end of file, a value was expected");
    const char c = t_[p_];
    if (c == '{') {
      v.kind = JsonValue::Kind::Object;
      ++p_;
      skip();
      if (p_ < t_.size() && t_[p_] == '}') { ++p_; return true; }
      for (;;) {
        skip();
        if (p_ >= t_.size() || t_[p_] != '"') return fail("a member name in double quotes was expected");
        std::string key;
        if (!string(key)) return false;
        skip();
        if (p_ >= t_.size() || t_[p_] != ':') return fail("':' was expected after \"" + key + "\"");
        ++p_;
        if (!value(v.members[key], depth + 1)) return false;
        skip();
        // After a comma the loop insists on another name, so {"a":1,} is refused.
        if (p_ < t_.size() && t_[p_] == ',') { ++p_; continue; }
        if (p_ < t_.size() && t_[p_] == '}') { ++p_; return true; }
        return fail("',' or '}' was expected");
      }
    }
    if (c == '[') {
      v.kind = JsonValue::Kind::Array;
      ++p_;
      skip();
      if (p_ < t_.size() && t_[p_] == ']') { ++p_; return true; }
      for (;;) {
        v.items.emplace_back();
        if (!value(v.items.back(), depth + 1)) return false;
        skip();
        if (p_ < t_.size() && t_[p_] == ',') { ++p_; continue; }
        if (p_ < t_.size() && t_[p_] == ']') { ++p_; return true; }
        return fail("',' or ']' was expected");
      }
    }
    if (c == '"') {
      v.kind = JsonValue::Kind::String;
      return string(v.text);
    }
    if (literal("true")) { v.kind = JsonValue::Kind::Bool; v.boolean = true; return true; }
    if (literal("false")) { v.kind = JsonValue::Kind::Bool; return true; }
    if (literal("null")) { v.kind = JsonValue::Kind::Null; return true; }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t used = 0;
      try {
        // used tells how many characters belonged to the number, and the cursor moves by that. A
        // lone "-" and an out-of-range 1e999 both throw and end up as "malformed number".
        v.number = std::stod(t_.substr(p_, 32), &used);
      } catch (...) {
        return fail("malformed number");
      }
      v.kind = JsonValue::Kind::Number;
      p_ += used;
      return true;
    }
    return fail(std::string("unexpected character '") + c + "'");
  }

  const std::string &t_;
  std::size_t p_ = 0;
};

}  // namespace

bool parse_json(const std::string &text, JsonValue &out, std::string &error) {
  Parser p(text);
  JsonValue v;
  if (!p.document(v)) {
    error = p.error;
    return false;
  }
  // out is assigned only here, so a failed parse leaves the caller's value as it was.
  out = std::move(v);
  return true;
}

}  // namespace sim::cards
