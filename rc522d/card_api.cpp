/*
 * Turns the JSON parameters of card methods into cardops calls and their results into answers.
 * make_card_operations() supplies the method list and a start function, which checks method,
 * reader, write permission, UID and keys in the caller's thread and throws ApiError at the first
 * problem. What passes goes to the CardRunner as a job with its own copies of the input. The job
 * identifies the card, compares the UID if one was asked for, and lets run() parse the remaining
 * parameters and do the operation. An OpError becomes an "error" answer inside the job, while an
 * ApiError leaves it.
 */
#include "card_api.h"

#include <algorithm>
#include <set>

#include "hex.h"
#include "ndef.h"
#include "ndef_json.h"
#include "ndef_ops.h"
#include "ops.h"
#include "picc.h"

namespace rc522d {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The methods and whether they write to the card.
struct Method {
  const char *name;
  bool writes;
};
// A method marked true is refused unless allow_write is set, so one that changes the card must be
// marked here. hello lists these names, and each needs its branch in run() as well.
constexpr Method methods[] = {
    {"card.info", false}, {"card.read", false}, {"card.write", true}, {"card.dump", false},
    {"value.get", false}, {"value.set", true},  {"value.inc", true},  {"value.dec", true},
    {"value.copy", true}, {"ndef.read", false}, {"ndef.write", true},
};

// As [[noreturn]], it lets callers use a value right after the check, with no else branch.
[[noreturn]] void bad(const std::string &what) { throw ApiError("invalid-params", what); }

// ---- parameters, named as rc522-card's options and arguments ----
std::optional<std::string> text(const json &p, const char *key) {
  auto it = p.find(key);
  // An explicit null counts as absent, here as in number() and flag().
  if (it == p.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) bad(std::string(key) + ": expected a string");
  return it->get<std::string>();
}
std::optional<unsigned> number(const json &p, const char *key, unsigned max) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return std::nullopt;
  // Compared as 64 bits before narrowing, so 4294967296 is refused rather than cut to 0. Negative
  // numbers and fractions, 1.0 included, are not unsigned and fail too.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max)
    bad(std::string(key) + ": expected a whole number from 0 to " + std::to_string(max));
  return static_cast<unsigned>(it->get<std::uint64_t>());
}
unsigned required(const json &p, const char *key, unsigned max) {
  auto v = number(p, key, max);
  if (!v) bad(std::string(key) + ": missing");
  return *v;
}
bool flag(const json &p, const char *key) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return false;
  if (!it->is_boolean()) bad(std::string(key) + ": expected true or false");
  return it->get<bool>();
}
// `bytes` is a length in bytes while the message speaks of digits: 4 asks for 8 digits. Without it
// the length is not checked here.
std::vector<std::uint8_t> hex_param(const std::string &key, const std::string &t,
                                    std::optional<std::size_t> bytes = {}) {
  auto b = cardops::parse_hex(t);
  if (!b || (bytes && b->size() != *bytes))
    bad(key + ": expected " + (bytes ? std::to_string(*bytes * 2) + " " : std::string()) + "hexadecimal digits");
  return *b;
}

// key_a, key_b (12 hexadecimal digits) or keys (a list of them); without
// them the well-known defaults, as rc522-card does.  password: Type 2 PWD_AUTH.
cardops::Access access_of(const json &p) {
  cardops::Access a;
  auto ka = text(p, "key_a"), kb = text(p, "key_b");
  auto keys = p.find("keys");
  // Each form present adds 1, and a null "keys" adds nothing. With 0, a.keys stays as Access
  // constructs it.
  int given = ka.has_value() + kb.has_value() + (keys != p.end() && !keys->is_null());
  if (given > 1) bad("give one of key_a, key_b and keys");
  auto key = [](const std::string &name, const std::string &t) {
    auto k = cardops::parse_key(t);
    if (!k) bad(name + ": expected 12 hexadecimal digits");
    return *k;
  };
  if (ka) a.keys = cardops::KeyPlan::key_a(key("key_a", *ka));
  if (kb) a.keys = cardops::KeyPlan::key_b(key("key_b", *kb));
  if (keys != p.end() && !keys->is_null()) {
    if (!keys->is_array() || keys->empty()) bad("keys: expected a list of keys (12 hexadecimal digits each)");
    std::vector<std::pair<cardops::Key, unsigned>> list;
    for (std::size_t i = 0; i < keys->size(); ++i) {
      if (!(*keys)[i].is_string()) bad("keys[" + std::to_string(i) + "]: expected 12 hexadecimal digits");
      // Error texts count from 0, as JSON indexes do, while the number stored with a key counts
      // from 1: the first entry is keys[0] in an error and 1 in the list.
      list.emplace_back(key("keys[" + std::to_string(i) + "]", (*keys)[i].get<std::string>()),
                        static_cast<unsigned>(i + 1));
    }
    a.keys = cardops::KeyPlan::list(list, "keys");
  }
  if (auto pw = text(p, "password")) {
    auto b = hex_param("password", *pw, 4);
    a.password = cardops::Password{b[0], b[1], b[2], b[3]};
  }
  return a;
}

