// Card dumps: raw binary (320/1024/4096 bytes), one block per line (.eml),
// MIFARE Classic Tool text ("+Sector: N" headers) and proxmark3-style JSON
// (read with nlohmann-json; the other formats are read here).
// The format is told by the content, not by the file name.
//
// The emulator's own JSON (dump_json, what --card-file keeps) is that JSON
// with every field the emulated cards hold:
//   {"Created": "rc522-sim",
//    "Card": {"Type": "ntag215", "UID": "04AB87F2CA1190", "ATQA": "4400", "SAK": "00",
//             "Signature": "<64 hex>", "Magic": "gen1a"},
//    "pages": {"0": "04AB87A0", ...}          (Type 2 tags; MIFARE Classic: "blocks")
//    "Password": "FFFFFFFF", "PACK": "0000",  (Type 2 tags with a password; also in the pages)
//    "Counters": [0, 0, 0], "AuthFailures": 0}
// Only "blocks" or "pages" is required; "Type" defaults to the kind with
// that many blocks or pages, "Magic" to none, the signature to 32 bytes 00h.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bounded_file.h"
#include "cards.h"
#include "classic.h"
#include "hex.h"
#include "kinds.h"
#include "type2.h"

namespace sim {

namespace {

using cards::parse_hex;

// The result is false in every case, so a loader can set its message and give up in one return
// statement.
bool fail(std::string &error, const std::string &path, const std::string &msg) {
  error = "dump '" + path + "': " + msg;
  return false;
}

// Card type from a number of blocks; false if no MIFARE Classic has that many.
bool type_for_blocks(std::size_t blocks, CardType &type) {
  // The block counts are 20, 64 and 256; type is left untouched when none matches.
  for (CardType t : {CardType::MifareMini, CardType::Mifare1K, CardType::Mifare4K}) {
    if (classic::block_count(t) == blocks) {
      type = t;
      return true;
    }
  }
  return false;
}

const char *kSizes = "20 (Mini), 64 (1K) or 256 (4K)";

// Blank lines are kept, as empty strings, so that index + 1 remains the line number in the file
// for error messages. Trimming also removes the CR of files with CRLF line ends.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    lines.push_back(line.substr(start));
  }
  return lines;
}

bool block_line(const std::string &line, std::vector<std::uint8_t> &block) {
  // The length is tested apart, so a line counts as a block only if it gives exactly 16 bytes.
  return line.size() == 32 && parse_hex(line, block);
}

// Cuts long lines so that a message about a wrong file stays readable.
std::string shown(const std::string &line) { return line.size() > 40 ? line.substr(0, 40) + "..." : line; }

// Joins the blocks in the order of their lines. The type found here only proves that the count
// fits a card; it is not stored, and load_dump derives it again from the size of the memory.
bool load_eml(const std::string &path, const std::string &text, CardConfig &out, std::string &error) {
  std::vector<std::uint8_t> mem, block;
  const auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    if (!block_line(lines[i], block))
      return fail(
          error, path,
          "line " + std::to_string(i + 1) + ": '" + shown(lines[i]) + "' is not a block of 32 hexadecimal digits");
    mem.insert(mem.end(), block.begin(), block.end());
  }
  CardType type;
  if (!type_for_blocks(mem.size() / classic::kBlockSize, type))
    return fail(
        error, path,
        "holds " + std::to_string(mem.size() / classic::kBlockSize) + " blocks; a MIFARE Classic dump has " + kSizes);
  out.memory = mem;
  return true;
}

