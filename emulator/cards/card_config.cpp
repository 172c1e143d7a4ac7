// Card descriptions of the form TYPE[:SETTING,...], e.g.
//   mifare-classic-1k:uid=11223344
//   mifare-classic-4k:uid=04112233445566,key-a=A0A1A2A3A4A5,block.4=00112233445566778899AABBCCDDEEFF
//   mini:dump=cards/mini.eml,silent-after=12
//   mifare-ultralight:uid=04A1B2C3D4E5F6,page.4=E1100600
//   ntag215:uid=04AB87F2CA1190,password=11223344,pack=8080,auth0=10,access=80
//   mifare-classic-1k:magic=gen1a
//   ntag213:card-file=desk-tag.json
// The kinds and the settings are those of kinds.cpp.
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cards.h"
#include "classic.h"
#include "hex.h"
#include "kinds.h"
#include "type2.h"

namespace sim {

namespace {

bool fail(std::string &error, const std::string &msg) {
  error = msg;
  return false;
}

bool parse_index(const std::string &text, std::size_t limit, std::size_t &out) {
  if (text.empty() || text.size() > 4) return false;
  std::size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + std::size_t(c - '0');
  }
  if (v >= limit) return false;
  out = v;
  return true;
}

// The name of a setting as written before '=': "uid", "key-a.N", "wrong-bcc".
std::string_view setting_name(const CardSetting &s) { return s.syntax.substr(0, s.syntax.find('=')); }

// The setting a key stands for: its name, or for "NAME.N" settings the
// name's prefix followed by anything ("key-a.7", "block.x").
const CardSetting *find_setting(const std::string &key) {
  for (const CardSetting &s : card_settings()) {
    const std::string_view name = setting_name(s);
    // card_settings() is a span over a static table: &s outlives the loop.
    // cppcheck-suppress returnDanglingLifetime
    if (key == name) return &s;
    if (name.ends_with(".N") && key.size() > name.size() - 1 && key.starts_with(name.substr(0, name.size() - 1)))
      return &s;  // cppcheck-suppress returnDanglingLifetime
  }
  return nullptr;
}

std::string known_settings() {
  std::string list;
  for (const CardSetting &s : card_settings()) list += (list.empty() ? "" : ", ") + std::string(setting_name(s));
  return list;
}

std::string known_kinds() {
  std::string list;
  for (const CardKind &k : card_kinds()) list += (list.empty() ? "" : ", ") + std::string(k.name);
  return list;
}

constexpr char kFlag[] = "\x01";  // value of a setting written without '='

// A setting as written: its name and its value (kFlag when it has no '=').
using Setting = std::pair<std::string, std::string>;

// The card a description makes, and what goes over its factory content.
struct CardDraft {
  CardConfig cfg;
  const CardKind *kind = nullptr;
  std::size_t sectors = 0;  // MIFARE Classic: its sector count
  bool uid_given = false;
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> contents;     // (offset, bytes)
  std::vector<std::tuple<std::size_t, bool, std::vector<std::uint8_t>>> keys;  // sector (npos: all), is B, key
};

// The settings after the colon, in the order written.
bool split_settings(const std::string &text, std::size_t colon, std::vector<Setting> &items, std::string &error) {
  if (colon == std::string::npos) return true;
  const std::string rest = text.substr(colon + 1);
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t comma = rest.find(',', pos);
    if (comma == std::string::npos) comma = rest.size();
    const std::string item = rest.substr(pos, comma - pos);
    if (item.empty()) return fail(error, "empty setting in card '" + text + "'");
    const std::size_t eq = item.find('=');
    items.emplace_back(item.substr(0, eq), eq == std::string::npos ? std::string(kFlag) : item.substr(eq + 1));
    pos = comma + 1;
  }
  return true;
}

// Every setting is one of card_settings() and one of this kind's.
bool check_settings(const std::vector<Setting> &items, const CardDraft &d, std::string &error) {
  for (const auto &[key, value] : items) {
    const CardSetting *s = find_setting(key);
    if (!s) return fail(error, "unknown card setting '" + key + "' (known: " + known_settings() + ")");
    if (!setting_applies(*s, d.cfg.type))
      return fail(error, "'" + key + "' is not a setting of a " + std::string(d.kind->name) + " card");
  }
  return true;
}

enum class FromFile { No, Yes, Failed };

