// rc522-card ndef: the NDEF message of NTAG21x / Ultralight tags and of
// MIFARE Classic 1K/4K cards, read, written, formatted and erased.  What the
// bytes mean, where they go and in which order they are written is the NDEF
// library's (ndef/); this file runs its plans over the card library's page
// and block operations.
#include <algorithm>
#include <memory>

#include "commands.h"
#include "ndef.h"
#include "ndef_classic.h"
#include "ndef_file.h"
#include "ndef_json.h"
#include "ndef_reader.h"
#include "ndef_type2.h"

namespace cardops {

namespace {

namespace t2 = ndef::type2;
namespace mc = ndef::classic;

// What the NDEF library refused, as the operation's failure.
OpError from_ndef(const ndef::Error &e) {
  // There is no default, so a compiler can warn when a new kind is added. malformed leaves the
  // switch and takes the return below it.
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
  // The returned function holds link and t by reference and must not outlive them. It gives 16
  // bytes, the page asked for and the three after it.
  return [&link, &t](std::uint8_t page) {
    const auto got = link.read_pages(page);
    if (!got) {
      // Comes before the throw, so that the tag is activated afresh for whatever command follows
      // the failure.
      reactivate(link, t);
      throw OpError(Fault::card, "page " + std::to_string(page) + ": the tag did not answer the read");
    }
    return *got;
  };
}

t2::Geometry geometry(const Target &t) {
  // The tag's own version answer comes first. Without one, or with one the library does not know,
  // the geometry is built from the type's table entry.
  if (t.version)
    if (const auto g = t2::geometry_from_version(*t.version)) return *g;
  t2::Geometry g;
  g.product = t.type.name;
  g.user_memory = t.type.user_bytes;
  // Pages count from 0: a tag of 45 pages has 44 as its last page.
  g.last_page = static_cast<std::uint8_t>(t.type.pages - 1);
  // A dynamic_lock of 0 stands for no such page; the field then stays unset and locked_pages skips
  // the second read.
  if (t.type.dynamic_lock) g.dynamic_lock_page = static_cast<std::uint8_t>(t.type.dynamic_lock);
  return g;
}

// Collects the lock bytes and lets the library work out which pages they close. It only reads, so
// ndef_write can call it before planning.
std::vector<std::uint8_t> locked_pages(Link &link, const Target &t) {
  const t2::Geometry g = geometry(t);
  const auto read = page_reader(link, t);
  const auto p2 = read(t2::lock_page);
  std::optional<t2::Page> dynamic;
  if (g.dynamic_lock_page) {
    const auto d = read(*g.dynamic_lock_page);
    dynamic = t2::Page{d[0], d[1], d[2], d[3]};
  }
  // The read returned four pages; only the first four bytes belong to the lock page.
  return t2::locked_pages(g, std::span<const std::uint8_t, 4>(p2.data(), 4), dynamic);
}

// Writes strictly in the order of the plan and stops at the first page that is not acknowledged.
// The text about the old or empty message rests on that order, so the plan must not be sorted or
// regrouped.
void run_page_writes(Link &link, const Target &t, const std::vector<t2::PageWrite> &plan, std::vector<unsigned> &done) {
  for (const auto &w : plan) {
    if (link.write_page(w.page, w.data) != Answer::ack) {
      reactivate(link, t);
      throw OpError(Fault::card, "page " + std::to_string(w.page) + ": the tag did not acknowledge the write (" +
                                     std::to_string(done.size()) + " of " + std::to_string(plan.size()) +
                                     " writes done; the tag reads as its old message or as empty)");
    }
    // Added only after the ACK, so done.size() is the number of finished writes: if the third of 5
    // fails, the message says 2 of 5. done has to be empty at the start, and a page written twice
    // is listed twice.
    done.push_back(w.page);
  }
}

// ---- MIFARE Classic ----

mc::CardSize card_size(const Target &t) {
  // Decided by the number of blocks alone; a type with another count, such as the 20 blocks of a
  // MIFARE Mini, is refused.
  if (t.type.blocks == 64) return mc::CardSize::classic_1k;
  if (t.type.blocks == 256) return mc::CardSize::classic_4k;
  throw OpError(Fault::unsupported, "a " + t.type.name + " has no NDEF mapping here",
                "ndef commands apply to MIFARE Classic 1K and 4K, NTAG21x and Ultralight tags");
}

// Authenticates each sector once with the key its plan names.
class Sectors {
 public:
  Sectors(Link &link, const Target &t) : link_(link), t_(t) {}
  // Call before each access to a block. On return the session of the block's sector is open with
  // key; on a throw no session is recorded.
  void enter(std::uint8_t block, const mc::Key &key) {
    const int sector = mc::sector_of(block);
    // Blocks 4, 5 and 6 lie in one sector, so reading them in turn authenticates once. The key is
    // compared too: the same sector with another key gets a new session.
    if (current_ && *current_ == std::make_pair(sector, key)) return;
    // Another sector: the session ends with an (enciphered) HLTA and a fresh
    // activation, as the card library's sessions do, not a nested
    // authentication.
    if (current_) {
      link_.halt();
      // Cleared before the activation, so that a throw from there cannot leave a closed session
      // recorded as open.
      current_.reset();
      reactivate(link_, t_);
    }
    Key k{};
    std::copy(key.begin(), key.end(), k.begin());
    // The plans name key A only. After a refused authentication the card stops answering until it
    // is activated again, hence the reactivate before the throw.
    if (!link_.authenticate(KeyType::a, block, k, t_.card)) {
      reactivate(link_, t_);
      throw OpError(Fault::auth, "sector " + std::to_string(sector) + ": key A " + hex(k) + " was not accepted",
                    "an NDEF card's sectors open with the public keys; rc522-card ndef format makes a card in "
                    "transport state (keys FFFFFFFFFFFF) an NDEF card");
    }
    current_ = std::make_pair(sector, key);
  }
  // Opens the sector if needed and returns the block. A failed read forgets the session, so the
  // next enter authenticates instead of relying on one the card has dropped.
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
  // done and total serve only the failure text. After a success the session stays recorded with
  // the key that opened it, even if the block written was a trailer holding a new key.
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
  // The sector and key A of the open session, empty when there is none. Any path that activates
  // the card again has to clear it, or enter would skip a needed authentication.
  std::optional<std::pair<int, mc::Key>> current_;
};

// Passes the library's reads through the caller's Sectors, so that they share sessions with its
// writes. sectors must outlive the returned function.
mc::ReadBlock block_reader(Sectors &sectors) {
  return [&sectors](std::uint8_t block, const mc::Key &key) { return sectors.read(block, key); };
}

}  // namespace

// One result type for all four operations: what decides which fields count and how text and json
// present them.
struct NdefResult : Result {
  std::string what;  // read, write, format, erase
  std::string tag;
  std::optional<ndef::Message> message;  // read: nullopt = no NDEF TLV
  std::size_t bytes = 0;                 // write: the message's size
  // True for Type 2 tags: written then holds page numbers, otherwise block numbers.
  bool pages = false;
  std::vector<unsigned> written;  // pages or blocks, in the order written
  // Set when the message read back encodes to the same bytes. ndef_write throws when it is false,
  // so a write result that reaches the user has it true; a read leaves it false and does not print
  // it.
  bool verified = false;

