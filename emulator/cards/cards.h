// Emulated ISO/IEC 14443-3 type A cards (MIFARE Classic Mini, 1K, 4K with
// 4-, 7- or 10-byte UIDs, MIFARE Ultralight) and the field that holds them.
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

enum class CardType { MifareMini, Mifare1K, Mifare4K, Ultralight };

// The card kinds a card description can name (kinds.cpp holds the list,
// the settings below and every default of a kind).
struct CardKind {
  std::string_view name;         // the name messages show
  std::string_view aliases;      // other names accepted, separated by spaces
  CardType type;
  std::string_view description;  // one line
};
std::span<const CardKind> card_kinds();

// The settings of a card description, TYPE:SETTING,SETTING...
struct CardSetting {
  std::string_view syntax;       // "uid=HEX", "key-a.N=KEY", "wrong-bcc"
  std::string_view description;  // one line
  std::string_view example;      // a valid instance, e.g. "uid=04112233445566"
  bool classic_only;             // MIFARE Classic kinds only
  bool ultralight_only;          // Ultralight only
};
std::span<const CardSetting> card_settings();

// Both lists as help text: two lines per kind (its names, its description),
// then a line per setting; every line starts with `indent` spaces and, with
// an indent of 2, fits 80 columns.
std::string card_help(std::size_t indent);

bool is_classic(CardType type);
// Memory of a kind: 320/1024/4096 bytes of MIFARE Classic, 64 of Ultralight.
std::size_t card_memory_bytes(CardType type);

// Misbehaviour of one card, for fault scenarios.
struct CardFaults {
  bool wrong_bcc = false;       // anticollision answers carry a BCC that does not match
  bool parity_error = false;    // every answer arrives with a parity error
  bool crc_error = false;       // answers with a CRC_A carry a wrong one
  long silent_after = -1;       // stops answering after this many frames received (-1: never)
};

struct CardConfig {
  CardType type = CardType::Mifare1K;
  std::vector<std::uint8_t> uid;     // 4, 7 or 10 bytes (Ultralight: 7)
  std::vector<std::uint8_t> memory;  // card_memory_bytes(type); empty: factory content
  int atqa = -1;                     // -1: the type's ATQA; else the two bytes, first sent in bits 7-0
  int sak = -1;                      // -1: the type's SAK
  CardFaults faults;
  std::string name;                  // for messages and traces
};

// Parses "TYPE[:SETTING,...]", e.g. "mifare-classic-1k:uid=11223344", with
// the kinds of card_kinds() and the settings of card_settings().  A dump is
// loaded first, whatever its place.  Without a dump the memory is a new
// card's (fills memory in `out`).  On failure returns false and sets error
// to a message naming what is wrong.
bool parse_card_config(const std::string &text, CardConfig &out, std::string &error);

// Loads a MIFARE Classic dump: raw binary (320/1024/4096 bytes), one block
// per line (.eml), "+Sector: N" text, or JSON.  Fills memory and, where the dump
// holds them, uid, atqa and sak.
bool load_dump(const std::string &path, CardConfig &out, std::string &error);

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

 private:
  std::unique_ptr<CardFieldImpl> impl_;
};

}  // namespace sim