// card-file=FILE: the card is the file's when it exists (with the name and
// the faults of the description); the description's other content settings
// only make a new card.  The first card-file setting counts.
FromFile from_card_file(const std::vector<Setting> &items, CardDraft &draft, CardConfig &out, std::string &error) {
  for (const auto &[key, value] : items) {
    if (key != "card-file") continue;
    if (value.empty() || value == kFlag) {
      fail(error, "card-file needs a file name: card-file=FILE");
      return FromFile::Failed;
    }
    draft.cfg.card_file = value;
    if (::access(value.c_str(), F_OK) != 0) return FromFile::No;
    CardConfig d;
    if (!load_dump(value, d, error)) return FromFile::Failed;
    if (d.type != draft.cfg.type) {
      fail(error, "card file '" + value + "' holds a " + std::string(card_kind_name(d.type)) + " card, not a " +
                      std::string(draft.kind->name) + "; remove the file to start a new card");
      return FromFile::Failed;
    }
    d.card_file = value;
    d.name = draft.cfg.name;
    for (const auto &[k, v] : items) {
      if (k == "name" && v != kFlag) d.name = v;
      if (k == "wrong-bcc") d.faults.wrong_bcc = true;
      if (k == "parity-error") d.faults.parity_error = true;
      if (k == "crc-error") d.faults.crc_error = true;
      std::size_t n;
      if (k == "silent-after" && parse_index(v, 10000, n)) d.faults.silent_after = long(n);
    }
    out = d;
    return FromFile::Yes;
  }
  return FromFile::No;
}

// dump=FILE: the memory and what else the dump holds, before the other
// settings, whatever their order.  dump_file: the last one given.
bool apply_dumps(const std::vector<Setting> &items, const std::string &type_name, CardDraft &draft,
                 std::string &dump_file, std::string &error) {
  CardConfig &cfg = draft.cfg;
  for (const auto &[key, value] : items) {
    if (key != "dump") continue;
    dump_file = value;
    if (value.empty() || value == kFlag) return fail(error, "dump needs a file name: dump=FILE");
    CardConfig d;
    if (!load_dump(value, d, error)) return false;
    if (d.memory.size() != card_memory_bytes(cfg.type)) {
      return fail(error, "dump '" + value + "' holds " + std::to_string(d.memory.size()) + " bytes, but a " +
                             type_name + " card has " + std::to_string(card_memory_bytes(cfg.type)));
    }
    cfg.memory = d.memory;
    cfg.atqa = d.atqa;
    cfg.sak = d.sak;
    cfg.magic = d.magic;
    cfg.signature = d.signature;
    std::memcpy(cfg.counters, d.counters, sizeof cfg.counters);
    cfg.auth_failures = d.auth_failures;
    if (!d.uid.empty()) {
      cfg.uid = d.uid;
      draft.uid_given = true;
    }
  }
  return true;
}

bool need_value(const std::string &key, const char *what, std::string &error) {
  return fail(error, "'" + key + "' needs a value: " + key + "=" + what);
}

// The settings below: key and value as written; `shown` is the value as a
// message quotes it (empty for a setting written without '=').

bool set_uid(const std::string &value, bool flag, CardDraft &d, std::string &error) {
  if (flag) return need_value("uid", "HEX", error);
  std::vector<std::uint8_t> uid;
  if (!cards::parse_hex(value, uid) || (uid.size() != 4 && uid.size() != 7 && uid.size() != 10))
    return fail(error, "uid '" + value + "' must be 4, 7 or 10 bytes of hexadecimal");
  if (uid.size() == 4 && uid[0] == 0x88)
    return fail(error, "uid '" + value + "': a 4-byte UID cannot start with the cascade tag 88");
  if (!is_classic(d.cfg.type) && uid.size() != type2::kUidBytes)
    return fail(error, "uid '" + value + "': a " + std::string(d.kind->name) + " card has a 7-byte UID");
  d.cfg.uid = uid;
  d.uid_given = true;
  return true;
}

