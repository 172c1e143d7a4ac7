/*
 * Converts NDEF records and messages to JSON and back. Known record types appear as decoded fields
 * such as a URI, a text or Wi-Fi credentials, and other non-empty ones as a hex payload. On the
 * way back the same field names decide which record is built, and a Smart Poster's further records
 * go through the same function again. A message is an object with a "records" array; reading one
 * ends with a trial encoding, so what message_from_json returns can also be written.
 */
#include "ndef_json.h"

#include <string>

namespace ndef {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json to_json(const Record &r) {
  ordered_json j;
  j["tnf"] = static_cast<int>(r.tnf);
  j["type"] = r.type_string();  // printable ASCII: parse_message checks it
  // Absent optional fields are left out rather than written as null, which matches the reader: it
  // treats a missing key as absent but refuses null for a string.
  if (!r.id.empty()) j["id"] = std::string(r.id.begin(), r.id.end());
  if (r.is(Tnf::well_known, "U")) {
    j["uri"] = decode_uri(r);
  } else if (r.is(Tnf::well_known, "T")) {
    const Text t = decode_text(r);
    j["lang"] = t.lang;
    j["text"] = t.text;
  } else if (r.is(Tnf::well_known, "Sp")) {
    const SmartPoster sp = decode_smart_poster(r);
    j["uri"] = sp.uri;
    ordered_json titles = ordered_json::array();
    // nlohmann turns a braced list of pairs that start with strings into an object, so each title
    // becomes {"lang": ..., "text": ...}.
    for (const Text &t : sp.titles) titles.push_back({{"lang", t.lang}, {"text", t.text}});
    j["titles"] = titles;
    if (sp.action) j["action"] = std::string(name(*sp.action));
    if (sp.size) j["size"] = *sp.size;
    if (sp.mime_type) j["mime"] = *sp.mime_type;
    if (!sp.other.empty()) {
      ordered_json other = ordered_json::array();
      for (const Record &o : sp.other) other.push_back(to_json(o));
      j["other"] = std::move(other);
    }
  } else if (r.is(Tnf::media, wifi_mime_type)) {
    const WifiCredential w = decode_wifi(r);
    j["ssid"] = w.ssid;
    j["auth"] = wifi_auth_name(w.auth);
    j["encryption"] = wifi_encryption_name(w.encryption);
    j["key"] = w.key;
  } else if (r.is(Tnf::external, android_app_type)) {
    // An empty record ends up with no payload field at all, while types not decoded above keep
    // their bytes as hex.
    j["package"] = decode_android_app(r);
  } else if (r.tnf != Tnf::empty) {
    j["payload"] = to_hex(r.payload);
  }
  return j;
}

ordered_json to_json(const Message &message) {
  ordered_json records = ordered_json::array();
  for (const Record &r : message) records.push_back(to_json(r));
  ordered_json j;
  j["records"] = std::move(records);
  return j;
}

namespace {

// A missing key and a value of another type give the same error. find returns end() on a
// non-object too, so a title that is a plain number is refused here. Callers test contains first
// for optional fields.
std::string get_string(const json &j, const char *key, const std::string &where) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throw std::invalid_argument(where + ": \"" + key + "\" must be a string");
  return it->get<std::string>();
}

}  // namespace

