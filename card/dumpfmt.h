// A card's memory as a file: raw bytes (.mfd/.bin), one block or page per
// line in hexadecimal (.eml), or JSON in the emulator's dump format (Card
// Type (the card kind), UID, ATQA, SAK, Signature; "blocks" or "pages", SectorKeys), which rc522-sim --dump
// loads as the card.  Told apart by content when read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keys.h"

namespace cardops {

enum class DumpFormat { raw, eml, json };
std::optional<DumpFormat> parse_format(const std::string &name);  // "raw", "eml", "json"

struct SectorKeys {
  std::optional<Key> a, b;
};

struct CardImage {
  bool classic = true;  // else a Type 2 tag
  std::string kind;     // the emulator's card kind: "mifare-classic-1k", "ntag215", ... (empty: unknown)
  std::vector<std::uint8_t> uid;
  std::array<std::uint8_t, 2> atqa{};  // as sent on air
  std::uint8_t sak = 0;
  std::vector<std::uint8_t> memory;     // 16-byte blocks or 4-byte pages
  std::map<unsigned, SectorKeys> keys;  // MIFARE Classic: the keys that worked
  // Type 2 tags: READ_SIG's answer; the password and PACK when known (a
  // reader reads their pages as zeros).
  std::optional<std::array<std::uint8_t, 32>> signature;
  std::optional<std::array<std::uint8_t, 4>> password;
  std::optional<std::array<std::uint8_t, 2>> pack;
  unsigned unit() const { return classic ? 16 : 4; }
  unsigned units() const { return static_cast<unsigned>(memory.size() / unit()); }
};

std::string render(const CardImage &image, DumpFormat format);
// Throws std::invalid_argument with what is wrong (no file name: the caller adds it).
CardImage parse_image(const std::string &content);

}  // namespace cardops