// key-a=KEY, key-b=KEY (every sector), key-a.N=KEY, key-b.N=KEY (sector N).
bool set_key(const std::string &key, const std::string &value, bool flag, const std::string &shown, CardDraft &d,
             std::string &error) {
  const bool is_b = key[4] == 'b';
  std::size_t sector = std::string::npos;
  if (key.size() > 5 && (key[5] != '.' || !parse_index(key.substr(6), d.sectors, sector)))
    return fail(error, "'" + key + "': give key-a=KEY for all sectors or key-a.N=KEY for sector N (0-" +
                           std::to_string(d.sectors - 1) + ")");
  std::vector<std::uint8_t> k;
  if (flag || !cards::parse_hex(value, k) || k.size() != 6)
    return fail(error, key + " '" + shown + "' must be 6 bytes of hexadecimal");
  d.keys.emplace_back(sector, is_b, k);
  return true;
}

// block.N=BYTES (MIFARE Classic), page.N=BYTES (Type 2).
bool set_unit(const std::string &key, const std::string &value, bool flag, const std::string &shown, CardDraft &d,
              std::string &error) {
  const bool page = key[0] == 'p';
  const std::size_t unit = page ? type2::kPageSize : classic::kBlockSize;
  const std::size_t count = card_memory_bytes(d.cfg.type) / unit;
  const std::string what = page ? "page" : "block";
  std::size_t n;
  if (!parse_index(key.substr(what.size() + 1), count, n))
    return fail(error, "'" + key + "': " + what + " number must be 0-" + std::to_string(count - 1));
  std::vector<std::uint8_t> b;
  if (flag || !cards::parse_hex(value, b) || b.size() != unit)
    return fail(error, key + " '" + shown + "' must be " + std::to_string(unit) + " bytes of hexadecimal");
  d.contents.emplace_back(n * unit, b);
  return true;
}

// password, pack, auth0, access (into the configuration pages) and signature.
bool set_type2_field(const std::string &key, const std::string &value, bool flag, const std::string &shown,
                     CardDraft &d, std::string &error) {
  const std::size_t want = key == "password" ? 4 : key == "pack" ? 2 : key == "signature" ? kSignatureBytes : 1;
  std::vector<std::uint8_t> b;
  if (flag || !cards::parse_hex(value, b) || b.size() != want)
    return fail(error, key + " '" + shown + "' must be " + std::to_string(want) + " byte" + (want > 1 ? "s" : "") +
                           " of hexadecimal");
  if (key == "signature") {
    d.cfg.signature = b;
    return true;
  }
  // In the configuration pages: PWD, PACK bytes 0-1, CFG0 byte 3, CFG1 byte 0.
  const int cfg0 = type2::layout(d.cfg.type).cfg0;
  const std::size_t page = std::size_t(cfg0) + (key == "password" ? 2 : key == "pack" ? 3 : key == "auth0" ? 0 : 1);
  d.contents.emplace_back(page * type2::kPageSize + (key == "auth0" ? 3 : 0), b);
  return true;
}

// counter=N (the NFC counter, counter 2), counter.K=N.
bool set_counter(const std::string &key, const std::string &value, bool flag, const std::string &shown, CardDraft &d,
                 std::string &error) {
  std::size_t k = 2, v = 0;
  if (key != "counter" && (key[7] != '.' || !parse_index(key.substr(8), 3, k)))
    return fail(error, "'" + key + "': the counters are counter.0, counter.1 and counter.2");
  if (flag || value.empty() || value.size() > 8 || value.find_first_not_of("0123456789") != std::string::npos ||
      (v = std::stoul(value)) > kCounterMax)
    return fail(error, key + " '" + shown + "' must be a number 0-16777215");
  d.cfg.counters[k] = std::uint32_t(v);
  return true;
}

