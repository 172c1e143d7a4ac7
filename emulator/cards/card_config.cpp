// Card descriptions of the form TYPE[:key=value,...], e.g.
//   mifare-classic-1k:uid=11223344
//   mifare-classic-4k:uid=04112233445566,key-a=A0A1A2A3A4A5,block.4=00112233445566778899AABBCCDDEEFF
//   mini:dump=cards/mini.eml,silent-after=12
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "cards.h"
#include "classic.h"
#include "hex.h"

namespace sim {

namespace {

struct TypeName {
  const char *name;
  CardType type;
};

// The first name of each type is the one messages show.
constexpr TypeName kTypes[] = {
    {"mifare-classic-mini", CardType::MifareMini}, {"mifare-mini", CardType::MifareMini},
    {"classic-mini", CardType::MifareMini},        {"mini", CardType::MifareMini},
    {"mifare-classic-1k", CardType::Mifare1K},     {"mifare-1k", CardType::Mifare1K},
    {"classic-1k", CardType::Mifare1K},            {"1k", CardType::Mifare1K},
    {"mifare-classic-4k", CardType::Mifare4K},     {"mifare-4k", CardType::Mifare4K},
    {"classic-4k", CardType::Mifare4K},            {"4k", CardType::Mifare4K},
};

constexpr std::uint8_t kDefaultUid[4] = {0x11, 0x22, 0x33, 0x44};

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

}  // namespace

bool parse_card_config(const std::string &text, CardConfig &out, std::string &error) {
  const std::size_t colon = text.find(':');
  const std::string type_name = text.substr(0, colon);
  CardConfig cfg;
  cfg.name = text;
  bool known = false;
  for (const auto &t : kTypes) {
    if (type_name == t.name) {
      cfg.type = t.type;
      known = true;
    }
  }
  if (!known) {
    std::string list;
    for (const auto &t : kTypes) list += (list.empty() ? "" : ", ") + std::string(t.name);
    return fail(error, "unknown card type '" + type_name + "' (known: " + list + ")");
  }

  // Split key=value items; the dump is loaded first so that the other
  // settings override what it holds, whatever their order.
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
      items.emplace_back(item.substr(0, eq), eq == std::string::npos ? std::string() : item.substr(eq + 1));
      if (eq == std::string::npos) items.back().second = "\x01";  // flag without a value
      pos = comma + 1;
    }
  }
  bool uid_given = false;
  std::string dump_file;
  for (const auto &[key, value] : items) {
    if (key != "dump") continue;
    dump_file = value;
    if (value.empty() || value == "\x01") return fail(error, "dump needs a file name: dump=FILE");
    CardConfig d;
    if (!load_dump(value, d, error)) return false;
    if (d.memory.size() != classic::memory_bytes(cfg.type)) {
      return fail(error, "dump '" + value + "' holds " + std::to_string(d.memory.size()) +
                             " bytes, but a " + type_name + " card has " +
                             std::to_string(classic::memory_bytes(cfg.type)));
    }
    cfg.memory = d.memory;
    cfg.atqa = d.atqa;
    cfg.sak = d.sak;
    if (!d.uid.empty()) {
      cfg.uid = d.uid;
      uid_given = true;
    }
  }

  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> blocks;  // applied after the factory content
  std::vector<std::tuple<std::size_t, bool, std::vector<std::uint8_t>>> keys;  // sector (npos: all), is B, key
  const std::size_t sectors = classic::sector_count(cfg.type);
  for (const auto &[key, value] : items) {
    const bool flag = value == "\x01";
    const std::string &name = key;  // clang before 16 cannot capture a structured binding
    auto need_value = [&](const char *what) {
      return fail(error, "'" + name + "' needs a value: " + name + "=" + what);
    };
    if (key == "dump") continue;
    if (key == "uid") {
      if (flag) return need_value("HEX");
      std::vector<std::uint8_t> uid;
      if (!cards::parse_hex(value, uid) || (uid.size() != 4 && uid.size() != 7 && uid.size() != 10))
        return fail(error, "uid '" + value + "' must be 4, 7 or 10 bytes of hexadecimal");
      if (uid.size() == 4 && uid[0] == 0x88)
        return fail(error, "uid '" + value + "': a 4-byte UID cannot start with the cascade tag 88");
      cfg.uid = uid;
      uid_given = true;
    } else if (key == "atqa") {
      std::vector<std::uint8_t> b;
      if (flag || !cards::parse_hex(value, b) || b.size() != 2)
        return fail(error, "atqa '" + (flag ? std::string() : value) +
                               "' must be 2 bytes of hexadecimal as sent, e.g. atqa=0400");
      cfg.atqa = b[0] << 8 | b[1];
    } else if (key == "sak") {
      std::vector<std::uint8_t> b;
      if (flag || !cards::parse_hex(value, b) || b.size() != 1)
        return fail(error, "sak '" + (flag ? std::string() : value) + "' must be 1 byte of hexadecimal, e.g. sak=08");
      cfg.sak = b[0];
    } else if (key.rfind("key-a", 0) == 0 || key.rfind("key-b", 0) == 0) {
      const bool is_b = key[4] == 'b';
      std::size_t sector = std::string::npos;
      if (key.size() > 5) {
        if (key[5] != '.' || !parse_index(key.substr(6), sectors, sector))
          return fail(error, "'" + key + "': give key-a=KEY for all sectors or key-a.N=KEY for sector N (0-" +
                                 std::to_string(sectors - 1) + ")");
      }
      std::vector<std::uint8_t> k;
      if (flag || !cards::parse_hex(value, k) || k.size() != 6)
        return fail(error, key + " '" + (flag ? std::string() : value) + "' must be 6 bytes of hexadecimal");
      keys.emplace_back(sector, is_b, k);
    } else if (key.rfind("block.", 0) == 0) {
      std::size_t block;
      if (!parse_index(key.substr(6), classic::block_count(cfg.type), block))
        return fail(error, "'" + key + "': block number must be 0-" +
                               std::to_string(classic::block_count(cfg.type) - 1));
      std::vector<std::uint8_t> b;
      if (flag || !cards::parse_hex(value, b) || b.size() != classic::kBlockSize)
        return fail(error, key + " '" + (flag ? std::string() : value) + "' must be 16 bytes of hexadecimal");
      blocks.emplace_back(block, b);
    } else if (key == "wrong-bcc" || key == "parity-error" || key == "crc-error") {
      if (!flag) return fail(error, "'" + key + "' takes no value");
      if (key == "wrong-bcc") cfg.faults.wrong_bcc = true;
      if (key == "parity-error") cfg.faults.parity_error = true;
      if (key == "crc-error") cfg.faults.crc_error = true;
    } else if (key == "silent-after") {
      std::size_t k;
      if (flag || !parse_index(value, 10000, k))
        return fail(error, "silent-after '" + (flag ? std::string() : value) + "' must be a number of frames, 0-9999");
      cfg.faults.silent_after = long(k);
    } else if (key == "name") {
      if (flag || value.empty()) return need_value("TEXT");
      cfg.name = value;
    } else {
      return fail(error, "unknown card setting '" + key +
                             "' (known: uid, atqa, sak, dump, key-a, key-b, key-a.N, key-b.N, block.N, "
                             "wrong-bcc, parity-error, crc-error, silent-after, name)");
    }
  }

  if (!uid_given && !dump_file.empty())
    return fail(error, "dump '" + dump_file +
                           "' does not show the UID (block 0 does not start with a 4-byte UID and its BCC); "
                           "give it with uid=HEX");
  if (!uid_given) cfg.uid.assign(kDefaultUid, kDefaultUid + 4);
  if (cfg.memory.empty()) {
    const std::uint8_t sak = cfg.sak >= 0 ? std::uint8_t(cfg.sak) : classic::default_sak(cfg.type);
    const std::uint16_t atqa =
        cfg.atqa >= 0 ? std::uint16_t(cfg.atqa) : classic::default_atqa(cfg.type, cfg.uid.size());
    cfg.memory = classic::factory_memory(cfg.type, cfg.uid, sak, atqa);
  }
  for (const auto &[sector, is_b, k] : keys) {
    for (std::size_t s = 0; s < sectors; ++s) {
      if (sector != std::string::npos && s != sector) continue;
      std::memcpy(&cfg.memory[classic::trailer_of(s) * classic::kBlockSize + (is_b ? 10 : 0)], k.data(), 6);
    }
  }
  for (const auto &[block, b] : blocks)
    std::memcpy(&cfg.memory[block * classic::kBlockSize], b.data(), classic::kBlockSize);
  out = cfg;
  return true;
}

}  // namespace sim
