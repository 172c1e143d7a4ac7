// info, read, write, dump and restore.
#include <algorithm>
#include <cstdio>

#include "hex.h"
#include "ops.h"

namespace cardops {

namespace {

std::string hex8(unsigned v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02x", v & 0xFFu);
  return b;
}

void need_known(const Target &t) {
  if (!t.type.classic && !t.type.type2)
    throw OpError(Fault::unsupported, "a " + t.type.name + " is neither a MIFARE Classic card nor a Type 2 tag",
                  "rc522-card reads MIFARE Classic cards, NTAG21x and MIFARE Ultralight tags");
}

void check_range(const Target &t, unsigned address, unsigned count) {
  const unsigned n = t.type.classic ? t.type.blocks : t.type.pages;
  if (count == 0 || address >= n || address + count > n)
    throw OpError(Fault::refused,
                  (t.type.classic ? "block" : "page") + std::string(" ") + std::to_string(address) +
                      (count > 1 ? "-" + std::to_string(address + count - 1) : "") + " is beyond the " + t.type.name +
                      "'s " + std::to_string(n) + (t.type.classic ? " blocks" : " pages"),
                  "give an address from 0 to " + std::to_string(n - 1));
}

// Type 2: PWD_AUTH when a password is given (the tag stays authenticated until it is activated again).
void type2_auth(Link &link, const Target &t, const Access &access) {
  if (!access.password) return;
  if (!link.pwd_auth(*access.password)) {
    reactivate(link, t);
    throw OpError(Fault::auth, "the tag did not accept the password", "check the password given with --password");
  }
}

std::string key_note(const std::optional<UsedKey> &k) {
  return k ? std::string("key ") + key_type_text(k->type) + " (" + k->source + ")" : std::string();
}

}  // namespace

Json key_json(const std::optional<UsedKey> &k) {
  if (!k) return nullptr;
  return Json{{"type", key_type_text(k->type)}, {"source", k->source}};
}

// ---- info ----

InfoResult info(Link &link, const Target &target, bool probe_magic) {
  InfoResult r;
  r.target = target;
  if (probe_magic) {
    r.probed_magic = true;
    const bool gen1a = link.probe_gen1a();
    if (gen1a) r.magic = "gen1a";
    // Out of the backdoor state: power the card down and select it again.
    link.field_reset();
    reactivate(link, target);
  }
  return r;
}

std::string InfoResult::text() const {
  const auto &c = target.card;
  const auto &t = target.type;
  std::string s = "uid         " + picc::uid_hex(c.uid_bytes()) + " (" + std::to_string(c.uid_size) + " bytes)\n";
  s += "atqa        " + picc::atqa_hex(c.atqa) + "\n";
  s += "sak         " + hex8(c.sak) + "\n";
  s += "type        " + t.name + "\n";
  if (t.classic)
    s += "blocks      " + std::to_string(t.blocks) + " (" + std::to_string(t.user_bytes) + " user bytes)\n";
  if (t.type2) s += "pages       " + std::to_string(t.pages) + " (" + std::to_string(t.user_bytes) + " user bytes)\n";
  if (target.version) s += "version     " + hex(*target.version) + "\n";
  if (probed_magic)
    s += std::string("magic       ") + (magic ? *magic : "none (no answer to the Gen1a backdoor)") + "\n";
  return s;
}

Json InfoResult::json() const {
  const auto &c = target.card;
  const auto &t = target.type;
  Json j;
  j["uid"] = picc::uid_hex(c.uid_bytes());
  j["uid_size"] = c.uid_size;
  j["atqa"] = picc::atqa_hex(c.atqa);
  j["sak"] = hex8(c.sak);
  j["type"] = t.name;
  if (t.classic) j["blocks"] = t.blocks;
  if (t.type2) j["pages"] = t.pages;
  if (t.classic || t.type2) j["user_bytes"] = t.user_bytes;
  if (target.version) j["version"] = hex(*target.version);
  if (probed_magic) j["magic"] = magic ? Json(*magic) : Json(nullptr);
  return j;
}

// ---- read ----

ReadResult read(Link &link, const Target &t, unsigned address, unsigned count, const Access &access) {
  need_known(t);
  check_range(t, address, count);
  ReadResult r;
  r.pages = t.type.type2;
  if (t.type.classic) {
    ClassicSession s(link, t, access.keys);
    for (unsigned b = address; b < address + count; ++b) {
      std::array<std::uint8_t, 16> data{};
      const auto key = s.run(sector_of(b), [&] {
        const auto got = link.read_block(static_cast<std::uint8_t>(b));
        if (!got) return Answer::nak;
        data = *got;
        return Answer::ack;
      });
      if (!key) throw s.failure(sector_of(b), "reading block " + std::to_string(b));
      r.units.push_back({b, std::vector<std::uint8_t>(data.begin(), data.end()), key});
    }
    return r;
  }
  type2_auth(link, t, access);
  for (unsigned p = address; p < address + count;) {
    const auto got = link.read_pages(static_cast<std::uint8_t>(p));
    if (!got) {
      reactivate(link, t);
      throw OpError(Fault::refused, "page " + std::to_string(p) + ": the tag refused the read",
                    "the page may be password protected (give --password) or beyond the tag's memory");
    }
    for (unsigned i = 0; i < 4 && p < address + count; ++i, ++p)
      r.units.push_back({p, std::vector<std::uint8_t>(got->begin() + 4 * i, got->begin() + 4 * i + 4), std::nullopt});
  }
  return r;
}

std::string ReadResult::text() const {
  std::string s;
  std::optional<unsigned> last_sector;
  for (const auto &u : units) {
    char addr[16];
    std::snprintf(addr, sizeof addr, "%4u  ", u.address);
    s += addr + hex(u.data) + "  " + printable(u.data);
    if (u.key && (!last_sector || *last_sector != sector_of(u.address))) s += "  " + key_note(u.key);
    if (u.key) last_sector = sector_of(u.address);
    s += "\n";
  }
  return s;
}

Json ReadResult::json() const {
  Json list = Json::array();
  for (const auto &u : units) {
    Json e{{pages ? "page" : "block", u.address}, {"data", hex(u.data)}};
    if (u.key) e["key"] = key_json(u.key);
    list.push_back(e);
  }
  return Json{{pages ? "pages" : "blocks", list}};
}

// ---- write ----

WriteResult write(Link &link, const Target &t, unsigned address, const std::vector<std::uint8_t> &data,
                  const Access &access, bool force) {
  need_known(t);
  check_range(t, address, 1);
  WriteResult r;
  r.page = t.type.type2;
  r.address = address;
  r.data = data;
  const unsigned size = t.type.classic ? 16 : 4;
  if (data.size() != size)
    throw OpError(Fault::refused,
                  "a " + std::string(t.type.classic ? "block" : "page") + " holds " + std::to_string(size) +
                      " bytes, the data has " + std::to_string(data.size()),
                  "give " + std::to_string(size * 2) + " hexadecimal digits");
  if (t.type.classic) {
    if (address == 0)
      throw OpError(Fault::refused,
                    "block 0 is the manufacturer block (UID, BCC, SAK, ATQA): genuine cards never accept a write",
                    "write block 0 of a magic card with a tool made for it; rc522-card leaves it alone");
    if (is_trailer(address))
      throw OpError(Fault::refused,
                    "block " + std::to_string(address) + " is the trailer of sector " +
                        std::to_string(sector_of(address)) +
                        " (keys and access bits): a wrong byte there locks the sector",
                    "change keys and access bits with rc522-card access " + std::to_string(sector_of(address)));
    ClassicSession s(link, t, access.keys);
    std::array<std::uint8_t, 16> block{};
    std::copy(data.begin(), data.end(), block.begin());
    const unsigned sector = sector_of(address);
    r.key = s.run(sector, [&] { return link.write_block(static_cast<std::uint8_t>(address), block); });
    if (!r.key) throw s.failure(sector, "writing block " + std::to_string(address));
    std::array<std::uint8_t, 16> back{};
    const auto read_key = s.run(sector, [&] {
      const auto got = link.read_block(static_cast<std::uint8_t>(address));
      if (!got) return Answer::nak;
      back = *got;
      return Answer::ack;
    });
    if (!read_key) {
      r.notes.push_back("block " + std::to_string(address) + " was written but cannot be read back with these keys");
      return r;
    }
    if (back != block)
      throw OpError(Fault::card, "block " + std::to_string(address) + " reads back " + hex(back) + " after the write",
                    "the card did not store the data: run the write again, or try another card");
    r.verified = true;
    return r;
  }
  // Type 2: pages 0-3 hold the UID, the static lock bytes and the OTP
  // capability container; the dynamic lock bytes are one-way too.
  if (!force) {
    if (address <= 1)
      throw OpError(Fault::refused, "page " + std::to_string(address) + " holds the UID (read-only)", "");
    if (address == 2)
      throw OpError(Fault::refused, "page 2 holds the static lock bytes: a write ORs them in and locks pages for good",
                    "add --force if that is what you want");
    if (address == 3)
      throw OpError(Fault::refused,
                    "page 3 is the one-time-programmable capability container: a write ORs its bits in for good",
                    "add --force if that is what you want");
    if (t.type.dynamic_lock && address == t.type.dynamic_lock)
      throw OpError(Fault::refused,
                    "page " + std::to_string(address) + " holds the dynamic lock bytes: a write locks pages for good",
                    "add --force if that is what you want");
  }
  type2_auth(link, t, access);
  std::array<std::uint8_t, 4> page{};
  std::copy(data.begin(), data.end(), page.begin());
  if (link.write_page(static_cast<std::uint8_t>(address), page) != Answer::ack) {
    reactivate(link, t);
    throw OpError(Fault::refused, "page " + std::to_string(address) + ": the tag refused the write",
                  "the page may be locked or password protected (give --password)");
  }
  const auto back = link.read_pages(static_cast<std::uint8_t>(address));
  if (!back) {
    reactivate(link, t);
    r.notes.push_back("page " + std::to_string(address) + " was written but cannot be read back");
    return r;
  }
  if (!std::equal(page.begin(), page.end(), back->begin()))
    throw OpError(
        Fault::card,
        "page " + std::to_string(address) + " reads back " + hex(std::span(back->data(), 4)) + " after the write",
        "the page may be locked, or be one whose write ORs bits in");
  r.verified = true;
  return r;
}

std::string WriteResult::text() const {
  std::string s = std::string(page ? "page " : "block ") + std::to_string(address) + " written: " + hex(data);
  s += verified ? ", read back equal" : ", not read back";
  if (key) s += "  " + key_note(key);
  return s + "\n";
}

Json WriteResult::json() const {
  Json j{{page ? "page" : "block", address}, {"data", hex(data)}, {"verified", verified}};
  if (key) j["key"] = key_json(key);
  return j;
}

// ---- dump ----

DumpResult dump(Link &link, const Target &t, const Access &access) {
  need_known(t);
  DumpResult r;
  r.type = t.type.name;
  CardImage &img = r.image;
  img.classic = t.type.classic;
  img.kind = t.type.kind;
  img.uid.assign(t.card.uid, t.card.uid + t.card.uid_size);
  img.atqa = {t.card.atqa[0], t.card.atqa[1]};
  img.sak = t.card.sak;
  unsigned last_done = 0;
  bool any = false;
  // The card leaving ends the dump: nothing is returned, the message says
  // how far it got.
  auto gone = [&](const OpError &e) {
    const std::string unit = t.type.classic ? "block" : "page";
    return OpError(Fault::card_gone,
                   std::string(e.what()) +
                       (!any             ? " before the first " + unit + " was read"
                        : last_done == 0 ? " after " + unit + " 0 (only " + unit + " 0 was read)"
                                         : " after " + unit + " " + std::to_string(last_done) + " (" + unit + "s 0-" +
                                               std::to_string(last_done) + " were read)") +
                       "; no dump was written",
                   e.todo());
  };
  try {
    if (t.type.classic) {
      img.memory.assign(std::size_t(t.type.blocks) * 16, 0);
      ClassicSession s(link, t, access.keys);
      for (unsigned sector = 0; sector < sector_count(t.type.blocks); ++sector) {
        const auto key_a = s.find_key(sector, KeyType::a);
        for (unsigned b = first_block(sector); b <= trailer_of(sector); ++b) {
          std::array<std::uint8_t, 16> data{};
          const auto key = s.run(sector, [&] {
            const auto got = link.read_block(static_cast<std::uint8_t>(b));
            if (!got) return Answer::nak;
            data = *got;
            return Answer::ack;
          });
          if (key) std::copy(data.begin(), data.end(), img.memory.begin() + long(b) * 16);
          else r.unread.push_back(b);
          last_done = b;
          any = true;
        }
        // The trailer as the card was made: key A never reads back; key B
        // reads as zeros unless the access bits make it readable.
        auto *trailer = img.memory.data() + std::size_t(trailer_of(sector)) * 16;
        SectorKeys &keys = img.keys[sector];
        if (key_a) {
          keys.a = key_a->key;
          std::copy(key_a->key.begin(), key_a->key.end(), trailer);
        }
        const std::array<std::uint8_t, 3> ab{trailer[6], trailer[7], trailer[8]};
        const auto bits = decode_access(ab);
        const bool b_readable = bits && key_b_readable(bits->group[3]) &&
                                std::find(r.unread.begin(), r.unread.end(), trailer_of(sector)) == r.unread.end();
        if (b_readable) {
          Key kb{};
          std::copy(trailer + 10, trailer + 16, kb.begin());
          keys.b = kb;
        } else if (const auto key_b = s.find_key(sector, KeyType::b)) {
          keys.b = key_b->key;
          std::copy(key_b->key.begin(), key_b->key.end(), trailer + 10);
        }
        if (!key_a)
          r.notes.push_back("sector " + std::to_string(sector) + ": key A unknown, its trailer holds zeros there");
      }
    } else {
      img.memory.assign(std::size_t(t.type.pages) * 4, 0);
      if (t.type.signature) {
        img.signature = link.read_signature();
        if (!img.signature) reactivate(link, t);
      }
      if (access.password) {
        img.password = *access.password;
        if (const auto pack = link.pwd_auth(*access.password)) img.pack = *pack;
        else {
          reactivate(link, t);
          throw OpError(Fault::auth, "the tag did not accept the password", "check the password given with --password");
        }
      } else if (t.type.cfg0) {
        r.notes.push_back("the password and PACK read as zeros (give --password to keep them in the dump)");
      }
      for (unsigned p = 0; p < t.type.pages; p += 4) {
        auto got = link.read_pages(static_cast<std::uint8_t>(p));
        if (!got) {
          // Refused (protected): the tag is idle; wake it for the next pages.
          reactivate(link, t);
          type2_auth(link, t, access);
          for (unsigned i = p; i < p + 4 && i < t.type.pages; ++i) r.unread.push_back(i);
          continue;
        }
        for (unsigned i = 0; i < 16 && p * 4 + i < img.memory.size(); ++i) img.memory[p * 4 + i] = (*got)[i];
        last_done = std::min(p + 3, t.type.pages - 1);
        any = true;
      }
    }
  } catch (const OpError &e) {
    if (e.fault() == Fault::card_gone) throw gone(e);
    throw;
  }
  for (unsigned u : r.unread)
    r.notes.push_back(std::string(t.type.classic ? "block " : "page ") + std::to_string(u) +
                      " could not be read: zeros in the dump");
  return r;
}

std::string DumpResult::text() const {
  const std::string unit = image.classic ? "blocks" : "pages";
  std::string s = type + " " + hex(image.uid) + ": " + std::to_string(image.units() - unread.size()) + " of " +
                  std::to_string(image.units()) + " " + unit + " read";
  if (!unread.empty()) s += ", " + std::to_string(unread.size()) + " unreadable (zeros)";
  return s + "\n";
}

Json DumpResult::json() const {
  Json j{{"uid", hex(image.uid)},
         {"type", type},
         {image.classic ? "blocks" : "pages", image.units()},
         {"read", image.units() - unread.size()},
         {"unread", unread}};
  if (image.classic) {
    Json keys = Json::array();
    for (const auto &[s, k] : image.keys)
      keys.push_back({{"sector", s}, {"key_a_known", k.a.has_value()}, {"key_b_known", k.b.has_value()}});
    j["sectors"] = keys;
  }
  return j;
}

// ---- restore ----

RestoreResult restore(Link &link, const Target &t, const CardImage &img, Access access, bool trailers) {
  need_known(t);
  RestoreResult r;
  r.pages = !img.classic;
  if (img.classic != t.type.classic || img.units() != (t.type.classic ? t.type.blocks : t.type.pages))
    throw OpError(Fault::refused,
                  "the dump holds " + std::to_string(img.units()) + (img.classic ? " blocks" : " pages") + " of a " +
                      (img.classic ? "MIFARE Classic card" : "Type 2 tag") + "; the card is a " + t.type.name,
                  "restore a dump of the same kind of card");
  if (t.type.classic) {
    // The dump's keys may open the card too (a copy of the same card).
    for (const auto &[s, k] : img.keys) {
      if (k.a) access.keys.add({KeyType::a, *k.a, "the dump's sector " + std::to_string(s) + " key A"});
      if (k.b) access.keys.add({KeyType::b, *k.b, "the dump's sector " + std::to_string(s) + " key B"});
    }
    ClassicSession s(link, t, access.keys);
    auto block_of = [&](unsigned b) {
      std::array<std::uint8_t, 16> out{};
      std::copy_n(img.memory.begin() + long(b) * 16, 16, out.begin());
      return out;
    };
    r.skipped.push_back(
        {0, "block 0 is never written: it holds the UID and manufacturer data, which genuine cards keep read-only"});
    std::vector<unsigned> trailer_blocks;
    for (unsigned b = 1; b < t.type.blocks; ++b) {
      if (is_trailer(b)) {
        trailer_blocks.push_back(b);
        continue;
      }
      const auto data = block_of(b);
      if (s.run(sector_of(b), [&] { return link.write_block(static_cast<std::uint8_t>(b), data); }))
        r.written.push_back(b);
      else r.skipped.push_back({b, s.failure(sector_of(b), "the write").what()});
    }
    // Trailers last, each checked as access --set checks a new one.
    for (unsigned b : trailer_blocks) {
      if (!trailers) {
        r.skipped.push_back({b, "sector trailer (restore with --trailers to write keys and access bits)"});
        continue;
      }
      const auto data = block_of(b);
      const std::array<std::uint8_t, 3> ab{data[6], data[7], data[8]};
      const auto bits = decode_access(ab);
      if (!bits) {
        r.skipped.push_back(
            {b, "its access bytes' inverted copies disagree: the card would block the sector for good"});
        continue;
      }
      if (const auto lost = permanent_losses(*bits); !lost.empty()) {
        r.skipped.push_back({b, "its access bits would take away for good: " + lost.front() +
                                    " (set them with rc522-card access --permanent)"});
        continue;
      }
      if (s.run(sector_of(b), [&] { return link.write_block(static_cast<std::uint8_t>(b), data); }))
        r.written.push_back(b);
      else r.skipped.push_back({b, s.failure(sector_of(b), "the trailer write").what()});
    }
    return r;
  }
  // Type 2: the user pages; not the UID, lock bytes, capability container,
  // configuration, password and PACK (which read back as zeros).  Without
  // --password, the dump's own password opens a tag it protects.
  if (!access.password && img.password) {
    if (const auto pack = link.pwd_auth(*img.password)) {
      (void)pack;
      access.password = img.password;
    } else {
      reactivate(link, t);
    }
  } else {
    type2_auth(link, t, access);
  }
  for (unsigned p = 0; p < t.type.pages; ++p) {
    if (p < t.type.user_first || p > t.type.user_last) {
      r.skipped.push_back({p, p < 2                      ? "UID"
                              : p == 2                   ? "static lock bytes"
                              : p == 3                   ? "capability container (OTP)"
                              : p == t.type.dynamic_lock ? "dynamic lock bytes"
                                                         : "configuration, password or PACK page"});
      continue;
    }
    std::array<std::uint8_t, 4> page{};
    std::copy_n(img.memory.begin() + long(p) * 4, 4, page.begin());
    if (link.write_page(static_cast<std::uint8_t>(p), page) == Answer::ack) {
      r.written.push_back(p);
    } else {
      reactivate(link, t);
      type2_auth(link, t, access);
      r.skipped.push_back({p, "the tag refused the write (locked or password protected)"});
    }
  }
  return r;
}

std::string RestoreResult::text() const {
  const char *unit = pages ? "page" : "block";
  std::string s = "written " + std::to_string(written.size()) + " " + unit + (written.size() == 1 ? "" : "s") +
                  ", skipped " + std::to_string(skipped.size()) + "\n";
  for (const auto &[a, why] : skipped)
    s += std::string("  skipped ") + unit + " " + std::to_string(a) + ": " + why + "\n";
  return s;
}

Json RestoreResult::json() const {
  Json sk = Json::array();
  for (const auto &[a, why] : skipped) sk.push_back({{pages ? "page" : "block", a}, {"reason", why}});
  return Json{{"written", written}, {"skipped", sk}};
}

}  // namespace cardops
