// Events written out: UIDs in every form, times, JSON lines and the spool's reading of them, hook placeholders.
#include "event.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "picc.h"

namespace rc522d {

namespace {

// Turns an event into the text its consumers read, and a JSON line back into an event.
// event_object builds the one object that to_json and tag_scan_json both print; the second only
// adds tag_id. event_from_json reads the same keys back and relies on format_time's fixed width.
// Hook arguments and hook environment both take their values from placeholder_value, so the two
// agree for the same event. No state is shared: each function works from its arguments alone.
std::string hex_bytes(std::span<const std::uint8_t> bytes, const char *digits, char sep) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A sep of 0 means no separator; otherwise it goes before each byte but the first, so none
    // trails.
    if (sep && i) out += sep;
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

// The bytes as one unsigned number (most significant first) in decimal:
// 10-byte UIDs do not fit 64 bits, so the conversion is done digit by digit.
std::string decimal(std::vector<std::uint8_t> bytes) {
  std::string digits;
  // Long division by 10, in place: each pass leaves the quotient in the bytes and yields the next
  // digit from the right. Bytes 01 00 (256) become 00 19 (25) with remainder 6, then 5 and 2
  // follow, so digits is "652" until it is reversed.
  while (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) {
    unsigned rem = 0;
    for (auto &b : bytes) {
      // rem is at most 9, so cur is at most 9 * 256 + 255 = 2559 and the quotient at most 255,
      // which fits the byte.
      unsigned cur = rem * 256 + b;
      b = static_cast<std::uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits += static_cast<char>('0' + rem);
  }
  // Empty or all-zero input skips the loop, yet the number must still show as 0.
  if (digits.empty()) digits = "0";
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The mask limits the text to two digits, so it fits buf with its terminator.
std::string hex8(unsigned v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02x", v & 0xFFu);
  return buf;
}

}  // namespace

std::string format_uid(std::span<const std::uint8_t> uid, UidFormat format) {
  switch (format) {
    case UidFormat::lower: return picc::uid_hex(uid);
    case UidFormat::upper: return hex_bytes(uid, "0123456789ABCDEF", 0);
    case UidFormat::upper_dash: return hex_bytes(uid, "0123456789ABCDEF", '-');
    case UidFormat::upper_colon: return hex_bytes(uid, "0123456789ABCDEF", ':');
    case UidFormat::decimal: return decimal({uid.begin(), uid.end()});
    // Reading the bytes backwards makes the first one the least significant: 01 00 is 256 in
    // decimal but 1 here.
    case UidFormat::decimal_le: return decimal({uid.rbegin(), uid.rend()});
  }
  return {};
}

std::string format_time(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Integer division truncates toward zero, so a time before 1970 leaves a negative remainder: -1
  // ms gives secs 0 and frac -1, corrected to second -1 and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

namespace {
// The length and separators are checked first, so the fixed offsets below stay inside the string.
std::optional<Clock::time_point> parse_time(const std::string &s) {
  // YYYY-MM-DDTHH:MM:SS.mmmZ, as format_time writes it.
  if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.' ||
      s[23] != 'Z')
    return std::nullopt;
  auto field = [&s](std::size_t pos, std::size_t len, int &out) {
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    // The number must fill its whole field: "1x" parses as 1 but stops one character early and is
    // refused.
    return ec == std::errc() && p == s.data() + pos + len;
  };
  std::tm tm{};
  int ms = 0;
  if (!field(0, 4, tm.tm_year) || !field(5, 2, tm.tm_mon) || !field(8, 2, tm.tm_mday) || !field(11, 2, tm.tm_hour) ||
      !field(14, 2, tm.tm_min) || !field(17, 2, tm.tm_sec) || !field(20, 3, ms))
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so 2026-12 is stored as 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm takes the fields as UTC, matching the Z; mktime would shift them by the local zone.
  std::time_t secs = timegm(&tm);
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) + std::chrono::milliseconds(ms)));
}
}  // namespace

