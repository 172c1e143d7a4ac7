// rc522d's configuration: one TOML file with [[reader]] tables and optional
// [service], [hooks] and [mqtt] tables, plus command-line overrides.
//
// Every problem is a ConfigError that names the file, the line, the key and
// what was expected; an unknown key is an error, so a typo never silently
// falls back to a default.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "devbus.h"
#include "types.h"

namespace rc522d {

// The bus kinds, their names and the build's defaults are the run-time bus's (devbus.h).
using devbus::BusKind;
inline std::string_view bus_name(BusKind bus) { return devbus::name(bus); }

// How a UID is written for a hook argument or an MQTT payload.
enum class UidFormat { lower, upper, upper_dash, upper_colon, decimal, decimal_le };
std::optional<UidFormat> parse_uid_format(std::string_view name);
std::string_view uid_format_name(UidFormat format);

// The chip's RST pin (NRSTPD) on a GPIO line, pulsed low to reset a chip
// that neither re-initialisation nor SoftReset brings back.
struct ResetPin {
  std::string chip;  // gpiochip name or path, e.g. "gpiochip0"
  unsigned line = 0;
  Millis pulse{10};
};

struct HookCommand {
  std::vector<std::string> exec;  // argv, with {placeholders}
  Millis timeout{10000};
};

struct HookSet {
  std::map<EventKind, HookCommand> on;  // one optional hook per event type
};

struct ReaderConfig {
  std::string name;
  int line = 0;  // line of the [[reader]] table, for messages
  BusKind bus = BusKind::spi;
  std::string device;
  std::uint32_t spi_speed_hz = 0;
  std::uint16_t i2c_address = 0;
  Millis poll_interval{100};
  unsigned misses = 2;       // polls without a card before it has left
  Millis rearm{0};           // after "left", the same UID may not arrive again for this long
  unsigned rx_gain_db = 33;  // RFCfgReg RxGain: 18, 23, 33, 38, 43 or 48 dB
  std::optional<ResetPin> reset_pin;
  bool ndef = false;  // read each arriving card's NDEF message (rc522d/ndef_read.h)
  HookSet hooks;      // per-reader hooks, replacing the [hooks] ones per event type

  devbus::BusConfig bus_config() const { return {bus, device, spi_speed_hz, i2c_address}; }
};

struct HomeAssistant {
  bool enabled = false;
  std::string discovery_prefix = "homeassistant";
  bool operator==(const HomeAssistant &) const = default;
};

struct MqttConfig {
  std::string host = "localhost";
  std::uint16_t port = 1883;
  std::string client_id;  // empty: rc522d-<hostname>
  std::string prefix = "rc522d";
  int qos = 1;
  std::string username;
  std::string password_file;
  std::string tls_ca_file;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::chrono::seconds keepalive{30};
  std::size_t queue = 1000;
  std::string spool_file;
  UidFormat uid_format = UidFormat::lower;
  Millis reconnect_min{500};
  Millis reconnect_max{30000};
  HomeAssistant homeassistant;
  bool operator==(const MqttConfig &) const = default;
};

struct ServiceConfig {
  Millis health_interval{5000};
  std::size_t hook_queue = 8;  // hooks waiting per reader before new ones are dropped
};

// The local socket API ([api], rc522d/api.h): absent table, API off.
struct ApiConfig {
  bool enabled = true;
  std::string socket = "/run/rc522d/rc522d.sock";
  std::string group;                   // empty: the build's RFID_GROUP
  bool allow_write = false;            // card operations that write
  std::size_t history = 256;           // events kept per reader for subscribe's "since"
  std::size_t client_buffer = 262144;  // bytes waiting for one client before it is dropped
  std::size_t max_clients = 256;
  Millis timeout{5000};  // longest card operation
};

// The Prometheus textfile ([metrics], rc522d/metrics.h).
struct MetricsConfig {
  std::string textfile;
  Millis interval{5000};
};

struct Config {
  std::string file;  // where it was read from
  ServiceConfig service;
  HookSet hooks;  // for every reader
  std::vector<ReaderConfig> readers;
  std::optional<MqttConfig> mqtt;
  std::optional<ApiConfig> api;
  std::optional<MetricsConfig> metrics;

  // The hook that runs for this reader and event, if any.
  const HookCommand *hook_for(const ReaderConfig &reader, EventKind kind) const;
};

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 1 to 64 letters, digits, '_' and '-': a reader name, which is part of MQTT topics.
bool valid_reader_name(std::string_view name);

// Parses TOML text; `file` names it in messages.  Throws ConfigError.
Config parse_config(std::string_view text, const std::string &file);
// Reads and parses a file.  Throws ConfigError (also for a file that cannot be read).
Config load_config(const std::string &file);

// Command-line overrides, applied after the file and checked like it.
struct Overrides {
  std::optional<std::int64_t> poll_interval_ms;
  std::optional<std::int64_t> misses;
  std::optional<std::int64_t> rx_gain_db;
  std::optional<std::string> device;  // only with exactly one reader
  std::optional<std::string> mqtt_host;
  std::optional<std::int64_t> mqtt_port;
  bool no_mqtt = false;
  bool no_hooks = false;
};
void apply_overrides(Config &config, const Overrides &overrides);

// The complete, commented example configuration (one SPI reader on the
// build's default device; hooks and MQTT shown, commented out).
std::string example_config();

// The placeholders a hook argument may use.
const std::vector<std::string_view> &hook_placeholders();

}  // namespace rc522d
