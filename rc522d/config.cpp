// Reading and checking rc522d's TOML configuration and the command-line overrides.
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "rc522d_example_config.h"

namespace rc522d {

// These strings are also the keys of a hooks table: read_hooks looks up each kind by the name
// given here. A name changed or added has to be repeated in the list read_hooks hands to finish(),
// which prints it as help for an unknown key.
std::string_view event_name(EventKind kind) {
  switch (kind) {
    case EventKind::arrived: return "arrived";
    case EventKind::left: return "left";
    case EventKind::reader_lost: return "reader-lost";
    case EventKind::reader_back: return "reader-back";
  }
  return "?";
}

namespace {
// parse_uid_format and uid_format_name both search this table, so a format added here is known in
// both directions. The array size is spelled out and has to grow with it.
constexpr std::array<std::pair<UidFormat, std::string_view>, 6> uid_formats = {{
    {UidFormat::lower, "lower"},
    {UidFormat::upper, "upper"},
    {UidFormat::upper_dash, "upper-dash"},
    {UidFormat::upper_colon, "upper-colon"},
    {UidFormat::decimal, "decimal"},
    {UidFormat::decimal_le, "decimal-le"},
}};
}  // namespace

// Compares the whole name, case included: "upper" is found, "Upper" gives nullopt, which read_mqtt
// turns into an error listing the choices.
std::optional<UidFormat> parse_uid_format(std::string_view name) {
  for (const auto &[format, text] : uid_formats)
    if (text == name) return format;
  return std::nullopt;
}

std::string_view uid_format_name(UidFormat format) {
  for (const auto &[f, text] : uid_formats)
    if (f == format) return text;
  return "?";
}

// The names check_placeholders accepts between braces and lists in its error. Built once, on the
// first call; the views point at string literals, so they stay valid for the whole run.
const std::vector<std::string_view> &hook_placeholders() {
  static const std::vector<std::string_view> names = {
      "uid",  "uid_upper", "uid_dash", "uid_colon", "uid_dec", "uid_dec_le", "uid_size",   "atqa",     "sak",
      "type", "reader",    "device",   "event",     "seq",     "time",       "present_ms", "ndef_uri", "ndef_text"};
  return names;
}

// The reader's own hook replaces the common one for that event; the two are not both returned. A
// reader with only a "left" hook still gets the common "arrived" hook. The pointer goes into the
// reader or this Config, so it is good only while they stay alive and their hooks unchanged. Null
// means that nothing is configured for the event.
const HookCommand *Config::hook_for(const ReaderConfig &reader, EventKind kind) const {
  if (auto it = reader.hooks.on.find(kind); it != reader.hooks.on.end()) return &it->second;
  if (auto it = hooks.on.find(kind); it != hooks.on.end()) return &it->second;
  return nullptr;
}

namespace {

// A configuration of max_readers readers with every key and hook fits in far less.
constexpr off_t max_config_bytes = 1 << 20;

// The receiver gains RFCfgReg can be set to (RxGain 000/010 and 001/011 repeat 18 and 23 dB).
constexpr std::array<unsigned, 6> rx_gains_db = {18, 23, 33, 38, 43, 48};

// Shows a value as it would be written in the file, so a"b comes out as "a\"b" and an empty string
// as a visible pair of quotes.
std::string quote_toml(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Words the "got ..." half of an error. Strings, integers and booleans are shown by value, the
// other types by kind; the last return is what remains of TOML's types, the dates and times.
std::string describe(const toml::node &node) {
  if (auto s = node.as_string()) return quote_toml(s->get());
  if (auto i = node.as_integer()) return std::to_string(i->get());
  if (auto b = node.as_boolean()) return b->get() ? "true" : "false";
  if (node.is_floating_point()) return "a floating-point number";
  if (node.is_array()) return "an array";
  if (node.is_table()) return "a table";
  return "a date or time";
}

// Reads one table, remembering which keys were used; finish() rejects the rest.
class TableReader {
 public:
  // Keeps references to the table and the file name, so both must outlive this object. The path is
  // taken by value because callers build it on the spot.
  TableReader(const toml::table &table, std::string path, const std::string &file)
      : table_(table), path_(std::move(path)), file_(file) {}

  // Builds "file:line: path.key: what", for example "rc522d.toml:12: reader[0].reset_pin.line:
  // expected ...". A null node stands for a key that is not in the file; the line is then the one
  // where the table begins. It does not return, which is why callers go on without a check after
  // it.
  [[noreturn]] void fail_at(const toml::node *node, const std::string &key, const std::string &what) const {
    long at = node ? static_cast<long>(node->source().begin.line) : line();
    std::ostringstream msg;
    msg << file_ << ":" << at << ": " << key_path(key) << ": " << what;
    throw ConfigError(msg.str());
  }
  // For checks made on a final value: when the key is absent and a default failed the check, the
  // lookup gives null and the table's line is reported.
  [[noreturn]] void fail(const std::string &key, const std::string &what) const { fail_at(table_.get(key), key, what); }

  long line() const { return static_cast<long>(table_.source().begin.line); }
  std::string key_path(const std::string &key) const { return path_.empty() ? key : path_ + "." + key; }
  const std::string &path() const { return path_; }
  const std::string &file() const { return file_; }

  // The typed getters below all come through here, so asking for a key is what marks it as known,
  // whether it is there or not. A key that some path through a reading function does not ask for
  // is reported by finish() as unknown.
  const toml::node *node(const std::string &key) {
    used_.insert(key);
    return table_.get(key);
  }
  bool has(const std::string &key) const { return table_.contains(key); }

  // An absent key gives nullopt, so the caller keeps its default; a key of another type is an
  // error and not a silent default. `expected` completes the message.
  std::optional<std::string> string(const std::string &key, const char *expected) {
    const toml::node *n = node(key);
    if (!n) return std::nullopt;
    if (auto s = n->as_string()) {
      // TOML can write a NUL into a string, but system calls such as stat() end a path there. They
      // would then act on a shorter name than the one checked.
      if (s->get().find('\0') != std::string::npos)
        fail_at(n, key, std::string("expected ") + expected + ", got a string with a NUL character (\\u0000) in it");
      return s->get();
    }
    fail_at(n, key, std::string("expected ") + expected + ", got " + describe(*n));
  }

  // Both bounds are inclusive. They also make the callers' narrowing casts lossless: a port has
  // passed 1 to 65535 before it is cast to 16 bits. A floating-point number is refused even when
  // it is whole, such as 5.0.
  std::optional<std::int64_t> integer(const std::string &key, std::int64_t lo, std::int64_t hi, const char *unit) {
    const toml::node *n = node(key);
    if (!n) return std::nullopt;
    auto i = n->as_integer();
    if (!i || i->get() < lo || i->get() > hi) {
      std::ostringstream e;
      e << "expected an integer from " << lo << " to " << hi << (*unit ? " (" : "") << unit << (*unit ? ")" : "")
        << ", got " << describe(*n);
      fail_at(n, key, e.str());
    }
    return i->get();
  }

  std::optional<bool> boolean(const std::string &key) {
    const toml::node *n = node(key);
    if (!n) return std::nullopt;
    if (auto b = n->as_boolean()) return b->get();
    fail_at(n, key, "expected true or false, got " + describe(*n));
  }

  // The pointer leads into the parsed tree and is valid as long as parse_config holds that tree.
  // Null means the key is absent.
  const toml::table *table(const std::string &key) {
    const toml::node *n = node(key);
    if (!n) return nullptr;
    if (auto t = n->as_table()) return t;
    fail_at(n, key, "expected a table, got " + describe(*n));
  }

  // Has to be the last call on a table, after every key was asked for. What is accepted depends on
  // used_ alone; `known` serves the message, so a new key must be added to the caller's list as
  // well or the help omits it.
  void finish(std::initializer_list<std::string_view> known) const {
    for (const auto &[k, v] : table_) {
      std::string key(k.str());
      if (used_.count(key)) continue;
      std::string list;
      for (auto name : known) list += (list.empty() ? "" : ", ") + std::string(name);
      fail_at(&v, key, "unknown key; expected one of: " + list);
    }
  }

 private:
  const toml::table &table_;
  std::string path_;
  const std::string &file_;
  std::set<std::string> used_;
};

// Checks the {placeholders} of one hook argument; "{{" and "}}" are literal braces.
void check_placeholders(const std::string &arg, TableReader &r, const toml::node *where, const std::string &key) {
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] == '{') {
      // A doubled brace is skipped as a pair, which is tested before a placeholder is looked for.
      // In "{{{uid}}}" the first two characters are one literal brace, the third opens the
      // placeholder uid, the next brace closes it, and the last two are a literal brace again.
      if (i + 1 < arg.size() && arg[i + 1] == '{') {
        ++i;
        continue;
      }
      auto end = arg.find('}', i);
      if (end == std::string::npos)
        r.fail_at(where, key, "expected '}' after '{' in " + quote_toml(arg) + " (write {{ for a brace)");
      // The text up to the nearest closing brace, with nothing trimmed: "{}" gives an empty name
      // and "{ uid }" one with spaces, and both are refused as unknown.
      std::string name = arg.substr(i + 1, end - i - 1);
      const auto &names = hook_placeholders();
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        std::string list;
        for (auto n : names) list += (list.empty() ? "{" : ", {") + std::string(n) + "}";
        r.fail_at(where, key, "unknown placeholder {" + name + "} in " + quote_toml(arg) + "; expected one of " + list);
      }
      // Moves to the closing brace, and the loop's step goes past it. Without this the brace would
      // be met again and reported as unexpected.
      i = end;
    } else if (arg[i] == '}') {
      if (i + 1 < arg.size() && arg[i + 1] == '}') {
        ++i;
        continue;
      }
      r.fail_at(where, key, "unexpected '}' in " + quote_toml(arg) + " (write }} for a brace)");
    }
  }
}

