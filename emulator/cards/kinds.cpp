// The card kinds and the settings of a card description, in one place: the
// parser (card_config.cpp) takes its names from here, rc522-sim's --help
// prints card_help(), and every default of a kind is decided here.
#include "kinds.h"

#include <algorithm>

#include "classic.h"
#include "type2.h"

namespace sim {

namespace {

// Each row holds the name, the aliases separated by single spaces, the type and the help text.
// find_kind() takes the first row that matches, so a name or alias must not occur in two rows.
// card_help() lists the kinds in this order.
constexpr CardKind kKinds[] = {
    {"mifare-classic-mini", "mifare-mini classic-mini mini", CardType::MifareMini,
     "MIFARE Classic Mini: 5 sectors, 320 bytes, SAK 09h"},
    {"mifare-classic-1k", "mifare-1k classic-1k 1k", CardType::Mifare1K,
     "MIFARE Classic 1K: 16 sectors, 1024 bytes, SAK 08h"},
    {"mifare-classic-4k", "mifare-4k classic-4k 4k", CardType::Mifare4K,
     "MIFARE Classic 4K: 40 sectors, 4096 bytes, SAK 18h"},
    {"mifare-ultralight", "ultralight", CardType::Ultralight,
     "MIFARE Ultralight: 7-byte UID, 16 pages, ATQA 44 00, SAK 00h"},
    {"ultralight-ev1", "mf0ul11 ultralight-ev1-48", CardType::UltralightEv1,
     "Ultralight EV1 MF0UL11: 20 pages, 48 bytes user memory"},
    {"ultralight-ev1-128", "mf0ul21", CardType::UltralightEv1_128,
     "Ultralight EV1 MF0UL21: 41 pages, 128 bytes user memory"},
    {"ntag213", "ntag-213", CardType::Ntag213, "NTAG213: 45 pages, 144 bytes user memory"},
    {"ntag215", "ntag-215", CardType::Ntag215, "NTAG215: 135 pages, 504 bytes user memory"},
    {"ntag216", "ntag-216", CardType::Ntag216, "NTAG216: 231 pages, 888 bytes user memory"},
};

// Family masks for the last column of kSettings. setting_applies() tests them for overlap, but
// setting_scope() compares them for equality, so a new combination also needs a case there.
constexpr unsigned kAll = kFamilyAll, kClassic = kFamilyClassic, kType2 = kFamilyType2,
                   kPassword = kFamilyEv1 | kFamilyNtag;

// Descriptions fit a help line of 80 columns after an 18-column setting.
constexpr CardSetting kSettings[] = {
    {"uid=HEX", "UID, 4/7/10 bytes; default 11223344, Type 2: 04112233445566", "uid=04112233445566", kAll},
    {"atqa=HEX", "ATQA, 2 bytes as sent; default the kind's for the UID size", "atqa=4400", kAll},
    {"sak=HEX", "SAK of the last cascade level; default the kind's", "sak=08", kAll},
    {"dump=FILE", "memory (and UID, ATQA, SAK) from a binary/.eml/MCT/JSON dump", "", kAll},
    {"card-file=FILE", "the card from FILE if it exists, written back at the end", "", kAll},
    {"key-a=KEY", "key A of every sector, 6 bytes", "key-a=A0A1A2A3A4A5", kClassic},
    {"key-b=KEY", "key B of every sector, 6 bytes", "key-b=B0B1B2B3B4B5", kClassic},
    {"key-a.N=KEY", "key A of sector N", "key-a.1=A0A1A2A3A4A5", kClassic},
    {"key-b.N=KEY", "key B of sector N", "key-b.1=B0B1B2B3B4B5", kClassic},
    {"block.N=HEX", "content of block N, 16 bytes", "block.4=00112233445566778899AABBCCDDEEFF", kClassic},
    {"magic=gen1a", "a UID-changeable clone answering the Gen1a backdoor", "magic=gen1a", kClassic},
    {"page.N=HEX", "content of page N, 4 bytes", "page.4=E1100600", kType2},
    {"password=HEX", "PWD_AUTH password, 4 bytes (default FFFFFFFF)", "password=11223344", kPassword},
    {"pack=HEX", "password acknowledge PWD_AUTH answers, 2 bytes", "pack=8080", kPassword},
    {"auth0=HEX", "first page the password protects (default FF: none)", "auth0=10", kPassword},
    {"access=HEX", "CFG1 ACCESS byte: PROT 80, CFGLCK 40, NFC_CNT_EN 10, AUTHLIM", "access=80", kPassword},
    {"signature=HEX", "READ_SIG answer, 32 bytes (default 32 bytes 00)",
     "signature="
     "00112233445566778899AABBCCDDEEFF"
     "00112233445566778899AABBCCDDEEFF",
     kPassword},
    {"counter=N", "NFC counter (READ_CNT 02h), 0-16777215", "counter=7", kFamilyNtag},
    {"counter.N=V", "Ultralight EV1 counter N (0-2), V 0-16777215", "counter.1=7", kFamilyEv1},
    {"name=TEXT", "the card's name in messages and traces", "name=desk", kAll},
    {"wrong-bcc", "fault: anticollision answers carry a wrong BCC", "wrong-bcc", kAll},
    {"parity-error", "fault: every answer has a parity error", "parity-error", kAll},
    {"crc-error", "fault: answers carry a wrong CRC_A", "crc-error", kAll},
    {"silent-after=K", "fault: no answer after K frames received (0-9999)", "silent-after=12", kAll},
};

// The help text of uid=HEX spells out both default UIDs; change them together.
constexpr std::uint8_t kDefaultUid4[4] = {0x11, 0x22, 0x33, 0x44};
// 04h is NXP's manufacturer code, the first byte of every Ultralight and NTAG UID.
constexpr std::uint8_t kDefaultUid7[7] = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// Compares whole words, not substrings: in "mifare-1k classic-1k 1k" the word "1k" matches only at
// the third step, and "classic" not at all. For the last word space is npos, and substr() then
// takes the rest of the text.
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

// Both spans view constant tables with static storage, so callers may keep them, and pointers to
// their elements, for the whole run.
std::span<const CardKind> card_kinds() { return kKinds; }
std::span<const CardSetting> card_settings() { return kSettings; }

// Setting descriptions start at one column, found from the longest syntax. That is 14 characters
// now ("silent-after=K"), so with an indent of 2 the column is 2 + 14 + 2 = 18. A longer syntax
// moves every description to the right and takes room from the 80-column lines.
std::string card_help(std::size_t indent) {
  const std::string pad(indent, ' ');
  std::size_t width = 0;
  for (const CardSetting &s : kSettings) width = std::max(width, s.syntax.size());
  const std::string column(indent + width + 2, ' ');
  std::string out;
  for (const CardKind &k : kKinds) {
    std::string also(k.aliases);
    // Turns "mf0ul11 ultralight-ev1-48" into "mf0ul11, ultralight-ev1-48". The search resumes at p
    // + 2, past the inserted comma and space; from p + 1 it would find the new space again and
    // never end.
    for (std::size_t p = also.find(' '); p != std::string::npos; p = also.find(' ', p + 2)) also.replace(p, 1, ", ");
    // A kind's name and aliases can be wider than the setting column, so the description goes on a
    // line of its own, indented to that column.
    out += pad + std::string(k.name) + (also.empty() ? "" : " (also " + also + ")") + "\n" + column +
           std::string(k.description) + "\n";
  }
  // width is the maximum over this same table, so the unsigned subtraction can't wrap. "sak=HEX"
  // has 7 characters and gets 14 + 2 - 7 = 9 spaces.
  for (const CardSetting &s : kSettings)
    out +=
        pad + std::string(s.syntax) + std::string(width + 2 - s.syntax.size(), ' ') + std::string(s.description) + "\n";
  return out;
}

// The family decides which settings a kind accepts and, through is_classic() and is_type2(), which
// card model supplies its defaults and memory. A new kind therefore needs a case here as well as a
// row in kKinds.
unsigned card_family(CardType type) {
  switch (type) {
    case CardType::MifareMini:
    case CardType::Mifare1K:
    case CardType::Mifare4K: return kFamilyClassic;
    case CardType::Ultralight: return kFamilyUltralight;
    case CardType::UltralightEv1:
    case CardType::UltralightEv1_128: return kFamilyEv1;
    case CardType::Ntag213:
    case CardType::Ntag215:
    case CardType::Ntag216: return kFamilyNtag;
  }
  // A type without a case counts as MIFARE Classic.
  return kFamilyClassic;
}

// One shared family is enough: password=HEX carries the Ultralight EV1 and NTAG masks, so it
// applies to an NTAG213.
bool setting_applies(const CardSetting &s, CardType type) { return (s.families & card_family(type)) != 0; }

// Matches the whole mask, not single families. An empty result means that the setting has no
// restriction to report.
std::string_view setting_scope(const CardSetting &s) {
  switch (s.families) {
    case kFamilyAll: return "";
    case kFamilyClassic: return "MIFARE Classic";
    case kFamilyType2: return "Type 2 tags";
    case kFamilyEv1 | kFamilyNtag: return "NTAG and Ultralight EV1";
    case kFamilyNtag: return "NTAG";
    case kFamilyEv1: return "Ultralight EV1";
    default: return "some kinds";
  }
}

// Gives the full name, never an alias, so find_kind() on the result leads back to the same row.
// "?" stands for a type without a row and is not a name find_kind() knows.
std::string_view card_kind_name(CardType type) {
  for (const CardKind &k : kKinds)
    if (k.type == type) return k.name;
  return "?";
}

bool is_classic(CardType type) { return card_family(type) == kFamilyClassic; }
// Defined as the complement of is_classic(), so each type belongs to exactly one of the two models
// and the two-way choices below need no third branch.
bool is_type2(CardType type) { return !is_classic(type); }

std::size_t card_memory_bytes(CardType type) {
  return is_type2(type) ? type2::memory_bytes(type) : classic::memory_bytes(type);
}

namespace cards {

// The match is exact and case-sensitive: "1k" finds mifare-classic-1k, "1K" gives nullptr. The
// result points into kKinds and must not be freed.
const CardKind *find_kind(std::string_view name) {
  for (const CardKind &k : kKinds)
    if (k.name == name || has_word(k.aliases, name)) return &k;
  return nullptr;
}

// The length matters as well as the bytes: type2::factory_memory() fills in a tag's pages only for
// a UID of kUidBytes and otherwise returns them all zero.
std::vector<std::uint8_t> default_uid(CardType type) {
  if (is_type2(type)) return {std::begin(kDefaultUid7), std::end(kDefaultUid7)};
  return {std::begin(kDefaultUid4), std::end(kDefaultUid4)};
}

// uid_len counts only for MIFARE Classic; Type 2 tags have one fixed ATQA.
std::uint16_t default_atqa(CardType type, std::size_t uid_len) {
  return is_type2(type) ? type2::kAtqa : classic::default_atqa(type, uid_len);
}

std::uint8_t default_sak(CardType type) { return is_type2(type) ? type2::kSak : classic::default_sak(type); }

// sak and atqa are passed on for MIFARE Classic only; a Type 2 image is built without them. With
// the default UID 04 11 22 33 44 55 66 a Type 2 tag gets the check bytes 88h ^ 04h ^ 11h ^ 22h =
// BFh at offset 3 and 33h ^ 44h ^ 55h ^ 66h = 44h at offset 8.
std::vector<std::uint8_t> factory_memory(CardType type, const std::vector<std::uint8_t> &uid, std::uint8_t sak,
                                         std::uint16_t atqa) {
  if (is_type2(type)) return type2::factory_memory(type, uid);
  return classic::factory_memory(type, uid, sak, atqa);
}

}  // namespace cards

}  // namespace sim
