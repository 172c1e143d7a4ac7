// MIFARE Classic keys.
#include "keys.h"

#include <stdexcept>

#include "hex.h"

namespace cardops {

const char *key_type_text(KeyType t) { return t == KeyType::a ? "A" : "B"; }

std::optional<Key> parse_key(std::string_view text) {
  if (text.size() != 12) return std::nullopt;
  const auto bytes = parse_hex(text);
  if (!bytes || bytes->size() != 6) return std::nullopt;
  Key k{};
  for (std::size_t i = 0; i < 6; ++i) k[i] = (*bytes)[i];
  return k;
}

std::vector<Key> default_keys() {
  return {Key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
          Key{0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7}, Key{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
}

std::vector<std::pair<Key, unsigned>> parse_key_list(std::string_view text) {
  std::vector<std::pair<Key, unsigned>> keys;
  unsigned line_no = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    ++line_no;
    pos = end + 1;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (end == text.size()) break;
      continue;
    }
    const auto k = parse_key(line);
    // The line's text is not repeated: it may be a key with a typo.
    if (!k)
      throw std::invalid_argument("line " + std::to_string(line_no) + ": expected a key of 12 hexadecimal digits");
    keys.emplace_back(*k, line_no);
    if (end == text.size()) break;
  }
  return keys;
}

KeyPlan KeyPlan::key_a(const Key &k) {
  KeyPlan p;
  p.candidates_.push_back({KeyType::a, k, "--key-a"});
  return p;
}

KeyPlan KeyPlan::key_b(const Key &k) {
  KeyPlan p;
  p.candidates_.push_back({KeyType::b, k, "--key-b"});
  return p;
}

KeyPlan KeyPlan::list(const std::vector<std::pair<Key, unsigned>> &keys, const std::string &file_label) {
  KeyPlan p;
  for (const auto &[k, line] : keys)
    p.candidates_.push_back({KeyType::a, k, file_label + " line " + std::to_string(line)});
  for (const auto &[k, line] : keys)
    p.candidates_.push_back({KeyType::b, k, file_label + " line " + std::to_string(line)});
  return p;
}

KeyPlan KeyPlan::defaults() {
  KeyPlan p;
  const auto keys = default_keys();
  for (std::size_t i = 0; i < keys.size(); ++i)
    p.candidates_.push_back({KeyType::a, keys[i], "default key " + std::to_string(i + 1)});
  for (std::size_t i = 0; i < keys.size(); ++i)
    p.candidates_.push_back({KeyType::b, keys[i], "default key " + std::to_string(i + 1)});
  return p;
}

void KeyPlan::add(KeyCandidate c) {
  for (const auto &have : candidates_)
    if (have.type == c.type && have.key == c.key) return;
  candidates_.push_back(std::move(c));
}

}  // namespace cardops
