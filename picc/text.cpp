// UID and ATQA as text; kept apart from the chip code so that a program that
// only prints cards links no register access.
#include <cstdio>

#include "picc.h"

namespace picc {

std::string uid_hex(std::span<const std::uint8_t> uid) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(uid.size() * 2);
  for (std::uint8_t b : uid) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::uint16_t atqa_word(const std::uint8_t atqa[2]) { return static_cast<std::uint16_t>(atqa[0] | (atqa[1] << 8)); }

std::string atqa_hex(std::uint16_t atqa) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(atqa));
  return buf;
}

std::string atqa_hex(const std::uint8_t atqa[2]) { return atqa_hex(atqa_word(atqa)); }

}  // namespace picc
