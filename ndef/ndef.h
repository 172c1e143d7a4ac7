// NDEF messages: the records a tag carries, read from bytes and written to
// bytes, with the record kinds people meet on tags written by phones (URI,
// Text, Smart Poster, Wi-Fi credentials, Android application records).
//
// No chip code and no I/O here (file.h has the optional file helpers): bytes
// in as std::span, bytes out as std::vector.  A tag is attacker input, so the
// parsers trust no length: whatever they refuse is an ndef::Error naming the
// field and the byte offset where it went wrong, found in time and memory
// bounded by the size of the input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ndef {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Why something was refused.
enum class ErrorKind {
  malformed,      // the bytes break the format (what() names field and offset)
  not_formatted,  // no NDEF here at all (no CC magic, no MAD, no NDEF sector)
  unsupported,    // well-formed but not something this library reads or writes
  read_only,      // the tag says it must not be written
  too_large,      // the message does not fit the tag's NDEF area
};

// what() reads "FIELD at byte OFFSET: REASON" when a field and offset are
// known, else "REASON".  Offsets count from the start of the input the
// caller handed in, plus the base address the caller named (tag memory
// addresses for the tag layers, see tlv.h).
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, std::string field, std::size_t offset, const std::string &reason);
  Error(ErrorKind kind, const std::string &reason);
  // The same error with "CONTEXT: " before its text (e.g. a file name).
  Error(const std::string &context, const Error &inner);
  ErrorKind kind() const { return kind_; }
  const std::string &field() const { return field_; }
  std::optional<std::size_t> offset() const { return offset_; }

 private:
  ErrorKind kind_;
  std::string field_;
  std::optional<std::size_t> offset_;
};

// Type Name Format, the low three bits of a record header.
enum class Tnf : std::uint8_t {
  empty = 0,
  well_known = 1,    // NFC Forum RTD: "U", "T", "Sp", ...
  media = 2,         // RFC 2046 media type: "text/plain", "application/vnd.wfa.wsc"
  absolute_uri = 3,  // the type field is a URI
  external = 4,      // "domain:name", e.g. "android.com:pkg"
  unknown = 5,
  unchanged = 6,  // middle and last chunks only; never in a parsed Record
  reserved = 7,
};

// Record header bits (byte 0).
inline constexpr std::uint8_t header_mb = 0x80;  // message begin
inline constexpr std::uint8_t header_me = 0x40;  // message end
inline constexpr std::uint8_t header_cf = 0x20;  // chunk flag
inline constexpr std::uint8_t header_sr = 0x10;  // short record (1-byte payload length)
inline constexpr std::uint8_t header_il = 0x08;  // ID length present
inline constexpr std::uint8_t header_tnf_mask = 0x07;

// One record.  A chunked record is joined on reading: its payload is the
// concatenation of its chunks and it looks like any other record.
struct Record {
  Tnf tnf = Tnf::empty;
  Bytes type;
  Bytes id;
  Bytes payload;
  // Where the record was found (0 for records built in memory): the offset
  // of its header and of its (first chunk's) payload in the parsed input.
  std::size_t offset = 0;
  std::size_t payload_offset = 0;

  std::string type_string() const { return {type.begin(), type.end()}; }
  bool is(Tnf t, std::string_view type_name) const;
};

using Message = std::vector<Record>;

// Parses one NDEF message.  Empty input is the empty message (an NDEF TLV
// of length 0).  Refused: a header or field running past the input, MB
// missing on the first record or set on a later one, records after ME, input
// ending before ME, a chunk sequence that is not closed or that breaks the
// chunk rules, TNF 6 outside a chunk, a TNF 0 record with a type, ID or
// payload, a TNF 5 record with a type, a type or ID outside printable ASCII
// (types are RFC 2046/RTD names, IDs URI references).  `base` is added to
// every offset reported (and stored in the records).
Message parse_message(ByteView bytes, std::size_t base = 0);

// Encodes a message: MB on the first record, ME on the last, SR where the
// payload fits one length byte, IL where there is an ID; never chunks.  The
// empty message encodes to no bytes.  Throws std::invalid_argument for a
// record that cannot be written (TNF 6 or 7, a type of more than 255 bytes,
// TNF 0 with content, TNF 1-4 without a type, TNF 5 with a type).
Bytes encode_message(const Message &message);

// ---- Record kinds ---------------------------------------------------------
// make_* build a record (throwing std::invalid_argument for what cannot be
// written); decode_* read one, throwing Error (malformed, with the offset in
// the parsed input) when its payload breaks the record kind's format.

// URI record ("U"): identifier code + the rest of the URI.
// The abbreviation table of the URI RTD, code 0x00..0x23 (0x00 = none).
std::span<const std::string_view> uri_prefixes();
Record make_uri(std::string_view uri);  // picks the longest prefix that matches
std::string decode_uri(const Record &record);

