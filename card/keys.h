// MIFARE Classic keys: the candidates a command tries, from the command line,
// a key list or the well-known defaults.  A key's bytes are never part of a
// message; a key is named by where it came from ("--keys line 3").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardops {

using Key = std::array<std::uint8_t, 6>;
enum class KeyType { a, b };
const char *key_type_text(KeyType t);  // "A", "B"

struct KeyCandidate {
  KeyType type;
  Key key;
  std::string source;  // where it came from: "--key-a", "default key 2", "--keys line 3"
};

// Twelve hexadecimal digits.
std::optional<Key> parse_key(std::string_view text);

// The defaults: FFFFFFFFFFFF, A0A1A2A3A4A5, D3F7D3F7D3F7, 000000000000.
std::vector<Key> default_keys();

// A key list's text: one key per line, '#' starts a comment, blank lines
// allowed.  Throws std::invalid_argument naming the line of a bad key.
std::vector<std::pair<Key, unsigned>> parse_key_list(std::string_view text);

// The keys to try per sector, in order.  With keys from a list or the
// defaults each key is tried as key A, then as key B.
class KeyPlan {
 public:
  static KeyPlan key_a(const Key &k);
  static KeyPlan key_b(const Key &k);
  static KeyPlan list(const std::vector<std::pair<Key, unsigned>> &keys, const std::string &file_label);
  static KeyPlan defaults();
  // Keys found elsewhere (a dump's trailers) tried after the plan's own.
  void add(KeyCandidate c);
  const std::vector<KeyCandidate> &candidates() const { return candidates_; }

 private:
  std::vector<KeyCandidate> candidates_;
};

}  // namespace cardops
