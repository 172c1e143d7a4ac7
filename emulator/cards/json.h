// A small JSON reader for card dumps: objects, arrays, strings, numbers,
// true/false/null.  Enough for proxmark3-style dumps; no \u escapes beyond ASCII.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim::cards {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  const JsonValue *get(const std::string &key) const;  // nullptr if absent or not an object
};

// On failure returns false with error naming the line and what was expected.
bool parse_json(const std::string &text, JsonValue &out, std::string &error);

}  // namespace sim::cards
