// Emulated ISO/IEC 14443-3 type A cards (MIFARE Classic Mini, 1K, 4K with
// 4-, 7- or 10-byte UIDs) and the field that holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "air.h"

namespace sim {

enum class CardType { MifareMini, Mifare1K, Mifare4K };

// Misbehaviour of one card, for fault scenarios.
struct CardFaults {
  bool wrong_bcc = false;       // anticollision answers carry a BCC that does not match
  bool parity_error = false;    // every answer arrives with a parity error
  bool crc_error = false;       // answers with a CRC_A carry a wrong one
  long silent_after = -1;       // stops answering after this many frames received (-1: never)
};

struct CardSpec {
  CardType type = CardType::Mifare1K;
  std::vector<std::uint8_t> uid;     // 4, 7 or 10 bytes
  std::vector<std::uint8_t> memory;  // 320, 1024 or 4096 bytes; empty: factory content
  int atqa = -1;                     // -1: the type's ATQA; else the two bytes, first sent in bits 7-0
  int sak = -1;                      // -1: the type's SAK
  CardFaults faults;
  std::string name;                  // for messages and traces
};

// Parses "TYPE[:key=value,...]", e.g. "mifare-classic-1k:uid=11223344".
// On failure returns false and sets error to a message naming what is wrong.
bool parse_card_spec(const std::string &text, CardSpec &out, std::string &error);

// Loads a card dump: raw binary (320/1024/4096 bytes), one block per line
// (.eml), "+Sector: N" text, or JSON.  Fills memory and, where the dump
// holds them, uid, atqa and sak.
bool load_dump(const std::string &path, CardSpec &out, std::string &error);

class CardFieldImpl;

class CardField : public Field {
 public:
  CardField();
  ~CardField() override;
  // Adds a card, outside the field until set_present(). Returns its index.
  std::size_t add(const CardSpec &spec);
  std::size_t count() const;
  // A card enters (true) or leaves (false) the field; leaving powers it down.
  void set_present(std::size_t card, bool present, double now_us);
  void set_rf(bool on, double now_us) override;
  AirReply exchange(const AirFrame &frame, double now_us) override;
  // Memory of a card as it stands now (for tests and dumps).
  const std::vector<std::uint8_t> &memory(std::size_t card) const;

 private:
  CardFieldImpl *impl_;
};

}  // namespace sim
