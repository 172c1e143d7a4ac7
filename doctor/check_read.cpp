// The optional block read (--read-block): the first card selected again,
// authenticated with the given or the build's key when it is a MIFARE
// Classic, one block read and shown, the card halted.
#include "context.h"
#include "rc522.h"

namespace doctor {

namespace {

unsigned blocks_of(picc::CardType type) {
  switch (type) {
    case picc::CardType::mifare_classic_mini: return 20;
    case picc::CardType::mifare_classic_1k: return 64;
    default: return 256;  // 4K; the block argument of other cards is not range-checked here
  }
}

bool is_classic(picc::CardType type) {
  return type == picc::CardType::mifare_classic_mini || type == picc::CardType::mifare_classic_1k ||
         type == picc::CardType::mifare_classic_4k;
}

// Authenticates the block with the options' key, the key bytes masked in the
// --verbose lines.
bool authenticate(Context &ctx, const picc::Card &card, unsigned block) {
  // The 4 UID bytes of the authentication: the last four of the UID (all of
  // a 4-byte UID; for 7- and 10-byte UIDs those of the last cascade level,
  // the usual reading of the card data sheets).
  std::uint8_t uid4[4];
  std::copy(card.uid + card.uid_size - 4, card.uid + card.uid_size, uid4);
  std::uint8_t key[6];
  std::copy(ctx.opt.key.begin(), ctx.opt.key.end(), key);
  ctx.tracer.masking_key = true;
  const std::uint8_t auth = PcdAuthState(ctx.opt.auth_code, static_cast<std::uint8_t>(block), key, uid4);
  ctx.tracer.masking_key = false;
  return auth == STATUS_OK;
}

}  // namespace

Finding check_read(Context &ctx) {
  Finding f{"read"};
  if (!ctx.opt.read_block) return f;  // run() calls this check only with a block to read
  const unsigned block = *ctx.opt.read_block;
  f.data["block"] = block;
  f.data["key"] = ctx.opt.auth_code == PICC_AUTHENT1B ? "B" : "A";
  f.data["key_from"] = ctx.opt.key_from_command_line ? "command line" : "build";
  if (ctx.cards.empty()) {
    f.status = Status::skip;
    f.seen = "no card to read";
    return f;
  }
  picc::Pcd &pcd = ctx.pcd;
  std::uint8_t atqa[2];
  picc::Card card;
  if (pcd.request(PICC_REQALL, atqa) == picc::Result::no_answer || pcd.select(card) != picc::Result::ok) {
    f.status = Status::fail;
    f.seen = "the card did not answer again to be selected for the read";
    f.next = "hold it still on the antenna";
    return f;
  }
  const picc::CardType type = picc::card_type(atqa, card.sak);
  f.data["uid"] = picc::uid_hex(card.uid_bytes());
  const bool classic = is_classic(type);
  const char key_name = ctx.opt.auth_code == PICC_AUTHENT1B ? 'B' : 'A';
  if (classic && block >= blocks_of(type)) {
    f.status = Status::fail;
    f.seen = "a " + std::string(picc::describe(type)) + " has blocks 0-" + std::to_string(blocks_of(type) - 1);
    f.next = "give a block of the card with --read-block";
    (void)pcd.halt();
    return f;
  }
  pcd.set_timeout(picc::MemoryTimeoutUs);
  pcd.forget_timeout();  // PcdAuthState and PcdRead use the timer as they find it; reload next time
  std::uint8_t data[16] = {};
  std::string keytext;
  if (classic) {
    const bool accepted = authenticate(ctx, card, block);
    keytext =
        std::string(" with key ") + key_name + " (" + (ctx.opt.key_from_command_line ? "given" : "the build's") + ")";
    if (!accepted) {
      ClearBitMask(Status2Reg, MFCrypto1On);
      f.status = Status::fail;
      f.seen = "block " + std::to_string(block) + ": the card refused key " + key_name;
      f.next = std::string("give the sector's key with --key-a HEX or --key-b HEX (12 hexadecimal digits)");
      return f;
    }
  }
  const std::uint8_t st = PcdRead(static_cast<std::uint8_t>(block), data);
  (void)pcd.halt();  // enciphered by the chip after an authentication
  ClearBitMask(Status2Reg, MFCrypto1On);
  if (st != STATUS_OK) {
    f.status = Status::fail;
    f.seen = "block " + std::to_string(block) + keytext + ": the card did not send the block";
    f.next = classic ? "the access bits may forbid reading this block with this key"
                     : "the page may be out of range or protected";
    return f;
  }
  std::string text;
  for (std::uint8_t b : data) text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  f.status = Status::ok;
  f.seen = "block " + std::to_string(block) + keytext + ": " + hex_bytes(std::span(data), " ") + "  " + text;
  f.data["data"] = lower(hex_bytes(std::span(data)));
  return f;
}

}  // namespace doctor
