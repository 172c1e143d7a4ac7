// Check 5, the antenna and the field: the chip set up for cards, its antenna
// drivers on, and every card in the field woken (WUPA), selected and halted.
#include "context.h"
#include "rc522.h"

namespace doctor {

namespace {

constexpr std::uint8_t TxRFEn = Tx2RFEn | Tx1RFEn;  // TxControlReg, both drivers
constexpr std::size_t MaxCards = 8;

std::string card_line(const picc::Card &c) {
  const picc::CardType type = picc::card_type(c.atqa, c.sak);
  // A 4-byte UID takes one cascade level and a 7-byte one two; any other size is shown as three,
  // which fits 10 bytes.
  const int levels = c.uid_size == 4 ? 1 : c.uid_size == 7 ? 2 : 3;
  std::string s = "UID " + picc::uid_hex(c.uid_bytes()) + " (" + std::to_string(c.uid_size) + " bytes, " +
                  (levels == 1 ? std::string("cascade level 1") : "cascade levels 1-" + std::to_string(levels)) +
                  ", BCC ok), ATQA " + hex8(c.atqa[1]) + hex8(c.atqa[0]) + "h" +
                  (c.atqa_collided ? " (several cards answered)" : "") + ", SAK " + hex8(c.sak) +
                  "h: " + std::string(picc::describe(type));
  return s;
}

nlohmann::json card_json(const picc::Card &c) {
  const picc::CardType type = picc::card_type(c.atqa, c.sak);
  // The ATQA is put together with its second byte first, so the array 04h, 00h becomes "0004".
  return {{"uid", picc::uid_hex(c.uid_bytes())},
          {"uid_size", c.uid_size},
          {"atqa", lower(hex8(c.atqa[1]) + hex8(c.atqa[0]))},
          {"atqa_collided", c.atqa_collided},
          {"sak", lower(hex8(c.sak))},
          {"type", std::string(picc::name(type))},
          {"description", std::string(picc::describe(type))}};
}

// No card came through the anticollision loop.
void no_card(Finding &f, bool answered) {
  // Only a warning: an empty antenna is no proof of a broken reader. The answered flag picks
  // between advice on a disturbed card and advice on a missing one.
  f.status = Status::warn;
  if (answered) {
    f.seen = "antenna on; a card answered WUPA, but its anticollision answers were damaged";
    f.next =
        "hold one card flat and still on the antenna; several cards at once, or too much receiver gain, "
        "spoil the answers";
  } else {
    f.seen = "antenna on, WUPA sent: no card answered";
    f.next =
        "hold a 13.56 MHz ISO/IEC 14443 type A card flat on the antenna (about 3 cm at most; 125 kHz fobs do "
        "not answer); modules that read only their own fob have under-rated antenna inductors L1/L2";
  }
}

}  // namespace

Finding check_field(Context &ctx) {
  Finding f{"field"};
  // Marked before init(), which already writes to the chip and may throw half way.
  ctx.wrote = true;
  if (!ctx.pcd.init()) {
    f.status = Status::fail;
    f.seen = "the chip does not come out of SoftReset (CommandReg reads " + hex8(ctx.bus->read(CommandReg)) + "h)";
    f.next = "the oscillator does not run or the chip is held in reset: check the crystal, 3.3 V and RST";
    return f;
  }
  const std::uint8_t tx = ctx.bus->read(TxControlReg);
  f.data["tx_control"] = tx;
  // Both driver bits must read back as 1; a single driver switched on still counts as a failure.
  if ((tx & TxRFEn) != TxRFEn) {
    f.status = Status::fail;
    f.seen = "the antenna drivers do not switch on (TxControlReg reads " + hex8(tx) + "h)";
    f.next = "over-temperature switches them off (ErrorReg TempErr); check the supply and the antenna circuit";
    return f;
  }
  picc::Card found[MaxCards];
  const picc::ScanResult r = ctx.pcd.scan(found, true);
  std::vector<picc::Card> &cards = ctx.cards;
  // Copied into the context because the block read later looks there for whether there is a card.
  // The range relies on r.found being no larger than MaxCards.
  cards.assign(found, found + r.found);
  f.data["cards"] = nlohmann::json::array();
  for (const auto &c : cards) f.data["cards"].push_back(card_json(c));
  f.data["damaged_answers"] = r.errors;
  if (r.found == 0) {
    no_card(f, r.answered);
    return f;
  }
  // Damaged answers turn the result into a warning even when cards were read.
  f.status = r.errors ? Status::warn : Status::ok;
  if (cards.size() == 1) {
    f.seen = "antenna on, WUPA answered: " + card_line(cards[0]) + "; halted (HLTA)";
  } else {
    f.seen = "antenna on, WUPA answered: " + std::to_string(cards.size()) + " cards, each selected and halted (HLTA)";
    for (const auto &c : cards) f.details.push_back(card_line(c));
  }
  for (const auto &c : cards) {
    const std::size_t said = picc::atqa_uid_size(c.atqa);
    // When several cards answer together their ATQA bits overlap, so the announced size may belong
    // to none of them and is not compared. Otherwise a card announcing 4 bytes but selected with 7
    // gives a warning and a detail line.
    if (!c.atqa_collided && said != c.uid_size) {
      f.status = Status::warn;
      f.details.push_back("UID " + picc::uid_hex(c.uid_bytes()) + ": its ATQA announces a " + std::to_string(said) +
                          "-byte UID");
    }
  }
  // Placed last, as the hint is wanted for one card and for several alike.
  if (r.errors) f.next = std::to_string(r.errors) + " damaged answer(s) besides: hold the cards still";
  return f;
}

}  // namespace doctor