  std::string text() const override {
    if (what == "read") return message ? ndef::to_text(*message) : "no NDEF message\n";
    std::string s;
    if (what == "format") s = tag + " formatted as an NDEF tag (empty message)";
    else if (what == "erase") s = "message erased (empty NDEF message)";
    else s = std::to_string(message ? message->size() : 0) + " record(s), " + std::to_string(bytes) + " bytes written";
    // One record of 12 bytes in five pages gives "1 record(s), 12 bytes written: 5 pages, read
    // back and equal".
    s += ": " + std::to_string(written.size()) + (pages ? " page" : " block") + (written.size() == 1 ? "" : "s") +
         (verified ? ", read back and equal" : "") + "\n";
    return s;
  }
  Json json() const override {
    if (what == "read") {
      // A null tells a tag without an NDEF TLV from one whose message is present but empty.
      if (!message) return Json{{"records", nullptr}};
      return ndef::to_json(*message);
    }
    Json j{
        {"done", what}, {"tag", tag}, {"bytes", bytes}, {pages ? "pages" : "blocks", written}, {"verified", verified}};
    // Only the records member is taken over, so the library's other members, if any, do not mix
    // with the fields above.
    if (message) j["records"] = ndef::to_json(*message)["records"];
    return j;
  }
};

// The raw bytes of the message read (for -o FILE.ndef) come back in `raw`.
std::unique_ptr<NdefResult> ndef_read(Link &link, const Target &t, ndef::Bytes *raw) {
  auto r = std::make_unique<NdefResult>();
  r->what = "read";
  r->tag = t.type.name;
  try {
    if (t.type.type2) {
      r->message = t2::read_tag(page_reader(link, t), t.type.user_bytes).message;
    } else if (t.type.classic) {
      Sectors sectors(link, t);
      r->message = mc::read_card(block_reader(sectors), card_size(t)).message;
    } else {
      throw OpError(Fault::unsupported, "a " + t.type.name + " is not an NDEF tag this reads");
    }
  } catch (const ndef::Error &e) {
    throw from_ndef(e);
  }
  // Encoded anew from the parsed records rather than copied from the tag's memory. Without a
  // message raw keeps what it held.
  if (raw && r->message) *raw = ndef::encode_message(*r->message);
  return r;
}

// replace writes the caller's records and add puts them after the tag's own. erase writes the
// records too, so its caller must pass none; format ignores them.
enum class NdefWrite { replace, add, erase, format };

// Reads the tag, has the library plan the writes, carries them out and reads the message back. It
// returns only when both messages agree. A failure during the writes leaves the earlier ones on
// the tag.
std::unique_ptr<NdefResult> ndef_write(Link &link, const Target &t, const ndef::Message &records, NdefWrite how) {
  auto r = std::make_unique<NdefResult>();
  r->what = how == NdefWrite::erase ? "erase" : how == NdefWrite::format ? "format" : "write";
  r->tag = t.type.name;
  try {
    if (t.type.type2) {
      r->pages = true;
      const auto read = page_reader(link, t);
      if (how == NdefWrite::format) {
        const auto p3 = read(t2::cc_page);
        run_page_writes(link, t, t2::plan_format(std::span<const std::uint8_t, 4>(p3.data(), 4), t.type.user_bytes),
                        r->written);
        r->message = ndef::Message{};
      } else {
        // The layout choice and the plan below, and the old message for add, all come from this
        // one read, made before anything is written.
        const t2::Content now = t2::read_tag(read, t.type.user_bytes, true);
        ndef::Message message = records;
        if (how == NdefWrite::add) {
          // A tag without a message counts as empty: two records on the tag plus one new give
          // three, and with none on the tag just the new one.
          message = now.message.value_or(ndef::Message{});
          message.insert(message.end(), records.begin(), records.end());
        }
        const ndef::Bytes bytes = ndef::encode_message(message);
        const auto locked = locked_pages(link, t);
        t2::Layout layout = t2::Layout::keep;
        if (how == NdefWrite::erase) {
          // Only a probe, its result is dropped. An area that does not parse switches erase from
          // keep to fresh; the other operations stay with keep.
          try {
            (void)ndef::parse_tlv_area(now.area, t2::data_area_address);
          } catch (const ndef::Error &) {
            layout = t2::Layout::fresh;  // erase writes over a broken area too
          }
        }
        // The plan is complete before run_page_writes starts, so a message the library finds too
        // large is refused with no page written, as from_ndef's text says.
        run_page_writes(link, t, t2::plan_write(now.area, now.cc, bytes, locked, layout), r->written);
        r->bytes = bytes.size();
        r->message = message;
      }
      // Read from the tag again, not taken from now. Comparing the encoded bytes covers every
      // field of the records, and a missing message counts as not verified.
      const t2::Content after = t2::read_tag(read, t.type.user_bytes);
      r->verified = after.message && ndef::encode_message(*after.message) == ndef::encode_message(*r->message);
    } else if (t.type.classic) {
      const mc::CardSize size = card_size(t);
      // One object for the checks, the writes and the reading back, so that its record of the open
      // session stays true throughout.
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
            // Only a refused key means a card that is not new. Other faults, such as a card taken
            // away, go on unchanged.
            if (e.fault() != Fault::auth) throw;
            throw OpError(Fault::refused,
                          "sector " + std::to_string(s) +
                              " does not open with the transport key FFFFFFFFFFFF: "
                              "ndef format refuses a card whose keys it does not know (nothing written)",
                          "rc522-card ndef read shows whether it is an NDEF card already");
          }
          // Bytes 0 to 5 of a trailer are key A, 6 to 8 the access bits, 9 the general purpose
          // byte and 10 to 15 key B; the message shows bytes 6 to 9.
          if (!mc::is_transport_trailer(trailer))
            throw OpError(Fault::refused,
                          "sector " + std::to_string(s) + " is not in transport state (access bytes " +
                              hex(std::span<const std::uint8_t>(trailer.data() + 6, 4)) + ", not FF078069)",
                          "ndef format only formats a card whose keys and access bits are those of a new card");
        }
        // Reached only after every sector has passed, so a card that fails at its last sector is
        // still unwritten.
        plan = mc::plan_format(size);
        r->message = ndef::Message{};
      } else {
        const mc::Content now = mc::read_card(block_reader(sectors), size);
        // Tested before planning, so the refusal comes with the card unchanged.
        if (!now.writable)
          throw OpError(Fault::refused, "the card's NDEF sectors are read-only (general purpose byte)");
        ndef::Message message = records;
        if (how == NdefWrite::add) {
          message = now.message.value_or(ndef::Message{});
          message.insert(message.end(), records.begin(), records.end());
        }
        const ndef::Bytes bytes = ndef::encode_message(message);
        plan = mc::plan_write(bytes, now.sectors);
        r->bytes = bytes.size();
        r->message = message;
      }
      for (std::size_t i = 0; i < plan.size(); ++i) {
        // i is the number of writes already acknowledged, which is what the failure text reports.
        sectors.write(plan[i], i, plan.size());
        r->written.push_back(plan[i].block);
      }
      // Read back through the same sessions: a sector's keys may have just
      // changed under the open one, so the next sector starts afresh.
      const mc::Content after = mc::read_card(block_reader(sectors), size);
      r->verified = after.message && ndef::encode_message(*after.message) == ndef::encode_message(*r->message);
    } else {
      throw OpError(Fault::unsupported, "a " + t.type.name + " is not an NDEF tag this writes");
    }
  } catch (const ndef::Error &e) {
    throw from_ndef(e);
  }
  // Holds for both kinds of tag. Unlike the refusals above it comes after the writes, so the tag's
  // content has already changed.
  if (!r->verified)
    throw OpError(Fault::card, "the message read back differs from the one written",
                  "rc522-card ndef read shows what the tag holds");
  return r;
}

}  // namespace cardops