namespace {
// ordered_json keeps the keys in the order they are set here. An optional part that is unset gets
// no key, which event_from_json reads back as unset.
nlohmann::ordered_json event_object(const Event &e, std::optional<UidFormat> uid_text) {
  nlohmann::ordered_json j;
  j["time"] = format_time(e.time);
  j["reader"] = e.reader;
  j["seq"] = e.seq;
  j["event"] = std::string(event_name(e.kind));
  if (e.card) {
    j["uid"] = format_uid(e.card->uid, UidFormat::lower);
    if (uid_text && *uid_text != UidFormat::lower) j["uid_text"] = format_uid(e.card->uid, *uid_text);
    j["uid_size"] = e.card->uid.size();
    j["atqa"] = picc::atqa_hex(e.card->atqa);
    j["sak"] = hex8(e.card->sak);
    j["type"] = e.card->type;
  }
  if (e.present) j["present_ms"] = e.present->count();
  if (e.kind == EventKind::reader_lost || e.kind == EventKind::reader_back) {
    j["detail"] = e.detail;
    j["losses"] = e.losses;
  }
  // Tests the optional, not its content: a stored JSON null is written as null, and only an unset
  // one leaves the key out.
  if (e.ndef) j["ndef"] = *e.ndef;
  if (e.delayed) j["delayed"] = true;
  return j;
}

// Compact, so the object stays on one line. Bytes that are not valid UTF-8 are replaced, where the
// default handler would throw.
std::string dump(const nlohmann::ordered_json &j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The records of the event's message, or nullptr.
const nlohmann::ordered_json *records(const Event &e) {
  if (!e.ndef || !e.ndef->is_object()) return nullptr;
  auto it = e.ndef->find("records");
  return it != e.ndef->end() && it->is_array() ? &*it : nullptr;
}

// Looks only at records with tnf 1, the NFC Forum well-known types, and passes over those that do
// not match. A null type skips the type test, so ndef_uri takes the uri field of whichever such
// record has one first.
std::string first_field(const Event &e, const char *field, const char *type) {
  if (const auto *rs = records(e))
    for (const auto &r : *rs)
      if (r.value("tnf", 0) == 1 && (!type || r.value("type", "") == type) && r.contains(field) && r[field].is_string())
        return r[field].get<std::string>();
  return {};
}
}  // namespace

std::string to_json(const Event &e, std::optional<UidFormat> uid_text) { return dump(event_object(e, uid_text)); }

std::string ndef_uri(const Event &e) { return first_field(e, "uri", nullptr); }
std::string ndef_text(const Event &e) { return first_field(e, "text", "T"); }

std::optional<std::string> home_assistant_tag_id(const Event &e) {
  // What the companion app writes (https://www.home-assistant.io/tag/ and a
  // random identifier, a UUID in practice).  Chosen: only the first URI
  // record counts (the app writes it first), and only an ID of 1 to 128
  // letters, digits, '-', '_' and '.' (the NDEF library's rule, ndef.h), so
  // what Home Assistant gets is the identifier and nothing a tag could
  // smuggle in with it.
  constexpr std::string_view prefix = "https://www.home-assistant.io/tag/";
  constexpr std::size_t max_id = 128;
  // Asking for type U leaves out a Smart Poster's URI, which ndef_uri would accept.
  const std::string uri = first_field(e, "uri", "U");
  if (uri.rfind(prefix, 0) != 0) return std::nullopt;
  std::string id = uri.substr(prefix.size());
  // The character is taken as unsigned char because isalnum is undefined for negative values.
  bool ok = !id.empty() && id.size() <= max_id && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
  if (!ok) return std::nullopt;
  return id;
}

std::string tag_scan_json(const Event &e, UidFormat uid_format) {
  nlohmann::ordered_json j = event_object(e, uid_format);
  // The tag's own ID wins over the UID; an event with neither gets no tag_id.
  if (auto id = home_assistant_tag_id(e)) j["tag_id"] = *id;
  else if (e.card) j["tag_id"] = format_uid(e.card->uid, uid_format);
  return dump(j);
}

std::optional<Event> event_from_json(const std::string &line) {
  // Ordered, so that the NDEF records keep the order of their fields.
  auto j = nlohmann::ordered_json::parse(line, nullptr, false);
  // With exceptions turned off, parse returns a discarded value for broken text. Valid JSON that
  // is not an object is refused as well.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // A missing key, a wrong type or text that stoul cannot read throws, and the catch below turns
  // it into the same nullopt as the explicit checks.
  try {
    Event e;
    auto t = parse_time(j.at("time").get<std::string>());
    if (!t) return std::nullopt;
    e.time = *t;
    e.reader = j.at("reader").get<std::string>();
    e.seq = j.at("seq").get<std::uint64_t>();
    std::string kind = j.at("event").get<std::string>();
    bool known = false;
    for (EventKind k : all_event_kinds)
      if (event_name(k) == kind) {
        e.kind = k;
        known = true;
      }
    // An unknown name rejects the line; otherwise the event would pass as arrived, the default
    // kind.
    if (!known) return std::nullopt;
    // uid decides whether there is a card: with it, atqa, sak and type are required too. uid_size
    // and uid_text are not read, since both follow from uid.
    if (j.contains("uid")) {
      Card c;
      std::string hex = j.at("uid").get<std::string>();
      if (hex.size() % 2) return std::nullopt;
      for (std::size_t i = 0; i < hex.size(); i += 2)
        c.uid.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      c.atqa = static_cast<std::uint16_t>(std::stoul(j.at("atqa").get<std::string>(), nullptr, 16));
      c.sak = static_cast<std::uint8_t>(std::stoul(j.at("sak").get<std::string>(), nullptr, 16));
      c.type = j.at("type").get<std::string>();
      e.card = c;
    }
    if (j.contains("present_ms")) e.present = Millis(j.at("present_ms").get<std::int64_t>());
    if (j.contains("detail")) e.detail = j.at("detail").get<std::string>();
    if (j.contains("losses")) e.losses = j.at("losses").get<std::uint64_t>();
    if (j.contains("ndef")) e.ndef = j.at("ndef");
    e.delayed = j.value("delayed", false);
    return e;
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

namespace {
std::string placeholder_value(const std::string &name, const Event &e, const std::string &device) {
  const std::vector<std::uint8_t> none;
  const auto &uid = e.card ? e.card->uid : none;
  if (name == "uid") return format_uid(uid, UidFormat::lower);
  if (name == "uid_upper") return format_uid(uid, UidFormat::upper);
  if (name == "uid_dash") return format_uid(uid, UidFormat::upper_dash);
  if (name == "uid_colon") return format_uid(uid, UidFormat::upper_colon);
  // format_uid would give "0" for the empty UID of an event without a card, so the decimal forms
  // test for the card first.
  if (name == "uid_dec") return e.card ? format_uid(uid, UidFormat::decimal) : "";
  if (name == "uid_dec_le") return e.card ? format_uid(uid, UidFormat::decimal_le) : "";
  if (name == "uid_size") return e.card ? std::to_string(uid.size()) : "";
  if (name == "atqa") return e.card ? picc::atqa_hex(e.card->atqa) : "";
  if (name == "sak") return e.card ? hex8(e.card->sak) : "";
  if (name == "type") return e.card ? e.card->type : "";
  if (name == "reader") return e.reader;
  if (name == "device") return device;
  if (name == "event") return std::string(event_name(e.kind));
  if (name == "seq") return std::to_string(e.seq);
  if (name == "time") return format_time(e.time);
  if (name == "present_ms") return e.present ? std::to_string(e.present->count()) : "";
  if (name == "ndef_uri") return ndef_uri(e);
  if (name == "ndef_text") return ndef_text(e);
  return {};
}
}  // namespace

std::string expand_placeholders(const std::string &arg, const Event &event, const std::string &device) {
  std::string out;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    char c = arg[i];
    // Doubled braces are tested before a placeholder is looked for: "{{uid}}" comes out as the
    // literal {uid}, while "{uid}" is replaced.
    if ((c == '{' || c == '}') && i + 1 < arg.size() && arg[i + 1] == c) {
      out += c;
      ++i;
    } else if (c == '{') {
      auto end = arg.find('}', i);
      if (end == std::string::npos) {  // checked when the configuration was read
        out += arg.substr(i);
        break;
      }
      out += placeholder_value(arg.substr(i + 1, end - i - 1), event, device);
      // Leaves i on the closing brace for the loop to step over. The inserted value is not scanned
      // again, so braces in a tag's text stay plain text.
      i = end;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> event_environment(const Event &event, const std::string &device) {
  std::vector<std::string> env;
  for (auto name : hook_placeholders()) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    // Each placeholder becomes one entry, uid_dec for example RC522D_UID_DEC, with an empty value
    // where the event has nothing for it.
    env.push_back("RC522D_" + upper + "=" + placeholder_value(std::string(name), event, device));
  }
  // The detail and the whole NDEF message are handed over only here; placeholder_value has no name
  // for them.
  if (event.kind == EventKind::reader_lost || event.kind == EventKind::reader_back)
    env.push_back("RC522D_DETAIL=" + event.detail);
  if (event.ndef) env.push_back("RC522D_NDEF_JSON=" + dump(*event.ndef));
  return env;
}

}  // namespace rc522d
