// Emulated ISO/IEC 14443-3 type A cards (MIFARE Classic Mini, 1K, 4K with
// 4-, 7- or 10-byte UIDs, a Gen1a "magic" Classic; the NFC Forum Type 2 tags
// MIFARE Ultralight, Ultralight EV1, NTAG213/215/216) and the field that
// holds them.
//
// Conventions on the air (AirFrame/AirReply):
// - Bit i of a frame is bit i%8 of data[i/8], sent in that order (LSB first).
// - An answer to a bit-oriented ANTICOLLISION holds only the bits the card
//   sends: the first bit after the split is bit 0 of data[0]; the reader
//   places it at RxAlign.
// - All answers come on the bit grid of ISO/IEC 14443-3 with n = 9:
//   delay_us = (9*128 + 84)/fc after a last bit 1, (9*128 + 20)/fc after 0.
// - Authentication: AUTH (60h/61h, block, CRC_A) plain; nT, 4 bytes plain,
//   most significant byte first; {nR, aR}: 8 bytes, nR first (MSB first),
//   under session = crypto_session(key, uid4, nT, nR); aT under that session.
//   uid4 is the UID of a 4-byte card, else its last four bytes.
// - Several cards answering: bits that differ collide (the merged frame has
//   1 there, collision and coll_bit set); identical answers do not collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "air.h"