// Reads and checks one hook completely while the configuration loads, so a misspelt placeholder is
// an error at once and not at the first event. `path` is the table's full name, such as
// reader[0].hooks.arrived, for the messages.
HookCommand read_hook(const toml::table &t, const std::string &path, const std::string &file) {
  TableReader r(t, path, file);
  HookCommand hook;
  const toml::node *exec = r.node("exec");
  if (!exec)
    r.fail_at(&t, "exec", "missing; expected an array of strings, e.g. exec = [\"/usr/local/bin/door\", \"{uid}\"]");
  auto arr = exec->as_array();
  if (!arr || arr->empty())
    r.fail_at(exec, "exec", "expected a non-empty array of strings (program and arguments), got " + describe(*exec));
  for (const auto &el : *arr) {
    auto s = el.as_string();
    if (!s) r.fail_at(&el, "exec", "expected strings only, got " + describe(el));
    hook.exec.push_back(s->get());
  }
  // The array was found non-empty above, so element 0 exists; the string itself may still be
  // empty, which is tested before its first character.
  if (hook.exec[0].empty() || hook.exec[0][0] != '/')
    r.fail_at(exec, "exec",
              "expected the program as an absolute path (hooks run without a shell or PATH search), got " +
                  quote_toml(hook.exec[0]));
  // The program's path is checked like the arguments, so a literal brace in it has to be doubled
  // too.
  for (const auto &arg : hook.exec) check_placeholders(arg, r, exec, "exec");
  if (auto v = r.integer("timeout_ms", 1, 3600000, "milliseconds")) hook.timeout = Millis(*v);
  r.finish({"exec", "timeout_ms"});
  return hook;
}

