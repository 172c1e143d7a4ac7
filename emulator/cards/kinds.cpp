// The card kinds and the settings of a card description, in one place: the
// parser (card_config.cpp) takes its names from here, rc522-sim's --help
// prints card_help(), and every default of a kind is decided here.
#include "kinds.h"

#include <algorithm>

#include "classic.h"
#include "ultralight.h"

namespace sim {

namespace {

constexpr CardKind kKinds[] = {
    {"mifare-classic-mini", "mifare-mini classic-mini mini", CardType::MifareMini,
     "MIFARE Classic Mini: 5 sectors, 320 bytes, SAK 09h"},
    {"mifare-classic-1k", "mifare-1k classic-1k 1k", CardType::Mifare1K,
     "MIFARE Classic 1K: 16 sectors, 1024 bytes, SAK 08h"},
    {"mifare-classic-4k", "mifare-4k classic-4k 4k", CardType::Mifare4K,
     "MIFARE Classic 4K: 40 sectors, 4096 bytes, SAK 18h"},
    {"mifare-ultralight", "ultralight", CardType::Ultralight,
     "MIFARE Ultralight: 7-byte UID, 16 pages, ATQA 44 00, SAK 00h"},
};

// Descriptions fit a help line of 80 columns after an 18-column setting.
constexpr CardSetting kSettings[] = {
    {"uid=HEX", "UID, 4/7/10 bytes; default 11223344, Ultralight 04112233445566", "uid=04112233445566", false,
     false},
    {"atqa=HEX", "ATQA, 2 bytes as sent; default the kind's for the UID size", "atqa=4400", false, false},
    {"sak=HEX", "SAK of the last cascade level; default the kind's", "sak=08", false, false},
    {"dump=FILE", "memory (and UID, ATQA, SAK) from a binary/.eml/MCT/JSON dump", "", true, false},
    {"key-a=KEY", "key A of every sector, 6 bytes", "key-a=A0A1A2A3A4A5", true, false},
    {"key-b=KEY", "key B of every sector, 6 bytes", "key-b=B0B1B2B3B4B5", true, false},
    {"key-a.N=KEY", "key A of sector N", "key-a.1=A0A1A2A3A4A5", true, false},
    {"key-b.N=KEY", "key B of sector N", "key-b.1=B0B1B2B3B4B5", true, false},
    {"block.N=HEX", "content of block N, 16 bytes", "block.4=00112233445566778899AABBCCDDEEFF", true, false},
    {"page.N=HEX", "content of Ultralight page N, 4 bytes", "page.4=E1100600", false, true},
    {"name=TEXT", "the card's name in messages and traces", "name=desk", false, false},
    {"wrong-bcc", "fault: anticollision answers carry a wrong BCC", "wrong-bcc", false, false},
    {"parity-error", "fault: every answer has a parity error", "parity-error", false, false},
    {"crc-error", "fault: answers carry a wrong CRC_A", "crc-error", false, false},
    {"silent-after=K", "fault: no answer after K frames received (0-9999)", "silent-after=12", false, false},
};

constexpr std::uint8_t kDefaultUid4[4] = {0x11, 0x22, 0x33, 0x44};
// 04h is NXP's manufacturer code, the first byte of every Ultralight UID.
constexpr std::uint8_t kDefaultUid7[7] = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

bool has_word(std::string_view words, std::string_view w) {
  while (!words.empty()) {
    const std::size_t space = words.find(' ');
    if (words.substr(0, space) == w) return true;
    if (space == std::string_view::npos) break;
    words.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace

std::span<const CardKind> card_kinds() { return kKinds; }
std::span<const CardSetting> card_settings() { return kSettings; }

std::string card_help(std::size_t indent) {
  const std::string pad(indent, ' ');
  std::size_t width = 0;
  for (const CardSetting &s : kSettings) width = std::max(width, s.syntax.size());
  const std::string column(indent + width + 2, ' ');
  std::string out;
  for (const CardKind &k : kKinds) {
    std::string also(k.aliases);
    for (std::size_t p = also.find(' '); p != std::string::npos; p = also.find(' ', p + 2)) also.replace(p, 1, ", ");
    out += pad + std::string(k.name) + " (also " + also + ")\n" + column + std::string(k.description) + "\n";
  }
  for (const CardSetting &s : kSettings)
    out += pad + std::string(s.syntax) + std::string(width + 2 - s.syntax.size(), ' ') + std::string(s.description) + "\n";
  return out;
}

bool is_classic(CardType type) { return type != CardType::Ultralight; }

std::size_t card_memory_bytes(CardType type) {
  return type == CardType::Ultralight ? ultralight::kBytes : classic::memory_bytes(type);
}

namespace cards {

const CardKind *find_kind(std::string_view name) {
  for (const CardKind &k : kKinds)
    if (k.name == name || has_word(k.aliases, name)) return &k;
  return nullptr;
}

std::vector<std::uint8_t> default_uid(CardType type) {
  if (type == CardType::Ultralight) return {std::begin(kDefaultUid7), std::end(kDefaultUid7)};
  return {std::begin(kDefaultUid4), std::end(kDefaultUid4)};
}

std::uint16_t default_atqa(CardType type, std::size_t uid_len) {
  return type == CardType::Ultralight ? ultralight::kAtqa : classic::default_atqa(type, uid_len);
}

std::uint8_t default_sak(CardType type) {
  return type == CardType::Ultralight ? ultralight::kSak : classic::default_sak(type);
}

std::vector<std::uint8_t> factory_memory(CardType type, const std::vector<std::uint8_t> &uid, std::uint8_t sak,
                                         std::uint16_t atqa) {
  if (type == CardType::Ultralight) return ultralight::factory_memory(uid);
  return classic::factory_memory(type, uid, sak, atqa);
}

}  // namespace cards

}  // namespace sim