namespace sim {

enum class CardType {
  MifareMini,
  Mifare1K,
  Mifare4K,
  Ultralight,
  UltralightEv1,      // MF0UL11: 20 pages, 48 bytes of user memory
  UltralightEv1_128,  // MF0UL21: 41 pages, 128 bytes of user memory
  Ntag213,
  Ntag215,
  Ntag216,
};

// The card kinds a card description can name (kinds.cpp holds the list,
// the settings below and every default of a kind).
struct CardKind {
  std::string_view name;     // the name messages show
  std::string_view aliases;  // other names accepted, separated by spaces
  CardType type;
  std::string_view description;  // one line
};
std::span<const CardKind> card_kinds();

// Families of kinds, for the settings that apply to some only.
enum CardFamily : unsigned {
  kFamilyClassic = 1,     // MIFARE Classic Mini, 1K, 4K
  kFamilyUltralight = 2,  // MIFARE Ultralight (the original, no password)
  kFamilyEv1 = 4,         // MIFARE Ultralight EV1
  kFamilyNtag = 8,        // NTAG213/215/216
  kFamilyType2 = kFamilyUltralight | kFamilyEv1 | kFamilyNtag,
  kFamilyAll = kFamilyClassic | kFamilyType2,
};
unsigned card_family(CardType type);

// The settings of a card description, TYPE:SETTING,SETTING...
struct CardSetting {
  std::string_view syntax;       // "uid=HEX", "key-a.N=KEY", "wrong-bcc"
  std::string_view description;  // one line
  std::string_view example;      // a valid instance, e.g. "uid=04112233445566"
  unsigned families;             // CardFamily bits of the kinds it applies to
};
std::span<const CardSetting> card_settings();
bool setting_applies(const CardSetting &s, CardType type);
// The kinds a setting applies to, in words ("MIFARE Classic", "NTAG and
// Ultralight EV1"); empty for a setting of every kind.
std::string_view setting_scope(const CardSetting &s);

// Both lists as help text: two lines per kind (its names, its description),
// then a line per setting; every line starts with `indent` spaces and, with
// an indent of 2, fits 80 columns.
std::string card_help(std::size_t indent);

bool is_classic(CardType type);
bool is_type2(CardType type);  // Ultralight, Ultralight EV1, NTAG21x
// Memory of a kind: 320/1024/4096 bytes of MIFARE Classic, 4 bytes a page of a Type 2 tag.
std::size_t card_memory_bytes(CardType type);

// Misbehaviour of one card, for fault scenarios.
struct CardFaults {
  bool wrong_bcc = false;     // anticollision answers carry a BCC that does not match
  bool parity_error = false;  // every answer arrives with a parity error
  bool crc_error = false;     // answers with a CRC_A carry a wrong one
  long silent_after = -1;     // stops answering after this many frames received (-1: never)
};

// UID-changeable MIFARE Classic clones.  Gen1a answers the backdoor (40h as
// a 7-bit frame, then 43h) and then READ/WRITE of any block, block 0
// included, without authentication.
enum class Magic { None, Gen1a };

constexpr std::size_t kSignatureBytes = 32;      // READ_SIG: ECDSA r and s
constexpr std::uint32_t kCounterMax = 0xFFFFFF;  // 24-bit one-way counters

struct CardConfig {
  CardType type = CardType::Mifare1K;
  std::vector<std::uint8_t> uid;     // 4, 7 or 10 bytes (Type 2 tags: 7)
  std::vector<std::uint8_t> memory;  // card_memory_bytes(type); empty: factory content
  int atqa = -1;                     // -1: the type's ATQA; else the two bytes, first sent in bits 7-0
  int sak = -1;                      // -1: the type's SAK
  CardFaults faults;
  std::string name;           // for messages and traces
  Magic magic = Magic::None;  // MIFARE Classic only
  // What a Type 2 tag keeps besides its pages:
  std::vector<std::uint8_t> signature;  // READ_SIG (32 bytes); empty: 32 bytes 00h
  std::uint32_t counters[3] = {};       // UL EV1: counters 0-2; NTAG: [2] is the NFC counter
  std::uint32_t auth_failures = 0;      // failed PWD_AUTH since the last good one (NTAG, UL EV1)
  // card-file=FILE: the card was loaded from this file (or made from the
  // other settings when it did not exist) and is written back there at the
  // end of the run (write_card_files).
  std::string card_file;
};

// The name of a kind as card descriptions and JSON dumps give it ("ntag215").
std::string_view card_kind_name(CardType type);

// Parses "TYPE[:SETTING,...]", e.g. "mifare-classic-1k:uid=11223344", with
// the kinds of card_kinds() and the settings of card_settings().  A dump is
// loaded first, whatever its place.  Without a dump the memory is a new
// card's (fills memory in `out`).  On failure returns false and sets error
// to a message naming what is wrong.
bool parse_card_config(const std::string &text, CardConfig &out, std::string &error);

// Loads a dump: MIFARE Classic as raw binary (320/1024/4096 bytes), one
// block per line (.eml), "+Sector: N" text, or JSON; a Type 2 tag as JSON
// ("pages").  Fills type and memory and, where the dump holds them, uid,
// atqa, sak, magic, signature, counters and auth_failures.
bool load_dump(const std::string &path, CardConfig &out, std::string &error);

// The emulator's own JSON dump of a card (what load_dump reads back to the
// same card): kind, UID, ATQA, SAK, every block or page, and for Type 2 tags
// password, PACK, signature, counters and failed authentications.
std::string dump_json(const CardConfig &card);
// Writes dump_json(card) to path atomically (a temporary file in the same
// folder, renamed over path).  False with a message naming path and the
// system's error.
bool write_dump_file(const std::string &path, const CardConfig &card, std::string &error);

class CardFieldImpl;

class CardField : public Field {
 public:
  CardField();
  ~CardField() override;
  CardField(const CardField &) = delete;  // owns impl_
  CardField &operator=(const CardField &) = delete;
  // Adds a card, outside the field until set_present(). Returns its index.
  std::size_t add(const CardConfig &cfg);
  std::size_t count() const;
  // A card enters (true) or leaves (false) the field; leaving powers it down.
  void set_present(std::size_t card, bool present, double now_us);
  void set_rf(bool on, double now_us) override;
  AirReply exchange(const AirFrame &frame, double now_us) override;
  // Memory of a card as it stands now (for tests and dumps).
  const std::vector<std::uint8_t> &memory(std::size_t card) const;
  // Everything the card keeps across a power cycle, as it stands now: its
  // configuration with the current memory, counters and failed authentications.
  CardConfig snapshot(std::size_t card) const;
  // Writes every card that has a card_file back to it; false with a message
  // at the first that fails (the others are still written).
  bool write_card_files(std::string &error) const;

 private:
  std::unique_ptr<CardFieldImpl> impl_;
};

}  // namespace sim