// The branch is chosen by TNF, type and the presence of the decoded field. A "U" record with "uri"
// is built by make_uri and any "payload" is ignored; without "uri" it takes its bytes from
// "payload", and with neither the payload stays empty.
Record record_from_json(const json &j) {
  const std::string where = "record";
  if (!j.is_object()) throw std::invalid_argument("a record is a JSON object");
  const auto tnf_it = j.find("tnf");
  // The tests run left to right, so the iterator is dereferenced only once it is known to point at
  // an integer.
  if (tnf_it == j.end() || !tnf_it->is_number_integer() || *tnf_it < 0 || *tnf_it > 7)
    throw std::invalid_argument(where + ": \"tnf\" must be a number 0..7");
  const auto tnf = static_cast<Tnf>(tnf_it->get<int>());
  const std::string type = j.contains("type") ? get_string(j, "type", where) : std::string();
  Record r;
  r.tnf = tnf;
  r.type.assign(type.begin(), type.end());
  if (tnf == Tnf::well_known && type == "U" && j.contains("uri")) {
    r = make_uri(get_string(j, "uri", where));
  } else if (tnf == Tnf::well_known && type == "T" && j.contains("text")) {
    r = make_text(get_string(j, "text", where), j.contains("lang") ? get_string(j, "lang", where) : "en");
  } else if (tnf == Tnf::well_known && type == "Sp" && j.contains("uri")) {
    SmartPoster sp;
    sp.uri = get_string(j, "uri", where);
    // operator[] on a const json requires the key to exist, so contains has to come first here and
    // in the blocks below.
    if (j.contains("titles")) {
      if (!j["titles"].is_array()) throw std::invalid_argument(where + ": \"titles\" must be an array");
      for (const json &t : j["titles"])
        sp.titles.push_back(
            Text{t.contains("lang") ? get_string(t, "lang", where) : "en", get_string(t, "text", where)});
    }
    if (j.contains("action")) {
      const std::string a = get_string(j, "action", where);
      if (a == "open") sp.action = Action::open;
      else if (a == "save") sp.action = Action::save;
      else if (a == "edit") sp.action = Action::edit;
      else throw std::invalid_argument(where + ": \"action\" is open, save or edit");
    }
    if (j.contains("size")) {
      // A parsed -1 or 1.5 is not an unsigned number and is refused. The range is checked in 64
      // bits before narrowing, since 4294967296 would otherwise become 0.
      if (!j["size"].is_number_unsigned() || j["size"].get<std::uint64_t>() > 0xFFFFFFFFu)
        throw std::invalid_argument(where + ": \"size\" must be a number 0..4294967295");
      sp.size = j["size"].get<std::uint32_t>();
    }
    if (j.contains("mime")) sp.mime_type = get_string(j, "mime", where);
    if (j.contains("other")) {
      if (!j["other"].is_array()) throw std::invalid_argument(where + ": \"other\" must be an array");
      for (const json &o : j["other"]) {
        // Checked before descending, so JSON nesting cannot recurse here.
        if (o.is_object() && o.value("tnf", -1) == 1 && (o.value("type", "") == "Sp" || o.value("type", "") == "U"))
          throw std::invalid_argument(where + ": a Smart Poster holds one URI record and no Smart Poster");
        sp.other.push_back(record_from_json(o));
      }
    }
    r = make_smart_poster(sp);
  } else if (tnf == Tnf::media && type == wifi_mime_type && j.contains("ssid")) {
    WifiCredential c;
    c.ssid = get_string(j, "ssid", where);
    c.key = j.contains("key") ? get_string(j, "key", where) : "";
    const std::string auth = j.contains("auth") ? get_string(j, "auth", where) : "wpa2-personal";
    const auto a = wifi_auth_from_name(auth);
    if (!a) throw std::invalid_argument(where + ": unknown \"auth\" " + auth);
    c.auth = *a;
    // The default follows the authentication just read, so "auth" must be settled first; an
    // explicit "encryption" then replaces it.
    c.encryption = wifi_default_encryption(c.auth);
    if (j.contains("encryption")) {
      const std::string e = get_string(j, "encryption", where);
      bool found = false;
      // Looks the name up by comparing it with the name of each listed value, so the spelling
      // accepted here is the one to_json writes.
      for (std::uint16_t v : {wifi_encryption::none, wifi_encryption::wep, wifi_encryption::tkip, wifi_encryption::aes,
                              wifi_encryption::aes_tkip}) {
        if (wifi_encryption_name(v) == e) {
          c.encryption = v;
          found = true;
        }
      }
      if (!found) throw std::invalid_argument(where + ": unknown \"encryption\" " + e);
    }
    r = make_wifi(c);
  } else if (tnf == Tnf::external && type == android_app_type && j.contains("package")) {
    r = make_android_app(get_string(j, "package", where));
  } else if (j.contains("payload")) {
    r.payload = parse_hex(get_string(j, "payload", where));
  }
  // The id is set last because the make_ functions replace the whole record, and an id stored
  // earlier would be lost.
  if (j.contains("id")) {
    const std::string id = get_string(j, "id", where);
    r.id.assign(id.begin(), id.end());
  }
  return r;
}

Message message_from_json(const json &j) {
  if (!j.is_object() || !j.contains("records") || !j["records"].is_array())
    throw std::invalid_argument("a message is {\"records\":[...]}");
  Message m;
  std::size_t i = 0;
  for (const json &r : j["records"]) {
    // Counts from 1 for the error text: a bad TNF in the second entry reads "record 2: record:
    // "tnf" must be a number 0..7".
    ++i;
    try {
      m.push_back(record_from_json(r));
    } catch (const std::invalid_argument &e) {
      throw std::invalid_argument("record " + std::to_string(i) + ": " + e.what());
    }
  }
  // What cannot be written (TNF 6/7, a type on TNF 0, ...) is refused here
  // rather than when the message goes to a tag.
  (void)encode_message(m);
  return m;
}

// Goes through text because the two JSON types differ. Key order inside objects may change, which
// does not matter as fields are looked up by name; the records keep their order because they sit
// in an array.
Message message_from_json(const ordered_json &j) { return message_from_json(json::parse(j.dump())); }

}  // namespace ndef