// Sectors may come in any order: each is collected under its own number and they are joined in
// ascending order at the end. As in load_eml, only the memory is handed back.
bool load_mct(const std::string &path, const std::string &text, CardConfig &out, std::string &error) {
  const auto lines = lines_of(text);
  std::vector<std::vector<std::uint8_t>> sectors;  // content per sector, empty: not seen
  std::vector<std::uint8_t> block;
  long current = -1;
  std::size_t current_line = 0;
  // A sector is known to be complete only when the next header or the end of the text comes, so
  // this runs at both places. Before the first header there is nothing to check. Sector 0 must
  // have 64 bytes, sector 32 must have 256.
  auto close_sector = [&]() -> bool {
    if (current < 0) return true;
    const std::size_t want = classic::blocks_in_sector(std::size_t(current)) * classic::kBlockSize;
    if (sectors[std::size_t(current)].size() != want)
      return fail(error, path,
                  "sector " + std::to_string(current) + " (line " + std::to_string(current_line) + ") has " +
                      std::to_string(sectors[std::size_t(current)].size() / 16) + " blocks, expected " +
                      std::to_string(want / 16));
    return true;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    if (l.empty()) continue;
    const std::string where = "line " + std::to_string(i + 1) + ": ";
    if (l.rfind("+Sector:", 0) == 0) {
      if (!close_sector()) return false;
      std::string num = l.substr(8);
      while (!num.empty() && num[0] == ' ') num.erase(0, 1);
      // The tests for length and digits come before std::stoul, which would throw on text without
      // a number or on one too large.
      if (num.empty() || num.size() > 2 || num.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(num) >= 40)
        return fail(error, path, where + "'" + shown(l) + "' is not a sector header '+Sector: N' with N 0-39");
      current = long(std::stoul(num));
      current_line = i + 1;
      // Grows to the highest sector number seen; sectors skipped on the way stay empty and are
      // reported as missing further down.
      if (sectors.size() <= std::size_t(current)) sectors.resize(std::size_t(current) + 1);
      // Non-empty means already seen: close_sector has just refused any earlier sector that was
      // left without its blocks.
      if (!sectors[std::size_t(current)].empty()) return fail(error, path, where + "sector " + num + " appears twice");
      sectors[std::size_t(current)].reserve(1);
      continue;
    }
    if (current < 0) return fail(error, path, where + "data before the first '+Sector: N' header");
    // Tested before block_line, which would also refuse the dashes but with a message that hides
    // the real cause.
    if (l.find('-') != std::string::npos && l.size() == 32)
      return fail(error, path, where + "block not read ('-' in the dump); only complete dumps can be loaded");
    if (!block_line(l, block))
      return fail(error, path, where + "'" + shown(l) + "' is not a block of 32 hexadecimal digits");
    auto &s = sectors[std::size_t(current)];
    // Checked before the insert, so the message names the first line too many rather than the
    // sector's header.
    if (s.size() >= classic::blocks_in_sector(std::size_t(current)) * classic::kBlockSize)
      return fail(error, path, where + "sector " + std::to_string(current) + " has too many blocks");
    s.insert(s.end(), block.begin(), block.end());
  }
  if (!close_sector()) return false;
  CardType type;
  std::size_t blocks = 0;
  // Sectors 0-4 add up to 20 blocks, 0-15 to 64 and 0-39 to 32 * 4 + 8 * 16 = 256. Any other
  // highest sector, such as 16 with 68 blocks, fits no card.
  for (std::size_t s = 0; s < sectors.size(); ++s) blocks += classic::blocks_in_sector(s);
  if (sectors.empty() || !type_for_blocks(blocks, type))
    return fail(error, path,
                "holds sectors 0-" + std::to_string(long(sectors.size()) - 1) +
                    "; a MIFARE Classic dump has 5 (Mini), 16 (1K) or 40 (4K) sectors");
  std::vector<std::uint8_t> mem;
  for (std::size_t s = 0; s < sectors.size(); ++s) {
    if (sectors[s].empty()) return fail(error, path, "sector " + std::to_string(s) + " is missing");
    mem.insert(mem.end(), sectors[s].begin(), sectors[s].end());
  }
  out.memory = mem;
  return true;
}

using Json = nlohmann::json;

// A string of hexadecimal digit pairs holding min_len to max_len bytes.
bool json_hex(const Json &v, std::size_t min_len, std::size_t max_len, std::vector<std::uint8_t> &bytes) {
  // The type is tested first because get_ref throws on a value that is not a string. Equal min_len
  // and max_len ask for an exact length.
  if (!v.is_string() || !parse_hex(v.get_ref<const std::string &>(), bytes)) return false;
  return bytes.size() >= min_len && bytes.size() <= max_len;
}

