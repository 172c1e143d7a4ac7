// What card is on the reader: MIFARE Classic layouts and Type 2 tag types
// (told by GET_VERSION), and the errors every card operation reports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "link.h"
#include "picc.h"

namespace cardops {

// Why an operation failed; every kind ends the command with status 1.
enum class Fault {
  no_card,      // nothing answered
  card_gone,    // the card left (or another took its place) during the operation
  auth,         // no key or password was accepted
  refused,      // refused for safety, or by the card's access conditions
  card,         // the card answered wrongly, or not as the operation needs
  unsupported,  // the command does not apply to this card
};
const char *fault_name(Fault f);  // "no_card", ...

class OpError : public std::runtime_error {
 public:
  OpError(Fault fault, const std::string &message, std::string todo = {})
      : std::runtime_error(message), fault_(fault), todo_(std::move(todo)) {}
  Fault fault() const { return fault_; }
  const std::string &todo() const { return todo_; }  // what to do about it (may be empty)

 private:
  Fault fault_;
  std::string todo_;
};

struct TagType {
  std::string name;  // "MIFARE Classic 1K", "NTAG215", ...
  std::string kind;  // the emulator's name of the kind: "mifare-classic-1k", "ntag215", ...
  bool classic = false;
  bool type2 = false;
  unsigned blocks = 0;  // MIFARE Classic
  unsigned pages = 0;   // Type 2
  unsigned user_bytes = 0;
  unsigned user_first = 4, user_last = 0;  // Type 2 user pages
  unsigned dynamic_lock = 0;               // Type 2 page of the dynamic lock bytes (0: none)
  unsigned cfg0 = 0;                       // first configuration page (0: none): CFG0, CFG1, PWD, PACK
  unsigned counters = 0;                   // READ_CNT counters: NTAG21x 1 (number 2), Ultralight EV1 3
  bool signature = false;                  // READ_SIG
};

// ---- MIFARE Classic layout (Mini 5 x 4, 1K 16 x 4, 4K 32 x 4 + 8 x 16 blocks) ----
unsigned sector_count(unsigned blocks);
unsigned sector_of(unsigned block);
unsigned first_block(unsigned sector);
unsigned blocks_in_sector(unsigned sector);
unsigned trailer_of(unsigned sector);
bool is_trailer(unsigned block);
unsigned access_group(unsigned block);  // 0-2 data groups, 3 the trailer

struct Target {
  picc::Card card;
  TagType type;
  std::optional<std::array<std::uint8_t, 8>> version;  // GET_VERSION's answer
};

// Activates the card in the field and tells its type; nullopt when no card
// answers.  A Type 2 tag is asked GET_VERSION (a tag without it, the first
// Ultralight, is activated again after its silence).
std::optional<Target> identify(Link &link);

// Activates the same card again (after a NAK or a failed authentication the
// card waits for a WUPA); throws OpError card_gone when it does not answer.
void reactivate(Link &link, const Target &target);

}  // namespace cardops
