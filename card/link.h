// The card commands of MIFARE Classic and NFC Forum Type 2 tags over the
// reader chip: the one file of the card library that talks to the chip
// (through the card protocol layer, picc.h, and the driver's register
// functions on the bound bus).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "keys.h"
#include "picc.h"

namespace cardops {

// How a card answered a command.
enum class Answer {
  ack,      // 4-bit ACK (Ah), or data with a correct CRC_A
  nak,      // 4-bit NAK (any other code)
  silent,   // nothing within the time-out
  damaged,  // parity, CRC, length
};

struct Reply {
  Answer answer = Answer::silent;
  std::uint8_t code = 0;           // the 4-bit code of an ACK/NAK
  std::vector<std::uint8_t> data;  // the answer without its CRC_A
};

class Link {
 public:
  explicit Link(picc::Pcd &pcd) : pcd_(pcd) {}

  // Crypto1 off, WUPA, anticollision and SELECT of one card.
  std::optional<picc::Card> activate();
  // Antenna off for a few milliseconds: every card powers down.
  void field_reset();
  void crypto_off();
  // HLTA (enciphered when a Crypto1 session is on), then Crypto1 off.
  void halt();

  // A frame with its CRC_A appended; the answer's CRC_A checked and removed.
  Reply command(std::span<const std::uint8_t> frame, unsigned timeout_us);

  // ---- MIFARE Classic ----
  // The chip's MFAuthent: true when the chip reports the Crypto1 session on.
  bool authenticate(KeyType type, std::uint8_t block, const Key &key, const picc::Card &card);
  std::optional<std::array<std::uint8_t, 16>> read_block(std::uint8_t block);
  Answer write_block(std::uint8_t block, std::span<const std::uint8_t, 16> data);
  // INCREMENT C1h, DECREMENT C0h, RESTORE C2h: part 2 is not answered on success.
  Answer value_op(std::uint8_t code, std::uint8_t block, std::int32_t operand);
  Answer transfer(std::uint8_t block);
  // The Gen1a backdoor probe (HLTA, 40h as 7 bits, 43h; each answered by a
  // 4-bit Ah).  Nothing is written; the card is left halted and unlocked, so
  // callers reset the field afterwards.
  bool probe_gen1a();

  // ---- Type 2 ----
  std::optional<std::array<std::uint8_t, 8>> get_version();
  std::optional<std::array<std::uint8_t, 16>> read_pages(std::uint8_t page);  // READ: 4 pages
  Answer write_page(std::uint8_t page, std::span<const std::uint8_t, 4> data);
  std::optional<std::array<std::uint8_t, 2>> pwd_auth(std::span<const std::uint8_t, 4> password);
  std::optional<std::uint32_t> read_counter(std::uint8_t counter);
  std::optional<std::array<std::uint8_t, 32>> read_signature();

 private:
  picc::Pcd &pcd_;
};

}  // namespace cardops
