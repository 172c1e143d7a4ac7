// Wi-Fi credentials in a media-type record (application/vnd.wfa.wsc): Wi-Fi
// Simple Configuration attributes, each a 2-byte ID and a 2-byte length (both
// big-endian) and the value.
#include <cstdio>
#include <string>

#include "ndef.h"
#include "ndef_text.h"

namespace ndef {

namespace {

// This ID is looked for at the top level of the payload; the IDs below are looked for inside its
// value.
constexpr std::uint16_t attr_credential = 0x100E;
constexpr std::uint16_t attr_network_index = 0x1026;
constexpr std::uint16_t attr_ssid = 0x1045;
constexpr std::uint16_t attr_auth_type = 0x1003;
constexpr std::uint16_t attr_encryption_type = 0x100F;
constexpr std::uint16_t attr_network_key = 0x1027;
constexpr std::uint16_t attr_mac_address = 0x1020;

// Both limits count bytes and serve writing and reading alike, so a credential accepted by
// make_wifi also passes the length checks in decode_wifi.
constexpr std::size_t max_ssid = 32;         // 802.11 SSID octets
constexpr std::size_t max_network_key = 64;  // a WPA passphrase is 8..63 characters, a raw key 64 hex digits

// The value is a view into the parsed input and owns nothing, so that input must outlive the
// Attribute.
struct Attribute {
  std::uint16_t id;
  ByteView value;
  std::size_t offset;  // of the attribute's ID, in the parsed input
};

// Calls f for each attribute of `bytes`, refusing one that runs past the end.
template <typename F>
void for_each_attribute(ByteView bytes, std::size_t base, const char *container, F f) {
  // Headers are checked as the walk reaches them, so f may already have run for earlier attributes
  // when a later one throws. Empty input calls f zero times.
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4)
      throw Error(ErrorKind::malformed, std::string(container) + " attribute header", base + pos,
                  "needs 4 bytes, " + std::to_string(bytes.size() - pos) + " left");
    const auto id = static_cast<std::uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
    const std::size_t length = std::size_t{bytes[pos + 2]} << 8 | bytes[pos + 3];
    // Subtracting from the size cannot wrap here: pos is below the size and the check above
    // guarantees the 4 header bytes. With 10 bytes, pos 0 and a claimed length of 7, 10 - 0 - 4 =
    // 6 is less than 7, so it is refused.
    if (bytes.size() - pos - 4 < length)
      throw Error(ErrorKind::malformed, std::string(container) + " attribute length", base + pos + 2,
                  "claims " + std::to_string(length) + " bytes, " + std::to_string(bytes.size() - pos - 4) + " left");
    f(Attribute{id, bytes.subspan(pos + 4, length), base + pos});
    pos += 4 + length;
  }
}

// Errors point at offset + 2, the length field, because the length is what is wrong.
std::uint16_t u16_value(const Attribute &a, const char *field) {
  if (a.value.size() != 2)
    throw Error(ErrorKind::malformed, field, a.offset + 2, "length " + std::to_string(a.value.size()) + ", expected 2");
  return static_cast<std::uint16_t>(a.value[0] << 8 | a.value[1]);
}

std::string utf8_value(const Attribute &a, const char *field, std::size_t max) {
  if (a.value.size() > max)
    throw Error(ErrorKind::malformed, field, a.offset + 2,
                "length " + std::to_string(a.value.size()) + ", at most " + std::to_string(max));
  const std::size_t bad = text::invalid_utf8_at(a.value);
  // The value starts 4 bytes after the ID, so this names the exact offending byte: an attribute at
  // 29 with bad = 3 reports 36.
  if (bad != text::npos) throw Error(ErrorKind::malformed, field, a.offset + 4 + bad, "not valid UTF-8");
  return {a.value.begin(), a.value.end()};
}

// The length field keeps only 16 bits of the size, so value must not exceed 65535 bytes;
// make_wifi's limits on SSID and key keep its values far below that. An SSID of "ab" is written as
// 10 45 00 02 61 62.
void put_attribute(Bytes &out, std::uint16_t id, ByteView value) {
  out.push_back(static_cast<std::uint8_t>(id >> 8));
  out.push_back(static_cast<std::uint8_t>(id));
  out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

void put_u16(Bytes &out, std::uint16_t id, std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  put_attribute(out, id, b);
}

// The view borrows the string's buffer, so the string must stay alive and unchanged while the view
// is used.
ByteView bytes_of(const std::string &s) { return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()}; }

}  // namespace

std::string wifi_auth_name(std::uint16_t auth) {
  switch (auth) {
    case wifi_auth::open: return "open";
    case wifi_auth::wpa_personal: return "wpa-personal";
    case wifi_auth::shared: return "shared";
    case wifi_auth::wpa_enterprise: return "wpa-enterprise";
    case wifi_auth::wpa2_enterprise: return "wpa2-enterprise";
    case wifi_auth::wpa2_personal: return "wpa2-personal";
    case wifi_auth::wpa_wpa2_personal: return "wpa/wpa2-personal";
  }
  // A 16-bit value prints as 6 characters plus the terminating NUL, which fits in 8 bytes.
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", auth);
  return buf;
}