// "line N: what was expected", from the parser's byte position (1-based:
// the byte where it stopped) and its description of the problem.
std::string json_error(const std::string &text, const Json::parse_error &e) {
  // Turns the 1-based position into an offset and keeps it within the text, since the parser can
  // stop past the last byte. The line is then one more than the newlines before that offset.
  const std::size_t end = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
  const std::size_t line = 1 + std::size_t(std::count(text.begin(), text.begin() + long(end), '\n'));
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 22: syntax error while ..."
  const std::size_t column = what.find("column ");
  const std::size_t colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
  // Keeps only what follows the column, "syntax error while ..." in the example, as the line is
  // given in front. A message of another form is kept whole.
  if (colon != std::string::npos) what = what.substr(colon + 2);
  return "line " + std::to_string(line) + ": " + what;
}

// "line N: number overflow parsing '...'", the line found from the number's text.
std::string number_error(const std::string &text, const Json::out_of_range &e) {
  // Drops the bracketed prefix, takes the number between the first pair of quotes and looks for
  // its first occurrence in the text. If any of this fails, the message goes out without a line.
  std::string what = e.what();
  const std::size_t close = what.find("] ");
  if (close != std::string::npos) what = what.substr(close + 2);
  const std::size_t open = what.find('\'');
  const std::size_t end = open == std::string::npos ? open : what.find('\'', open + 1);
  const std::size_t at = end == std::string::npos ? end : text.find(what.substr(open + 1, end - open - 1));
  if (at == std::string::npos) return what;
  return "line " + std::to_string(1 + std::count(text.begin(), text.begin() + long(at), '\n')) + ": " + what;
}

