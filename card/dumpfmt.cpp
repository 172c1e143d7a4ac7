// Card images as files.
#include "dumpfmt.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "hex.h"

namespace cardops {

namespace {

using Json = nlohmann::ordered_json;

std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string unit_hex(const CardImage &img, unsigned i) {
  return upper(hex(std::span(img.memory).subspan(std::size_t(i) * img.unit(), img.unit())));
}

// Classic sizes (Mini, 1K, 4K) in blocks; Type 2 sizes in pages: Ultralight,
// Ultralight EV1 (2 sizes), NTAG213/215/216.
bool classic_blocks(std::size_t n) { return n == 20 || n == 64 || n == 256; }
bool type2_pages(std::size_t n) { return n == 16 || n == 20 || n == 41 || n == 45 || n == 135 || n == 231; }

unsigned trailer_block(unsigned sector) { return sector < 32 ? sector * 4 + 3 : 128 + (sector - 32) * 16 + 15; }

std::vector<std::uint8_t> hex_field(const Json &v, std::size_t len, const std::string &what) {
  if (!v.is_string()) throw std::invalid_argument(what + " must be a string of hexadecimal digits");
  auto b = parse_hex(v.get<std::string>());
  if (!b || (len && b->size() != len))
    throw std::invalid_argument(what + " must be " + std::to_string(len) + " bytes of hexadecimal");
  return *b;
}

CardImage parse_json(const std::string &text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception &e) {
    throw std::invalid_argument(std::string("not valid JSON: ") + e.what());
  }
  CardImage img;
  const bool blocks = doc.contains("blocks"), pages = doc.contains("pages");
  if (!doc.is_object() || blocks == pages)
    throw std::invalid_argument("a JSON dump has either a \"blocks\" or a \"pages\" object");
  img.classic = blocks;
  const Json &units = doc[blocks ? "blocks" : "pages"];
  if (!units.is_object()) throw std::invalid_argument("\"blocks\"/\"pages\" must be an object");
  const std::size_t n = units.size();
  if (blocks ? !classic_blocks(n) : !type2_pages(n))
    throw std::invalid_argument("holds " + std::to_string(n) + (blocks ? " blocks" : " pages") +
                                ", which no supported card has");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = std::to_string(i);
    if (!units.contains(key))
      throw std::invalid_argument("no " + std::string(blocks ? "block" : "page") + " \"" + key + "\"");
    const auto b = hex_field(units[key], img.unit(), (blocks ? "block " : "page ") + key);
    img.memory.insert(img.memory.end(), b.begin(), b.end());
  }
  if (doc.contains("Card")) {
    const Json &c = doc["Card"];
    if (c.contains("UID")) img.uid = hex_field(c["UID"], 0, "Card.UID");
    if (c.contains("ATQA")) {
      const auto a = hex_field(c["ATQA"], 2, "Card.ATQA");
      img.atqa = {a[0], a[1]};
    }
    if (c.contains("SAK")) img.sak = hex_field(c["SAK"], 1, "Card.SAK")[0];
    if (c.contains("Type") && c["Type"].is_string()) img.kind = c["Type"].get<std::string>();
    if (c.contains("Signature")) {
      const auto sig = hex_field(c["Signature"], 32, "Card.Signature");
      img.signature.emplace();
      std::copy(sig.begin(), sig.end(), img.signature->begin());
    }
  }
  if (doc.contains("Password")) {
    const auto b = hex_field(doc["Password"], 4, "Password");
    img.password = std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]};
  }
  if (doc.contains("PACK")) {
    const auto b = hex_field(doc["PACK"], 2, "PACK");
    img.pack = std::array<std::uint8_t, 2>{b[0], b[1]};
  }
  if (doc.contains("SectorKeys") && doc["SectorKeys"].is_object()) {
    for (const auto &[name, entry] : doc["SectorKeys"].items()) {
      const unsigned s = static_cast<unsigned>(std::stoul(name));
      if (entry.contains("KeyA")) img.keys[s].a = parse_key(entry["KeyA"].get<std::string>());
      if (entry.contains("KeyB")) img.keys[s].b = parse_key(entry["KeyB"].get<std::string>());
    }
  }
  return img;
}

}  // namespace

std::optional<DumpFormat> parse_format(const std::string &name) {
  if (name == "raw") return DumpFormat::raw;
  if (name == "eml") return DumpFormat::eml;
  if (name == "json") return DumpFormat::json;
  return std::nullopt;
}

