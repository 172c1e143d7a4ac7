#include "ndef_read.h"

#include <algorithm>

#include "link.h"
#include "picc.h"
#include "tag.h"
#include "ndef.h"
#include "ndef_classic.h"
#include "ndef_json.h"
#include "ndef_tlv.h"
#include "ndef_type2.h"

namespace rc522d {

namespace {

namespace nc = ndef::classic;
namespace t2 = ndef::type2;

// Room in front of the NDEF TLV for the other TLVs (NULL padding, Lock and
// Memory Control TLVs) and for its own T and 3-byte L: read beyond the
// message bound, so that a message of exactly the bound is still read.
constexpr std::size_t tlv_overhead = 64;
constexpr std::size_t read_limit = ndef_max_message + tlv_overhead;

// Why the read ends without a message.
struct Stop {
  std::string why;
};

class Reading {
 public:
  Reading(cardops::Link &link, Steady::time_point deadline) : link_(link), deadline_(deadline) {}

  void check_time() const {
    if (Steady::now() >= deadline_)
      throw Stop{"the read took longer than " + std::to_string(ndef_read_time.count()) + " ms and was cut off"};
  }

  // The TLV area as far as it has been read; the walk once the NDEF TLV (or
  // the terminator, or the end of the area) is in it, else nothing.
  static std::optional<ndef::TlvArea> walk(const ndef::Bytes &area, std::size_t base, ndef::Dialect dialect,
                                           bool whole) {
    try {
      ndef::TlvArea a = ndef::parse_tlv_area(area, base, dialect);
      if (a.ndef || a.terminated || whole) return a;
    } catch (const ndef::Error &) {
      if (whole) throw;  // it is the area itself that is wrong
    }
    return std::nullopt;  // the TLV runs on past what has been read
  }

  // The message of a walked area (nullopt: no NDEF TLV).
  static std::optional<ndef::Message> message_of(const ndef::TlvArea &a) {
    if (!a.ndef) return std::nullopt;
    if (a.message.size() > ndef_max_message)
      throw Stop{"the NDEF message of " + std::to_string(a.message.size()) + " bytes is larger than the " +
                 std::to_string(ndef_max_message) + " bytes read"};
    return ndef::parse_message(a.message, a.tlvs[*a.ndef].value_offset);
  }

  static Stop too_long(std::size_t read) {
    return Stop{"no complete NDEF TLV in the first " + std::to_string(read) +
                " bytes of the data area (a message above " + std::to_string(ndef_max_message) + " bytes is not read)"};
  }

  std::optional<ndef::Message> type2(const cardops::Target &t) {
    // The user memory the chip has, as GET_VERSION says (the first
    // Ultralight, without GET_VERSION, has 48 bytes): the card's own CC is
    // checked against it, never believed.
    std::size_t user_memory = 0;
    if (t.version) {
      if (auto g = t2::geometry_from_version(*t.version)) user_memory = g->user_memory;
    } else {
      user_memory = t.type.user_bytes;
    }
    if (user_memory == 0) throw Stop{"GET_VERSION names no Type 2 product whose memory is known"};
    check_time();
    auto first = link_.read_pages(t2::cc_page);  // pages 3-6
    if (!first) throw Stop{"READ of page 3 was not answered (the tag left?)"};
    const t2::CapabilityContainer cc = t2::parse_cc(std::span<const std::uint8_t, 4>(first->data(), 4), user_memory);
    const std::size_t size = cc.data_area_size();
    const std::size_t limit = std::min(size, read_limit);
    ndef::Bytes area(first->begin() + 4, first->end());
    for (;;) {
      if (area.size() > limit) area.resize(limit);
      if (auto a = walk(area, t2::data_area_address, ndef::Dialect::type2, area.size() == size)) return message_of(*a);
      if (area.size() >= limit) throw too_long(area.size());
      check_time();
      const auto page = static_cast<std::uint8_t>(t2::first_data_page + area.size() / t2::page_size);
      auto more = link_.read_pages(page);
      if (!more) throw Stop{"READ of page " + std::to_string(page) + " was not answered (the tag left?)"};
      area.insert(area.end(), more->begin(), more->end());
    }
  }

  std::array<std::uint8_t, 16> block(std::uint8_t b) {
    check_time();
    auto data = link_.read_block(b);
    if (!data) throw Stop{"READ of block " + std::to_string(b) + " was not answered (the card left?)"};
    return *data;
  }