// An event without a table gets no entry in the map, and that absence is what lets hook_for fall
// back from a reader's hooks to the common ones. An entry with default values would hide the
// common hook.
HookSet read_hooks(const toml::table &t, const std::string &path, const std::string &file) {
  TableReader r(t, path, file);
  HookSet set;
  for (EventKind kind : all_event_kinds) {
    std::string key(event_name(kind));
    if (const toml::table *h = r.table(key)) set.on[kind] = read_hook(*h, r.key_path(key), file);
  }
  r.finish({"arrived", "left", "reader-lost", "reader-back"});
  return set;
}

}  // namespace

// The ranges are written out so that the answer does not depend on the locale and non-ASCII
// letters are refused. With '/', '+' and '#' excluded, a name is exactly one level of an MQTT
// topic and no wildcard.
bool valid_reader_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

namespace {

// `index` counts the [[reader]] tables from 0 and appears in the messages, so the second table is
// reader[1]. Only the name is required; the other keys have defaults.
ReaderConfig read_reader(const toml::table &t, std::size_t index, const std::string &file) {
  TableReader r(t, "reader[" + std::to_string(index) + "]", file);
  ReaderConfig rc;
  // Kept in the result because check_readers reports lines too, and apply_overrides runs it when
  // the parsed tree is gone.
  rc.line = static_cast<int>(r.line());
  auto name = r.string("name", "a reader name of letters, digits, '_' and '-'");
  if (!name)
    r.fail_at(&t, "name",
              "missing; expected a reader name of letters, digits, '_' and '-' (it names the reader in events and MQTT "
              "topics)");
  if (!valid_reader_name(*name))
    r.fail("name",
           "expected 1 to 64 letters, digits, '_' and '-' (it is part of MQTT topics), got " + quote_toml(*name));
  rc.name = *name;

  auto bus = r.string("bus", "\"spi\", \"i2c\" or \"chardev\"");
  if (!bus) bus = "spi";
  if (auto kind = devbus::parse_kind(*bus)) rc.bus = *kind;
  else r.fail("bus", "expected \"spi\", \"i2c\" or \"chardev\", got " + quote_toml(*bus));

  // The defaults for path, speed and address depend on the bus, so the bus has to be settled
  // before the device and the keys that follow.
  const devbus::BusConfig defaults = devbus::BusConfig::defaults(rc.bus);
  auto device = r.string("device", "an absolute device path");
  rc.device = device.value_or(defaults.path);
  if (rc.device.empty() || rc.device[0] != '/')
    r.fail("device", "expected an absolute device path, got " + quote_toml(rc.device));

  // A setting for another bus is refused instead of ignored. The range is tested first, inside
  // integer(), so an out-of-range speed on an I2C reader is reported for its range. Without the
  // key the bus's default is stored.
  if (auto v = r.integer("spi_speed_hz", 1000, 10000000, "Hz; the chip's SPI runs up to 10 MHz")) {
    if (rc.bus != BusKind::spi) r.fail("spi_speed_hz", "expected only with bus = \"spi\"");
    rc.spi_speed_hz = static_cast<std::uint32_t>(*v);
  } else {
    rc.spi_speed_hz = defaults.speed;
  }
  if (auto v = r.integer("i2c_address", 0x03, 0x77, "7-bit address, e.g. 0x28")) {
    if (rc.bus != BusKind::i2c) r.fail("i2c_address", "expected only with bus = \"i2c\"");
    rc.i2c_address = static_cast<std::uint16_t>(*v);
  } else {
    rc.i2c_address = defaults.address;
  }
  if (auto v = r.integer("poll_interval_ms", 10, 60000, "milliseconds")) rc.poll_interval = Millis(*v);
  if (auto v = r.integer("misses", 1, 100, "polls without the card before it has left"))
    rc.misses = static_cast<unsigned>(*v);
  if (auto v = r.integer("rearm_ms", 0, 3600000, "milliseconds")) rc.rearm = Millis(*v);
  // Read through node() because the allowed values are a list and not a range: 33 passes, 30 does
  // not. The comparison is made in 64 bits, so a negative or huge number cannot wrap round to an
  // allowed one.
  if (const toml::node *n = r.node("rx_gain_db")) {
    auto i = n->as_integer();
    if (!i || std::find(rx_gains_db.begin(), rx_gains_db.end(), i->get()) == rx_gains_db.end())
      r.fail_at(n, "rx_gain_db", "expected one of 18, 23, 33, 38, 43, 48 (dB, RFCfgReg RxGain), got " + describe(*n));
    rc.rx_gain_db = static_cast<unsigned>(i->get());
  }
  if (const toml::table *pin = r.table("reset_pin")) {
    // A nested table needs a TableReader and a finish() of its own: the outer one sees only the
    // key reset_pin and would not notice an unknown key inside.
    TableReader p(*pin, r.key_path("reset_pin"), file);
    ResetPin rp;
    auto chip = p.string("chip", "a GPIO chip name such as \"gpiochip0\"");
    // Neither chip nor line has a default, since a guessed pin could drive something else on the
    // board. The error is placed at the reset_pin table.
    if (!chip || chip->empty()) p.fail_at(pin, "chip", "missing; expected a GPIO chip name such as \"gpiochip0\"");
    rp.chip = *chip;
    auto line = p.integer("line", 0, 1023, "line offset on that chip");
    if (!line) p.fail_at(pin, "line", "missing; expected the line offset of the pin wired to RST");
    rp.line = static_cast<unsigned>(*line);
    if (auto v = p.integer("pulse_ms", 1, 1000, "milliseconds")) rp.pulse = Millis(*v);
    p.finish({"chip", "line", "pulse_ms"});
    rc.reset_pin = rp;
  }
  if (auto v = r.boolean("ndef")) rc.ndef = *v;
  if (const toml::table *h = r.table("hooks")) rc.hooks = read_hooks(*h, r.key_path("hooks"), file);
  r.finish({"name", "bus", "device", "spi_speed_hz", "i2c_address", "poll_interval_ms", "misses", "rearm_ms",
            "rx_gain_db", "reset_pin", "ndef", "hooks"});
  return rc;
}

// Starts from MqttConfig's defaults and overwrites what the file sets. Rules that join two keys
// come after both have been read, and they test the final values, defaults included.
MqttConfig read_mqtt(const toml::table &t, const std::string &file) {
  TableReader r(t, "mqtt", file);
  MqttConfig m;
  if (auto v = r.string("host", "a host name or address")) m.host = *v;
  if (m.host.empty()) r.fail("host", "expected a host name or address, got \"\"");
  if (auto v = r.integer("port", 1, 65535, "TCP port")) m.port = static_cast<std::uint16_t>(*v);
  if (auto v = r.string("client_id", "a client identifier")) m.client_id = *v;
  if (m.client_id.size() > 23 * 4)  // MQTT 3.1.1 promises 23; brokers take more, none takes a page
    r.fail("client_id", "expected at most 92 characters, got " + std::to_string(m.client_id.size()));
  if (auto v = r.string("prefix", "a topic prefix")) m.prefix = *v;
  // '#' and '+' are MQTT's wildcards and may not stand in a topic that is published to. The test
  // for empty comes first because back() needs at least one character.
  if (m.prefix.empty() || m.prefix.find_first_of("#+") != std::string::npos || m.prefix.back() == '/')
    r.fail("prefix", "expected a topic prefix without '#', '+' or a trailing '/', got " + quote_toml(m.prefix));
  if (auto v = r.integer("qos", 0, 2, "MQTT quality of service")) m.qos = static_cast<int>(*v);
  if (auto v = r.string("username", "a user name")) m.username = *v;
  if (auto v = r.string("password_file", "the path of a file holding the password")) m.password_file = *v;
  if (!m.password_file.empty() && m.username.empty()) r.fail("password_file", "expected together with username");
  if (auto v = r.string("tls_ca_file", "a path")) m.tls_ca_file = *v;
  if (auto v = r.string("tls_cert_file", "a path")) m.tls_cert_file = *v;
  if (auto v = r.string("tls_key_file", "a path")) m.tls_key_file = *v;
  // The service runs from / under systemd: a relative path would name another file than the check saw.
  for (auto [key, value] : {std::pair<const char *, const std::string *>{"password_file", &m.password_file},
                            {"tls_ca_file", &m.tls_ca_file},
                            {"tls_cert_file", &m.tls_cert_file},
                            {"tls_key_file", &m.tls_key_file}})
    if (!value->empty() && (*value)[0] != '/') r.fail(key, "expected an absolute path, got " + quote_toml(*value));
  // True when exactly one of the two is set. The error names the one that is missing: with only
  // tls_cert_file given it speaks of tls_key_file, at the line of the [mqtt] table.
  if (m.tls_cert_file.empty() != m.tls_key_file.empty())
    r.fail(m.tls_cert_file.empty() ? "tls_key_file" : "tls_cert_file",
           "expected tls_cert_file and tls_key_file together");
  if (!m.tls_cert_file.empty() && m.tls_ca_file.empty()) r.fail("tls_cert_file", "expected together with tls_ca_file");
  if (auto v = r.integer("keepalive_s", 5, 3600, "seconds")) m.keepalive = std::chrono::seconds(*v);
  if (auto v = r.integer("queue", 1, 1000000, "events kept while the broker is away"))
    m.queue = static_cast<std::size_t>(*v);
  if (auto v = r.string("spool_file", "a path")) m.spool_file = *v;
  if (!m.spool_file.empty() && m.spool_file[0] != '/')
    r.fail("spool_file", "expected an absolute path, got " + quote_toml(m.spool_file));
  if (auto v = r.string("uid_format", "lower, upper, upper-dash, upper-colon, decimal or decimal-le")) {
    auto f = parse_uid_format(*v);
    if (!f)
      r.fail("uid_format",
             "expected \"lower\", \"upper\", \"upper-dash\", \"upper-colon\", \"decimal\" or \"decimal-le\", got " +
                 quote_toml(*v));
    m.uid_format = *f;
  }
  if (auto v = r.integer("reconnect_min_ms", 100, 600000, "milliseconds")) m.reconnect_min = Millis(*v);
  if (auto v = r.integer("reconnect_max_ms", 100, 3600000, "milliseconds")) m.reconnect_max = Millis(*v);
  // Equal values are allowed. As defaults count, a reconnect_min_ms raised above the default
  // maximum is refused until reconnect_max_ms is raised with it.
  if (m.reconnect_max < m.reconnect_min) r.fail("reconnect_max_ms", "expected at least reconnect_min_ms");
  if (const toml::table *ha = r.table("homeassistant")) {
    TableReader h(*ha, "mqtt.homeassistant", file);
    // The presence of the table turns the feature on; enabled = false turns it off while the other
    // key stays in the file.
    m.homeassistant.enabled = h.boolean("enabled").value_or(true);
    if (auto v = h.string("discovery_prefix", "a topic prefix")) m.homeassistant.discovery_prefix = *v;
    const std::string &dp = m.homeassistant.discovery_prefix;
    if (dp.empty() || dp.find_first_of("#+") != std::string::npos || dp.back() == '/')
      h.fail("discovery_prefix", "expected a topic prefix without '#', '+' or a trailing '/', got " + quote_toml(dp));
    h.finish({"enabled", "discovery_prefix"});
  }
  r.finish({"host", "port", "client_id", "prefix", "qos", "username", "password_file", "tls_ca_file", "tls_cert_file",
            "tls_key_file", "keepalive_s", "queue", "spool_file", "uid_format", "reconnect_min_ms", "reconnect_max_ms",
            "homeassistant"});
  return m;
}

// Absent keys keep ApiConfig's defaults, and the socket path is checked after the default is in
// place. The bounds of the sizes keep the casts to size_t free of negative numbers.
ApiConfig read_api(const toml::table &t, const std::string &file) {
  TableReader r(t, "api", file);
  ApiConfig a;
  if (auto v = r.boolean("enabled")) a.enabled = *v;
  if (auto v = r.string("socket", "an absolute path")) a.socket = *v;
  // sun_path holds 108 bytes with the terminating zero.
  if (a.socket.empty() || a.socket[0] != '/' || a.socket.size() > 107)
    r.fail("socket", "expected an absolute path of at most 107 bytes, got " + quote_toml(a.socket));
  if (auto v = r.string("group", "a group name")) a.group = *v;
  if (auto v = r.boolean("allow_write")) a.allow_write = *v;
  if (auto v = r.integer("history", 0, 100000, "events per reader")) a.history = static_cast<std::size_t>(*v);
  if (auto v = r.integer("client_buffer", 4096, 64 * 1024 * 1024, "bytes"))
    a.client_buffer = static_cast<std::size_t>(*v);
  if (auto v = r.integer("max_clients", 1, 10000, "connections")) a.max_clients = static_cast<std::size_t>(*v);
  if (auto v = r.integer("timeout_ms", 100, 600000, "milliseconds")) a.timeout = Millis(*v);
  r.finish({"enabled", "socket", "group", "allow_write", "history", "client_buffer", "max_clients", "timeout_ms"});
  return a;
}

// Unlike [mqtt] and [api], this table cannot be empty: textfile has no default, and its absence is
// reported at the table's line.
MetricsConfig read_metrics(const toml::table &t, const std::string &file) {
  TableReader r(t, "metrics", file);
  MetricsConfig m;
  auto path = r.string("textfile", "an absolute path ending in .prom");
  if (!path)
    r.fail_at(&t, "textfile",
              "missing; expected the path node_exporter's textfile collector reads, e.g. "
              "\"/var/lib/prometheus/node-exporter/rc522d.prom\"");
  if (path->empty() || (*path)[0] != '/' || path->back() == '/')
    r.fail("textfile", "expected an absolute file path, got " + quote_toml(*path));
  m.textfile = *path;
  if (auto v = r.integer("interval_ms", 1000, 3600000, "milliseconds")) m.interval = Millis(*v);
  r.finish({"textfile", "interval_ms"});
  return m;
}

// Readers one file may configure: each is polled on the one main thread.
constexpr std::size_t max_readers = 64;

// The device as the kernel would find it: symbolic links and "//" or "/./"
// resolved, so two spellings of one node count as one device.
std::string device_identity(const std::string &device) {
  // The error_code form does not throw for a file system error. A path that does not exist yet is
  // resolved as far as it goes, so a reader that is not plugged in can still be compared. On an
  // error the path is only tidied as text: "/dev//x/../spidev0.0" becomes "/dev/spidev0.0", with
  // links left as they are.
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(device, ec);  // as far as the path exists
  if (!ec) return resolved.string();
  return std::filesystem::path(device).lexically_normal().string();
}

// The rules that need the whole list of readers. It works on the finished Config and not on the
// TOML tree, so apply_overrides can run it again after a change of device. It throws at the first
// problem.
void check_readers(const Config &config) {
  if (config.readers.empty())
    throw ConfigError(config.file + ":1: reader: missing; expected at least one [[reader]] table");
  // Readers count from 0, so index 64 is the 65th table, the first one too many, and its line is
  // the one reported.
  if (config.readers.size() > max_readers)
    throw ConfigError(config.file + ":" + std::to_string(config.readers[max_readers].line) + ": reader[" +
                      std::to_string(max_readers) + "]: expected at most " + std::to_string(max_readers) +
                      " [[reader]] tables, got " + std::to_string(config.readers.size()));
  std::map<std::string, std::size_t> names;
  std::map<std::string, std::vector<std::size_t>> devices;  // resolved device → readers on it
  for (std::size_t i = 0; i < config.readers.size(); ++i) {
    const auto &b = config.readers[i];
    auto at = [&](const char *key) {
      return config.file + ":" + std::to_string(b.line) + ": reader[" + std::to_string(i) + "]." + key + ": ";
    };
    // emplace leaves an existing entry alone, so on a duplicate `it` still leads to the first
    // reader with that name, which the message then points to.
    if (auto [it, fresh] = names.emplace(b.name, i); !fresh) {
      const auto &a = config.readers[it->second];
      throw ConfigError(at("name") + "expected a name no other reader has; " + quote_toml(b.name) + " is also reader[" +
                        std::to_string(it->second) + "] (line " + std::to_string(a.line) + ")");
    }
    // Readers on one I2C bus differ by address; any other sharing is one chip twice.
    std::string id = device_identity(b.device);
    auto &on_device = devices[id];
    // Compares with every earlier reader on the device, not just the last: with I2C addresses
    // 0x28, 0x29 and 0x28 on one bus, the third passes the second and is caught against the first.
    // Both readers must be I2C for a shared path to be allowed.
    for (std::size_t j : on_device) {
      const auto &a = config.readers[j];
      if (a.bus == BusKind::i2c && b.bus == BusKind::i2c && a.i2c_address != b.i2c_address) continue;
      throw ConfigError(at("device") + "expected a device no other reader uses; " + quote_toml(b.device) +
                        (a.device == b.device ? "" : " (" + id + ")") + " is also reader[" + std::to_string(j) +
                        "]'s (line " + std::to_string(a.line) + ")");
    }
    // Reached only when no earlier reader conflicts, so the readers in one list are all I2C with
    // different addresses as soon as there are two.
    on_device.push_back(i);
    // A node that exists must be a character device: register bytes written
    // to a regular file would read back as a chip that answers.
    struct stat st {};
    // A path that stat() cannot find passes, so a configuration can be loaded before its device
    // appears. stat() follows symbolic links, so a link to a character device passes as well.
    if (stat(b.device.c_str(), &st) == 0 && !S_ISCHR(st.st_mode))
      throw ConfigError(at("device") + "expected a character device (spidev, i2c-dev or the driver's node), " +
                        quote_toml(b.device) + " is " +
                        (S_ISDIR(st.st_mode)   ? "a directory"
                         : S_ISREG(st.st_mode) ? "a regular file"
                                               : "not a character device"));
  }
}

}  // namespace