std::string render(const CardImage &img, DumpFormat format) {
  switch (format) {
    case DumpFormat::raw: return std::string(img.memory.begin(), img.memory.end());
    case DumpFormat::eml: {
      std::string out;
      for (unsigned i = 0; i < img.units(); ++i) out += unit_hex(img, i) + "\n";
      return out;
    }
    case DumpFormat::json: {
      Json j;
      j["Created"] = "rc522-card";
      j["FileType"] = img.classic ? "mfcard" : "mfu";
      Json card = Json::object();
      if (!img.kind.empty()) card["Type"] = img.kind;
      card["UID"] = upper(hex(img.uid));
      card["ATQA"] = upper(hex(img.atqa));
      card["SAK"] = upper(hex(std::span(&img.sak, 1)));
      if (img.signature) card["Signature"] = upper(hex(*img.signature));
      j["Card"] = card;
      Json units = Json::object();
      for (unsigned i = 0; i < img.units(); ++i) units[std::to_string(i)] = unit_hex(img, i);
      j[img.classic ? "blocks" : "pages"] = units;
      if (img.password) j["Password"] = upper(hex(*img.password));
      if (img.pack) j["PACK"] = upper(hex(*img.pack));
      if (img.classic) {
        // The trailers of "blocks" carry the same keys; SectorKeys names them
        // for readers of the file (and only keys that worked).
        Json keys = Json::object();
        for (const auto &[s, k] : img.keys) {
          Json e = Json::object();
          if (k.a) e["KeyA"] = upper(hex(*k.a));
          if (k.b) e["KeyB"] = upper(hex(*k.b));
          if (!e.empty()) keys[std::to_string(s)] = e;
        }
        j["SectorKeys"] = keys;
      }
      return j.dump(2) + "\n";
    }
  }
  return {};
}

namespace {

// One block or page per line, in hexadecimal.
CardImage parse_lines(const std::string &content) {
  CardImage img;
  std::istringstream in(content);
  std::string line;
  unsigned line_no = 0;
  std::size_t width = 0;
  while (std::getline(in, line)) {
    ++line_no;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    const auto b = parse_hex(line);
    if (!b || (b->size() != 16 && b->size() != 4) || (width && b->size() != width))
      throw std::invalid_argument("line " + std::to_string(line_no) +
                                  ": expected a block (32 hexadecimal digits) or a page (8) like the lines before");
    width = b->size();
    img.memory.insert(img.memory.end(), b->begin(), b->end());
  }
  img.classic = width == 16;
  return img;
}

bool raw_size(std::size_t n) { return (n % 16 == 0 && classic_blocks(n / 16)) || (n % 4 == 0 && type2_pages(n / 4)); }

}  // namespace

CardImage parse_image(const std::string &content) {
  if (content.empty()) throw std::invalid_argument("the file is empty");
  const std::size_t first = content.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && content[first] == '{') return parse_json(content);
  CardImage img;
  // Lines of hexadecimal, else the bytes themselves when the size is a card's
  // (a raw dump may well be all printable characters).
  try {
    img = parse_lines(content);
  } catch (const std::invalid_argument &) {
    if (!raw_size(content.size())) throw;
    img = CardImage{};
    img.memory.assign(content.begin(), content.end());
    img.classic = img.memory.size() % 16 == 0 && classic_blocks(img.memory.size() / 16);
  }
  const std::size_t n = img.memory.size() / img.unit();
  if (img.memory.size() % img.unit() != 0 || (img.classic ? !classic_blocks(n) : !type2_pages(n)))
    throw std::invalid_argument("holds " + std::to_string(img.memory.size()) +
                                " bytes, which is no MIFARE Classic (320, 1024, 4096) or Type 2 tag size (64, 80, "
                                "164, 180, 540, 924)");
  if (img.classic) {
    // The keys are in the trailers.
    const unsigned sectors = n <= 128 ? static_cast<unsigned>(n / 4) : 32 + static_cast<unsigned>(n - 128) / 16;
    for (unsigned s = 0; s < sectors; ++s) {
      Key a{}, b{};
      const std::size_t t = std::size_t(trailer_block(s)) * 16;
      std::copy_n(img.memory.begin() + long(t), 6, a.begin());
      std::copy_n(img.memory.begin() + long(t) + 10, 6, b.begin());
      img.keys[s] = SectorKeys{a, b};
    }
  }
  return img;
}

}  // namespace cardops
