#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "rc522d_example_config.h"
#include "rfid_config.h"

namespace rc522d {

std::string_view bus_name(BusKind bus) {
  switch (bus) {
    case BusKind::spi: return "spi";
    case BusKind::i2c: return "i2c";
    case BusKind::chardev: return "chardev";
  }
  return "?";
}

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
constexpr std::array<std::pair<UidFormat, std::string_view>, 6> uid_formats = {{
    {UidFormat::lower, "lower"},
    {UidFormat::upper, "upper"},
    {UidFormat::upper_dash, "upper-dash"},
    {UidFormat::upper_colon, "upper-colon"},
    {UidFormat::decimal, "decimal"},
    {UidFormat::decimal_le, "decimal-le"},
}};
}  // namespace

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

const std::vector<std::string_view> &hook_placeholders() {
  static const std::vector<std::string_view> names = {
      "uid", "uid_upper", "uid_dash", "uid_colon", "uid_dec", "uid_dec_le", "uid_size", "atqa", "sak",
      "type", "reader", "device", "event", "seq", "time", "present_ms"};
  return names;
}

const HookCommand *Config::hook_for(const ReaderConfig &reader, EventKind kind) const {
  if (auto it = reader.hooks.on.find(kind); it != reader.hooks.on.end()) return &it->second;
  if (auto it = hooks.on.find(kind); it != hooks.on.end()) return &it->second;
  return nullptr;
}

namespace {

// The receiver gains RFCfgReg can be set to (RxGain 000/010 and 001/011 repeat 18 and 23 dB).
constexpr std::array<unsigned, 6> rx_gains_db = {18, 23, 33, 38, 43, 48};

std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string describe(const toml::node &node) {
  if (auto s = node.as_string()) return in_quotes(s->get());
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
  TableReader(const toml::table &table, std::string path, const std::string &file)
      : table_(table), path_(std::move(path)), file_(file) {}

  [[noreturn]] void fail_at(const toml::node *node, const std::string &key, const std::string &what) const {
    long at = node ? static_cast<long>(node->source().begin.line) : line();
    std::ostringstream msg;
    msg << file_ << ":" << at << ": " << key_path(key) << ": " << what;
    throw ConfigError(msg.str());
  }
  [[noreturn]] void fail(const std::string &key, const std::string &what) const {
    fail_at(table_.get(key), key, what);
  }

  long line() const { return static_cast<long>(table_.source().begin.line); }
  std::string key_path(const std::string &key) const { return path_.empty() ? key : path_ + "." + key; }
  const std::string &path() const { return path_; }
  const std::string &file() const { return file_; }

  const toml::node *node(const std::string &key) {
    used_.insert(key);
    return table_.get(key);
  }
  bool has(const std::string &key) const { return table_.contains(key); }

  std::optional<std::string> string(const std::string &key, const char *expected) {
    const toml::node *n = node(key);
    if (!n) return std::nullopt;
    if (auto s = n->as_string()) return s->get();
    fail_at(n, key, std::string("expected ") + expected + ", got " + describe(*n));
  }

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

  const toml::table *table(const std::string &key) {
    const toml::node *n = node(key);
    if (!n) return nullptr;
    if (auto t = n->as_table()) return t;
    fail_at(n, key, "expected a table, got " + describe(*n));
  }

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
      if (i + 1 < arg.size() && arg[i + 1] == '{') {
        ++i;
        continue;
      }
      auto end = arg.find('}', i);
      if (end == std::string::npos) r.fail_at(where, key, "expected '}' after '{' in " + in_quotes(arg) + " (write {{ for a brace)");
      std::string name = arg.substr(i + 1, end - i - 1);
      const auto &names = hook_placeholders();
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        std::string list;
        for (auto n : names) list += (list.empty() ? "{" : ", {") + std::string(n) + "}";
        r.fail_at(where, key, "unknown placeholder {" + name + "} in " + in_quotes(arg) + "; expected one of " + list);
      }
      i = end;
    } else if (arg[i] == '}') {
      if (i + 1 < arg.size() && arg[i + 1] == '}') {
        ++i;
        continue;
      }
      r.fail_at(where, key, "unexpected '}' in " + in_quotes(arg) + " (write }} for a brace)");
    }
  }
}

