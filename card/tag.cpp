// Card types and MIFARE Classic layout.
#include "tag.h"

#include <algorithm>

namespace cardops {

// run_via_api prints these strings as the failure kind, and kind_of spells its own the same way,
// so a changed name must change in both places. The final "?" is reached only by a value outside
// the enum.
const char *fault_name(Fault f) {
  switch (f) {
    case Fault::no_card: return "no_card";
    case Fault::card_gone: return "card_gone";
    case Fault::auth: return "auth";
    case Fault::refused: return "refused";
    case Fault::card: return "card";
    case Fault::unsupported: return "unsupported";
  }
  return "?";
}

// The first 32 sectors hold 4 blocks each, up to block 127; later ones hold 16. So 64 blocks give
// 16 sectors, and 256 give 32 + 128 / 16 = 40.
unsigned sector_count(unsigned blocks) { return blocks <= 128 ? blocks / 4 : 32 + (blocks - 128) / 16; }
// Block 143 gives 32 + 15 / 16 = 32 and block 144 gives 33; first_block(33) leads back to 144. No
// card size is taken, so a block past the card's end still gets a sector number.
unsigned sector_of(unsigned block) { return block < 128 ? block / 4 : 32 + (block - 128) / 16; }
unsigned first_block(unsigned sector) { return sector < 32 ? sector * 4 : 128 + (sector - 32) * 16; }
unsigned blocks_in_sector(unsigned sector) { return sector < 32 ? 4 : 16; }
unsigned trailer_of(unsigned sector) { return first_block(sector) + blocks_in_sector(sector) - 1; }
bool is_trailer(unsigned block) { return trailer_of(sector_of(block)) == block; }
// Block 150 lies in sector 33, which starts at 144: offset 6, and 6 / 5 is group 1. In a small
// sector each block is its own group.
unsigned access_group(unsigned block) {
  const unsigned s = sector_of(block), offset = block - first_block(s);
  if (s < 32) return offset;
  return offset == 15 ? 3 : offset / 5;  // 4K sectors 32-39: blocks 0-4, 5-9, 10-14, trailer
}

namespace {

// For 1K, user_bytes is (64 - 16 - 1) * 16 = 752.
TagType classic(const char *name, const char *kind, unsigned blocks) {
  TagType t;
  t.name = name;
  t.kind = kind;
  t.classic = true;
  t.blocks = blocks;
  // The data blocks without block 0 and the trailers.
  t.user_bytes = (blocks - sector_count(blocks) - 1) * 16;
  return t;
}

TagType type2(const char *name, const char *kind, unsigned pages, unsigned user_last, unsigned dynamic_lock,
              unsigned cfg0, unsigned counters, bool signature) {
  TagType t;
  t.name = name;
  t.kind = kind;
  t.type2 = true;
  t.pages = pages;
  t.user_last = user_last;
  // user_last is a page number, not a count, and user pages start at 4: NTAG213 ends at 27h = 39,
  // so (39 - 3) * 4 = 144 bytes. A user_last below 3 would wrap around.
  t.user_bytes = (user_last - 3) * 4;
  t.dynamic_lock = dynamic_lock;
  t.cfg0 = cfg0;
  t.counters = counters;
  t.signature = signature;
  return t;
}

// GET_VERSION: vendor 04h (NXP), product type 04h NTAG / 03h Ultralight,
// storage size byte.  The NTAG21x and Ultralight EV1 memory maps of the data
// sheets (facts: NTAG215's dynamic lock page 82h and the EV1 maps are
// secondary-source values).
std::optional<TagType> from_version(const std::array<std::uint8_t, 8> &v) {
  // An unknown vendor, product or size gives nullopt instead of a near match, and identify then
  // chooses the fallback layout. In each row below, the four configuration pages end the memory,
  // so cfg0 + 4 equals pages (29h + 4 = 45); the dynamic lock page, where there is one, sits
  // between user_last and cfg0.
  if (v[1] != 0x04) return std::nullopt;
  if (v[2] == 0x04) {
    switch (v[6]) {
      case 0x0F: return type2("NTAG213", "ntag213", 45, 0x27, 0x28, 0x29, 1, true);
      case 0x11: return type2("NTAG215", "ntag215", 135, 0x81, 0x82, 0x83, 1, true);
      case 0x13: return type2("NTAG216", "ntag216", 231, 0xE1, 0xE2, 0xE3, 1, true);
      default: return std::nullopt;
    }
  }
  if (v[2] == 0x03) {
    switch (v[6]) {
      case 0x0B: return type2("MIFARE Ultralight EV1", "ultralight-ev1", 20, 0x0F, 0, 0x10, 3, true);
      case 0x0E: return type2("MIFARE Ultralight EV1", "ultralight-ev1-128", 41, 0x23, 0x24, 0x25, 3, true);
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Target> identify(Link &link) {
  auto card = link.activate();
  if (!card) return std::nullopt;
  Target t;
  t.card = *card;
  const picc::CardType ct = picc::card_type(card->atqa, card->sak);
  switch (ct) {
    case picc::CardType::mifare_classic_mini: t.type = classic("MIFARE Classic Mini", "mifare-classic-mini", 20); break;
    case picc::CardType::mifare_classic_1k: t.type = classic("MIFARE Classic 1K", "mifare-classic-1k", 64); break;
    case picc::CardType::mifare_classic_4k: t.type = classic("MIFARE Classic 4K", "mifare-classic-4k", 256); break;
    case picc::CardType::ultralight_ntag: {
      t.version = link.get_version();
      std::optional<TagType> known = t.version ? from_version(*t.version) : std::nullopt;
      // Without GET_VERSION: the first MIFARE Ultralight (16 pages, 48 user bytes).
      t.type = known ? *known : type2("MIFARE Ultralight", "mifare-ultralight", 16, 0x0F, 0, 0, 0, false);
      // The tag answered but its size is not in the table. It keeps the 16-page layout chosen
      // above, without lock, configuration, counter or signature features, and the empty kind
      // marks it as no exact model.
      if (t.version && !known) {
        t.type.name = "MIFARE Ultralight / NTAG family";
        t.type.kind.clear();
      }
      // This needs t.card, filled in above, to compare the UID. If the card has gone, the OpError
      // leaves identify instead of a nullopt.
      if (!t.version) reactivate(link, t);
      break;
    }
    // Here classic and type2 stay false and the block and page counts 0; only the name is set.
    default: t.type.name = std::string(picc::describe(ct)); break;
  }
  return t;
}

void reactivate(Link &link, const Target &target) {
  // No answer and a different UID each use up one attempt. The four-iterator std::equal also
  // compares lengths, so a 4-byte UID never matches the start of a 7-byte one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto card = link.activate();
    if (card &&
        std::equal(card->uid, card->uid + card->uid_size, target.card.uid, target.card.uid + target.card.uid_size) &&
        card->uid_size == target.card.uid_size)
      return;
  }
  throw OpError(Fault::card_gone, "the card left the reader",
                "hold the card still on the reader and run the command again");
}

}  // namespace cardops