std::string wifi_encryption_name(std::uint16_t encryption) {
  switch (encryption) {
    case wifi_encryption::none: return "none";
    case wifi_encryption::wep: return "wep";
    case wifi_encryption::tkip: return "tkip";
    case wifi_encryption::aes: return "aes";
    case wifi_encryption::aes_tkip: return "aes/tkip";
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", encryption);
  return buf;
}

// Matching is exact and case-sensitive. It takes each named result of wifi_auth_name plus three
// short forms, but not that function's hexadecimal fallback.
std::optional<std::uint16_t> wifi_auth_from_name(std::string_view name) {
  if (name == "open") return wifi_auth::open;
  if (name == "wpa" || name == "wpa-personal") return wifi_auth::wpa_personal;
  if (name == "wpa2" || name == "wpa2-personal") return wifi_auth::wpa2_personal;
  if (name == "wpa/wpa2" || name == "wpa/wpa2-personal") return wifi_auth::wpa_wpa2_personal;
  if (name == "shared") return wifi_auth::shared;
  if (name == "wpa-enterprise") return wifi_auth::wpa_enterprise;
  if (name == "wpa2-enterprise") return wifi_auth::wpa2_enterprise;
  return std::nullopt;
}

// Any value not tested here, an unrecognised one included, gets aes. make_wifi does not apply this
// default; it writes the encryption it is given.
std::uint16_t wifi_default_encryption(std::uint16_t auth) {
  if (auth == wifi_auth::open) return wifi_encryption::none;
  if (auth == wifi_auth::wpa_personal) return wifi_encryption::tkip;
  return wifi_encryption::aes;
}

// The credential as phones write it (the layout of the worked example): one
// Credential attribute holding network index, SSID, authentication and
// encryption type, network key and MAC address.  No Version attribute is
// added outside it; some phones are said to want one, which no source here
// confirms, so the record stays what the example shows.
Record make_wifi(const WifiCredential &c) {
  // Bad arguments from the caller raise std::invalid_argument, while decode_wifi reports bad tag
  // data as Error. An empty key is accepted and written as a zero-length attribute.
  if (c.ssid.empty() || c.ssid.size() > max_ssid) throw std::invalid_argument("an SSID is 1 to 32 bytes");
  if (c.key.size() > max_network_key) throw std::invalid_argument("a network key is at most 64 bytes");
  if (text::invalid_utf8_at(bytes_of(c.ssid)) != text::npos || text::invalid_utf8_at(bytes_of(c.key)) != text::npos)
    throw std::invalid_argument("SSID and key are UTF-8 text");
  // The inner attributes are built first because the Credential header in front of them needs
  // their total length.
  Bytes inner;
  const std::uint8_t index[1] = {c.network_index};
  put_attribute(inner, attr_network_index, index);
  put_attribute(inner, attr_ssid, bytes_of(c.ssid));
  put_u16(inner, attr_auth_type, c.auth);
  put_u16(inner, attr_encryption_type, c.encryption);
  put_attribute(inner, attr_network_key, bytes_of(c.key));
  put_attribute(inner, attr_mac_address, c.mac);
  Bytes payload;
  put_attribute(payload, attr_credential, inner);
  const std::string type(wifi_mime_type);
  return make_mime(type, payload);
}

WifiCredential decode_wifi(const Record &record) {
  if (!record.is(Tnf::media, wifi_mime_type)) throw std::invalid_argument("not a Wi-Fi record");
  std::optional<Attribute> credential;
  // Only the first credential is read; a second one (a tag may list several
  // networks) is not shown.
  for_each_attribute(record.payload, record.payload_offset, "Wi-Fi", [&](const Attribute &a) {
    // Keeping a copy is sound because its view points into record.payload, which outlives this
    // call. The walk still continues to the end, so a damaged attribute after the credential is
    // refused too.
    if (a.id == attr_credential && !credential) credential = a;
  });
  if (!credential)
    throw Error(ErrorKind::malformed, "Wi-Fi credential", record.payload_offset,
                "no Credential attribute (100Eh) in the payload");
  WifiCredential c;
  // These zeros remain when the attribute is absent; the SSID is the one attribute that must be
  // present.
  c.auth = 0;
  c.encryption = 0;
  bool have_ssid = false;
  // Adding 4 steps over the Credential header, so errors inside it still carry offsets in the
  // record's own numbering. With a payload at 20 that opens with the credential, the inner walk
  // starts at 24.
  for_each_attribute(credential->value, credential->offset + 4, "Wi-Fi credential", [&](const Attribute &a) {
    switch (a.id) {
      case attr_ssid:
        // A repeated attribute overwrites the earlier value, so the last one counts, unlike
        // credentials, where the first does.
        c.ssid = utf8_value(a, "Wi-Fi SSID", max_ssid);
        // The flag records presence, not content: a zero-length SSID attribute also sets it.
        have_ssid = true;
        break;
      case attr_auth_type: c.auth = u16_value(a, "Wi-Fi authentication type"); break;
      case attr_encryption_type: c.encryption = u16_value(a, "Wi-Fi encryption type"); break;
      case attr_network_key: c.key = utf8_value(a, "Wi-Fi network key", max_network_key); break;
      case attr_network_index:
        if (a.value.size() != 1)
          throw Error(ErrorKind::malformed, "Wi-Fi network index", a.offset + 2,
                      "length " + std::to_string(a.value.size()) + ", expected 1");
        c.network_index = a.value[0];
        break;
      case attr_mac_address:
        // This check must precede the copy, which would otherwise write past the fixed-size mac or
        // leave part of it unset.
        if (a.value.size() != c.mac.size())
          throw Error(ErrorKind::malformed, "Wi-Fi MAC address", a.offset + 2,
                      "length " + std::to_string(a.value.size()) + ", expected 6");
        std::copy(a.value.begin(), a.value.end(), c.mac.begin());
        break;
      default: break;  // other attributes (vendor extensions, ...) do not change the credential
    }
  });
  if (!have_ssid)
    throw Error(ErrorKind::malformed, "Wi-Fi SSID", credential->offset, "the credential has no SSID (1045h)");
  return c;
}

}  // namespace ndef