  void authenticate(int sector, const nc::Key &key, const char *what, const cardops::Target &t) {
    check_time();
    // Another sector: HLTA and a fresh activation rather than a nested
    // authentication, which not every card takes.
    if (authenticated_) {
      link_.halt();
      authenticated_ = false;
      cardops::reactivate(link_, t);
      check_time();
    }
    if (!link_.authenticate(cardops::KeyType::a, nc::trailer_block(sector), key, t.card))
      throw Stop{"sector " + std::to_string(sector) + " does not open with the public " + what +
                 " key: not an NDEF-formatted card, or it left"};
    authenticated_ = true;
  }

  std::optional<ndef::Message> classic(const cardops::Target &t) {
    nc::CardSize size;
    if (t.type.blocks == 64) size = nc::CardSize::classic_1k;
    else if (t.type.blocks == 256) size = nc::CardSize::classic_4k;
    else throw Stop{t.type.name + " has no NDEF mapping"};
    authenticate(0, nc::mad_key_a, "MAD", t);
    ndef::Bytes mad1, mad2;
    for (std::uint8_t b : {1, 2}) {
      auto d = block(b);
      mad1.insert(mad1.end(), d.begin(), d.end());
    }
    if (size == nc::CardSize::classic_4k && nc::mad_version(block(nc::trailer_block(0))[9]) == 2) {
      authenticate(nc::mad2_sector, nc::mad_key_a, "MAD", t);
      for (std::uint8_t b : {64, 65, 66}) {
        auto d = block(b);
        mad2.insert(mad2.end(), d.begin(), d.end());
      }
    }
    const nc::Mad mad = nc::parse_mad(mad1, mad2, size);
    const std::vector<int> sectors = nc::ndef_sectors(mad);
    if (sectors.empty()) throw Stop{"the MAD names no NDEF sector"};
    const std::vector<std::uint8_t> blocks = nc::data_blocks(sectors);
    const std::size_t whole = blocks.size() * nc::block_size;
    const std::size_t limit = std::min(whole, read_limit);
    ndef::Bytes stream;
    int open = -1;
    for (std::uint8_t b : blocks) {
      if (stream.size() >= limit) break;
      if (nc::sector_of(b) != open) {
        open = nc::sector_of(b);
        authenticate(open, nc::ndef_key_a, "NDEF", t);
      }
      auto d = block(b);
      stream.insert(stream.end(), d.begin(), d.end());
      if (stream.size() > limit) stream.resize(limit);
      if (auto a = walk(stream, 0, ndef::Dialect::classic, stream.size() == whole)) return message_of(*a);
    }
    throw too_long(stream.size());
  }

 private:
  cardops::Link &link_;
  Steady::time_point deadline_;
  bool authenticated_ = false;
};

}  // namespace

NdefRead read_ndef_message(picc::Pcd &pcd, const Card &card, Steady::time_point deadline) {
  cardops::Link link(pcd);
  Reading reading(link, deadline);
  NdefRead out;
  bool active = false;
  try {
    // The poll halted the card: WUPA and SELECT it again (with GET_VERSION
    // for a Type 2 tag).  With several cards in the field the one chosen at
    // each collision answers; when that is another card, this one is not read.
    auto target = cardops::identify(link);
    if (!target) throw Stop{"the card did not answer again (it left)"};
    active = true;
    if (!std::equal(card.uid.begin(), card.uid.end(), target->card.uid, target->card.uid + target->card.uid_size))
      throw Stop{"another card in the field answered first"};
    std::optional<ndef::Message> message;
    if (target->type.classic) message = reading.classic(*target);
    else if (target->type.type2) message = reading.type2(*target);
    else throw Stop{"neither a Type 2 tag nor a MIFARE Classic card"};
    if (!message) throw Stop{"no NDEF message on the card (no NDEF TLV)"};
    out.records = ndef::to_json(*message);  // throws for a record of a known kind that is malformed
  } catch (const Stop &s) {
    out.why = s.why;
  } catch (const ndef::Error &e) {
    out.records.reset();
    out.why = e.what();
  } catch (const cardops::OpError &e) {
    out.why = e.what();
  }
  // As the poll leaves a card: halted (an enciphered HLTA after an
  // authentication), the crypto unit off.
  if (active) link.halt();
  else link.crypto_off();
  return out;
}

}  // namespace rc522d