// A proxmark3-style dump: "blocks" {"0": HEX, ...}, optional "Card" {UID,
// ATQA, SAK} and "SectorKeys" {"N": {KeyA, KeyB}}.
bool load_json(const std::string &path, const std::string &text, CardConfig &out, std::string &error) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error &e) {
    return fail(error, path, "not valid JSON: " + json_error(text, e));
  } catch (const Json::out_of_range &e) {
    // A number beyond a double: the parser names the number, not its place.
    return fail(error, path, "not valid JSON: " + number_error(text, e));
  } catch (const Json::exception &e) {
    // This handler has to be the last: parse_error and out_of_range derive from Json::exception,
    // and placed first it would take them too, losing the line numbers.
    return fail(error, path, std::string("not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) return fail(error, path, "JSON dump without a \"blocks\" object");
  // A document with both objects is read as a MIFARE Classic, and its "pages" are ignored.
  const bool paged = doc.contains("pages") && !doc.contains("blocks");
  const char *unit = paged ? "page" : "block";
  const std::string units = std::string(unit) + "s";
  const std::size_t unit_bytes = paged ? type2::kPageSize : classic::kBlockSize;
  const auto blocks = doc.find(units);
  if (blocks == doc.end() || !blocks->is_object())
    return fail(error, path, "JSON dump without a \"" + units + "\" object");
  CardType type = CardType::Mifare1K;
  const auto card = doc.find("Card");
  if (card != doc.end() && !card->is_object()) return fail(error, path, "\"Card\" must be an object");
  const auto named = card != doc.end() ? card->find("Type") : doc.end();
  // The test for the card comes first: without one, named is the end of doc, and nlohmann-json
  // throws when iterators of different objects are compared.
  if (card != doc.end() && named != card->end()) {
    const CardKind *k = named->is_string() ? cards::find_kind(named->get<std::string>()) : nullptr;
    if (!k) return fail(error, path, "Card.Type is not a card kind (see rc522-sim --help)");
    if (is_type2(k->type) != paged)
      return fail(
          error, path,
          "Card.Type " + std::string(k->name) + " keeps its memory in \"" + (paged ? "blocks" : "pages") + "\"");
    type = k->type;
    // A named type fixes the number of units. Without a name the type is inferred from that number
    // in the branches below.
    if (card_memory_bytes(type) != blocks->size() * unit_bytes)
      return fail(error, path,
                  "\"" + units + "\" holds " + std::to_string(blocks->size()) + " " + units + "; a " +
                      std::string(k->name) + " has " + std::to_string(card_memory_bytes(type) / unit_bytes));
  } else if (paged) {
    // The number of pages selects the kind. The loop does not stop at a match, so between kinds
    // with equal counts the later one in card_kinds() would win.
    bool found = false;
    for (const CardKind &k : card_kinds())
      if (is_type2(k.type) && type2::layout(k.type).pages == blocks->size()) type = k.type, found = true;
    if (!found)
      return fail(
          error, path,
          "\"pages\" holds " + std::to_string(blocks->size()) + " pages; a Type 2 tag has 16, 20, 41, 45, 135 or 231");
  } else if (!type_for_blocks(blocks->size(), type)) {
    return fail(error, path,
                "\"blocks\" holds " + std::to_string(blocks->size()) + " blocks; a MIFARE Classic dump has " + kSizes);
  }
  std::vector<std::uint8_t> mem(blocks->size() * unit_bytes), b;
  // Units are looked up by number, so their order in the file does not matter. As the object has
  // exactly as many entries as the loop has turns, finding every number also proves that there are
  // no other keys; "00" in place of "0" is reported as a missing 0.
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    const std::string key = std::to_string(i);
    const auto v = blocks->find(key);
    if (v == blocks->end()) return fail(error, path, "\"" + units + "\" has no " + unit + " \"" + key + "\"");
    if (!json_hex(*v, unit_bytes, unit_bytes, b))
      return fail(error, path,
                  std::string(unit) + " \"" + key + "\" is not a string of " + std::to_string(2 * unit_bytes) +
                      " hexadecimal digits");
    std::memcpy(&mem[i * unit_bytes], b.data(), unit_bytes);
  }
  // The fields are set one after another, so a failure further down leaves out half filled.
  // load_dump therefore passes a scratch CardConfig.
  CardConfig &cfg = out;
  cfg.type = type;
  if (card != doc.end()) {
    if (const auto uid = card->find("UID"); uid != card->end()) {
      // json_hex admits any length from 4 to 10 bytes; the other tests leave just the three UID
      // sizes.
      if (!json_hex(*uid, 4, 10, b) || (b.size() != 4 && b.size() != 7 && b.size() != 10))
        return fail(error, path, "Card.UID must be 4, 7 or 10 bytes of hexadecimal");
      cfg.uid = b;
    }
    if (const auto atqa = card->find("ATQA"); atqa != card->end()) {
      // Stored as the bytes go on the air: "0400" is 04 then 00.
      if (!json_hex(*atqa, 2, 2, b)) return fail(error, path, "Card.ATQA must be 2 bytes of hexadecimal");
      // The first byte goes to bits 15-8, so "0400" becomes 0x0400; dump_json writes the high byte
      // first and gives "0400" again.
      cfg.atqa = b[0] << 8 | b[1];
    }
    if (const auto sak = card->find("SAK"); sak != card->end()) {
      if (!json_hex(*sak, 1, 1, b)) return fail(error, path, "Card.SAK must be 1 byte of hexadecimal");
      cfg.sak = b[0];
    }
    if (const auto sig = card->find("Signature"); sig != card->end()) {
      if (!paged || !json_hex(*sig, kSignatureBytes, kSignatureBytes, b))
        return fail(error, path, "Card.Signature must be 32 bytes of hexadecimal, for a Type 2 tag");
      cfg.signature = b;
    }
    if (const auto magic = card->find("Magic"); magic != card->end()) {
      if (paged || !magic->is_string() || (*magic != "gen1a" && *magic != "none"))
        return fail(error, path, "Card.Magic must be \"gen1a\" or \"none\", for a MIFARE Classic");
      cfg.magic = *magic == "gen1a" ? Magic::Gen1a : Magic::None;
    }
  }
  if (paged && type2::layout(type).cfg0 >= 0) {
    // Password and PACK override the pages that hold them (a reader cannot
    // read them back, so a dump may give them apart).
    const std::size_t cfg0 = std::size_t(type2::layout(type).cfg0);
    // This has to follow the loop that fills mem, or the pages would overwrite the separate
    // values.
    for (const char *name : {"Password", "PACK"}) {
      const auto v = doc.find(name);
      if (v == doc.end()) continue;
      // The second letter tells the two names apart: a small 'a' in "Password" (4 bytes), a
      // capital 'A' in "PACK" (2 bytes).
      const std::size_t n = name[1] == 'a' ? 4 : 2;
      if (!json_hex(*v, n, n, b))
        return fail(error, path, std::string(name) + " must be " + std::to_string(n) + " bytes of hexadecimal");
      // The password fills the page two after cfg0. PACK takes the first half of the page after
      // that, whose other two bytes keep what "pages" gave.
      std::memcpy(&mem[(cfg0 + (n == 4 ? 2 : 3)) * type2::kPageSize], b.data(), n);
    }
  }
  if (const auto counters = doc.find("Counters"); counters != doc.end()) {
    if (!counters->is_array() || counters->size() != 3)
      return fail(error, path, "\"Counters\" must be an array of 3 numbers 0-16777215");
    for (std::size_t i = 0; i < 3; ++i) {
      const Json &c = (*counters)[i];
      // Negative numbers and fractions are not unsigned and fail here. The comparison is made in
      // 64 bits because a conversion to 32 bits first would turn 4294967296 into 0 and accept it.
      if (!c.is_number_unsigned() || c.get<std::uint64_t>() > kCounterMax)
        return fail(error, path, "\"Counters\" must be an array of 3 numbers 0-16777215");
      cfg.counters[i] = std::uint32_t(c.get<std::uint64_t>());
    }
  }
  if (const auto f = doc.find("AuthFailures"); f != doc.end()) {
    if (!f->is_number_unsigned() || f->get<std::uint64_t>() > 0xFFFF)
      return fail(error, path, "\"AuthFailures\" must be a number 0-65535");
    cfg.auth_failures = std::uint32_t(f->get<std::uint64_t>());
  }
  // Key A cannot be read from a card, so a trailer block in a dump may lack it; keys given here
  // replace those in the trailers. For a Type 2 tag the entry is ignored.
  if (const auto keys = doc.find("SectorKeys"); keys != doc.end() && !paged) {
    if (!keys->is_object()) return fail(error, path, "\"SectorKeys\" must be an object");
    for (const auto &[name, entry] : keys->items()) {
      const bool number =
          !name.empty() && name.size() <= 2 && name.find_first_not_of("0123456789") == std::string::npos;
      // std::stoul runs only on one or two digits; the 0 used otherwise is never looked at,
      // because !number fails in the next test.
      const std::size_t s = number ? std::stoul(name) : 0;
      if (!number || s >= classic::sector_count(type))
        return fail(error, path, "SectorKeys has a sector \"" + name + "\" that the card does not have");
      if (!entry.is_object()) return fail(error, path, "SectorKeys." + name + " must be an object");
      // Byte offset of the trailer: sector 1 has block 7, so offset 112. Key A then goes to
      // 112-117 and key B to 122-127, while the access bytes and user byte at 118-121 stay as
      // dumped.
      const std::size_t t = classic::trailer_of(s) * classic::kBlockSize;
      for (const char *k : {"KeyA", "KeyB"}) {
        const auto v = entry.find(k);
        if (v == entry.end()) continue;
        if (!json_hex(*v, 6, 6, b))
          return fail(error, path, "SectorKeys." + name + "." + k + " must be 6 bytes of hexadecimal");
        // The fourth letter of the name, 'A' or 'B', picks the place within the trailer.
        std::memcpy(&mem[t + (k[3] == 'A' ? 0 : 10)], b.data(), 6);
      }
    }
  }
  cfg.memory = mem;
  return true;
}

}  // namespace