// ndef.write's message, from rc522-card ndef write's options under their
// names: uri, text (+ lang), mime + payload (hexadecimal, in place of
// --file's content), wifi + key (+ auth), message (a raw NDEF message in
// hexadecimal, in place of --file F.ndef) or records (the JSON form that
// ndef.read answers); exactly one of them.  Checked before the operation
// starts, so a bad message is answered without touching the card.
ndef::Message ndef_records(const json &p) {
  auto uri = text(p, "uri"), txt = text(p, "text"), lang = text(p, "lang"), mime = text(p, "mime");
  auto payload = text(p, "payload"), wifi = text(p, "wifi"), key = text(p, "key"), auth = text(p, "auth");
  auto message = text(p, "message");
  auto records = p.find("records");
  const bool has_records = records != p.end() && !records->is_null();
  // 0 means that no message was given, 2 or more that the choice is ambiguous. payload, key, auth
  // and lang are not counted, as they only go with another parameter; the checks below tie each to
  // its own.
  const int kinds =
      uri.has_value() + txt.has_value() + mime.has_value() + wifi.has_value() + message.has_value() + has_records;
  if (kinds != 1) bad("give one of uri, text, mime (with payload), wifi (with key), message, records");
  if (payload && !mime) bad("payload: goes with mime");
  if ((key || auth) && !wifi) bad(std::string(key ? "key" : "auth") + ": goes with wifi");
  if (lang && !txt) bad("lang: goes with text");
  // bad() throws ApiError, a runtime_error, which passes the invalid_argument handler unchanged.
  // The handlers give the library's own complaints the same "invalid-params" code.
  try {
    if (uri) return {ndef::make_uri(*uri)};
    if (txt) return {ndef::make_text(*txt, lang.value_or("en"))};
    if (mime) {
      if (!payload) bad("payload: missing (the media-type record's payload in hexadecimal)");
      return {ndef::make_mime(*mime, hex_param("payload", *payload))};
    }
    if (wifi) {
      const auto a = ndef::wifi_auth_from_name(auth.value_or("wpa2"));
      if (!a) bad("auth: expected \"open\", \"wpa\", \"wpa2\" or \"wpa/wpa2\"");
      // auth defaults to "wpa2", so wifi alone is refused for its missing key. Only an open
      // network may leave the key out, which then becomes an empty string.
      if (*a != ndef::wifi_auth::open && !key) bad("key: missing (the network's key)");
      ndef::WifiCredential c;
      c.ssid = *wifi;
      c.key = key.value_or("");
      c.auth = *a;
      c.encryption = ndef::wifi_default_encryption(*a);
      return {ndef::make_wifi(c)};
    }
    if (message) return ndef::parse_message(hex_param("message", *message));
    // The list was taken out of the request, so it is wrapped under "records" again, without the
    // request's other parameters.
    return ndef::message_from_json(json{{"records", *records}});
  } catch (const std::invalid_argument &e) {
    bad(e.what());
  } catch (const ndef::Error &e) {
    bad(std::string("message: ") + e.what());
  }
}

// An absent card and one that left share a code; the job also sends fault_name() as "kind". The
// switch has no default, so a compiler can warn of a new Fault, which would be answered as
// "card-error".
const char *code_of(cardops::Fault f) {
  switch (f) {
    case cardops::Fault::no_card:
    case cardops::Fault::card_gone: return "no-card";
    case cardops::Fault::auth: return "auth-failed";
    case cardops::Fault::refused: return "refused";
    case cardops::Fault::unsupported: return "unsupported";
    case cardops::Fault::card: break;
  }
  return "card-error";
}