// Turns the text into a checked Config or throws ConfigError at the first fault; `file` is used
// for messages and opens nothing. The steps are the TOML syntax, then each table by itself, then
// the rules across readers.
Config parse_config(std::string_view text, const std::string &file) {
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error &e) {
    // Gives syntax errors the same "file:line:" beginning as the errors of TableReader.
    std::ostringstream msg;
    msg << file << ":" << e.source().begin.line << ": " << e.description();
    throw ConfigError(msg.str());
  }
  Config config;
  config.file = file;
  // The empty path makes top-level keys appear without a leading dot in messages.
  TableReader r(root, "", file);
  if (const toml::table *s = r.table("service")) {
    TableReader sr(*s, "service", file);
    if (auto v = sr.integer("health_interval_ms", 100, 600000, "milliseconds"))
      config.service.health_interval = Millis(*v);
    if (auto v = sr.integer("hook_queue", 0, 1000, "hooks waiting per reader"))
      config.service.hook_queue = static_cast<std::size_t>(*v);
    sr.finish({"health_interval_ms", "hook_queue"});
  }
  if (const toml::table *h = r.table("hooks")) config.hooks = read_hooks(*h, "hooks", file);
  if (const toml::node *n = r.node("reader")) {
    auto arr = n->as_array();
    // A single [reader] table in place of [[reader]] is a table and not an array, and ends here.
    // With no reader key at all the list stays empty, which check_readers reports.
    if (!arr || !arr->is_array_of_tables()) r.fail_at(n, "reader", "expected [[reader]] tables, got " + describe(*n));
    for (std::size_t i = 0; i < arr->size(); ++i)
      config.readers.push_back(read_reader(*arr->get(i)->as_table(), i, file));
  }
  // The table's presence is what turns MQTT on: an empty [mqtt] gives the defaults, and no table
  // leaves the optional without a value.
  if (const toml::table *m = r.table("mqtt")) config.mqtt = read_mqtt(*m, file);
  if (const toml::table *a = r.table("api")) config.api = read_api(*a, file);
  if (const toml::table *m = r.table("metrics")) config.metrics = read_metrics(*m, file);
  r.finish({"service", "hooks", "reader", "mqtt", "api", "metrics"});
  check_readers(config);
  return config;
}