// The largest dump a card kind gives is a JSON or text dump of a 4K card,
// some tens of kilobytes; a file far larger is not a dump.
constexpr std::size_t kMaxDumpBytes = 1 << 20;

// Decides the format, lets one loader fill the scratch d, completes type and UID from the memory,
// and copies to out only at the end. A failure thus leaves out as it was.
bool load_dump(const std::string &path, CardConfig &out, std::string &error) {
  std::string text, why;
  if (!read_bounded_file(path, kMaxDumpBytes, text, why)) {
    error = "cannot open dump '" + path + "': " + why;
    return false;
  }
  if (text.empty()) return fail(error, path, "the file is empty");

  // One byte outside printable ASCII, tab, CR and LF makes the file binary. Zero bytes do so, and
  // so does any UTF-8 character beyond ASCII in a text dump.
  bool is_text = true;
  for (unsigned char c : text) {
    if (c >= 0x80 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t')) is_text = false;
  }
  // This is npos for a text of blanks only; such a text falls through to load_eml, which refuses
  // it as holding 0 blocks.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  CardConfig d;  // what the dump holds
  bool ok;
  if (!is_text) {
    CardType type;
    // The remainder is tested first because the division rounds down: 325 bytes would otherwise
    // pass as the 20 blocks of a Mini.
    if (text.size() % classic::kBlockSize || !type_for_blocks(text.size() / classic::kBlockSize, type))
      return fail(error, path,
                  "binary file of " + std::to_string(text.size()) +
                      " bytes; a binary dump has 320 (Mini), 1024 (1K) or 4096 (4K) bytes");
    d.memory.assign(text.begin(), text.end());
    d.type = type;
    ok = true;
  } else if (first != std::string::npos && text[first] == '{') {
    ok = load_json(path, text, d, error);
  } else if (text.find("+Sector:") != std::string::npos) {
    ok = load_mct(path, text, d, error);
  } else {
    ok = load_eml(path, text, d, error);
  }
  if (!ok) return false;
  const auto &m = d.memory;
  // Only a JSON dump can take this branch: the binary case sets a Classic type, and the two text
  // loaders leave d.type at its default, Mifare1K.
  if (is_type2(d.type)) {
    // A Type 2 tag's UID is in pages 0-1 (bytes 0-2, 4-7).
    if (d.uid.empty()) d.uid = {m[0], m[1], m[2], m[4], m[5], m[6], m[7]};
  } else {
    // JSON has already settled its type; for the other formats the size of the memory gives it.
    // The index first is valid here, since a text that loaded has at least one character that is
    // not blank.
    if (!is_text || text[first] != '{') {
      CardType type;
      if (type_for_blocks(m.size() / classic::kBlockSize, type)) d.type = type;
    }
    // A dump without a UID field: block 0 shows a 4-byte UID when byte 4 is
    // its BCC.  Longer UIDs cannot be told from block 0 alone.
    if (d.uid.empty() && (m[0] ^ m[1] ^ m[2] ^ m[3]) == m[4] && m[0] != 0x88) d.uid.assign(m.begin(), m.begin() + 4);
  }
  // load_json accepts UIDs of 4 and 10 bytes for any kind, so a Type 2 tag needs this further
  // test.
  if (!d.uid.empty() && is_type2(d.type) && d.uid.size() != type2::kUidBytes)
    return fail(error, path, "Card.UID of a Type 2 tag must be 7 bytes");
  // From here to auth_failures the values of out are replaced even when the dump did not mention
  // them, in which case they take the defaults of CardConfig.
  out.type = d.type;
  out.memory = d.memory;
  out.magic = d.magic;
  out.signature = d.signature;
  std::memcpy(out.counters, d.counters, sizeof out.counters);
  out.auth_failures = d.auth_failures;
  // UID, ATQA and SAK are replaced only when the dump gave them; an empty UID or -1 means that it
  // did not, and what out held before remains.
  if (!d.uid.empty()) out.uid = d.uid;
  if (d.atqa >= 0) out.atqa = d.atqa;
  if (d.sak >= 0) out.sak = d.sak;
  return true;
}

namespace {

std::string hex_of(const std::uint8_t *p, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

}  // namespace

// An ordered_json keeps the order of insertion, so pages appear as 0, 1, 2; the plain json type
// sorts its keys as text and would put "10" before "2".
std::string dump_json(const CardConfig &c) {
  using Ordered = nlohmann::ordered_json;
  const bool paged = is_type2(c.type);
  const std::size_t unit = paged ? type2::kPageSize : classic::kBlockSize;
  // Defaults are written out as real values, so a card loaded from this dump has explicit ATQA and
  // SAK instead of -1.
  const std::uint16_t atqa = c.atqa >= 0 ? std::uint16_t(c.atqa) : cards::default_atqa(c.type, c.uid.size());
  const std::uint8_t sak = c.sak >= 0 ? std::uint8_t(c.sak) : cards::default_sak(c.type);
  const std::uint8_t atqa_bytes[2] = {std::uint8_t(atqa >> 8), std::uint8_t(atqa)};
  Ordered doc;
  doc["Created"] = "rc522-sim";
  Ordered card;
  card["Type"] = std::string(card_kind_name(c.type));
  card["UID"] = hex_of(c.uid.data(), c.uid.size());
  card["ATQA"] = hex_of(atqa_bytes, 2);
  card["SAK"] = hex_of(&sak, 1);
  if (paged) {
    std::uint8_t sig[kSignatureBytes] = {};
    // A signature of any other length, the empty one included, is written as 32 zero bytes,
    // because load_json accepts no other size.
    if (c.signature.size() == kSignatureBytes) std::memcpy(sig, c.signature.data(), kSignatureBytes);
    card["Signature"] = hex_of(sig, kSignatureBytes);
  } else {
    card["Magic"] = c.magic == Magic::Gen1a ? "gen1a" : "none";
  }
  doc["Card"] = card;
  Ordered units = Ordered::object();
  // hex_of reads a full unit each time, so the size of the memory must be a multiple of unit.
  // Empty memory gives an empty object.
  for (std::size_t i = 0; i * unit < c.memory.size(); ++i) units[std::to_string(i)] = hex_of(&c.memory[i * unit], unit);
  doc[paged ? "pages" : "blocks"] = units;
  if (paged) {
    const int cfg0 = type2::layout(c.type).cfg0;
    // The size test keeps the two reads within the memory, which may be empty in a configuration
    // that stands for factory content.
    if (cfg0 >= 0 && c.memory.size() == card_memory_bytes(c.type)) {
      // Repeats bytes that are also in "pages". On loading these entries win, so someone editing
      // the file by hand can change the password here alone.
      doc["Password"] = hex_of(&c.memory[std::size_t(cfg0 + 2) * type2::kPageSize], 4);
      doc["PACK"] = hex_of(&c.memory[std::size_t(cfg0 + 3) * type2::kPageSize], 2);
    }
    doc["Counters"] = {c.counters[0], c.counters[1], c.counters[2]};
    doc["AuthFailures"] = c.auth_failures;
  }
  return doc.dump(2) + "\n";
}

// The whole text goes to a temporary file that then takes the place of path, so a failure at any
// step leaves the previous card file intact.
bool write_dump_file(const std::string &path, const CardConfig &card, std::string &error) {
  // The file is replaced by a rename: never over a device node, a FIFO or a
  // folder (rename would put a regular file in the place of /dev/null).
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is refused as well, even one to a regular
  // file. If lstat fails, as it does for a path that does not exist yet, writing goes ahead.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = "cannot write card file '" + path + "': not a regular file";
    return false;
  }
  const std::string text = dump_json(card);
  // It has to be in the same folder, since rename does not work across file systems. The process
  // number keeps two running emulators from sharing one temporary file.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write card file '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the data, so the loop continues from done; a call interrupted by
    // a signal is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  // An incomplete write has to give a non-zero code even if errno is 0, as saved == 0 is what lets
  // the rename go ahead; EIO stands in then.
  int saved = done == text.size() ? 0 : (errno ? errno : EIO);
  // close can be the first call to report a failed write, so its result counts too, but an earlier
  // error is kept.
  if (::close(fd) != 0 && saved == 0) saved = errno;
  // Reached with saved == 0 only when every byte was written and the file closed, so a partial
  // file never replaces path.
  if (saved == 0 && ::rename(temp.c_str(), path.c_str()) != 0) saved = errno;
  if (saved != 0) {
    error = "cannot write card file '" + path + "': " + std::strerror(saved);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace sim
