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

}  // namespace

bool parse_card_config(const std::string &text, CardConfig &out, std::string &error) {
  const std::size_t colon = text.find(':');
  const std::string type_name = text.substr(0, colon);
  CardConfig cfg;
  cfg.name = text;
  const CardKind *kind = cards::find_kind(type_name);
  if (!kind) return fail(error, "unknown card type '" + type_name + "' (known: " + known_kinds() + ")");
  cfg.type = kind->type;
  const bool classic_kind = is_classic(cfg.type);

  // Split the settings; the dump is loaded first so that the other settings
  // override what it holds, whatever their order.
  std::vector<std::pair<std::string, std::string>> items;
  if (colon != std::string::npos) {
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
  }
  for (const auto &[key, value] : items) {
    const CardSetting *s = find_setting(key);
    if (!s) return fail(error, "unknown card setting '" + key + "' (known: " + known_settings() + ")");
    if (!setting_applies(*s, cfg.type))
      return fail(error, "'" + key + "' is not a setting of a " + std::string(kind->name) + " card");
  }

  // card-file=FILE: the card is the file's when it exists; the description's
  // other content settings only make a new card.
  for (const auto &[key, value] : items) {
    if (key != "card-file") continue;
    if (value.empty() || value == kFlag) return fail(error, "card-file needs a file name: card-file=FILE");
    cfg.card_file = value;
    if (::access(value.c_str(), F_OK) != 0) break;
    CardConfig d;
    if (!load_dump(value, d, error)) return false;
    if (d.type != cfg.type)
      return fail(error, "card file '" + value + "' holds a " + std::string(card_kind_name(d.type)) +
                             " card, not a " + std::string(kind->name) + "; remove the file to start a new card");
    d.card_file = value;
    d.name = cfg.name;
    for (const auto &[k, v] : items) {
      if (k == "name" && v != kFlag) d.name = v;
      if (k == "wrong-bcc") d.faults.wrong_bcc = true;
      if (k == "parity-error") d.faults.parity_error = true;
      if (k == "crc-error") d.faults.crc_error = true;
      std::size_t n;
      if (k == "silent-after" && parse_index(v, 10000, n)) d.faults.silent_after = long(n);
    }
    out = d;
    return true;
  }

  bool uid_given = false;
  std::string dump_file;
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
      uid_given = true;
    }
  }

  // Memory contents are applied after the factory content: (offset, bytes).
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> contents;
  std::vector<std::tuple<std::size_t, bool, std::vector<std::uint8_t>>> keys;  // sector (npos: all), is B, key
  const std::size_t sectors = classic_kind ? classic::sector_count(cfg.type) : 0;
  for (const auto &[key, value] : items) {
    const bool flag = value == kFlag;
    const std::string shown = flag ? std::string() : value;
    const std::string &name = key;  // clang before 16 cannot capture a structured binding
    auto need_value = [&](const char *what) {
      return fail(error, "'" + name + "' needs a value: " + name + "=" + what);
    };
    if (key == "dump" || key == "card-file") continue;
    if (key == "uid") {
      if (flag) return need_value("HEX");
      std::vector<std::uint8_t> uid;
      if (!cards::parse_hex(value, uid) || (uid.size() != 4 && uid.size() != 7 && uid.size() != 10))
        return fail(error, "uid '" + value + "' must be 4, 7 or 10 bytes of hexadecimal");
      if (uid.size() == 4 && uid[0] == 0x88)
        return fail(error, "uid '" + value + "': a 4-byte UID cannot start with the cascade tag 88");
      if (!classic_kind && uid.size() != type2::kUidBytes)
        return fail(error, "uid '" + value + "': a " + std::string(kind->name) + " card has a 7-byte UID");
      cfg.uid = uid;
      uid_given = true;
    } else if (key == "atqa") {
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
      const bool is_b = key[4] == 'b';
      std::size_t sector = std::string::npos;
      if (key.size() > 5 && (key[5] != '.' || !parse_index(key.substr(6), sectors, sector)))
        return fail(error, "'" + key + "': give key-a=KEY for all sectors or key-a.N=KEY for sector N (0-" +
                               std::to_string(sectors - 1) + ")");
      std::vector<std::uint8_t> k;
      if (flag || !cards::parse_hex(value, k) || k.size() != 6)
        return fail(error, key + " '" + shown + "' must be 6 bytes of hexadecimal");
      keys.emplace_back(sector, is_b, k);
    } else if (key.starts_with("block.") || key.starts_with("page.")) {
      const bool page = key[0] == 'p';
      const std::size_t unit = page ? type2::kPageSize : classic::kBlockSize;
      const std::size_t count = card_memory_bytes(cfg.type) / unit;
      const std::string what = page ? "page" : "block";
      std::size_t n;
      if (!parse_index(key.substr(what.size() + 1), count, n))
        return fail(error, "'" + key + "': " + what + " number must be 0-" + std::to_string(count - 1));
      std::vector<std::uint8_t> b;
      if (flag || !cards::parse_hex(value, b) || b.size() != unit)
        return fail(error, key + " '" + shown + "' must be " + std::to_string(unit) + " bytes of hexadecimal");
      contents.emplace_back(n * unit, b);
    } else if (key == "magic") {
      if (value != "gen1a") return fail(error, "magic '" + shown + "': the one magic card emulated is magic=gen1a");
      cfg.magic = Magic::Gen1a;
    } else if (key == "password" || key == "pack" || key == "auth0" || key == "access" || key == "signature") {
      const std::size_t want = key == "password" ? 4 : key == "pack" ? 2 : key == "signature" ? kSignatureBytes : 1;
      std::vector<std::uint8_t> b;
      if (flag || !cards::parse_hex(value, b) || b.size() != want)
        return fail(error, key + " '" + shown + "' must be " + std::to_string(want) + " byte" +
                               (want > 1 ? "s" : "") + " of hexadecimal");
      if (key == "signature") {
        cfg.signature = b;
      } else {
        // In the configuration pages: PWD, PACK bytes 0-1, CFG0 byte 3, CFG1 byte 0.
        const int cfg0 = type2::layout(cfg.type).cfg0;
        const std::size_t page = std::size_t(cfg0) + (key == "password" ? 2 : key == "pack" ? 3 : key == "auth0" ? 0 : 1);
        contents.emplace_back(page * type2::kPageSize + (key == "auth0" ? 3 : 0), b);
      }
    } else if (key.starts_with("counter")) {
      std::size_t k = 2, v = 0;
      if (key != "counter" && (key[7] != '.' || !parse_index(key.substr(8), 3, k)))
        return fail(error, "'" + key + "': the counters are counter.0, counter.1 and counter.2");
      if (flag || value.empty() || value.size() > 8 || value.find_first_not_of("0123456789") != std::string::npos ||
          (v = std::stoul(value)) > kCounterMax)
        return fail(error, key + " '" + shown + "' must be a number 0-16777215");
      cfg.counters[k] = std::uint32_t(v);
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
      if (flag || value.empty()) return need_value("TEXT");
      cfg.name = value;
    } else {
      return fail(error, "card setting '" + key + "' is listed but not handled");  // kinds.cpp and this disagree
    }
  }

  if (!uid_given && !dump_file.empty())
    return fail(error, "dump '" + dump_file +
                           "' does not show the UID (block 0 does not start with a 4-byte UID and its BCC); "
                           "give it with uid=HEX");
  if (!uid_given) cfg.uid = cards::default_uid(cfg.type);
  if (cfg.memory.empty()) {
    const std::uint8_t sak = cfg.sak >= 0 ? std::uint8_t(cfg.sak) : cards::default_sak(cfg.type);
    const std::uint16_t atqa =
        cfg.atqa >= 0 ? std::uint16_t(cfg.atqa) : cards::default_atqa(cfg.type, cfg.uid.size());
    cfg.memory = cards::factory_memory(cfg.type, cfg.uid, sak, atqa);
  }
  for (const auto &[sector, is_b, k] : keys) {
    for (std::size_t s = 0; s < sectors; ++s) {
      if (sector != std::string::npos && s != sector) continue;
      std::memcpy(&cfg.memory[classic::trailer_of(s) * classic::kBlockSize + (is_b ? 10 : 0)], k.data(), 6);
    }
  }
  for (const auto &[offset, b] : contents) std::memcpy(&cfg.memory[offset], b.data(), b.size());
  out = cfg;
  return true;
}

}  // namespace sim