HookCommand read_hook(const toml::table &t, const std::string &path, const std::string &file) {
  TableReader r(t, path, file);
  HookCommand hook;
  const toml::node *exec = r.node("exec");
  if (!exec) r.fail_at(&t, "exec", "missing; expected an array of strings, e.g. exec = [\"/usr/local/bin/door\", \"{uid}\"]");
  auto arr = exec->as_array();
  if (!arr || arr->empty()) r.fail_at(exec, "exec", "expected a non-empty array of strings (program and arguments), got " + describe(*exec));
  for (const auto &el : *arr) {
    auto s = el.as_string();
    if (!s) r.fail_at(&el, "exec", "expected strings only, got " + describe(el));
    hook.exec.push_back(s->get());
  }
  if (hook.exec[0].empty() || hook.exec[0][0] != '/')
    r.fail_at(exec, "exec", "expected the program as an absolute path (hooks run without a shell or PATH search), got " + in_quotes(hook.exec[0]));
  for (const auto &arg : hook.exec) check_placeholders(arg, r, exec, "exec");
  if (auto v = r.integer("timeout_ms", 1, 3600000, "milliseconds")) hook.timeout = Millis(*v);
  r.finish({"exec", "timeout_ms"});
  return hook;
}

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

bool valid_name(const std::string &name) {
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

ReaderConfig read_reader(const toml::table &t, std::size_t index, const std::string &file) {
  TableReader r(t, "reader[" + std::to_string(index) + "]", file);
  ReaderConfig rc;
  rc.line = static_cast<int>(r.line());
  auto name = r.string("name", "a reader name of letters, digits, '_' and '-'");
  if (!name) r.fail_at(&t, "name", "missing; expected a reader name of letters, digits, '_' and '-' (it names the reader in events and MQTT topics)");
  if (!valid_name(*name)) r.fail("name", "expected 1 to 64 letters, digits, '_' and '-' (it is part of MQTT topics), got " + in_quotes(*name));
  rc.name = *name;

  auto bus = r.string("bus", "\"spi\", \"i2c\" or \"chardev\"");
  if (!bus) bus = "spi";
  if (*bus == "spi") rc.bus = BusKind::spi;
  else if (*bus == "i2c") rc.bus = BusKind::i2c;
  else if (*bus == "chardev") rc.bus = BusKind::chardev;
  else r.fail("bus", "expected \"spi\", \"i2c\" or \"chardev\", got " + in_quotes(*bus));

  auto device = r.string("device", "an absolute device path");
  switch (rc.bus) {
    case BusKind::spi: rc.device = device.value_or(RFID_SPI_DEVICE); break;
    case BusKind::i2c: rc.device = device.value_or(RFID_I2C_DEVICE); break;
    case BusKind::chardev: rc.device = device.value_or(RFID_CHARDEV); break;
  }
  if (rc.device.empty() || rc.device[0] != '/') r.fail("device", "expected an absolute device path, got " + in_quotes(rc.device));

  if (auto v = r.integer("spi_speed_hz", 1000, 10000000, "Hz; the chip's SPI runs up to 10 MHz")) {
    if (rc.bus != BusKind::spi) r.fail("spi_speed_hz", "expected only with bus = \"spi\"");
    rc.spi_speed_hz = static_cast<std::uint32_t>(*v);
  } else {
    rc.spi_speed_hz = RFID_SPI_SPEED_HZ;
  }
  if (auto v = r.integer("i2c_address", 0x03, 0x77, "7-bit address, e.g. 0x28")) {
    if (rc.bus != BusKind::i2c) r.fail("i2c_address", "expected only with bus = \"i2c\"");
    rc.i2c_address = static_cast<std::uint16_t>(*v);
  } else {
    rc.i2c_address = RFID_I2C_ADDRESS;
  }
  if (auto v = r.integer("poll_interval_ms", 10, 60000, "milliseconds")) rc.poll_interval = Millis(*v);
  if (auto v = r.integer("misses", 1, 100, "polls without the card before it has left")) rc.misses = static_cast<unsigned>(*v);
  if (auto v = r.integer("rearm_ms", 0, 3600000, "milliseconds")) rc.rearm = Millis(*v);
  if (const toml::node *n = r.node("rx_gain_db")) {
    auto i = n->as_integer();
    if (!i || std::find(rx_gains_db.begin(), rx_gains_db.end(), i->get()) == rx_gains_db.end())
      r.fail_at(n, "rx_gain_db", "expected one of 18, 23, 33, 38, 43, 48 (dB, RFCfgReg RxGain), got " + describe(*n));
    rc.rx_gain_db = static_cast<unsigned>(i->get());
  }
  if (const toml::table *pin = r.table("reset_pin")) {
    TableReader p(*pin, r.key_path("reset_pin"), file);
    ResetPin rp;
    auto chip = p.string("chip", "a GPIO chip name such as \"gpiochip0\"");
    if (!chip || chip->empty()) p.fail_at(pin, "chip", "missing; expected a GPIO chip name such as \"gpiochip0\"");
    rp.chip = *chip;
    auto line = p.integer("line", 0, 1023, "line offset on that chip");
    if (!line) p.fail_at(pin, "line", "missing; expected the line offset of the pin wired to RST");
    rp.line = static_cast<unsigned>(*line);
    if (auto v = p.integer("pulse_ms", 1, 1000, "milliseconds")) rp.pulse = Millis(*v);
    p.finish({"chip", "line", "pulse_ms"});
    rc.reset_pin = rp;
  }
  if (const toml::table *h = r.table("hooks")) rc.hooks = read_hooks(*h, r.key_path("hooks"), file);
  r.finish({"name", "bus", "device", "spi_speed_hz", "i2c_address", "poll_interval_ms", "misses", "rearm_ms",
            "rx_gain_db", "reset_pin", "hooks"});
  return rc;
}

MqttConfig read_mqtt(const toml::table &t, const std::string &file) {
  TableReader r(t, "mqtt", file);
  MqttConfig m;
  if (auto v = r.string("host", "a host name or address")) m.host = *v;
  if (m.host.empty()) r.fail("host", "expected a host name or address, got \"\"");
  if (auto v = r.integer("port", 1, 65535, "TCP port")) m.port = static_cast<std::uint16_t>(*v);
  if (auto v = r.string("client_id", "a client identifier")) m.client_id = *v;
  if (auto v = r.string("prefix", "a topic prefix")) m.prefix = *v;
  if (m.prefix.empty() || m.prefix.find_first_of("#+") != std::string::npos || m.prefix.back() == '/')
    r.fail("prefix", "expected a topic prefix without '#', '+' or a trailing '/', got " + in_quotes(m.prefix));
  if (auto v = r.integer("qos", 0, 2, "MQTT quality of service")) m.qos = static_cast<int>(*v);
  if (auto v = r.string("username", "a user name")) m.username = *v;
  if (auto v = r.string("password_file", "the path of a file holding the password")) m.password_file = *v;
  if (!m.password_file.empty() && m.username.empty())
    r.fail("password_file", "expected together with username");
  if (auto v = r.string("tls_ca_file", "a path")) m.tls_ca_file = *v;
  if (auto v = r.string("tls_cert_file", "a path")) m.tls_cert_file = *v;
  if (auto v = r.string("tls_key_file", "a path")) m.tls_key_file = *v;
  if (m.tls_cert_file.empty() != m.tls_key_file.empty())
    r.fail(m.tls_cert_file.empty() ? "tls_key_file" : "tls_cert_file", "expected tls_cert_file and tls_key_file together");
  if (!m.tls_cert_file.empty() && m.tls_ca_file.empty()) r.fail("tls_cert_file", "expected together with tls_ca_file");
  if (auto v = r.integer("keepalive_s", 5, 3600, "seconds")) m.keepalive = std::chrono::seconds(*v);
  if (auto v = r.integer("queue", 1, 1000000, "events kept while the broker is away")) m.queue = static_cast<std::size_t>(*v);
  if (auto v = r.string("spool_file", "a path")) m.spool_file = *v;
  if (!m.spool_file.empty() && m.spool_file[0] != '/') r.fail("spool_file", "expected an absolute path, got " + in_quotes(m.spool_file));
  if (auto v = r.string("uid_format", "lower, upper, upper-dash, upper-colon, decimal or decimal-le")) {
    auto f = parse_uid_format(*v);
    if (!f) r.fail("uid_format", "expected \"lower\", \"upper\", \"upper-dash\", \"upper-colon\", \"decimal\" or \"decimal-le\", got " + in_quotes(*v));
    m.uid_format = *f;
  }
  if (auto v = r.integer("reconnect_min_ms", 100, 600000, "milliseconds")) m.reconnect_min = Millis(*v);
  if (auto v = r.integer("reconnect_max_ms", 100, 3600000, "milliseconds")) m.reconnect_max = Millis(*v);
  if (m.reconnect_max < m.reconnect_min) r.fail("reconnect_max_ms", "expected at least reconnect_min_ms");
  if (const toml::table *ha = r.table("homeassistant")) {
    TableReader h(*ha, "mqtt.homeassistant", file);
    m.homeassistant.enabled = h.boolean("enabled").value_or(true);
    if (auto v = h.string("discovery_prefix", "a topic prefix")) m.homeassistant.discovery_prefix = *v;
    if (m.homeassistant.discovery_prefix.empty()) h.fail("discovery_prefix", "expected a topic prefix, got \"\"");
    h.finish({"enabled", "discovery_prefix"});
  }
  r.finish({"host", "port", "client_id", "prefix", "qos", "username", "password_file", "tls_ca_file", "tls_cert_file",
            "tls_key_file", "keepalive_s", "queue", "spool_file", "uid_format", "reconnect_min_ms",
            "reconnect_max_ms", "homeassistant"});
  return m;
}

void check_readers(const Config &config) {
  if (config.readers.empty())
    throw ConfigError(config.file + ":1: reader: missing; expected at least one [[reader]] table");
  for (std::size_t i = 0; i < config.readers.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const auto &a = config.readers[j], &b = config.readers[i];
      if (a.name == b.name)
        throw ConfigError(config.file + ":" + std::to_string(b.line) + ": reader[" + std::to_string(i) +
                          "].name: expected a name no other reader has; " + in_quotes(b.name) + " is also reader[" +
                          std::to_string(j) + "] (line " + std::to_string(a.line) + ")");
      if (a.device == b.device && !(a.bus == BusKind::i2c && b.bus == BusKind::i2c && a.i2c_address != b.i2c_address))
        throw ConfigError(config.file + ":" + std::to_string(b.line) + ": reader[" + std::to_string(i) +
                          "].device: expected a device no other reader uses; " + in_quotes(b.device) + " is also reader[" +
                          std::to_string(j) + "]'s (line " + std::to_string(a.line) + ")");
    }
}

}  // namespace