// One setting other than dump and card-file (applied before).
bool apply_setting(const Setting &setting, CardDraft &d, std::string &error) {
  const auto &[key, value] = setting;
  const bool flag = value == kFlag;
  const std::string shown = flag ? std::string() : value;
  CardConfig &cfg = d.cfg;
  if (key == "dump" || key == "card-file") return true;
  if (key == "uid") return set_uid(value, flag, d, error);
  if (key == "atqa") {
    std::vector<std::uint8_t> b;
    if (flag || !cards::parse_hex(value, b) || b.size() != 2)
      return fail(error, "atqa '" + shown + "' must be 2 bytes of hexadecimal as sent, e.g. atqa=0400");
    cfg.atqa = b[0] << 8 | b[1];
  } else if (key == "sak") {
    std::vector<std::uint8_t> b;
    if (flag || !cards::parse_hex(value, b) || b.size() != 1)
      return fail(error, "sak '" + shown + "' must be 1 byte of hexadecimal, e.g. sak=08");
    cfg.sak = b[0];
  } else if (key.starts_with("key-a") || key.starts_with("key-b")) {
    return set_key(key, value, flag, shown, d, error);
  } else if (key.starts_with("block.") || key.starts_with("page.")) {
    return set_unit(key, value, flag, shown, d, error);
  } else if (key == "magic") {
    if (value != "gen1a") return fail(error, "magic '" + shown + "': the one magic card emulated is magic=gen1a");
    cfg.magic = Magic::Gen1a;
  } else if (key == "password" || key == "pack" || key == "auth0" || key == "access" || key == "signature") {
    return set_type2_field(key, value, flag, shown, d, error);
  } else if (key.starts_with("counter")) {
    return set_counter(key, value, flag, shown, d, error);
  } else if (key == "wrong-bcc" || key == "parity-error" || key == "crc-error") {
    if (!flag) return fail(error, "'" + key + "' takes no value");
    if (key == "wrong-bcc") cfg.faults.wrong_bcc = true;
    if (key == "parity-error") cfg.faults.parity_error = true;
    if (key == "crc-error") cfg.faults.crc_error = true;
  } else if (key == "silent-after") {
    std::size_t k;
    if (flag || !parse_index(value, 10000, k))
      return fail(error, "silent-after '" + shown + "' must be a number of frames, 0-9999");
    cfg.faults.silent_after = long(k);
  } else if (key == "name") {
    if (flag || value.empty()) return need_value(key, "TEXT", error);
    cfg.name = value;
  } else {
    return fail(error, "card setting '" + key + "' is listed but not handled");  // kinds.cpp and this disagree
  }
  return true;
}

// The UID, the memory (factory content unless a dump gave it), then the
// keys and the contents the settings gave over it.
void finish_card(CardDraft &d) {
  CardConfig &cfg = d.cfg;
  if (!d.uid_given) cfg.uid = cards::default_uid(cfg.type);
  if (cfg.memory.empty()) {
    const std::uint8_t sak = cfg.sak >= 0 ? std::uint8_t(cfg.sak) : cards::default_sak(cfg.type);
    const std::uint16_t atqa = cfg.atqa >= 0 ? std::uint16_t(cfg.atqa) : cards::default_atqa(cfg.type, cfg.uid.size());
    cfg.memory = cards::factory_memory(cfg.type, cfg.uid, sak, atqa);
  }
  for (const auto &[sector, is_b, k] : d.keys) {
    for (std::size_t s = 0; s < d.sectors; ++s) {
      if (sector != std::string::npos && s != sector) continue;
      std::memcpy(&cfg.memory[classic::trailer_of(s) * classic::kBlockSize + (is_b ? 10 : 0)], k.data(), 6);
    }
  }
  for (const auto &[offset, b] : d.contents) std::memcpy(&cfg.memory[offset], b.data(), b.size());
}

}  // namespace

bool parse_card_config(const std::string &text, CardConfig &out, std::string &error) {
  const std::size_t colon = text.find(':');
  const std::string type_name = text.substr(0, colon);
  CardDraft d;
  d.cfg.name = text;
  d.kind = cards::find_kind(type_name);
  if (!d.kind) return fail(error, "unknown card type '" + type_name + "' (known: " + known_kinds() + ")");
  d.cfg.type = d.kind->type;
  d.sectors = is_classic(d.cfg.type) ? classic::sector_count(d.cfg.type) : 0;

  std::vector<Setting> items;
  if (!split_settings(text, colon, items, error) || !check_settings(items, d, error)) return false;
  switch (from_card_file(items, d, out, error)) {
    case FromFile::Yes: return true;
    case FromFile::Failed: return false;
    case FromFile::No: break;
  }
  std::string dump_file;
  if (!apply_dumps(items, type_name, d, dump_file, error)) return false;
  for (const Setting &setting : items)
    if (!apply_setting(setting, d, error)) return false;
  if (!d.uid_given && !dump_file.empty())
    return fail(error, "dump '" + dump_file +
                           "' does not show the UID (block 0 does not start with a 4-byte UID and its BCC); "
                           "give it with uid=HEX");
  finish_card(d);
  out = d.cfg;
  return true;
}

}  // namespace sim
