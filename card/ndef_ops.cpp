// The NDEF operations of the card library: the message of NTAG21x /
// Ultralight tags and of MIFARE Classic 1K/4K cards, read, written,
// formatted and erased.  What the bytes mean, where they go and in which
// order they are written is the NDEF library's (ndef/); this file runs its
// plans over the card library's page and block operations.
#include "ndef_ops.h"

#include <algorithm>

#include "hex.h"
#include "ndef_classic.h"
#include "ndef_json.h"
#include "ndef_reader.h"
#include "ndef_type2.h"

namespace cardops {

namespace {

namespace t2 = ndef::type2;
namespace mc = ndef::classic;

// What the NDEF library refused, as the operation's failure.
OpError from_ndef(const ndef::Error &e) {
  switch (e.kind()) {
    case ndef::ErrorKind::not_formatted:
      return OpError(Fault::unsupported, e.what(), "rc522-card ndef format makes it an NDEF tag");
    case ndef::ErrorKind::read_only: return OpError(Fault::refused, std::string("the tag is read-only: ") + e.what());
    case ndef::ErrorKind::too_large:
      return OpError(Fault::refused, std::string("nothing written: ") + e.what(), "write a shorter message");
    case ndef::ErrorKind::unsupported: return OpError(Fault::unsupported, e.what());
    case ndef::ErrorKind::malformed: break;
  }
  return OpError(Fault::card, std::string("the tag's NDEF data is malformed: ") + e.what(),
                 "rc522-card ndef erase writes an empty message over it");
}

// ---- Type 2 ----

t2::ReadPages page_reader(Link &link, const Target &t) {
  return [&link, &t](std::uint8_t page) {
    const auto got = link.read_pages(page);
    if (!got) {
      reactivate(link, t);
      throw OpError(Fault::card, "page " + std::to_string(page) + ": the tag did not answer the read");
    }
    return *got;
  };
}

t2::Geometry geometry(const Target &t) {
  if (t.version)
    if (const auto g = t2::geometry_from_version(*t.version)) return *g;
  t2::Geometry g;
  g.product = t.type.name;
  g.user_memory = t.type.user_bytes;
  g.last_page = static_cast<std::uint8_t>(t.type.pages - 1);
  if (t.type.dynamic_lock) g.dynamic_lock_page = static_cast<std::uint8_t>(t.type.dynamic_lock);
  return g;
}

std::vector<std::uint8_t> locked_pages(Link &link, const Target &t) {
  const t2::Geometry g = geometry(t);
  const auto read = page_reader(link, t);
  const auto p2 = read(t2::lock_page);
  std::optional<t2::Page> dynamic;
  if (g.dynamic_lock_page) {
    const auto d = read(*g.dynamic_lock_page);
    dynamic = t2::Page{d[0], d[1], d[2], d[3]};
  }
  return t2::locked_pages(g, std::span<const std::uint8_t, 4>(p2.data(), 4), dynamic);
}

void run_page_writes(Link &link, const Target &t, const std::vector<t2::PageWrite> &plan, std::vector<unsigned> &done) {
  for (const auto &w : plan) {
    if (link.write_page(w.page, w.data) != Answer::ack) {
      reactivate(link, t);
      throw OpError(Fault::card, "page " + std::to_string(w.page) + ": the tag did not acknowledge the write (" +
                                     std::to_string(done.size()) + " of " + std::to_string(plan.size()) +
                                     " writes done; the tag reads as its old message or as empty)");
    }
    done.push_back(w.page);
  }
}

// ---- MIFARE Classic ----

mc::CardSize card_size(const Target &t) {
  if (t.type.blocks == 64) return mc::CardSize::classic_1k;
  if (t.type.blocks == 256) return mc::CardSize::classic_4k;
  throw OpError(Fault::unsupported, "a " + t.type.name + " has no NDEF mapping here",
                "ndef commands apply to MIFARE Classic 1K and 4K, NTAG21x and Ultralight tags");
}

// Authenticates each sector once with the key its plan names.
class Sectors {
 public:
  Sectors(Link &link, const Target &t) : link_(link), t_(t) {}
  void enter(std::uint8_t block, const mc::Key &key) {
    const int sector = mc::sector_of(block);
    if (current_ && *current_ == std::make_pair(sector, key)) return;
    // Another sector: the session ends with an (enciphered) HLTA and a fresh
    // activation, as the card library's sessions do, not a nested
    // authentication.
    if (current_) {
      link_.halt();
      current_.reset();
      reactivate(link_, t_);
    }
    Key k{};
    std::copy(key.begin(), key.end(), k.begin());
    if (!link_.authenticate(KeyType::a, block, k, t_.card)) {
      reactivate(link_, t_);
      throw OpError(Fault::auth, "sector " + std::to_string(sector) + ": key A " + hex(k) + " was not accepted",
                    "an NDEF card's sectors open with the public keys; rc522-card ndef format makes a card in "
                    "transport state (keys FFFFFFFFFFFF) an NDEF card");
    }
    current_ = std::make_pair(sector, key);
  }
  mc::Block read(std::uint8_t block, const mc::Key &key) {
    enter(block, key);
    const auto got = link_.read_block(block);
    if (!got) {
      current_.reset();
      reactivate(link_, t_);
      throw OpError(Fault::card, "block " + std::to_string(block) + ": the card did not answer the read");
    }
    return *got;
  }
  void write(const mc::BlockWrite &w, std::size_t done, std::size_t total) {
    enter(w.block, w.key);
    if (link_.write_block(w.block, w.data) != Answer::ack) {
      current_.reset();
      reactivate(link_, t_);
      throw OpError(Fault::card, "block " + std::to_string(w.block) + ": the card did not acknowledge the write (" +
                                     std::to_string(done) + " of " + std::to_string(total) + " writes done)");
    }
  }