Config parse_config(std::string_view text, const std::string &file) {
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error &e) {
    std::ostringstream msg;
    msg << file << ":" << e.source().begin.line << ": " << e.description();
    throw ConfigError(msg.str());
  }
  Config config;
  config.file = file;
  TableReader r(root, "", file);
  if (const toml::table *s = r.table("service")) {
    TableReader sr(*s, "service", file);
    if (auto v = sr.integer("health_interval_ms", 100, 600000, "milliseconds")) config.service.health_interval = Millis(*v);
    if (auto v = sr.integer("hook_queue", 0, 1000, "hooks waiting per reader")) config.service.hook_queue = static_cast<std::size_t>(*v);
    sr.finish({"health_interval_ms", "hook_queue"});
  }
  if (const toml::table *h = r.table("hooks")) config.hooks = read_hooks(*h, "hooks", file);
  if (const toml::node *n = r.node("reader")) {
    auto arr = n->as_array();
    if (!arr || !arr->is_array_of_tables())
      r.fail_at(n, "reader", "expected [[reader]] tables, got " + describe(*n));
    for (std::size_t i = 0; i < arr->size(); ++i) config.readers.push_back(read_reader(*arr->get(i)->as_table(), i, file));
  }
  if (const toml::table *m = r.table("mqtt")) config.mqtt = read_mqtt(*m, file);
  r.finish({"service", "hooks", "reader", "mqtt"});
  check_readers(config);
  return config;
}