// These fields stay side by side at the top level; ApiServer::reply() copies them in this order
// after the id.
ojson answer_of(const cardops::Result &r) {
  ojson a;
  a["result"] = r.json();
  a["text"] = r.text();
  a["notes"] = r.notes;
  return a;
}

// One operation on the card that identify() found.
ojson run(const std::string &m, const json &p, cardops::Link &link, const cardops::Target &t) {
  // Parsed before the branches, so a malformed key is refused even for methods that do not pass
  // access on, such as card.info.
  cardops::Access access = access_of(p);
  if (m == "card.info") return answer_of(cardops::info(link, t, flag(p, "probe_magic")));
  if (m == "card.read") {
    unsigned addr = required(p, "address", 255);
    // Defaults to 1; a limit of 256 is enough to cover the addresses 0 to 255 in one request.
    unsigned count = number(p, "count", 256).value_or(1);
    return answer_of(cardops::read(link, t, addr, count, access));
  }
  if (m == "card.write") {
    unsigned addr = required(p, "address", 255);
    auto data = text(p, "data");
    if (!data) bad("data: missing (32 hexadecimal digits for a block, 8 for a page)");
    return answer_of(cardops::write(link, t, addr, hex_param("data", *data), access, flag(p, "force")));
  }
  if (m == "card.dump") {
    // Checked before dump(), so a misspelt format does not cost a read of the whole card.
    auto format = cardops::parse_format(text(p, "format").value_or("json"));
    if (!format) bad("format: expected \"raw\", \"eml\" or \"json\"");
    auto r = cardops::dump(link, t, access);
    ojson a = answer_of(r);
    // The image as rc522-card writes it to its file (raw as hexadecimal).
    std::string image = cardops::render(r.image, *format);
    // A raw image can hold any byte, which a JSON string in UTF-8 cannot, so it is sent as two
    // digits per byte. The other formats go out as rendered.
    if (*format == cardops::DumpFormat::raw)
      image = cardops::hex(std::vector<std::uint8_t>(image.begin(), image.end()));
    a["image"] = image;
    return a;
  }
  static const std::pair<const char *, cardops::ValueOp> value_ops[] = {{"value.get", cardops::ValueOp::get},
                                                                        {"value.set", cardops::ValueOp::set},
                                                                        {"value.inc", cardops::ValueOp::inc},
                                                                        {"value.dec", cardops::ValueOp::dec},
                                                                        {"value.copy", cardops::ValueOp::copy}};
  // All five take "block"; set, inc and dec also need "n", and copy needs "to". For get and copy,
  // n stays 0 and an "n" in the request is not looked at.
  for (const auto &[name, op] : value_ops) {
    if (m != name) continue;
    unsigned block = required(p, "block", 255);
    std::int32_t n = 0;
    if (op != cardops::ValueOp::get && op != cardops::ValueOp::copy) {
      auto it = p.find("n");
      if (it == p.end() || !it->is_number_integer()) bad("n: expected a whole number");
      n = it->get<std::int32_t>();
    }
    std::optional<unsigned> to;
    if (op == cardops::ValueOp::copy) to = required(p, "to", 255);
    return answer_of(cardops::value(link, t, op, block, n, to, access));
  }
  if (m == "ndef.read") {
    auto r = cardops::ndef_read(link, t);
    ojson a = answer_of(r);
    // The message's bytes, as rc522-card ndef read -o writes them to FILE.ndef.
    a["raw"] = r.message ? json(cardops::hex(r.raw)) : json(nullptr);
    return a;
  }
  if (m == "ndef.write")
    return answer_of(cardops::ndef_write(link, t, ndef_records(p),
                                         flag(p, "add") ? cardops::NdefWrite::add : cardops::NdefWrite::replace));
  // Reached when a name stands in the methods table but has no branch above.
  throw ApiError("unknown-method", "no method \"" + m + "\"");
}