// Text record ("T").  Read: UTF-8 or UTF-16 (with or without byte order
// mark; big-endian without), returned as UTF-8.  Written: UTF-8.
struct Text {
  std::string lang;    // IANA language tag, e.g. "en", "en-US"
  std::string text;    // UTF-8
  bool utf16 = false;  // how it was stored (read only)
};
Record make_text(std::string_view text, std::string_view lang = "en");
Text decode_text(const Record &record);

// Smart Poster ("Sp"): a nested message with exactly one URI record, optional
// titles (Text records), action ("act"), size ("s") and type ("t").  Records
// of other kinds inside (icons) are kept in `other` as they are; a Smart
// Poster inside a Smart Poster is refused, so nesting ends at one level.
enum class Action : std::uint8_t { open = 0, save = 1, edit = 2 };
std::string_view name(Action action);  // "open", "save", "edit"
struct SmartPoster {
  std::string uri;
  std::vector<Text> titles;
  std::optional<Action> action;
  std::optional<std::uint32_t> size;
  std::optional<std::string> mime_type;
  Message other;
};
Record make_smart_poster(const SmartPoster &poster);
SmartPoster decode_smart_poster(const Record &record);

// Wi-Fi credentials: media type application/vnd.wfa.wsc, a Wi-Fi Simple
// Configuration credential (attribute IDs and values in wifi.cpp).
inline constexpr std::string_view wifi_mime_type = "application/vnd.wfa.wsc";
namespace wifi_auth {
inline constexpr std::uint16_t open = 0x0001, wpa_personal = 0x0002, shared = 0x0004, wpa_enterprise = 0x0008,
                               wpa2_enterprise = 0x0010, wpa2_personal = 0x0020, wpa_wpa2_personal = 0x0022;
}
namespace wifi_encryption {
inline constexpr std::uint16_t none = 0x0001, wep = 0x0002, tkip = 0x0004, aes = 0x0008, aes_tkip = 0x000C;
}
struct WifiCredential {
  std::string ssid;  // bytes as stored (usually UTF-8)
  std::uint16_t auth = wifi_auth::wpa2_personal;
  std::uint16_t encryption = wifi_encryption::aes;
  std::string key;
  std::uint8_t network_index = 1;
  std::array<std::uint8_t, 6> mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // broadcast: any access point
};
// Names for the JSON and text forms: "open", "wpa-personal", "shared",
// "wpa-enterprise", "wpa2-enterprise", "wpa2-personal", "wpa/wpa2-personal",
// else "0x%04x"; encryption "none", "wep", "tkip", "aes", "aes/tkip".
std::string wifi_auth_name(std::uint16_t auth);
std::string wifi_encryption_name(std::uint16_t encryption);
// "open", "wpa", "wpa2", "wpa/wpa2" (personal) → the auth value, or nullopt.
std::optional<std::uint16_t> wifi_auth_from_name(std::string_view name);
// The encryption that goes with an authentication when none is named:
// open → none, wpa-personal → tkip, the others → aes.
std::uint16_t wifi_default_encryption(std::uint16_t auth);
Record make_wifi(const WifiCredential &credential);
WifiCredential decode_wifi(const Record &record);  // the first credential in the payload

// Media-type record with any payload (type e.g. "text/plain").
Record make_mime(std::string_view mime_type, ByteView payload);

// External type (TNF 4), e.g. make_external("android.com:pkg", "com.example.app").
inline constexpr std::string_view android_app_type = "android.com:pkg";
Record make_external(std::string_view type, ByteView payload);
Record make_android_app(std::string_view package);
std::string decode_android_app(const Record &record);  // the package name (UTF-8)

Record make_empty();  // D0 00 00

// ---- What a message says, for events and hooks ------------------------------
// The first URI record's URI / the first Text record's text (top level;
// records that do not decode are passed over), or nullopt.
std::optional<std::string> first_uri(const Message &message);
std::optional<std::string> first_text(const Message &message);

// Home Assistant's companion app writes https://www.home-assistant.io/tag/<id>;
// the tag ID is <id> when the first URI record has that form and <id> is 1
// to 128 letters, digits, '-', '_' or '.' (it ends up in MQTT payloads and
// hook arguments, so nothing else is passed on), else nullopt.
inline constexpr std::string_view home_assistant_tag_prefix = "https://www.home-assistant.io/tag/";
std::optional<std::string> home_assistant_tag_id(const Message &message);

// ---- Forms for people and scripts -----------------------------------------
// Hex of bytes, lower case, no separators ("d101"); parse_hex accepts upper
// or lower case, no separators, and throws std::invalid_argument otherwise.
std::string to_hex(ByteView bytes);
Bytes parse_hex(std::string_view hex);

// One line per record, e.g. "1: URI https://example.com", with control
// characters of the tag's text escaped (\n, \xNN) so a tag cannot drive the
// terminal.  Throws Error where a record of a known kind is malformed.
std::string to_text(const Message &message);

}  // namespace ndef