Config load_config(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    int err = errno;
    throw ConfigError(file + ": cannot open: " + std::strerror(err));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    int err = errno;
    throw ConfigError(file + ": cannot read: " + std::strerror(err));
  }
  return parse_config(text.str(), file);
}

void apply_overrides(Config &config, const Overrides &o) {
  const std::string where = "command line: ";
  for (auto &reader : config.readers) {
    if (o.poll_interval_ms) {
      if (*o.poll_interval_ms < 10 || *o.poll_interval_ms > 60000)
        throw ConfigError(where + "--poll-interval: expected 10 to 60000 milliseconds, got " + std::to_string(*o.poll_interval_ms));
      reader.poll_interval = Millis(*o.poll_interval_ms);
    }
    if (o.misses) {
      if (*o.misses < 1 || *o.misses > 100)
        throw ConfigError(where + "--misses: expected 1 to 100, got " + std::to_string(*o.misses));
      reader.misses = static_cast<unsigned>(*o.misses);
    }
    if (o.rx_gain_db) {
      if (std::find(rx_gains_db.begin(), rx_gains_db.end(), *o.rx_gain_db) == rx_gains_db.end())
        throw ConfigError(where + "--rx-gain: expected one of 18, 23, 33, 38, 43, 48 (dB), got " + std::to_string(*o.rx_gain_db));
      reader.rx_gain_db = static_cast<unsigned>(*o.rx_gain_db);
    }
    if (o.no_hooks) reader.hooks = {};
  }
  if (o.device) {
    if (config.readers.size() != 1)
      throw ConfigError(where + "--device: expected a configuration with exactly one reader, " + config.file + " has " +
                        std::to_string(config.readers.size()));
    if (o.device->empty() || (*o.device)[0] != '/')
      throw ConfigError(where + "--device: expected an absolute device path, got " + in_quotes(*o.device));
    config.readers[0].device = *o.device;
  }
  if (o.no_hooks) config.hooks = {};
  if (o.no_mqtt) config.mqtt.reset();
  if (o.mqtt_host || o.mqtt_port) {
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