 private:
  Link &link_;
  const Target &t_;
  std::optional<std::pair<int, mc::Key>> current_;
};

mc::ReadBlock block_reader(Sectors &sectors) {
  return [&sectors](std::uint8_t block, const mc::Key &key) { return sectors.read(block, key); };
}

}  // namespace

std::string NdefResult::text() const {
  if (what == "read") return message ? ndef::to_text(*message) : "no NDEF message\n";
  std::string s;
  if (what == "format") s = tag + " formatted as an NDEF tag (empty message)";
  else if (what == "erase") s = "message erased (empty NDEF message)";
  else s = std::to_string(message ? message->size() : 0) + " record(s), " + std::to_string(bytes) + " bytes written";
  s += ": " + std::to_string(written.size()) + (pages ? " page" : " block") + (written.size() == 1 ? "" : "s") +
       (verified ? ", read back and equal" : "") + "\n";
  return s;
}

Json NdefResult::json() const {
  if (what == "read") {
    if (!message) return Json{{"records", nullptr}};
    return ndef::to_json(*message);
  }
  Json j{{"done", what}, {"tag", tag}, {"bytes", bytes}, {pages ? "pages" : "blocks", written}, {"verified", verified}};
  if (message) j["records"] = ndef::to_json(*message)["records"];
  return j;
}

NdefResult ndef_read(Link &link, const Target &t) {
  NdefResult r;
  r.what = "read";
  r.tag = t.type.name;
  try {
    if (t.type.type2) {
      auto c = t2::read_tag(page_reader(link, t), t.type.user_bytes);
      r.message = std::move(c.message);
      r.raw = std::move(c.tlvs.message);
    } else if (t.type.classic) {
      Sectors sectors(link, t);
      auto c = mc::read_card(block_reader(sectors), card_size(t));
      r.message = std::move(c.message);
      r.raw = std::move(c.message_bytes);
    } else {
      throw OpError(Fault::unsupported, "a " + t.type.name + " is not an NDEF tag this reads");
    }
  } catch (const ndef::Error &e) {
    throw from_ndef(e);
  }
  if (!r.message) r.raw.clear();
  return r;
}

NdefResult ndef_write(Link &link, const Target &t, const ndef::Message &records, NdefWrite how) {
  NdefResult r;
  r.what = how == NdefWrite::erase ? "erase" : how == NdefWrite::format ? "format" : "write";
  r.tag = t.type.name;
  try {
    if (t.type.type2) {
      r.pages = true;
      const auto read = page_reader(link, t);
      if (how == NdefWrite::format) {
        const auto p3 = read(t2::cc_page);
        run_page_writes(link, t, t2::plan_format(std::span<const std::uint8_t, 4>(p3.data(), 4), t.type.user_bytes),
                        r.written);
        r.message = ndef::Message{};
      } else {
        // Erasing writes over an area that does not parse, so it reads the area only.
        const t2::Content now = how == NdefWrite::erase ? t2::read_area(read, t.type.user_bytes)
                                                        : t2::read_tag(read, t.type.user_bytes, true);
        ndef::Message message = records;
        if (how == NdefWrite::add) {
          message = now.message.value_or(ndef::Message{});
          message.insert(message.end(), records.begin(), records.end());
        }
        const ndef::Bytes bytes = ndef::encode_message(message);
        const auto locked = locked_pages(link, t);
        t2::Layout layout = t2::Layout::keep;
        if (how == NdefWrite::erase) {
          try {
            (void)ndef::parse_tlv_area(now.area, t2::data_area_address);
          } catch (const ndef::Error &) {
            layout = t2::Layout::fresh;  // erase writes over a broken area too
          }
        }
        run_page_writes(link, t, t2::plan_write(now.area, now.cc, bytes, locked, layout), r.written);
        r.bytes = bytes.size();
        r.message = message;
      }
      const t2::Content after = t2::read_tag(read, t.type.user_bytes);
      r.verified = after.message && after.tlvs.message == ndef::encode_message(*r.message);
    } else if (t.type.classic) {
      const mc::CardSize size = card_size(t);
      Sectors sectors(link, t);
      std::vector<mc::BlockWrite> plan;
      if (how == NdefWrite::format) {
        // Only a card as delivered: every sector opens with the transport
        // key A and shows the transport access bytes.
        for (int s = 0; s < static_cast<int>(mc::sector_count(size)); ++s) {
          mc::Block trailer{};
          try {
            trailer = sectors.read(mc::trailer_block(s), mc::transport_key);
          } catch (const OpError &e) {
            if (e.fault() != Fault::auth) throw;
            throw OpError(Fault::refused,
                          "sector " + std::to_string(s) +
                              " does not open with the transport key FFFFFFFFFFFF: "
                              "ndef format refuses a card whose keys it does not know (nothing written)",
                          "rc522-card ndef read shows whether it is an NDEF card already");
          }
          if (!mc::is_transport_trailer(trailer))
            throw OpError(Fault::refused,
                          "sector " + std::to_string(s) + " is not in transport state (access bytes " +
                              hex(std::span<const std::uint8_t>(trailer.data() + 6, 4)) + ", not FF078069)",
                          "ndef format only formats a card whose keys and access bits are those of a new card");
        }
        plan = mc::plan_format(size);
        r.message = ndef::Message{};
      } else {
        const mc::Content now = how == NdefWrite::erase ? mc::read_layout(block_reader(sectors), size)
                                                        : mc::read_card(block_reader(sectors), size);
        if (!now.writable)
          throw OpError(Fault::refused, "the card's NDEF sectors are read-only (general purpose byte)");
        ndef::Message message = records;
        if (how == NdefWrite::add) {
          message = now.message.value_or(ndef::Message{});
          message.insert(message.end(), records.begin(), records.end());
        }
        const ndef::Bytes bytes = ndef::encode_message(message);
        plan = mc::plan_write(bytes, now.sectors);
        r.bytes = bytes.size();
        r.message = message;
      }
      for (std::size_t i = 0; i < plan.size(); ++i) {
        sectors.write(plan[i], i, plan.size());
        r.written.push_back(plan[i].block);
      }
      // Read back through the same sessions: a sector's keys may have just
      // changed under the open one, so the next sector starts afresh.
      const mc::Content after = mc::read_card(block_reader(sectors), size);
      r.verified = after.message && after.message_bytes == ndef::encode_message(*r.message);
    } else {
      throw OpError(Fault::unsupported, "a " + t.type.name + " is not an NDEF tag this writes");
    }
  } catch (const ndef::Error &e) {
    throw from_ndef(e);
  }
  if (!r.verified)
    throw OpError(Fault::card, "the message read back differs from the one written",
                  "rc522-card ndef read shows what the tag holds");
  return r;
}

}  // namespace cardops
