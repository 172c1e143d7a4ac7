// Hexadecimal text to bytes, for card descriptions and dumps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::cards {

// Whole string of hexadecimal digit pairs (no separators); false if anything else.
inline bool parse_hex(const std::string &text, std::vector<std::uint8_t> &out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.empty() || text.size() % 2) return false;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(std::uint8_t(hi << 4 | lo));
  }
  out = bytes;
  return true;
}

}  // namespace sim::cards