namespace cardcli {

// Only sets up the parser. The callbacks store functions in cli during parsing, and run_card calls
// them later, when it has a card.
void add_ndef_commands(CLI::App &app, Cli &cli) {
  auto *ndef_cmd =
      app.add_subcommand("ndef", "NDEF messages on NTAG/Ultralight and MIFARE Classic: read, write, format, erase");
  ndef_cmd->require_subcommand(1);

  // Shared, because the parser writes into the string and the action reads it after this function
  // has returned.
  auto out = std::make_shared<std::string>();
  auto *read = ndef_cmd->add_subcommand("read", "shows the tag's NDEF message (--json: {\"records\":[...]})");
  read->add_option("-o,--output", *out, "also writes the raw message to FILE.ndef");
  read->callback([&cli, out] {
    cli.action = [out](Run &r) -> std::unique_ptr<cardops::Result> {
      ndef::Bytes raw;
      auto result = cardops::ndef_read(r.link, r.target, &raw);
      if (!out->empty()) {
        // Fails before the output file is created, so -o does not leave an empty file behind for a
        // tag without a message.
        if (!result->message) throw cardops::OpError(cardops::Fault::card, "no NDEF message to write to " + *out);
        try {
          ndef::write_file(*out, raw);
        } catch (const std::runtime_error &e) {
          // Turned into an OpError, so that run_card reports it like a failed operation, in JSON
          // as well when asked.
          throw cardops::OpError(cardops::Fault::refused, e.what());
        }
      }
      return result;
    };
  });

  struct WriteArgs {
    std::string uri, text, lang = "en", mime, file, wifi, key, auth = "wpa2";
    bool add = false;
  };
  auto w = std::make_shared<WriteArgs>();
  auto *write = ndef_cmd->add_subcommand("write", "replaces the message (or --add appends a record)");
  write->add_option("--uri", w->uri, "a URI record");
  write->add_option("--text", w->text, "a Text record (UTF-8)");
  write->add_option("--lang", w->lang, "the Text record's language code (default en)");
  write->add_option("--mime", w->mime, "a media-type record of this type, its payload from --file");
  write->add_option("--file", w->file, "with --mime the payload; alone a raw NDEF message (FILE.ndef)");
  write->add_option("--wifi", w->wifi, "a Wi-Fi credential record for this SSID (with --key)");
  write->add_option("--key", w->key, "the Wi-Fi network key");
  write->add_option("--auth", w->auth, "Wi-Fi authentication: open, wpa, wpa2 (default), wpa/wpa2");
  write->add_flag("--add", w->add, "appends the record to the tag's message instead of replacing it");
  // Builds the message from the options. It runs twice, first as the check and then in the action,
  // so it must give the same result without side effects.
  const auto records = [w]() -> ndef::Message {
    // --file counts as a kind of its own only without --mime: --mime T --file F makes 1, --uri U
    // --file F makes 2 and is refused, no option at all makes 0 and is refused.
    const int kinds = !w->uri.empty() + !w->text.empty() + !w->mime.empty() + !w->wifi.empty() +
                      (w->mime.empty() && !w->file.empty());
    if (kinds != 1)
      throw devbus::UsageError(
          "ndef write: give one of --uri, --text, --mime TYPE --file F, --wifi SSID --key K, --file F.ndef");
    try {
      if (!w->uri.empty()) return {ndef::make_uri(w->uri)};
      if (!w->text.empty()) return {ndef::make_text(w->text, w->lang)};
      if (!w->mime.empty()) {
        if (w->file.empty()) throw devbus::UsageError("ndef write --mime: the payload comes from --file F");
        return {ndef::make_mime(w->mime, ndef::read_file(w->file))};
      }
      if (!w->wifi.empty()) {
        const auto auth = ndef::wifi_auth_from_name(w->auth);
        if (!auth) throw devbus::UsageError("ndef write --auth: expected open, wpa, wpa2 or wpa/wpa2");
        // Only an open network may come without a key.
        if (*auth != ndef::wifi_auth::open && w->key.empty())
          throw devbus::UsageError("ndef write --wifi: the network needs --key");
        ndef::WifiCredential c;
        c.ssid = w->wifi;
        c.key = w->key;
        c.auth = *auth;
        c.encryption = ndef::wifi_default_encryption(*auth);
        return {ndef::make_wifi(c)};
      }
      // With exactly one kind given and the four above ruled out, --file stands alone here and
      // holds a whole message, perhaps of several records.
      return ndef::load_message(w->file);
    } catch (const std::invalid_argument &e) {
      throw devbus::UsageError(std::string("ndef write: ") + e.what());
    } catch (const ndef::Error &e) {
      throw devbus::UsageError(std::string("ndef write --file: ") + e.what());
    }
  };
  write->callback([&cli, w, records] {
    // The message is built and dropped just for its errors, so a bad URI or an unreadable file is
    // reported before a card is needed.
    cli.check = [records] { (void)records(); };
    cli.action = [w, records](Run &r) -> std::unique_ptr<cardops::Result> {
      return cardops::ndef_write(r.link, r.target, records(),
                                 w->add ? cardops::NdefWrite::add : cardops::NdefWrite::replace);
    };
  });

  auto *format = ndef_cmd->add_subcommand(
      "format", "makes a new tag an NDEF tag with an empty message (MIFARE Classic: only a card in transport state)");
  format->callback([&cli] {
    cli.action = [](Run &r) -> std::unique_ptr<cardops::Result> {
      return cardops::ndef_write(r.link, r.target, {}, cardops::NdefWrite::format);
    };
  });
  auto *erase = ndef_cmd->add_subcommand("erase", "replaces the message with an empty NDEF message");
  erase->callback([&cli] {
    cli.action = [](Run &r) -> std::unique_ptr<cardops::Result> {
      // The empty list is what gets written: ndef_write treats it as the new message.
      return cardops::ndef_write(r.link, r.target, {}, cardops::NdefWrite::erase);
    };
  });
}

}  // namespace cardcli