Config load_config(const std::string &file) {
  // O_NONBLOCK: a FIFO would otherwise block the open until a writer came.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the message may allocate and change errno.
    int err = errno;
    throw ConfigError(file + ": cannot open: " + std::strerror(err));
  }
  struct stat st {};
  // Asks about the open descriptor and not the path, so the file judged is the file that is read.
  // If fstat() itself fails, `st` is still all zero and the message is "not a regular file".
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw ConfigError(file + ": cannot read: " + (S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file") +
                      "; expected a TOML file");
  }
  // A file of exactly 1048576 bytes is still accepted. The size is tested before anything is read,
  // so a huge file costs no memory.
  if (st.st_size > max_config_bytes) {
    close(fd);
    throw ConfigError(file + ": cannot read: " + std::to_string(st.st_size) +
                      " bytes, more than a configuration has (" + std::to_string(max_config_bytes) + ")");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    // read() may give less than was asked for, so the loop runs until it returns 0. A signal that
    // interrupts it is no error, and the call is made again.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      throw ConfigError(file + ": cannot read: " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(max_config_bytes))
      break;  // grew while read: parse_config refuses nothing it sees
  }
  close(fd);
  return parse_config(text, file);
}

// Command-line values replace those of the file for every reader. The config is changed in place
// as the options are gone through, so after a throw it may hold some of them and should not be
// used.
void apply_overrides(Config &config, const Overrides &o) {
  const std::string where = "command line: ";
  for (auto &reader : config.readers) {
    if (o.poll_interval_ms) {
      // The options do not pass through TableReader, so the limits of read_reader are repeated
      // here; a change to one has to be made in both. The same holds for misses.
      if (*o.poll_interval_ms < 10 || *o.poll_interval_ms > 60000)
        throw ConfigError(where + "--poll-interval: expected 10 to 60000 milliseconds, got " +
                          std::to_string(*o.poll_interval_ms));
      reader.poll_interval = Millis(*o.poll_interval_ms);
    }
    if (o.misses) {
      if (*o.misses < 1 || *o.misses > 100)
        throw ConfigError(where + "--misses: expected 1 to 100, got " + std::to_string(*o.misses));
      reader.misses = static_cast<unsigned>(*o.misses);
    }
    if (o.rx_gain_db) {
      if (std::find(rx_gains_db.begin(), rx_gains_db.end(), *o.rx_gain_db) == rx_gains_db.end())
        throw ConfigError(where + "--rx-gain: expected one of 18, 23, 33, 38, 43, 48 (dB), got " +
                          std::to_string(*o.rx_gain_db));
      reader.rx_gain_db = static_cast<unsigned>(*o.rx_gain_db);
    }
    if (o.no_hooks) reader.hooks = {};
  }
  if (o.device) {
    // One path cannot serve several readers, so the option is refused unless there is exactly one.
    if (config.readers.size() != 1)
      throw ConfigError(where + "--device: expected a configuration with exactly one reader, " + config.file + " has " +
                        std::to_string(config.readers.size()));
    if (o.device->empty() || (*o.device)[0] != '/' || o.device->find('\0') != std::string::npos)
      throw ConfigError(where + "--device: expected an absolute device path, got " + quote_toml(*o.device));
    config.readers[0].device = *o.device;
    // With a single reader no name or device can clash; what this finds is a new path that exists
    // but is not a character device.
    check_readers(config);
  }
  // The readers' own hooks were emptied in the loop above. Both have to go, because hook_for falls
  // back from one to the other.
  if (o.no_hooks) config.hooks = {};
  // Comes before the host and port options: given together with them, it drops the file's whole
  // [mqtt] table, and the next step starts again from the defaults with the host or port of the
  // command line.
  if (o.no_mqtt) config.mqtt.reset();
  if (o.mqtt_host || o.mqtt_port) {
    // A file without [mqtt] can still be given a broker this way; settings not named on the
    // command line are MqttConfig's defaults.
    if (!config.mqtt) config.mqtt = MqttConfig{};
    if (o.mqtt_host) {
      if (o.mqtt_host->empty()) throw ConfigError(where + "--mqtt-host: expected a host name or address, got \"\"");
      config.mqtt->host = *o.mqtt_host;
    }
    if (o.mqtt_port) {
      if (*o.mqtt_port < 1 || *o.mqtt_port > 65535)
        throw ConfigError(where + "--mqtt-port: expected 1 to 65535, got " + std::to_string(*o.mqtt_port));
      config.mqtt->port = static_cast<std::uint16_t>(*o.mqtt_port);
    }
  }
}

// The example lives once, in rc522d.toml.in: the build fills in its
// settings and installs it as /etc/rc522d/rc522d.toml, and the same text is
// compiled in here.
std::string example_config() { return example_config_text; }

}  // namespace rc522d
