// Record kinds: URI, Text, Smart Poster, media type, external type, empty;
// the hex and text forms.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "ndef.h"
#include "ndef_text.h"

namespace ndef {

namespace {

// URI RTD abbreviations, indexed by identifier code.  Code 09 is "ftps://"
// (one printed table drops a slash; the others agree on two).
constexpr std::array<std::string_view, 0x24> uri_prefix_table = {
    "",
    "http://www.",
    "https://www.",
    "http://",
    "https://",
    "tel:",
    "mailto:",
    "ftp://anonymous:anonymous@",
    "ftp://ftp.",
    "ftps://",
    "sftp://",
    "smb://",
    "nfs://",
    "ftp://",
    "dav://",
    "news:",
    "telnet://",
    "imap:",
    "rtsp://",
    "urn:",
    "pop:",
    "sip:",
    "sips:",
    "tftp:",
    "btspp://",
    "btl2cap://",
    "btgoep://",
    "tcpobex://",
    "irdaobex://",
    "file://",
    "urn:epc:id:",
    "urn:epc:tag:",
    "urn:epc:pat:",
    "urn:epc:raw:",
    "urn:epc:",
    "urn:nfc:",
};

Bytes to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A wrong record kind is a caller's mistake and throws std::invalid_argument; Error is kept for
// malformed contents of the right kind.
void require_kind(const Record &record, Tnf tnf, std::string_view type, const char *what) {
  if (!record.is(tnf, type)) throw std::invalid_argument(std::string("not a ") + what + " record");
}

// The UTF-8 text of a payload part, or Error naming the first bad byte.
std::string utf8_field(ByteView bytes, const char *field, std::size_t offset) {
  // The position found is relative to bytes, so adding offset turns it into a position in the
  // outer input.
  const std::size_t bad = text::invalid_utf8_at(bytes);
  if (bad != text::npos) throw Error(ErrorKind::malformed, field, offset + bad, "not valid UTF-8");
  return {bytes.begin(), bytes.end()};
}

void check_utf8_argument(std::string_view s, const char *what) {
  const auto *p = reinterpret_cast<const std::uint8_t *>(s.data());
  if (text::invalid_utf8_at(ByteView(p, s.size())) != text::npos)
    throw std::invalid_argument(std::string(what) + " is not valid UTF-8");
}

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const std::string_view> uri_prefixes() { return uri_prefix_table; }

Record make_uri(std::string_view uri) {
  check_utf8_argument(uri, "the URI");
  std::size_t code = 0;
  for (std::size_t c = 1; c < uri_prefix_table.size(); ++c) {
    // Comparing lengths makes the result independent of table order: "urn:epc:id:1" must choose
    // code 30 although code 19, "urn:", matches earlier.
    if (uri.starts_with(uri_prefix_table[c]) && uri_prefix_table[c].size() > uri_prefix_table[code].size()) code = c;
  }
  Record r;
  r.tnf = Tnf::well_known;
  r.type = to_bytes("U");
  r.payload.push_back(static_cast<std::uint8_t>(code));
  const std::string_view rest = uri.substr(uri_prefix_table[code].size());
  r.payload.insert(r.payload.end(), rest.begin(), rest.end());
  return r;
}

// Joins the prefix for the first payload byte and the UTF-8 rest. A payload holding just the code
// byte is accepted and gives the bare prefix, which for code 0 is an empty string.
std::string decode_uri(const Record &record) {
  require_kind(record, Tnf::well_known, "U", "URI");
  if (record.payload.empty())
    throw Error(ErrorKind::malformed, "URI identifier code", record.payload_offset, "the URI payload is empty");
  const std::uint8_t code = record.payload[0];
  // Codes 24h-FFh are reserved: read as "no abbreviation".
  const std::string_view prefix = code < uri_prefix_table.size() ? uri_prefix_table[code] : std::string_view();
  return std::string(prefix) + utf8_field(ByteView(record.payload).subspan(1), "URI", record.payload_offset + 1);
}

// The payload is a status byte, the language code and the text: "Hi" in "en" becomes 02 65 6E 48
// 69. An empty language code is accepted and gives status 00.
Record make_text(std::string_view text, std::string_view lang) {
  // The length shares the status byte with the encoding flag and has only its low six bits, so 64
  // would spill into bit 6.
  if (lang.size() > 0x3F) throw std::invalid_argument("a language code is at most 63 characters");
  if (!std::all_of(lang.begin(), lang.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
    throw std::invalid_argument("a language code is printable ASCII without spaces");
  check_utf8_argument(text, "the text");
  Record r;
  r.tnf = Tnf::well_known;
  r.type = to_bytes("T");
  r.payload.push_back(static_cast<std::uint8_t>(lang.size()));  // bit 7 = 0: UTF-8
  r.payload.insert(r.payload.end(), lang.begin(), lang.end());
  r.payload.insert(r.payload.end(), text.begin(), text.end());
  return r;
}

Text decode_text(const Record &record) {
  require_kind(record, Tnf::well_known, "T", "Text");
  const ByteView p = record.payload;
  const std::size_t at = record.payload_offset;
  if (p.empty()) throw Error(ErrorKind::malformed, "Text status byte", at, "the Text payload is empty");
  const std::uint8_t status = p[0];
  // Status 82h, for example, means UTF-16 text after a two-byte language code.
  const std::size_t lang_length = status & 0x3F;  // bit 6 is reserved and not looked at
  // The payload is known to be non-empty here, so size() - 1 cannot wrap. This check must come
  // before the subspan calls, which do not check their bounds.
  if (p.size() - 1 < lang_length)
    throw Error(ErrorKind::malformed, "Text language code length", at,
                "claims " + std::to_string(lang_length) + " bytes, " + std::to_string(p.size() - 1) + " left");
  const ByteView lang = p.subspan(1, lang_length);
  for (std::size_t i = 0; i < lang.size(); ++i) {
    if (lang[i] <= 0x20 || lang[i] >= 0x7F)
      throw Error(ErrorKind::malformed, "Text language code", at + 1 + i, "not printable ASCII");
  }
  Text t;
  t.lang.assign(lang.begin(), lang.end());
  const ByteView body = p.subspan(1 + lang_length);
  const std::size_t body_at = at + 1 + lang_length;
  if (status & 0x80) {
    t.utf16 = true;
    std::size_t bad = 0;
    // bad is counted from the start of the body, a byte order mark included, hence body_at + bad
    // in the error.
    if (!text::utf16_to_utf8(body, t.text, bad))
      throw Error(ErrorKind::malformed, "Text", body_at + bad, "not valid UTF-16");
  } else {
    t.text = utf8_field(body, "Text", body_at);
  }
  return t;
}

std::string_view name(Action action) {
  switch (action) {
    case Action::open: return "open";
    case Action::save: return "save";
    case Action::edit: return "edit";
  }
  // Reached only when the value is none of the named actions, as a cast from an integer can
  // produce.
  return "?";
}

// Builds the inner records, encodes them as a message of their own and uses those bytes as the
// payload of an "Sp" record. The nested message therefore gets its own MB and ME flags, and a
// field that encode_message refuses makes this call throw too.
Record make_smart_poster(const SmartPoster &poster) {
  Message inner;
  inner.push_back(make_uri(poster.uri));
  // make_text writes UTF-8 only, so a title that was decoded from UTF-16 changes encoding here
  // while its text stays the same.
  for (const Text &title : poster.titles) inner.push_back(make_text(title.text, title.lang));
  if (poster.action) {
    Record act;
    act.tnf = Tnf::well_known;
    act.type = to_bytes("act");
    act.payload.push_back(static_cast<std::uint8_t>(*poster.action));
    inner.push_back(std::move(act));
  }
  if (poster.size) {
    Record s;
    s.tnf = Tnf::well_known;
    s.type = to_bytes("s");
    // Four bytes, highest first, as decode_smart_poster expects: 65536 becomes 00 01 00 00.
    for (int shift = 24; shift >= 0; shift -= 8) s.payload.push_back(static_cast<std::uint8_t>(*poster.size >> shift));
    inner.push_back(std::move(s));
  }
  if (poster.mime_type) {
    Record t;
    t.tnf = Tnf::well_known;
    t.type = to_bytes("t");
    check_utf8_argument(*poster.mime_type, "the Smart Poster type");
    t.payload = to_bytes(*poster.mime_type);
    inner.push_back(std::move(t));
  }
  for (const Record &other : poster.other) {
    // The URI comes from poster.uri, so another one here would produce a poster that
    // decode_smart_poster rejects.
    if (other.is(Tnf::well_known, "U") || other.is(Tnf::well_known, "Sp"))
      throw std::invalid_argument("a Smart Poster holds one URI record and no Smart Poster");
    inner.push_back(other);
  }
  Record r;
  r.tnf = Tnf::well_known;
  r.type = to_bytes("Sp");
  r.payload = encode_message(inner);
  return r;
}

// Accepts the inner records in any order. Titles accumulate, while a repeated action, size or type
// replaces the earlier one; exactly one URI is required. A malformed inner record fails the whole
// poster.
SmartPoster decode_smart_poster(const Record &record) {
  require_kind(record, Tnf::well_known, "Sp", "Smart Poster");
  // The payload is a message of its own; its records' offsets stay offsets
  // in the outer input.  Nesting stops here: a Smart Poster inside is refused
  // and no other kind is decoded recursively.
  const Message inner = parse_message(record.payload, record.payload_offset);
  SmartPoster sp;
  // A flag is needed because an empty sp.uri can also be the result of a valid URI record.
  bool have_uri = false;
  for (const Record &r : inner) {
    if (r.is(Tnf::well_known, "U")) {
      if (have_uri)
        throw Error(ErrorKind::malformed, "Smart Poster URI record", r.offset,
                    "a Smart Poster holds exactly one URI record, this is the second");
      sp.uri = decode_uri(r);
      have_uri = true;
    } else if (r.is(Tnf::well_known, "T")) {
      sp.titles.push_back(decode_text(r));
    } else if (r.is(Tnf::well_known, "act")) {
      if (r.payload.size() != 1)
        throw Error(ErrorKind::malformed, "Smart Poster action", r.payload_offset,
                    "the action record holds 1 byte, this one " + std::to_string(r.payload.size()));
      // Checked before the cast below so that sp.action holds only named values; edit is the
      // highest of them.
      if (r.payload[0] > static_cast<std::uint8_t>(Action::edit))
        throw Error(ErrorKind::malformed, "Smart Poster action", r.payload_offset,
                    "unknown action " + std::to_string(r.payload[0]) + " (0 open, 1 save, 2 edit)");
      sp.action = static_cast<Action>(r.payload[0]);
    } else if (r.is(Tnf::well_known, "s")) {
      if (r.payload.size() != 4)
        throw Error(ErrorKind::malformed, "Smart Poster size", r.payload_offset,
                    "the size record holds 4 bytes, this one " + std::to_string(r.payload.size()));
      // A uint8_t promotes to int, where shifting a byte of 80h or more left by 24 would leave the
      // range of int, so each byte is widened first.
      sp.size = (std::uint32_t{r.payload[0]} << 24) | (std::uint32_t{r.payload[1]} << 16) |
                (std::uint32_t{r.payload[2]} << 8) | std::uint32_t{r.payload[3]};
    } else if (r.is(Tnf::well_known, "t")) {
      sp.mime_type = utf8_field(r.payload, "Smart Poster type", r.payload_offset);
    } else if (r.is(Tnf::well_known, "Sp")) {
      throw Error(ErrorKind::malformed, "Smart Poster record", r.offset, "a Smart Poster inside a Smart Poster");
    } else {
      // Records not recognised here are kept undecoded, with offsets in the outer input, and
      // make_smart_poster can write them back.
      sp.other.push_back(r);
    }
  }
  if (!have_uri) throw Error(ErrorKind::malformed, "Smart Poster", record.payload_offset, "no URI record inside");
  return sp;
}

// Only an empty type is refused here; the 255-byte limit and the printable ASCII rule are enforced
// later, when encode_message writes the record.
Record make_mime(std::string_view mime_type, ByteView payload) {
  if (mime_type.empty()) throw std::invalid_argument("a media type record needs a type");
  Record r;
  r.tnf = Tnf::media;
  r.type = to_bytes(mime_type);
  r.payload.assign(payload.begin(), payload.end());
  return r;
}

Record make_external(std::string_view type, ByteView payload) {
  // Only the presence of a colon is tested; length and character set are again left to
  // encode_message.
  if (type.find(':') == std::string_view::npos)
    throw std::invalid_argument("an external type reads domain:name, e.g. android.com:pkg");
  Record r;
  r.tnf = Tnf::external;
  r.type = to_bytes(type);
  r.payload.assign(payload.begin(), payload.end());
  return r;
}

// The package name is the whole payload, without a length or terminator, and decode_android_app
// reads it back the same way.
Record make_android_app(std::string_view package) {
  check_utf8_argument(package, "the package name");
  const auto *p = reinterpret_cast<const std::uint8_t *>(package.data());
  return make_external(android_app_type, ByteView(p, package.size()));
}

std::string decode_android_app(const Record &record) {
  require_kind(record, Tnf::external, android_app_type, "Android application");
  return utf8_field(record.payload, "Android application record", record.payload_offset);
}

// Depends on the defaults of Record: they must keep describing TNF 0 without type, ID or payload,
// or encode_message will refuse the result.
Record make_empty() { return Record{}; }

// Two lowercase digits for each byte, high half first and no separators: A5h gives "a5".
std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// Takes digits of either case but no spaces or separators; an empty string gives no bytes.
Bytes parse_hex(std::string_view hex) {
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("hex has an even number of digits");
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]);
    const int lo = value(hex[i + 1]);
    // Both digits are tested before use, and the first bad one is reported: "3G" names position 1.
    if (hi < 0 || lo < 0)
      throw std::invalid_argument("not a hex digit at position " + std::to_string(hi < 0 ? i : i + 1));
    // Shift binds tighter than |, so "7F" becomes 7 * 16 + 15 = 127.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

namespace {

// At most this many payload bytes are shown in hex on a line of the text form.
constexpr std::size_t text_hex_bytes = 32;

std::string hex_preview(const Bytes &payload) {
  // Caps the preview: a payload of 40 bytes shows its full count, 64 hex digits and "...", and an
  // empty one shows just "0 bytes".
  const std::size_t n = std::min(payload.size(), text_hex_bytes);
  std::string s = std::to_string(payload.size()) + (payload.size() == 1 ? " byte" : " bytes");
  if (n > 0) s += ": " + to_hex(ByteView(payload).first(n)) + (n < payload.size() ? "..." : "");
  return s;
}

// Tries the kinds that have a decoder first and falls back on the TNF with a hex preview. Error
// from a decoder is not caught here, so one malformed URI, Text or Smart Poster record makes
// to_text throw for the whole message.
std::string describe(const Record &r) {
  using text::escape;
  if (r.is(Tnf::well_known, "U")) return "URI " + escape(decode_uri(r));
  if (r.is(Tnf::well_known, "T")) {
    const Text t = decode_text(r);
    // The language code goes out unescaped because decode_text has limited it to printable ASCII;
    // the text itself may hold control characters.
    return "Text (" + t.lang + (t.utf16 ? ", UTF-16" : "") + ") " + escape(t.text);
  }
  if (r.is(Tnf::well_known, "Sp")) {
    const SmartPoster sp = decode_smart_poster(r);
    std::string s = "Smart Poster " + escape(sp.uri);
    for (const Text &t : sp.titles) s += ", title (" + t.lang + ") " + escape(t.text);
    if (sp.action) s += ", action " + std::string(name(*sp.action));
    if (sp.size) s += ", size " + std::to_string(*sp.size);
    if (sp.mime_type) s += ", type " + escape(*sp.mime_type);
    if (!sp.other.empty()) s += ", " + std::to_string(sp.other.size()) + " other record(s)";
    return s;
  }
  if (r.is(Tnf::media, wifi_mime_type)) {
    const WifiCredential w = decode_wifi(r);
    return "Wi-Fi SSID \"" + escape(w.ssid) + "\", " + wifi_auth_name(w.auth) + ", " +
           wifi_encryption_name(w.encryption) + ", key \"" + escape(w.key) + "\"";
  }
  if (r.is(Tnf::external, android_app_type)) return "Android app " + escape(decode_android_app(r));
  switch (r.tnf) {
    case Tnf::empty: return "empty";
    case Tnf::well_known: return "well-known type " + r.type_string() + ", " + hex_preview(r.payload);
    case Tnf::media: return "media type " + r.type_string() + ", " + hex_preview(r.payload);
    case Tnf::absolute_uri: return "absolute URI type " + r.type_string() + ", " + hex_preview(r.payload);
    case Tnf::external: return "external type " + r.type_string() + ", " + hex_preview(r.payload);
    case Tnf::unknown: return "unknown type, " + hex_preview(r.payload);
    default: return "TNF " + std::to_string(static_cast<int>(r.tnf)) + ", " + hex_preview(r.payload);
  }
}

}  // namespace

// Returns the first URI record that decodes, passing over malformed ones. Only top-level records
// are examined, so the URI inside a Smart Poster is not found.
std::optional<std::string> first_uri(const Message &message) {
  for (const Record &r : message) {
    if (!r.is(Tnf::well_known, "U")) continue;
    try {
      return decode_uri(r);
    } catch (const Error &) {}
  }
  return std::nullopt;
}

std::optional<std::string> first_text(const Message &message) {
  for (const Record &r : message) {
    if (!r.is(Tnf::well_known, "T")) continue;
    try {
      return decode_text(r).text;
    } catch (const Error &) {}
  }
  return std::nullopt;
}

// Gives the part of the first readable URI after the tag prefix, provided it is 1 to 128
// characters from a small set. Since '/', '?' and '%' are outside that set, a URI with a further
// path, a query or percent escapes yields nothing. If the first readable URI has another prefix,
// later ones are not tried.
std::optional<std::string> home_assistant_tag_id(const Message &message) {
  constexpr std::size_t max_id = 128;
  const auto uri = first_uri(message);
  if (!uri || !uri->starts_with(home_assistant_tag_prefix)) return std::nullopt;
  const std::string id = uri->substr(home_assistant_tag_prefix.size());
  if (id.empty() || id.size() > max_id) return std::nullopt;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return std::nullopt;
  }
  return id;
}

// One line per record, numbered from 1 as in the errors of encode_message. Escaping turns newlines
// within URIs, texts and IDs into "\n", so they cannot break a record across lines.
std::string to_text(const Message &message) {
  if (message.empty()) return "empty message (no records)\n";
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    out += std::to_string(i + 1) + ": " + describe(message[i]);
    if (!message[i].id.empty())
      out += " [id " + text::escape(std::string(message[i].id.begin(), message[i].id.end())) + "]";
    out += '\n';
  }
  return out;
}

}  // namespace ndef