// Separators are dropped first, so 04:11:22:33, 04-11-22-33 and 04112233 name the same card. The
// accepted lengths are the three UID sizes of ISO/IEC 14443-3.
std::vector<std::uint8_t> uid_bytes(const std::string &t) {
  std::string digits;
  for (char c : t)
    if (c != ':' && c != '-') digits += c;
  auto b = cardops::parse_hex(digits);
  if (!b || (b->size() != 4 && b->size() != 7 && b->size() != 10)) bad("uid: expected 4, 7 or 10 bytes in hexadecimal");
  return *b;
}

}  // namespace

// current and config are called anew for each request, so what they return after a reload is used
// without building new operations. runner is captured by reference and must outlive the returned
// object.
CardOperations make_card_operations(std::function<const std::vector<std::unique_ptr<Reader>> &()> current,
                                    CardRunner &runner, std::function<const ApiConfig &()> config) {
  CardOperations ops;
  for (const auto &m : methods) ops.methods.emplace_back(m.name);
  ops.start = [current, &runner, config](const std::string &method, const json &params, bool allow_write,
                                         PendingReply reply) {
    const auto &readers = current();
    const Method *m = nullptr;
    for (const auto &x : methods)
      if (method == x.name) m = &x;
    if (!m) throw ApiError("unknown-method", "no method \"" + method + "\"");
    // The reader: named, or the only one.
    auto name = text(params, "reader");
    Reader *reader = nullptr;
    // The name may be left out only when there is exactly one reader; with none or several the
    // request is answered as missing it.
    if (!name && readers.size() == 1) reader = readers.front().get();
    for (const auto &r : readers)
      if (name && r->name() == *name) reader = r.get();
    if (!reader) {
      if (!name)
        throw ApiError("invalid-params",
                       "reader: missing (the service has " + std::to_string(readers.size()) + " readers)");
      throw ApiError("unknown-reader", "no reader \"" + *name + "\"");
    }
    // Comes before the lost check, so a forbidden write gets the same answer whether or not the
    // reader is up.
    if (m->writes && !allow_write)
      throw ApiError("write-refused",
                     method +
                         " writes to the card, and this service refuses writes: set allow_write = true "
                         "in [api] of its configuration to allow them");
    if (reader->lost())
      throw ApiError("reader-lost", reader->name() + ": the reader does not answer: " + reader->lost_why());
    std::optional<std::vector<std::uint8_t>> want;
    if (auto u = text(params, "uid")) want = uid_bytes(*u);
    access_of(params);  // a bad key is answered now, not on the reader's thread
    // The message is built only to have it checked and is then thrown away; run() builds it again
    // from the same parameters.
    if (method == "ndef.write") ndef_records(params);
    std::string rname = reader->name();
    // The job can outlast this request, so it captures copies, and the reader's name rather than
    // the pointer found above.
    runner.start(rname, reader->port(), config().timeout, std::move(reply),
                 [method, params, want, rname](ReaderPort &port, const std::atomic<bool> &abort) {
                   ojson answer;
                   port.with_chip(
                       [&](picc::Pcd &pcd) {
                         cardops::Link link(pcd);
                         try {
                           auto target = cardops::identify(link);
                           if (!target) throw ApiError("no-card", rname + ": no card in the field");
                           std::vector<std::uint8_t> uid(target->card.uid, target->card.uid + target->card.uid_size);
                           // Compared before run(), so an operation meant for one card is not done
                           // on another that was laid down in its place. Without "uid", whichever
                           // card is found is used.
                           if (want && uid != *want) {
                             link.halt();
                             throw ApiError("other-card", rname + ": the card in the field is " + cardops::hex(uid) +
                                                              ", not " + cardops::hex(*want));
                           }
                           answer = run(method, params, link, *target);
                           link.halt();  // as a poll leaves it; the next WUPA wakes it
                         } catch (const cardops::OpError &e) {
                           // The throw has skipped the halt() above, so the link's crypto is ended
                           // here.
                           link.crypto_off();
                           ojson err = {{"code", code_of(e.fault())},
                                        {"message", e.what()},
                                        {"kind", cardops::fault_name(e.fault())}};
                           if (!e.todo().empty()) err["todo"] = e.todo();
                           // "error" is the key by which ApiServer::reply() counts a failure.
                           answer = {{"error", err}};
                         }
                       },
                       abort);
                   return answer;
                 });
  };
  return ops;
}

}  // namespace rc522d
